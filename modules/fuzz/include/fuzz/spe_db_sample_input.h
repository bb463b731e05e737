#pragma once

// Fuzzing of the SPE sample records of the database and the report records
// made from them.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as one SPE sample record of a capture's analysis database,
/// as the SPE report pass does, then writes the report record of the decoded
/// sample into the space the pass reserves for it and decodes that as the
/// report loading does. What the pass relies on is checked: no more counters
/// than the bytes could hold, counters in ascending index order without
/// repeats, the report record never longer than its bound, and every field
/// of it read back as written. A broken guarantee raises std::logic_error.
input_outcome_t process_spe_db_sample_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
