#pragma once

// File-system helpers of the analyser: directory creation, checks, logged
// copies, removal with retries, flushing to disk and temporary directories.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {

/// Creates `path` with all missing parents. True when something was created
/// or the path is a directory afterwards. A path that exists as another kind
/// of object raises std::filesystem::filesystem_error.
bool ensure_directory_exists(const std::filesystem::path& path);

/// Whether `path` names an existing file-system object of any kind (a
/// dangling symbolic link counts). A missing path is not an error; a status
/// that cannot be determined raises std::filesystem::filesystem_error.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

[[nodiscard]] bool is_directory_path(const std::filesystem::path& path);

/// A regular file that, unless `allow_empty`, is not empty.
[[nodiscard]] bool is_usable_regular_file(const std::filesystem::path& path, bool allow_empty);

/// Copies `source` to `target` (an existing target is an error and is left
/// alone), then logs INFO "Successfully copied <source> into <target>".
/// Failures raise std::filesystem::filesystem_error and are not logged.
bool copy_file_with_log(const std::filesystem::path& source, const std::filesystem::path& target);

/// Removes `path` and everything below it. A removal that fails because
/// something is still busy (EBUSY, this platform's form of a file held open
/// elsewhere) is tried again after 100 ms, up to 10 attempts. True when an
/// attempt succeeded (also when there was nothing to remove).
bool remove_tree_with_retry(const std::filesystem::path& path) noexcept;

/// The texts of the errors `flush_to_disk` raises.
struct flush_error_texts_t {
    const char* open_failure = "Failed to open for flushing";
    const char* flush_failure = "Failed to flush";
};

/// Opens `path` with `open_flags` (O_RDONLY for a file, O_RDONLY |
/// O_DIRECTORY for a directory) and flushes it to the disk, so that what was
/// written there, or the entries a directory names, survive a crash. Raises
/// std::filesystem::filesystem_error with the path, the errno of the failed
/// call and `texts.open_failure` or `texts.flush_failure`.
void flush_to_disk(const std::filesystem::path& path, int open_flags, const flush_error_texts_t& texts = {});

/// `flush_to_disk` of every path in `paths`, several at once: on a journalled
/// file system the flushes that wait together share one journal commit,
/// where one after the other each waits for its own. Returns when every
/// flush has ended; when any failed, raises the failure of the first of
/// them in the order of `paths` (the others' are dropped).
void flush_all_to_disk(const std::vector<std::filesystem::path>& paths, int open_flags,
                       const flush_error_texts_t& texts = {});

/// `flush_all_to_disk` of the regular files `files` (opened O_RDONLY) and
/// the directories `directories` (O_RDONLY | O_DIRECTORY) all at once, in
/// no order among them: for a folder whose files and own entries are all
/// needed on disk before what follows (the rename that commits it), and in
/// no order before that. Returns when every flush has ended; when any
/// failed, raises the failure of the first of them, the files in their
/// order and then the directories in theirs.
void flush_files_and_folders_to_disk(const std::vector<std::filesystem::path>& files,
                                     const std::vector<std::filesystem::path>& directories,
                                     const flush_error_texts_t& texts = {});

/// Marks a folder, for as long as it lives, as one whose owner flushes every
/// file that it commits from the folder, and the folder itself where its
/// entries are kept, before anything it holds takes a final name: a staging
/// folder. Files written into it need no flush of their own when they are
/// renamed into place there (see `flushed_at_commit`). The folder is known by
/// its device and inode, taken from `folder_fd` (any descriptor of it, O_PATH
/// included) when marked. Neither copyable nor movable.
class flushed_at_commit_folder_t {
public:
    /// Marks the folder `folder_fd` is open on; a descriptor whose folder
    /// cannot be asked marks nothing.
    explicit flushed_at_commit_folder_t(int folder_fd) noexcept;
    flushed_at_commit_folder_t(const flushed_at_commit_folder_t&) = delete;
    flushed_at_commit_folder_t& operator=(const flushed_at_commit_folder_t&) = delete;
    ~flushed_at_commit_folder_t();

private:
    bool marked_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

/// Whether the folder `folder_fd` is open on is marked by a live
/// `flushed_at_commit_folder_t`. A descriptor that cannot be asked is not.
[[nodiscard]] bool flushed_at_commit(int folder_fd) noexcept;

/// `model` with every "%" replaced by a random hexadecimal digit from the
/// system's random source. A failing source raises
/// std::filesystem::filesystem_error.
[[nodiscard]] std::string random_name_from_model(std::string_view model);

/// A directory below the system's temporary directory that removes itself.
/// Movable, not copyable.
class temporary_directory_t {
public:
    temporary_directory_t() = default;
    temporary_directory_t(temporary_directory_t&& other) noexcept;
    temporary_directory_t& operator=(temporary_directory_t&& other) noexcept;
    temporary_directory_t(const temporary_directory_t&) = delete;
    temporary_directory_t& operator=(const temporary_directory_t&) = delete;
    ~temporary_directory_t();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend temporary_directory_t create_temporary_directory(std::string_view model);
    friend void release_temporary_directory(temporary_directory_t& directory) noexcept;

    std::filesystem::path path_;
};

/// Creates a new directory, mode 0700, in the system's temporary directory,
/// named from `model` with every "%" replaced by a random hexadecimal digit
/// from the system's random source (for example "%%%%-%%%%-%%%%-%%%%"). An
/// existing name leads to another attempt; after 65,536 attempts
/// std::filesystem::filesystem_error "Failed to create temporary directory"
/// with EDEADLK is raised. Other creation errors are raised at once.
[[nodiscard]] temporary_directory_t create_temporary_directory(std::string_view model);

/// Removes the directory and its contents with the retries of
/// `remove_tree_with_retry`, then clears the path. Never raises; a directory
/// that cannot be removed stays on disk.
void release_temporary_directory(temporary_directory_t& directory) noexcept;

}  // namespace corlith
