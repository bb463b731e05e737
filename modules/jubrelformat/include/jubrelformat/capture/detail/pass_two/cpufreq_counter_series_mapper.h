#pragma once

// The counter under which each CPU's frequency changes are stored.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "jubrelformat/capture/capture_xml_properties.h"

namespace corlith::jubrelformat::capture::detail {

/// Which counter a CPU's frequency changes are stored under: the "<cluster
/// name>_freq" counter of its cluster, else the one frequency counter of a
/// capture with at most one cluster, else "Linux_power_cpu_freq".
class cpufreq_counter_series_mapper_t {
public:
    cpufreq_counter_series_mapper_t() = default;
    /// Decides once for CPUs 0 to core_count-1. Two "Linux_power_cpu_freq"
    /// counters, two single-cluster counters or two counters of one cluster
    /// raise assertion_failure_t.
    explicit cpufreq_counter_series_mapper_t(const capture_xml_properties_t& properties);

    [[nodiscard]] std::optional<std::uint32_t> lookup(std::uint32_t cpu) const;
    [[nodiscard]] const std::unordered_map<std::uint32_t, std::uint32_t>& table() const noexcept { return cpu_to_key_; }

private:
    std::unordered_map<std::uint32_t, std::uint32_t> cpu_to_key_;
};

}  // namespace corlith::jubrelformat::capture::detail
