/*
 * Rewrites the titles of raw counter columns so that each tells which hardware event it holds and
 * which metrics use it. describe_raw_counter_columns works in two passes: it first walks all
 * metrics and gathers a record for each column index, then turns the records into titles.
 * Gathering first matters because several metrics can share one column, and a cycle counter's
 * column also collects the keys of the events normalized by it.
 */
#include "analysis/report/raw_counter_titles.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

// What is known about one column. The sets drop repeats and keep their items sorted, so the title
// does not depend on the order in which metrics are visited.
struct raw_counter_record_t {
    std::uint64_t event_code = 0;
    std::set<std::string> names;
    std::set<std::string> metrics;
    std::set<std::uint32_t> cycle_keys;
    std::set<std::uint32_t> related_event_keys;
};

// Gives lowercase digits without a prefix, so callers write the 0x themselves: 255 becomes ff.
std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return std::move(out).str();
}

// The keys 1 and 16 give [0x1; 0x10], and an empty set gives [].
std::string key_list(const std::set<std::uint32_t>& keys) {
    std::string text = "[";
    bool first = true;
    for (const std::uint32_t key : keys) {
        if (!first) {
            text += "; ";
        }
        first = false;
        text += "0x" + hex(key);
    }
    return text + "]";
}

std::string join(const std::set<std::string>& texts, std::string_view separator) {
    std::string text;
    bool first = true;
    for (const std::string& item : texts) {
        if (!first) {
            text += separator;
        }
        first = false;
        text += item;
    }
    return text;
}

}  // namespace

// Finds the CPU through the counter name, then returns the first event in its table with this
// code, as category and name. The result is empty if the CPU is not known or no event matches.
std::optional<std::string> pmu_event_description(std::uint64_t event_code, std::string_view counter_name,
                                                 const known_cpu_catalog_t& cpus) {
    const canonical_cpu_t cpu = cpus.canonical_cpu_with_info(counter_name, true);
    if (cpu.cpu == nullptr) {
        return std::nullopt;
    }
    for (const known_cpu_event_t& event : cpu.cpu->event_table.events) {
        // Table entries may lack a code, so its presence is tested before it is read.
        if (event.event_code.has_value() && *event.event_code == event_code) {
            return event.category + ": " + event.name;
        }
    }
    return std::nullopt;
}

void describe_raw_counter_columns(std::vector<column_properties_t>& csv_columns,
                                  const raw_counter_index_t& raw_counters,
                                  const db::read::db_counters_metadata_t& counters, const known_cpu_catalog_t& cpus) {
    std::map<std::uint64_t, raw_counter_record_t> records;
    // The code is stored only when the record is created; later calls for the same column leave it
    // alone, and callers check that theirs agrees. The returned reference stays valid when more
    // records are added, as std::map does not move its elements.
    auto record_for = [&records](std::uint64_t column_index, std::uint64_t code) -> raw_counter_record_t& {
        auto [it, inserted] = records.try_emplace(column_index);
        if (inserted) {
            it->second.event_code = code;
        }
        return it->second;
    };

    for (const db::read::db_counters_metadata_t::metric_entry_t& metric : counters.metrics) {
        const counter_event_properties_t& common = metric.counter_record.common;
        for (const auto& [vm, instance] : metric.per_vm) {
            // Takes the first cycle counter among the instance's events, or end() if there is
            // none, which is tested before use below.
            const auto cycle_event_it =
                std::find_if(instance.events.begin(), instance.events.end(), [](const auto& entry) {
                    return entry.second.type == metric_event_type_t::cycle_counter;
                });
            const std::string metric_text = common.basic_properties.title + ": " + common.basic_properties.name +
                                            " (0x" + hex(static_cast<std::uint32_t>(instance.key)) + ")";
            for (const auto& [event_code, event] : instance.events) {
                // Events without a raw column are passed over, since there is no title to write
                // for them.
                const auto found = raw_counters.find(static_cast<std::uint32_t>(event.key));
                if (found == raw_counters.end()) {
                    continue;
                }
                raw_counter_record_t& raw_counter = record_for(found->second.column_index, event_code);
                CORLITH_CHECK(raw_counter.event_code == event_code);
                // The name is looked up for each metric's counter name, so one column can gather
                // several names, which the title joins with a slash.
                if (auto name = pmu_event_description(raw_counter.event_code, common.counter_name, cpus)) {
                    raw_counter.names.insert(std::move(*name));
                }
                raw_counter.metrics.insert(metric_text);
                if (!event.normalization_cycle_key.has_value()) {
                    continue;
                }
                const std::uint32_t cycle_key = *event.normalization_cycle_key;
                // Stored before the lookups below, so the title lists the key even when the cycle
                // counter has no column of its own.
                raw_counter.cycle_keys.insert(cycle_key);
                if (cycle_event_it == instance.events.end()) {
                    continue;
                }
                const auto cycle_found = raw_counters.find(cycle_key);
                if (cycle_found == raw_counters.end()) {
                    continue;
                }
                // The column comes from the event's cycle key, the code from the instance's cycle
                // counter event. The record may already exist, as that event can also be visited
                // by this loop in its own right.
                raw_counter_record_t& normalization_cycle_counter =
                    record_for(cycle_found->second.column_index, cycle_event_it->first);
                CORLITH_CHECK(normalization_cycle_counter.event_code == cycle_event_it->first);
                if (auto name = pmu_event_description(normalization_cycle_counter.event_code, common.counter_name,
                                                      cpus)) {
                    normalization_cycle_counter.names.insert(std::move(*name));
                }
                normalization_cycle_counter.metrics.insert(metric_text);
                // This is the reverse link: the cycle counter's column lists each event that names
                // it for normalization.
                normalization_cycle_counter.related_event_keys.insert(static_cast<std::uint32_t>(event.key));
            }
        }
    }

    for (const auto& [column_index, record] : records) {
        // The range test must come first, because it guards the index used in the second test.
        // Columns of other groups keep their titles.
        if (column_index >= csv_columns.size() || csv_columns[column_index].group_name != "Raw Counters") {
            continue;
        }
        // For code 0x11 the title starts with "Event 0x11" when no name is known, and otherwise
        // with the names followed by "(Event 0x11)".
        std::string text =
            record.names.empty() ? "Event 0x" + hex(record.event_code) : join(record.names, " / ");
        if (!record.names.empty()) {
            text += " (Event 0x" + hex(record.event_code) + ")";
        }
        // The metric list is never empty here, because each record gets a metric right after it is
        // created. The key lists may be empty and then show as [].
        text += ": Metrics " + join(record.metrics, ", ");
        text += ": normalization_cycle_keys=" + key_list(record.cycle_keys);
        text += ": normalized_event_keys=" + key_list(record.related_event_keys);
        csv_columns[column_index].title = std::move(text);
    }
}

}  // namespace corlith::analysis::report
