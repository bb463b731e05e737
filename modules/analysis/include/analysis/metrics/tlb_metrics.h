#pragma once

// TLB and page-walk metrics: miss ratios and misses per thousand instructions
// of the level 1 data and instruction TLBs and the level 2 TLB, walks per
// thousand instructions, the share of TLB accesses that needed a walk (in
// total and by what the walk returned), and the average depth and latency
// of a walk.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_dtlb_mpki_0_definition;
extern const metric_definition_t metric_dtlb_walk_average_depth_0_definition;
extern const metric_definition_t metric_dtlb_walk_average_latency_0_definition;
extern const metric_definition_t metric_dtlb_walk_block_ratio_0_definition;
extern const metric_definition_t metric_dtlb_walk_large_ratio_0_definition;
extern const metric_definition_t metric_dtlb_walk_page_ratio_0_definition;
extern const metric_definition_t metric_dtlb_walk_ratio_0_definition;
extern const metric_definition_t metric_dtlb_walk_small_ratio_1_definition;
extern const metric_definition_t metric_itlb_mpki_0_definition;
extern const metric_definition_t metric_itlb_walk_average_depth_0_definition;
extern const metric_definition_t metric_itlb_walk_average_latency_0_definition;
extern const metric_definition_t metric_itlb_walk_block_ratio_0_definition;
extern const metric_definition_t metric_itlb_walk_large_ratio_0_definition;
extern const metric_definition_t metric_itlb_walk_page_ratio_0_definition;
extern const metric_definition_t metric_itlb_walk_ratio_0_definition;
extern const metric_definition_t metric_itlb_walk_small_ratio_0_definition;
extern const metric_definition_t metric_l1d_tlb_miss_ratio_0_definition;
extern const metric_definition_t metric_l1d_tlb_mpki_0_definition;
extern const metric_definition_t metric_l1i_tlb_miss_ratio_0_definition;
extern const metric_definition_t metric_l1i_tlb_mpki_0_definition;
extern const metric_definition_t metric_l2_tlb_miss_ratio_0_definition;
extern const metric_definition_t metric_l2_tlb_mpki_0_definition;

}  // namespace corlith::analysis::metrics
