#pragma once

// When a report directory left by an earlier run may be reused: only when
// both database files are there, non-empty and carry the report database
// header.

#include <filesystem>

#include "analysis/analysis_options.h"

namespace corlith::analysis {

/// Whether `sub_item` holds a finished report database: a directory with a
/// non-empty "index.db" that passes the header test and a non-empty
/// "data.db". Missing files mean "not reusable", never an error.
[[nodiscard]] bool is_reusable_report_directory(const std::filesystem::path& sub_item);

/// Whether the report in `sub_item` may be loaded instead of rebuilt: no
/// cleaning was asked for, the database was not regenerated in this run
/// (`regenerate_reports` of the generation result) and the directory passes
/// the test above.
[[nodiscard]] bool may_reuse_report(const analysis_options_t& options, bool regenerate_reports,
                                    const std::filesystem::path& sub_item);

}  // namespace corlith::analysis
