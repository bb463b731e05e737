#pragma once

// Prefetcher metrics: the accuracy, coverage and timeliness of the level 1
// and level 2 data prefetchers, the level 2 ones leaving out level 1
// hardware prefetch requests.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_l1_prefetcher_accuracy_0_definition;
extern const metric_definition_t metric_l1_prefetcher_coverage_0_definition;
extern const metric_definition_t metric_l1_prefetcher_timeliness_0_definition;
extern const metric_definition_t metric_l2_prefetcher_accuracy_l1hwprf_exclusive_2_definition;
extern const metric_definition_t metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_definition;
extern const metric_definition_t metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_definition;

}  // namespace corlith::analysis::metrics
