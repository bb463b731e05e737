#pragma once

// The breakdown of the cycles stalled in the frontend by cause: each member is
// the share, in percent, of its parent stall count (and
// `frontend_stalled_cycles` the share of all cycles).

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_frontend_stalled_cycles_0_definition;
extern const metric_definition_t metric_frontend_mem_bound_0_definition;
extern const metric_definition_t metric_frontend_mem_cache_bound_0_definition;
extern const metric_definition_t metric_frontend_cache_l1i_bound_0_definition;
extern const metric_definition_t metric_frontend_cache_l2i_bound_0_definition;
extern const metric_definition_t metric_frontend_mem_tlb_bound_0_definition;
extern const metric_definition_t metric_frontend_core_bound_0_definition;
extern const metric_definition_t metric_frontend_core_flow_bound_0_definition;
extern const metric_definition_t metric_frontend_core_flush_bound_0_definition;
extern const metric_definition_t metric_frontend_core_flush_machine_clear_bound_0_definition;
extern const metric_definition_t metric_frontend_core_flush_resteer_bound_0_definition;
extern const metric_definition_t metric_frontend_core_spec_throttle_bound_0_definition;

}  // namespace corlith::analysis::metrics
