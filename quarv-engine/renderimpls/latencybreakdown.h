#pragma once
// The latency breakdown of a run's SPE samples: for every function, where in
// the memory hierarchy its loads were served, what each level cost per load,
// the average effective load latency, the share of loads among its memory
// operations and the cycles it would save if every load took the best
// level 1 latency seen in the run.

#include <string>
#include <vector>

#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/spedrilldown.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

// One level of the memory hierarchy as the SPE table reports it.
struct memLevel {
  std::string Name;           // short name, prefix of column and measurement names
  std::string FullName;       // words used in descriptions
  std::string SlugBase;       // prefix of measurement identifiers
  std::string NumLoadsCol;    // raw column of the loads served at the level
  std::string AvgLatencyCol;  // raw column of the level's cycles per load
  util::OrderedJSON ToJSON() const;
};

// The eight levels, from level 1 cache to DRAM.
const std::vector<memLevel>& memLevels();

// Expression texts over the raw table's columns.
std::string fractionOfLoadsAtLevel(const memLevel& level);
std::string contribCyclesForLevel(const memLevel& level);
std::string avgELoadLatency();
std::string loadPercentOfInstructions();
std::string potentialImprovementScore(double ideal);
std::string minL1LatencyQuery(const std::string& raw);

// The levels whose loads column has a positive maximum, in table order.
Result<std::vector<memLevel>> getActiveMemLevels(render::sql::Conn& conn, const std::string& raw);
// The smallest positive level 1 load cost of any function; absent when no
// function has one.
Result<std::optional<double>> getGlobalIdealL1Latency(render::sql::Conn& conn, const std::string& raw);
// The measurement columns of the flat view; without an ideal latency the
// potential improvement is NULL.
std::vector<std::string> latencyBreakdownColQueries(const std::vector<memLevel>& active, const std::string& raw,
                                                    std::optional<double> ideal);
// Creates the flat view, ordered by the unrounded potential improvement,
// average effective latency and sample count. A run without any positive
// level 1 load cost gets the view with the improvement NULL and a warning.
Error createLatencyBreakdownFlatView(render::sql::Conn& conn, const std::string& flat, const std::string& raw,
                                     const std::vector<memLevel>& active, const std::string& run);
// 4 + 4n specifications, reversed: "spe.samples.count" first.
std::vector<render::MeasurementSpec> genLatencyBreakdownMeasurementSpecs(const std::vector<memLevel>& active,
                                                                         const std::string& drilldown,
                                                                         const std::optional<std::string>& renderer_id);

struct LatencyBreakdownRendererConfig {
  std::string Component;  // "component"
  std::string Symbols;    // "symbols"
  std::string Entity;     // "entity"
  Error FromJSON(const util::JSONObjectReader& r);
};

class LatencyBreakdownRenderer final : public SPEDrilldownRenderer {
 public:
  Error Configure(const render::Config& config) override;
  render::OutputSpec GetOutputSpec() const override;
  std::string Name() const override { return "LatencyBreakdown"; }
  std::string Version() const override { return "1.0"; }

 protected:
  std::string messageName() const override { return "LatencyBreakdown"; }
  SPESettings settings() const override {
    return {specificConfig_.Component, specificConfig_.Symbols, specificConfig_.Entity};
  }
  Result<std::string> loadFile(render::Session& session, const run::RunID& run, const cdf::Component& csv) override;
  Error renderRun(render::Session& session, const render::ContentMapEntry& entry, const std::string& raw,
                  const std::string& flat, const std::string& drilldown) override;
  std::string finalTableMessage() const override { return "failed to create latency breakdown final table"; }

 private:
  LatencyBreakdownRendererConfig specificConfig_;
};

}  // namespace lumetra::renderimpls
