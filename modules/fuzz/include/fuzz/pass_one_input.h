#pragma once

// Fuzzing of pass one over the frames of a capture's first data file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Takes `data` as data file 0 of a fixed capture (protocol 9.6.0, one
/// machine) and runs pass one over its frames. Codec errors and the
/// invalid-argument errors of clock mismatches count as rejected input,
/// assertion failures as such; any other exception escapes.
input_outcome_t process_pass_one_input(std::span<const std::uint8_t> data);

/// The fuzz entry over pass one; always returns 0.
int fuzz_pass_one(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
