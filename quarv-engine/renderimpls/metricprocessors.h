#pragma once
// Derived measurements of the long drilldown tables: percentages of a total
// and sample counts turned into CPU time, configured by a renderer's
// "compute-metrics" list; and the profiling state file state.xml that gives
// a capture's duration.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/measurements.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/xmldecode.h"

namespace lumetra::renderimpls {

// One entry of "compute-metrics".
struct ComputedMetric {
  bool Optional = false;              // "optional": percentage only
  std::string Type;                   // "type": "percentage" or "cpu-time"
  std::string TotalFrom;              // "total-from"
  std::vector<std::string> Columns;   // "columns"
  std::string RelativeOrderPriority;  // "relative-order-priority": percentage only
  Error FromJSON(const util::JSONObjectReader& r);
};

// What a processor works on for one run; only the table names of the three
// entries are read.
struct DrilldownProcessorContext {
  render::ManifestEntry MeasurementsTable;
  render::ManifestEntry OrderTable;
  render::ManifestEntry DrilldownTable;
  // Empty AbsolutePath: the run has no profiling state.
  cdf::Component ProfilingState;
  render::Session* Session = nullptr;
};

class MetricsProcessor {
 public:
  virtual ~MetricsProcessor() = default;
  virtual Error Compute(const DrilldownProcessorContext& ctx) = 0;
};

// The sum of one measurement's values over the drilldown (units other than
// "percent"), left in Output.
class TotalSamplesProcessor final : public MetricsProcessor {
 public:
  explicit TotalSamplesProcessor(std::string from) : FromMetric(std::move(from)) {}
  Error Compute(const DrilldownProcessorContext& ctx) override;
  std::string FromMetric;
  double Output = 0;
};

class PercentageProcessor final : public MetricsProcessor {
 public:
  Error Compute(const DrilldownProcessorContext& ctx) override;
  bool Optional = false;
  std::vector<std::string> Columns;
  std::shared_ptr<TotalSamplesProcessor> Total;
  OrderPriority Priority = OrderPriority::Lower;
};

class CPUTimeProcessor final : public MetricsProcessor {
 public:
  Error Compute(const DrilldownProcessorContext& ctx) override;
  std::vector<std::string> Columns;
  std::shared_ptr<TotalSamplesProcessor> Total;
};

// The processors of the list, in list order.
Result<std::vector<std::shared_ptr<MetricsProcessor>>> CreateMetricsProcessorsV2(
    const std::vector<ComputedMetric>& metrics);

Error convertSamplesToPercentage(const std::string& column, double total, const DrilldownProcessorContext& ctx,
                                 OrderPriority priority);
Error convertSamplesToCPUTime(const std::string& column, double total, double duration_ms,
                              const DrilldownProcessorContext& ctx);

// The root element's attributes of state.xml.
struct ProfilingState {
  std::string Version;
  std::string Name;
  std::string Edition;
  int64_t Created = 0;
  int64_t StopTime = 0;
  std::string ApplicationMode;
  std::string TimeUnit;
  Error FromXML(const util::XMLElement& root);
};

Result<ProfilingState> readProfilingState(const cdf::Component& component);
// stop_time in milliseconds; only "nanoseconds" is understood.
Result<double> getProfilingDurationInMS(const cdf::Component& component);

}  // namespace lumetra::renderimpls
