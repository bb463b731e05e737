#pragma once

// Rates from event counts: instructions per cycle and its inverse, floating
// point operations per cycle, execution-port utilisation, average latencies,
// bus accesses per bus request and the issue-queue shares of backend-busy
// stall cycles.

#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

extern const metric_definition_t metric_cpi_0_definition;
extern const metric_definition_t metric_ipc_0_definition;
extern const metric_definition_t metric_iq_stall_lsu_percentage_0_definition;
extern const metric_definition_t metric_iq_stall_mx_percentage_0_definition;
extern const metric_definition_t metric_iq_stall_sx_percentage_1_definition;
extern const metric_definition_t metric_iq_stall_vpu_percentage_0_definition;
extern const metric_definition_t metric_branch_port_utilization_0_definition;
extern const metric_definition_t metric_int_port_utilization_0_definition;
extern const metric_definition_t metric_bus_read_requests_average_latency_0_definition;
extern const metric_definition_t metric_instruction_fetch_average_latency_0_definition;
extern const metric_definition_t metric_load_average_latency_0_definition;
extern const metric_definition_t metric_sve_fp_ops_per_cycle_0_definition;
extern const metric_definition_t metric_fp_ops_per_cycle_0_definition;
extern const metric_definition_t metric_bus_access_average_count_0_definition;

}  // namespace corlith::analysis::metrics
