#pragma once

// Branch metrics: the shares of direct, indirect and return branches and of
// mispredicted branches among all retired branches, and the mispredicted
// branches per thousand instructions.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_branch_direct_ratio_0_definition;
extern const metric_definition_t metric_branch_indirect_ratio_0_definition;
extern const metric_definition_t metric_branch_misprediction_ratio_0_definition;
extern const metric_definition_t metric_branch_return_ratio_0_definition;
extern const metric_definition_t metric_branch_mpki_1_definition;

}  // namespace corlith::analysis::metrics
