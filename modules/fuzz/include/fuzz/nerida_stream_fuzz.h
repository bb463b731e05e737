#pragma once

// Fuzz input of a whole "NERIDA_V1" stream read by the conversion's estate
// over the pass-two consumer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// The input is a run of blocks as for the timeline reader's fuzzer (a
/// little-endian u32 byte count, then that many bytes). Every block goes to
/// one estate; nothing the stream's data can make the decoding raise may
/// leave it. Every event must carry the Nerida view and a monotonic time,
/// the stream adds at most one warning, and two runs over the same input
/// must give the same events. The outcome is codec_error when a block was
/// refused, accepted otherwise.
input_outcome_t process_nerida_stream_input(std::span<const std::uint8_t> data);

int fuzz_nerida_stream(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
