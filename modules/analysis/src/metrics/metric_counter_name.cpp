/*
 * Resolves a counter name made of a CPU id, a marker, a metric and an optional revision suffix to
 * a definition in a CPU metric table. split cuts the text without consulting the table,
 * parse_metric_counter_name then finds the model and chooses a revision set, and found assembles
 * the answer from the set that matched. A name with a revision tries that set before the
 * any-revision set; a name without one tries the any-revision set before the smallest explicit
 * revision. The CPU id in the result points into the caller's text, which must outlive it.
 */
#include "analysis/metrics/metric_counter_name.h"

#include <cstdint>
#include <utility>

namespace corlith::analysis::metrics {

namespace {

constexpr std::string_view metric_marker = "_metric_";
constexpr std::string_view common_suffix = "_common";

// One number of a revision suffix: an optional "+" and one or more decimal
// digits with a value that fits in 32 unsigned bits.
std::optional<std::uint32_t> parse_revision_number(std::string_view text) noexcept {
    // Only one sign is dropped, so "++0" fails in the digit loop, and a lone "+" fails as empty.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value from wrapping however long the text is;
        // leading zeros are harmless, so "0000000003" gives 3.
        if (value > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// Views into the name being parsed. An empty revision means "_common" or no valid number pair at
// the end.
struct split_name_t {
    std::string_view cpu_id;
    std::string_view metric;
    std::optional<cpu_revision_key_t> revision;
};

std::optional<split_name_t> split(std::string_view name) noexcept {
    const std::size_t p = name.find(metric_marker);
    if (p == std::string_view::npos) {
        return std::nullopt;
    }
    split_name_t result;
    result.cpu_id = name.substr(0, p);
    const std::string_view tail = name.substr(p + metric_marker.size());
    result.metric = tail;
    // This suffix wins over numbers: "x_0_3_common" yields metric "x_0_3" without a revision.
    if (tail.size() >= common_suffix.size() && tail.ends_with(common_suffix)) {
        result.metric = tail.substr(0, tail.size() - common_suffix.size());
        return result;
    }
    if (tail.empty()) {
        return result;
    }
    const std::size_t u = tail.rfind('_');
    // Besides ruling out a missing metric, the zero check keeps u - 1 below from wrapping around.
    if (u == std::string_view::npos || u == 0) {
        return result;
    }
    const std::size_t v = tail.rfind('_', u - 1);
    if (v == std::string_view::npos || v == 0) {
        return result;
    }
    const auto first = parse_revision_number(tail.substr(v + 1, u - v - 1));
    const auto second = parse_revision_number(tail.substr(u + 1));
    // Not an error: in "frontend_stalled_cycles" the text "stalled" is no number, so the whole
    // tail remains the metric. For "retiring_0_3", v is 8 and u is 10, giving 0, 3 and "retiring".
    if (!first || !second) {
        return result;
    }
    // The two numbers are stored into the key's 32-bit halves as they are,
    // so 4294967295 becomes -1.
    result.revision = cpu_revision_key_t{static_cast<std::int32_t>(*first), static_cast<std::int32_t>(*second)};
    result.metric = tail.substr(0, v);
    return result;
}

std::optional<metric_counter_info_t> found(const split_name_t& split, const cpu_model_entry_t& model,
                                           const cpu_revision_key_t& key, const cpu_metric_set_t& set,
                                           const metric_definition_t* definition) noexcept {
    metric_counter_info_t info;
    info.cpu_id = split.cpu_id;
    info.revision = key.is_any() ? cpu_revision_key_t::any() : key;
    info.roots = set.roots;
    info.definition = definition;
    info.properties = model.properties;
    return info;
}

}  // namespace

std::optional<metric_counter_info_t> parse_metric_counter_name(const cpu_metric_table_t& table,
                                                               std::string_view name) noexcept {
    const auto parts = split(name);
    if (!parts) {
        return std::nullopt;
    }
    const cpu_model_entry_t* model = table.find_model(parts->cpu_id);
    if (model == nullptr) {
        return std::nullopt;
    }
    const cpu_metric_set_t* any_set = cpu_metric_table_t::find_set(*model, cpu_revision_key_t::any());
    if (parts->revision) {
        cpu_revision_key_t key = *parts->revision;
        const cpu_metric_set_t* set = cpu_metric_table_t::find_set(*model, key);
        if (set == nullptr) {
            // The key changes together with the set, so the result reports the revision actually
            // used.
            key = cpu_revision_key_t::any();
            set = any_set;
        }
        if (set == nullptr) {
            return std::nullopt;
        }
        if (const metric_definition_t* definition = cpu_metric_table_t::find_metric(*set, parts->metric)) {
            return found(*parts, *model, key, *set, definition);
        }
        // With an any-revision key the fallback set has already been searched.
        if (key.is_any() || any_set == nullptr) {
            return std::nullopt;
        }
        if (const metric_definition_t* definition = cpu_metric_table_t::find_metric(*any_set, parts->metric)) {
            return found(*parts, *model, cpu_revision_key_t::any(), *any_set, definition);
        }
        return std::nullopt;
    }
    if (any_set != nullptr) {
        if (const metric_definition_t* definition = cpu_metric_table_t::find_metric(*any_set, parts->metric)) {
            return found(*parts, *model, cpu_revision_key_t::any(), *any_set, definition);
        }
    }
    // The smallest explicit revision, both numbers compared unsigned.
    const cpu_metric_set_t* smallest = nullptr;
    cpu_revision_key_t smallest_key;
    // Unsigned order puts a half stored as -1 last instead of first.
    const auto as_unsigned = [](const cpu_revision_key_t& key) {
        return std::pair{static_cast<std::uint32_t>(key.first), static_cast<std::uint32_t>(key.second)};
    };
    for (const auto& [key, set] : model->revisions) {
        if (key.is_any()) {
            continue;
        }
        // The null test must come first, as smallest_key holds no candidate until then.
        if (smallest == nullptr || as_unsigned(key) < as_unsigned(smallest_key)) {
            smallest = &set;
            smallest_key = key;
        }
    }
    if (smallest == nullptr) {
        return std::nullopt;
    }
    // Larger revisions are not searched, so a metric found only there needs its revision in the
    // name.
    if (const metric_definition_t* definition = cpu_metric_table_t::find_metric(*smallest, parts->metric)) {
        return found(*parts, *model, smallest_key, *smallest, definition);
    }
    return std::nullopt;
}

std::optional<metric_counter_info_t> parse_metric_counter_name(std::string_view name) noexcept {
    return parse_metric_counter_name(cpu_metric_table(), name);
}

}  // namespace corlith::analysis::metrics
