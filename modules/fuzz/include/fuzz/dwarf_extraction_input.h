#pragma once

// Fuzzing of the extraction of an image's functions from its ELF and DWARF
// debug information.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as an ELF image with debug information and extracts its
/// functions, lines and inlines as the analyser does, into metadata files
/// that are then decoded again. An image the extraction refuses is a codec
/// error; a decoded function outside the image's bytes raises
/// std::logic_error.
input_outcome_t process_dwarf_extraction_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
