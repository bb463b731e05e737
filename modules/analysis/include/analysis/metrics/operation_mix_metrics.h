#pragma once

// Operation mix metrics: the share of speculatively executed instructions
// in each operation class, the shares of loads and stores among the
// speculatively executed loads and stores, and the share of speculatively
// executed operations that retired.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_branch_percentage_0_definition;
extern const metric_definition_t metric_branch_percentage_2_definition;
extern const metric_definition_t metric_crypto_percentage_0_definition;
extern const metric_definition_t metric_fp16_percentage_0_definition;
extern const metric_definition_t metric_fp32_percentage_0_definition;
extern const metric_definition_t metric_fp64_percentage_0_definition;
extern const metric_definition_t metric_integer_dp_percentage_0_definition;
extern const metric_definition_t metric_integer_dp_percentage_1_definition;
extern const metric_definition_t metric_scalar_fp_percentage_0_definition;
extern const metric_definition_t metric_simd_percentage_0_definition;
extern const metric_definition_t metric_sve_percentage_0_definition;
extern const metric_definition_t metric_load_percentage_0_definition;
extern const metric_definition_t metric_store_percentage_0_definition;
extern const metric_definition_t metric_load_store_percentage_0_definition;
extern const metric_definition_t metric_load_ls_percentage_1_definition;
extern const metric_definition_t metric_store_ls_percentage_1_definition;
extern const metric_definition_t metric_rc_ld_percentage_0_definition;
extern const metric_definition_t metric_rc_st_percentage_0_definition;
extern const metric_definition_t metric_barrier_percentage_0_definition;
extern const metric_definition_t metric_retired_ops_percent_0_definition;

}  // namespace corlith::analysis::metrics
