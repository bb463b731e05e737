#pragma once

// The writer of a database's "counters.xml": counters, derived metrics with
// their PMU events, and SPE sources.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "core/types/counters.h"
#include "core/types/spe_target_description.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::db::write {

/// One PMU event of a derived metric: its code, the stream key its counts
/// are stored under and its role in the metric.
struct metric_event_entry_t {
    std::uint64_t code = 0;
    metric_event_mostek_key_t key{0};
    metric_event_type_t type = metric_event_type_t::event;
};

/// PMU event code -> the stream key of the cycle counter its counts are
/// scaled against.
using metric_cycle_keys_t = std::unordered_map<std::uint64_t, std::int32_t>;

/// Names the PMU event codes of one metric processor; an empty text when it
/// does not know the code.
using metric_event_namer_t = std::function<std::string(std::uint64_t code)>;

/// Finds the metric processor registered for a metric's counter name; no
/// value when there is none.
using metric_processor_lookup_t = std::function<std::optional<metric_event_namer_t>(std::string_view counter_name)>;

/// The lookup of the analyser: resolves the counter name against the CPU
/// metric table and names the events through the metric's definition.
[[nodiscard]] std::optional<metric_event_namer_t> find_metric_event_namer(std::string_view counter_name);

/// Collects the counters of a database as a converter creates their streams
/// and saves them as the database's "counters.xml". Elements keep the order
/// of the calls; nothing reaches the disk before `save`. Virtual machine 0 is
/// the only one callers pass.
class db_counter_metadata_writer_t {
public:
    /// `lookup` finds the metric processors that name the PMU events of a
    /// metric (`find_metric_event_namer` when not given).
    explicit db_counter_metadata_writer_t(metric_processor_lookup_t lookup = find_metric_event_namer);
    db_counter_metadata_writer_t(const db_counter_metadata_writer_t&) = delete;
    db_counter_metadata_writer_t& operator=(const db_counter_metadata_writer_t&) = delete;

    /// Writes the full description onto `element` (the common attributes,
    /// then the source and device attributes). A value outside its
    /// enumeration raises assertion_failure_t ("Invalid counter_class_t", ...).
    static void write_counter_element(tinyxml2::XMLElement& element, const counter_record_t& description);
    /// Writes the common attributes alone.
    static void write_base_counter_attributes(tinyxml2::XMLElement& element,
                                              const counter_basic_properties_t& description);

    /// Appends an empty child named `name` to the root, for converters that
    /// write their counter elements themselves.
    [[nodiscard]] tinyxml2::XMLElement& append_element(const char* name);

    void add_static_counter(vm_uid_t vm, mostek_key_t key, const counter_record_t& description,
                            std::uint32_t max_device_no);
    void add_userspace_annotation_counter(vm_uid_t vm, annotation_series_key_t key,
                                          const counter_basic_properties_t& description, std::uint32_t max_device_no);
    void add_kernel_annotation_counter(vm_uid_t vm, annotation_series_key_t key,
                                       const counter_basic_properties_t& description, std::uint32_t max_device_no);
    void add_atrace_counter(vm_uid_t vm, std::uint32_t key, std::string_view name, std::uint32_t max_device_no);

    /// Raises the highest device number recorded for each (key, vm) to at
    /// least `device_no`.
    void note_metric_max_device_no(vm_uid_t vm, std::span<const mostek_key_t> keys, std::uint32_t device_no);

    /// Appends a "metric" element. A normalization cycle counter in `events`
    /// raises assertion_failure_t "Unexpected normalization cycle event in
    /// the metric event list" and leaves the document unchanged.
    void add_metric(vm_uid_t vm, mostek_key_t key, const counter_record_t& description, mostek_key_t sampling_event_key,
                    std::uint64_t sample_period, std::uint64_t strobe_period, bool ebs_based,
                    std::span<const metric_event_entry_t> events, const metric_cycle_keys_t& cycle_keys);

    /// Records that `description` (owned by the caller, alive until `save`)
    /// was seen on `device_no` of `vm`; a repeated pair is kept once.
    void add_spe_target(vm_uid_t vm, std::uint32_t device_no, const spe_target_description_t& description);

    /// Writes "counters.xml" into `directory` atomically, with the SPE
    /// sources after every counter (in the order they were first added, each
    /// with its devices by machine and number). A file that cannot be written
    /// raises codec_exception_t code 0 "counters.xml could not be written due
    /// to " and the XML library's error number; the previous file stays.
    void save(const std::filesystem::path& directory);

private:
    tinyxml2::XMLElement& append_annotation_counter(const char* element_name, vm_uid_t vm, annotation_series_key_t key,
                                                    const counter_basic_properties_t& description,
                                                    std::uint32_t max_device_no);

    tinyxml2::XMLDocument document_;
    tinyxml2::XMLElement* root_ = nullptr;
    metric_processor_lookup_t lookup_;
    /// The SPE sources in first-seen order, each with its (vm, device) pairs.
    std::vector<std::pair<const spe_target_description_t*, std::set<std::pair<vm_uid_t, std::uint32_t>>>>
        spe_target_devices_;
    std::unordered_map<std::uint32_t, std::unordered_map<vm_uid_t, std::uint32_t>> metric_max_device_nos_;
};

}  // namespace corlith::analysis::db::write
