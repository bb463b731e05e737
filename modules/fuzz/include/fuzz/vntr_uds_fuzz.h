#pragma once

// Fuzz input of a "VANTOR_GRAPHICS 1" stream through both passes' estates.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is the bytes of one graphics
/// instrumentation stream, fed in pseudo-random chunks through pass one's
/// estate (time-range consumer) and whole through pass two's (recording
/// output), each with a machine of its own, then the machine's OpenCL model
/// finalised. Both passes must end alike and see the same times in the same
/// order. Malformed input raises codec_exception_t (outcome codec) or
/// assertion_failure_t (outcome assert); any other exception, or a broken
/// guarantee (std::logic_error), escapes.
input_outcome_t process_vntr_uds_input(std::span<const std::uint8_t> data);
int fuzz_vntr_uds(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
