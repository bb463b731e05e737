/*
 * Defines metrics that turn event counts into percentages, most of them shares of the operations
 * counted by INST_SPEC. A processor class lists its events, and the operand numbers in its
 * template arguments are positions in that list, choosing which counts are added, subtracted or
 * divided by. make_metric_definition then ties the class to a description, a unit and a value kind
 * in a constant with a name of its own, while the class stays local to the anonymous namespace.
 * Reordering an event list therefore changes the formula unless the operand numbers move with it.
 */
#include "analysis/metrics/operation_mix_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::minus;
using detail::plus;
using detail::quotient_metric_processor_t;

// Each event code is written once, next to its name, and the lists below refer to the constant.
// They have to be constexpr because the event lists that hold them are. This one is the usual
// denominator.
constexpr detail::metric_event_t inst_spec{0x001B, "INST_SPEC"};
constexpr detail::metric_event_t op_retired{0x003A, "OP_RETIRED"};
// Denominator of the retired share alone; the other metrics divide by INST_SPEC or LDST_SPEC.
constexpr detail::metric_event_t op_spec{0x003B, "OP_SPEC"};
constexpr detail::metric_event_t ld_spec{0x0070, "LD_SPEC"};
constexpr detail::metric_event_t st_spec{0x0071, "ST_SPEC"};
// Plays two roles: numerator of the combined load and store share, and denominator of the two
// metrics that split memory operations into loads and stores.
constexpr detail::metric_event_t ldst_spec{0x0072, "LDST_SPEC"};
constexpr detail::metric_event_t dp_spec{0x0073, "DP_SPEC"};
constexpr detail::metric_event_t ase_spec{0x0074, "ASE_SPEC"};
constexpr detail::metric_event_t vfp_spec{0x0075, "VFP_SPEC"};
// The second branch metric uses this single count where the first adds BR_IMMED_SPEC and
// BR_INDIRECT_SPEC.
constexpr detail::metric_event_t pc_write_spec{0x0076, "PC_WRITE_SPEC"};
constexpr detail::metric_event_t crypto_spec{0x0077, "CRYPTO_SPEC"};
constexpr detail::metric_event_t br_immed_spec{0x0078, "BR_IMMED_SPEC"};
constexpr detail::metric_event_t br_indirect_spec{0x007A, "BR_INDIRECT_SPEC"};
constexpr detail::metric_event_t isb_spec{0x007C, "ISB_SPEC"};
constexpr detail::metric_event_t dsb_spec{0x007D, "DSB_SPEC"};
constexpr detail::metric_event_t dmb_spec{0x007E, "DMB_SPEC"};
constexpr detail::metric_event_t rc_ld_spec{0x0090, "RC_LD_SPEC"};
constexpr detail::metric_event_t rc_st_spec{0x0091, "RC_ST_SPEC"};
constexpr detail::metric_event_t fp_hp_spec{0x8014, "FP_HP_SPEC"};
constexpr detail::metric_event_t fp_sp_spec{0x8018, "FP_SP_SPEC"};
constexpr detail::metric_event_t fp_dp_spec{0x801C, "FP_DP_SPEC"};
constexpr detail::metric_event_t sve_spec{0x8056, "SVE_SPEC"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_branch_percentage_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(0), plus(1)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {br_immed_spec, br_indirect_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Needs two events instead of the three of the variant above, because one count stands for the
// branches: PC_WRITE_SPEC 150 over INST_SPEC 1000 gives 15.
class metric_branch_percentage_2_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {pc_write_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator is listed first here, so the numerator is operand 1: CRYPTO_SPEC 50 over
// INST_SPEC 2000 gives 2.5. Operand numbers copied from a class that lists its numerator first
// would turn the ratio upside down.
class metric_crypto_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, crypto_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// FP_HP_SPEC is operand 0 and INST_SPEC operand 1, so 30 over 1200 gives 2.5.
class metric_fp16_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {fp_hp_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The template arguments equal those of the half-precision class; the event list alone makes the
// two metrics differ.
class metric_fp32_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {fp_sp_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Unlike its two siblings it lists INST_SPEC first, so the operand numbers are swapped to keep the
// same ratio: FP_DP_SPEC 250 over INST_SPEC 1000 gives 25.
class metric_fp64_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, fp_dp_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Takes DSB_SPEC, operand 0, out of DP_SPEC, operand 1, before dividing. With DP_SPEC 500,
// DSB_SPEC 20 and INST_SPEC 1000 the result is 480 / 1000 * 100, which is 48.
class metric_integer_dp_percentage_0_processor_t final
    : public quotient_metric_processor_t<3, std::array{plus(1), minus(0)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<3> event_list{false, {dsb_spec, dp_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses DP_SPEC as it is, without the subtraction of the variant above: the same 500 over 1000
// gives 50 here, not 48. The two variants are therefore not interchangeable when results are
// compared.
class metric_integer_dp_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {dp_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Reads VFP_SPEC as one count. It does not add up the half, single and double precision events, so
// nothing here forces those three shares to sum to this one.
class metric_scalar_fp_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {vfp_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Covers what ASE_SPEC counts; SVE_SPEC has a metric of its own and is not added in here.
class metric_simd_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ase_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its denominator with the SIMD metric, so the two percentages relate to the same total and
// can be set side by side.
class metric_sve_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sve_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Relates loads to all of INST_SPEC: LD_SPEC 300 over 1200 gives 25. The load metric further down
// divides the same count by LDST_SPEC and gives a larger figure.
class metric_load_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ld_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same base as the load share: ST_SPEC 100 over INST_SPEC 1200 gives about 8.3.
class metric_store_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {st_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Reads the combined LDST_SPEC instead of adding LD_SPEC and ST_SPEC, which keeps the list at two
// events. The numerator is operand 1, as INST_SPEC comes first: 400 over 1200 gives about 33.3.
class metric_load_store_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is memory operations, not all operations: LD_SPEC 300 over LDST_SPEC 400 gives 75,
// whatever INST_SPEC is.
class metric_load_ls_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ld_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counterpart of the load metric above: ST_SPEC 100 over LDST_SPEC 400 gives 25. The two add up to
// 100 when LDST_SPEC equals the sum of both counts.
class metric_store_ls_percentage_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {st_spec, ldst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by INST_SPEC, not by LD_SPEC, so the result is a share of the whole mix and not of the
// loads: 12 over 1200 gives 1.
class metric_rc_ld_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {rc_ld_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Mirrors the metric above with RC_ST_SPEC, and likewise does not relate the count to ST_SPEC.
class metric_rc_st_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {rc_st_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The denominator sits in the middle of the list, at operand 2, and the other three positions are
// summed. With DMB_SPEC 5, DSB_SPEC 3, ISB_SPEC 2 and INST_SPEC 200 the result is 10 / 200 * 100,
// which is 5.
class metric_barrier_percentage_0_processor_t final
    : public quotient_metric_processor_t<4, std::array{plus(3), plus(1), plus(0)}, std::array{plus(2)}, 100> {
public:
    static constexpr metric_event_list_t<4> event_list{false, {dmb_spec, dsb_spec, inst_spec, isb_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Compares two counts of operations, retired against speculated, so INST_SPEC takes no part:
// OP_RETIRED 900 over OP_SPEC 1000 gives 90.
class metric_retired_ops_percent_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {op_retired, op_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes the compiler reject an initializer that is not constant, so static objects in
// other translation units can use the definitions whatever the initialization order.
constinit const metric_definition_t metric_branch_percentage_0_definition =
    make_metric_definition<metric_branch_percentage_0_processor_t>(
        8, "This metric measures branch operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

// Carries the same description as the first branch metric, so the text alone does not tell a
// reader which events were used.
constinit const metric_definition_t metric_branch_percentage_2_definition =
    make_metric_definition<metric_branch_percentage_2_processor_t>(
        8, "This metric measures branch operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_crypto_percentage_0_definition =
    make_metric_definition<metric_crypto_percentage_0_processor_t>(
        24, "This metric measures crypto operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

// The description is two adjacent literals that the compiler joins, so the space before the
// closing quote of the first must stay or two words run together.
constinit const metric_definition_t metric_fp16_percentage_0_definition =
    make_metric_definition<metric_fp16_percentage_0_processor_t>(
        24,
        "This metric measures half-precision floating point operations as a percentage of operations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_fp32_percentage_0_definition =
    make_metric_definition<metric_fp32_percentage_0_processor_t>(
        24,
        "This metric measures single-precision floating point operations as a percentage of operations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_fp64_percentage_0_definition =
    make_metric_definition<metric_fp64_percentage_0_processor_t>(
        24,
        "This metric measures double-precision floating point operations as a percentage of operations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

// Its description does not mention the subtraction of DSB_SPEC; the formula is visible in the
// processor class alone.
constinit const metric_definition_t metric_integer_dp_percentage_0_definition =
    make_metric_definition<metric_integer_dp_percentage_0_processor_t>(
        24, "This metric measures scalar integer operations as a percentage of operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Shares its wording with the variant above, so a change to one description has to be repeated in
// the other.
constinit const metric_definition_t metric_integer_dp_percentage_1_definition =
    make_metric_definition<metric_integer_dp_percentage_1_processor_t>(
        24, "This metric measures scalar integer operations as a percentage of operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_scalar_fp_percentage_0_definition =
    make_metric_definition<metric_scalar_fp_percentage_0_processor_t>(
        24,
        "This metric measures scalar floating point operations as a percentage of operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_simd_percentage_0_definition =
    make_metric_definition<metric_simd_percentage_0_processor_t>(
        24, "This metric measures advanced SIMD operations as a percentage of total operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_sve_percentage_0_definition =
    make_metric_definition<metric_sve_percentage_0_processor_t>(
        24, "This metric measures scalable vector operations as a percentage of operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Names all speculated operations as the base, which is what separates it from the load metric
// over LDST_SPEC below.
constinit const metric_definition_t metric_load_percentage_0_definition =
    make_metric_definition<metric_load_percentage_0_processor_t>(
        20, "This metric measures load operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_store_percentage_0_definition =
    make_metric_definition<metric_store_percentage_0_processor_t>(
        20, "This metric measures store operations as a percentage of operations speculatively executed.", "percent",
        metric_value_kind_t::percentage);

constinit const metric_definition_t metric_load_store_percentage_0_definition =
    make_metric_definition<metric_load_store_percentage_0_processor_t>(
        20, "This metric measures load and store operations as a percentage of operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// The text names load and store operations as the base, matching the LDST_SPEC denominator;
// changing one without the other would mislabel the result.
constinit const metric_definition_t metric_load_ls_percentage_1_definition =
    make_metric_definition<metric_load_ls_percentage_1_processor_t>(
        20, "This metric measures load operations as a percentage of load and store operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_store_ls_percentage_1_definition =
    make_metric_definition<metric_store_ls_percentage_1_processor_t>(
        20,
        "This metric measures store operations as a percentage of load and store operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Speaks of instructions where the neighbours say operations, yet the denominator is the same
// INST_SPEC.
constinit const metric_definition_t metric_rc_ld_percentage_0_definition =
    make_metric_definition<metric_rc_ld_percentage_0_processor_t>(
        20,
        "This metric measures memory-read instructions with acquire or acquirepc semantics as a percentage of "
        "instructions speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_rc_st_percentage_0_definition =
    make_metric_definition<metric_rc_st_percentage_0_processor_t>(
        20,
        "This metric measures memory-write instructions with release semantics as a percentage of instructions "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Instruction and data barriers in the text correspond to ISB_SPEC on one side and DSB_SPEC with
// DMB_SPEC on the other.
constinit const metric_definition_t metric_barrier_percentage_0_definition =
    make_metric_definition<metric_barrier_percentage_0_processor_t>(
        28,
        "This metric measures instruction and data barrier operations as a percentage of operations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

// The value falls as more speculated work is discarded: at 90, ten of every hundred speculated
// operations did not retire.
constinit const metric_definition_t metric_retired_ops_percent_0_definition =
    make_metric_definition<metric_retired_ops_percent_0_processor_t>(
        2, "This metric measures the percentage of operations speculatively executed that are subsequently retired",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
