/*
 * Builds one table of averages per run from the CSV files listed for it. For each content entry
 * the components are listed, loaded into a temporary staging table, aggregated into a second table
 * under a generated name, and that table is then renamed to the name the manifest hands out. The
 * steps share no state beyond the stored configuration, the session's database and the table names
 * passed along. The first error returned by a step ends the loop, so later runs are not processed.
 */
#include "quarv-engine/renderimpls/ostrel.h"

#include <regex>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::renderimpls {

namespace {
constexpr const char* kDefaultEntity = "tool/ostrel_analysis/0/";
constexpr const char* kComponentType = "ostrel-csv-data";

// Compares against six ASCII whitespace characters, independent of locale. An empty string counts
// as blank because the loop never runs.
bool isBlank(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}
}  // namespace

// Matches the last path element alone, so directories don't matter: "x/ostrel0_m1_2.csv" gives
// "m1". The middle part cannot hold an underscore, so "ostrel0_a_b_2.csv" is refused. The error
// quotes the whole path.
Result<std::string> parseOstrelFilename(const std::string& relative_path) {
  // Being static, the pattern is compiled once, on the first call.
  static const std::regex kName("^ostrel(\\d+)_([^_]+)_([0-9]+)\\.csv$");
  const std::string base = util::BasePath(relative_path);
  std::smatch m;
  if (!std::regex_match(base, m, kName)) return errors::New("unexpected OSTREL CSV filename '" + relative_path + "'");
  return m[2].str();
}

// Must run before Initialize, which takes the entity from specificConfig and builds the manifest
// entries from config.
Error OstrelCsvAverageRenderer::Configure(const render::Config& c) {
  config = c;
  return decodeRendererConfig(c, specificConfig);
}

render::OutputSpec OstrelCsvAverageRenderer::GetOutputSpec() const {
  return render::OutputSpec{{outputPort("ostrel_average_table", render::CardinalityPerRun, "ostrel_metrics", "1.0")}};
}

Error OstrelCsvAverageRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  const std::string entity = isBlank(specificConfig.Entity) ? kDefaultEntity : specificConfig.Entity;
  // The component type doubles as the last path element, so the default entity leads to
  // "tool/ostrel_analysis/0/ostrel-csv-data".
  const std::string entity_path = util::CleanPath(util::JoinPath({entity, kComponentType}));
  for (const auto& entry : session.Content().Entries) {
    auto components = listOstrelComponents(entry, entity_path);
    if (!components.ok()) return components.error();
    // Every run answers the output port, with an empty table when it has no
    // usable files.
    if (Error err = buildAverageTable(session, entry, *components)) return err;
  }
  return nullptr;
}

// A missing directory and an empty listing both come back as an empty vector with a warning, so
// the caller needs no special case. Other listing errors are passed up.
Result<std::vector<cdf::Component>> OstrelCsvAverageRenderer::listOstrelComponents(
    const render::ContentMapEntry& entry, const std::string& entity_path) const {
  auto log = logging::ProcessLogger()->WithField("entity", entity_path).WithField("run", entry.ID.Value);
  auto listed = entry.Model->ListEntityComponentsByTypeName(cdf::Entity{entity_path}, kComponentType);
  if (!listed.ok()) {
    if (util::IsNotExist(listed.error())) {
      log.Warn("OSTREL CSV directory not found; skipping averaging");
      return std::vector<cdf::Component>{};
    }
    return errors::Wrap("failed to list OSTREL CSV components", listed.error());
  }
  if (listed->empty()) log.Warn("No OSTREL CSV files found; skipping averaging");
  return std::move(listed).value();
}

// The value column is a nullable DOUBLE and the rest is text; "group" has to be quoted because it
// is an SQL keyword.
Error OstrelCsvAverageRenderer::createRawTable(render::Session& session, const std::string& name) const {
  Error err = execSQL(session, "CREATE TEMP TABLE " + sqlDoubleQuoteString(name) +
                                   " (mesh_id VARCHAR, \"group\" VARCHAR, metric VARCHAR, node VARCHAR, "
                                   "nodeid VARCHAR, units VARCHAR, value DOUBLE)");
  return err ? errors::Wrap("failed to create OSTREL staging table", err) : nullptr;
}

// A file name that does not parse is logged and skipped as a success, while a file that cannot be
// loaded fails the run. The mesh identifier comes from the name, not from the rows.
Error OstrelCsvAverageRenderer::appendComponent(render::Session& session, const std::string& raw,
                                                const cdf::Component& component) const {
  auto mesh = parseOstrelFilename(component.RelativePath);
  if (!mesh.ok()) {
    logging::ProcessLogger()
        ->WithField("component", component.RelativePath)
        .Warn("Skipping OSTREL CSV: " + errors::TextOf(mesh.error()));
    return nullptr;
  }
  // Every CSV column is read as text, so the conversion of a value happens in TRY_CAST, which
  // gives NULL for "n/a" where a plain cast would raise an error. Blank fields become NULL too.
  // Column detection is off, so the file has to follow the listed layout, and with ignore_errors
  // false a malformed row is an error instead of being dropped.
  const std::string sql =
      "INSERT INTO " + sqlDoubleQuoteString(raw) +
      " (mesh_id, \"group\", metric, node, nodeid, units, value)\n"
      "SELECT ?, NULLIF(TRIM(\"group\"), ''), NULLIF(TRIM(\"metric\"), ''), NULLIF(TRIM(\"node\"), ''),\n"
      "  NULLIF(TRIM(\"nodeid\"), ''), NULLIF(TRIM(\"units\"), ''),\n"
      "  CASE WHEN TRIM(\"value\") = '' THEN NULL ELSE TRY_CAST(TRIM(\"value\") AS DOUBLE) END\n"
      "FROM read_csv(?, header := true, auto_detect := false, delim := ',', quote := '\"', escape := '\"',\n"
      "  ignore_errors := false, columns := {'run': 'VARCHAR', 'time': 'VARCHAR', 'level': 'VARCHAR',\n"
      "  'stage': 'VARCHAR', 'group': 'VARCHAR', 'metric': 'VARCHAR', 'node': 'VARCHAR', 'nodeid': 'VARCHAR',\n"
      "  'value': 'VARCHAR', 'interrupted': 'VARCHAR', 'units': 'VARCHAR'})";
  if (Error err = execSQL(session, sql, {*mesh, component.AbsolutePath}))
    return errors::Wrap("failed to load OSTREL CSV '" + component.AbsolutePath + "'", err);
  return nullptr;
}

// Averages in two steps so that a node with many samples weighs no more than one with few. With
// samples 1 and 3 on one node and 8 on another, the node averages are 2 and 8, giving a mean of 5,
// a maximum of 8 and a deviation of 3; a flat mean would be 4.
Error OstrelCsvAverageRenderer::createAverageTable(render::Session& session, const std::string& avg,
                                                   const std::string& raw) const {
  // A sample counts towards the statistics when it has a metric, a value and at least one of node
  // and nodeid. The base step ignores the last two conditions, and the LEFT JOIN keeps its rows,
  // so a metric whose values are all NULL still appears, with NULL statistics.
  const std::string sql =
      "CREATE TABLE " + sqlDoubleQuoteString(avg) +
      " AS\n"
      "WITH cleaned AS (\n"
      "  SELECT mesh_id, NULLIF(TRIM(\"group\"), '') AS \"group\", NULLIF(TRIM(metric), '') AS metric,\n"
      "    NULLIF(TRIM(units), '') AS units, NULLIF(TRIM(node), '') AS node, NULLIF(TRIM(nodeid), '') AS nodeid,\n"
      "    value\n"
      "  FROM " + sqlDoubleQuoteString(raw) +
      "\n), base AS (\n"
      "  SELECT DISTINCT mesh_id, \"group\", metric, units FROM cleaned WHERE metric IS NOT NULL\n"
      "), node_averages AS (\n"
      "  SELECT mesh_id, \"group\", metric, units, node, nodeid, AVG(value) AS node_avg\n"
      "  FROM cleaned\n"
      "  WHERE metric IS NOT NULL AND value IS NOT NULL AND COALESCE(node, nodeid) IS NOT NULL\n"
      "  GROUP BY mesh_id, \"group\", metric, units, node, nodeid\n"
      "), metric_stats AS (\n"
      "  SELECT mesh_id, \"group\", metric, units, AVG(node_avg) AS avg_value, MAX(node_avg) AS max_value,\n"
      "    STDDEV_POP(node_avg) AS stddev_value\n"
      "  FROM node_averages GROUP BY mesh_id, \"group\", metric, units\n"
      ")\n"
      "SELECT base.mesh_id, base.\"group\", base.metric, base.units, metric_stats.avg_value,\n"
      "  metric_stats.max_value, metric_stats.stddev_value\n"
      "FROM base LEFT JOIN metric_stats ON base.mesh_id = metric_stats.mesh_id AND base.\"group\" = "
      "metric_stats.\"group\"\n"
      "  AND base.metric = metric_stats.metric AND base.units = metric_stats.units\n"
      "ORDER BY base.mesh_id, base.\"group\", base.metric, base.units";
  if (Error err = execSQL(session, sql)) {
    dropTempTable(session, avg);
    return errors::Wrap("failed to create OSTREL average table", err);
  }
  return nullptr;
}

Error OstrelCsvAverageRenderer::buildAverageTable(render::Session& session, const render::ContentMapEntry& entry,
                                                  const std::vector<cdf::Component>& components) const {
  const std::string raw = "ostrel_raw_" + util::NewUUIDv4();
  if (Error err = createRawTable(session, raw)) return err;
  // The destructor drops the staging table on each way out below, early error returns included. It
  // refers to the name by reference, so raw has to be declared before it.
  struct DropRaw {
    render::Session& s;
    const std::string& name;
    ~DropRaw() { dropTempTable(s, name); }
  } drop_raw{session, raw};

  // With no components nothing is loaded, and the steps below still produce an empty table.
  for (const auto& c : components)
    if (Error err = appendComponent(session, raw, c)) return err;

  const std::string avg = "ostrel_avg_" + util::NewUUIDv4();
  if (Error err = createAverageTable(session, avg, raw)) return err;

  // The entry is added once the averages exist, so a failed load or aggregation leaves no entry
  // without a table. The final name is known only from here on, hence the rename.
  const std::string name = session.Manifest().AddEntry(
      outputEntryInfo(config, cdf::ComponentType{"ostrel_metrics", "1.0"}, {entry.ID}));
  if (Error err = execSQL(session, "ALTER TABLE " + sqlDoubleQuoteString(avg) + " RENAME TO " +
                                       sqlDoubleQuoteString(name))) {
    // Undoes both halves, the table and the manifest entry. A failed removal is only logged, so
    // the caller still gets the rename error that caused it.
    dropTempTable(session, avg);
    if (Error rm = session.Manifest().RemoveEntry(name))
      logging::ProcessLogger()->WithError(rm).Warn(
          "Failed to remove manifest entry after OSTREL average table rename failure");
    return errors::Wrap("failed to finalize OSTREL average table", err);
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
