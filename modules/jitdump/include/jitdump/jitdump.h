#pragma once
// The JIT files of a capture (jitdump files and perf maps) read into one
// jitted code map.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>

#include "jitdump/jitted_code_map.h"

namespace corlith::jitdump {

// Reads one file per process: a jitdump file wins over a perf map of the same
// pid, and among files of one kind the first in set order. A file that cannot
// be read (no longer a regular file, a jitdump file without a valid header or
// that cannot be mapped, a perf map whose pid does not fit 32 bits) is logged
// at WARN and left out; the others are still read.
jitted_code_map_t build_jitted_code_map(const std::set<std::filesystem::path>& paths);

// The combined content hash of a set of JIT files, as the image metadata
// writer stores it in the header of "functions.bin".
using jit_files_hash_t = std::function<std::uint64_t(const std::set<std::filesystem::path>&)>;

// Whether the image metadata written earlier for the capture's jitted code in
// `metadata_directory` ("functions.bin", "opcodes.bin") still matches `paths`.
// Without that metadata the answer is whether there are no JIT files. A wrong
// format word of "opcodes.bin" or stream version of "functions.bin" raises the
// image metadata reader's errors.
bool check_jitdump_image_metadata(const std::filesystem::path& metadata_directory,
                                  const std::set<std::filesystem::path>& paths, const jit_files_hash_t& hash_files);

}  // namespace corlith::jitdump
