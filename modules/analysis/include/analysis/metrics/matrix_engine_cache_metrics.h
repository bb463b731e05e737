#pragma once

// The memory side of the matrix engine: its cache hit and miss ratios and
// misses per thousand engine instructions, where its level 1 data cache misses
// are served, its level 1 prefetcher's accuracy, coverage and timeliness, its
// bus access length and its loads and stores among its retired instructions.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_cme_l1d_cache_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_l1d_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_cme_l1d_cache_mpki_0_definition;
extern const metric_definition_t metric_cme_l3d_cache_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_l3d_cache_miss_ratio_0_definition;
extern const metric_definition_t metric_cme_l3d_cache_mpki_0_definition;
extern const metric_definition_t metric_cme_ll_cache_read_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_ll_cache_read_miss_ratio_0_definition;
extern const metric_definition_t metric_cme_ll_cache_read_mpki_0_definition;
extern const metric_definition_t metric_cme_system_dram_mem_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_system_l3d_cache_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_system_ll_cache_hit_ratio_0_definition;
extern const metric_definition_t metric_cme_l1_prefetcher_accuracy_0_definition;
extern const metric_definition_t metric_cme_l1_prefetcher_coverage_0_definition;
extern const metric_definition_t metric_cme_l1_prefetcher_timeliness_0_definition;
extern const metric_definition_t metric_cme_bus_access_average_length_0_definition;
extern const metric_definition_t metric_cme_load_percentage_0_definition;
extern const metric_definition_t metric_cme_store_percentage_0_definition;

}  // namespace corlith::analysis::metrics
