/*
 * Decides whether an existing report directory can be kept instead of rebuilt. Option flags are
 * tested first, so a forced rebuild never touches the disk, then both database files must be
 * non-empty before the index is opened for a format check.
 */
#include "analysis/core/report_staging.h"

#include <system_error>

#include "analysis/report_db/report_database.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

namespace {

// The status is read without following links, so a symlink to a valid file fails.
bool non_empty_regular_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        return false;
    }
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
}

}  // namespace

bool is_reusable_report_directory(const fs::path& sub_item) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(sub_item, error)) || error) {
        return false;
    }
    const auto index = sub_item / "index.db";
    return non_empty_regular_file(index) && non_empty_regular_file(sub_item / "data.db") &&
           report_db::is_report_database(index);
}

bool may_reuse_report(const analysis_options_t& options, bool regenerate_reports, const fs::path& sub_item) {
    return !options.clean && !options.clean_report && !regenerate_reports && is_reusable_report_directory(sub_item);
}

}  // namespace corlith::analysis
