/*
 * Defines percentage metrics for matrix (SME), streaming and predicated vector work, each as one
 * event count divided by another and multiplied by 100. A processor class binds two events to the
 * numerator and the denominator at compile time, and a definition further down pairs that class
 * with its text and unit. The classes are local to this source file, so the definitions are the
 * way in from outside. The ratios nest: a count that is the numerator of one metric is often the
 * base of the next, so a percentage has meaning only together with its base.
 */
#include "analysis/metrics/sve_sme_metrics.h"

#include <array>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::make_metric_definition;
using detail::metric_event_list_t;
using detail::plus;
using detail::quotient_metric_processor_t;

// The widest base in use here, counting operations of all kinds. The SME, streaming and predicate
// shares divide by it; the finer breakdowns divide by one of those narrower counts instead.
constexpr detail::metric_event_t inst_spec{0x001B, "INST_SPEC"};
// Numerator of the streaming share and base of the streaming breakdowns. A wrong code here would
// therefore distort the whole streaming group and not just one metric.
constexpr detail::metric_event_t ssve_inst_spec{0x3219, "SSVE_INST_SPEC"};
// A count of its own for loads and stores together. The combined metric reads it directly and does
// not add the two events that follow.
constexpr detail::metric_event_t ssve_ldst_spec{0x321B, "SSVE_LDST_SPEC"};
constexpr detail::metric_event_t ssve_ld_spec{0x321C, "SSVE_LD_SPEC"};
constexpr detail::metric_event_t ssve_st_spec{0x321D, "SSVE_ST_SPEC"};
constexpr detail::metric_event_t ssve_int_spec{0x321F, "SSVE_INT_SPEC"};
constexpr detail::metric_event_t ssve_fp_spec{0x3220, "SSVE_FP_SPEC"};
// Its code lies well apart from the other streaming events, so it cannot be found by counting on
// from its neighbours.
constexpr detail::metric_event_t ssve_slow_instr{0x32A4, "SSVE_SLOW_INSTR"};
// This and the floating-point counterpart below are read as events in their own right. The "other"
// shares are not worked out as what remains after the named categories.
constexpr detail::metric_event_t sme_int_other_spec{0x32AF, "SME_INT_OTHER_SPEC"};
constexpr detail::metric_event_t sme_fp_other_spec{0x32B0, "SME_FP_OTHER_SPEC"};
// Base of the empty, full and partial shares, and numerator of the predicate share over inst_spec.
constexpr detail::metric_event_t sve_pred_spec{0x8074, "SVE_PRED_SPEC"};
constexpr detail::metric_event_t sve_pred_empty_spec{0x8075, "SVE_PRED_EMPTY_SPEC"};
constexpr detail::metric_event_t sve_pred_full_spec{0x8076, "SVE_PRED_FULL_SPEC"};
constexpr detail::metric_event_t sve_pred_partial_spec{0x8077, "SVE_PRED_PARTIAL_SPEC"};
// Links two levels: numerator over sme_inst_spec, then base for the add/subtract, multiply-add,
// dot product, outer product and "other" shares.
constexpr detail::metric_event_t sme_fp_spec{0x8352, "SME_FP_SPEC"};
// Numerator of the SME share of all operations and base of the split into floating-point and
// integer work.
constexpr detail::metric_event_t sme_inst_spec{0x835E, "SME_INST_SPEC"};
constexpr detail::metric_event_t sme_fp_addsub_spec{0x8370, "SME_FP_ADDSUB_SPEC"};
constexpr detail::metric_event_t sme_fp_fma_spec{0x8372, "SME_FP_FMA_SPEC"};
constexpr detail::metric_event_t sme_fp_dot_spec{0x8374, "SME_FP_DOT_SPEC"};
constexpr detail::metric_event_t sme_fp_mopa_spec{0x8376, "SME_FP_MOPA_SPEC"};
// The integer twin of sme_fp_spec, with a shorter breakdown below it: dot product, outer product
// and "other".
constexpr detail::metric_event_t sme_int_spec{0x8378, "SME_INT_SPEC"};
constexpr detail::metric_event_t sme_int_dot_spec{0x837C, "SME_INT_DOT_SPEC"};
constexpr detail::metric_event_t sme_int_mopa_spec{0x837E, "SME_INT_MOPA_SPEC"};
// The one event here that is set against cycles and not against a count of operations.
constexpr detail::metric_event_t za_active_cycles{0x8380, "ZA_ACTIVE_CYCLES"};

// Each class: (numerator ÷ denominator) × scale, with the operands numbered
// in the order of its events.

class metric_sme_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {inst_spec, sme_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The index in plus() is a position in event_list. The numerator comes first here, so the indices
// are the reverse of those in the class above, where inst_spec leads. With 30 streaming operations
// out of 120 the result is 30 / 120 × 100 = 25. Reordering the events without swapping the indices
// would still compile and give 400.
class metric_streaming_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_inst_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base is the streaming count, not all operations. If 200 of 1000 operations are streaming and
// 50 of those are floating-point, this gives 25 and the streaming share gives 20; the share of all
// operations is the product of the two, 5 percent.
class metric_streaming_fp_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_fp_spec, ssve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Uses the same base as the floating-point share, so the two can be compared directly. Each has
// its own event, and no code here makes them add up to 100.
class metric_streaming_int_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_int_spec, ssve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Counts loads alone: 40 loads among 200 streaming operations give 20.
class metric_streaming_ld_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_ld_spec, ssve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Reads the combined event, which keeps the metric at two operands and lets it be built without
// the separate load and store events. Its value is thus measured independently of the load share
// and the store share.
class metric_streaming_ls_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_ldst_spec, ssve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Shares its base with the load metric. With 200 streaming operations, 10 stores give 5 next to
// the 20 that 40 loads give.
class metric_streaming_st_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_st_spec, ssve_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base leads the list here, unlike in the streaming classes above, so the numerator is
// plus(1). Copying a neighbour's template arguments onto this event order would turn 20 slow out
// of 200 from 10 into 1000.
class metric_streaming_slow_inst_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {ssve_inst_spec, ssve_slow_instr}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Sets the scale for the three predicate metrics below: they divide by this numerator, so their
// percentages are parts of this share and not of all operations.
class metric_sve_predicate_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sve_pred_spec, inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// With 400 predicated operations of which 40 have an empty predicate, the result is 10, however
// many operations without predicates ran beside them.
class metric_sve_predicate_empty_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sve_pred_empty_spec, sve_pred_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Continuing with 400 predicated operations, 300 with a full predicate give 75.
class metric_sve_predicate_full_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sve_pred_full_spec, sve_pred_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Taken from an event of its own, not as 100 minus the empty and full shares. In the running
// example 60 partial ones out of 400 give 15, and the three add up to 100 just because 40, 300 and
// 60 happen to add up to 400.
class metric_sve_predicate_partial_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sve_pred_partial_spec, sve_pred_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The leading flag is true in this list and false in the others of this file, and this is also the
// one list that holds detail::cpu_cycles_event. The two belong together, so a new metric over
// cycles should take this class as its model. The cycle count is operand 0 and serves as base: 250
// active cycles out of 1000 give 25.
class metric_za_active_cycles_ratio_1_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{true, {detail::cpu_cycles_event, za_active_cycles}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Divides by sme_inst_spec, the numerator of the SME share, and so describes the make-up of the
// SME work and says nothing of how much of it there was. 50 out of 80 give 62.5.
class metric_za_fp_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_spec, sme_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Measured over the same base as the floating-point share; 20 out of 80 give 25. Operations that
// neither event counts appear in neither result, so the pair need not reach 100.
class metric_za_int_op_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_int_spec, sme_inst_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// One level further down: the base is the floating-point count, not all SME work. 10 additions or
// subtractions among 50 floating-point operations give 20, whereas over 80 SME operations they
// would be 12.5.
class metric_za_fp_addsub_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_addsub_spec, sme_fp_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// From here the base is listed first and the numerator second, the opposite of the add/subtract
// class. The result is still part over whole: 5 dot products among 50 give 5 / 50 × 100 = 10.
class metric_za_fp_dot_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_spec, sme_fp_dot_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Same operand order as the dot product class, with the base at position 0. 25 among 50
// floating-point operations give 50.
class metric_za_fp_fma_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_spec, sme_fp_fma_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Keeps the base at position 0 as well. Because it shares sme_fp_spec with its siblings, a row
// where 5 of 50 are outer products gives 10, on the same scale as the other floating-point shares.
class metric_za_fp_mopa_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_spec, sme_fp_mopa_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Returns to numerator first, so the indices are swapped against the class above. It reads its own
// event instead of subtracting the siblings, so it can be built even where their events are not
// captured.
class metric_za_fp_other_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(0)}, std::array{plus(1)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_fp_other_spec, sme_fp_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// The base changes to sme_int_spec, so integer and floating-point dot product shares are not on a
// common scale: 5 among 20 integer operations give 25, while 5 among 50 floating-point ones give
// 10.
class metric_za_int_dot_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_int_spec, sme_int_dot_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Mirrors the floating-point outer product class over the integer base; 10 among 20 give 50.
class metric_za_int_mopa_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_int_spec, sme_int_mopa_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

// Lists the base first, whereas the floating-point "other" class lists it second. The two cannot
// be turned into each other by exchanging event names alone; the plus() indices have to change as
// well.
class metric_za_int_other_percentage_0_processor_t final
    : public quotient_metric_processor_t<2, std::array{plus(1)}, std::array{plus(0)}, 100> {
public:
    static constexpr metric_event_list_t<2> event_list{false, {sme_int_spec, sme_int_other_spec}};
    using quotient_metric_processor_t::quotient_metric_processor_t;
};

}  // namespace

// constinit makes the compiler reject an initializer that needs run-time work, so these objects
// are complete before any dynamic initialization in the program and code that runs that early may
// read them. A const at namespace scope also has internal linkage unless it was declared extern
// before, so the name must match its declaration for other source files to link to it.
constinit const metric_definition_t metric_sme_percentage_0_definition =
    make_metric_definition<metric_sme_percentage_0_processor_t>(
        24,
        "This metric measures Scalable Matrix extension data processing operations as a percentage\nof operations "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// The description carries its own line breaks as \n, while the breaks between the quoted pieces
// vanish when the compiler joins them. Rewrapping the source is harmless as long as the space at
// the end of a piece is kept.
constinit const metric_definition_t metric_streaming_op_percentage_0_definition =
    make_metric_definition<metric_streaming_op_percentage_0_processor_t>(
        24,
        "This metric measures streaming operations as a percentage of operations speculatively executed.\nStreaming "
        "operations include Advanced SIMD, Scalable vector or\nor Scalable Matrix extension data processing when the "
        "CPU is in streaming\nmode.",
        "percent", metric_value_kind_t::percentage);

// Pairs the text with the class by template argument alone. The compiler cannot tell whether they
// belong together, so after copying a definition check the class, the name and the wording as a
// set.
constinit const metric_definition_t metric_streaming_fp_op_percentage_0_definition =
    make_metric_definition<metric_streaming_fp_op_percentage_0_processor_t>(
        24,
        "This metric measures streaming floating point operations as a percentage of streaming\noperations "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_streaming_int_op_percentage_0_definition =
    make_metric_definition<metric_streaming_int_op_percentage_0_processor_t>(
        24,
        "This metric measures streaming integer operations as a percentage of streaming\noperations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_streaming_ld_op_percentage_0_definition = make_metric_definition<
    metric_streaming_ld_op_percentage_0_processor_t>(
    24,
    "This metric measures streaming load operations as a percentage of streaming\noperations speculatively executed.",
    "percent", metric_value_kind_t::percentage);

// The wording covers loads and stores because the class behind it reads the combined event.
// Replacing that event with one of the two single ones would make the text untrue without any
// error.
constinit const metric_definition_t metric_streaming_ls_op_percentage_0_definition =
    make_metric_definition<metric_streaming_ls_op_percentage_0_processor_t>(
        24,
        "This metric measures streaming load and store operations as a percentage of streaming\noperations "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_streaming_st_op_percentage_0_definition = make_metric_definition<
    metric_streaming_st_op_percentage_0_processor_t>(
    24,
    "This metric measures streaming store operations as a percentage of streaming\noperations speculatively executed.",
    "percent", metric_value_kind_t::percentage);

// The unit "percent" and the percentage kind rest on the factor of 100 in the processor class. If
// that factor changed, the numbers would no longer fit the label given here.
constinit const metric_definition_t metric_streaming_slow_inst_percentage_0_definition = make_metric_definition<
    metric_streaming_slow_inst_percentage_0_processor_t>(
    24,
    "This metric measures streaming slow instructions as a percentage of streaming\noperations speculatively executed.",
    "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_sve_predicate_percentage_0_definition =
    make_metric_definition<metric_sve_predicate_percentage_0_processor_t>(
        24,
        "This metric measures scalable vector operations with predicates as a percentage of operations speculatively "
        "executed.",
        "percent", metric_value_kind_t::percentage);

// The text names predicated operations as the whole, which matches sve_pred_spec as the
// denominator. A reader who wants the share of all operations has to combine it with the predicate
// percentage.
constinit const metric_definition_t metric_sve_predicate_empty_percentage_0_definition =
    make_metric_definition<metric_sve_predicate_empty_percentage_0_processor_t>(
        24,
        "This metric measures scalable vector operations with no active predicates as a percentage of sve predicated "
        "operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_sve_predicate_full_percentage_0_definition =
    make_metric_definition<metric_sve_predicate_full_percentage_0_processor_t>(
        24,
        "This metric measures scalable vector operations with all active predicates as a percentage of sve predicated "
        "operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_sve_predicate_partial_percentage_0_definition =
    make_metric_definition<metric_sve_predicate_partial_percentage_0_processor_t>(
        24,
        "This metric measures scalable vector operations with at least one active predicates as a percentage of sve "
        "predicated operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Although the name says ratio, the value is scaled by 100 like the others, so ZA enabled for a
// quarter of the cycles reads 25 and not 0.25. The first argument is 27 where the other
// definitions in this file pass 24, so take care when copying in either direction.
constinit const metric_definition_t metric_za_active_cycles_ratio_1_definition =
    make_metric_definition<metric_za_active_cycles_ratio_1_processor_t>(
        27,
        "This metric is measures the ratio of cycles when PSTATE.ZA was enabled\nto the total number of CPU cycles.",
        "percent", metric_value_kind_t::percentage);

// The text limits the base to SME operations, in line with sme_inst_spec in the class; the result
// is not a share of all operations executed.
constinit const metric_definition_t metric_za_fp_op_percentage_0_definition =
    make_metric_definition<metric_za_fp_op_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point operations and used ZA arrays as a percentage of\nall "
        "the SME operations speculatively executed that used ZA array.\nZA arrays are required for instructions that "
        "required PSTATE.ZA to be set.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_za_int_op_percentage_0_definition =
    make_metric_definition<metric_za_int_op_percentage_0_processor_t>(
        24,
        "This metric measures SME integer operations that used ZA arrays as a percentage of\nall the SME operations "
        "speculatively executed that used ZA array.\nZA arrays are required for instructions that required PSTATE.ZA "
        "to be set.",
        "percent", metric_value_kind_t::percentage);

// Here the base narrows to floating-point ZA operations. The value can be high in a program that
// runs hardly any SME code, so it is best read after the SME share and the floating-point share.
constinit const metric_definition_t metric_za_fp_addsub_percentage_0_definition =
    make_metric_definition<metric_za_fp_addsub_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point addition or subtraction operations\nthat used ZA "
        "arrays as a percentage of all the SME floating point ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_za_fp_dot_percentage_0_definition =
    make_metric_definition<metric_za_fp_dot_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point dot product operations that used ZA arrays as "
        "a\npercentage of all the SME floating point ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_za_fp_fma_percentage_0_definition =
    make_metric_definition<metric_za_fp_fma_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point multiply-add, multiply-add long, multiply-subtract "
        "and\nmultiply-subtract long operations that used ZA arrays as a percentage of\nall the SME floating point ZA "
        "operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Worded after the other texts of the floating-point ZA shares.
constinit const metric_definition_t metric_za_fp_mopa_percentage_0_definition =
    make_metric_definition<metric_za_fp_mopa_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point outer product and accumulate, or outer product and "
        "subtract operations that used ZA arrays as a percentage of\nall the SME floating point ZA operations "
        "speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// "Not counted in any other category" describes what the event itself counts. No step subtracts
// the named categories, so the floating-point shares are not forced to total 100.
constinit const metric_definition_t metric_za_fp_other_percentage_0_definition =
    make_metric_definition<metric_za_fp_other_percentage_0_processor_t>(
        24,
        "This metric measures SME/SVE classified floating point operations that used ZA arrays not\ncounted in any "
        "other category as a percentage of\nall the SME floating point ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// The first of the shares over integer ZA operations; its base is the numerator of
// metric_za_int_op_percentage_0_definition.
constinit const metric_definition_t metric_za_int_dot_percentage_0_definition =
    make_metric_definition<metric_za_int_dot_percentage_0_processor_t>(
        24,
        "This metric measures SME integer dot product operations that used ZA arrays as a percentage of\nall the SME "
        "integer ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_za_int_mopa_percentage_0_definition =
    make_metric_definition<metric_za_int_mopa_percentage_0_processor_t>(
        24,
        "This metric measures SME integer outer product and accumulate, or outer\nproduct and subtract operations that "
        "used ZA arrays as a percentage of\nall the SME integer ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

// Completes the integer breakdown with an event of its own, so it stays available when the dot
// product or outer product events are absent.
constinit const metric_definition_t metric_za_int_other_percentage_0_definition =
    make_metric_definition<metric_za_int_other_percentage_0_processor_t>(
        24,
        "This metric measures SME integer operations that used ZA arrays not\ncounted in any other category as a "
        "percentage of\nall the SME integer ZA operations speculatively executed.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
