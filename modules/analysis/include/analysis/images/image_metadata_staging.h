#pragma once

// Building an image's metadata directory so that no half-written directory
// ever appears at its final path: the files are written into a staging
// directory beside it, which `commit` renames into place once everything is
// written and flushed.

#include <filesystem>
#include <string_view>
#include <vector>

namespace corlith::analysis::images {

class image_metadata_staging_t {
public:
    /// Removes staging leftovers of `final_dir` and creates a new, empty
    /// staging directory (mode 0700, random name) beside it; the parent is
    /// created when missing.
    explicit image_metadata_staging_t(std::filesystem::path final_dir);
    image_metadata_staging_t(const image_metadata_staging_t&) = delete;
    image_metadata_staging_t& operator=(const image_metadata_staging_t&) = delete;
    /// Removes the staging directory unless it was committed.
    ~image_metadata_staging_t();

    /// Where the files are written.
    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return staging_; }
    [[nodiscard]] const std::filesystem::path& final_directory() const noexcept { return final_; }

    /// Flushes every file and directory of the staging tree to disk (those
    /// of `image_metadata_paths_to_flush`) and puts the
    /// directory at its final path, replacing an earlier one. Failures raise
    /// std::filesystem::filesystem_error; the staging directory is then
    /// removed by the destructor.
    void commit();

private:
    std::filesystem::path final_;
    std::filesystem::path staging_;
    bool committed_ = false;
};

/// What a commit flushes of the tree below `directory`, in this order: the
/// regular files and directories at every depth, each directory after the
/// entries it holds, `directory` itself last. Links are neither followed
/// nor flushed. Listing errors raise std::filesystem::filesystem_error.
[[nodiscard]] std::vector<std::filesystem::path> image_metadata_paths_to_flush(const std::filesystem::path& directory);

/// Whether `name` is that of a staging directory (or of one moved aside while
/// committing): ".<image>.staging-...". Such directories never hold a
/// finished image.
[[nodiscard]] bool is_image_metadata_staging_name(std::string_view name) noexcept;

/// Removes what interrupted builds of `final_dir` left beside it.
void remove_image_metadata_staging_leftovers(const std::filesystem::path& final_dir);

}  // namespace corlith::analysis::images
