#pragma once

// Readers of the two side files of an image's metadata directory that name
// the uids used in "functions.bin": "inlines.xml" and "sources.xml".

#include <filesystem>

#include "analysis/images/function_record_map.h"

namespace corlith::analysis::images {

/// The inlined subroutines of "inlines.xml" at `path`. A file that cannot be
/// read or parsed, a missing root, a version other than 1, a uid of 0 or an
/// empty name raise codec_exception_t code 9; a uid given twice fails
/// "inserted".
[[nodiscard]] inlined_subroutines_t read_inlines_xml(const std::filesystem::path& path);

/// The source files of "sources.xml" at `path`, with uid 0 describing the
/// file the metadata was made from. Errors as for read_inlines_xml.
[[nodiscard]] source_files_t read_sources_xml(const std::filesystem::path& path);

}  // namespace corlith::analysis::images
