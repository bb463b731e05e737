#pragma once

// What the processor classes share: their event lists, the resolution of
// those events to row positions, event naming, and the reading of operands
// from a row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "analysis/cells/number_variant.h"
#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics::detail {

using report::number_variant_t;

/// One PMU event that a formula reads: its number and the name that event
/// naming answers.
struct metric_event_t {
    std::uint64_t code = 0;
    std::string_view name;
};

inline constexpr metric_event_t cpu_cycles_event{0x11, "CPU_CYCLES"};

/// A class's events in resolution order, which is also the order of the
/// processor's positions. With `uses_cycle_counter` the first event is
/// CPU_CYCLES, resolved through the capture's cycle counter key rather than
/// the lookup.
template <std::size_t N>
struct metric_event_list_t {
    bool uses_cycle_counter = false;
    std::array<metric_event_t, N> events{};
};

template <std::size_t N>
using metric_indices_t = std::array<std::uint64_t, N>;

/// The row position of every event of `list`, in order, or nothing at the
/// first event that the lookup does not know or whose key `columns` lacks;
/// later events are not asked for.
template <std::size_t N>
[[nodiscard]] std::optional<metric_indices_t<N>> resolve_metric_events(const metric_event_list_t<N>& list,
                                                                       const i_metric_code_lookup_t& lookup,
                                                                       const counter_key_columns_t& columns,
                                                                       std::uint32_t cycle_counter_key) {
    metric_indices_t<N> indices{};
    for (std::size_t i = 0; i < N; ++i) {
        std::uint32_t key = cycle_counter_key;
        if (i != 0 || !list.uses_cycle_counter) {
            const std::optional<metric_event_counter_t> counter = lookup.lookup(list.events[i].code);
            if (!counter) {
                return std::nullopt;
            }
            key = counter->key;
        }
        const auto column = columns.find(key);
        if (column == columns.end()) {
            return std::nullopt;
        }
        indices[i] = column->second;
    }
    return indices;
}

/// Event naming over a class's own event list.
template <typename Processor>
[[nodiscard]] std::string_view name_metric_event(std::uint64_t code) noexcept {
    for (const metric_event_t& event : Processor::event_list.events) {
        if (event.code == code) {
            return event.name;
        }
    }
    return {};
}

/// The create function of a class: resolves the class's events and, when all
/// resolve, builds the processor from their positions (and the CPU model's
/// properties, for the classes that keep them).
template <typename Processor>
[[nodiscard]] std::unique_ptr<i_metric_processor_t> make_metric_processor(const cpu_model_properties_t* properties,
                                                                          const i_metric_code_lookup_t& lookup,
                                                                          const counter_key_columns_t& columns,
                                                                          std::uint32_t cycle_counter_key) {
    const auto indices = resolve_metric_events(Processor::event_list, lookup, columns, cycle_counter_key);
    if (!indices) {
        return nullptr;
    }
    if constexpr (std::is_constructible_v<Processor, const cpu_model_properties_t*, decltype(*indices)>) {
        return std::make_unique<Processor>(properties, *indices);
    } else {
        (void)properties;
        return std::make_unique<Processor>(*indices);
    }
}

/// The value at `index` of the row as an integer, or empty beyond the row.
[[nodiscard]] inline number_variant_t row_operand(std::span<const std::int64_t> row, std::uint64_t index) noexcept {
    return index < row.size() ? number_variant_t{row[index]} : number_variant_t{};
}

/// A processor that holds only the row positions of its events.
template <std::size_t N>
class indexed_metric_processor_t : public i_metric_processor_t {
public:
    explicit indexed_metric_processor_t(const metric_indices_t<N>& indices) noexcept : indices_(indices) {}

protected:
    [[nodiscard]] number_variant_t operand(std::span<const std::int64_t> row, std::size_t i) const noexcept {
        return row_operand(row, indices_[i]);
    }

private:
    metric_indices_t<N> indices_;
};

/// One term of a sum of operands: the operand's number and whether it is
/// subtracted.
struct metric_term_t {
    std::size_t operand = 0;
    bool subtract = false;
};

[[nodiscard]] constexpr metric_term_t plus(std::size_t operand) noexcept { return {operand, false}; }
[[nodiscard]] constexpr metric_term_t minus(std::size_t operand) noexcept { return {operand, true}; }

/// A processor whose formula is (numerator ÷ denominator) × scale, where
/// numerator and denominator are sums and differences of operands formed left
/// to right before the division, and the scale (an integer; 1 for none)
/// multiplies the quotient afterwards. The slot override is ignored.
template <std::size_t N, auto Numerator, auto Denominator, std::int64_t Scale>
class quotient_metric_processor_t : public indexed_metric_processor_t<N> {
    static_assert(!Numerator[0].subtract && !Denominator[0].subtract, "a sum starts with an added operand");

public:
    using indexed_metric_processor_t<N>::indexed_metric_processor_t;

    [[nodiscard]] report::cell_value_t evaluate(std::span<const std::int64_t> row,
                                                number_variant_t /*slot_override*/) const override {
        return scaled<Scale>(quotient(row));
    }

protected:
    /// numerator ÷ denominator, unscaled.
    [[nodiscard]] number_variant_t quotient(std::span<const std::int64_t> row) const {
        return combine<Numerator>(row) / combine<Denominator>(row);
    }

    /// `value` × `By` (an integer; 1 leaves it as it is) as a cell.
    template <std::int64_t By>
    [[nodiscard]] static report::cell_value_t scaled(number_variant_t value) {
        if constexpr (By != 1) {
            value = value * number_variant_t{By};
        }
        return report::to_cell_value(value);
    }

private:
    template <auto Terms>
    [[nodiscard]] number_variant_t combine(std::span<const std::int64_t> row) const {
        number_variant_t total = this->operand(row, Terms[0].operand);
        for (std::size_t k = 1; k < Terms.size(); ++k) {
            const number_variant_t value = this->operand(row, Terms[k].operand);
            total = Terms[k].subtract ? total - value : total + value;
        }
        return total;
    }
};

/// A processor whose formula is (1 − numerator ÷ denominator) × scale: the
/// complement of a share, taken of the quotient (so of a rounded double when
/// the division is inexact), with the integer 1 and the integer scale. Sums
/// are formed as in `quotient_metric_processor_t`. The slot override is
/// ignored.
template <std::size_t N, auto Numerator, auto Denominator, std::int64_t Scale>
class complement_metric_processor_t : public quotient_metric_processor_t<N, Numerator, Denominator, 1> {
public:
    using quotient_metric_processor_t<N, Numerator, Denominator, 1>::quotient_metric_processor_t;

    [[nodiscard]] report::cell_value_t evaluate(std::span<const std::int64_t> row,
                                                number_variant_t /*slot_override*/) const override {
        return this->template scaled<Scale>(number_variant_t{std::int64_t{1}} - this->quotient(row));
    }
};

/// The record of a class.
template <typename Processor>
[[nodiscard]] constexpr metric_definition_t make_metric_definition(std::uint8_t group, std::string_view description,
                                                                   std::string_view unit,
                                                                   metric_value_kind_t value_kind) noexcept {
    return metric_definition_t{
        &make_metric_processor<Processor>, &name_metric_event<Processor>, group, description, unit, value_kind,
        Processor::event_list.uses_cycle_counter};
}

}  // namespace corlith::analysis::metrics::detail
