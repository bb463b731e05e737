#pragma once
// The TimeRangeParser renderer: a one-row time_limits table per run with the
// capture's start (0) and stop on its own nanosecond clock and its absolute
// start, read from the profiling state file state.xml.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct TimeRangeConfig {
  std::string Entity;  // "entity": empty: "tool/drevik/0/"
  Error FromJSON(const util::JSONObjectReader& r);
};

// (stop time in ns, created) of the profiling state; only "nanoseconds".
Result<std::pair<int64_t, int64_t>> getProfilingTimeRange(const cdf::Component& state);

class TimeRangeRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return {}; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "TimeRangeParser"; }
  std::string Version() const override { return "0.1.0"; }

 private:
  render::Config config_;
  std::optional<TimeRangeConfig> specificConfig_;
};

}  // namespace lumetra::renderimpls
