#pragma once

// Fuzzing of the reader of an image's stored metadata files.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as an image's ("functions.bin", "opcodes.bin") pair: the first
/// two bytes give the length of "opcodes.bin" (little-endian, cut to what
/// follows), then come its bytes, then those of "functions.bin". The opcode
/// header is checked as the reader checks it, then the records are decoded
/// into a function record map whose guarantees are checked; a broken
/// guarantee raises std::logic_error.
input_outcome_t process_image_metadata_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
