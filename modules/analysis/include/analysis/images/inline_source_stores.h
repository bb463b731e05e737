#pragma once

// The two side files of an image's metadata directory that name the uids
// used in "functions.bin": "inlines.xml" and "sources.xml".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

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

/// Writes `<metadata_dir>/inlines.xml` (compact, with the XML declaration);
/// `unmangled_name` only where it is non-empty and differs from `name`. The
/// file appears only when complete. A failure raises codec_exception_t code 9
/// "<quoted path> could not be written, xml result: <code>".
void write_inlines_xml(const inlined_subroutines_t& inlines, const std::filesystem::path& metadata_dir);

/// Writes `<metadata_dir>/sources.xml` describing `described_file` (which must
/// exist: "<path> does not exist, cannot write sources.xml.", code 9), with
/// `relative` appended to its canonical path when non-empty, its last write
/// time in seconds, and one `source` per entry of `sources` (path to uid).
void write_sources_xml(const std::unordered_map<std::string, std::uint64_t>& sources,
                       const std::filesystem::path& metadata_dir, const std::filesystem::path& described_file,
                       std::string_view relative);

}  // namespace corlith::analysis::images
