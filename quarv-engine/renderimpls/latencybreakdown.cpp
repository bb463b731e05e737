/*
 * Builds the SQL and the measurement specifications that turn a raw table of SPE samples into a
 * per-function latency breakdown. The expression builders nest: a level's share of loads goes into
 * its contribution, the contributions into the average, and the average into the improvement
 * score. To render a run, the levels with loads are found first, then the view is created, then
 * specifications are stored for the same levels. View and specifications are tied together by
 * column names, so both must spell them alike.
 */
#include "quarv-engine/renderimpls/latencybreakdown.h"

#include <algorithm>
#include <map>

#include "quarv-engine/context/context.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

std::string cast(const std::string& column) { return "CAST(" + sqlDoubleQuoteString(column) + " AS DOUBLE)"; }
const std::string kB = cast("Basic: Samples");
const std::string kL = cast("Load/Store: Load Operations");
const std::string kS = cast("Load/Store: Store Operations");

// The name is copied into the first field, not moved, because the later initializers still read
// it. For "DRAM" the raw columns become "Load Source: Loads: DRAM" and "Load Source: Load Cost:
// DRAM", so a level's name must match the raw table's headers.
memLevel level(std::string name, std::string full, std::string slug) {
  return memLevel{name, std::move(full), std::move(slug), "Load Source: Loads: " + name, "Load Source: Load Cost: " + name};
}

// Keyed by memLevel::Name. A level renamed elsewhere but not here loses its hint without any
// error, because ending() treats a missing key as normal, as it does for DRAM.
const std::map<std::string, std::string>& hints() {
  static const std::map<std::string, std::string> h = {
      {"Peer", "private cache of a different core within the local core cluster"},
      {"Local Cluster", "shared cache within the local core cluster"},
      {"Peer Cluster", "private or shared cache within a peer core cluster"},
      {"Remote", "cache or DRAM of a remote NUMA node"},
  };
  return h;
}

// " (hint)." or ".".
std::string ending(const memLevel& l) {
  auto it = hints().find(l.Name);
  return it == hints().end() ? "." : " (" + it->second + ").";
}

Result<double> readDouble(render::sql::Conn& conn, const std::string& sql) {
  auto rows = conn.Query(Context::Background(), sql);
  if (!rows.ok()) return rows.error();
  auto v = rows->Scalar();
  if (!v) return errors::New("no value");
  try {
    return std::stod(*v);
  } catch (const std::exception&) {
    return errors::New("cannot read '" + *v + "' as a number");
  }
}

}  // namespace

util::OrderedJSON memLevel::ToJSON() const {
  return util::OrderedJSON{{"Name", Name},
                           {"FullName", FullName},
                           {"SlugBase", SlugBase},
                           {"NumLoadsCol", NumLoadsCol},
                           {"AvgLatencyCol", AvgLatencyCol}};
}

// The order matters: minL1LatencyQuery takes the first entry as level 1, and the active levels and
// the view's columns follow this sequence.
const std::vector<memLevel>& memLevels() {
  static const std::vector<memLevel> levels = {
      level("L1C", "level 1 cache", "cache.l1"),
      level("L2C", "level 2 cache", "cache.l2"),
      level("LLC", "last-level cache", "cache.ll"),
      level("Peer", "peer core private cache", "memory.peer"),
      level("Local Cluster", "local cluster shared cache", "memory.local_cluster"),
      level("Peer Cluster", "peer cluster cache", "memory.peer_cluster"),
      level("Remote", "remote NUMA memory", "memory.remote"),
      level("DRAM", "DRAM", "memory.dram"),
  };
  return levels;
}

// A NULL count for the level is taken as 0, while a zero total becomes NULL, so the result is NULL
// instead of a division by zero. With 80 of 100 loads at the level it is 0.8.
std::string fractionOfLoadsAtLevel(const memLevel& l) {
  return "(COALESCE(" + cast(l.NumLoadsCol) + ", 0)) / (NULLIF(" + kL + ", 0))";
}

std::string contribCyclesForLevel(const memLevel& l) {
  return "(" + fractionOfLoadsAtLevel(l) + ") * (" + cast(l.AvgLatencyCol) + ")";
}

// Sums over all eight levels, not just the active ones, so the raw table needs the columns of
// every level. The 3.2 and 40 cycles from the example above add up to 43.2. A sum of 0 becomes
// NULL, which also keeps the contribution percentage from dividing by zero.
std::string avgELoadLatency() {
  std::string sum;
  for (const auto& l : memLevels())
    sum += (sum.empty() ? "" : " + ") + std::string("(COALESCE(") + contribCyclesForLevel(l) + ", 0.0))";
  return "NULLIF( " + sum + ", 0)";
}

// Loads as a share of loads plus stores: 75 loads and 25 stores give 75. Missing stores count as
// 0, and zero or missing loads give null before the division is reached.
std::string loadPercentOfInstructions() {
  return "CASE WHEN (COALESCE(" + kL + ", 0)) = 0 THEN null ELSE (100.0 * (" + kL + ") / ((" + kL + ") + (COALESCE(" +
         kS + ", 0)))) END";
}

// Cycles per load above the ideal, times the number of loads: an average of 43.2, an ideal of 4
// and 100 loads give 3920. The average can fall below the ideal when part of the loads is counted
// at no level; GREATEST then holds the score at 0.
std::string potentialImprovementScore(double ideal) {
  return "GREATEST(((" + avgELoadLatency() + ") - (" + shortestNumberText(ideal) + ")) * (" + kL + "), 0)";
}

// Without the filter, a single function with a cost of 0 would become the minimum and inflate the
// scores of the others. If no row passes, MIN still returns one row, holding NULL.
std::string minL1LatencyQuery(const std::string& raw) {
  const std::string c = cast(memLevels().front().AvgLatencyCol);
  return "SELECT MIN(" + c + ") FROM " + sqlDoubleQuoteString(raw) + " WHERE " + c + " > 0";
}

// COALESCE makes an empty table or an all-NULL column read as 0, so such a level is left out
// instead of failing in readDouble. A missing column does fail, and the first failure ends the
// scan.
Result<std::vector<memLevel>> getActiveMemLevels(render::sql::Conn& conn, const std::string& raw) {
  std::vector<memLevel> active;
  for (const auto& l : memLevels()) {
    auto max = readDouble(conn, "SELECT COALESCE(MAX(" + cast(l.NumLoadsCol) + "), 0.0) FROM " + sqlDoubleQuoteString(raw));
    if (!max.ok()) return errors::Wrap("checking % Loads for " + l.Name + " failed", max.error());
    if (*max > 0) active.push_back(l);
  }
  return active;
}

Result<std::optional<double>> getGlobalIdealL1Latency(render::sql::Conn& conn, const std::string& raw) {
  auto rows = conn.Query(Context::Background(), minL1LatencyQuery(raw));
  if (!rows.ok()) return errors::Wrap("failed to get global ideal L1 latency", rows.error());
  auto v = rows->Scalar();
  // An absent minimum is a valid answer here, which is why readDouble is not used: it reports a
  // missing value as an error.
  if (!v) return std::optional<double>{};
  double ideal = 0;
  try {
    ideal = std::stod(*v);
  } catch (const std::exception&) {
    return errors::New("failed to get global ideal L1 latency: cannot read '" + *v + "' as a number");
  }
  logging::ProcessLogger()
      ->WithField("GlobalIdealL1Latency", ideal)
      .Info("Using global minimum L1 latency for potential gain calculation");
  return std::optional<double>{ideal};
}

// Rounding is applied last in each column, so no rounded value feeds another. The contribution
// percentage divides by the average over all levels: 3.2 of 43.2 cycles shows as 7.41.
std::vector<std::string> latencyBreakdownColQueries(const std::vector<memLevel>& active, const std::string& raw,
                                                    std::optional<double> ideal) {
  auto as = [](const std::string& expr, const std::string& name) { return expr + " AS " + sqlDoubleQuoteString(name); };
  const std::string e = avgELoadLatency();
  std::vector<std::string> cols = {as(kB, "SPE Sample Count")};
  for (const auto& l : active) {
    const std::string f = fractionOfLoadsAtLevel(l);
    const std::string c = contribCyclesForLevel(l);
    cols.push_back(as("ROUND(100.0 * " + f + ", 2)", l.Name + " % Loads"));
    cols.push_back(as("ROUND(" + cast(l.AvgLatencyCol) + ", 2)", l.Name + " Avg Latency"));
    cols.push_back(as("ROUND(" + c + ", 2)", l.Name + " Contrib (cyc)"));
    cols.push_back(as("ROUND(100.0 * ((" + c + ") / (" + e + ")), 2)", l.Name + " Contrib (%)"));
  }
  cols.push_back(as("ROUND(" + e + ", 2)", "Avg. E Latency Load"));
  cols.push_back(as("ROUND(" + loadPercentOfInstructions() + ", 2)", "Load % Instructions"));
  const std::string g = ideal ? potentialImprovementScore(*ideal) : "CAST(NULL AS DOUBLE)";
  util::OrderedJSON levels = util::OrderedJSON::array();
  for (const auto& l : active) levels.push_back(l.ToJSON());
  logging::ProcessLogger()
      ->WithField("table", raw)
      .WithField("activeLevels", levels)
      .WithField("potentialScore", g)
      .Info("Computing latency breakdown potential score");
  cols.push_back(as("ROUND(" + g + ", 0)", "Potential Improvement (cyc)"));
  return cols;
}

Error createLatencyBreakdownFlatView(render::sql::Conn& conn, const std::string& flat, const std::string& raw,
                                     const std::vector<memLevel>& active, const std::string& run) {
  auto ideal = getGlobalIdealL1Latency(conn, raw);
  if (!ideal.ok()) return ideal.error();
  if (!*ideal)
    logging::ProcessLogger()
        ->WithField("run", run)
        .WithField("table", raw)
        .Warn("no function has a positive level 1 load cost; the potential improvement is left empty");
  std::string list;
  for (const auto& c : latencyBreakdownColQueries(active, raw, *ideal)) list += ",\n" + c;
  const std::string e = avgELoadLatency();
  // The sort repeats the full expressions because the view's own columns are rounded: scores of
  // 10.4 and 9.6 would both read 10 and tie. Without an ideal the first key is dropped.
  const std::string order = (*ideal ? potentialImprovementScore(**ideal) + " DESC, " : std::string()) + e + " DESC, " +
                            kB + " DESC";
  return conn.Exec(Context::Background(),
                   "CREATE OR REPLACE VIEW " + sqlDoubleQuoteString(flat) +
                       " AS (SELECT src.symbol AS \"Function\", src.uid AS \"symbol_id\", src.image AS \"Image\"" + list +
                       "\nFROM " + sqlDoubleQuoteString(raw) + " AS src ORDER BY " + order + ")");
}

std::vector<render::MeasurementSpec> genLatencyBreakdownMeasurementSpecs(const std::vector<memLevel>& active,
                                                                         const std::string& drilldown,
                                                                         const std::optional<std::string>& renderer_id) {
  const std::vector<std::string> tags = {"source:latency-breakdown", "category:memory-access", "kind:metric"};
  std::vector<render::MeasurementSpec> specs;
  auto add = [&](const std::string& id, const std::string& name, const std::string& units, const std::string& desc) {
    specs.push_back(render::reference::NewRendererMeasurementSpec(drilldown, id, name, units, renderer_id, desc, desc,
                                                                  tags, {}));
  };
  add("cache.l1_hit_improvement_potential", "Potential Improvement (cyc)", "cycles",
      "Estimated cycles recoverable if all loads hit the ideal L1 latency.");
  add("memory.load.instructions.percent", "Load % Instructions", "percent",
      "Percentage of memory operations that are loads.");
  add("memory.load.average_latency.cycles", "Avg. E Latency Load", "cycles",
      "Average effective load latency across all memory levels.");
  for (const auto& l : active) {
    const std::string end = ending(l);
    add(l.SlugBase + ".load.percent", l.Name + " % Loads", "percent",
        "Percentage of load operations served from " + l.FullName + end);
    add(l.SlugBase + ".load.average_latency.cycles", l.Name + " Avg Latency", "cycles",
        "Average load latency when served from " + l.FullName + end);
    add(l.SlugBase + ".load.latency_contribution.cycles", l.Name + " Contrib (cyc)", "cycles",
        "Average cycles per load attributable to " + l.FullName + end);
    add(l.SlugBase + ".load.latency_contribution.percent", l.Name + " Contrib (%)", "percent",
        "Percentage of total load latency attributable to " + l.FullName + end);
  }
  add("spe.samples.count", "SPE Sample Count", "samples", "Number of SPE samples attributed to this symbol.");
  // The reversal also turns over the order inside a level: its contribution percentage comes
  // before its load percentage, and levels run from the last active one back to the first. The
  // improvement potential, added first, ends the list.
  std::reverse(specs.begin(), specs.end());
  return specs;
}

Error LatencyBreakdownRendererConfig::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("component", Component)) return err;
  if (Error err = r.Get("symbols", Symbols)) return err;
  return r.Get("entity", Entity);
}

Error LatencyBreakdownRenderer::Configure(const render::Config& config) {
  // The whole config is kept because renderRun passes its Identity.ID to the specifications; the
  // decoded part supplies settings(). Both are needed before a run is rendered.
  config_ = config;
  return decodeRendererConfig(config, specificConfig_);
}

render::OutputSpec LatencyBreakdownRenderer::GetOutputSpec() const {
  return {{outputPort("latency_breakdown", render::CardinalityPerRun, "drilldown", "0.2.4"),
           outputPort("latency_breakdown_flat", render::CardinalityPerRun, "flat_table", "1.0"),
           outputPort("measurements", render::CardinalityPerRun, "drilldown_measurements", "2.1")}};
}

Result<std::string> LatencyBreakdownRenderer::loadFile(render::Session& session, const run::RunID& run,
                                                       const cdf::Component& csv) {
  // Names are text even when every one of them reads as another type (a
  // function "f" would otherwise become the boolean false).
  return loadRaw(session, run, csv, "SELECT * FROM read_csv(?, types={'symbol': 'VARCHAR', 'image': 'VARCHAR'})");
}

Error LatencyBreakdownRenderer::renderRun(render::Session& session, const render::ContentMapEntry& entry,
                                          const std::string& raw, const std::string& flat,
                                          const std::string& drilldown) {
  auto& conn = *session.Database()->Conn();
  auto active = getActiveMemLevels(conn, raw);
  if (!active.ok()) return active.error();
  if (Error err = createLatencyBreakdownFlatView(conn, flat, raw, *active, entry.ID.Value))
    return errors::Wrap("failed to create latency breakdown flat view", err);
  // Stored after the view exists, so a view that fails leaves no specifications behind. Using the
  // same active list ensures that they name columns the view has.
  auto ids = session.Reference()->Measurements().Upsert(
      Context::Background(), genLatencyBreakdownMeasurementSpecs(*active, drilldown, config_.Identity.ID));
  if (!ids.ok()) return ids.error();
  return nullptr;
}

}  // namespace lumetra::renderimpls
