#pragma once

// Fuzzing of the jitdump file reader and the map of jitted code it fills.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as one jitdump file into the default event collector and
/// flushes it as after the last file of a capture. A file read to its end
/// gives `accepted`; one cut short for malformed data (logged "Invalid jitdump
/// file detected: ...") `codec_error`; one cut short by the reader's bounds
/// check ("Error parsing jitdump file, ...") `assertion_failure`. Afterwards
/// every entry of the map must lie in a sorted, non-overlapping generation,
/// be found at its own start, and view only bytes of `data`; a breach raises
/// std::logic_error.
input_outcome_t process_jitdump_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
