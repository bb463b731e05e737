#pragma once

// The counters of a kessock.raw capture: PMU counters per CPU type, grouped
// into clusters, one derived CPU activity counter per cluster, and the custom
// series, with the lookups that tell the record decoder which counter a PMU
// slot, a PMU event type or a custom series feeds.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types/counters.h"
#include "core/types/known_cpus.h"
#include "kessock/codec/v1/header_data.h"

namespace corlith::kessock::capture::v1 {

using counter_key_t = std::uint32_t;

/// A core's main ID register reduced to implementer and part number.
[[nodiscard]] constexpr std::uint32_t cpu_key_of(std::uint32_t midr) noexcept {
    return ((midr >> 12) & 0xff000u) | ((midr >> 4) & 0xfffu);
}

/// What devices.xml and summary.txt say about one core.
struct core_detail_t {
    std::uint32_t cluster_id = 0;
    std::optional<std::array<std::uint32_t, 4>> affinity;
    std::string cluster_name;
    std::uint32_t cpu_id = 0;
    std::int32_t relative_id = 0;

    friend bool operator==(const core_detail_t&, const core_detail_t&) = default;
};

/// Virtual machine uid -> core index -> details.
using core_details_t = std::map<std::uint64_t, std::map<std::uint32_t, core_detail_t>>;

class counter_map_t {
public:
    /// Every counter of the capture, by key (walked in key order).
    std::map<counter_key_t, counter_record_t> counter_records;
    std::unordered_map<std::uint32_t, std::uint32_t> core_clusters;
    std::unordered_map<std::uint32_t, std::uint32_t> cpu_clusters;
    /// Cluster id -> name.
    std::map<std::uint32_t, std::string> cluster_names;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, counter_key_t>> cpu_event_keys;
    std::unordered_map<std::uint32_t, counter_key_t> custom_series_keys;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, counter_key_t>> core_slot_keys;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, counter_key_t>> core_event_keys;
    counter_key_t next_key = 0;
    /// Core entries of the header, at least 1.
    std::uint32_t core_count = 1;

    /// The counter of event slot `slot` of core `core`; "Invalid pmu series id"
    /// when the header declared none.
    [[nodiscard]] counter_key_t pmu_series_key(std::uint32_t core, std::uint32_t slot) const;
    /// The counter of PMU event type `event_type` on core `core`; "Invalid pmu
    /// series type: <type hex> / <core>" when the header declared none.
    [[nodiscard]] counter_key_t pmu_event_type_key(std::uint32_t core, std::uint32_t event_type) const;
    /// "Invalid custom series id" for a series the header did not declare.
    [[nodiscard]] counter_key_t custom_series_key(std::uint32_t series) const;

    [[nodiscard]] core_details_t make_cluster_information(std::uint64_t vm_uid) const;
    /// The greatest core index that has a cluster, 0 when none has.
    [[nodiscard]] std::uint32_t highest_core_index() const noexcept;
};

/// Builds the counters of `header`, naming PMU events from the CPU rows of
/// `cpus` (the first row whose CPU ids hold the core's CPU key).
[[nodiscard]] counter_map_t make_counter_map(const codec::v1::header_data_t& header, const known_cpu_catalog_t& cpus);
/// With the built-in table of known CPUs.
[[nodiscard]] counter_map_t make_counter_map(const codec::v1::header_data_t& header);

}  // namespace corlith::kessock::capture::v1
