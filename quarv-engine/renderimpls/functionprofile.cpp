/*
 * Turns the call-path files of each run (a call tree, total metrics and self metrics) into one
 * drilldown table per run. The first renderer packs the values of a tree node into a list,
 * explained by one measurements table that all runs share. The second writes one row per node and
 * measurement, with ids registered in the session, and then adds a view, a display order and
 * derived metrics. Both load JSON through the same staging table, so files are read one after
 * another. In the second, registration must precede the fill, because the rows carry the
 * registered ids.
 */
#include "quarv-engine/renderimpls/functionprofile.h"

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/calltree.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/coretype.h"
#include "quarv-engine/renderimpls/drilldownrenderer.h"
#include "quarv-engine/renderimpls/import.h"
#include "quarv-engine/renderimpls/measurementorder.h"
#include "quarv-engine/renderimpls/measurements.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/scopecleaner.h"

namespace lumetra::renderimpls {

namespace {

// Used by the second renderer when no entity is configured; the first reads from a fixed output
// directory.
constexpr const char* kDefaultEntity = "tool/drevik/0/";
// Both loaders use this one name and drop the table when they return, which frees it for the next
// file.
constexpr const char* kStagingTable = "temp";
constexpr const char* kRenderer2 = "CorlithVavuzizFunctionProfileRenderer2";

// Files are resolved together with their expected type, so one of another type or version ends the
// rendering with an error before its contents are read.
const cdf::ComponentType kCallTreeType{"cr-collect-call-tree", "1.0"};
const cdf::ComponentType kMetricsType{"cr-collect-metrics", "1.0"};

// Table names cannot be bound as statement parameters, so they are quoted and pasted into the SQL
// text.
std::string q(const std::string& table) { return sqlDoubleQuoteString(table); }

std::string callTreeName(const ComponentConfig& c) { return c.CallTree.empty() ? "call_tree.json" : c.CallTree; }

// Reads one integer from the first row; no row and a NULL both count as 0, so callers need not
// tell an empty result from a zero.
Result<int64_t> scalarInt(render::Session& session, const std::string& sql, size_t col = 0) {
  auto rows = querySQL(session, sql);
  if (!rows.ok()) return rows.error();
  if (rows->RowCount() == 0 || !rows->At(0, col)) return int64_t{0};
  return std::stoll(*rows->At(0, col));
}

// ---- version 1 ----

struct CallpathTables {
  // One row per call_frame_id with a column column_data_N for each named metric.
  std::string rowsTableName;
  std::string colsTableName;
  // Also serves as the count of measurements: its size limits how many names are read from the
  // columns table, which keeps names and values equal in number.
  std::vector<std::string> dataColumnNames;
};

// Splits one metrics file into a table of column descriptions and a wide table of values. The
// offset is the number of columns already taken from earlier files of the run: after a total file
// with two metrics, the self file starts at column_data_3, so names stay distinct in the later
// join.
Result<CallpathTables> loadCallPathFile1(render::Session& session, const std::string& path,
                                         const std::string& affiliation, int offset) {
  if (Error err = ReadJSONAutoWithLargeObjectSize(path, *session.Database(), kStagingTable)) return err;
  // Runs on error returns too; a staging table left behind would be in the way of the next file.
  const util::ScopeCleaner drop_staging([&session] { dropTempTable(session, kStagingTable); });
  CallpathTables out;
  out.colsTableName = session.Manifest().AddTempTable();
  out.rowsTableName = session.Manifest().AddTempTable();
  // Depth 2 opens the list and then the struct inside it, so the fields of a column description,
  // such as name and units, become table columns.
  if (Error err = execSQL(session, "CREATE TABLE " + q(out.colsTableName) +
                                       " AS SELECT UNNEST(columns, max_depth := 2) FROM " + kStagingTable))
    return err;
  if (!affiliation.empty()) {
    // Tells the two files apart in the shared measurements table: "Ticks" becomes "Ticks (total)"
    // or "Ticks (self)". Empty names are left empty, because the count below relies on that to
    // skip them.
    if (Error err = execSQL(session, "UPDATE " + q(out.colsTableName) + " SET name = CONCAT(name, ?) WHERE len(name) > 0",
                            {" (" + affiliation + ")"}))
      return err;
  }
  // The first n values are taken for n named columns, so columns with a name have to come before
  // those without one for names and values to match.
  auto n = scalarInt(session, "SELECT COUNT(name) AS cnt FROM " + q(out.colsTableName) + " WHERE LEN(name) > 0");
  if (!n.ok()) return n.error();
  std::string select = "call_frame_id";
  // SQL lists count from 1. With offset 2, k = 1 selects column_data[1] as column_data_3.
  for (int64_t k = 1; k <= *n; ++k) {
    const std::string name = "column_data_" + std::to_string(offset + k);
    select += ", column_data[" + std::to_string(k) + "] as " + name;
    out.dataColumnNames.push_back(name);
  }
  if (Error err = execSQL(session, "CREATE TABLE " + q(out.rowsTableName) + " AS SELECT " + select +
                                       " FROM (SELECT UNNEST(rows, max_depth := 2) FROM " + kStagingTable + ")"))
    return err;
  return out;
}

// The names of a run's measurements in list order: the first n names of
// each file's columns.
Result<std::vector<std::string>> measurementNames1(render::Session& session, const std::vector<CallpathTables>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    // There is no sort key, so the names come in the order in which the columns were inserted,
    // which is the order of the values.
    auto rows = querySQL(session, "SELECT name FROM " + q(f.colsTableName) + " LIMIT " +
                                      std::to_string(f.dataColumnNames.size()));
    if (!rows.ok()) return rows.error();
    for (size_t i = 0; i < rows->RowCount(); ++i) out.push_back(rows->At(i, 0).value_or(""));
  }
  return out;
}

// ---- version 2 ----

struct CallpathTables2 {
  // Long form, unlike the first version: one row per call_frame_id and metric, with value and
  // measurement_id.
  std::string rowsTableName;
  std::string colsTableName;
  // Counts unnamed columns as well, because the ids are derived from list positions and the next
  // file must start beyond all of them.
  int64_t measurementCount = 0;
  int64_t measurementIDOffset = 0;
  std::string affiliation;
};

// Two parallel lists: the id given while staging and the id the session registered, at the same
// index.
struct MeasurementIDs {
  std::vector<int64_t> SourceIDs;
  std::vector<int64_t> IDs;
};

// Stages one metrics file in long form. A metric's provisional id is its list position plus the
// offset: three total columns at offset 0 get 1 to 3, and the self file that follows starts at 4.
// Columns and values get the id by the same formula, which is what links them.
Result<CallpathTables2> loadCallPathFile2(render::Session& session, const std::string& path,
                                          const std::string& affiliation, int64_t offset) {
  if (Error err = ReadJSONAutoWithLargeObjectSize(path, *session.Database(), kStagingTable)) return err;
  const util::ScopeCleaner drop_staging([&session] { dropTempTable(session, kStagingTable); });
  // A missing list has a NULL length, which COALESCE turns into 0, so it takes the same path as an
  // empty one.
  auto sizes = querySQL(session, std::string("SELECT COALESCE(len(rows), 0) AS nrows, COALESCE(len(columns), 0) AS "
                                             "ncolumns FROM ") + kStagingTable);
  if (!sizes.ok()) return sizes.error();
  int64_t nrows = 0, ncolumns = 0;
  if (sizes->RowCount() > 0) {
    nrows = std::stoll(sizes->At(0, 0).value_or("0"));
    ncolumns = std::stoll(sizes->At(0, 1).value_or("0"));
  }
  CallpathTables2 out;
  out.affiliation = affiliation;
  out.measurementIDOffset = offset;
  out.measurementCount = ncolumns;
  out.colsTableName = session.Manifest().AddTempTable();
  out.rowsTableName = session.Manifest().AddTempTable();
  const std::string off = std::to_string(offset);
  // A file without columns has nothing to unnest (its list has no element
  // type to read).
  if (ncolumns == 0) {
    // Has the columns that the registration query reads, so a file without metrics simply yields
    // no measurements.
    if (Error err = execSQL(session, "CREATE TABLE " + q(out.colsTableName) +
                                         " (name VARCHAR, units VARCHAR, measurement_id BIGINT)"))
      return err;
  } else if (Error err = execSQL(session, "CREATE TABLE " + q(out.colsTableName) +
                                       " AS SELECT * FROM (SELECT UNNEST(c), i + " + off +
                                       " AS measurement_id FROM (SELECT UNNEST(columns) AS c, GENERATE_SUBSCRIPTS("
                                       "columns, 1) AS i FROM " + kStagingTable + ")) WHERE LEN(name) > 0"))
    return err;
  Error err;
  if (nrows != 0) {
    // Cuts off values beyond the described columns. With three columns and five values, the last
    // two would otherwise get ids 4 and 5 plus the offset, which belong to the next file.
    const std::string cut = "column_data[:" + std::to_string(ncolumns) + "]";
    // Values and subscripts are unnested side by side from the same slice, so value i meets id i +
    // offset; the two slices must stay identical. Values of unnamed columns are still present here
    // and drop out when the ids are mapped.
    err = execSQL(session, "CREATE TABLE " + q(out.rowsTableName) + " AS (SELECT call_frame_id, CAST(unnest(" + cut +
                               ") AS DOUBLE) as value, generate_subscripts(" + cut + ", 1) + " + off +
                               " AS measurement_id FROM (SELECT UNNEST(rows, max_depth := 2) FROM " + kStagingTable +
                               "))");
  } else {
    // Without rows there are no list elements to take types from, so the types are spelled out to
    // fit the later join and union.
    err = execSQL(session, "CREATE TABLE " + q(out.rowsTableName) +
                               " (call_frame_id INTEGER, value DOUBLE, measurement_id BIGINT)");
  }
  if (err) return err;
  return out;
}

}  // namespace

Error CRMeasurements::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("component", Component)) return err;
  return r.Get("column-suffix", ColumnSuffix);
}

// Stops at the first key that fails to decode, so the fields after it keep their previous values.
Error ComponentConfig::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("compute-metrics", ComputeMetrics)) return err;
  if (Error err = r.Get("call-tree", CallTree)) return err;
  if (Error err = r.Get("measurements", Measurements)) return err;
  if (Error err = r.Get("source-code-samples", SourceCodeSamples)) return err;
  if (Error err = r.Get("entity", Entity)) return err;
  return r.Get("cpu_name", CPUName);
}

// Picks the total and the self file. The first entry with a component name wins for each suffix,
// other suffixes are ignored, and a side without an entry falls back to its default name. Given
// only {a.json, total} and {b.json, total}, the result is a.json and callpath_self_metrics.json.
std::pair<std::string, std::string> chooseCallPathFiles(const ComponentConfig& config) {
  std::string total, self;
  for (const auto& m : config.Measurements) {
    if (m.Component.empty()) continue;
    if (total.empty() && m.ColumnSuffix == "total") total = m.Component;
    if (self.empty() && m.ColumnSuffix == "self") self = m.Component;
  }
  return {total.empty() ? "callpath_total_metrics.json" : total, self.empty() ? "callpath_self_metrics.json" : self};
}

// ---- version 1 ----

Error CorlithVavuzizFunctionProfileRenderer::Configure(const render::Config& config) {
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::OutputSpec CorlithVavuzizFunctionProfileRenderer::GetOutputSpec() const {
  return drilldownOutputSpec1(Version());
}

// Stamps the entry with the renderer's own version; an empty run list is passed for a table that
// is not tied to one run.
render::ManifestEntryInfo CorlithVavuzizFunctionProfileRenderer::NewManifestEntryInfo(
    const std::string& component_type, std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, Version()}, std::move(runs));
}

// Handles the runs one by one: stage the files, compare the measurement names with those of the
// first run, load the tree, then join it all into the drilldown. The table inputs are ignored;
// symbols come straight from the run's file.
Error CorlithVavuzizFunctionProfileRenderer::Initialize(render::Session& session,
                                                        const std::optional<render::TableRefMap>&) {
  const std::string out_dir = "tool/drevik/0/output/";
  const auto [total_file, self_file] = chooseCallPathFiles(specificConfig_);
  std::vector<std::string> first_names;
  std::string first_run;
  for (const auto& entry : session.Content().Entries) {
    const cdf::ModelView& model = *entry.Model;
    auto tree = model.ResolveComponentExpectType(out_dir + callTreeName(specificConfig_), kCallTreeType);
    if (!tree.ok()) return tree.error();
    // Both versions are accepted, since the fields read below are id, name and image_name.
    auto symbols = model.ResolveComponentExpectTypes(
        out_dir + "symbols.json", {cdf::ComponentType{"cr-collect-symbols", "1.0"}, cdf::ComponentType{"cr-collect-symbols", "1.1"}});
    if (!symbols.ok()) return symbols.error();

    // Registered as hidden: the table serves the join that fills in labels and image names.
    const std::string symbols_table = session.Manifest().AddEntryHidden(NewManifestEntryInfo("corlith-symbols", {entry.ID}));
    if (Error err = execSQL(session, "CREATE TABLE " + q(symbols_table) +
                                         " AS SELECT id AS symbol_id, name, image_name FROM read_json_auto(?)",
                            {symbols->AbsolutePath}))
      return err;

    std::vector<CallpathTables> files;
    // Restarts with each run, because the column names need to be unique only within the join of
    // one run.
    int offset = 0;
    // Total before self fixes the order of the list values and of the measurement names alike, as
    // both are built by walking the same vector.
    for (const auto& [file, affiliation] : {std::pair{total_file, "total"}, std::pair{self_file, "self"}}) {
      auto c = model.ResolveComponentExpectType(out_dir + file, kMetricsType);
      if (!c.ok()) return c.error();
      auto staged = loadCallPathFile1(session, c->AbsolutePath, affiliation, offset);
      if (!staged.ok()) return staged.error();
      offset += static_cast<int>(staged->dataColumnNames.size());
      files.push_back(std::move(*staged));
    }

    // The one measurements table describes every run: a run whose columns
    // differ would be labelled with another run's names.
    auto names = measurementNames1(session, files);
    if (!names.ok()) return names.error();
    if (first_run.empty()) {
      first_run = entry.ID.Value;
      first_names = *names;
    } else if (*names != first_names) {
      return errors::New("measurement columns of run " + entry.ID.Value + " differ from those of run " + first_run);
    }

    auto tree_table = loadCallTreeFile(session, entry.ID, *tree, config_.Identity, Version());
    if (!tree_table.ok()) return tree_table.error();

    // Holds qualified names such as data0.column_data_1 and data1.column_data_3, one for each
    // element of the list.
    std::vector<std::string> values;
    std::string joins;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string alias = "data" + std::to_string(i);
      for (const auto& c : files[i].dataColumnNames) values.push_back(alias + "." + c);
      // A left join keeps tree nodes that have no row in a metrics file; their places in the list
      // are NULL, so the positions of the others do not move.
      joins += " LEFT JOIN " + q(files[i].rowsTableName) + " AS " + alias + " ON tree.call_tree_id = " + alias +
               ".call_frame_id\n";
    }
    std::string list;
    for (const auto& v : values) list += (list.empty() ? "" : ", ") + v;
    const std::string drilldown = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown", {entry.ID}));
    // The output has no call_tree_id column, so parent_index can be followed only by row position;
    // the final sort by call_tree_id must stay.
    if (Error err = execSQL(session, "CREATE TABLE " + q(drilldown) +
                                         " AS SELECT symbols.name as label, symbols.image_name AS image_name, "
                                         "'function' as node_type, tree.call_tree_parent_id as parent_index, "
                                         "LIST_VALUE(" + list + ") AS measurements FROM " + q(*tree_table) +
                                         " AS tree" + joins + " LEFT JOIN " + q(symbols_table) +
                                         " AS symbols ON tree.symbol_id = symbols.symbol_id ORDER BY tree.call_tree_id"))
      return err;

    // Written once, during the pass of the first run, and with an empty run list because it
    // describes all runs. The name check above is what makes this valid.
    if (entry.ID.Value == first_run) {
      const std::string measurements = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown_measurements", {}));
      for (size_t i = 0; i < files.size(); ++i) {
        // Uses the same limit as the value columns, so row i here describes element i of the list.
        const std::string part = "SELECT name, units FROM " + q(files[i].colsTableName) + " LIMIT " +
                                 std::to_string(files[i].dataColumnNames.size());
        if (Error err = execSQL(session, i == 0 ? "CREATE TABLE " + q(measurements) + " AS " + part
                                                : "INSERT INTO " + q(measurements) + " " + part))
          return err;
      }
    }
  }
  return nullptr;
}

// ---- version 2 ----

Error CorlithVavuzizFunctionProfileRenderer2::Configure(const render::Config& config) {
  config_ = config;
  // Fills the configuration and the processor list together; Initialize later applies those
  // processors to each finished drilldown.
  return decodeConfigWithProcessors(config, specificConfig_, metricsProcessors_);
}

// The tables of each port are matched to the runs by position: table j belongs to run j.
render::InputSpec CorlithVavuzizFunctionProfileRenderer2::GetInputSpec() const {
  return {{outputPort("target_info_cpus", render::CardinalityPerRun, "target-info-cpus", "0.1"),
           outputPort("symbols", render::CardinalityPerRun, "symbols", "1.0.0"),
           outputPort("images", render::CardinalityPerRun, "images", "1.0.0")}};
}

render::OutputSpec CorlithVavuzizFunctionProfileRenderer2::GetOutputSpec() const {
  return drilldownOutputSpec2(Version());
}

render::ManifestEntryInfo CorlithVavuzizFunctionProfileRenderer2::NewManifestEntryInfo(
    const std::string& component_type, std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, Version()}, std::move(runs));
}

// Works in phases over all runs: stage the metrics, reserve the drilldown names, register the
// measurements, build the view and the order, then fill each drilldown and derive metrics from it.
// The phases cannot be merged into one loop, as the view and the order cover every run and must
// exist before the first derived metric is computed.
Error CorlithVavuzizFunctionProfileRenderer2::Initialize(render::Session& session,
                                                         const std::optional<render::TableRefMap>& inputs) {
  const Context bg = Context::Background();
  const auto& entries = session.Content().Entries;
  const std::string entity = specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;
  const auto [total_file, self_file] = chooseCallPathFiles(specificConfig_);
  const auto* cpus = inputTables(inputs, "target_info_cpus");
  // The CPU tables are needed only without a configured name, which then applies to every run.
  // More tables than runs are accepted here, whereas symbols and images must match in number.
  if (specificConfig_.CPUName.empty() && (cpus == nullptr || cpus->size() < entries.size()))
    return errors::New(std::string("missing required input 'target_info_cpus' for ") + kRenderer2 + " renderer");

  // Stage the call-path files of every run.
  std::vector<std::vector<CallpathTables2>> staged(entries.size());
  // Runs on across files and runs. Two runs with two total and two self metrics get the ids 1-2,
  // 3-4, 5-6 and 7-8, so a provisional id never means two things.
  int64_t offset = 0;
  for (size_t j = 0; j < entries.size(); ++j) {
    for (const auto& [file, affiliation] : {std::pair{total_file, "total"}, std::pair{self_file, "self"}}) {
      auto c = entries[j].Model->ResolveComponentExpectType(util::JoinPath({entity, "output", file}), kMetricsType);
      if (!c.ok()) return c.error();
      auto t = loadCallPathFile2(session, c->AbsolutePath, affiliation, offset);
      if (!t.ok()) return t.error();
      offset += t->measurementCount;
      staged[j].push_back(std::move(*t));
    }
  }

  std::vector<std::string> drilldowns;
  // Only the names are reserved here; the tables are created in the last loop. The column
  // references and the view below need the names earlier.
  for (const auto& entry : entries) drilldowns.push_back(session.Manifest().AddEntry(NewManifestEntryInfo("drilldown", {entry.ID})));

  // Register the measurements, the view over them and their order.
  auto& service = session.Reference()->Measurements();
  // Indexed by run and file like staged, so that ids[j][f] belongs to staged[j][f].
  std::vector<std::vector<MeasurementIDs>> ids(entries.size());
  // Gathers the ids of all runs for the display order; repeats are not removed here.
  std::vector<int64_t> all_ids;
  for (size_t j = 0; j < entries.size(); ++j) {
    auto cpu = resolveTelemetryCPUName(bg, *session.Database()->Conn(),
                                       specificConfig_.CPUName.empty() ? (*cpus)[j].Name : std::string(),
                                       specificConfig_.CPUName);
    if (!cpu.ok()) return cpu.error();
    auto payload = telemetry::GetTelemetryData(*cpu);
    if (!payload.ok()) return errors::Wrap("failed to get telemetry data for CPU model '" + *cpu + "'", payload.error());
    for (const auto& file : staged[j]) {
      // The sort gives SourceIDs and specs the same order, on which pairing the registered ids by
      // index depends.
      auto rows = querySQL(session, "SELECT measurement_id, name, units FROM " + q(file.colsTableName) +
                                        " ORDER BY measurement_id");
      if (!rows.ok()) return rows.error();
      MeasurementIDs m;
      std::vector<render::MeasurementSpec> specs;
      for (size_t r = 0; r < rows->RowCount(); ++r) {
        m.SourceIDs.push_back(std::stoll(rows->At(r, 0).value_or("0")));
        // The affiliation goes in as a separate argument, because this version's staged names have
        // no "(total)" or "(self)" appended.
        auto spec = CreateMeasurementSpecFromName(rows->At(r, 1).value_or(""), file.affiliation,
                                                  "Function profile measurement from Corlith Vavuziz",
                                                  rows->At(r, 2).value_or(""), payload->get(), "corlith-analyze");
        // Adds the source tag only if the spec lacks it, so it does not appear twice.
        if (!spec.HasTag("source:corlith-analyze")) spec.Tags.push_back("source:corlith-analyze");
        // References the id column and the value column of this run's drilldown, so the catalogue
        // can lead from a measurement to its rows.
        spec.ColumnRefs = {render::ColumnRef{drilldowns[j], "measurement_id", config_.Identity.ID},
                           render::ColumnRef{drilldowns[j], "measurement_value", config_.Identity.ID}};
        specs.push_back(std::move(spec));
      }
      if (Error err = UpsertAndLinkTelemetryGroups(specs, payload->get(), session)) return err;
      // A file without named columns skips the registration and leaves IDs empty, which the
      // mapping below handles.
      if (!specs.empty()) {
        auto got = service.Upsert(bg, specs);
        if (!got.ok()) return got.error();
        m.IDs = *got;
        all_ids.insert(all_ids.end(), got->begin(), got->end());
      }
      // Added even when empty; skipping it would shift the self file's ids to the place of the
      // total file.
      ids[j].push_back(std::move(m));
    }
  }
  auto [view, view_err] =
      service.CreateDrilldownMeasurementsViewByTableRefs(bg, session.Manifest(), drilldowns, config_.Identity, allRuns(session));
  if (view_err) return view_err;
  auto ordered = OrderCorlithMeasurements(session, all_ids);
  if (!ordered.ok()) return ordered.error();
  auto order_table = createMeasurementOrderComponent(session, config_.Identity, allRuns(session), *ordered);
  if (!order_table.ok()) return order_table.error();

  const auto* symbols = inputTables(inputs, "symbols");
  // The last loop indexes these tables by run, so a differing count is refused before any of them
  // is read.
  if (symbols == nullptr || symbols->size() != entries.size())
    return errors::New(std::string("missing required input 'symbols' for ") + kRenderer2 + " renderer");
  const auto* images = inputTables(inputs, "images");
  if (images == nullptr || images->size() != entries.size())
    return errors::New(std::string("missing required input 'images' for ") + kRenderer2 + " renderer");

  for (size_t j = 0; j < entries.size(); ++j) {
    const cdf::ModelView& model = *entries[j].Model;
    auto tree = model.ResolveComponentExpectType(util::JoinPath({entity, "output", callTreeName(specificConfig_)}),
                                                 kCallTreeType);
    if (!tree.ok()) return tree.error();
    // Returns a component and not a result, so a run is not rejected at this point; the value is
    // just handed on to the derived metrics.
    const cdf::Component state = resolveProfilingState(model, entity);
    auto tree_table = loadCallTreeFile(session, entries[j].ID, *tree, config_.Identity, Version());
    if (!tree_table.ok()) return tree_table.error();

    std::string unions;
    for (size_t f = 0; f < staged[j].size(); ++f) {
      const auto& m = ids[j][f];
      std::string mapping;
      // VALUES needs at least one row, so an empty mapping is written as a typed select that
      // yields none, with the same two columns.
      if (m.IDs.empty()) {
        mapping = "SELECT NULL::BIGINT AS source_id, NULL::BIGINT AS registered_id WHERE false";
      } else {
        for (size_t k = 0; k < m.IDs.size(); ++k)
          mapping += (k == 0 ? "" : ",") + ("(" + std::to_string(m.SourceIDs[k]) + ", " + std::to_string(m.IDs[k]) + ")");
        // Produces, for example, (VALUES (1, 42), (2, 57)), which turns provisional id 1 into
        // registered id 42.
        mapping = "SELECT * FROM (VALUES " + mapping + ") AS m(source_id, registered_id)";
      }
      // The inner join replaces provisional ids by registered ones and drops values whose column
      // had no name. UNION ALL keeps repeats, which the grouping below resolves.
      unions += (f == 0 ? "" : " UNION ALL ") + ("(SELECT r.call_frame_id, r.value, m.registered_id AS measurement_id FROM " +
                                                 q(staged[j][f].rowsTableName) + " r JOIN (" + mapping +
                                                 ") m ON r.measurement_id = m.source_id)");
    }
    // Yields one row per node and registered measurement. If two columns map to the same id, 5 and
    // 5 give 5, NULL and 5 give 5, and 5 and 6 raise the error instead of picking one. Nodes
    // without values are left out, except roots (parent -1), which stay with a NULL value.
    if (Error err = execSQL(
            session,
            "CREATE TABLE " + q(drilldowns[j]) +
                " AS SELECT 'function' AS node_type, tree.call_tree_id AS call_tree_id, tree.call_tree_parent_id AS "
                "call_tree_parent_id, CASE WHEN count(DISTINCT unions.value) > 1 THEN error('conflicting call-path "
                "values for a registered measurement') ELSE first(unions.value) FILTER (WHERE unions.value IS NOT "
                "NULL) END AS measurement_value, unions.measurement_id AS measurement_id, tree.symbol_id AS symbol_id "
                "FROM " + q(*tree_table) + " AS tree LEFT JOIN " + q((*symbols)[j].Name) +
                " AS symbols ON tree.symbol_id = symbols.symbol_id LEFT JOIN " + q((*images)[j].Name) +
                " AS images ON symbols.image_id = images.image_id LEFT JOIN (" + unions +
                ") AS unions ON unions.call_frame_id = tree.call_tree_id WHERE unions.value IS NOT NULL OR "
                "tree.call_tree_parent_id = -1 GROUP BY tree.call_tree_id, tree.call_tree_parent_id, "
                "unions.measurement_id, tree.symbol_id"))
      return err;

    // The processors take manifest entries rather than table names, so all three are looked up
    // again.
    auto meas_entry = session.Manifest().GetEntry(view);
    auto order_entry = session.Manifest().GetEntry(*order_table);
    auto drill_entry = session.Manifest().GetEntry(drilldowns[j]);
    if (!meas_entry.ok() || !order_entry.ok() || !drill_entry.ok()) return errors::New("manifest entry not found");
    // Has to follow the creation of this run's drilldown, from whose rows the metrics are derived;
    // it runs once per run, with that run's own profiling state.
    if (Error err = computeDerivedMetrics(session, metricsProcessors_, *meas_entry, *order_entry, *drill_entry, state))
      return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
