#pragma once

// Building an image's metadata directory so that no half-written directory
// ever appears at its final path: the files are written into a staging
// directory beside it, which `commit` renames into place once everything is
// written and flushed. The staging directories carry their writer's process
// id in their names, so that several analysers may build the metadata of
// one capture at once: only what writers that no longer run left is swept.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {
class flushed_at_commit_folder_t;
}  // namespace corlith

namespace corlith::analysis::images {

/// Files written straight into the staging directory need no flush of their
/// own: it is marked as flushed at its commit (`flushed_at_commit_folder_t`)
/// until the commit.
class image_metadata_staging_t {
public:
    /// Removes the staging leftovers of `final_dir` whose writers no longer
    /// run and creates a new, empty staging directory (mode 0700, named for
    /// this process) beside it; the parent is created when missing and
    /// opened once, and every later step acts through that descriptor.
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
    /// directory at its final path, replacing an earlier one (also one that
    /// a concurrent writer put there meanwhile). Failures raise
    /// std::filesystem::filesystem_error; the staging directory is then
    /// removed by the destructor.
    void commit();

private:
    std::filesystem::path final_;
    std::filesystem::path staging_;
    int parent_fd_ = -1;
    bool committed_ = false;
    std::unique_ptr<flushed_at_commit_folder_t> flushed_at_commit_;
};

/// What a commit flushes of the tree below `directory`, in this order: the
/// regular files and directories at every depth, each directory after the
/// entries it holds, `directory` itself last. Links are neither followed
/// nor flushed. Listing errors raise std::filesystem::filesystem_error.
[[nodiscard]] std::vector<std::filesystem::path> image_metadata_paths_to_flush(const std::filesystem::path& directory);

/// Whether `name` is that of a staging directory (or of one moved aside while
/// committing): ".<image>.staging.<pid>-<random>.tmp",
/// ".<image>.staging-old.<pid>-<random>.tmp", or the ".<image>.staging-..."
/// of earlier versions. Such directories never hold a finished image.
[[nodiscard]] bool is_image_metadata_staging_name(std::string_view name) noexcept;

/// Removes what interrupted builds of `final_dir` left beside it: the
/// staging and moved-aside directories of writers that no longer run (and
/// the unowned ones of earlier versions); those of live writers stay.
void remove_image_metadata_staging_leftovers(const std::filesystem::path& final_dir);

/// The name base (for `lumetra::util::MakeTempDirAt`) of the directories
/// that `final_dir` is moved into, beside it, before it is removed or
/// replaced; the sweep of `remove_image_metadata_staging_leftovers` knows it.
[[nodiscard]] std::string image_metadata_aside_base(const std::filesystem::path& final_dir);

}  // namespace corlith::analysis::images
