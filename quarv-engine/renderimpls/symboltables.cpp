/*
 * Turns a run's symbols JSON file into source-file, image and symbol tables, doing most of the
 * work in SQL. LoadSymbolTables picks the file and checks its version; loadSymbols then lays a
 * view with a fixed name over it and fills the tables from that view. Source files and images must
 * be filled before symbols, whose insert joins both to find its ids. Host paths are looked up in
 * C++ through a SourceMapper and written back in one update. The view and the scratch table have
 * fixed names on the connection, so each is created with OR REPLACE and dropped after use.
 */
#include "quarv-engine/renderimpls/symboltables.h"

#include <set>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/run/sourcepaths.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

namespace {

namespace sql = render::sql;

Context bg() { return Context::Background(); }

Result<sql::Rows> queryArgs(sql::Conn& conn, const std::string& text, const std::vector<sql::Value>& args) {
  auto stmt = conn.Prepare(bg(), text);
  if (!stmt.ok()) return stmt.error();
  // The result is fetched before the statement is closed, and callers read the rows after that.
  auto rows = (*stmt)->Query(bg(), args);
  (*stmt)->Close();
  return rows;
}

// The connection's own scratch table of mapped paths (temporary tables are
// private to their connection).
constexpr const char* kHostLocationsTable = "source_host_locations";

// Creation and update both derive the sequence from the table name here, so they must keep using
// the same function: "source_files" gives "seq_source_files_id".
std::string sequenceName(const std::string& table) { return "seq_" + table + "_id"; }

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Quotes a text for messages, escaping quotes and backslashes with a backslash. SQL doubles quotes
// instead, so statements must use the sqlutil functions.
std::string dquote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The sequence must exist before the table, whose id default names it. UNIQUE on target_location
// lets the symbols insert join on the path without multiplying rows.
Error createSourceFiles(sql::Conn& conn, const std::string& table) {
  if (Error err = conn.Exec(bg(), "CREATE SEQUENCE " + sqlDoubleQuoteString(sequenceName(table)) + " START 1"))
    return err;
  return conn.Exec(bg(), "CREATE TABLE " + sqlDoubleQuoteString(table) +
                             " (source_file_id INTEGER PRIMARY KEY DEFAULT nextval(" +
                             sqlQuoteString(sequenceName(table)) +
                             "), target_location VARCHAR UNIQUE, host_location VARCHAR)");
}

Error createImages(sql::Conn& conn, const std::string& table) {
  return conn.Exec(bg(), "CREATE TABLE " + sqlDoubleQuoteString(table) +
                             " (image_id INTEGER PRIMARY KEY, image_name VARCHAR NOT NULL UNIQUE)");
}

// The three empty tables of a symbol list without symbols.
Error createEmptyTables(sql::Conn& conn, const TableNameFunc& table_name) {
  if (Error err = createSourceFiles(conn, table_name("source_files"))) return err;
  if (Error err = createImages(conn, table_name("images"))) return err;
  return createSymbols(conn, table_name("symbols"));
}

Error loadSymbols(sql::Conn& conn, const cdf::ModelView& model, const cdf::Component& component,
                  const TableNameFunc& table_name) {
  // An empty list has no record from which columns could be inferred, so the key check below would
  // reject it. It is therefore recognised first and gives empty tables.
  auto any = queryArgs(conn, "SELECT EXISTS (SELECT 1 FROM read_json_auto(?) LIMIT 1)", {component.AbsolutePath});
  if (!any.ok()) return any.error();
  if (any->Scalar().value_or("false") != "true") return createEmptyTables(conn, table_name);

  // This must run before the view is used: the view names its columns itself, so a missing key
  // would read as NULL there instead of giving an error.
  if (Error err = assertSymbolsFieldsExist(conn, component)) return err;
  if (Error err = createRawSymbolsView(conn, kRawSymbolsView, component))
    return errors::WithCauses("failed to create raw symbols view: " + err->Text(), {err});
  // Built after the empty-list return, so that a run without symbols logs no warning about its
  // source-code.json.
  const SourceMapper mapper = newSourceMapperFromModel(model);

  const std::string source_files = table_name("source_files");
  if (Error err = createAndPopulateSourceFiles(conn, source_files, kRawSymbolsView, mapper))
    return errors::WithCauses("failed to create source files table: " + err->Text(), {err});
  const std::string images = table_name("images");
  if (Error err = createAndPopulateImages(conn, images, kRawSymbolsView))
    return errors::WithCauses("failed to create images table: " + err->Text(), {err});
  // Comes last because the insert reads the ids that the two tables above have given out.
  const std::string symbols = table_name("symbols");
  if (Error err = createAndPopulateSymbols(conn, symbols, kRawSymbolsView, source_files, images))
    return errors::WithCauses("failed to create symbols table: " + err->Text(), {err});
  return conn.Exec(bg(), std::string("DROP VIEW ") + kRawSymbolsView);
}

}  // namespace

// LIMIT 0 makes the database resolve the column without returning rows. Any failure counts as
// absence, also one where the file itself cannot be read.
bool doesSymbolsFieldExist(sql::Conn& conn, const std::string& key, const cdf::Component& component) {
  auto rows = queryArgs(conn, "SELECT " + sqlDoubleQuoteString(key) + " FROM read_json_auto(?) LIMIT 0",
                        {component.AbsolutePath});
  return rows.ok();
}

Error assertSymbolsFieldsExist(sql::Conn& conn, const cdf::Component& component) {
  // One look at the file's columns answers for every key; when the file
  // cannot even be described, each key is probed on its own.
  std::set<std::string> columns;
  auto described = queryArgs(conn, "SELECT column_name FROM (DESCRIBE SELECT * FROM read_json_auto(?))",
                             {component.AbsolutePath});
  if (described.ok())
    for (size_t i = 0; i < described->RowCount(); ++i) columns.insert(described->At(i, 0).value_or(""));
  // The keys decide, not the version text: a file marked 1.0.0 that has all four passes.
  // source_line_info is left out because the view copes without it.
  for (const char* key : {"id", "name", "image_id", "image_name"}) {
    const bool exists = described.ok() ? columns.count(key) > 0 : doesSymbolsFieldExist(conn, key, component);
    if (!exists)
      return errors::New("incompatible schema version " + dquote(component.Type.SchemaVersion) + " for component " +
                         dquote(component.Type.Name) + "; must be 1.1 or above");
  }
  return nullptr;
}

Error createRawSymbolsView(sql::Conn& conn, const std::string& view, const cdf::Component& component) {
  // The columns are read with fixed types, so that the type of
  // source_line_info never depends on which records the reader samples; a
  // file whose records have no source_line_info gives NULL source columns.
  const std::string columns =
      "{id: 'BIGINT', name: 'VARCHAR', image_id: 'BIGINT', image_name: 'VARCHAR', source_line_info: "
      "'STRUCT(source_file_id BIGINT, source_file_path VARCHAR, first_source_line BIGINT, last_source_line BIGINT)'}";
  // The path is written in as a quoted literal because a view definition cannot hold a bound
  // argument. The view stores no rows, so the file must stay readable until the tables are filled.
  // The casts bring ids and lines to the INTEGER type of the target tables.
  return conn.Exec(bg(), "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(view) +
                             " AS SELECT id, name, image_id, image_name, "
                             "CAST(source_line_info.source_file_id AS INTEGER) AS source_file_id, "
                             "CAST(source_line_info.source_file_path AS VARCHAR) AS source_file_path, "
                             "CAST(source_line_info.first_source_line AS INTEGER) AS first_source_line, "
                             "CAST(source_line_info.last_source_line AS INTEGER) AS last_source_line "
                             "FROM read_json(" +
                             sqlQuoteString(component.AbsolutePath) + ", columns = " + columns + ")");
}

// Can be called again on a filled table: paths already present are skipped. If the largest id is 2
// and the view brings /c.c and /d.c, these get 2 + 1 = 3 and 2 + 2 = 4.
Error updateSourceFiles(sql::Conn& conn, const std::string& view, const std::string& source_files_table) {
  const std::string t = sqlDoubleQuoteString(source_files_table);
  // Ids are given here rather than by the sequence default: a default is
  // evaluated in no fixed order, and the table numbers paths in sorted order.
  auto inserted = conn.Query(
      bg(), "INSERT OR IGNORE INTO " + t +
                " (source_file_id, target_location) SELECT (SELECT coalesce(max(source_file_id), 0) FROM " + t +
                ") + row_number() OVER (ORDER BY p), p FROM (SELECT DISTINCT source_file_path AS p FROM " +
                sqlDoubleQuoteString(view) + " WHERE source_file_path IS NOT NULL) AS n WHERE NOT EXISTS (SELECT 1 FROM " +
                t + " AS s WHERE s.target_location = n.p) ORDER BY p");
  if (!inserted.ok()) return inserted.error();
  // After three inserts into a new table, added is 3, range(3) yields three rows and nextval runs
  // once for each. The sequence has then used 1 to 3 and gives 4 next.
  const int64_t added = inserted->RowsChanged();
  if (added <= 0) return nullptr;
  // The sequence moves on by as many values, so that a row added through the
  // column default continues the numbering.
  auto moved = queryArgs(conn,
                         "SELECT count(nextval(" + sqlQuoteString(sequenceName(source_files_table)) +
                             ")) FROM range(CAST(? AS BIGINT))",
                         {sql::Value{added}});
  return moved.ok() ? nullptr : moved.error();
}

Error mapFilePaths(sql::Conn& conn, const SourceMapper& mapper, const std::string& source_files_table) {
  const std::string t = sqlDoubleQuoteString(source_files_table);
  auto rows = conn.Query(bg(), "SELECT target_location FROM " + t);
  if (!rows.ok()) return errors::Wrap("failed to query source file paths", rows.error());
  std::vector<std::pair<std::string, std::string>> mapped;
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    const auto& cell = rows->At(i, 0);
    // UNIQUE does not forbid NULL, so the column type alone does not rule this case out.
    if (!cell) return errors::Wrap("failed to scan target_location", errors::New("target_location is NULL"));
    auto [host, found] = mapper(*cell);
    // The pair is host first, target second, while the scratch table takes the target first. Both
    // are texts, so the database would not notice a swap.
    if (found) mapped.emplace_back(std::move(host), *cell);
  }
  if (mapped.empty()) return nullptr;
  // The pairs go to the database through the appender and are applied by one
  // statement; row by row updates of an indexed table cost about a
  // millisecond each.
  auto fail = [&](const Error& err) {
    (void)conn.Exec(bg(), std::string("DROP TABLE IF EXISTS temp.main.") + kHostLocationsTable);
    // The drop is best effort and its result is ignored, so that the caller sees the error that
    // caused the failure.
    return errors::Wrap("failed to update host_location field", err);
  };
  if (Error err = conn.Exec(bg(), std::string("CREATE OR REPLACE TEMP TABLE ") + kHostLocationsTable +
                                      " (target_location VARCHAR, host_location VARCHAR)"))
    return fail(err);
  auto appender = conn.NewAppender("temp", "main", kHostLocationsTable);
  if (!appender.ok()) return fail(appender.error());
  for (const auto& [host, target] : mapped) {
    if (Error err = (*appender)->Append({sql::Value{target}, sql::Value{host}})) return fail(err);
  }
  // The appender buffers rows, so it must be closed before the UPDATE can see them all. A failed
  // flush shows up here.
  if (Error err = (*appender)->Close()) return fail(err);
  // Rows without a pair in the scratch table keep their host_location, which is NULL for a newly
  // added path.
  if (Error err = conn.Exec(bg(), "UPDATE " + t + " AS s SET host_location = m.host_location FROM temp.main." +
                                      kHostLocationsTable + " AS m WHERE s.target_location = m.target_location"))
    return fail(err);
  return conn.Exec(bg(), std::string("DROP TABLE temp.main.") + kHostLocationsTable);
}

// The mapper step reads the paths back from the table, so the rows must be inserted before it.
Error createAndPopulateSourceFiles(sql::Conn& conn, const std::string& table, const std::string& view,
                                   const SourceMapper& mapper) {
  if (Error err = createSourceFiles(conn, table)) return err;
  if (Error err = updateSourceFiles(conn, view, table)) return err;
  return mapFilePaths(conn, mapper, table);
}

Error createAndPopulateImages(sql::Conn& conn, const std::string& table, const std::string& view) {
  if (Error err = createImages(conn, table)) return err;
  // One row per image name: the name's smallest non-zero id of the file
  // (unless a name before it in name order holds that id), else a fresh id
  // above the file's largest, handed out in name order. Symbols of code
  // without an image map carry id 0 and must not claim another image.
  const std::string v = sqlDoubleQuoteString(view);
  // Say libapp.so has ids 0 and 3, while <jitted-code> and [kernel] have only 0. Then own is 3 for
  // the first and NULL for the others, top is 3, and the ids become 3, 4 and 5. If two names share
  // id 3, the first in name order keeps it and the other gets a fresh one. Numbering restarts
  // among names without an own id, so fresh ids begin at top + 1. NULL names are left out because
  // the column forbids them.
  return conn.Exec(
      bg(), "INSERT OR IGNORE INTO " + sqlDoubleQuoteString(table) +
                " (image_id, image_name) WITH names AS MATERIALIZED (SELECT image_name, min(image_id) FILTER (WHERE "
                "image_id <> 0) AS own, max(image_id) AS top FROM " + v + " GROUP BY image_name), "
                "claimed AS (SELECT image_name, CASE WHEN own IS NOT NULL AND row_number() OVER (PARTITION BY own "
                "ORDER BY image_name) = 1 THEN own END AS own FROM names WHERE image_name IS NOT NULL), "
                "top AS (SELECT coalesce(max(top), 0) AS top FROM names) "
                "SELECT coalesce(own, top + row_number() OVER (PARTITION BY own IS NULL ORDER BY image_name)), "
                "image_name FROM claimed, top ORDER BY image_name");
}

// symbol_id is the file's own id and the primary key, so a file that repeats an id makes the later
// insert fail. Source columns may be NULL.
Error createSymbols(sql::Conn& conn, const std::string& table) {
  return conn.Exec(bg(), "CREATE TABLE " + sqlDoubleQuoteString(table) +
                             " (symbol_id INTEGER PRIMARY KEY, name VARCHAR, image_id INTEGER, source_file_id INTEGER, "
                             "first_source_line INTEGER, last_source_line INTEGER)");
}

Error createAndPopulateSymbols(sql::Conn& conn, const std::string& table, const std::string& view,
                               const std::string& source_files_table, const std::string& images_table) {
  if (Error err = createSymbols(conn, table)) return err;
  // With the images table, a symbol takes the id of its own image name.
  const std::string image_id = images_table.empty() ? "r.image_id" : "coalesce(i.image_id, r.image_id)";
  const std::string images_join = images_table.empty() ? ""
                                                       : " LEFT JOIN " + sqlDoubleQuoteString(images_table) +
                                                             " AS i ON i.image_name = r.image_name";
  // Values are matched to columns by position, so the SELECT must follow the column order in
  // createSymbols. The left joins keep symbols without a source path or image name: their
  // source_file_id is NULL, and their image id falls back to the file's.
  return conn.Exec(bg(), "INSERT INTO " + sqlDoubleQuoteString(table) + " SELECT r.id, r.name, " + image_id +
                             ", f.source_file_id, r.first_source_line, r.last_source_line FROM " +
                             sqlDoubleQuoteString(view) + " AS r LEFT JOIN " + sqlDoubleQuoteString(source_files_table) +
                             " AS f ON f.target_location = r.source_file_path" + images_join + " ORDER BY r.id");
}

SourceMapper NewSourceMapper(std::vector<std::string> host_paths) {
  // The closure owns the directories, so the mapper stays valid after the caller's list is gone.
  // Without directories it returns the target path unchanged with false; callers must look at the
  // flag, not the path.
  return [paths = std::move(host_paths)](const std::string& target) -> std::pair<std::string, bool> {
    if (paths.empty()) return {target, false};
    return run::SearchSourceFile(paths, target);
  };
}

SourceMapper newSourceMapperFromModel(const cdf::ModelView& model) {
  const std::string path = "source-code.json";
  auto log = logging::ProcessLogger()->WithField("run", model.BasePath()).WithField("component", path);
  // Host paths are optional extra data: failing to resolve, read or decode the component logs a
  // warning and leaves host_location unset, and the tables still load.
  auto component = model.ResolveComponentExpectType(path, cdf::ComponentType{"source-code", "1.0"});
  if (!component.ok()) {
    log.Warnf("failed to resolve {}: {}", dquote(path), component.error()->Text());
    return NewSourceMapper({});
  }
  auto data = component->ReadAll();
  if (!data.ok()) {
    log.Warnf("failed to read {}: {}", dquote(path), data.error()->Text());
    return NewSourceMapper({});
  }
  // Empty content gives an empty mapper without a warning, unlike content that fails to decode.
  if (data->empty()) return NewSourceMapper({});
  auto record = util::DecodeJSON<run::HostSourceCodePath>(*data);
  if (!record.ok()) {
    log.Warnf("failed to read {}: {}", dquote(path), record.error()->Text());
    return NewSourceMapper({});
  }
  return NewSourceMapper(record->Paths.value_or(std::vector<std::string>{}));
}

Error LoadSymbolTables(sql::Conn& conn, const cdf::ModelView& model, const std::vector<std::string>& candidates,
                       const TableNameFunc& table_name) {
  semver::VersionRange at_least_one;
  // The lookup sets just a lower bound. A newer file such as 1.2.0 thus resolves and is turned
  // down further on with a message that names the supported versions.
  at_least_one.Min = semver::SemVer{1, 0, 0};
  std::optional<cdf::VersionedComponent> resolved;
  std::string used;
  std::vector<Error> failures;
  for (const auto& candidate : candidates) {
    auto r = model.ResolveComponentExpectTypeV(candidate, "cr-collect-symbols", at_least_one);
    if (r.ok()) {
      resolved = std::move(r).value();
      used = candidate;
      logging::ProcessLogger()->Debugf("using symbols JSON from '{}'", candidate);
      // The first file that resolves is final. If its version or keys are then refused, later
      // candidates are not tried.
      break;
    }
    failures.push_back(r.error());
  }
  if (!resolved) {
    // A pending candidate outranks other failures, since the file may still arrive. The bare
    // sentinel is returned without a wrapping text so that callers can compare against it.
    for (const auto& f : failures)
      if (errors::Is(f, cdf::ComponentPendingTransfer())) return cdf::ComponentPendingTransfer();
    std::vector<std::string> texts;
    for (const auto& f : failures) texts.push_back(f->Text());
    return errors::WithCauses("failed to resolve symbols component(s); tried " + listText(candidates) +
                                  ", got the following errors: " + listText(texts),
                              failures);
  }
  // The upper bound is exclusive, so {1,1,0} to {1,1,1} admits 1.1.0 and refuses 1.1.1. The two
  // ranges used below therefore stand for two single versions.
  auto in = [&](semver::SemVer lo, semver::SemVer hi) {
    semver::VersionRange r;
    r.Min = lo;
    r.Max = hi;
    return semver::InRange(resolved->version, r);
  };
  if (!in({1, 0, 0}, {1, 0, 1}) && !in({1, 1, 0}, {1, 1, 1}))
    return errors::New("unsupported schema_version " + resolved->version.String() + " for " + dquote(used) +
                       "; supported: 1.0.0, 1.1.0");
  return loadSymbols(conn, model, resolved->component, table_name);
}

}  // namespace lumetra::renderimpls
