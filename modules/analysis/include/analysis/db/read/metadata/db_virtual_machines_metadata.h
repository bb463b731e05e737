#pragma once

// The virtual machines of a database and their timing, as
// "virtual-machines.xml" describes them, and its reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "core/types/strong_ids.h"

namespace corlith::analysis {

/// The time span a virtual machine covers on the capture's monotonic
/// timeline, in the capture's time unit.
struct db_virtual_machine_timing_t {
    std::uint64_t base = 0;
    /// "start" - "earliest_monotonic_delta".
    std::uint64_t start_offset = 0;
    std::int64_t earliest_monotonic_delta = 0;
    /// "end" - "start".
    std::uint64_t duration = 0;
    bool application_mode = false;
    /// "monotonic_start" + "earliest_monotonic_delta" - "start"; none when the
    /// element has no monotonic start (an offset of 0 is a valid clock).
    std::optional<std::int64_t> monotonic_offset;
    std::uint64_t realtime_capture_start = 0;

    friend bool operator==(const db_virtual_machine_timing_t&, const db_virtual_machine_timing_t&) = default;
};

using db_virtual_machines_metadata_t = std::unordered_map<vm_uid_t, db_virtual_machine_timing_t>;

/// Reads "virtual-machines.xml" of `database_directory`. A missing file gives
/// no machines; a file that does not parse gives no machines and one WARN. An
/// element whose end precedes its start ("start <= end"), whose start precedes
/// its earliest monotonic delta ("start >= earliest_monotonic_delta") or that
/// repeats a uid ("inserted") raises assertion_failure_t. Derived values use
/// wrapping unsigned arithmetic.
[[nodiscard]] db_virtual_machines_metadata_t read_virtual_machines_metadata(
    const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
