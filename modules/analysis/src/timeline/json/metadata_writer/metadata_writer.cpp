/*
 * Turns a capture's metadata into indented JSON documents in the metadata directory of its export.
 * Each document is built in memory and handed to write_json_file as the last step, so a failed
 * machine check leaves the file untouched. Counter descriptions go through one flat list from
 * counter_series_entries, which group_by_key_type then splits by key type; the list of report
 * files uses the same grouping. write_timeline_metadata_files runs five of the writers in turn and
 * goes on with the rest when one refuses data of a machine other than 0.
 */
#include "analysis/timeline/json/metadata_writer/metadata_writer.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "analysis/core/capture_layout.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith::analysis::timeline {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t schema_version = 20260924;

// These numbers are written to the documents as key_type, so changing one changes the output
// format. Annotations and mostek counters have two types each, one for series of class activity
// and one for the rest: 0 and 7, 1 and 8.
constexpr std::int32_t annotation_activity_key_type = 0;
constexpr std::int32_t mostek_activity_key_type = 1;
constexpr std::int32_t annotation_key_type = 7;
constexpr std::int32_t mostek_key_type = 8;
constexpr std::int32_t metric_event_key_type = 16;

/// The keys of a hash map in ascending order.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
    // A hash map may be walked in a different order from one library or run to the next. Sorting a
    // copy of the keys gives the documents a stable order and, in
    // build_counter_series_descriptions, a stable choice between events.
    std::vector<typename Map::key_type> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The name tells the kind of key, not the class of the series, so 0 and 7 share one name, as do 1
// and 8.
std::string_view key_type_name(std::int32_t key_type) {
    switch (key_type) {
        case annotation_activity_key_type:
        case annotation_key_type:
            return "annotation_series_key";
        case mostek_activity_key_type:
        case mostek_key_type:
            return "mostek_key";
        case metric_event_key_type:
            return "metric_event_key";
        default:
            break;
    }
    CORLITH_FAIL("Unexpected counter metadata key type");
}

// The returned text is part of the file format. This switch and the two after it have no default
// label, so compilers that check enum switches can point out an enumerator without a case, while a
// value outside the enum reaches the failure at the end.
std::string_view counter_class_name(counter_class_t value) {
    switch (value) {
        case counter_class_t::delta:
            return "delta";
        case counter_class_t::incident:
            return "incident";
        case counter_class_t::absolute:
            return "absolute";
        case counter_class_t::activity:
            return "activity";
        case counter_class_t::constant:
            return "constant";
    }
    CORLITH_FAIL("Unexpected counter class");
}

std::string_view counter_mode_name(counter_mode_t value) {
    switch (value) {
        case counter_mode_t::per_core:
            return "per_core";
        case counter_mode_t::system_wide:
            return "system_wide";
    }
    CORLITH_FAIL("Unexpected counter mode");
}

std::string_view display_hint_name(counter_display_t value) {
    switch (value) {
        case counter_display_t::accumulate:
            return "accumulate";
        case counter_display_t::hertz:
            return "hertz";
        case counter_display_t::average:
            return "average";
        case counter_display_t::maximum:
            return "maximum";
        case counter_display_t::minimum:
            return "minimum";
    }
    CORLITH_FAIL("Unexpected counter display hint");
}

/// Groups of items by key type in order of first appearance, items in their
/// order; one empty group of key type 8 when there are no items.
template <typename Item, typename KeyType>
std::vector<std::pair<std::int32_t, std::vector<const Item*>>> group_by_key_type(std::span<const Item> items,
                                                                                  KeyType key_type) {
    // The groups hold pointers into items, so the items must outlive the result and must not move.
    // Items with key types 8, 7, 8 give two groups: 8 with the first and third item, then 7 with
    // the second.
    std::vector<std::pair<std::int32_t, std::vector<const Item*>>> groups;
    for (const Item& item : items) {
        const std::int32_t key = key_type(item);
        auto group = std::find_if(groups.begin(), groups.end(), [key](const auto& g) { return g.first == key; });
        if (group == groups.end()) {
            groups.emplace_back(key, std::vector<const Item*>{});
            // Adding an element can move the vector's storage and invalidate iterators, so the new
            // group is looked up again from the end.
            group = std::prev(groups.end());
        }
        group->second.push_back(&item);
    }
    // With this group, a counter_groups array built from the result is never empty.
    if (groups.empty()) {
        groups.emplace_back(mostek_key_type, std::vector<const Item*>{});
    }
    return groups;
}

json series_object(const counter_series_entry_t& entry) {
    json object = json::object();
    object["id"] = entry.id;
    object["title"] = entry.title;
    object["name"] = entry.name;
    object["description"] = entry.description;
    object["counter_class"] = counter_class_name(entry.counter_class);
    object["units"] = entry.units;
    object["mode"] = counter_mode_name(entry.mode);
    object["display_hint"] = display_hint_name(entry.display_hint);
    // An absent multiplier stands for exactly 1.0; the comparison is exact, so even 1.0000001 is
    // written. In the same way an absent percentage stands for false.
    if (entry.multiplier != 1.0) {
        object["multiplier"] = entry.multiplier;
    }
    if (entry.percentage) {
        object["percentage"] = true;
    }
    return object;
}

// A JSON reader that keeps numbers as doubles is exact only up to 2 to the power of 53, so the
// 64-bit clock value is passed on as digits in a string.
std::string realtime_text(std::uint64_t value) { return std::to_string(value); }

// An unnamed event is called after its code in lower-case hexadecimal without padding, so code 17
// becomes Event 0x11.
std::string metric_event_name(const db::read::db_counters_metadata_t::metric_event_t& event, std::uint64_t code) {
    if (!event.name.empty()) {
        return event.name;
    }
    std::ostringstream text;
    text << "Event 0x" << std::hex << code;
    return text.str();
}

std::string metric_event_units(metric_event_type_t type) {
    std::ostringstream text;
    text << type;
    return text.str();
}

}  // namespace

fs::path export_output_directory(const capture_directory_t& capture) { return export_root_path(capture); }

fs::path metadata_output_directory(const capture_directory_t& capture) { return export_metadata_path(capture); }

fs::path metadata_file_path(const capture_directory_t& capture, std::string_view file_name) {
    return metadata_output_directory(capture) / fs::path(file_name);
}

// Bytes that are not valid UTF-8, possible in a process name, are replaced during the dump instead
// of raising an exception, so one odd name does not cost the document.
void write_json_file(const fs::path& path, const json& document) {
    // The whole text first: nothing can fail after the file is opened but the
    // writing itself.
    std::string text = document.dump(4, ' ', false, json::error_handler_t::replace);
    text += '\n';

    const fs::path parent = path.parent_path();
    std::error_code error;
    fs::create_directories(parent, error);
    // Creating directories need not report an error when a plain file already has that name, so
    // the result is checked. If is_directory itself fails, its own error is kept; only a definite
    // answer of no is turned into not_a_directory.
    if (!error && !fs::is_directory(parent, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                                path.string() + " could not be written while creating output directory: " +
                                    error.message());
    }
    write_file_atomically(path, text);
}

void write_capture_metadata_json(const capture_directory_t& capture, capture_state_t state,
                                 const db_virtual_machines_metadata_t& virtual_machines) {
    json document = json::object();
    document["schema_version"] = schema_version;
    document["duration"] = static_cast<std::int64_t>(state.stop_time);
    document["time_unit"] = state.time_unit_cycles ? "cycles" : "nanoseconds";
    // These two defaults stay when no machine is listed. Setting the same keys again in the loop
    // replaces the values but keeps their place in the document.
    document["start_capture_clock_monotonic_raw"] = nullptr;
    document["start_capture_clock_realtime_str"] = "0";
    for (const auto& [vm, timing] : virtual_machines) {
        if (vm != vm_uid_t{0}) {
            fail_vm0_only("capture_metadata.json");
        }
        document["start_capture_clock_monotonic_raw"] = timing.start_offset;
        document["start_capture_clock_realtime_str"] = realtime_text(timing.realtime_capture_start);
    }
    write_json_file(metadata_file_path(capture, "capture_metadata.json"), document);
}

void write_devices_json(const capture_directory_t& capture, const db_device_metadata_t& devices) {
    json list = json::array();
    for (const auto& [vm, cpus] : devices.cpus) {
        // A machine other than 0 is refused even if its list of CPUs is empty, because the check
        // stands before the inner loop.
        if (vm != vm_uid_t{0}) {
            fail_vm0_only("devices.json");
        }
        for (const auto& [device_no, cpu] : cpus) {
            // A cluster without a known name is no error: the device is still listed, with an
            // empty cluster_name.
            const auto cluster = devices.cluster_names.find(cpu.cluster_no);
            json device = json::object();
            device["device_no"] = device_no;
            device["cluster_no"] = to_underlying_type(cpu.cluster_no);
            device["cluster_name"] = cluster == devices.cluster_names.end() ? std::string() : cluster->second;
            device["device_name"] = cpu.name;
            device["cpuid"] = cpu.cpuid;
            device["relative_core_id"] = cpu.relative_core_id;
            list.push_back(std::move(device));
        }
    }
    json document = json::object();
    document["devices"] = std::move(list);
    write_json_file(metadata_file_path(capture, "devices.json"), document);
}

void write_processes_json(const capture_directory_t& capture, const generic_process_model_t& processes) {
    json list = json::array();
    for (const unique_process_id_t upid : sorted_keys(processes.processes())) {
        const process_properties_t& process = processes.processes().at(upid);
        if (process.vm_uid != 0) {
            fail_vm0_only("processes.json");
        }
        json object = json::object();
        object["unique_process_id"] = to_underlying_type(upid);
        object["process_id"] = static_cast<std::int32_t>(process.process_id);
        // Both branches are made into json values, because the conditional operator needs one
        // common type; a process without a known parent gets null.
        object["parent_unique_process_id"] =
            process.parent ? json(to_underlying_type(*process.parent)) : json(nullptr);
        object["name"] = process.name;
        object["start_timestamp"] = process.start_timestamp;
        object["end_timestamp"] = process.end_timestamp;
        list.push_back(std::move(object));
    }
    json document = json::object();
    document["processes"] = std::move(list);
    write_json_file(metadata_file_path(capture, "processes.json"), document);
}

void write_threads_json(const capture_directory_t& capture, const generic_process_model_t& processes) {
    // Threads are stored per process, so they are first collected as pairs and then sorted by
    // thread id across all processes. If process 1 has threads 4 and 9 and process 2 has thread 6,
    // the document lists 4, 6, 9.
    std::vector<std::pair<unique_thread_id_t, unique_process_id_t>> pairs;
    for (const auto& [upid, process] : processes.processes()) {
        for (const auto& thread : process.threads) {
            pairs.emplace_back(thread.first, upid);
        }
    }
    std::sort(pairs.begin(), pairs.end());
    json list = json::array();
    for (const auto& [utid, upid] : pairs) {
        const thread_properties_t& thread = processes.processes().at(upid).threads.at(utid);
        json object = json::object();
        object["unique_thread_id"] = to_underlying_type(utid);
        object["thread_id"] = thread.thread_id;
        object["unique_process_id"] = to_underlying_type(upid);
        object["name"] = thread.name;
        object["start_timestamp"] = thread.start_timestamp;
        object["end_timestamp"] = thread.end_timestamp;
        object["is_kernel"] = thread.is_kernel;
        object["is_idle"] = thread.is_idle;
        list.push_back(std::move(object));
    }
    json document = json::object();
    document["threads"] = std::move(list);
    write_json_file(metadata_file_path(capture, "threads.json"), document);
}

// The mode is a separate parameter because counter records carry it beside the basic properties,
// not in them, and for annotations the caller derives it.
void append_counter_series_entry(std::vector<counter_series_entry_t>& entries, std::int32_t key_type,
                                 std::int32_t id, const counter_basic_properties_t& description,
                                 counter_mode_t mode) {
    counter_series_entry_t entry;
    entry.key_type = key_type;
    entry.id = id;
    entry.title = description.title;
    entry.name = description.name;
    entry.description = description.description;
    entry.multiplier = description.multiplier;
    entry.counter_class = description.counter_class;
    entry.units = description.units;
    entry.mode = mode;
    entry.display_hint = description.counter_display;
    entry.percentage = description.percentage;
    entries.push_back(std::move(entry));
}

// Descriptions for metric events are made up here, one for each event, from the metric that uses
// it. The result maps event key, then machine, to a counter record; a metric with key 30 whose
// event has key 40 and code 0x11 yields a record under 40.
metric_event_descriptions_t build_counter_series_descriptions(const db::read::db_counters_metadata_t& counters) {
    metric_event_descriptions_t descriptions;
    for (const auto& metric : counters.metrics) {
        for (const vm_uid_t vm : sorted_keys(metric.per_vm)) {
            const auto& events = metric.per_vm.at(vm).events;
            for (const std::uint64_t code : sorted_keys(events)) {
                const auto& event = events.at(code);
                auto& per_vm = descriptions[event.key];
                // Several metrics can use the same event. Metrics are taken in stored order and
                // codes in ascending order, so if one metric gave codes 0x11 and 0x12 the same
                // key, 0x11 would supply the name.
                if (per_vm.contains(vm)) {
                    continue;  // the first metric that names the event decides
                }
                auto record = std::make_shared<counter_record_t>();
                counter_basic_properties_t& basic = record->common.basic_properties;
                basic.title = "Metric Events";
                basic.name = metric_event_name(event, code);
                basic.description = "Raw PMU event count used to calculate one or more metrics.";
                basic.units = metric_event_units(event.type);
                basic.multiplier = 1.0;
                basic.device_type = device_type_t{basic_device_type_t::system_wide, ""};
                basic.counter_class = counter_class_t::delta;
                basic.counter_display = counter_display_t::accumulate;
                basic.graph_rendering_type = graph_rendering_type_t::filled;
                basic.series_composition = series_composition_t::stacked;
                basic.colour = 0;
                basic.is_process_counter = is_process_counter_t::maybe;
                // Core count and mode are taken over from the metric, so its event series is
                // described as per core or system wide just as the metric is.
                basic.core_count = metric.counter_record.common.basic_properties.core_count;
                basic.average_cores = false;
                basic.average_selection = false;
                basic.percentage = false;
                record->common.event_code.reset();
                record->common.mode = metric.counter_record.common.mode;
                record->common.derived = false;
                record->common.metric = false;
                record->key = mostek_key_t{to_underlying_type(event.key)};
                record->energy_counter_type = energy_counter_type_t::none;
                record->cluster_no.reset();
                record->ebs_count = 0;
                record->alignment_supported = false;
                record->selected = false;
                record->from_ftrace = false;
                record->hidden_by_default = false;
                record->dynamic = false;
                record->available_in_live = false;
                record->high_resolution = false;
                // The descriptor is never null here, which lets counter_series_entries read event
                // records without the null check it makes for the other two kinds.
                per_vm.emplace(vm, db::read::db_counters_metadata_t::counter_metadata_t<counter_record_t>{
                                       std::move(record), 0});
            }
        }
    }
    return descriptions;
}

// The order of this list decides the order of the groups in the document: static counters by key,
// then annotations, then metric events. Static counters 1 (delta) and 3 (activity), annotation 5
// (incident) and event 40 give the key types 8, 1, 7 and 16.
std::vector<counter_series_entry_t> counter_series_entries(const db::read::db_counters_metadata_t& counters) {
    const metric_event_descriptions_t metric_events = build_counter_series_descriptions(counters);
    std::vector<counter_series_entry_t> entries;
    entries.reserve(counters.static_counters.size() + counters.userspace_annotation_counters.size() +
                    metric_events.size());

    for (const mostek_key_t key : sorted_keys(counters.static_counters)) {
        const auto& per_vm = counters.static_counters.at(key);
        require_vm0_only(per_vm);
        const auto vm0 = per_vm.find(vm_uid_t{0});
        if (vm0 == per_vm.end() || vm0->second.descriptor == nullptr) {
            continue;
        }
        const counter_record_t& record = *vm0->second.descriptor;
        const counter_basic_properties_t& basic = record.common.basic_properties;
        append_counter_series_entry(
            entries, basic.counter_class == counter_class_t::activity ? mostek_activity_key_type : mostek_key_type,
            to_underlying_type(key), basic, record.common.mode);
    }

    for (const annotation_series_key_t key : sorted_keys(counters.userspace_annotation_counters)) {
        const auto& per_vm = counters.userspace_annotation_counters.at(key);
        require_vm0_only(per_vm);
        const auto vm0 = per_vm.find(vm_uid_t{0});
        if (vm0 == per_vm.end() || vm0->second.descriptor == nullptr) {
            continue;
        }
        // The basic properties of an annotation come without a mode, so the core count decides: a
        // count of 4 makes the entry per_core, a count of 0 makes it system_wide.
        const counter_basic_properties_t& basic = *vm0->second.descriptor;
        append_counter_series_entry(
            entries,
            basic.counter_class == counter_class_t::activity ? annotation_activity_key_type : annotation_key_type,
            static_cast<std::int32_t>(to_underlying_type(key)), basic,
            basic.core_count != 0 ? counter_mode_t::per_core : counter_mode_t::system_wide);
    }

    for (const metric_event_mostek_key_t key : sorted_keys(metric_events)) {
        const auto& per_vm = metric_events.at(key);
        require_vm0_only(per_vm);
        const auto vm0 = per_vm.find(vm_uid_t{0});
        if (vm0 == per_vm.end()) {
            continue;
        }
        const counter_record_t& record = *vm0->second.descriptor;
        append_counter_series_entry(entries, metric_event_key_type, to_underlying_type(key),
                                    record.common.basic_properties, record.common.mode);
    }
    return entries;
}

void write_counter_series_metadata_json(const capture_directory_t& capture,
                                        const db::read::db_counters_metadata_t& counters) {
    const std::vector<counter_series_entry_t> entries = counter_series_entries(counters);
    json groups = json::array();
    for (const auto& [key_type, members] : group_by_key_type(std::span<const counter_series_entry_t>(entries),
                                                             [](const counter_series_entry_t& e) {
                                                                 return e.key_type;
                                                             })) {
        json series = json::array();
        for (const counter_series_entry_t* entry : members) {
            series.push_back(series_object(*entry));
        }
        json group = json::object();
        group["key_type"] = key_type;
        group["name"] = key_type_name(key_type);
        group["counters"] = std::move(series);
        groups.push_back(std::move(group));
    }
    json document = json::object();
    document["counter_groups"] = std::move(groups);
    write_json_file(metadata_file_path(capture, "counter_series_metadata.json"), document);
}

void write_counter_series_files_json(const capture_directory_t& capture,
                                     std::span<const report::counter_series_file_record_t> files) {
    json groups = json::array();
    for (const auto& [key_type, records] :
         group_by_key_type(files, [](const report::counter_series_file_record_t& r) { return r.root_key; })) {
        json counters = json::array();
        // Maps a series key to its index in counters. An index stays valid when push_back moves
        // the array's elements, which a reference would not, and the map starts afresh for each
        // key type, so equal ids in two groups stay apart.
        std::unordered_map<std::int32_t, std::size_t> positions;
        for (const report::counter_series_file_record_t* record : records) {
            // The size is read before the new counter is added, so it is that counter's index; for
            // a known key emplace changes nothing and returns the old one. Records for series 1, 3
            // and 1 give indexes 0, 1 and 0, and the third file joins the first counter.
            auto [position, added] = positions.emplace(record->series_key, counters.size());
            if (added) {
                json counter = json::object();
                counter["id"] = record->series_key;
                counter["files"] = json::array();
                counters.push_back(std::move(counter));
            }
            json file = json::object();
            file["bin_duration"] = record->bin_duration;
            file["relative_path"] = record->path;
            counters[position->second]["files"].push_back(std::move(file));
        }
        json group = json::object();
        group["key_type"] = key_type;
        group["counters"] = std::move(counters);
        groups.push_back(std::move(group));
    }
    json document = json::object();
    document["counter_groups"] = std::move(groups);
    write_json_file(metadata_file_path(capture, "counter_series_files.json"), document);
}

// Only a refusal of another machine's data is caught. Other exceptions, such as a failure to
// create the output directory, leave the function at once, and the documents after it are not
// written. Apart from the capture state, the metadata is fetched inside the lambdas, so a refusal
// raised while fetching is caught as well.
void write_timeline_metadata_files(const capture_directory_t& capture, const db::read::db_metadata_model_t& metadata) {
    const auto write = [](auto&& writer) {
        try {
            writer();
        } catch (const vm0_only_failure_t& failure) {
            // Another machine's data leaves this document out, not the others.
            CORLITH_LOG(error) << failure.what();
        }
    };
    const capture_state_t state = metadata.capture_state();
    write([&] { write_capture_metadata_json(capture, state, metadata.virtual_machines()); });
    write([&] { write_counter_series_metadata_json(capture, metadata.counters()); });
    write([&] { write_devices_json(capture, metadata.devices()); });
    write([&] { write_processes_json(capture, metadata.processes()); });
    write([&] { write_threads_json(capture, metadata.processes()); });
}

}  // namespace corlith::analysis::timeline
