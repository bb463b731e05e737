#pragma once

// Helpers of the metric tests: a lookup that records what it is asked, a
// capture layout built from a list of events, and a compact text form of a
// cell.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/metrics/metric_processor.h"
#include "analysis/report/cell_value.h"

namespace corlith::analysis::metrics::testing {

/// "empty", "integer N" or "double X" (X with 17 significant digits).
inline std::string describe(const report::cell_value_t& cell) {
    switch (cell.get_type()) {
        case report::cell_value_t::type_t::empty:
            return "empty";
        case report::cell_value_t::type_t::integer:
            return "integer " + std::to_string(cell.get<std::int64_t>());
        case report::cell_value_t::type_t::floating: {
            char text[64];
            std::snprintf(text, sizeof text, "double %.17g", cell.get<double>());
            return text;
        }
        default:
            return "other";
    }
}

/// A lookup over a fixed event → key map that records every event asked.
class recording_lookup_t final : public i_metric_code_lookup_t {
public:
    explicit recording_lookup_t(std::map<std::uint64_t, std::uint32_t> keys) : keys_(std::move(keys)) {}

    std::optional<metric_event_counter_t> lookup(std::uint64_t event) const override {
        asked.push_back(event);
        const auto found = keys_.find(event);
        if (found == keys_.end()) {
            return std::nullopt;
        }
        return metric_event_counter_t{found->second, metric_event_type_t::event};
    }

    mutable std::vector<std::uint64_t> asked;

private:
    std::map<std::uint64_t, std::uint32_t> keys_;
};

inline constexpr std::uint32_t cycle_key = 7;
inline constexpr std::uint64_t cpu_cycles = 0x11;

/// A capture that counts the given events: event e gets the counter key
/// 1000 + i and the row position i (in the order given); the cycle counter
/// (if 0x11 is listed) gets `cycle_key` instead and is not known to the
/// lookup. `row` is indexed by these positions.
struct capture_t {
    explicit capture_t(const std::vector<std::uint64_t>& events) : lookup(keys_of(events)) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::uint32_t key = events[i] == cpu_cycles ? cycle_key : static_cast<std::uint32_t>(1000 + i);
            columns.emplace(key, i);
            position.emplace(events[i], i);
        }
    }

    std::unique_ptr<i_metric_processor_t> make(const metric_definition_t& definition,
                                               const cpu_model_properties_t* properties = nullptr) const {
        return definition.make_processor(properties, lookup, columns, cycle_key);
    }

    /// A row with `values[e]` at the position of event e, 0 elsewhere.
    std::vector<std::int64_t> row(const std::map<std::uint64_t, std::int64_t>& values) const {
        std::vector<std::int64_t> result(position.size(), 0);
        for (const auto& [event, value] : values) {
            result.at(position.at(event)) = value;
        }
        return result;
    }

    recording_lookup_t lookup;
    counter_key_columns_t columns;
    std::map<std::uint64_t, std::size_t> position;

private:
    static std::map<std::uint64_t, std::uint32_t> keys_of(const std::vector<std::uint64_t>& events) {
        std::map<std::uint64_t, std::uint32_t> keys;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i] != cpu_cycles) {
                keys.emplace(events[i], static_cast<std::uint32_t>(1000 + i));
            }
        }
        return keys;
    }
};

}  // namespace corlith::analysis::metrics::testing
