#pragma once

// Fuzzing of the reader of the database metadata file, and the outcomes
// that every fuzz input of the analyser is sorted into.

#include <cstdint>
#include <span>
#include <string_view>

namespace corlith::fuzz {

/// How the reader treated one input. Any other outcome (a different
/// exception, a broken result) escapes as an exception or a crash.
enum class input_outcome_t {
    accepted,
    codec_error,
    assertion_failure,
};

[[nodiscard]] std::string_view input_outcome_name(input_outcome_t outcome) noexcept;

/// Reads `data` as a database metadata file (index.db) with every feature
/// accepted. A file the reader accepts is checked against the guarantees of
/// its tables; a broken guarantee raises std::logic_error.
input_outcome_t process_db_metadata_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
