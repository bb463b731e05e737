#pragma once

// Fuzzing of the reading of kessock.raw files as the bare-metal converter
// reads them.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as a kessock.raw file the way the bare-metal converter does:
/// magic, header, record buffer, time-ordered index, counter map (over a
/// small fixed CPU table) and the decoding of every indexed record. A file
/// without the magic, or one decoded to its end, gives `accepted`; a
/// malformed header `codec_error`; a violated bound, a bad record or a
/// checked lookup out of range (std::out_of_range) `assertion_failure`.
/// Afterwards the index must be in time order and inside the stream, and
/// every decoded text must view bytes of `data`; a breach raises
/// std::logic_error.
input_outcome_t process_kessock_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
