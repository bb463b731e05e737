#include "analysis/images/image_metadata_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/filesystem_utils.h"
#include "quarv-engine/util/fd/rename.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace corlith::analysis::images {
namespace {

// The name bases of the staging directories of `final_dir` and of those it
// is moved into while being replaced: ".<image>.staging.<pid>-<random>.tmp"
// and ".<image>.staging-old.<pid>-<random>.tmp".
std::string staging_base(const std::filesystem::path& final_dir) { return final_dir.filename().string() + ".staging"; }

constexpr flush_error_texts_t flush_texts{"cannot open for flushing", "cannot flush"};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int open_directory(const std::filesystem::path& directory) {
    return lumetra::util::RetryOnEINTR(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// Whether `name` is what earlier versions named a staging or moved-aside
// directory of `final_dir`: ".<image>.staging-<random>" or
// ".<image>.staging-old-<random>", with no writer in the name.
bool is_unowned_staging_name(std::string_view name, const std::filesystem::path& final_dir) {
    return name.starts_with("." + final_dir.filename().string() + ".staging-") &&
           lumetra::util::TempNameWriter(name, image_metadata_aside_base(final_dir)) == 0;
}

// The sweep of the directory `parent_fd` for `final_dir`.
void sweep_leftovers(int parent_fd, const std::filesystem::path& final_dir) {
    (void)lumetra::util::SweepDeadTempDirsAt(parent_fd, staging_base(final_dir));
    (void)lumetra::util::SweepDeadTempDirsAt(parent_fd, image_metadata_aside_base(final_dir));
    lumetra::util::UniqueFd listing(
        lumetra::util::RetryOnEINTR([&] { return ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!listing) {
        return;
    }
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) {
        return;
    }
    (void)listing.release();
    std::vector<std::string> unowned;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_unowned_staging_name(entry->d_name, final_dir)) {
            unowned.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : unowned) {
        struct stat st {};
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            (void)lumetra::util::RemoveTempDirAt(parent_fd, name);
        }
    }
}

/// Starts writing a regular file's data to disk without waiting for it; a
/// file that cannot be opened is left to the flush, which reports it.
void start_writing_back(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    ::close(fd);
}

}  // namespace

std::string image_metadata_aside_base(const std::filesystem::path& final_dir) {
    return final_dir.filename().string() + ".staging-old";
}

std::vector<std::filesystem::path> image_metadata_paths_to_flush(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> paths;
    // A directory's own entry reaches the disk only with the directory: the
    // children first, so that a directory is flushed after what it names.
    const auto visit = [&paths](const auto& self, const std::filesystem::path& dir) -> void {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::filesystem::file_status status = entry.symlink_status();
            if (std::filesystem::is_directory(status)) {
                self(self, entry.path());
            } else if (std::filesystem::is_regular_file(status)) {
                paths.push_back(entry.path());
            }
        }
        paths.push_back(dir);
    };
    visit(visit, directory);
    return paths;
}

bool is_image_metadata_staging_name(std::string_view name) noexcept {
    if (name.size() <= 1 || name.front() != '.') {
        return false;
    }
    return name.find(".staging-", 1) != std::string_view::npos ||
           (name.ends_with(".tmp") && name.find(".staging.", 1) != std::string_view::npos);
}

void remove_image_metadata_staging_leftovers(const std::filesystem::path& final_dir) {
    lumetra::util::UniqueFd parent(open_directory(final_dir.parent_path()));
    if (parent) {
        sweep_leftovers(parent.get(), final_dir);
    }
}

image_metadata_staging_t::image_metadata_staging_t(std::filesystem::path final_dir) : final_(std::move(final_dir)) {
    const std::filesystem::path parent = final_.parent_path();
    std::filesystem::create_directories(parent);
    lumetra::util::UniqueFd parent_fd(open_directory(parent));
    if (!parent_fd) {
        fail("cannot open the image metadata directory", parent, errno);
    }
    sweep_leftovers(parent_fd.get(), final_);
    std::string name;
    if (const int error = lumetra::util::MakeTempDirAt(parent_fd.get(), staging_base(final_), 0700, &name)) {
        fail("cannot create staging directory", parent, error);
    }
    staging_ = parent / name;
    if (const lumetra::util::UniqueFd staging_fd(
            ::openat(parent_fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        staging_fd) {
        flushed_at_commit_ = std::make_unique<flushed_at_commit_folder_t>(staging_fd.get());
    }
    parent_fd_ = parent_fd.release();
}

image_metadata_staging_t::~image_metadata_staging_t() {
    // Unmarked while the folder still holds its inode.
    flushed_at_commit_.reset();
    if (!committed_) {
        (void)lumetra::util::RemoveTempDirAt(parent_fd_, staging_.filename().string());
    }
    ::close(parent_fd_);
}

void image_metadata_staging_t::commit() {
    // Every file at any depth (the metadata of JIT code sits in
    // sub-directories) and every directory is on disk before the rename.
    // The files' writing back starts for all of them at once, so that each
    // flush below waits for what is left of its own file rather than the
    // files being written one after the other.
    // The files and the directories are then flushed together: nothing
    // takes a final name before every one of them has ended, so no order
    // among them is needed, and the directories' flushes share the files'
    // wait for the disk instead of waiting once more after it.
    // What is written from now on is flushed by its own writer.
    flushed_at_commit_.reset();
    const std::vector<std::filesystem::path> paths = image_metadata_paths_to_flush(staging_);
    for (const std::filesystem::path& path : paths) {
        start_writing_back(path);
    }
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> directories;
    for (const std::filesystem::path& path : paths) {
        const bool directory = std::filesystem::is_directory(std::filesystem::symlink_status(path));
        (directory ? directories : files).push_back(path);
    }
    flush_files_and_folders_to_disk(files, directories, flush_texts);
    const std::string final_name = final_.filename().string();
    const std::string staging_name = staging_.filename().string();
    // What holds the final name (an earlier build, or the one a concurrent
    // writer committed meanwhile) is exchanged with the staging directory in
    // one step, so that a reader never finds the name empty; the old tree
    // then sits under this writer's staging name and goes. Where the file
    // system cannot exchange, the old tree is moved aside into a directory
    // of this writer first: a stop between the two renames leaves no
    // directory at the final path, and the next build removes the rest. A
    // directory that takes the final name meanwhile is replaced as well, so
    // the last writer's stays.
    std::string aside;
    bool exchanged = false;
    int error = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        error = lumetra::util::RenameNoReplaceAt(parent_fd_, staging_name.c_str(), parent_fd_, final_name.c_str());
        if (error != EEXIST) {
            break;
        }
        if (lumetra::util::rename_detail::RenameAt2(parent_fd_, staging_name.c_str(), parent_fd_,
                                                     final_name.c_str(), RENAME_EXCHANGE) == 0) {
            error = 0;
            exchanged = true;
            break;
        }
        if (errno == ENOENT) {
            continue;  // taken away meanwhile: the plain rename again
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            error = errno;
            break;
        }
        if (aside.empty()) {
            if (const int e =
                    lumetra::util::MakeTempDirAt(parent_fd_, image_metadata_aside_base(final_), 0700, &aside)) {
                fail("cannot create staging directory", final_.parent_path(), e);
            }
        }
        const std::string moved = aside + "/d" + std::to_string(attempt);
        if (const int e =
                lumetra::util::RenameNoReplaceAt(parent_fd_, final_name.c_str(), parent_fd_, moved.c_str());
            e != 0 && e != ENOENT) {
            error = e;
            break;
        }
    }
    if (error != 0) {
        if (!aside.empty()) {
            (void)lumetra::util::RemoveTempDirAt(parent_fd_, aside);
        }
        throw std::filesystem::filesystem_error("cannot rename", staging_, final_,
                                                std::error_code(error, std::generic_category()));
    }
    committed_ = true;
    flush_to_disk(final_.parent_path(), O_RDONLY | O_DIRECTORY, flush_texts);
    if (exchanged) {
        (void)lumetra::util::RemoveTempDirAt(parent_fd_, staging_name);
    }
    if (!aside.empty()) {
        (void)lumetra::util::RemoveTempDirAt(parent_fd_, aside);
    }
}

}  // namespace corlith::analysis::images
