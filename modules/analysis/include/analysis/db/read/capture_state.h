#pragma once

// The identity of an analysis database as "state.xml" records it, and its
// reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corlith::analysis {

/// The identity of an analysis database, from "state.xml".
struct capture_state_t {
    std::string name;
    std::string edition;
    std::int64_t created = 0;
    std::uint64_t stop_time = 0;
    /// Times of the database are cycles rather than nanoseconds.
    bool time_unit_cycles = false;
    bool application_mode = false;
    bool backtraces_enabled = true;
};

/// The only version of "state.xml" that is read.
inline constexpr std::uint64_t capture_state_version = 20260924;

/// Reads "state.xml" of `database_directory`: the root "state" whose "version"
/// must be 20260924. A missing or malformed file, a missing root or another
/// version gives nothing.
[[nodiscard]] std::optional<capture_state_t> read_capture_state_xml(const std::filesystem::path& database_directory);

/// As `read_capture_state_xml` for a database that a converter has just
/// written or found complete: a state that cannot be read is an internal
/// error ("Capture metadata is unexpectedly invalid").
[[nodiscard]] capture_state_t read_written_capture_state(const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
