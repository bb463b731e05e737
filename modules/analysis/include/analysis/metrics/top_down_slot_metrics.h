#pragma once

// The first level of the top-down method for CPU models whose slots per cycle
// are fixed in the formula (5 or 8) rather than read from the model: the
// shares of all slots that retired operations, were lost to bad speculation,
// or stalled in the frontend or the backend. Some variants count one slot per
// cycle less as stalled, and some charge each branch misprediction a fixed
// number of slots.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_retiring_0_definition;
extern const metric_definition_t metric_retiring_2_definition;
extern const metric_definition_t metric_retiring_3_definition;
extern const metric_definition_t metric_bad_speculation_1_definition;
extern const metric_definition_t metric_bad_speculation_2_definition;
extern const metric_definition_t metric_bad_speculation_3_definition;
extern const metric_definition_t metric_frontend_bound_1_definition;
extern const metric_definition_t metric_frontend_bound_2_definition;
extern const metric_definition_t metric_frontend_bound_3_definition;
extern const metric_definition_t metric_frontend_bound_4_definition;
extern const metric_definition_t metric_backend_bound_1_definition;
extern const metric_definition_t metric_backend_bound_2_definition;

}  // namespace corlith::analysis::metrics
