#pragma once

// The backend stall cycles in which the matrix engine holds the core up: the
// busy cycles of the engine as a share of core-bound stalls and their split by
// cause, and the memory dependencies between core and engine as a share of
// memory-bound stalls and their split by cause.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_backend_core_cme_bound_1_definition;
extern const metric_definition_t metric_backend_cme_busy_bound_0_definition;
extern const metric_definition_t metric_backend_cme_busy_bound_1_definition;
extern const metric_definition_t metric_backend_cme_backpressure_bound_1_definition;
extern const metric_definition_t metric_backend_cme_busy_arb_bound_1_definition;
extern const metric_definition_t metric_backend_cme_cpu_bound_1_definition;
extern const metric_definition_t metric_backend_mem_cme_bound_1_definition;
extern const metric_definition_t metric_backend_mem_cme_barrier_bound_1_definition;
extern const metric_definition_t metric_backend_mem_cme_hazard_cpu_bound_1_definition;
extern const metric_definition_t metric_backend_mem_cme_lsrt_full_bound_1_definition;
extern const metric_definition_t metric_backend_mem_cpu_hazard_cme_bound_1_definition;

}  // namespace corlith::analysis::metrics
