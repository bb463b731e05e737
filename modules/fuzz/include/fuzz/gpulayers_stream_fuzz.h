#pragma once

// Fuzz input of the two readers of a capture's VANTOR_GPU_TIMELINE stream:
// the GPU timeline layer estate over the first pass's consumer and over the
// second pass's sink, whose events are encoded as the records of the
// machine's GPU-layer stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is the stream, fed whole and in
/// pseudo-random chunks through a fresh instance of each pass's estate: each
/// must give the same results (or the same codec error) either way, and both
/// passes must end alike. Only malformed input (codec_exception_t) and the
/// estate's internal checks (assertion_failure_t) may end a feed; a broken
/// guarantee raises std::logic_error.
input_outcome_t process_gpulayers_stream_input(std::span<const std::uint8_t> data);
int fuzz_gpulayers_stream(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
