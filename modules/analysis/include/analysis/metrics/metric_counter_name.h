#pragma once

// Metric counters of a capture are named after the metric they ask for:
//
//   <cpu model identifier>_metric_<metric name>[_common | _<first>_<second>]
//
// where the optional suffix asks for no particular revision ("_common") or
// for the CPU revision {first, second} (each an optional "+" and decimal
// digits that fit in 32 unsigned bits).

#include <optional>
#include <span>
#include <string_view>

#include "analysis/metrics/cpu_metric_table.h"

namespace corlith::analysis::metrics {

/// What a metric counter's name resolves to. Refers into the counter name
/// (`cpu_id`) and into the CPU metric table.
struct metric_counter_info_t {
    std::string_view cpu_id;
    /// The key of the metric set whose name map held the metric.
    cpu_revision_key_t revision;
    /// The metric tree of that same set.
    std::span<const metric_tree_node_t> roots;
    const metric_definition_t* definition = nullptr;
    const cpu_model_properties_t* properties = nullptr;
};

/// Resolves a counter name against `cpu_metric_table()`. A name that does
/// not name a metric of a known model gives nothing. Never throws or logs,
/// and allocates nothing once the table exists.
[[nodiscard]] std::optional<metric_counter_info_t> parse_metric_counter_name(std::string_view name) noexcept;

/// The same against a given table.
[[nodiscard]] std::optional<metric_counter_info_t> parse_metric_counter_name(const cpu_metric_table_t& table,
                                                                             std::string_view name) noexcept;

}  // namespace corlith::analysis::metrics
