/*
 * Turns one row of event counts into a percentage of pipeline slots, with the slots per cycle
 * settled at run time from an override or the CPU model. A processor class pairs an event_list
 * with an evaluate that reads the row by position in that list; the shared base maps the position
 * to a count and picks the slot count. The arithmetic runs on number_variant_t, so a zero divisor
 * or an unknown slot count ends in an empty cell instead of a made-up number. The definitions at
 * the end bind the classes to their group, description and unit.
 */
#include "analysis/metrics/top_down_metrics.h"

#include "metric_processor_support.h"

namespace corlith::analysis::metrics {

namespace {

using detail::cpu_cycles_event;
using detail::metric_event_list_t;
using detail::metric_indices_t;
using detail::row_operand;
using report::cell_value_t;
using report::number_variant_t;
using report::to_cell_value;

constexpr detail::metric_event_t op_retired{0x3A, "OP_RETIRED"};
constexpr detail::metric_event_t op_spec{0x3B, "OP_SPEC"};
constexpr detail::metric_event_t stall_slot_backend{0x3D, "STALL_SLOT_BACKEND"};
constexpr detail::metric_event_t stall_slot_frontend{0x3E, "STALL_SLOT_FRONTEND"};
constexpr detail::metric_event_t stall_slot{0x3F, "STALL_SLOT"};
// Enters both formulas that use it divided by cycles, not by cycles times slots, unlike the
// STALL_SLOT counts.
constexpr detail::metric_event_t stall_frontend_flush{0x8162, "STALL_FRONTEND_FLUSH"};

/// A processor of slot shares: keeps the CPU model's properties for the slot
/// count and the row positions of its events (the cycle counter first).
template <std::size_t N>
class slot_metric_processor_t : public i_metric_processor_t {
public:
    // Keeps the properties pointer without copying the model, so the model must outlive the
    // processor. Null is accepted and means that no model slot count is known.
    slot_metric_processor_t(const cpu_model_properties_t* properties, const metric_indices_t<N>& indices) noexcept
        : properties_(properties), indices_(indices) {}

protected:
    /// The slots per cycle: the override when given, otherwise the model's
    /// slot count, empty when the model has none.
    [[nodiscard]] number_variant_t slots(number_variant_t slot_override) const noexcept {
        // The override wins even when the model has a slot count of its own.
        if (!slot_override.is_empty()) {
            return slot_override;
        }
        // A null model and a slot count of zero are treated alike. The empty value then passes
        // through the product and the division, so evaluate gives an empty cell.
        if (properties_ == nullptr || properties_->slot_count == 0) {
            return {};
        }
        return static_cast<std::int64_t>(properties_->slot_count);
    }

    // Here i is a position in the derived class's event_list, not a column of the row; indices_
    // does the translation. It must be below N.
    [[nodiscard]] number_variant_t operand(std::span<const std::int64_t> row, std::size_t i) const noexcept {
        return row_operand(row, indices_[i]);
    }

private:
    const cpu_model_properties_t* properties_;
    metric_indices_t<N> indices_;
};

class metric_backend_bound_0_processor_t final : public slot_metric_processor_t<2> {
public:
    // evaluate reads these events by position, so a change of order here needs the same change in
    // its operand calls.
    static constexpr metric_event_list_t<2> event_list{true, {cpu_cycles_event, stall_slot_backend}};

    using slot_metric_processor_t::slot_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t slot_override) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t backend = operand(row, 1);
        const number_variant_t product = slots(slot_override) * cycles;
        // With 8 slots, 100 cycles and 200 stalled slots this is 200 / 800 = 0.25, reported as 25.
        const number_variant_t share = backend / product;
        return to_cell_value(share * 100);
    }
};

// Adds two losses: the part of the busy slots whose operations did not retire, and the share of
// cycles counted as frontend flush.
class metric_bad_speculation_0_processor_t final : public slot_metric_processor_t<5> {
public:
    static constexpr metric_event_list_t<5> event_list{
        true, {cpu_cycles_event, op_retired, stall_slot, op_spec, stall_frontend_flush}};

    using slot_metric_processor_t::slot_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t slot_override) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t retired = operand(row, 1);
        const number_variant_t stalled = operand(row, 2);
        const number_variant_t speculated = operand(row, 3);
        const number_variant_t flushed = operand(row, 4);
        // Already scaled to percent here, which is why the last line adds it outside the
        // multiplication by 100.
        const number_variant_t flush_share = (flushed / cycles) * 100;
        // The fraction of speculated operations that did not retire. With OP_SPEC at zero there is
        // no ratio, and the whole metric becomes empty.
        const number_variant_t lost_share = 1 - (retired / speculated);
        const number_variant_t product = slots(slot_override) * cycles;
        const number_variant_t busy_share = 1 - (stalled / product);
        // With 8 slots, 100 cycles, 60 of 80 operations retired, 400 stalled slots and 5 flush
        // cycles: busy 0.5, lost 0.25, so 12.5 + 5 = 17.5.
        return to_cell_value(((busy_share * lost_share) * 100) + flush_share);
    }
};

// Takes out of the frontend stalls the same flush share that metric_bad_speculation_0_processor_t
// adds, so for equal counts the flush cycles move from one metric to the other and are not charged
// twice.
class metric_frontend_bound_0_processor_t final : public slot_metric_processor_t<3> {
public:
    static constexpr metric_event_list_t<3> event_list{
        true, {cpu_cycles_event, stall_slot_frontend, stall_frontend_flush}};

    using slot_metric_processor_t::slot_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t slot_override) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t frontend = operand(row, 1);
        const number_variant_t flushed = operand(row, 2);
        const number_variant_t flush_share = flushed / cycles;
        const number_variant_t product = slots(slot_override) * cycles;
        const number_variant_t stall_share = frontend / product;
        // Both shares are still fractions here and are scaled together: 400 stalls over 800 slots
        // less 10 flushes over 100 cycles gives (0.5 - 0.1) * 100 = 40. The result is not clamped,
        // so it drops below zero when the flush share is the larger one.
        return to_cell_value((stall_share - flush_share) * 100);
    }
};

class metric_retiring_1_processor_t final : public slot_metric_processor_t<4> {
public:
    static constexpr metric_event_list_t<4> event_list{true, {cpu_cycles_event, op_retired, stall_slot, op_spec}};

    using slot_metric_processor_t::slot_metric_processor_t;

    [[nodiscard]] cell_value_t evaluate(std::span<const std::int64_t> row,
                                        number_variant_t slot_override) const override {
        const number_variant_t cycles = operand(row, 0);
        const number_variant_t retired = operand(row, 1);
        const number_variant_t stalled = operand(row, 2);
        const number_variant_t speculated = operand(row, 3);
        const number_variant_t retired_share = retired / speculated;
        const number_variant_t product = cycles * slots(slot_override);
        // The same busy share as in metric_bad_speculation_0_processor_t. There it is multiplied
        // by the operations lost, here by those retired, so the two products add up to the busy
        // share.
        const number_variant_t busy_share = 1 - (stalled / product);
        // With busy 0.5 and 60 of 80 operations retired this is 0.5 * 0.75 * 100 = 37.5.
        return to_cell_value((busy_share * retired_share) * 100);
    }
};

}  // namespace

// constinit makes the compiler reject an initializer that needs run-time code, so the definition
// is complete before any dynamic initialization runs. The unit goes with evaluate, which already
// multiplies by 100.
constinit const metric_definition_t metric_backend_bound_0_definition =
    detail::make_metric_definition<metric_backend_bound_0_processor_t>(
        6,
        "This metric is the percentage of total slots that were stalled due to resource constraints in the backend "
        "of the processor.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_bad_speculation_0_definition =
    detail::make_metric_definition<metric_bad_speculation_0_processor_t>(
        3,
        "This metric is the percentage of total slots that executed operations and didn't retire due to a pipeline "
        "flush.\nThis indicates cycles that were utilized but inefficiently.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_frontend_bound_0_definition =
    detail::make_metric_definition<metric_frontend_bound_0_processor_t>(
        4,
        "This metric is the percentage of total slots that were stalled due to resource constraints in the "
        "frontend of the processor.",
        "percent", metric_value_kind_t::percentage);

constinit const metric_definition_t metric_retiring_1_definition =
    detail::make_metric_definition<metric_retiring_1_processor_t>(
        2,
        "This metric is the percentage of total slots that retired operations, which indicates cycles that were "
        "utilized efficiently.",
        "percent", metric_value_kind_t::percentage);

}  // namespace corlith::analysis::metrics
