#pragma once

// The first level of the top-down method for CPU models with a slot count:
// the shares of all pipeline slots that retired operations, were lost to a
// flush, or stalled in the frontend or the backend. These are the only
// processors that read the CPU model's slot count (or the override passed to
// `evaluate` in its place).

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_backend_bound_0_definition;
extern const metric_definition_t metric_bad_speculation_0_definition;
extern const metric_definition_t metric_frontend_bound_0_definition;
extern const metric_definition_t metric_retiring_1_definition;

}  // namespace corlith::analysis::metrics
