#pragma once
// The JIT files of a capture (jitdump files and perf maps) read into one
// jitted code map.

#include <cstdint>
#include <filesystem>
#include <set>

#include "jitdump/jitted_code_map.h"

namespace corlith::jitdump {

// Reads one file per process: a jitdump file wins over a perf map of the same
// pid, and among files of one kind the first in set order. A file that cannot
// be read (no longer a regular file, a jitdump file without a valid header or
// that cannot be mapped, a perf map whose pid does not fit 32 bits) is logged
// at WARN and left out; the others are still read.
jitted_code_map_t build_jitted_code_map(const std::set<std::filesystem::path>& paths);

}  // namespace corlith::jitdump
