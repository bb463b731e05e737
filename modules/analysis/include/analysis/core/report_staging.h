#pragma once

// How a report directory is replaced without ever leaving a half-written one
// under its own name: the new report is written into a private directory
// beside it and renamed into place only once complete. A report directory is
// reused only when both database files are there, non-empty and carry the
// report database header.

#include <filesystem>

namespace corlith::analysis {

/// Whether `sub_item` holds a finished report database: a directory with a
/// non-empty "index.db" that passes the header test and a non-empty
/// "data.db". Missing files mean "not reusable", never an error.
[[nodiscard]] bool is_reusable_report_directory(const std::filesystem::path& sub_item);

/// Removes the staging directories that killed runs left in `report_root`
/// (names starting with "."); a missing root is fine. Returns how many.
std::size_t remove_abandoned_staging_directories(const std::filesystem::path& report_root);

/// A fresh private directory (mode 0700) beside the report directory it will
/// replace, named ".<sub-item name>.<random>". Removed on destruction unless
/// committed.
class staged_report_directory_t {
public:
    /// Creates the report root when missing. File system errors throw.
    explicit staged_report_directory_t(std::filesystem::path sub_item);
    staged_report_directory_t(const staged_report_directory_t&) = delete;
    staged_report_directory_t& operator=(const staged_report_directory_t&) = delete;
    ~staged_report_directory_t();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return staging_; }

    /// Opens the directory to others (0755) and renames it to the report
    /// directory, which must not exist any more. Throws on failure, leaving
    /// the staging directory to the destructor.
    void commit();

private:
    std::filesystem::path sub_item_;
    std::filesystem::path staging_;
    bool committed_ = false;
};

}  // namespace corlith::analysis
