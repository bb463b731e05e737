/*
 * Builds ratio metrics from processor event counts as compile-time data. Event constants pair a
 * number with a name, and small processor classes put them in a list and select by index which
 * entries form the two sides of one quotient. Each definition then binds one class to a
 * description, a unit and a value kind. The constants and classes sit in an unnamed namespace, so
 * other translation units reach a metric through its definition. The classes add only an event
 * list and inherited constructors to their base, so the result hangs on the index lists, the scale
 * and the event order agreeing.
 */
#include "analysis/metrics/pipeline_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// The name is what event_name on a definition returns for the number, so a changed spelling here
// reaches callers.
constexpr detail::metric_event_t inst_spec{0x001B, "INST_SPEC"};
constexpr detail::metric_event_t pc_write_spec{0x0076, "PC_WRITE_SPEC"};
constexpr detail::metric_event_t isb_spec{0x007C, "ISB_SPEC"};
constexpr detail::metric_event_t imp_stall_backend_rename_frf{0x0158, "IMP_STALL_BACKEND_RENAME_FRF"};
constexpr detail::metric_event_t imp_stall_backend_rename_grf{0x0159, "IMP_STALL_BACKEND_RENAME_GRF"};
constexpr detail::metric_event_t imp_stall_backend_rename_vrf{0x015A, "IMP_STALL_BACKEND_RENAME_VRF"};
constexpr detail::metric_event_t imp_stall_backend_mcq{0x0160, "IMP_STALL_BACKEND_MCQ"};
// This number and the next constant's carry the same event name, so the suffix tells the constants
// apart. The _1 predicate ratio lists 0x0170, while the _0 rename ratios list 0x0399. A
// definition's event_name knows the number in its own list and returns an empty name for the
// other, so the two can't be swapped freely.
constexpr detail::metric_event_t imp_stall_backend_rename_pdrf_0170{0x0170, "IMP_STALL_BACKEND_RENAME_PDRF"};
constexpr detail::metric_event_t imp_stall_backend_rename_pdrf_0399{0x0399, "IMP_STALL_BACKEND_RENAME_PDRF"};
constexpr detail::metric_event_t imp_stall_backend_pcrf{0x1003, "IMP_STALL_BACKEND_PCRF"};
constexpr detail::metric_event_t imp_stall_backend_rstack{0x1005, "IMP_STALL_BACKEND_RSTACK"};
constexpr detail::metric_event_t imp_op_vpu_issue{0x3002, "IMP_OP_VPU_ISSUE"};
constexpr detail::metric_event_t imp_op_lsu_issue{0x3003, "IMP_OP_LSU_ISSUE"};
constexpr detail::metric_event_t imp_op_std_issue{0x3004, "IMP_OP_STD_ISSUE"};
// Plays both roles: the denominator of the backpressure, arbitration and CPU-bound CME metrics,
// and the numerator of metric_backend_core_cme_bound_0.
constexpr detail::metric_event_t stall_backend_busy_cme{0x3200, "STALL_BACKEND_BUSY_CME"};
constexpr detail::metric_event_t stall_backend_busy_cmebound{0x3201, "STALL_BACKEND_BUSY_CMEBOUND"};
constexpr detail::metric_event_t stall_backend_busy_cme_arb{0x3202, "STALL_BACKEND_BUSY_CME_ARB"};
constexpr detail::metric_event_t stall_backend_busy_cme_cpubound{0x3203, "STALL_BACKEND_BUSY_CME_CPUBOUND"};
constexpr detail::metric_event_t stall_backend_mem_cme_barrier{0x320D, "STALL_BACKEND_MEM_CME_BARRIER"};
constexpr detail::metric_event_t stall_backend_mem_cme{0x3210, "STALL_BACKEND_MEM_CME"};
constexpr detail::metric_event_t sve_inst_spec{0x8006, "SVE_INST_SPEC"};
constexpr detail::metric_event_t fp_fixed_ops_spec{0x80C1, "FP_FIXED_OPS_SPEC"};
// Shared denominator of the commit queue, other-resource and core CME percentages, which puts
// those three on one base.
constexpr detail::metric_event_t stall_backend_cpubound{0x816A, "STALL_BACKEND_CPUBOUND"};
// Denominator of the four _1 rename ratios. The _0 ratios don't use it and add up four separate
// counts instead.
constexpr detail::metric_event_t stall_backend_rename{0x816D, "STALL_BACKEND_RENAME"};

// Each class: (numerator ÷ denominator) × scale (1 for none), with the
// operands numbered in the order of its events (the order in which they are
// resolved).

class metric_lsu_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, imp_op_lsu_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Cycles come first in the list yet are the denominator, hence index 1 over index 0. With a scale
// of 1 the result is a plain rate that may exceed 1: 150 issued operations in 100 cycles give 1.5.
class metric_std_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, imp_op_std_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The leading true in the event list appears in exactly the four lists that contain
// cpu_cycles_event; the other lists here start with false.
class metric_vpu_port_utilization_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, imp_op_vpu_issue}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The numerator counts operations, not instructions, so the rate can be well above the number of
// instructions per cycle. By the counting rule in the description, one fused multiply-add over
// four lanes adds 8.
class metric_nonsve_fp_ops_per_cycle_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 1> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, fp_fixed_ops_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The total stands first and the part second, so the part is index 1. With 25 sve_inst_spec
// against 200 inst_spec the quotient is 0.125 and the scale turns it into 12.5.
class metric_sve_all_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, sve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// minus(2) takes isb_spec off pc_write_spec before the division. Nothing clamps the difference, so
// more barriers than PC writes yield a negative percentage: (53990 - 88129) / 55304 x 100 is about
// -61.73. The total sits between the two numerator terms, at index 1.
class metric_branch_percentage_1_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), minus(2)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {pc_write_spec, inst_spec, isb_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Numerator and denominator are separate counters, so the percentage isn't capped at 100: 70157
// over 30057 gives about 233.41. If the row has no count for the denominator, the result is an
// empty cell rather than a number.
class metric_mcq_stall_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_mcq, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Adds two stall counts before dividing once. With 30 and 20 against 200 stalls the result is (30
// + 20) / 200 x 100 = 25. A further resource would need a new event, a larger list size and
// another plus term together.
class metric_backend_core_other_bound_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{
        false, {imp_stall_backend_pcrf, imp_stall_backend_rstack, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The list order differs from the other three _0 rename classes: rename_frf is third here and
// fourth there. Index 2 therefore means FRF in this class but VRF in the vector class, and copying
// a list or an index between them would still compile while measuring something else.
class metric_rename_stall_flags_ratio_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(2)}, std::array{plus(0), plus(1), plus(2), plus(3)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false,
        {imp_stall_backend_rename_pdrf_0399, imp_stall_backend_rename_grf, imp_stall_backend_rename_frf,
         imp_stall_backend_rename_vrf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator includes the numerator, so the share of non-negative counts stays between 0 and
// 100, and the four _0 ratios add up to 100 for one row. For PDRF 10, GRF 20, VRF 40 and FRF 10
// the sum is 80, and this class gives 20 / 80 x 100 = 25.
class metric_rename_stall_int_ratio_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(1)}, std::array{plus(0), plus(1), plus(2), plus(3)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false,
        {imp_stall_backend_rename_pdrf_0399, imp_stall_backend_rename_grf, imp_stall_backend_rename_vrf,
         imp_stall_backend_rename_frf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same list as the integer class, with index 0 picking the 0x0399 event. The row with a sum of 80
// gives 10 / 80 x 100 = 12.5 here.
class metric_rename_stall_pred_ratio_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(0)}, std::array{plus(0), plus(1), plus(2), plus(3)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false,
        {imp_stall_backend_rename_pdrf_0399, imp_stall_backend_rename_grf, imp_stall_backend_rename_vrf,
         imp_stall_backend_rename_frf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_rename_stall_vec_ratio_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(2)}, std::array{plus(0), plus(1), plus(2), plus(3)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{
        false,
        {imp_stall_backend_rename_pdrf_0399, imp_stall_backend_rename_grf, imp_stall_backend_rename_vrf,
         imp_stall_backend_rename_frf}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The _1 form divides by one counted event in place of a sum, so it needs two events where the _0
// form needs four. The four _1 shares are therefore not bound by arithmetic to add up to 100.
class metric_rename_stall_flags_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_rename_frf, stall_backend_rename}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Differs from the other _1 ratios only in the numerator event: 30 GRF stalls out of 120 rename
// stalls give 25.
class metric_rename_stall_int_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_rename_grf, stall_backend_rename}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the 0x0170 event, not the 0x0399 one of the _0 class, although both have the same name.
// Rows that count only 0x0399 hold no numerator for this metric.
class metric_rename_stall_pred_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false,
                                                       {imp_stall_backend_rename_pdrf_0170, stall_backend_rename}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_rename_stall_vec_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {imp_stall_backend_rename_vrf, stall_backend_rename}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is listed first, so the part is index 1. Reversing the list without the indices would
// give the reciprocal: 40 of 160 is 25 percent, the other way round 400.
class metric_backend_cme_backpressure_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_busy_cmebound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

class metric_backend_cme_busy_arb_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_busy_cme_arb}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The list runs opposite to the two CME classes above, with the part first, so the indices are
// reversed as well and the quotient is still part over base.
class metric_backend_cme_cpu_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false,
                                                       {stall_backend_busy_cme_cpubound, stall_backend_busy_cme}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Here stall_backend_busy_cme is the part, one level above the CME breakdowns that divide by it.
// If it is 80 of 400 CPU-bound stalls this gives 20; a breakdown of 25 percent of those 80 is then
// 5 percent of the 400.
class metric_backend_core_cme_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_busy_cme, stall_backend_cpubound}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Measured against stall_backend_mem_cme rather than the busy count, so its share can't be added
// to the arbitration or CPU-bound shares.
class metric_backend_mem_cme_barrier_bound_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {stall_backend_mem_cme, stall_backend_mem_cme_barrier}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit rejects the build if the definition can't be computed at compile time, so initialisers
// in other translation units may use it in any order. A const variable at namespace scope has
// internal linkage unless declared extern earlier, so the included header's declaration is what
// lets others link to it.
constinit const metric_definition_t metric_lsu_port_utilization_0_definition =
    make_metric_definition<metric_lsu_port_utilization_0_processor_t>(
        13, "This metric measures the average number of load/store operations executed per cycle", "operations",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_std_port_utilization_0_definition =
    make_metric_definition<metric_std_port_utilization_0_processor_t>(
        13, "This metric measures the average number of integer store data operations executed per cycle", "operations",
        metric_value_kind_t::other_ratio);

constinit const metric_definition_t metric_vpu_port_utilization_0_definition =
    make_metric_definition<metric_vpu_port_utilization_0_processor_t>(
        13, "This metric measures the average number of vector operations executed per cycle", "operations",
        metric_value_kind_t::other_ratio);

// Adjacent literals join with nothing between them, so the space at the end of each piece keeps
// the words apart.
constinit const metric_definition_t metric_nonsve_fp_ops_per_cycle_0_definition =
    make_metric_definition<metric_nonsve_fp_ops_per_cycle_0_processor_t>(
        24,
        "This metric measures floating point operations per cycle in any precision performed by an instruction that "
        "is not an SVE instruction. Operations are counted by computation and by vector lanes, fused computations "
        "such as multiply-add count as twice per vector lane for example.",
        "operations", metric_value_kind_t::other_ratio);

// The percent unit and the percentage kind go with a scale of 100 in the processor class, as
// other_ratio goes with a scale of 1. The scale isn't repeated here, so changing one side means
// changing the other.
constinit const metric_definition_t metric_sve_all_percentage_0_definition =
    make_metric_definition<metric_sve_all_percentage_0_processor_t>(
        24,
        "This metric measures scalable vector operations, including loads and stores, as a percentage of operations "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// The percentage kind sets no range for the value; this metric can be negative.
constinit const metric_definition_t metric_branch_percentage_1_definition =
    make_metric_definition<metric_branch_percentage_1_processor_t>(
        8, "This metric measures branch operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_mcq_stall_percentage_0_definition =
    make_metric_definition<metric_mcq_stall_percentage_0_processor_t>(
        10, "This metric measures the percentage of backend stall cycles where no commit queue resource was available",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_core_other_bound_0_definition =
    make_metric_definition<metric_backend_core_other_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as some other resource is unavailable.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_flags_ratio_0_definition =
    make_metric_definition<metric_rename_stall_flags_ratio_0_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to flag register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_int_ratio_0_definition =
    make_metric_definition<metric_rename_stall_int_ratio_0_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to GPR register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_pred_ratio_0_definition =
    make_metric_definition<metric_rename_stall_pred_ratio_0_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to predicate register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_vec_ratio_0_definition =
    make_metric_definition<metric_rename_stall_vec_ratio_0_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to vector register rename availability",
        "percent", metric_value_kind_t::percentage);

// Description, unit and kind equal those of the _0 definition, so the text alone doesn't show
// which denominator was used. The same holds for the integer, predicate and vector pairs.
constinit const metric_definition_t metric_rename_stall_flags_ratio_1_definition =
    make_metric_definition<metric_rename_stall_flags_ratio_1_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to flag register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_int_ratio_1_definition =
    make_metric_definition<metric_rename_stall_int_ratio_1_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to GPR register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_pred_ratio_1_definition =
    make_metric_definition<metric_rename_stall_pred_ratio_1_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to predicate register rename availability",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rename_stall_vec_ratio_1_definition =
    make_metric_definition<metric_rename_stall_vec_ratio_1_processor_t>(
        10, "This metric measures the percentage of rename stall cycles due to vector register rename availability",
        "percent", metric_value_kind_t::percentage);

// The line break in the middle is part of the description and reaches whoever prints it.
constinit const metric_definition_t metric_backend_cme_backpressure_bound_0_definition =
    make_metric_definition<metric_backend_cme_backpressure_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the CME unit is busy\ndue to other "
        "reasons.",
        "percent", metric_value_kind_t::percentage);

// A test compares this text in full, including the break after "The", so rewording it or moving
// the break needs a matching change there.
constinit const metric_definition_t metric_backend_cme_busy_arb_bound_0_definition =
    make_metric_definition<metric_backend_cme_busy_arb_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend because a CME unit is busy. The\n"
        "instruction cannot be sent to the CME unit because it is waiting for arbitration.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_cme_cpu_bound_0_definition =
    make_metric_definition<metric_backend_cme_cpu_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the CME unit of the backend due to dependency\nto "
        "the other units of CPU for execution.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_core_cme_bound_0_definition =
    make_metric_definition<metric_backend_core_cme_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend due to the resource constraints to "
        "dispatch to the CME unit.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_backend_mem_cme_barrier_bound_0_definition =
    make_metric_definition<metric_backend_mem_cme_barrier_bound_0_processor_t>(
        10,
        "This metric is the percentage of total cycles stalled in the backend as the CME unit is busy\nbecause a CPU "
        "barrier waits for CME load/store transaction completion.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
