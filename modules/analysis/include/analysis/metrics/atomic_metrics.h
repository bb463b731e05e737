#pragma once

// Atomic and exclusive access metrics: where compare-and-swap instructions
// execute and how the near ones end, the share of LSE atomics and of their
// loads and stores, and the rates of load- and store-exclusives and of
// failed store-exclusives.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_cas_near_ratio_0_definition;
extern const metric_definition_t metric_cas_far_ratio_0_definition;
extern const metric_definition_t metric_cas_near_pass_ratio_0_definition;
extern const metric_definition_t metric_cas_near_fail_ratio_0_definition;
extern const metric_definition_t metric_lse_atomics_ratio_0_definition;
extern const metric_definition_t metric_lse_load_ratio_0_definition;
extern const metric_definition_t metric_lse_store_ratio_0_definition;
extern const metric_definition_t metric_ldrex_percentage_0_definition;
extern const metric_definition_t metric_strex_percentage_0_definition;
extern const metric_definition_t metric_strex_fail_percent_0_definition;
extern const metric_definition_t metric_strex_fail_mpki_0_definition;

}  // namespace corlith::analysis::metrics
