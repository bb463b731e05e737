#pragma once

// The JSON files of the timeline export that describe a capture: what it is
// (capture_metadata.json), its devices, processes and threads, its counter
// series (counter_series_metadata.json) and the counter files written for
// them (counter_series_files.json). They lie in "report-new/quvex/metadata"
// of the capture and describe virtual machine 0 only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/db/read/metadata/db_device_metadata.h"
#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "analysis/model/generic_process_model.h"
#include "analysis/report/timeline/binned_counter_task.h"
#include "analysis/timeline/json/vm_support.h"
#include "core/capture_directory.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::timeline {

/// "report-new/quvex" of the capture: the export's root (the report layout's
/// `export_root_path`).
[[nodiscard]] std::filesystem::path export_output_directory(const capture_directory_t& capture);
/// `export_output_directory` / "metadata".
[[nodiscard]] std::filesystem::path metadata_output_directory(const capture_directory_t& capture);
/// `metadata_output_directory` / `file_name`.
[[nodiscard]] std::filesystem::path metadata_file_path(const capture_directory_t& capture, std::string_view file_name);

/// Writes `document` to `path`: four spaces of indentation per level,
/// non-ASCII text as it is, one newline after the document. Bytes of a text
/// that are not valid UTF-8 are written as U+FFFD. The parent directory is
/// created with its missing ancestors; when that fails, or the parent is no
/// directory, codec_exception_t code 0 "<path> could not be written while
/// creating output directory: <system text>" is raised and nothing is
/// written. The document is serialised whole before the file is opened and
/// goes in under a temporary name renamed into place, so a failure leaves the
/// earlier file (or none), never part of the new one. Open and write
/// failures raise output_stream_failure_t.
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);

/// capture_metadata.json: the schema version, the capture's duration and
/// time unit, and virtual machine 0's capture start on the raw monotonic
/// clock (null without a record) and on the realtime clock (as decimal text,
/// "0" without a record). A record of another machine raises
/// vm0_only_failure_t and nothing is written.
void write_capture_metadata_json(const capture_directory_t& capture, capture_state_t state,
                                 const db_virtual_machines_metadata_t& virtual_machines);

/// devices.json: the devices of virtual machine 0 in ascending device number
/// with their cluster's name ("" for a cluster not listed). Devices of
/// another machine raise vm0_only_failure_t and nothing is written.
void write_devices_json(const capture_directory_t& capture, const db_device_metadata_t& devices);

/// processes.json: every process in ascending unique process id. A process
/// of another machine raises vm0_only_failure_t and nothing is written.
void write_processes_json(const capture_directory_t& capture, const generic_process_model_t& processes);

/// threads.json: every thread of every process in ascending unique thread id,
/// then ascending unique process id.
void write_threads_json(const capture_directory_t& capture, const generic_process_model_t& processes);

/// One described counter series of counter_series_metadata.json.
struct counter_series_entry_t {
    std::int32_t key_type = 0;
    std::int32_t id = 0;
    std::string title;
    std::string name;
    std::string description;
    double multiplier = 1.0;
    counter_class_t counter_class = counter_class_t::delta;
    std::string units;
    counter_mode_t mode = counter_mode_t::per_core;
    counter_display_t display_hint = counter_display_t::accumulate;
    bool percentage = false;

    friend bool operator==(const counter_series_entry_t&, const counter_series_entry_t&) = default;
};

/// Appends the entry of one series, with copies of the description's texts.
void append_counter_series_entry(std::vector<counter_series_entry_t>& entries, std::int32_t key_type,
                                 std::int32_t id, const counter_basic_properties_t& description,
                                 counter_mode_t mode);

/// Raises vm0_only_failure_t for "counter_series_metadata.json" when the
/// per-machine map of one series holds a machine other than 0.
template <typename Value>
void require_vm0_only(const std::unordered_map<vm_uid_t, Value>& per_vm) {
    for (const auto& entry : per_vm) {
        if (entry.first != vm_uid_t{0}) {
            fail_vm0_only("counter_series_metadata.json");
        }
    }
}

/// The descriptions of the metric events: metric event key -> machine ->
/// description.
using metric_event_descriptions_t =
    std::unordered_map<metric_event_mostek_key_t,
                       std::unordered_map<vm_uid_t, db::read::db_counters_metadata_t::counter_metadata_t<counter_record_t>>>;

/// One description per PMU event that the capture's metrics use and per
/// machine that lists it: titled "Metric Events", named by the event (or
/// "Event 0x" and its code in hexadecimal when it has no name), counted as a
/// delta with the event's type as its units, and with the core count and the
/// mode of the first metric in the list that names the event for that
/// machine.
[[nodiscard]] metric_event_descriptions_t build_counter_series_descriptions(
    const db::read::db_counters_metadata_t& counters);

/// The groups of counter_series_metadata.json: key type and the series of
/// that key type in ascending series key, for the capture-daemon counters
/// (key type 1 for activities, else 8), the annotation series (0 for
/// activities, else 7) and the metric events (16). Only the description of
/// virtual machine 0 is listed; a series described for another machine
/// raises vm0_only_failure_t.
[[nodiscard]] std::vector<counter_series_entry_t> counter_series_entries(
    const db::read::db_counters_metadata_t& counters);

/// counter_series_metadata.json from `counter_series_entries`, grouped by key
/// type in order of first appearance (one empty group of key type 8 when
/// there is no series). A class, mode, display hint or key type outside their
/// tables raises assertion_failure_t; nothing is written then.
void write_counter_series_metadata_json(const capture_directory_t& capture,
                                        const db::read::db_counters_metadata_t& counters);

/// counter_series_files.json: the records grouped by key type in order of
/// first appearance, each group's files under their series id in record
/// order (one empty group of key type 8 when there is no record).
void write_counter_series_files_json(const capture_directory_t& capture,
                                     std::span<const report::counter_series_file_record_t> files);

/// Writes capture_metadata.json, counter_series_metadata.json, devices.json,
/// processes.json and threads.json of the capture in this order. A document
/// that meets data of a machine other than 0 is not written: its message is
/// logged at ERROR and the others are still written. Any other failure
/// leaves at once, with the documents before it on disk.
void write_timeline_metadata_files(const capture_directory_t& capture, const db::read::db_metadata_model_t& metadata);

}  // namespace corlith::analysis::timeline
