#pragma once

// Fuzz input of the neural accelerator's statistics blob parser.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 is the source device and byte 1 the statistics mode, both taken as
/// raw values; the rest is the blob. The parser's batches are checked against
/// the blob's geometry and must equal what a context over the same blob
/// gives. A blob the parser rejects (std::runtime_error) counts as codec
/// error; any other escape, or a broken guarantee (std::logic_error), ends
/// the run.
input_outcome_t process_nxstats_input(std::span<const std::uint8_t> data);
int fuzz_nxstats(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
