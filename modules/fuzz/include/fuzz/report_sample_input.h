#pragma once

// Fuzzing of the decoder of the sample records of a report's thread
// streams.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as one report sample record of a report group's thread
/// stream. A record the decoder accepts is checked against what sample
/// loading relies on: no more frames or values than the bytes could hold; a
/// broken guarantee raises std::logic_error.
input_outcome_t process_report_sample_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
