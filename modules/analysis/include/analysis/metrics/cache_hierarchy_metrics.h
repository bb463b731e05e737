#pragma once

// Cache metrics over the read and write refills: miss ratios and misses per
// thousand instructions of the level 1 data and instruction caches, the
// level 2 cache (all, data and instruction accesses) and the level 3 cache,
// and the hit ratio, miss ratio and misses per thousand instructions of the
// last-level cache's read traffic.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_l1d_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_l1d_cache_mpki_0_definition;
extern const metric_definition_t metric_l1d_cache_demand_mpki_1_definition;
extern const metric_definition_t metric_l1i_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_l1i_cache_mpki_0_definition;
extern const metric_definition_t metric_l2_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_l2_cache_mpki_0_definition;
extern const metric_definition_t metric_l2d_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_l2d_cache_mpki_0_definition;
extern const metric_definition_t metric_l2i_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_l2i_cache_mpki_0_definition;
extern const metric_definition_t metric_l3_cache_miss_ratio_1_definition;
extern const metric_definition_t metric_l3_cache_mpki_1_definition;
extern const metric_definition_t metric_ll_cache_read_hit_ratio_0_definition;
extern const metric_definition_t metric_ll_cache_read_miss_ratio_0_definition;
extern const metric_definition_t metric_ll_cache_read_mpki_0_definition;

}  // namespace corlith::analysis::metrics
