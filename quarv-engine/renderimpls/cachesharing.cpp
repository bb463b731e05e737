/*
 * Loads two perf c2c CSV files per run into DuckDB and turns them into a sorted cache line table
 * and a drilldown for each run, with one measurements view over all runs. Initialize drives the
 * work: each CSV goes into a temporary table, whose name is passed on to the step that builds the
 * lasting table from it. The accesses are joined to symbols first and then unpivoted into one row
 * per measurement. The measurements must be in the session's reference tables before that last
 * step, because its SQL looks their identifiers up there.
 */
#include "quarv-engine/renderimpls/cachesharing.h"

#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kDefaultEntity = "tool/perf/0/";
constexpr const char* kDefaultComponent = "perf-c2c-output";

std::string q(const std::string& name) { return sqlDoubleQuoteString(name); }

// The path is the bound parameter. The address is read as text, so a hexadecimal spelling is kept
// as written in the flat table.
constexpr const char* kCachelinesQuery =
    "SELECT * FROM read_csv_auto(?, header=true, columns={'cacheline_address': 'VARCHAR', 'sample_count': 'BIGINT', "
    "'sample_pct': 'DOUBLE', 'sharing_classification': 'VARCHAR', 'distinct_sharing_offsets': 'BIGINT', "
    "'sharing_thread_count': 'BIGINT', 'writer_thread_count': 'BIGINT'})";

// The columns list follows the column order of the file, while the SELECT puts the columns in an
// order of its own. The address stays text here and becomes a number only in the drilldown
// statement, so a bad address passes the load and fails there.
constexpr const char* kAccessesQuery =
    "SELECT cacheline_address, symbol, sample_count, coherence_sample_count, store_sample_count, thread_count, "
    "writer_thread_count, image, source_file, source_line, byte_offset FROM read_csv_auto(?, header=true, "
    "columns={'cacheline_address': 'VARCHAR', 'byte_offset': 'BIGINT', 'source_file': 'VARCHAR', 'source_line': "
    "'BIGINT', 'symbol': 'VARCHAR', 'sample_count': 'BIGINT', 'coherence_sample_count': 'BIGINT', "
    "'store_sample_count': 'BIGINT', 'thread_count': 'BIGINT', 'writer_thread_count': 'BIGINT', 'image': 'VARCHAR'})";

// An address that is no unsigned 64-bit number (decimal or 0x-hexadecimal)
// fails the statement: such accesses could be neither told apart nor given
// an address measurement.
constexpr const char* kDrilldown = R"SQL(
CREATE TABLE __DRILLDOWN__ AS
WITH base AS (
  SELECT DENSE_RANK() OVER (ORDER BY CAST(cacheline_address AS UBIGINT), byte_offset, symbol, image, symbol_id)
           AS call_tree_id,
         symbol_id,
         sample_count AS "perf.c2c.samples",
         coherence_sample_count AS "perf.c2c.coherence_samples",
         store_sample_count AS "perf.c2c.store_samples",
         CAST(cacheline_address AS UBIGINT) AS "perf.c2c.cacheline_address",
         byte_offset AS "perf.c2c.byte_offset",
         thread_count AS "perf.c2c.thread_count",
         writer_thread_count AS "perf.c2c.writer_thread_count"
  FROM __JOINED__
),
unpivoted AS (
  UNPIVOT base ON COLUMNS(* EXCLUDE (call_tree_id, symbol_id)) INTO NAME identifier VALUE measurement_value
)
SELECT u.call_tree_id, CAST(NULL AS INTEGER) AS call_tree_parent_id, 'function' AS node_type,
       CAST(u.measurement_value AS DOUBLE) AS measurement_value, u.symbol_id, r.measurement_id
FROM unpivoted AS u JOIN ref_measurements AS r ON r.identifier = u.identifier
)SQL";

struct C2CMeasurement {
  const char* identifier;
  const char* name;
  const char* units;
  const char* description;
};

// Each identifier must equal a column alias in kDrilldown: UNPIVOT turns the alias into the
// identifier value, and the inner join with ref_measurements drops rows that find no match. A new
// measurement therefore needs an entry here and an aliased column there.
constexpr C2CMeasurement kMeasurements[] = {
    {"perf.c2c.samples", "Samples", "samples", "Total cache-to-cache samples."},
    {"perf.c2c.coherence_samples", "Coherence Samples", "samples", "Samples with coherence traffic."},
    {"perf.c2c.store_samples", "Store Samples", "samples", "Store samples within cache line."},
    {"perf.c2c.cacheline_address", "Cacheline Address", "address", "Cacheline address."},
    {"perf.c2c.byte_offset", "Byte Offset", "bytes", "Byte offset within cacheline."},
    {"perf.c2c.thread_count", "Thread Count", "number", "Number of threads accessing the cacheline."},
    {"perf.c2c.writer_thread_count", "Writer Thread Count", "number", "Number of writer threads."},
};

}  // namespace

Error CacheSharingRendererConfig::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("entity", Entity)) return err;
  return r.Get("component", Component);
}

// Decodes into a local first, so specificConfig_ changes only when the whole config has been read.
Error CacheSharingRenderer::Configure(const render::Config& config) {
  config_ = config;
  CacheSharingRendererConfig decoded;
  if (Error err = decodeRendererConfig(config, decoded)) return err;
  specificConfig_ = std::move(decoded);
  return nullptr;
}

render::InputSpec CacheSharingRenderer::GetInputSpec() const {
  return {{outputPort("symbols", render::CardinalityPerRun, "symbols", "1.0.0"),
           outputPort("images", render::CardinalityPerRun, "images", "1.0.0"),
           outputPort("source_files", render::CardinalityPerRun, "source_files", "1.0.0")}};
}

// The type names and versions of the first two ports are repeated where Initialize and
// createCachelinesFlat add their manifest entries, so they have to change together. The
// measurements port is filled by the view made at the end of Initialize.
render::OutputSpec CacheSharingRenderer::GetOutputSpec() const {
  return {{outputPort("cachelines_flat", render::CardinalityPerRun, "flat_table", "1.0.0"),
           outputPort("drilldown", render::CardinalityPerRun, "drilldown", "0.2.4"),
           outputPort("measurements", render::CardinalityPerRun, "drilldown_measurements", "2.1")}};
}

// The manifest hands out the table name before the table exists. The name is quoted into the
// statement because SQL cannot bind an identifier; the path is a value and can be bound, so quotes
// in it need no escaping.
Result<std::string> CacheSharingRenderer::loadCSVIntoTable(render::Session& session, const std::string& path,
                                                           const std::string& query) {
  const std::string table = session.Manifest().AddTempTable();
  if (Error err = execSQL(session, "CREATE TABLE " + q(table) + " AS " + query, {path}))
    return errors::Wrap("failed to load CSV '" + path + "' into DuckDB", err);
  return table;
}

// Stores the rows with the most sampled line first, so a plain SELECT shows 170 samples ahead of
// 30 without sorting again.
Result<std::string> CacheSharingRenderer::createCachelinesFlat(render::Session& session, const std::string& cachelines,
                                                               const run::RunID& run) {
  const std::string flat = session.Manifest().AddEntry(outputEntryInfo(config_, {"flat_table", "1.0.0"}, {run}));
  if (Error err = execSQL(session, "CREATE TABLE " + q(flat) + " AS SELECT * FROM " + q(cachelines) +
                                       " ORDER BY sample_count DESC"))
    return err;
  return flat;
}

Result<std::string> CacheSharingRenderer::createAccessesJoin(render::Session& session, const std::string& accesses,
                                                             const std::string& images, const std::string& symbols,
                                                             const std::string& source_files) {
  const std::string joined = session.Manifest().AddTempTable();
  if (Error err = execSQL(
          session, "CREATE TABLE " + q(joined) + " AS SELECT a.*, s.symbol_id, s.image_id FROM " + q(accesses) +
                       " AS a LEFT JOIN " + q(images) + " AS i ON a.image = i.image_name LEFT JOIN " + q(source_files) +
                       " AS sf ON a.source_file = sf.target_location LEFT JOIN " + q(symbols) +
                       " AS s ON a.symbol = s.name AND s.image_id = i.image_id AND s.source_file_id IS NOT DISTINCT "
                       "FROM sf.source_file_id AND s.first_source_line IS NOT DISTINCT FROM a.source_line"))
    return err;
  return joined;
}

// Rows that agree in address, offset, symbol, image and symbol_id get the same call_tree_id from
// DENSE_RANK, so two accesses at 8192, offset 0, share a node and keep their 100 and 50 samples as
// separate rows. UNPIVOT leaves out NULL cells, so a missing store count gives no row. The cast
// makes 0x3000 the number 12288, both for sorting and as a measurement.
Error CacheSharingRenderer::createAccessDrilldown(render::Session& session, const std::string& drilldown,
                                                  const std::string& joined) {
  const util::Replacer r({{"__DRILLDOWN__", q(drilldown)}, {"__JOINED__", q(joined)}});
  return execSQL(session, r.Replace(kDrilldown));
}

Error CacheSharingRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  const auto& entries = session.Content().Entries;
  for (const char* port : {"symbols", "images", "source_files"}) {
    const auto* tables = inputTables(inputs, port);
    // Tables are paired with runs by position, so each port needs exactly one table per entry; two
    // runs with a single images table are refused here, before any file is read.
    if (tables == nullptr || tables->empty() || tables->size() != entries.size())
      return errors::New(std::string("missing required input '") + port + "' for PerfC2C renderer");
  }
  // The loop above has shown these three pointers to be non-null.
  const auto& symbols = *inputTables(inputs, "symbols");
  const auto& images = *inputTables(inputs, "images");
  const auto& source_files = *inputTables(inputs, "source_files");
  const std::string entity =
      specificConfig_ && !specificConfig_->Entity.empty() ? specificConfig_->Entity : kDefaultEntity;
  // Only the type name can be configured; the version is fixed, and both CSV files are looked up
  // under this one type.
  const cdf::ComponentType type{
      specificConfig_ && !specificConfig_->Component.empty() ? specificConfig_->Component : kDefaultComponent, "1.0.0"};

  std::vector<std::string> drilldowns;
  std::vector<run::RunID> runs;
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& entry = entries[k];
    auto lines = entry.Model->ResolveComponentExpectType(
        util::JoinPath({entity, "output", "perf_c2c_output_cachelines.csv"}), type);
    if (!lines.ok()) return lines.error();
    auto lines_table = loadCSVIntoTable(session, lines->AbsolutePath, kCachelinesQuery);
    if (!lines_table.ok()) return lines_table.error();
    auto flat = createCachelinesFlat(session, *lines_table, entry.ID);
    if (!flat.ok()) return flat.error();
    auto acc = entry.Model->ResolveComponentExpectType(
        util::JoinPath({entity, "output", "perf_c2c_output_accesses.csv"}), type);
    if (!acc.ok()) return acc.error();
    auto acc_table = loadCSVIntoTable(session, acc->AbsolutePath, kAccessesQuery);
    if (!acc_table.ok()) return acc_table.error();
    auto joined = createAccessesJoin(session, *acc_table, images[k].Name, symbols[k].Name, source_files[k].Name);
    if (!joined.ok()) return joined.error();
    const std::string drilldown =
        session.Manifest().AddEntry(outputEntryInfo(config_, {"drilldown", "0.2.4"}, {entry.ID}));
    // Pushed together, so the drilldown and the run at one index belong to each other.
    drilldowns.push_back(drilldown);
    runs.push_back(entry.ID);
    // The specs are built for each run because they carry the name of that run's drilldown table;
    // the identifiers are the same for all runs, so two runs still give seven measurements.
    std::vector<render::MeasurementSpec> specs;
    for (const auto& m : kMeasurements)
      specs.push_back(render::reference::NewRendererMeasurementSpec(drilldown, m.identifier, m.name, m.units,
                                                                    config_.Identity.ID, m.description, m.description,
                                                                    {}, {}));
    // Has to come before createAccessDrilldown, which would otherwise find no measurement
    // identifiers to join and produce an empty drilldown.
    auto ids = session.Reference()->Measurements().Upsert(Context::Background(), specs);
    if (!ids.ok()) return ids.error();
    if (ids->size() != specs.size()) return errors::New("unexpected measurement ID count for perf c2c accesses");
    if (Error err = createAccessDrilldown(session, drilldown, *joined)) return err;
  }
  if (drilldowns.empty()) return nullptr;
  // Made once after the loop, since the single view spans the drilldowns of all runs.
  auto [view, err] = session.Reference()->Measurements().CreateDrilldownMeasurementsViewByTableRefs(
      Context::Background(), session.Manifest(), drilldowns, config_.Identity, runs);
  return err;
}

}  // namespace lumetra::renderimpls
