#pragma once
// The mesh interconnect average renderer: the metric samples that the ostrel
// analysis tool recorded as CSV files are averaged per node, then summarised
// per mesh, group, metric and units (mean, maximum and population standard
// deviation of the node averages) into one `ostrel_metrics` table per run.
// A run without usable files gets the table empty. Scratch tables never
// outlive the run's step.

#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct OstrelCsvAverageRendererConfig {
  // The tool's entity; "tool/ostrel_analysis/0/" when empty or blank.
  std::string Entity;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("entity", Entity); }
};

// The mesh identifier of a file named "ostrel<N>_<mesh>_<N>.csv";
// "unexpected OSTREL CSV filename '<path>'" otherwise.
Result<std::string> parseOstrelFilename(const std::string& relative_path);

class OstrelCsvAverageRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "OstrelCsvAverage"; }
  std::string Version() const override { return "1.0"; }

 private:
  Result<std::vector<cdf::Component>> listOstrelComponents(const render::ContentMapEntry& entry,
                                                           const std::string& entity_path) const;
  Error buildAverageTable(render::Session& session, const render::ContentMapEntry& entry,
                          const std::vector<cdf::Component>& components) const;
  Error createRawTable(render::Session& session, const std::string& name) const;
  Error appendComponent(render::Session& session, const std::string& raw, const cdf::Component& component) const;
  Error createAverageTable(render::Session& session, const std::string& avg, const std::string& raw) const;

  render::Config config;
  OstrelCsvAverageRendererConfig specificConfig;
};

}  // namespace lumetra::renderimpls
