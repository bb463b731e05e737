#pragma once

// The counters of an analysis database as "counters.xml" describes them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types/counters.h"
#include "core/types/spe_target_description.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::db::read {

/// The counters of an analysis database as "counters.xml" describes them:
/// per counter key and virtual machine the counter's description and the
/// highest device number with values, the derived metrics with their PMU
/// events, and the SPE sources per device. Built once, then only read (the
/// members are read directly); descriptions are shared between the entries
/// of one XML element.
class db_counters_metadata_t {
public:
    /// One counter series on one virtual machine.
    template <typename Description>
    struct counter_metadata_t {
        std::shared_ptr<const Description> descriptor;
        /// Below the description's device count (its core count when 2 or
        /// more, else 1).
        std::uint32_t max_device_no = 0;
    };

    /// One atrace counter on one virtual machine (device count 1).
    struct atrace_counter_metadata_t {
        std::shared_ptr<const std::string> name;
        std::uint32_t max_device_no = 0;
    };

    /// One PMU event that a metric's formula uses.
    struct metric_event_t {
        /// Empty when the writer knew no name for the code.
        std::string name;
        metric_event_mostek_key_t key{0};
        metric_event_type_t type = metric_event_type_t::event;
        /// The key of the cycle counter against which the event's counts are
        /// scaled.
        std::optional<std::uint32_t> normalization_cycle_key;

        friend bool operator==(const metric_event_t&, const metric_event_t&) = default;
    };

    /// How a metric is sampled on one virtual machine.
    struct metric_vm_metadata_t {
        /// By PMU event code.
        std::unordered_map<std::uint64_t, metric_event_t> events;
        /// The metric's own stream key.
        mostek_key_t key{0};
        std::uint32_t sampling_event_key = 0;
        std::uint64_t sample_period = 0;
        std::uint64_t strobe_period = 0;
        /// Event-based sampling rather than strobing.
        bool ebs_based = false;
    };

    struct metric_entry_t {
        counter_record_t counter_record;
        /// At most the entry of virtual machine 0.
        std::unordered_map<vm_uid_t, metric_vm_metadata_t> per_vm;
    };

    template <typename Value>
    using per_vm_map_t = std::unordered_map<vm_uid_t, Value>;

    /// Empty metadata (no counters at all).
    db_counters_metadata_t() = default;

    /// Reads "counters.xml" of `database_directory`. A missing file, or a
    /// document without the root "counters", gives empty metadata; a file
    /// that does not parse gives empty metadata and one WARN. A well-formed
    /// file that breaks a rule of the format raises assertion_failure_t (or
    /// the codec_exception_t of the description parsers) and yields nothing.
    explicit db_counters_metadata_t(const std::filesystem::path& database_directory);

    /// Atrace counter key -> machine -> name and highest device number.
    std::unordered_map<std::uint32_t, per_vm_map_t<atrace_counter_metadata_t>> atrace_counters;
    std::unordered_map<mostek_key_t, per_vm_map_t<counter_metadata_t<counter_record_t>>> static_counters;
    std::unordered_map<annotation_series_key_t, per_vm_map_t<counter_metadata_t<counter_basic_properties_t>>>
        kernel_annotation_counters;
    std::unordered_map<annotation_series_key_t, per_vm_map_t<counter_metadata_t<counter_basic_properties_t>>>
        userspace_annotation_counters;
    /// Machine -> device number -> the SPE source seen there.
    std::unordered_map<vm_uid_t, std::unordered_map<std::uint32_t, std::shared_ptr<const spe_target_description_t>>>
        spe_targets;
    /// In file order.
    std::vector<metric_entry_t> metrics;
};

}  // namespace corlith::analysis::db::read
