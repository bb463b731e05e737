#pragma once
// Perf maps ("perf-<pid>.map"): one line per code region, "start size name",
// read as code loads valid from time 0.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "jitdump/jitted_code_map.h"

namespace corlith::jitdump {

// The pid of a file named "perf-<digits>.map"; none for any other name. Digits
// beyond 32 bits raise std::out_of_range.
std::optional<std::uint32_t> perf_map_pid_from_file_name(const std::filesystem::path& path);

// Flushes the collector's previous file, then hands it one code load per
// well-formed line. Malformed lines are skipped silently.
void read_perf_map(const std::filesystem::path& path, default_jitdump_event_collector_t& collector);

}  // namespace corlith::jitdump
