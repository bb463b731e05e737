#pragma once
// The TLB walk score of a run's SPE samples: for every function that
// accessed the first-level TLB, how many of its memory operations needed a
// page-table walk, the walk share, the average walk latency and the cycles
// spent in walks.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/spedrilldown.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

std::string percentTLBWalks();
std::string tlbWalkScore();
std::vector<std::string> tlbWalkScoreColQueries();
// Functions without TLB accesses are left out; the highest unrounded score
// comes first.
Error createTLBWalkScoreFlatView(render::sql::Conn& conn, const std::string& flat, const std::string& raw);
// Five specifications, reversed: "tlb.walk.average_latency" first.
std::vector<render::MeasurementSpec> genTLBWalkScoreMeasurementSpecs(const std::string& drilldown,
                                                                     const std::optional<std::string>& renderer_id);

struct TLBWalkScoreRendererConfig {
  std::string Component;       // "component"
  std::string EntityLocation;  // "entity_location"
  std::string Symbols;         // "symbols"
  Error FromJSON(const util::JSONObjectReader& r);
};

class TLBWalkScoreRenderer final : public SPEDrilldownRenderer {
 public:
  Error Configure(const render::Config& config) override;
  render::OutputSpec GetOutputSpec() const override;
  std::string Name() const override { return "TLBWalkScore"; }
  std::string Version() const override { return "1.0"; }

 protected:
  std::string messageName() const override { return "TLBWalkScore"; }
  SPESettings settings() const override {
    return {specificConfig_.Component, specificConfig_.Symbols, specificConfig_.EntityLocation};
  }
  Result<std::string> loadFile(render::Session& session, const run::RunID& run, const cdf::Component& csv) override;
  Error renderRun(render::Session& session, const render::ContentMapEntry& entry, const std::string& raw,
                  const std::string& flat, const std::string& drilldown) override;
  std::string finalTableMessage() const override { return "failed to create TLB walk score final table"; }

 private:
  TLBWalkScoreRendererConfig specificConfig_;
};

}  // namespace lumetra::renderimpls
