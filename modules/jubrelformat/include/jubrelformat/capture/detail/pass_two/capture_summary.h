#pragma once

// The capture summary that conversion writes to summary.txt: its cores,
// target clock and metadata entries.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corlith::jubrelformat::capture {

/// One core as summary.txt lists it.
struct summary_core_t {
    std::uint32_t cluster_id = 0;
    /// a:b.c.d when known.
    std::optional<std::array<std::uint32_t, 4>> affinity;
    std::string cluster_name;
    std::uint32_t cpu_id = 0;
    std::int32_t relative_id = 0;
};

/// The target's clocks at the start of the capture.
struct summary_target_clock_t {
    std::uint64_t time_of_day = 0;
    std::uint64_t uptime = 0;
    std::uint64_t monotonic_delta = 0;
    std::optional<std::uint64_t> clock_monotonic_start;
    bool present = false;
};

struct summary_metadata_entry_t {
    std::uint64_t vm_uid = 0;
    /// 0 edition, 1 suite; other keys print as their number.
    std::uint32_t key = 0;
    std::string value;
};

using summary_core_details_t = std::map<std::uint64_t, std::map<std::uint32_t, summary_core_t>>;
using summary_attributes_t = std::map<std::uint64_t, std::map<std::string, std::string>>;

/// Writes "summary.txt" into `directory`: duration, metadata, target clocks,
/// attributes and one line per core. A file that cannot be created raises
/// the output stream's "Failed to open <path>" error.
void write_capture_summary(const std::filesystem::path& directory, std::int64_t duration,
                           const summary_core_details_t& cores, const summary_target_clock_t& target,
                           const summary_attributes_t& attributes,
                           const std::vector<summary_metadata_entry_t>& metadata);

}  // namespace corlith::jubrelformat::capture
