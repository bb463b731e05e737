#pragma once

// Fuzzing of the reader of the database metadata file.

#include <cstdint>
#include <span>

#include "fuzz/input_outcome.h"

namespace corlith::fuzz {

/// Reads `data` as a database metadata file (index.db) with every feature
/// accepted. A file the reader accepts is checked against the guarantees of
/// its tables; a broken guarantee raises std::logic_error.
input_outcome_t process_db_metadata_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
