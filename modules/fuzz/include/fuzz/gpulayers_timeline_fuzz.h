#pragma once

// Fuzz input of the GPU timeline layer's record stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is a record stream (length-prefixed
/// frames), fed whole and in pseudo-random chunks through a fresh framer and
/// a recording visitor each time: both must give the same visits and the same
/// codec error, and the framer's buffer may grow only with the bytes that
/// arrived. Only malformed input (codec_exception_t) may end a feed; an
/// internal check or a broken guarantee raises std::logic_error.
input_outcome_t process_gpulayers_timeline_input(std::span<const std::uint8_t> data);
int fuzz_gpulayers_timeline(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
