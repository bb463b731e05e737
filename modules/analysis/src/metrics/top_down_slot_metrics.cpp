/*
 * Computes the same kind of slot percentages with the slots per cycle, the stall adjustment and
 * the misprediction penalty fixed as template arguments. Three class templates cover retiring, bad
 * speculation and the two bound metrics; their evaluate methods read counts by event_list
 * position, pass them to stalled_share and branch_term, and scale the combined result by 100.
 * Neither the slot override nor the CPU model takes part. The aliases choose the constants for
 * twelve variants, and percent_definition turns them into the exported definitions.
 */
#include "analysis/metrics/top_down_slot_metrics.h"

#include <string_view>

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::indexed_metric_processor_t;
using detail::make_metric_definition;
using detail::metric_event_list_t;
using report::cell_value_t;
using report::number_variant_t;
using report::to_cell_value;

constexpr detail::metric_event_t br_mis_pred{0x10, "BR_MIS_PRED"};
constexpr detail::metric_event_t op_retired{0x3A, "OP_RETIRED"};
constexpr detail::metric_event_t op_spec{0x3B, "OP_SPEC"};
// This constant and stall_slot_frontend are passed to bound_processor_t as reference template
// arguments, which requires objects with static storage duration, not temporaries or locals.
constexpr detail::metric_event_t stall_slot_backend{0x3D, "STALL_SLOT_BACKEND"};
constexpr detail::metric_event_t stall_slot_frontend{0x3E, "STALL_SLOT_FRONTEND"};
constexpr detail::metric_event_t stall_slot{0x3F, "STALL_SLOT"};

/// Whether a stall count is taken as it is or less one slot per cycle.
enum class stall_adjust_t { none, less_one_slot_per_cycle };

/// How a branch misprediction is charged: `per_cycle` is
/// BR_MIS_PRED ÷ CPU_CYCLES; otherwise BR_MIS_PRED × (P ÷ CPU_CYCLES), the
/// constant divided first (which decides integer versus double).
inline constexpr std::int64_t per_cycle = 0;

/// X ÷ (CPU_CYCLES × S), with X the stall count, adjusted as asked.
number_variant_t stalled_share(number_variant_t stalled, number_variant_t cycles, std::int64_t slots,
                               stall_adjust_t adjust) {
    // One slot per cycle equals the cycle count itself, so subtracting cycles is the whole
    // adjustment. With 30 stalls, 10 cycles and 5 slots the share falls from 30 / 50 = 0.6 to 20 /
    // 50 = 0.4.
    const number_variant_t count = adjust == stall_adjust_t::none ? stalled : stalled - cycles;
    // The slot counts in use are 5 and 8, so the divisor is zero just when the cycle count is, and
    // the share is then empty.
    return count / (cycles * number_variant_t{slots});
}

number_variant_t branch_term(number_variant_t mispredicted, number_variant_t cycles, std::int64_t penalty) {
    // Zero is a selector here, not a free misprediction. A penalty of 1 would not be a full
    // substitute: 10 / 10 stays the integer 1, while 10 * (1 / 10) passes through 0.1 and becomes
    // a double.
    if (penalty == per_cycle) {
        return mispredicted / cycles;
    }
    // Keep the parentheses: 10 * (4 / 5) goes through 0.8 and gives a double, where (10 * 4) / 5
    // would give the integer 8. The kind of the result reaches the cell, and the worked rows check
    // it.
    return mispredicted * (number_variant_t{penalty} / cycles);
}

// Slot order of every class: CPU_CYCLES (the cycle counter) first.

/// 100 × ((OP_RETIRED ÷ OP_SPEC) × (1 − stalled share)).
template <std::int64_t Slots, stall_adjust_t Adjust>
class retiring_processor_t final : public indexed_metric_processor_t<4> {
public:
    // OP_SPEC sits at position 3, after STALL_SLOT, so the retired ratio below divides operand 1
    // by operand 3.
    static constexpr metric_event_list_t<4> event_list{true, {cpu_cycles_event, op_retired, stall_slot, op_spec}};
    using indexed_metric_processor_t::indexed_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t /*slot_override*/) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t busy = 1 - stalled_share(operand(row, 2), cycles, Slots, Adjust);
        // Empty when OP_SPEC is zero, which empties the cell even if the stall counts are usable.
        const number_variant_t retired = operand(row, 1) / operand(row, 3);
        return to_cell_value(100 * (retired * busy));
    }
};

/// 100 × ((1 − OP_RETIRED ÷ OP_SPEC) × (1 − stalled share) + branch term).
template <std::int64_t Slots, stall_adjust_t Adjust, std::int64_t Penalty>
class bad_speculation_processor_t final : public indexed_metric_processor_t<5> {
public:
    static constexpr metric_event_list_t<5> event_list{
        true, {cpu_cycles_event, op_retired, stall_slot, op_spec, br_mis_pred}};
    using indexed_metric_processor_t::indexed_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t /*slot_override*/) const override {
        const number_variant_t cycles = operand(row, 0);
        // Position 4, the last in the list, holds the mispredictions. This term depends on neither
        // the slot count nor the stall adjustment.
        const number_variant_t branches = branch_term(operand(row, 4), cycles, Penalty);
        const number_variant_t busy = 1 - stalled_share(operand(row, 2), cycles, Slots, Adjust);
        const number_variant_t lost = 1 - (operand(row, 1) / operand(row, 3));
        // With 5 slots, no adjustment and penalty 4, take 20 cycles, 50 stalls, 30 of 40
        // operations retired and 1 misprediction: lost 0.25, busy 0.5, branches 0.2, so 100 *
        // (0.125 + 0.2) = 32.5.
        return to_cell_value(100 * ((lost * busy) + branches));
    }
};

/// 100 × (stalled share − branch term), for the frontend or the backend.
template <const detail::metric_event_t& Stall, std::int64_t Slots, stall_adjust_t Adjust, std::int64_t Penalty>
class bound_processor_t final : public indexed_metric_processor_t<3> {
public:
    // Stall at position 1 is all that separates a frontend instance from a backend one; the
    // formula is shared.
    static constexpr metric_event_list_t<3> event_list{true, {cpu_cycles_event, Stall, br_mis_pred}};
    using indexed_metric_processor_t::indexed_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t /*slot_override*/) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t share = stalled_share(operand(row, 1), cycles, Slots, Adjust);
        // With 5 slots and penalty 3, 50 stalls in 20 cycles and 2 mispredictions give 100 * (0.5
        // - 0.3) = 20. A branch term above the stall share makes the result negative, and it is
        // reported that way.
        return to_cell_value(100 * (share - branch_term(operand(row, 2), cycles, Penalty)));
    }
};

using metric_retiring_0_processor_t = retiring_processor_t<5, stall_adjust_t::none>;
using metric_retiring_2_processor_t = retiring_processor_t<5, stall_adjust_t::less_one_slot_per_cycle>;
using metric_retiring_3_processor_t = retiring_processor_t<8, stall_adjust_t::none>;
using metric_bad_speculation_1_processor_t = bad_speculation_processor_t<5, stall_adjust_t::less_one_slot_per_cycle, 4>;
using metric_bad_speculation_2_processor_t = bad_speculation_processor_t<5, stall_adjust_t::none, 4>;
using metric_bad_speculation_3_processor_t = bad_speculation_processor_t<8, stall_adjust_t::none, 4>;
using metric_frontend_bound_1_processor_t =
    bound_processor_t<stall_slot_frontend, 5, stall_adjust_t::less_one_slot_per_cycle, per_cycle>;
using metric_frontend_bound_2_processor_t = bound_processor_t<stall_slot_frontend, 5, stall_adjust_t::none, per_cycle>;
using metric_frontend_bound_3_processor_t = bound_processor_t<stall_slot_frontend, 8, stall_adjust_t::none, 4>;
using metric_frontend_bound_4_processor_t = bound_processor_t<stall_slot_frontend, 8, stall_adjust_t::none, per_cycle>;
using metric_backend_bound_1_processor_t = bound_processor_t<stall_slot_backend, 5, stall_adjust_t::none, 3>;
using metric_backend_bound_2_processor_t = bound_processor_t<stall_slot_backend, 8, stall_adjust_t::none, 3>;

// These views refer to string literals, so the text stays valid for the whole run.
constexpr std::string_view retiring_description =
    "This metric is the percentage of total slots that retired operations, which indicates cycles that were "
    "utilized efficiently.";
constexpr std::string_view bad_speculation_description =
    "This metric is the percentage of total slots that executed operations and didn't retire due to a pipeline "
    "flush.\nThis indicates cycles that were utilized but inefficiently.";
constexpr std::string_view frontend_bound_description =
    "This metric is the percentage of total slots that were stalled due to resource constraints in the frontend of "
    "the processor.";
constexpr std::string_view backend_bound_description =
    "This metric is the percentage of total slots that were stalled due to resource constraints in the backend of "
    "the processor.";

// Processor cannot be deduced from the arguments and must be named at the call. Nothing ties the
// group or the description to the processor, so the caller has to match them. It is constexpr
// because the constinit definitions below need a constant initializer.
template <typename Processor>
constexpr metric_definition_t percent_definition(std::uint8_t group, std::string_view description) {
    return make_metric_definition<Processor>(group, description, "percent", metric_value_kind_t::percentage);
}

}  // namespace

// The retiring variants differ in slots and adjustment. For 10 cycles, 30 stalls and 3 of 4
// operations retired, variant 0 gives 30, variant 2 gives 45 and variant 3 gives 46.875.
constinit const metric_definition_t metric_retiring_0_definition =
    percent_definition<metric_retiring_0_processor_t>(2, retiring_description);
constinit const metric_definition_t metric_retiring_2_definition =
    percent_definition<metric_retiring_2_processor_t>(2, retiring_description);
constinit const metric_definition_t metric_retiring_3_definition =
    percent_definition<metric_retiring_3_processor_t>(2, retiring_description);
// For the same counts and 1 misprediction, the branch term is 4 / 10 = 0.4 in all three variants,
// and the results are 55, 50 and 55.625.
constinit const metric_definition_t metric_bad_speculation_1_definition =
    percent_definition<metric_bad_speculation_1_processor_t>(3, bad_speculation_description);
constinit const metric_definition_t metric_bad_speculation_2_definition =
    percent_definition<metric_bad_speculation_2_processor_t>(3, bad_speculation_description);
constinit const metric_definition_t metric_bad_speculation_3_definition =
    percent_definition<metric_bad_speculation_3_processor_t>(3, bad_speculation_description);
constinit const metric_definition_t metric_frontend_bound_1_definition =
    percent_definition<metric_frontend_bound_1_processor_t>(4, frontend_bound_description);
constinit const metric_definition_t metric_frontend_bound_2_definition =
    percent_definition<metric_frontend_bound_2_processor_t>(4, frontend_bound_description);
constinit const metric_definition_t metric_frontend_bound_3_definition =
    percent_definition<metric_frontend_bound_3_processor_t>(4, frontend_bound_description);
constinit const metric_definition_t metric_frontend_bound_4_definition =
    percent_definition<metric_frontend_bound_4_processor_t>(4, frontend_bound_description);
// Both backend variants charge 3 per misprediction and differ in slots: 30 stalls in 10 cycles
// with 1 misprediction give 30 with 5 slots and 7.5 with 8.
constinit const metric_definition_t metric_backend_bound_1_definition =
    percent_definition<metric_backend_bound_1_processor_t>(6, backend_bound_description);
constinit const metric_definition_t metric_backend_bound_2_definition =
    percent_definition<metric_backend_bound_2_processor_t>(6, backend_bound_description);

}  // namespace corlith::analysis::metrics
