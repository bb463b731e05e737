#pragma once

// The reader of a database's "warnings.xml".

#include <filesystem>
#include <set>

#include "core/types/counters.h"

namespace corlith::analysis {

/// The warnings recorded in "warnings.xml" of `database_directory` (root
/// "warnings", "warning" elements with "title", "category_id", "severity" and
/// the description as text), each once. A missing or unparseable file gives
/// no warnings; an unknown category or severity name raises
/// codec_exception_t code 9.
[[nodiscard]] std::set<warning_t> read_warnings_xml(const std::filesystem::path& database_directory);

}  // namespace corlith::analysis
