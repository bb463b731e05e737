#pragma once
// The function-profile renderers: the analyser's call tree with its total
// and self call-path metric files become a call-tree drilldown per run. The
// first version keeps one row per node with a list of values and a table
// naming them; the second keeps one row per node and measurement, with every
// measurement registered in the session's catalogue, their display order
// and the derived metrics of "compute-metrics".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct CRMeasurements {
  std::string Component;     // "component"
  std::string ColumnSuffix;  // "column-suffix": "total" or "self"
  Error FromJSON(const util::JSONObjectReader& r);
};

struct ComponentConfig {
  std::vector<ComputedMetric> ComputeMetrics;  // "compute-metrics"
  std::string CallTree;                        // "call-tree": empty: "call_tree.json"
  std::vector<CRMeasurements> Measurements;    // "measurements"
  std::string SourceCodeSamples;               // "source-code-samples": accepted, not used
  std::string Entity;                          // "entity": empty: "tool/drevik/0/"
  std::string CPUName;                         // "cpu_name"
  Error FromJSON(const util::JSONObjectReader& r);
};

// The (total, self) call-path file names the configuration chooses.
std::pair<std::string, std::string> chooseCallPathFiles(const ComponentConfig& config);

class CorlithVavuzizFunctionProfileRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CorlithVavuzizFunctionProfileRenderer"; }
  std::string Version() const override { return "0.1.2"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  render::Config config_;
  ComponentConfig specificConfig_;
};

class CorlithVavuzizFunctionProfileRenderer2 final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CorlithVavuzizFunctionProfileRenderer2"; }
  std::string Version() const override { return "0.2.4"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  render::Config config_;
  ComponentConfig specificConfig_;
  std::vector<std::shared_ptr<MetricsProcessor>> metricsProcessors_;
};

}  // namespace lumetra::renderimpls
