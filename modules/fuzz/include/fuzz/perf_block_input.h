#pragma once

// Fuzzing of the second pass's perf record parser and sample conversion
// over one perf data block.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Takes `data` as one perf data block of CPU 1 under a fixed attribute set
/// (see corpus/perf_block/make_seeds.py) and runs the second pass's record
/// parser and sample conversion over it, collecting the events. Codec errors
/// count as rejected input, assertion failures as such; any other exception
/// escapes.
input_outcome_t process_perf_block_input(std::span<const std::uint8_t> data);

/// The fuzz entry over the perf record parser; always returns 0.
int fuzz_perf_block(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
