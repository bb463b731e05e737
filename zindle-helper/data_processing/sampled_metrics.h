#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zindle-helper/data_processing/cr_sample_data.h"

namespace zindle::data_processing {

// Number forms of the metric tables: the shortest text that reads back to the
// same double, in the style of JSON numbers written by a browser and in the
// %g style for CSV files.
std::string FormatJSONNumber(double v);
std::string FormatCSVNumber(double v);

struct MetricColumns {
  std::vector<CRColumn> columns;     // "Sample Count" first
  std::vector<bool> scaleToPercent;  // one per metric
};

MetricColumns MakeMetricColumns(const SamplingConfig& config);

}  // namespace zindle::data_processing
