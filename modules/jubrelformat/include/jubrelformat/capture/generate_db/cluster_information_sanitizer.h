#pragma once

// The CPU clusters of a capture made consistent from what is known of its
// cores.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/types/known_cpus.h"

namespace corlith::jubrelformat::capture {

/// What is known of one core.
struct core_description_t {
    /// Carried through unchanged.
    std::optional<std::array<std::uint8_t, 16>> attributes;
    std::string name;
    /// 20 bits used; 0xFFFFF means none.
    std::uint32_t cpu_id = 0xFFFFF;
    /// Carried through unchanged.
    std::int32_t tag = -1;

    friend bool operator==(const core_description_t&, const core_description_t&) = default;
};

inline constexpr std::uint32_t no_cpu_id = 0xFFFFF;

/// One consistent description of the processor.
struct cluster_information_t {
    std::map<std::uint32_t, std::string> cluster_names;
    std::map<std::uint32_t, std::uint32_t> core_clusters;
    std::map<std::uint32_t, core_description_t> core_descriptions;
};

/// Makes the capture's cluster names, core-to-cluster map and core
/// descriptions agree: every core up to the highest one known has a
/// description and a cluster labelled after its CPU, cluster ids are dense
/// from 0 and keep the capture's id where a cluster corresponds to one of
/// its clusters one to one. The capture's cluster ids need not be dense (they
/// are renumbered in ascending order first), and a capture cluster named
/// "Unknown..." counts as the catch-all "Other". Broken internal state raises
/// assertion_failure_t; a core left without a cluster std::out_of_range
/// "invalid map<K, T> key".
[[nodiscard]] cluster_information_t sanitize_cluster_information(
    std::uint32_t core_count, const std::map<std::uint32_t, std::string>& cluster_names,
    const std::map<std::uint32_t, std::uint32_t>& core_clusters,
    const std::map<std::uint32_t, core_description_t>& core_descriptions,
    const known_cpu_catalog_t& cpus = known_cpu_table());

}  // namespace corlith::jubrelformat::capture
