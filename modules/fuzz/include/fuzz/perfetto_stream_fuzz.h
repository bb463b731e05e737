#pragma once

// Fuzz input of the two readers of a capture's PERFETTO stream: the first
// pass's estate and the second pass's conversion.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is the stream, fed whole and in
/// pseudo-random chunks through a fresh instance of each reader: a reader
/// must give the same results (or the same codec error) either way, and both
/// readers must end alike. Only malformed input (codec_exception_t) and the
/// readers' internal checks (assertion_failure_t, reported as such) may end a
/// feed; a broken guarantee raises std::logic_error.
input_outcome_t process_perfetto_stream_input(std::span<const std::uint8_t> data);
int fuzz_perfetto_stream(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
