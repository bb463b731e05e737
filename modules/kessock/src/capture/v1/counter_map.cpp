/*
 * Turns a capture header into a table of counter records, plus the lookups that lead from a core's
 * event slot, a core's event type or a custom series index to a record's key. A one-shot builder
 * walks the header's cores, matches their event types against a CPU catalog, then adds CPU
 * activity counters and custom chart series. Keys come from one running number, so this order
 * fixes which key a counter gets. Cores with the same CPU key share a cluster and its PMU
 * counters. The lookup methods read the finished map and raise an assertion for an id that was not
 * registered.
 */
#include "kessock/capture/v1/counter_map.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "core/assertion.h"

namespace corlith::kessock::capture::v1 {
namespace {

using codec::v1::header_data_t;

// The format must hold exactly one conversion for an unsigned long long, which is why the value is
// cast to that type. The buffer takes 31 characters and snprintf cuts off what goes beyond; the
// longest text built here, "Unknown (0x...)" with 16 digits, needs 28.
std::string hex_text(const char* format, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
    return text;
}

// The ending of the counter name decides, not the event code: "Brisk_ccnt" qualifies, "Brisk_cnt0"
// does not.
bool is_cycle_counter(const known_cpu_event_t& event) {
    constexpr std::string_view suffix = "_ccnt";
    return event.counter_name.size() >= suffix.size() && std::string_view(event.counter_name).ends_with(suffix);
}

// Returns the first match in table order, or null. The all-ones type selects the cycle counter
// whatever its code is, so 0xFFFFFFFF finds a "_ccnt" event with code 0x11. An event without a
// code compares unequal to any number, so it can match only through the all-ones rule. The pointer
// refers into the catalog row and is valid only as long as that row.
const known_cpu_event_t* matching_event(const known_cpu_t& row, std::uint32_t event_type) {
    for (const known_cpu_event_t& event : row.event_table.events) {
        if ((event_type == 0xFFFFFFFFu && is_cycle_counter(event)) || event.event_code == event_type) {
            return &event;
        }
    }
    return nullptr;
}

// Copies the catalog's description of the event unchanged. The event code stays optional here, so
// a record may have none even though the builder files its key under a number.
counter_record_t known_event_record(const known_cpu_event_t& event) {
    counter_record_t record;
    auto& basic = record.common.basic_properties;
    basic.title = event.category;
    basic.name = event.name;
    basic.description = event.description;
    basic.units = event.units;
    basic.multiplier = event.multiplier;
    basic.device_type.basic_device_type = basic_device_type_t::cpu;
    basic.counter_class = event.counter_class;
    basic.counter_display = event.counter_display;
    basic.graph_rendering_type = event.graph_rendering_type;
    basic.series_composition = event.series_composition;
    basic.colour = event.colour;
    basic.is_process_counter = event.is_process_counter;
    basic.average_cores = event.average_cores;
    basic.average_selection = event.average_selection;
    basic.percentage = event.percentage;
    record.common.counter_name = event.counter_name;
    record.common.event_code = event.event_code;
    record.common.mode = counter_mode_t::per_core;
    return record;
}

// Stands in for an event type the catalog cannot explain, so its samples still have a record to
// belong to. The raw type becomes the name, padded to at least four digits: 0x1b gives "Event #
// 0x001b".
counter_record_t unknown_event_record(std::uint32_t event_type) {
    counter_record_t record;
    auto& basic = record.common.basic_properties;
    basic.title = "Unrecognized Events";
    basic.name = hex_text("Event # 0x%04llx", event_type);
    basic.multiplier = 1.0;
    basic.device_type.basic_device_type = basic_device_type_t::cpu;
    basic.counter_class = counter_class_t::delta;
    basic.counter_display = counter_display_t::accumulate;
    basic.graph_rendering_type = graph_rendering_type_t::filled;
    basic.series_composition = series_composition_t::stacked;
    basic.colour = 0;
    basic.is_process_counter = is_process_counter_t::maybe;
    record.common.event_code = event_type;
    record.common.mode = counter_mode_t::per_core;
    return record;
}

// The device type is system-wide but the mode is per-core, and it is the mode that
// add_counter_record reads, so this record gets the full core count. It carries no event code.
counter_record_t cpu_activity_record(const std::string& cluster_name) {
    counter_record_t record;
    auto& basic = record.common.basic_properties;
    basic.title = "CPU Activity";
    basic.name = "User";
    basic.description = "Task CPU activity";
    basic.multiplier = 0.0001;
    basic.device_type.basic_device_type = basic_device_type_t::system_wide;
    basic.counter_class = counter_class_t::activity;
    basic.counter_display = counter_display_t::average;
    basic.graph_rendering_type = graph_rendering_type_t::bar;
    basic.series_composition = series_composition_t::stacked;
    basic.colour = 0x003adf43;
    basic.is_process_counter = is_process_counter_t::maybe;
    basic.average_cores = true;
    basic.average_selection = true;
    basic.percentage = true;
    record.common.counter_name = cluster_name + "_user";
    record.common.mode = counter_mode_t::per_core;
    record.common.derived = true;
    return record;
}

// The chart supplies title, rendering and averaging, the series supplies name, units and colour.
// The chart's per_cpu flag drives three fields together: device type, process counter and mode.
// Keep them in step, since the mode also decides the record's core count.
counter_record_t custom_series_record(const codec::v1::chart_t& chart, const codec::v1::series_t& series) {
    counter_record_t record;
    auto& basic = record.common.basic_properties;
    basic.title = std::string(chart.name);
    basic.name = std::string(series.name);
    basic.description = std::string(series.description);
    basic.units = std::string(series.units);
    // The header holds the multiplier as the bit pattern of a double, so it is reinterpreted; a
    // numeric conversion would turn 0.5 into a huge integer value.
    basic.multiplier = std::bit_cast<double>(series.multiplier);
    basic.device_type.basic_device_type = chart.per_cpu ? basic_device_type_t::cpu : basic_device_type_t::system_wide;
    basic.counter_class = series.counter_class;
    basic.counter_display = series.counter_display;
    basic.graph_rendering_type = chart.rendering;
    basic.series_composition = chart.composition;
    basic.colour = series.colour;
    basic.is_process_counter = chart.per_cpu ? is_process_counter_t::yes : is_process_counter_t::no;
    basic.average_cores = chart.average_cores;
    basic.average_selection = chart.average_selection;
    basic.percentage = chart.percentage;
    record.common.mode = chart.per_cpu ? counter_mode_t::per_core : counter_mode_t::system_wide;
    return record;
}

// Holds the header and catalog by reference, so both must outlive the builder. It serves for one
// build, because the result is moved out at the end.
class builder_t {
public:
    // The count includes cores that later get no counters, such as those with midr 0. A header
    // without cores counts as one core, so no record ends up with a core count of zero.
    builder_t(const header_data_t& header, const known_cpu_catalog_t& cpus) : header_(header), cpus_(cpus) {
        map_.core_count = header.cores.empty() ? 1 : static_cast<std::uint32_t>(header.cores.size());
    }

    // PMU counters must come first: adding them fills the cluster names that the activity counters
    // are made from. With no cluster at all, a single activity counter without a cluster number is
    // added instead.
    counter_map_t build() {
        for (std::uint32_t i = 0; i < header_.cores.size(); ++i) {
            add_core(i, header_.cores[i]);
        }
        if (!map_.cluster_names.empty()) {
            // By cluster id, so the activity counters follow the clusters' order.
            const auto names = map_.cluster_names;
            for (const auto& [cluster, name] : names) {
                add_cpu_activity_counter(cluster, name);
            }
        } else {
            add_cpu_activity_counter(std::nullopt, "Kessock");
        }
        // Runs on across charts instead of restarting in each: charts with two and one series give
        // indexes 0, 1 and 2.
        std::uint32_t series_index = 0;
        for (const auto& chart : header_.charts) {
            for (const auto& series : chart.series) {
                const counter_key_t key = map_.next_key++;
                const bool inserted = map_.custom_series_keys.emplace(series_index, key).second;
                CORLITH_CHECK(inserted);
                add_counter_record(key, std::nullopt, custom_series_record(chart, series));
                ++series_index;
            }
        }
        return std::move(map_);
    }

private:
    // Decides between known and unknown events for one core. The index i is the core's position in
    // the header, and skipped cores still use up their position.
    void add_core(std::uint32_t i, const codec::v1::core_entry_t& core) {
        if (core.midr == 0) {
            return;
        }
        const std::uint32_t cpu_key = cpu_key_of(core.midr);
        const known_cpu_t* row = cpus_.find_by_id(cpu_key);
        // An unknown CPU without event types never enters this loop, so its core gets no cluster
        // either.
        if (row == nullptr) {
            for (std::uint32_t j = 0; j < core.event_types.size(); ++j) {
                add_unknown_pmu_event(i, core, j, cpu_key, nullptr);
            }
            return;
        }
        // Without event types there are no slots to match, so the core gets all coded events of
        // its catalog row. The 0 passed as slot is not used in that case.
        if (core.event_types.empty()) {
            for (const known_cpu_event_t& event : row->event_table.events) {
                if (event.event_code) {
                    add_known_pmu_event(i, core, 0, cpu_key, *row, event);
                }
            }
            return;
        }
        for (std::uint32_t j = 0; j < core.event_types.size(); ++j) {
            if (const known_cpu_event_t* event = matching_event(*row, core.event_types[j])) {
                add_known_pmu_event(i, core, j, cpu_key, *row, *event);
            } else {
                add_unknown_pmu_event(i, core, j, cpu_key, row);
            }
        }
    }

    // Numbers clusters from 0 in the order their CPU keys first appear, and records the core's
    // membership as a side effect. Calling it again for the same core changes nothing.
    std::uint32_t cluster_for_core(std::uint32_t cpu_key, const known_cpu_t* row, std::uint32_t core) {
        // The map's size before insertion is the next free number. For a CPU key already present,
        // try_emplace drops it and keeps the old cluster.
        const auto found =
            map_.cpu_clusters.try_emplace(cpu_key, static_cast<std::uint32_t>(map_.cpu_clusters.size())).first;
        const std::uint32_t cluster = found->second;
        map_.core_clusters[core] = cluster;
        if (row != nullptr) {
            map_.cluster_names[cluster] = row->display_name;
        } else if (!map_.cluster_names.contains(cluster)) {
            map_.cluster_names[cluster] = hex_text("Unknown (0x%05llx)", cpu_key);
        }
        return cluster;
    }

    // Creates the record once per CPU key and event code; later cores of the same CPU reuse the
    // key.
    void add_known_pmu_event(std::uint32_t i, const codec::v1::core_entry_t& core, std::uint32_t j,
                             std::uint32_t cpu_key, const known_cpu_t& row, const known_cpu_event_t& event) {
        const std::uint32_t cluster = cluster_for_core(cpu_key, &row, i);
        auto& keys = map_.cpu_event_keys[cpu_key];
        // A known event without a code is only reachable through the cycle
        // counter's all-ones slot type; it is keyed by that type.
        const std::uint64_t code = event.event_code.value_or(0xFFFFFFFFu);
        counter_key_t key = 0;
        if (const auto it = keys.find(code); it != keys.end()) {
            key = it->second;
        } else {
            key = map_.next_key++;
            keys.emplace(code, key);
            add_counter_record(key, cluster, known_event_record(event));
        }
        // With slots, the core's lookup uses the type that the header asked for, not the catalog
        // code. A cycle counter requested as 0xFFFFFFFF is shared under code 0x11 but found for
        // this core only under 0xFFFFFFFF, unless another slot asks for 0x11.
        if (!core.event_types.empty()) {
            map_.core_event_keys[i][core.event_types[j]] = key;
            map_.core_slot_keys[i][j] = key;
        } else {
            map_.core_event_keys[i][code] = key;
        }
    }

    // Needs a valid slot j, since the type is read from it. The row is null for an unknown CPU and
    // set when only the event is unknown; it affects just the cluster's name.
    void add_unknown_pmu_event(std::uint32_t i, const codec::v1::core_entry_t& core, std::uint32_t j,
                               std::uint32_t cpu_key, const known_cpu_t* row) {
        const std::uint32_t cluster = cluster_for_core(cpu_key, row, i);
        const std::uint32_t type = core.event_types[j];
        auto& keys = map_.cpu_event_keys[cpu_key];
        counter_key_t key = 0;
        if (const auto it = keys.find(type); it != keys.end()) {
            key = it->second;
        } else {
            key = map_.next_key++;
            keys.emplace(type, key);
            add_counter_record(key, cluster, unknown_event_record(type));
        }
        map_.core_event_keys[i][type] = key;
        map_.core_slot_keys[i][j] = key;
    }

    void add_cpu_activity_counter(std::optional<std::uint32_t> cluster, const std::string& name) {
        const counter_key_t key = map_.next_key++;
        add_counter_record(key, cluster, cpu_activity_record(name));
    }

    // Last step for all three kinds of counter. It overwrites the shared fields, so values set for
    // them by the record functions would be lost, and it stores the map key in the record too.
    void add_counter_record(counter_key_t key, std::optional<std::uint32_t> cluster, counter_record_t record) {
        record.common.basic_properties.core_count =
            record.common.mode == counter_mode_t::system_wide ? 1 : map_.core_count;
        record.device_instance.clear();
        record.key = static_cast<mostek_key_t>(static_cast<std::int32_t>(key));
        record.energy_counter_type = energy_counter_type_t::none;
        record.cluster_no = cluster ? std::optional<cluster_no_t>(static_cast<cluster_no_t>(*cluster)) : std::nullopt;
        record.ebs_count = 0;
        record.alignment_supported = false;
        record.selected = false;
        record.from_ftrace = false;
        record.hidden_by_default = false;
        record.dynamic = false;
        record.available_in_live = false;
        record.high_resolution = false;
        const bool inserted = map_.counter_records.emplace(key, std::move(record)).second;
        CORLITH_CHECK(inserted);
    }

    const header_data_t& header_;
    const known_cpu_catalog_t& cpus_;
    counter_map_t map_;
};

}  // namespace

// Uses find, not indexing, so that a wrong core or slot is reported and not added. Cores
// registered without event types have no slots and fail here; reach their counters by event type.
counter_key_t counter_map_t::pmu_series_key(std::uint32_t core, std::uint32_t slot) const {
    if (const auto slots = core_slot_keys.find(core); slots != core_slot_keys.end()) {
        if (const auto it = slots->second.find(slot); it != slots->second.end()) {
            return it->second;
        }
    }
    CORLITH_FAIL("Invalid pmu series id");
}

// Expects the type as the header gave it. The message shows the type in hex and the core in
// decimal, as in "11 / 2".
counter_key_t counter_map_t::pmu_event_type_key(std::uint32_t core, std::uint32_t event_type) const {
    if (const auto types = core_event_keys.find(core); types != core_event_keys.end()) {
        if (const auto it = types->second.find(event_type); it != types->second.end()) {
            return it->second;
        }
    }
    const std::string message = "Invalid pmu series type: " + hex_text("%llx", event_type) + " / " + std::to_string(core);
    CORLITH_FAIL(message.c_str());
}

counter_key_t counter_map_t::custom_series_key(std::uint32_t series) const {
    if (const auto it = custom_series_keys.find(series); it != custom_series_keys.end()) {
        return it->second;
    }
    CORLITH_FAIL("Invalid custom series id");
}

// Lists only cores that have a cluster. The entry for vm_uid is created first, so it exists,
// empty, even when there are none.
core_details_t counter_map_t::make_cluster_information(std::uint64_t vm_uid) const {
    std::unordered_map<std::uint32_t, std::uint32_t> cluster_cpu_keys;
    // Inverts CPU key to cluster. The check holds because each new CPU key received its own
    // cluster number.
    for (const auto& [cpu_key, cluster] : cpu_clusters) {
        const bool inserted = cluster_cpu_keys.emplace(cluster, cpu_key).second;
        CORLITH_CHECK(inserted);
    }
    core_details_t details;
    auto& cores = details[vm_uid];
    for (const auto& [core, cluster] : core_clusters) {
        const auto name = cluster_names.find(cluster);
        const auto cpu_key = cluster_cpu_keys.find(cluster);
        if (name == cluster_names.end() || cpu_key == cluster_cpu_keys.end()) {
            throw std::out_of_range("invalid unordered_map<K, T> key");
        }
        const bool inserted = cores.emplace(core, core_detail_t{cluster, std::nullopt, name->second, cpu_key->second, -1})
                                  .second;
        CORLITH_CHECK(inserted);
    }
    return details;
}

// Returns 0 both when core 0 is the highest and when no core has a cluster. Trailing cores without
// counters are not counted, so this can be lower than core_count - 1.
std::uint32_t counter_map_t::highest_core_index() const noexcept {
    std::uint32_t highest = 0;
    for (const auto& [core, cluster] : core_clusters) {
        highest = std::max(highest, core);
    }
    return highest;
}

// The builder lives only for this expression, so its references to the arguments do not outlast
// the call.
counter_map_t make_counter_map(const header_data_t& header, const known_cpu_catalog_t& cpus) {
    return builder_t(header, cpus).build();
}

counter_map_t make_counter_map(const header_data_t& header) {
    return make_counter_map(header, known_cpu_table());
}

}  // namespace corlith::kessock::capture::v1
