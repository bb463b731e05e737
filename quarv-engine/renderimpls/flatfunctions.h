#pragma once
// The flat-function renderers: the analyser's flat function table (one row
// per function, one column per metric) becomes a drilldown per run. The
// first version keeps the metric values of a function in one list; the
// second keeps one row per function and metric, linked to the run's symbols
// and to the session's measurement catalogue, with their display order and
// the derived metrics of "compute-metrics".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct ComponentConfigFlat {
  std::vector<ComputedMetric> ComputeMetrics;  // "compute-metrics"
  std::string Component;                       // "component": empty: "functions-capture-metrics.csv"
  std::string Entity;                          // "entity": empty: "tool/drevik/0/"
  std::string CPUName;                         // "cpu_name"
  Error FromJSON(const util::JSONObjectReader& r);
};

class CorlithVavuzizFlatFunctionProfileRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CorlithVavuzizFlatFunctions"; }
  std::string Version() const override { return "0.1.1"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  render::Config config_;
  ComponentConfigFlat specificConfig_;
};

class CorlithVavuzizFlatFunctionProfileRenderer2 final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "CorlithVavuzizFlatFunctions2"; }
  std::string Version() const override { return "0.2.4"; }
  render::ManifestEntryInfo NewManifestEntryInfo(const std::string& component_type, std::vector<run::RunID> runs) const;

 private:
  render::Config config_;
  ComponentConfigFlat specificConfig_;
  std::vector<std::shared_ptr<MetricsProcessor>> metricsProcessors_;
};

}  // namespace lumetra::renderimpls
