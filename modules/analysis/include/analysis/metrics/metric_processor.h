#pragma once

// Derived CPU metrics: the constant definition record of one metric variant,
// the processor it builds for a capture, and the lookup through which a
// builder finds the capture's counter for a PMU event.
//
// A builder resolves every counter it needs once, to a plain position in the
// row of counter values; `evaluate` then only indexes the row, does a few
// number-variant operations and allocates nothing. Records live for the whole
// run; processors are immutable after they are built, so one processor may be
// evaluated on several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "analysis/cells/cell.h"
#include "analysis/cells/number_variant.h"
#include "core/types/counters.h"

namespace corlith::analysis::metrics {

/// How a metric's values read; the report chooses its column type from it.
enum class metric_value_kind_t : std::uint32_t {
    percentage = 0,
    per_thousand_instructions = 1,
    instructions_per_cycle = 2,
    cycles_per_instruction = 3,
    other_ratio = 4,
};

/// The properties of one CPU model, constant and alive for the whole run.
struct cpu_model_properties_t {
    /// Pipeline slots per cycle that the slot-based top-down metrics multiply
    /// the cycle count by; 0 when the model has no such figure.
    std::uint32_t slot_count = 0;
    /// Further model values that travel with the record; no processor reads
    /// them.
    std::uint32_t extra_u32 = 0;
    std::uint64_t extra_u64 = 0;
};

/// The capture's counter that carries one PMU event.
struct metric_event_counter_t {
    /// The key under which the capture stores the event's values.
    std::uint32_t key = 0;
    metric_event_type_t type = metric_event_type_t::event;

    friend bool operator==(const metric_event_counter_t&, const metric_event_counter_t&) = default;
};

/// Finds the capture's counter for a PMU event number.
class i_metric_code_lookup_t {
public:
    i_metric_code_lookup_t() = default;
    i_metric_code_lookup_t(const i_metric_code_lookup_t&) = delete;
    i_metric_code_lookup_t& operator=(const i_metric_code_lookup_t&) = delete;
    virtual ~i_metric_code_lookup_t();

    /// The counter of `event`, or nothing when the capture does not count it.
    [[nodiscard]] virtual std::optional<metric_event_counter_t> lookup(std::uint64_t event) const = 0;
};

/// Counter key → position of that counter's value in a row of counter values.
using counter_key_columns_t = std::unordered_map<std::uint32_t, std::uint64_t>;

/// A derived metric bound to the counters of one capture.
class i_metric_processor_t {
public:
    i_metric_processor_t() = default;
    i_metric_processor_t(const i_metric_processor_t&) = delete;
    i_metric_processor_t& operator=(const i_metric_processor_t&) = delete;
    virtual ~i_metric_processor_t();

    /// The metric for one row of counter values: empty, an integer or a
    /// double. A position beyond the row, a zero divisor or a missing slot
    /// count gives the empty cell. `slot_override`, when not empty, replaces
    /// the CPU model's slot count in the processors that use one; every other
    /// processor ignores it. Reports pass it empty.
    [[nodiscard]] virtual report::cell_value_t evaluate(  // NOLINT(google-default-arguments)
        std::span<const std::int64_t> row, report::number_variant_t slot_override = {}) const = 0;
};

/// Builds a processor for a capture: `properties` is the CPU model's record
/// (read only by the slot-based processors, may be null for the others),
/// `lookup` maps PMU events to counter keys, `columns` maps counter keys to
/// row positions, and `cycle_counter_key` is the key of the capture's cycle
/// counter, which the cycle-based metrics take directly from `columns`.
/// Gives null when an event or key does not resolve: it stops at the first
/// failure, allocates nothing and reports nothing.
using metric_make_processor_fn_t = std::unique_ptr<i_metric_processor_t> (*)(
    const cpu_model_properties_t* properties, const i_metric_code_lookup_t& lookup,
    const counter_key_columns_t& columns, std::uint32_t cycle_counter_key);

/// The name of one of the metric's PMU events ("CPU_CYCLES" for 0x11 in the
/// metrics that use the cycle counter); empty for any other number.
using metric_event_name_fn_t = std::string_view (*)(std::uint64_t event);

/// One variant of one derived metric: constant, alive for the whole run, and
/// used by address. The metric's name is not part of it: the CPU metric table
/// pairs names with records.
struct metric_definition_t {
    metric_make_processor_fn_t make_processor = nullptr;
    metric_event_name_fn_t event_name = nullptr;
    /// A small number shared by related metrics (0 to 28).
    std::uint8_t group = 0;
    std::string_view description;
    /// "percent", "misses", "failures", "instructions", "cycles", "accesses",
    /// "operations" or "prefetches".
    std::string_view unit;
    metric_value_kind_t value_kind = metric_value_kind_t::other_ratio;
    /// Set exactly when `make_processor` uses the cycle counter's key.
    bool uses_cycle_counter = false;
};

}  // namespace corlith::analysis::metrics
