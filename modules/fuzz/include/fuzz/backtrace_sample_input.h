#pragma once

// Fuzzing of the decoder of the database's backtrace sample records.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as one backtrace sample record of a capture's thread stream,
/// with an executable path pool that holds the built-in paths and
/// "/lib/libc.so". A record the decoder accepts is checked against what the
/// report pass relies on: no more registers or counters than the bytes could
/// hold and every register's image resolved; a broken guarantee raises
/// std::logic_error.
input_outcome_t process_backtrace_sample_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
