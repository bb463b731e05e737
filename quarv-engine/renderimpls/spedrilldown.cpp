#include "quarv-engine/renderimpls/spedrilldown.h"

#include <charconv>
#include <cstdlib>

#include "quarv-engine/context/context.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kDefaultComponent = "functions-capture-spe.csv";
constexpr const char* kDefaultSymbols = "symbols-spe.json";
constexpr const char* kDefaultEntity = "tool/drevik/0/";
const cdf::ComponentType kSPECSVType{"cr-collect-functions-spe-csv", "1.1"};
const cdf::ComponentType kSymbolsType{"cr-collect-symbols", "1.1"};

std::string q(const std::string& name) { return sqlDoubleQuoteString(name); }
std::string orDefault(const std::string& v, const char* d) { return v.empty() ? d : v; }

// Images of the raw table not yet in the images table, numbered on from the
// largest id in name order. The table does not take a NULL name, and a
// function without an image has none to add.
constexpr const char* kInsertImages = R"SQL(
INSERT INTO __IMAGES_TABLE__ (image_id, image_name)
SELECT top.id + ROW_NUMBER() OVER (ORDER BY n.image), n.image
FROM (SELECT DISTINCT CAST(r.image AS VARCHAR) AS image FROM __RAW_TABLE__ AS r
      WHERE r.image IS NOT NULL
        AND NOT EXISTS (SELECT 1 FROM __IMAGES_TABLE__ AS i WHERE i.image_name = CAST(r.image AS VARCHAR))) AS n,
     (SELECT COALESCE(MAX(image_id), 0) AS id FROM __IMAGES_TABLE__) AS top
)SQL";

// Each (symbol, image) of the raw table the symbols table lacks, once
// however many raw rows hold it.
constexpr const char* kInsertSymbols = R"SQL(
INSERT INTO __SYMBOLS_TABLE__ (symbol_id, name, image_id)
SELECT top.id + ROW_NUMBER() OVER (ORDER BY c.symbol, c.image_id), c.symbol, c.image_id
FROM (SELECT DISTINCT CAST(r.symbol AS VARCHAR) AS symbol, i.image_id
      FROM __RAW_TABLE__ AS r LEFT JOIN __IMAGES_TABLE__ AS i ON i.image_name = CAST(r.image AS VARCHAR)) AS c,
     (SELECT COALESCE(MAX(symbol_id), 0) AS id FROM __SYMBOLS_TABLE__) AS top
WHERE NOT EXISTS (SELECT 1 FROM __SYMBOLS_TABLE__ AS s WHERE s.name = c.symbol AND s.image_id = c.image_id)
)SQL";

constexpr const char* kFinalTable = R"SQL(
CREATE TABLE __RESULT_TABLE_NAME__ AS
WITH u AS (
  UNPIVOT __FLAT_TABLE_NAME__ ON COLUMNS(* EXCLUDE ("Function", "Image", "symbol_id"))
  INTO NAME measurement_name VALUE measurement_value
)
SELECT CAST(DENSE_RANK() OVER (ORDER BY u."Function", u."Image", s.symbol_id) AS INTEGER) AS call_tree_id,
       CAST(NULL AS INTEGER) AS call_tree_parent_id,
       'function' AS node_type,
       s.symbol_id,
       m.measurement_id,
       CAST(u.measurement_value AS DOUBLE) AS measurement_value
FROM u
LEFT JOIN __MEASUREMENTS_TABLE_NAME__ AS m ON m.name = u.measurement_name
__SYMBOLS_JOIN__
)SQL";

}  // namespace

Error handleMissingSymbolsSPE(render::sql::Conn& conn, const std::string& raw, const std::string& images,
                              const std::string& symbols) {
  logging::ProcessLogger()->Debug("'symbols-spe.json' not found, updating with values from raw table");
  const util::Replacer tables(
      {{"__RAW_TABLE__", q(raw)}, {"__IMAGES_TABLE__", q(images)}, {"__SYMBOLS_TABLE__", q(symbols)}});
  const Context bg = Context::Background();
  if (Error err = conn.Exec(bg, tables.Replace(kInsertImages))) return err;
  return conn.Exec(bg, tables.Replace(kInsertSymbols));
}

Error createFinalTable(render::sql::Conn& conn, const std::string& flat, const std::string& measurements,
                       const std::string& symbols, const std::string& images, const std::string& result,
                       bool symbols_missing) {
  // The analyser writes "unknown" for a function without symbol id, which
  // makes the whole column text: such ids match no symbol.
  const std::string join =
      symbols_missing
          ? "LEFT JOIN " + q(images) + " AS i ON i.image_name = CAST(u.\"Image\" AS VARCHAR) LEFT JOIN " + q(symbols) +
                " AS s ON s.name = CAST(u.\"Function\" AS VARCHAR) AND s.image_id = i.image_id"
          : "LEFT JOIN " + q(symbols) + " AS s ON s.symbol_id = TRY_CAST(u.\"symbol_id\" AS INTEGER)";
  const util::Replacer r({{"__RESULT_TABLE_NAME__", q(result)},
                          {"__FLAT_TABLE_NAME__", q(flat)},
                          {"__MEASUREMENTS_TABLE_NAME__", q(measurements)},
                          {"__SYMBOLS_JOIN__", join}});
  return conn.Exec(Context::Background(), r.Replace(kFinalTable));
}

std::string shortestNumberText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  const int exponent = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (v != 0 && (exponent < -4 || exponent >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

render::InputSpec SPEDrilldownRenderer::GetInputSpec() const {
  return {{outputPort("symbols", render::CardinalityPerRun, "symbols", "1.0.0"),
           outputPort("images", render::CardinalityPerRun, "images", "1.0.0")}};
}

render::ManifestEntryInfo SPEDrilldownRenderer::entryInfo(cdf::ComponentType type, const run::RunID& run) const {
  return outputEntryInfo(config_, std::move(type), {run});
}

Result<std::string> SPEDrilldownRenderer::loadRaw(render::Session& session, const run::RunID& run,
                                                  const cdf::Component& csv, const std::string& select) {
  const std::string raw = session.Manifest().AddEntryHidden(entryInfo(csv.Type, run));
  if (Error err = execSQL(session, "CREATE TABLE " + q(raw) + " AS " + select, {csv.AbsolutePath}))
    return errors::Wrap("failed to load CSV into DuckDB", err);
  return raw;
}

Error SPEDrilldownRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  const auto& entries = session.Content().Entries;
  for (const char* port : {"symbols", "images"}) {
    const auto* tables = inputTables(inputs, port);
    if (tables == nullptr || tables->empty() || tables->size() != entries.size())
      return errors::New(std::string("missing required input '") + port + "' for " + messageName() + " renderer");
  }
  const auto& symbols = *inputTables(inputs, "symbols");
  const auto& images = *inputTables(inputs, "images");
  const SPESettings set = settings();
  const std::string entity = orDefault(set.Entity, kDefaultEntity);
  const std::string csv_path = util::JoinPath({entity, "output", orDefault(set.Component, kDefaultComponent)});
  const std::string symbols_path = util::JoinPath({entity, "output", orDefault(set.Symbols, kDefaultSymbols)});
  auto& conn = *session.Database()->Conn();

  std::vector<std::string> drilldowns;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    auto csv = entry.Model->ResolveComponentExpectType(csv_path, kSPECSVType);
    if (!csv.ok()) return csv.error();
    auto raw = loadFile(session, entry.ID, *csv);
    if (!raw.ok()) return raw.error();
    const bool symbols_missing = !entry.Model->ResolveComponentExpectType(symbols_path, kSymbolsType).ok();
    if (symbols_missing)
      if (Error err = handleMissingSymbolsSPE(conn, *raw, images[i].Name, symbols[i].Name)) return err;
    const std::string drilldown = session.Manifest().AddEntry(entryInfo({"drilldown", "0.2.4"}, entry.ID));
    drilldowns.push_back(drilldown);
    const std::string flat = session.Manifest().AddEntry(entryInfo({"flat_table", "1.0"}, entry.ID));
    if (Error err = renderRun(session, entry, *raw, flat, drilldown)) return err;
    if (Error err = createFinalTable(conn, flat, "ref_measurements", symbols[i].Name, images[i].Name, drilldown,
                                     symbols_missing))
      return errors::Wrap(finalTableMessage(), err);
  }
  auto [view, err] = session.Reference()->Measurements().CreateDrilldownMeasurementsViewByTableRefs(
      Context::Background(), session.Manifest(), drilldowns, config_.Identity, allRuns(session));
  return err;
}

}  // namespace lumetra::renderimpls
