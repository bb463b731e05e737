/*
 * Turns raw CPU event counts into throughput figures, from cycles per instruction to bus accesses
 * per request. Each metric has a small processor class with no arithmetic of its own: its base
 * template receives numerator terms, denominator terms and a scale, the terms being positions in
 * the class's event_list. The definitions further down pass that class as a type to
 * make_metric_definition, along with a number, a description, a unit and a value kind. Positions
 * and list order must agree, because swapping two events still compiles and yields the inverse
 * ratio.
 */
#include "analysis/metrics/throughput_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::make_metric_definition;
using detail::metric_event_list_t;

// Code and name must denote the same event. A wrong code still compiles and would feed another
// count into the metrics that list the constant.
constexpr detail::metric_event_t inst_retired{0x8, "INST_RETIRED"};
constexpr detail::metric_event_t mem_access{0x13, "MEM_ACCESS"};
constexpr detail::metric_event_t bus_access_rd{0x60, "BUS_ACCESS_RD"};
constexpr detail::metric_event_t bus_access_wr{0x61, "BUS_ACCESS_WR"};
constexpr detail::metric_event_t imp_stall_backend_iq_sx{0x15C, "IMP_STALL_BACKEND_IQ_SX"};
constexpr detail::metric_event_t imp_stall_backend_iq_mx{0x15D, "IMP_STALL_BACKEND_IQ_MX"};
constexpr detail::metric_event_t imp_stall_backend_iq_ls{0x15E, "IMP_STALL_BACKEND_IQ_LS"};
constexpr detail::metric_event_t imp_stall_backend_iq_vx{0x15F, "IMP_STALL_BACKEND_IQ_VX"};
constexpr detail::metric_event_t imp_op_bru_issue{0x3000, "IMP_OP_BRU_ISSUE"};
constexpr detail::metric_event_t imp_op_dpu_issue{0x3001, "IMP_OP_DPU_ISSUE"};
constexpr detail::metric_event_t fp_scale_ops_spec{0x80C0, "FP_SCALE_OPS_SPEC"};
constexpr detail::metric_event_t fp_fixed_ops_spec{0x80C1, "FP_FIXED_OPS_SPEC"};
// A PERCYC event adds up, cycle by cycle, how many operations are in flight. Two fetches of 10
// cycles each add 20, even if they overlap, and 20 / 2 gives an average of 10 cycles.
constexpr detail::metric_event_t inst_fetch_percyc{0x8120, "INST_FETCH_PERCYC"};
constexpr detail::metric_event_t mem_access_rd_percyc{0x8121, "MEM_ACCESS_RD_PERCYC"};
constexpr detail::metric_event_t inst_fetch{0x8124, "INST_FETCH"};
constexpr detail::metric_event_t bus_req_rd_percyc{0x8125, "BUS_REQ_RD_PERCYC"};
// Common denominator of the four stall percentages, so their values share one base and can be
// compared.
constexpr detail::metric_event_t stall_backend_busy{0x816B, "STALL_BACKEND_BUSY"};
constexpr detail::metric_event_t bus_req_rd{0x818D, "BUS_REQ_RD"};
constexpr detail::metric_event_t bus_req{0x818F, "BUS_REQ"};

using detail::plus;
using detail::quotient_metric_processor_t;

// plus(n) picks the event at position n of event_list, counted from 0. With 3000 cycles and 2000
// retired instructions the result is 3000 / 2000 × 1 = 1.5. The flag that opens event_list is true
// in exactly those lists of this file that contain cpu_cycles_event.
class metric_cpi_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes the same event list as the CPI class with the positions exchanged, so it gives the
// reciprocal: 2000 instructions over 3000 cycles is about 0.67.
class metric_ipc_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, inst_retired}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Scale 100 makes the share a percentage: 250 LS stalls against 1000 busy stalls give 25. The base
// is stall cycles, not all cycles, so a high value matters little when the backend seldom stalls.
class metric_iq_stall_lsu_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_iq_ls, stall_backend_busy}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_iq_stall_mx_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_iq_mx, stall_backend_busy}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The total leads this list, so the numerator is plus(1), whereas the LSU and MX classes put the
// total second and use plus(0). Copying the template arguments without the list would give 1000 /
// 250 × 100 = 400 instead of 25.
class metric_iq_stall_sx_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy, imp_stall_backend_iq_sx}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_iq_stall_vpu_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy, imp_stall_backend_iq_vx}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// With a scale of 1 this is operations per cycle, not a percentage, whatever the name suggests. It
// can exceed 1: 1500 operations in 1000 cycles give 1.5.
class metric_branch_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, imp_op_bru_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The number of ports does not enter the quotient, so the value is not normalised to the width of
// the core.
class metric_int_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, imp_op_dpu_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Finds the mean without timing single requests: 6000 summed in-flight reads over 50 requests give
// 120 cycles. The numerator is already in cycles, so the list needs no cycle event.
class metric_bus_read_requests_average_latency_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {bus_req_rd_percyc, bus_req_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_instruction_fetch_average_latency_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_fetch_percyc, inst_fetch}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by all memory accesses (MEM_ACCESS), not by the read accesses only.
class metric_load_average_latency_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {mem_access, mem_access_rd_percyc}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The scalable operation count is taken unscaled, with no factor for the
// vector length.
class metric_sve_fp_ops_per_cycle_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, fp_scale_ops_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Numerator terms are summed before the division: 6000 scalable plus 2000 fixed operations over
// 4000 cycles give 2. Another event needs a new plus term, a longer list and a higher count in
// both the base and event_list.
class metric_fp_ops_per_cycle_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), plus(2)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{true, {cpu_cycles_event, fp_scale_ops_spec, fp_fixed_ops_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Reads plus writes over requests; the events resolve writes first.
class metric_bus_access_average_count_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(2), plus(0)}, std::array{plus(1)}, 1> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {bus_access_wr, bus_req, bus_access_rd}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Used by both the MX and the SX definition, so the description alone cannot tell those two apart.
// The view stays valid because a string literal lives as long as the program.
constexpr std::string_view integer_stall_description =
    "This metric measures the percentage of backend stall cycles where the oldest operation was an integer operation";

}  // namespace

// constinit rejects the definition unless it is initialised at compile time, so static
// initialisers elsewhere can read it in any order. Text, unit and kind are not derived from the
// processor class and must be kept in step with it by hand.
constinit const metric_definition_t metric_cpi_0_definition = make_metric_definition<metric_cpi_0_processor_t>(
    0, "This metric measures the number of cycles per instructions retired", "cycles",
    metric_value_kind_t::cycles_per_instruction);

constinit const metric_definition_t metric_ipc_0_definition = make_metric_definition<metric_ipc_0_processor_t>(
    1, "This metric measures the number of instructions retired per cycle.", "instructions",
    metric_value_kind_t::instructions_per_cycle);

// Unit and kind rely on the scale of 100 in the processor class; changing one without the other
// would mislabel the value by that factor.
constinit const metric_definition_t metric_iq_stall_lsu_percentage_0_definition =
    make_metric_definition<metric_iq_stall_lsu_percentage_0_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the oldest operation was a load or store "
        "operation",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_mx_percentage_0_definition =
    make_metric_definition<metric_iq_stall_mx_percentage_0_processor_t>(12, integer_stall_description, "percent",
                                                                        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_sx_percentage_1_definition =
    make_metric_definition<metric_iq_stall_sx_percentage_1_processor_t>(12, integer_stall_description, "percent",
                                                                        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_iq_stall_vpu_percentage_0_definition =
    make_metric_definition<metric_iq_stall_vpu_percentage_0_processor_t>(
        12,
        "This metric measures the percentage of backend stall cycles where the oldest operation was a vector "
        "operation",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_branch_port_utilization_0_definition =
    make_metric_definition<metric_branch_port_utilization_0_processor_t>(
        13, "This metric measures the average number of branch operations executed per cycle", "operations",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_int_port_utilization_0_definition =
    make_metric_definition<metric_int_port_utilization_0_processor_t>(
        13, "This metric measures the average number of integer operations executed per cycle", "operations",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_bus_read_requests_average_latency_0_definition =
    make_metric_definition<metric_bus_read_requests_average_latency_0_processor_t>(
        21,
        "This metric measures the average latency of read requests made by this processor on the system bus in CPU "
        "cycles",
        "cycles", metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_instruction_fetch_average_latency_0_definition =
    make_metric_definition<metric_instruction_fetch_average_latency_0_processor_t>(
        21, "This metric measures the average latency of instruction fetches in CPU cycles", "cycles",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_load_average_latency_0_definition =
    make_metric_definition<metric_load_average_latency_0_processor_t>(
        21, "This metric measures the average latency of load operations in CPU cycles", "cycles",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_sve_fp_ops_per_cycle_0_definition =
    make_metric_definition<metric_sve_fp_ops_per_cycle_0_processor_t>(
        24,
        "This metric measures floating point operations per cycle in any precision performed by SVE instructions. "
        "Operations are counted by computation and by vector lanes, fused computations such as multiply-add count "
        "as twice per vector lane for example.",
        "operations", metric_value_kind_t::other_ratio);

// The scalable count is in this numerator as well as in the SVE one, so this value already
// includes the SVE rate and the two must not be added.
constinit const metric_definition_t metric_fp_ops_per_cycle_0_definition =
    make_metric_definition<metric_fp_ops_per_cycle_0_processor_t>(
        24,
        "This metric measures floating point operations per cycle in any precision performed by any instruction. "
        "Operations are counted by computation and by vector lanes, fused computations such as multiply-add count "
        "as twice per vector lane for example.",
        "operations", metric_value_kind_t::other_ratio);

// The value is accesses per request, not per cycle: 500 reads plus 300 writes over 200 requests
// give 4.
constinit const metric_definition_t metric_bus_access_average_count_0_definition =
    make_metric_definition<metric_bus_access_average_count_0_processor_t>(
        25,
        "This metric measures the average count of bus accesses taken for read and write requests made by this "
        "processor",
        "accesses", metric_value_kind_t::other_ratio);

}  // namespace corlith::analysis::metrics
