#pragma once

// Fuzzing of zip archive reading and of the extraction of its entries.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Opens `data` as a zip archive (written to a file in a fresh temporary
/// directory), reads every entry's metadata and stored view and extracts
/// every entry into a jail directory beside it. Refusals of the archive or of
/// an entry (zip and system errors) give `codec_error`, the internal checks of
/// the stored-data view `assertion_failure`. Afterwards nothing may exist
/// outside the jail but the input and a sentinel file, both unchanged, and
/// inside it only the files of successful extractions, each a regular file
/// no larger than its entry's declared size; a breach raises
/// std::logic_error.
input_outcome_t process_zip_input(std::span<const std::uint8_t> data);

/// The fuzz entry over zip archives and extraction; always returns 0.
int fuzz_zip_archive(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
