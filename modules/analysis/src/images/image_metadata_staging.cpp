#include "analysis/images/image_metadata_staging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/filesystem_utils.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::analysis::images {
namespace {

// Every staging or replaced directory of `final_dir` starts with this name.
std::string staging_prefix(const std::filesystem::path& final_dir) {
    return "." + final_dir.filename().string() + ".staging-";
}

constexpr flush_error_texts_t flush_texts{"cannot open for flushing", "cannot flush"};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::filesystem::path make_unique_directory(const std::filesystem::path& parent, const std::string& prefix) {
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        fail("cannot create staging directory", parent, errno);
    }
    return name;
}

void move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int error = lumetra::util::RenameNoReplace(from.string(), to.string())) {
        throw std::filesystem::filesystem_error("cannot rename", from, to,
                                                std::error_code(error, std::generic_category()));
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
    return name.size() > 1 && name.front() == '.' && name.find(".staging-", 1) != std::string_view::npos;
}

void remove_image_metadata_staging_leftovers(const std::filesystem::path& final_dir) {
    const std::filesystem::path parent = final_dir.parent_path();
    const std::string prefix = staging_prefix(final_dir);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

image_metadata_staging_t::image_metadata_staging_t(std::filesystem::path final_dir) : final_(std::move(final_dir)) {
    std::filesystem::create_directories(final_.parent_path());
    remove_image_metadata_staging_leftovers(final_);
    staging_ = make_unique_directory(final_.parent_path(), staging_prefix(final_));
}

image_metadata_staging_t::~image_metadata_staging_t() {
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove_all(staging_, ignored);
    }
}

void image_metadata_staging_t::commit() {
    // Every file at any depth (the metadata of JIT code sits in
    // sub-directories) and every directory is on disk before the rename.
    // The files' writing back starts for all of them at once, so that each
    // flush below waits for what is left of its own file rather than the
    // files being written one after the other.
    const std::vector<std::filesystem::path> paths = image_metadata_paths_to_flush(staging_);
    for (const std::filesystem::path& path : paths) {
        start_writing_back(path);
    }
    for (const std::filesystem::path& path : paths) {
        const bool directory = std::filesystem::is_directory(std::filesystem::symlink_status(path));
        flush_to_disk(path, directory ? O_RDONLY | O_DIRECTORY : O_RDONLY, flush_texts);
    }
    const std::filesystem::path parent = final_.parent_path();
    std::filesystem::path replaced;
    if (std::filesystem::exists(std::filesystem::symlink_status(final_))) {
        // A directory cannot be renamed over a non-empty one: the old one is
        // moved aside first. A stop between the two renames leaves no
        // directory at the final path, and the next build removes the rest.
        replaced = make_unique_directory(parent, staging_prefix(final_) + "old-");
        move_without_replacing(final_, replaced / "d");
    }
    // Whatever took the final name meanwhile, an empty directory included,
    // is kept and the commit fails.
    move_without_replacing(staging_, final_);
    committed_ = true;
    flush_to_disk(parent, O_RDONLY | O_DIRECTORY, flush_texts);
    if (!replaced.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(replaced, ignored);
    }
}

}  // namespace corlith::analysis::images
