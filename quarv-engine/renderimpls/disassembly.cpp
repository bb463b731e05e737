/*
 * Loads per-image CSV files of disassembled instructions into one database table per run.
 * Initialize drives the work entry by entry: it creates the output table, resolves the component,
 * lays a short-lived view over the CSV files, fills the table from it and drops the view. A file's
 * image is known only from its name, so names are matched in C++ first and the result goes into
 * the INSERT as a VALUES list. A run without the component or without files still gets its table,
 * with no rows.
 */
#include "quarv-engine/renderimpls/disassembly.h"

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sourcelines.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filename/filename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::renderimpls {

namespace {

namespace sql = render::sql;

constexpr const char* kDefaultComponent = "disassembly-capture-periodic_sampling";
constexpr const char* kDefaultEntity = "tool/drevik/0/";
constexpr const char* kComponentType = "disassembly_capture_samples";
constexpr const char* kRawView = "raw_disassembly";

Context bg() { return Context::Background(); }

// Replaces every placeholder by its value in one pass.
std::string fill(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Text already written to out is never scanned again, so a value that happens to contain a
  // placeholder name, such as a file path, stays as it is. Keys must not be empty, because i
  // advances by the length of the key.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (text.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

const char* kColumns100 =
    "'Address': 'VARCHAR', 'Opcode': 'VARCHAR', 'Instruction': 'VARCHAR', 'Arguments': 'VARCHAR', 'Target Symbol': "
    "'VARCHAR', 'Periodic Samples': 'INTEGER', 'Source File': 'VARCHAR', 'Line No': 'INTEGER', 'Inlined From "
    "Function': 'VARCHAR', 'Inlined Function Source File': 'VARCHAR', 'Inlined Function Line No': 'INTEGER'";
// Has 'Symbol UID' between 'Periodic Samples' and 'Source File', unlike the 1.0.0 list. Both lists
// must follow the column order of the CSV, since auto_detect is off.
const char* kColumns110 =
    "'Address': 'VARCHAR', 'Opcode': 'VARCHAR', 'Instruction': 'VARCHAR', 'Arguments': 'VARCHAR', 'Target Symbol': "
    "'VARCHAR', 'Periodic Samples': 'INTEGER', 'Symbol UID': 'VARCHAR', 'Source File': 'VARCHAR', 'Line No': "
    "'INTEGER', 'Inlined From Function': 'VARCHAR', 'Inlined Function Source File': 'VARCHAR', 'Inlined Function "
    "Line No': 'INTEGER'";

bool inRange(const semver::SemVer& v, semver::SemVer lo, semver::SemVer hi) {
  semver::VersionRange r;
  r.Min = lo;
  r.Max = hi;
  return semver::InRange(v, r);
}

}  // namespace

Error DisassemblyRendererConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("component", Component)) return err;
  if (auto err = r.Get("entity", Entity)) return err;
  return r.Get("is_enabled", IsEnabled);
}

std::string sanitisedImageFileName(const std::string& name) { return util::SanitisedFileName(name); }

std::optional<int64_t> imageOfDisassemblyFile(const std::string& image_part,
                                             const std::vector<std::pair<int64_t, std::string>>& images) {
  std::optional<int64_t> best;
  size_t best_len = 0;
  for (const auto& [id, name] : images) {
    const std::string s = sanitisedImageFileName(name);
    const bool whole = s == image_part;
    // The size test comes first so that the subtractions cannot wrap, and it demands at least one
    // character before the dash. In "app.apk-lib_foo.so" the name "lib_foo.so" matches, while
    // "app.apk" does not, as it stands at the front.
    const bool entry = image_part.size() > s.size() + 1 &&
                       image_part.compare(image_part.size() - s.size(), s.size(), s) == 0 &&
                       image_part[image_part.size() - s.size() - 1] == '-';
    if (!whole && !entry) continue;
    // For "a-b-c.so" both "c.so" and "b-c.so" fit, and the longer one wins, 6 characters against
    // 4. The lower id settles equal lengths, so the result does not depend on the order of images,
    // which fileImagesSQL reads without ORDER BY.
    if (!best || s.size() > best_len || (s.size() == best_len && id < *best)) {
      best = id;
      best_len = s.size();
    }
  }
  return best;
}

std::string hexBitsSQL(const std::string& e) {
  const std::string u = "TRY_CAST('0x' || " + e + " AS UBIGINT)";
  // Values from 2^63 up do not fit a BIGINT, so they are shifted down by 2^63 before the signed
  // cast and then moved to the negative side: ffffffffffffffff becomes 9223372036854775807, and
  // adding the smallest BIGINT gives -1. That minimum is written as -9223372036854775807 - 1
  // because 9223372036854775808 is itself out of range. The outer CASE has no ELSE, which yields
  // the NULL for empty, overlong or non-hexadecimal text.
  return "(CASE WHEN " + e + " IS NOT NULL AND length(" + e + ") BETWEEN 1 AND 16 AND regexp_full_match(" + e +
         ", '[0-9A-Fa-f]+') THEN (CASE WHEN " + u + " >= CAST(9223372036854775808 AS UBIGINT) THEN CAST(" + u +
         " - CAST(9223372036854775808 AS UBIGINT) AS BIGINT) + CAST(-9223372036854775807 - 1 AS BIGINT) ELSE CAST(" +
         u + " AS BIGINT) END) END)";
}

namespace {

Result<cdf::VersionedComponent> resolveDisassemblyComponent(const cdf::ModelView& model, const std::string& path) {
  semver::VersionRange range;
  range.Min = semver::SemVer{1, 0, 0};
  range.Max = semver::SemVer{1, 2, 0};
  auto r = model.ResolveComponentByPatternExpectTypeV(path, kComponentType, range);
  // The first error is kept as a cause, so Initialize can still recognise ComponentNotFound
  // through errors::Is behind the new text.
  if (!r.ok())
    return Error(errors::WithCauses(
        "failed to resolve disassembly component " + util::QuoteText(path) + ": " + errors::TextOf(r.error()),
        {r.error()}));
  return r;
}

Result<std::string> createRawDisassemblyViewSQLForSchema(const semver::SemVer& version) {
  // Narrower than the range resolveDisassemblyComponent asks for: a 1.0.5 component resolves but
  // ends in the error below. createRawDisassemblyView gets here only once files are known to
  // exist, so without files such a version yields an empty table instead.
  const char* columns = nullptr;
  if (inRange(version, {1, 0, 0}, {1, 0, 1})) columns = kColumns100;
  if (inRange(version, {1, 1, 0}, {1, 1, 1})) columns = kColumns110;
  if (columns == nullptr)
    return Error(errors::New("unsupported schema_version " + version.String() +
                             " for disassembly capture; supported: 1.0.0, 1.1.0"));
  // The filename column keeps the rows of different files apart and leads to their image.
  // null_padding fills short rows with NULL, and the marker test in populateDisassemblyTable
  // depends on NULL in the columns after the opcode.
  return std::string(
             "CREATE OR REPLACE VIEW __VIEW_NAME__ AS SELECT * FROM read_csv('__DISASSEMBLY_PATH__', auto_detect = "
             "FALSE, filename = TRUE, header = TRUE, null_padding = TRUE, union_by_name = FALSE, delim = ',', quote "
             "= '\"', escape = '\"', columns = {") +
         columns + "})";
}

Error createEmptyDisassemblyView(sql::Conn& conn, const std::string& view) {
  // Must offer every column that fileImagesSQL and populateDisassemblyTable read, filename
  // included, so that the same INSERT runs and adds no rows. Symbol UID is left out because
  // neither reads it.
  return conn.Exec(bg(), "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(view) +
                             " AS SELECT CAST(NULL AS VARCHAR) AS \"Address\", CAST(NULL AS VARCHAR) AS \"Opcode\", "
                             "CAST(NULL AS VARCHAR) AS \"Instruction\", CAST(NULL AS VARCHAR) AS \"Arguments\", "
                             "CAST(NULL AS VARCHAR) AS \"Target Symbol\", CAST(NULL AS INTEGER) AS \"Periodic "
                             "Samples\", CAST(NULL AS VARCHAR) AS \"Source File\", CAST(NULL AS INTEGER) AS \"Line "
                             "No\", CAST(NULL AS VARCHAR) AS \"Inlined From Function\", CAST(NULL AS VARCHAR) AS "
                             "\"Inlined Function Source File\", CAST(NULL AS INTEGER) AS \"Inlined Function Line "
                             "No\", CAST(NULL AS VARCHAR) AS filename WHERE false");
}

Error createRawDisassemblyView(sql::Conn& conn, const semver::SemVer& version, const std::string& view,
                               const cdf::Component& component) {
  auto exists = doSamplesFilesExist(component);
  if (!exists.ok()) {
    logging::ProcessLogger()->Warnf("failed to check for existence of disassembly files, creating empty table "
                                    "instead: {}",
                                    exists.error()->Text());
    return createEmptyDisassemblyView(conn, view);
  }
  if (!*exists) return createEmptyDisassemblyView(conn, view);
  auto text = createRawDisassemblyViewSQLForSchema(version);
  if (!text.ok()) return text.error();
  // The pattern stands between single quotes in the statement.
  const std::string literal = sqlQuoteString(samplesFilePattern(component));
  // The template already has the outer quotes, so substr cuts off the pair that sqlQuoteString
  // puts around the pattern.
  return conn.Exec(bg(), fill(*text, {{"__VIEW_NAME__", sqlDoubleQuoteString(view)},
                                      {"__DISASSEMBLY_PATH__", literal.substr(1, literal.size() - 2)}}));
}

Error createDisassemblyTable(sql::Conn& conn, const std::string& table) {
  return conn.Exec(bg(), fill("CREATE TABLE __TABLE_NAME__ (address BIGINT, symbol_id INTEGER, \"offset\" BIGINT, "
                              "instruction VARCHAR, arguments VARCHAR, opcode BIGINT, periodic_samples INTEGER, "
                              "source_file_id INTEGER, line_no INTEGER)",
                              {{"__TABLE_NAME__", sqlDoubleQuoteString(table)}}));
}

// The image of every file of the view, matched in the host program against
// the images table's names in their file-name form.
Result<std::string> fileImagesSQL(sql::Conn& conn, const std::string& raw, const std::string& component,
                                  const std::string& images_table) {
  auto files = conn.Query(bg(), "SELECT DISTINCT filename FROM " + sqlDoubleQuoteString(raw) +
                                    " WHERE filename IS NOT NULL ORDER BY 1");
  if (!files.ok()) return files.error();
  // NULL is filtered out here because the loop below dereferences both cells without a check.
  auto rows = conn.Query(bg(), "SELECT image_id, image_name FROM " + sqlDoubleQuoteString(images_table) +
                                   " WHERE image_id IS NOT NULL AND image_name IS NOT NULL");
  if (!rows.ok()) return rows.error();
  std::vector<std::pair<int64_t, std::string>> images;
  for (size_t i = 0; i < rows->RowCount(); ++i) images.emplace_back(std::stoll(*rows->At(i, 0)), *rows->At(i, 1));
  std::string values;
  const std::string prefix = component + "-";
  for (size_t i = 0; i < files->RowCount(); ++i) {
    const std::string path = *files->At(i, 0);
    std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zst") == 0) name.resize(name.size() - 4);
    std::optional<int64_t> image;
    // For component "cap" the file cap-app.apk.csv starts with "cap-"; cutting that and the last
    // four characters leaves "app.apk". The length test rules out an empty image part.
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".csv") == 0)
      image = imageOfDisassemblyFile(name.substr(prefix.size(), name.size() - prefix.size() - 4), images);
    if (!values.empty()) values += ", ";
    // A file that matches no image still gets a row, with NULL, and its instructions are loaded
    // without a symbol id. The full path is kept because it is joined with the view's filename as
    // it stands.
    values += "(" + sqlQuoteString(path) + ", " + (image ? std::to_string(*image) : "NULL") + ")";
  }
  // VALUES needs at least one row, so with no files a typed query without rows takes its place.
  if (values.empty()) return std::string("SELECT CAST(NULL AS VARCHAR) AS filename, CAST(NULL AS INTEGER) AS image_id "
                                         "WHERE false");
  return "SELECT filename, CAST(image_id AS INTEGER) AS image_id FROM (VALUES " + values + ") AS v(filename, image_id)";
}

// A data region inside a function is written like a marker row, with
// "Data (<n> bytes)" as its name; it stays a row of the function (no
// opcode, no instruction) and does not start a new symbol.
Error populateDisassemblyTable(sql::Conn& conn, const std::string& raw, const std::string& component,
                               const std::string& source_files, const std::string& images,
                               const std::string& symbols, const std::string& table) {
  auto file_images = fileImagesSQL(conn, raw, component, images);
  if (!file_images.ok()) return file_images.error();
  // symbols_dedup keeps the lowest id per name and image, so the join cannot multiply markers. A
  // marker row carries the function name in its Opcode column. A marker without a known symbol
  // stays in symbol_markers with a NULL id, so its rows are not credited to the function before
  // it. The ASOF join gives each row the nearest marker at or below its address in the same file:
  // with markers at 0x1000 and 0x1010, a row at 0x100c gets the first and offset 12. Rows before
  // the first marker keep a NULL symbol and offset.
  const std::string text =
      "INSERT INTO __TABLE_NAME__ (address, symbol_id, \"offset\", instruction, arguments, opcode, periodic_samples, "
      "source_file_id, line_no) "
      "WITH symbols_dedup AS (SELECT name, image_id, min(symbol_id) AS symbol_id FROM __SYMBOLS_TABLE__ GROUP BY "
      "name, image_id), "
      "raw_rows AS (SELECT filename, \"Address\", \"Opcode\", \"Instruction\", \"Arguments\", \"Periodic Samples\", "
      "\"Source File\", \"Line No\", (\"Address\" IS NOT NULL AND \"Opcode\" IS NOT NULL AND \"Instruction\" IS NULL "
      "AND \"Arguments\" IS NULL AND \"Periodic Samples\" IS NULL AND \"Source File\" IS NULL AND \"Line No\" IS "
      "NULL AND NOT regexp_full_match(\"Opcode\", 'Data \\([0-9]+ bytes\\)')) AS is_symbol_marker FROM "
      "__RAW_ROWS_TABLE__), "
      "parsed_rows AS (SELECT *, " +
      hexBitsSQL("\"Address\"") + " AS parsed_address, CASE WHEN is_symbol_marker THEN NULL ELSE " +
      hexBitsSQL("regexp_replace(\"Opcode\", '\\s', '', 'g')") +
      " END AS parsed_opcode FROM raw_rows), "
      "file_images AS (__FILE_IMAGES__), "
      "symbol_markers AS (SELECT p.filename, p.parsed_address AS symbol_address, d.symbol_id FROM parsed_rows AS p "
      "LEFT JOIN file_images AS fi ON fi.filename = p.filename LEFT JOIN symbols_dedup AS d ON d.name = p.\"Opcode\" "
      "AND d.image_id = fi.image_id WHERE p.is_symbol_marker AND p.parsed_address IS NOT NULL), "
      "processed_raw_rows AS (SELECT m.symbol_id, p.parsed_address AS address, p.parsed_address - m.symbol_address "
      "AS \"offset\", p.parsed_opcode AS opcode, p.\"Instruction\" AS instruction, p.\"Arguments\" AS arguments, "
      "p.\"Periodic Samples\" AS periodic_samples, p.\"Source File\" AS source_file, p.\"Line No\" AS line_no FROM "
      "(SELECT * FROM parsed_rows WHERE NOT is_symbol_marker) AS p ASOF LEFT JOIN symbol_markers AS m ON p.filename "
      "= m.filename AND p.parsed_address >= m.symbol_address) "
      "SELECT r.address, r.symbol_id, r.\"offset\", r.instruction, r.arguments, r.opcode, r.periodic_samples, "
      "sf.source_file_id, r.line_no FROM processed_raw_rows AS r LEFT JOIN __SOURCE_FILES_TABLE__ AS sf ON "
      "sf.target_location = r.source_file";
  return conn.Exec(bg(), fill(text, {{"__TABLE_NAME__", sqlDoubleQuoteString(table)},
                                     {"__SYMBOLS_TABLE__", sqlDoubleQuoteString(symbols)},
                                     {"__RAW_ROWS_TABLE__", sqlDoubleQuoteString(raw)},
                                     {"__SOURCE_FILES_TABLE__", sqlDoubleQuoteString(source_files)},
                                     {"__FILE_IMAGES__", *file_images}}));
}

}  // namespace

Error DisassemblyRenderer::Configure(const render::Config& config) {
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::InputSpec DisassemblyRenderer::GetInputSpec() const {
  // Initialize looks the tables up by these port names and takes the table of run i by index,
  // hence one table per run.
  return {{outputPort("symbols", render::CardinalityPerRun, "symbols", "1.0.0"),
           outputPort("images", render::CardinalityPerRun, "images", "1.0.0"),
           outputPort("source_files", render::CardinalityPerRun, "source_files", "1.0.0")}};
}

render::OutputSpec DisassemblyRenderer::GetOutputSpec() const {
  return {{outputPort("disassembly", render::CardinalityPerRun, "disassembly", "0.1")}};
}

std::string DisassemblyRenderer::ComponentName() const {
  // The name serves twice: as the last element of ComponentPath and as the prefix fileImagesSQL
  // expects on CSV file names. Configuring another component changes both.
  return specificConfig_.Component.empty() ? kDefaultComponent : specificConfig_.Component;
}

std::string DisassemblyRenderer::ComponentPath() const {
  const std::string entity = specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;
  return util::CleanPath(util::JoinPath({entity, "output", ComponentName()}));
}

Error DisassemblyRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  const auto& entries = session.Content().Entries;
  for (const char* port : {"source_files", "images", "symbols"}) {
    const auto* tables = inputTables(inputs, port);
    // Each port needs exactly one table per entry, which keeps the at(i) calls below in range. A
    // session with no entries also ends in this error.
    if (tables == nullptr || tables->size() != entries.size() || entries.empty())
      return errors::New(std::string("missing required input '") + port + "' for DisassemblyRenderer");
  }
  auto db = session.Database();
  if (!db) return errors::New("session has no database");
  sql::Conn& conn = *db->Conn();
  const std::string path = ComponentPath();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // The table is registered and created before the component is looked up, so an entry has its
    // table even where the continue below skips the loading.
    const std::string table = session.Manifest().AddEntry(
        outputEntryInfo(config_, cdf::ComponentType{"disassembly", "0.1"}, {entry.ID}));
    if (Error err = createDisassemblyTable(conn, table)) return err;
    auto component = resolveDisassemblyComponent(*entry.Model, path);
    if (!component.ok()) {
      // A run may lack the component and then keeps its empty table; any other resolve error ends
      // Initialize.
      if (errors::Is(component.error(), cdf::ComponentNotFound())) continue;
      return component.error();
    }
    if (Error err = createRawDisassemblyView(conn, component->version, kRawView, component->component)) return err;
    // The view is only a stored query, so this INSERT is what copies the CSV rows, and the view
    // must exist until it has finished.
    if (Error err = populateDisassemblyTable(conn, kRawView, ComponentName(), inputTables(inputs, "source_files")->at(i).Name,
                                             inputTables(inputs, "images")->at(i).Name,
                                             inputTables(inputs, "symbols")->at(i).Name, table))
      return err;
    // All entries share one view name, so it is removed before the next run; the filled table does
    // not depend on it.
    if (Error err = conn.Exec(bg(), std::string("DROP VIEW ") + kRawView)) return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
