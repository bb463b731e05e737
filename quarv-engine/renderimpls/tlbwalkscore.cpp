/*
 * Builds the SQL that turns per-function TLB counters into a ranked view, and the measurement
 * specifications that describe its columns. loadFile brings the CSV into a raw table with typed
 * counters; renderRun then lays the flat view over that table and registers the measurements for
 * the drilldown. The column expressions are shared string pieces, so the displayed score and the
 * sort order come from the same formula.
 */
#include "quarv-engine/renderimpls/tlbwalkscore.h"

#include <algorithm>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

// These three casts name raw columns without a table prefix, so they fit into any query whose
// source has those columns. DOUBLE keeps the arithmetic fractional.
const std::string kW = "CAST(\"TLB: Walk\" AS DOUBLE)";
const std::string kA = "CAST(\"TLB: Access\" AS DOUBLE)";
const std::string kC = "CAST(\"TLB: Walk Cost\" AS DOUBLE)";

}  // namespace

std::string percentTLBWalks() {
  // 5 walks in 200 accesses give 2.5. A NULL walk count is taken as 0, and the CASE avoids a
  // division by zero when there are no accesses.
  return "CASE WHEN " + kA + " = 0 THEN 0.0 ELSE (100.0 * COALESCE(" + kW + ", 0) / " + kA + ") END";
}

// Average cost times count: 40 walks at 25.5 cycles score 1020. There is no COALESCE here, so a
// NULL walk count gives a NULL score although the "TLB Walks" column shows 0.
std::string tlbWalkScore() { return kC + " * " + kW; }

// The aliases equal the names given in genTLBWalkScoreMeasurementSpecs; change both together.
// Rounding happens just in these output columns.
std::vector<std::string> tlbWalkScoreColQueries() {
  return {"src.\"TLB: Access\" AS \"TLB Accesses\"",
          "COALESCE(src.\"TLB: Walk\", 0) AS \"TLB Walks\"",
          "ROUND(" + percentTLBWalks() + ", 2) AS \"% TLB Walks\"",
          "ROUND(" + kC + ", 2) AS \"TLB Walk Avg. Latency\"",
          "ROUND(" + tlbWalkScore() + ", 0) AS \"TLB Walk Score\""};
}

Error createTLBWalkScoreFlatView(render::sql::Conn& conn, const std::string& flat, const std::string& raw) {
  std::string list;
  // Every piece starts with a comma because the list follows the three fixed columns of the
  // SELECT.
  for (const auto& c : tlbWalkScoreColQueries()) list += ",\n" + c;
  // This is a view, so the raw table must exist for as long as the view is queried. The WHERE
  // drops functions whose access count is 0 or NULL. Sorting uses the raw expressions instead of
  // the aliases: scores of 1000.4 and 1000.2 both show as 1000 but keep their order. Ties fall
  // back to the average cost, then to the walk count.
  return conn.Exec(Context::Background(),
                   "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(flat) +
                       " AS (SELECT src.symbol AS \"Function\", src.uid AS \"symbol_id\", src.image AS \"Image\"" + list +
                       "\nFROM " + sqlDoubleQuoteString(raw) + " AS src WHERE src.\"TLB: Access\" > 0 ORDER BY " +
                       tlbWalkScore() + " DESC, " + kC + " DESC, " + kW + " DESC)");
}

std::vector<render::MeasurementSpec> genTLBWalkScoreMeasurementSpecs(const std::string& drilldown,
                                                                     const std::optional<std::string>& renderer_id) {
  const std::vector<std::string> tags = {"source:tlb-walk-score", "category:memory-access", "kind:metric"};
  std::vector<render::MeasurementSpec> specs;
  // The same text is passed for both description arguments, and the specifications share one set
  // of tags.
  auto add = [&](const std::string& id, const std::string& name, const std::string& units, const std::string& desc) {
    specs.push_back(render::reference::NewRendererMeasurementSpec(drilldown, id, name, units, renderer_id, desc, desc,
                                                                  tags, {}));
  };
  add("tlb.walk.score", "TLB Walk Score", "cycles", "Estimated cycles spent servicing TLB walks.");
  add("tlb.walk.count", "TLB Walks", "number", "Memory operations that triggered page-table walks.");
  add("tlb.access.count", "TLB Accesses", "number", "Memory operations that accessed the first-level TLB.");
  add("tlb.walk.percent", "% TLB Walks", "percent", "Percentage of TLB accesses that resulted in page-table walks.");
  add("tlb.walk.average_latency", "TLB Walk Avg. Latency", "cycles", "Average latency per TLB walk in cycles.");
  std::reverse(specs.begin(), specs.end());
  return specs;
}

Error TLBWalkScoreRendererConfig::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("component", Component)) return err;
  if (Error err = r.Get("entity_location", EntityLocation)) return err;
  return r.Get("symbols", Symbols);
}

Error TLBWalkScoreRenderer::Configure(const render::Config& config) {
  config_ = config;
  // Decodes straight into the member that settings() reads, so the component, symbols and entity
  // location take effect from here.
  return decodeRendererConfig(config, specificConfig_);
}

render::OutputSpec TLBWalkScoreRenderer::GetOutputSpec() const {
  return {{outputPort("tlb_walk_score", render::CardinalityPerRun, "drilldown", "0.2.4"),
           outputPort("tlb_walk_score_flat", render::CardinalityPerRun, "flat_table", "1.0"),
           outputPort("measurements", render::CardinalityPerRun, "drilldown_measurements", "2.1")}};
}

Result<std::string> TLBWalkScoreRenderer::loadFile(render::Session& session, const run::RunID& run,
                                                   const cdf::Component& csv) {
  // The trailing * carries the other CSV columns along, among them symbol, uid and image, which
  // the flat view selects. Fixing symbol and image as VARCHAR stops the CSV reader from guessing
  // another type, for example when a file's symbols are all digits.
  return loadRaw(session, run, csv,
                 "SELECT CAST(\"TLB: Walk\" AS BIGINT) AS \"TLB: Walk\", CAST(\"TLB: Access\" AS BIGINT) AS "
                 "\"TLB: Access\", CAST(\"TLB: Walk Cost\" AS DOUBLE) AS \"TLB: Walk Cost\", * FROM "
                 "read_csv_auto(?, header=true, types={'symbol': 'VARCHAR', 'image': 'VARCHAR'})");
}

Error TLBWalkScoreRenderer::renderRun(render::Session& session, const render::ContentMapEntry&, const std::string& raw,
                                      const std::string& flat, const std::string& drilldown) {
  // The view comes first, so measurements are not registered for a run whose view could not be
  // created.
  if (Error err = createTLBWalkScoreFlatView(*session.Database()->Conn(), flat, raw))
    return errors::Wrap("failed to create TLB walk score flat view", err);
  auto ids = session.Reference()->Measurements().Upsert(Context::Background(),
                                                        genTLBWalkScoreMeasurementSpecs(drilldown, config_.Identity.ID));
  // The returned ids are not needed; the result is checked for its error alone.
  if (!ids.ok()) return ids.error();
  return nullptr;
}

}  // namespace lumetra::renderimpls
