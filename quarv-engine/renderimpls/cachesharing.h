#pragma once
// Cache-to-cache (false sharing) results of perf c2c, two CSV files per run,
// as session tables: the contended cache lines of each run, and a drilldown
// in which every accessed location (cache line, byte offset, symbol, image)
// is a node with seven measurements, linked to the run's symbols and images.

#include <optional>
#include <string>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CacheSharingRendererConfig {
  std::string Entity;     // "entity": empty: "tool/perf/0/"
  std::string Component;  // "component": empty: "perf-c2c-output"
  Error FromJSON(const util::JSONObjectReader& r);
};

class CacheSharingRenderer final : public render::Renderer, public render::InitializeCompletionListener {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  void OnInitializeComplete(render::Session&) override {}
  std::string Name() const override { return "Cache Sharing"; }
  std::string Version() const override { return "1.0.0"; }

 private:
  // Creates a temporary table from `query` with the path bound; gives its name.
  Result<std::string> loadCSVIntoTable(render::Session& session, const std::string& path, const std::string& query);
  Result<std::string> createCachelinesFlat(render::Session& session, const std::string& cachelines,
                                           const run::RunID& run);
  Result<std::string> createAccessesJoin(render::Session& session, const std::string& accesses,
                                         const std::string& images, const std::string& symbols,
                                         const std::string& source_files);
  Error createAccessDrilldown(render::Session& session, const std::string& drilldown, const std::string& joined);

  render::Config config_;
  std::optional<CacheSharingRendererConfig> specificConfig_;
};

}  // namespace lumetra::renderimpls
