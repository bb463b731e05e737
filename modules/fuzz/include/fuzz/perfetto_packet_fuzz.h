#pragma once

// Fuzz input of the Perfetto packet splitter and sequence state.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/input_outcome.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is a serialised trace, fed whole
/// and in pseudo-random chunks through a fresh splitter each time: both must
/// give the same packets (or the same codec error). Every packet goes through
/// the sequence steps and the lookups of a render-stage event, as the readers
/// make them. Only malformed input (codec_exception_t) may end a feed; an
/// internal check or a broken guarantee raises std::logic_error.
input_outcome_t process_perfetto_packet_input(std::span<const std::uint8_t> data);
int fuzz_perfetto_packet(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
