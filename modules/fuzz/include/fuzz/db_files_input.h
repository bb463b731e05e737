#pragma once

// Fuzzing of the analysis database read as a pair of files (index.db and
// data.db), and the form of its inputs.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Splits an input into the two files of a database: a 32-bit little-endian
/// length N, then N bytes of index.db (fewer when the input ends), then
/// data.db.
struct db_files_t {
    std::span<const std::uint8_t> index;
    std::span<const std::uint8_t> data;
};
[[nodiscard]] db_files_t split_db_files_input(std::span<const std::uint8_t> input) noexcept;

/// The input that `split_db_files_input` turns into these two files.
[[nodiscard]] std::vector<std::uint8_t> join_db_files_input(std::span<const std::uint8_t> index,
                                                            std::span<const std::uint8_t> data);

/// Opens the database of `input` (every feature accepted) and reads every
/// record of every stream through its index chunks and every keyed item.
/// Only the readers' codec and assertion errors are expected; anything else
/// escapes.
input_outcome_t process_db_files_input(std::span<const std::uint8_t> input);

}  // namespace corlith::fuzz
