#pragma once

// The writer of a database's "state.xml", the side file that marks the
// database complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corlith::analysis::db::write {

/// The unit of every time in a database and its side files.
enum class time_unit_t : std::uint8_t { nanoseconds = 0, cycles = 1 };

/// The clock that stamps "created": microseconds since 1970-01-01 UTC.
using microsecond_clock_t = std::function<std::int64_t()>;

/// Microseconds since 1970-01-01 UTC from the system clock (its 100 ns units
/// divided by 10, truncating).
[[nodiscard]] std::int64_t system_clock_microseconds();

/// Writes "state.xml" into `directory`: the root "state" with "version"
/// 20260924, "name", "edition", "created", "stop_time", "application_mode"
/// ("true", only when on), "backtraces_enabled" ("false", only when disabled)
/// and "time_unit". Producers write it last, after every other side file, so
/// its presence marks a complete database. A failed save raises
/// codec_exception_t code 0 ("state.xml could not be written due to 4").
void write_state_xml(const std::filesystem::path& directory, std::string_view edition, std::string_view name,
                     std::int64_t stop_time, time_unit_t time_unit, bool application_mode,
                     bool backtraces_enabled, const microsecond_clock_t& clock = system_clock_microseconds);

}  // namespace corlith::analysis::db::write
