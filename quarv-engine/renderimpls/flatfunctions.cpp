/*
 * Turns the flat function-metrics CSV of each run into drilldown tables with the measurements that
 * describe them. Two renderers share loadRaw, which reads the file into a raw table and lists its
 * metric columns. The first writes one row per function with its metrics as a list. The second
 * writes one row per function and metric, keyed by measurement ids from the session's reference
 * service, so it has to load the runs, register the measurements and build the name map before it
 * can fill the drilldowns. Derived metrics come last, because they work on filled tables.
 */
#include "quarv-engine/renderimpls/flatfunctions.h"

#include <map>
#include <set>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/coretype.h"
#include "quarv-engine/renderimpls/drilldownrenderer.h"
#include "quarv-engine/renderimpls/import.h"
#include "quarv-engine/renderimpls/measurementorder.h"
#include "quarv-engine/renderimpls/measurements.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kDefaultComponent = "functions-capture-metrics.csv";
constexpr const char* kDefaultEntity = "tool/drevik/0/";
constexpr const char* kRenderer2 = "CorlithVavuzizFlatFunctions2";
const cdf::ComponentType kFlatType{"cr-collect-flat-functions-csv", "1.1"};
// The columns that are not metrics. The EXCLUDE lists in the SQL below name the same four, so a
// change here has to be made there too; otherwise a text column would be taken for a metric.
const std::vector<std::string> kTextColumns = {"uid", "image", "symbol", "inlined from"};

// Serves for column names as well as table names, since metric names come from the file and may
// hold spaces or other characters that need quoting.
std::string q(const std::string& table) { return sqlDoubleQuoteString(table); }

// An empty name counts as not configured.
std::string componentName(const ComponentConfigFlat& c) { return c.Component.empty() ? kDefaultComponent : c.Component; }

// Names of two temporary tables in the session's database: the file's rows, and one row for each
// metric column.
struct RawTables {
  std::string raw;
  std::string columnNames;
};

// The file in a raw table typed by ReadVarcharDoubleCSVIntoDB and the list of
// its metric columns in file order.
Result<RawTables> loadRaw(render::Session& session, const std::string& path) {
  RawTables t;
  t.raw = session.Manifest().AddTempTable();
  if (Error err = ReadVarcharDoubleCSVIntoDB(path, kTextColumns, *session.Database(), t.raw)) return err;
  // DESCRIBE yields a row per column of the query, so this table holds the metric names as data.
  // Later steps select from it to build column lists and measurements.
  t.columnNames = session.Manifest().AddTempTable();
  if (Error err = execSQL(session, "CREATE TABLE " + q(t.columnNames) +
                                       " AS SELECT COLUMN_NAME FROM (DESCRIBE SELECT * EXCLUDE (uid, image, symbol, "
                                       "'inlined from') FROM " + q(t.raw) + ")"))
    return err;
  return t;
}

}  // namespace

Error ComponentConfigFlat::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("compute-metrics", ComputeMetrics)) return err;
  if (Error err = r.Get("component", Component)) return err;
  if (Error err = r.Get("entity", Entity)) return err;
  return r.Get("cpu_name", CPUName);
}

// ---- version 1 ----

Error CorlithVavuzizFlatFunctionProfileRenderer::Configure(const render::Config& config) {
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::OutputSpec CorlithVavuzizFlatFunctionProfileRenderer::GetOutputSpec() const {
  return drilldownOutputSpec1(Version());
}

render::ManifestEntryInfo CorlithVavuzizFlatFunctionProfileRenderer::NewManifestEntryInfo(
    const std::string& component_type, std::vector<run::RunID> runs) const {
  // Stamps the entry with the renderer's own version, the same one GetOutputSpec announces, so the
  // two stay in step.
  return outputEntryInfo(config_, cdf::ComponentType{component_type, Version()}, std::move(runs));
}

// Reads from the fixed drevik entity and needs no input tables. Runs are handled one after
// another, and the first error ends the work. The functions form no tree, so each row gets
// parent_index -1.
Error CorlithVavuzizFlatFunctionProfileRenderer::Initialize(render::Session& session,
                                                            const std::optional<render::TableRefMap>&) {
  std::vector<std::string> first_names;
  std::string first_run;
  bool first = true;
  for (const auto& entry : session.Content().Entries) {
    auto c = entry.Model->ResolveComponentExpectType(util::JoinPath({"tool/drevik/0/output", componentName(specificConfig_)}),
                                                     kFlatType);
    if (!c.ok()) return c.error();
    auto t = loadRaw(session, c->AbsolutePath);
    if (!t.ok()) return t.error();
    auto rows = querySQL(session, "SELECT COLUMN_NAME FROM " + q(t->columnNames));
    if (!rows.ok()) return rows.error();
    std::vector<std::string> names;
    std::string list;
    // Builds the names for the comparison and the quoted list for LIST_VALUE in one pass. Metrics
    // A and B give "A", "B", so a row's `measurements` holds A's value first and B's second.
    for (size_t i = 0; i < rows->RowCount(); ++i) {
      names.push_back(rows->At(i, 0).value_or(""));
      list += (i == 0 ? "" : ", ") + sqlDoubleQuoteString(names.back());
    }
    // The one measurements table names the first run's metrics; a run with
    // other columns would be described wrongly.
    if (first) {
      first_run = entry.ID.Value;
      first_names = names;
    } else if (names != first_names) {
      // The order of the names counts too. The lists are read by position, so a run with the same
      // metrics in another order would have its values under the wrong names.
      return errors::New("measurement columns of run " + entry.ID.Value + " differ from those of run " + first_run);
    }
    const std::string drilldown = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown", {entry.ID}));
    if (Error err = execSQL(session, "CREATE TABLE " + q(drilldown) +
                                         " AS SELECT -1 AS parent_index, 'function' AS node_type, symbol AS label, "
                                         "LIST_VALUE(" + list + ") AS measurements FROM " + q(t->raw)))
      return err;
    if (first) {
      const std::string m = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown_measurements", {}));
      // Taken from the same name table as the lists, so row n of the measurements describes
      // element n of each function's list.
      if (Error err = execSQL(session, "CREATE TABLE " + q(m) + " AS SELECT COLUMN_NAME AS name, '' AS units FROM " +
                                           q(t->columnNames)))
        return err;
      // LIKE is case-sensitive here: a name containing "Percent" gets the unit, one with "percent"
      // keeps the empty text.
      if (Error err = execSQL(session, "UPDATE " + q(m) + " SET units = 'percent' WHERE name LIKE '%Percent%'"))
        return err;
    }
    first = false;
  }
  return nullptr;
}

// ---- version 2 ----

Error CorlithVavuzizFlatFunctionProfileRenderer2::Configure(const render::Config& config) {
  config_ = config;
  // The processors are made here and not in Initialize, so a "compute-metrics" list that cannot be
  // used fails before any table exists.
  return decodeConfigWithProcessors(config, specificConfig_, metricsProcessors_);
}

render::InputSpec CorlithVavuzizFlatFunctionProfileRenderer2::GetInputSpec() const {
  // outputPort only describes a port, so it serves for inputs as well. With one table per run,
  // table i belongs to the session's run i.
  return {{outputPort("symbols", render::CardinalityPerRun, "symbols", "1.0.0"),
           outputPort("images", render::CardinalityPerRun, "images", "1.0.0"),
           outputPort("target_info_cpus", render::CardinalityPerRun, "target-info-cpus", "0.1")}};
}

render::OutputSpec CorlithVavuzizFlatFunctionProfileRenderer2::GetOutputSpec() const {
  return drilldownOutputSpec2(Version());
}

render::ManifestEntryInfo CorlithVavuzizFlatFunctionProfileRenderer2::NewManifestEntryInfo(
    const std::string& component_type, std::vector<run::RunID> runs) const {
  // Initialize uses this for the drilldowns only. The measurements view and the order table have
  // versions of their own in the output spec, and the calls that create them register them.
  return outputEntryInfo(config_, cdf::ComponentType{component_type, Version()}, std::move(runs));
}

// Works in passes over the runs. The first creates the empty drilldowns, because a measurement has
// to refer to the drilldowns of all runs. Then the measurements are registered, the rows inserted
// with the ids obtained, and the processors run.
Error CorlithVavuzizFlatFunctionProfileRenderer2::Initialize(render::Session& session,
                                                             const std::optional<render::TableRefMap>& inputs) {
  const Context bg = Context::Background();
  const auto& entries = session.Content().Entries;
  const auto* symbols = inputTables(inputs, "symbols");
  // The tables are later taken by the run's index, so a shorter list would be read past its end.
  if (symbols == nullptr || symbols->size() != entries.size())
    return errors::New(std::string("missing required input 'symbols' for ") + kRenderer2 + " renderer");
  const auto* images = inputTables(inputs, "images");
  if (images == nullptr || images->size() != entries.size())
    return errors::New(std::string("missing required input 'images' for ") + kRenderer2 + " renderer");
  const std::string entity = specificConfig_.Entity.empty() ? kDefaultEntity : specificConfig_.Entity;

  struct RunTables {
    std::string drilldown;
    std::string raw;
    std::string columnNames;
    std::string anyValue;  // true for a function with at least one value
    cdf::Component state;
  };
  std::vector<RunTables> runs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const cdf::ModelView& model = *entries[i].Model;
    auto c = model.ResolveComponentExpectType(util::JoinPath({entity, "output", componentName(specificConfig_)}), kFlatType);
    if (!c.ok()) return c.error();
    RunTables rt;
    // A run without a state file is no error: it gets an empty component, which is handed to the
    // processors as it is.
    rt.state = resolveProfilingState(model, entity);
    auto t = loadRaw(session, c->AbsolutePath);
    if (!t.ok()) return t.error();
    rt.raw = t->raw;
    rt.columnNames = t->columnNames;
    rt.drilldown = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown", {entries[i].ID}));
    // Created empty with its final columns. The rows need measurement ids, which exist only after
    // the measurements have been registered.
    if (Error err = execSQL(session, "CREATE TABLE " + q(rt.drilldown) +
                                         " (call_tree_id INTEGER, call_tree_parent_id INTEGER, node_type VARCHAR, "
                                         "measurement_value DOUBLE, symbol_id INTEGER, measurement_id INTEGER)"))
      return err;
    // loadRaw refuses a table without metric columns, so the list is never
    // empty.
    auto metrics = querySQL(session, "SELECT COLUMN_NAME FROM " + q(rt.columnNames));
    if (!metrics.ok()) return metrics.error();
    // For metrics A and B this builds COALESCE(r."A", r."B") IS NOT NULL, which is false only when
    // both are NULL. A value of 0 counts as present.
    for (size_t r = 0; r < metrics->RowCount(); ++r)
      rt.anyValue += (r == 0 ? "COALESCE(" : ", ") + std::string("r.") + q(metrics->At(r, 0).value_or(""));
    rt.anyValue = rt.anyValue.empty() ? "FALSE" : rt.anyValue + ") IS NOT NULL";
    runs.push_back(std::move(rt));
  }

  // Measurement specifications for every distinct metric name.
  const auto* cpus = inputTables(inputs, "target_info_cpus");
  if (cpus == nullptr || cpus->empty()) return errors::New("missing required input 'target_info_cpus'");
  // The first run's CPU table stands for the whole session: one telemetry payload describes the
  // metrics of all runs.
  auto cpu = resolveTelemetryCPUName(bg, *session.Database()->Conn(), cpus->front().Name, specificConfig_.CPUName);
  if (!cpu.ok()) return cpu.error();
  auto payload = telemetry::GetTelemetryData(*cpu);
  if (!payload.ok()) return payload.error();
  std::vector<render::MeasurementSpec> specs;
  std::vector<std::string> names;
  // Spans the runs, so a metric found in two of them gets one specification and one id. `specs`
  // and `names` grow together and keep the same positions.
  std::set<std::string> seen;
  for (const auto& rt : runs) {
    // Sorted by name, so the order of the columns in the file does not matter. Metrics that appear
    // first in a later run follow those of the earlier ones.
    auto rows = querySQL(session, "SELECT DISTINCT COLUMN_NAME AS name, CASE WHEN COLUMN_NAME LIKE '%Percent%' THEN "
                                  "'percent' ELSE '' END AS units FROM " + q(rt.columnNames) + " ORDER BY COLUMN_NAME ASC");
    if (!rows.ok()) return rows.error();
    for (size_t r = 0; r < rows->RowCount(); ++r) {
      const std::string name = rows->At(r, 0).value_or("");
      if (!seen.insert(name).second) continue;
      auto spec = CreateMeasurementSpecFromName(name, "self", "Function profile measurement from Corlith Vavuziz Flat Functions",
                                                rows->At(r, 1).value_or(""), payload->get(), "corlith-analyze-flat");
      // Added only when the specification does not carry it yet, so the tag is not there twice.
      if (!spec.HasTag("source:corlith-analyze-flat")) spec.Tags.push_back("source:corlith-analyze-flat");
      // Refers to the drilldown of each run, also of one whose file lacks the metric. This needs
      // all drilldown names, which is why the loop above finishes first.
      for (const auto& other : runs) {
        spec.ColumnRefs.push_back({other.drilldown, "measurement_id", config_.Identity.ID});
        spec.ColumnRefs.push_back({other.drilldown, "measurement_value", config_.Identity.ID});
      }
      specs.push_back(std::move(spec));
      names.push_back(name);
    }
  }
  if (Error err = UpsertAndLinkTelemetryGroups(specs, payload->get(), session)) return err;
  auto& service = session.Reference()->Measurements();
  std::vector<int64_t> ids;
  if (!specs.empty()) {
    auto got = service.Upsert(bg, specs);
    if (!got.ok()) return got.error();
    ids = *got;
  }
  // Ids are matched to names by position alone. With a different count, values would end up under
  // the wrong metric or the map loop would read past the end.
  if (ids.size() != names.size())
    return errors::New("expected " + std::to_string(names.size()) + " measurement IDs, got " + std::to_string(ids.size()));
  std::vector<std::string> drilldowns;
  for (const auto& rt : runs) drilldowns.push_back(rt.drilldown);
  // The drilldowns are named here but still hold no rows.
  auto [view, view_err] =
      service.CreateDrilldownMeasurementsViewByTableRefs(bg, session.Manifest(), drilldowns, config_.Identity, allRuns(session));
  if (view_err) return view_err;
  auto ordered = OrderCorlithMeasurements(session, ids);
  if (!ordered.ok()) return ordered.error();
  auto order_table = createMeasurementOrderComponent(session, config_.Identity, allRuns(session), *ordered);
  if (!order_table.ok()) return order_table.error();

  // Metric names to measurement ids, one table for every run.
  const std::string map = session.Manifest().AddTempTable();
  if (Error err = execSQL(session, "CREATE TABLE " + q(map) + " (measurement_name VARCHAR, ref_id BIGINT)")) return err;
  {
    auto app = newSessionAppender(session, map);
    if (!app.ok()) return app.error();
    Error appended;
    // Stops at the first failed row, yet Close below is still called. The append error is returned
    // first, as it is the cause.
    for (size_t k = 0; k < names.size() && !appended; ++k) appended = (*app)->Append({names[k], ids[k]});
    Error closed = (*app)->Close();
    if (appended) return appended;
    if (closed) return closed;
  }
  // The rows of each run, filled once their measurement ids are known.
  // A function (a row of the flat table, once per matching symbol) is
  // ranked on its own row, by symbol, image and symbol id, and only then
  // unpivoted: the rows to sort and copy per metric are plain numbers, and
  // the metric names become ids through the small name table. A function
  // without any value has no rows and takes no rank. The rank and the
  // symbol id travel through the unpivot as "uid" and "image", the two
  // names no metric column can have. The analyser writes the uid "unknown"
  // for functions without one: TRY_CAST keeps their values with no symbol
  // instead of failing the run.
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunTables& rt = runs[i];
    // Suppose f has Cycles 10 and no Percent, and g has Cycles 4 and Percent 2. Ranks are f = 1
    // and g = 2, and the rows come out as (1, Cycles, 10), (2, Cycles, 4), (2, Percent, 2). Rows
    // with equal symbol, image and symbol id share a rank, so two that differ only in "inlined
    // from" get the same call_tree_id. DENSE_RANK leaves no gaps after such ties.
    const std::string insert =
        "INSERT INTO __DRILLDOWN_TABLE__ SELECT u.uid AS call_tree_id, NULL AS call_tree_parent_id, 'function' AS "
        "node_type, u.measurement_value, u.image AS symbol_id, m.ref_id AS measurement_id FROM (UNPIVOT (SELECT "
        "DENSE_RANK() OVER (ORDER BY r.symbol, r.image, symbols.symbol_id) AS uid, symbols.symbol_id AS image, r.* "
        "EXCLUDE (uid, image, symbol, \"inlined from\") FROM __RAW_TABLE__ AS r LEFT JOIN __SYMBOLS_TABLE__ AS symbols "
        "ON TRY_CAST(r.uid AS BIGINT) = symbols.symbol_id WHERE __ANY_VALUE__) ON COLUMNS(* EXCLUDE (uid, image)) INTO "
        "NAME measurement_name VALUE measurement_value) AS u LEFT JOIN (SELECT measurement_name, ref_id, ROW_NUMBER() "
        "OVER (ORDER BY measurement_name) AS name_order FROM __MAP_TABLE__) AS m ON u.measurement_name = "
        "m.measurement_name WHERE u.measurement_value IS NOT NULL ORDER BY m.name_order ASC, u.uid ASC";
    // The first four are quoted table names. The last is a finished SQL condition and must go in
    // unquoted.
    const util::Replacer tables({{"__DRILLDOWN_TABLE__", q(rt.drilldown)},
                                 {"__RAW_TABLE__", q(rt.raw)},
                                 {"__SYMBOLS_TABLE__", q((*symbols)[i].Name)},
                                 {"__MAP_TABLE__", q(map)},
                                 {"__ANY_VALUE__", rt.anyValue}});
    if (Error err = execSQL(session, tables.Replace(insert))) return err;
    // The LEFT JOIN on the map keeps a value whose metric name has no id, with NULL in
    // measurement_id. Counting these turns a gap in the map into an error instead of rows that
    // belong to no measurement.
    auto unmapped = querySQL(session, "SELECT COUNT(*) FROM " + q(rt.drilldown) + " WHERE measurement_id IS NULL");
    if (!unmapped.ok()) return unmapped.error();
    const std::string count = unmapped->Scalar().value_or("0");
    if (count != "0")
      return errors::New("found " + count + " unmapped measurement names in drilldown table " + rt.drilldown);
  }

  // Derived metrics.
  auto tables = querySQL(session, "SELECT table_name FROM information_schema.tables");
  if (!tables.ok()) return tables.error();
  std::set<std::string> present;
  for (size_t i = 0; i < tables->RowCount(); ++i) present.insert(tables->At(i, 0).value_or(""));
  if (!present.count(view)) return errors::New("measurements table '" + view + "' does not exist in database");
  auto meas_entry = session.Manifest().GetEntry(view);
  if (!meas_entry.ok())
    return errors::Wrap("failed to get manifest entry for measurements table '" + view + "'", meas_entry.error());
  auto order_entry = session.Manifest().GetEntry(*order_table);
  if (!order_entry.ok()) return order_entry.error();
  // Starts only after the drilldowns of all runs are filled. The runs share the measurements and
  // order entries, while the drilldown and the profiling state are each run's own.
  for (const auto& rt : runs) {
    if (!present.count(rt.drilldown)) break;
    auto drill_entry = session.Manifest().GetEntry(rt.drilldown);
    if (!drill_entry.ok()) return drill_entry.error();
    if (Error err = computeDerivedMetrics(session, metricsProcessors_, *meas_entry, *order_entry, *drill_entry, rt.state))
      return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
