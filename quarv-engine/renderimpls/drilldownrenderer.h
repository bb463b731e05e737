#pragma once
// What the function-profile and flat-function renderers have in common: the
// output ports of their two versions, the second version's configuration with
// its derived-metric processors, a run's profiling state and the derived
// metrics of one drilldown table.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/cdf/model.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

// A measurements table and a drilldown per run, both of the renderer's version.
inline render::OutputSpec drilldownOutputSpec1(const std::string& version) {
  return {{outputPort("measurements", render::CardinalityPerRun, "drilldown_measurements", version),
           outputPort("drilldown", render::CardinalityPerRun, "drilldown", version)}};
}

// The long form: measurements view, one measurement order, a drilldown per run.
inline render::OutputSpec drilldownOutputSpec2(const std::string& version) {
  return {{outputPort("measurements", render::CardinalityPerRun, "drilldown_measurements", "2.1"),
           outputPort("measurement_order", render::CardinalityOne, "measurement_order", "1.0"),
           outputPort("drilldown", render::CardinalityPerRun, "drilldown", version)}};
}

// Decodes the configuration into `out` and makes the processors of its
// "compute-metrics" list.
template <typename T>
Error decodeConfigWithProcessors(const render::Config& config, T& out,
                                 std::vector<std::shared_ptr<MetricsProcessor>>& processors) {
  if (Error err = decodeRendererConfig(config, out)) return err;
  auto made = CreateMetricsProcessorsV2(out.ComputeMetrics);
  if (!made.ok()) return made.error();
  processors = std::move(*made);
  return nullptr;
}

// The entity's state.xml; an empty component when the run has none.
inline cdf::Component resolveProfilingState(const cdf::ModelView& model, const std::string& entity) {
  auto s = model.ResolveComponentExpectType(util::JoinPath({entity, "state.xml"}), cdf::ComponentType{"state", "1.0"});
  return s.ok() ? *s : cdf::Component{};
}

// Runs the processors, in order, over one run's drilldown.
inline Error computeDerivedMetrics(render::Session& session, const std::vector<std::shared_ptr<MetricsProcessor>>& processors,
                                   const render::ManifestEntry& measurements, const render::ManifestEntry& order,
                                   const render::ManifestEntry& drilldown, const cdf::Component& state) {
  DrilldownProcessorContext ctx;
  ctx.MeasurementsTable = measurements;
  ctx.OrderTable = order;
  ctx.DrilldownTable = drilldown;
  ctx.ProfilingState = state;
  ctx.Session = &session;
  for (const auto& p : processors)
    if (Error err = p->Compute(ctx)) return err;
  return nullptr;
}

}  // namespace lumetra::renderimpls
