/*
 * Wraps file-system work whose failures need care: flushing to disk, removing trees that may be
 * busy, copying, and making temporary directories. The flushes of many paths run on several
 * threads and share one routine that gathers their failures by index. Folders can also be marked
 * in a table shared by the whole process, which flushed_at_commit() looks up by the folder's
 * identity. A temporary directory belongs to one object at a time, and it is removed through the
 * same retry loop as other trees.
 */
#include "core/filesystem_utils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/executors/thread_fan_out.h"
#include "core/logging/log.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

// A tree that stays busy costs ten pauses of 100 ms, about one second, before removal gives up.
constexpr int removal_attempts = 10;
constexpr auto removal_pause = std::chrono::milliseconds(100);
constexpr std::size_t temporary_name_attempts = 65536;

/// The error of this platform that means "still in use elsewhere, try later".
bool is_busy_error(const std::error_code& error) noexcept {
    return error.category() == std::generic_category() || error.category() == std::system_category()
               ? error.value() == EBUSY
               : false;
}

/// One removal attempt; the outcome of the sequence of attempts.
enum class removal_outcome_t { removed, busy, failed };

// A path that does not exist is no error for remove_all, so it counts as removed.
removal_outcome_t try_remove_tree(const fs::path& path) noexcept {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) {
        return removal_outcome_t::removed;
    }
    return is_busy_error(error) ? removal_outcome_t::busy : removal_outcome_t::failed;
}

// Only a busy tree is tried again; another error would most likely repeat, so it ends the loop at
// once.
bool remove_with_attempts(const fs::path& path) noexcept {
    for (int attempt = 0; attempt < removal_attempts; ++attempt) {
        switch (try_remove_tree(path)) {
            case removal_outcome_t::removed:
                return true;
            case removal_outcome_t::failed:
                return false;
            case removal_outcome_t::busy:
                std::this_thread::sleep_for(removal_pause);
                break;
        }
    }
    return false;
}

/// Fills `bytes` from the kernel's random source.
void random_bytes(unsigned char* bytes, std::size_t count) {
    // getrandom may deliver fewer bytes than asked for, so the loop moves on by what it got until
    // nothing is left.
    while (count > 0) {
        const ssize_t got = lumetra::util::RetryOnEINTR([&] { return ::getrandom(bytes, count, 0); });
        if (got < 0) {
            throw fs::filesystem_error("Failed to read random bytes", std::error_code(errno, std::generic_category()));
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

}  // namespace

// The flags come from the caller so that one routine serves files and, with O_DIRECTORY, folders.
// The descriptor is closed before a failed flush is raised.
void flush_to_disk(const fs::path& path, int open_flags, const flush_error_texts_t& texts) {
    const int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error(texts.open_failure, path, std::error_code(errno, std::generic_category()));
    }
    const int result = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw fs::filesystem_error(texts.flush_failure, path, std::error_code(error, std::generic_category()));
    }
}

namespace {

/// Flushes the `count` paths `path_of(i)` opened with `flags_of(i)`, several
/// at once; raises the failure of the first failing index.
template <typename PathOf, typename FlagsOf>
void flush_indexed_to_disk(std::size_t count, const PathOf& path_of, const FlagsOf& flags_of,
                           const flush_error_texts_t& texts) {
    // A flush mostly waits (for the device and the journal), so the workers
    // are many more than a handful of cores would suggest; each takes the
    // next path until none is left.
    constexpr std::size_t most_workers = 16;
    // One slot per path lets the workers store failures without a lock, as no two write the same
    // element. It also makes the error raised independent of which thread failed first.
    std::vector<std::exception_ptr> failures(count);
    fan_out_on_threads(count, most_workers, [&](std::size_t i) {
        try {
            flush_to_disk(path_of(i), flags_of(i), texts);
        } catch (...) {
            // Kept here instead of leaving the worker, so the other paths are still flushed.
            failures[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace

void flush_all_to_disk(const std::vector<fs::path>& paths, int open_flags, const flush_error_texts_t& texts) {
    // The explicit return type makes the lambda hand out a reference; without it each call would
    // copy the path.
    flush_indexed_to_disk(
        paths.size(), [&](std::size_t i) -> const fs::path& { return paths[i]; },
        [open_flags](std::size_t) { return open_flags; }, texts);
}

void flush_files_and_folders_to_disk(const std::vector<fs::path>& files, const std::vector<fs::path>& directories,
                                     const flush_error_texts_t& texts) {
    // Files take the first indexes and folders the rest: with 2 files, index 3 is directories[1].
    // A failing file is therefore raised before a failing folder. O_DIRECTORY makes a path in the
    // folder list that is no directory fail on opening.
    flush_indexed_to_disk(
        files.size() + directories.size(),
        [&](std::size_t i) -> const fs::path& { return i < files.size() ? files[i] : directories[i - files.size()]; },
        [&](std::size_t i) { return i < files.size() ? O_RDONLY : O_RDONLY | O_DIRECTORY; }, texts);
}

namespace {

/// The marked folders by device and inode, with how many marks each holds.
struct flushed_folders_t {
    // Guards marks, which objects on different threads may change and read.
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> marks;
};

flushed_folders_t& flushed_folders() {
    static flushed_folders_t folders;
    return folders;
}

// Device and inode name the folder itself, so different descriptors of one folder give the same
// key. A negative descriptor, a failed fstat or something other than a directory gives no key.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(int folder_fd) noexcept {
    struct stat status {};
    if (folder_fd < 0 || ::fstat(folder_fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

flushed_at_commit_folder_t::flushed_at_commit_folder_t(int folder_fd) noexcept {
    const auto identity = folder_identity(folder_fd);
    if (!identity) {
        return;
    }
    flushed_folders_t& folders = flushed_folders();
    const std::lock_guard lock(folders.mutex);
    try {
        // A new entry starts at zero, so the first mark makes it 1. If the insertion throws, the
        // table is unchanged.
        ++folders.marks[*identity];
    } catch (...) {
        return;  // unmarked: its files are flushed as any others
    }
    // Set after the count was raised, so the destructor takes back just what was added. The
    // identity is stored because the descriptor may be closed by then.
    marked_ = true;
    std::tie(device_, inode_) = *identity;
}

// With two marks on one folder, the first destructor lowers the count from 2 to 1 and the folder
// stays marked. The second erases the entry, so an entry in the table means a live mark.
flushed_at_commit_folder_t::~flushed_at_commit_folder_t() {
    if (!marked_) {
        return;
    }
    flushed_folders_t& folders = flushed_folders();
    const std::lock_guard lock(folders.mutex);
    const auto found = folders.marks.find({device_, inode_});
    if (found != folders.marks.end() && --found->second == 0) {
        folders.marks.erase(found);
    }
}

// A descriptor without a folder identity counts as not marked.
bool flushed_at_commit(int folder_fd) noexcept {
    const auto identity = folder_identity(folder_fd);
    if (!identity) {
        return false;
    }
    flushed_folders_t& folders = flushed_folders();
    const std::lock_guard lock(folders.mutex);
    return folders.marks.contains(*identity);
}

std::string random_name_from_model(std::string_view model) {
    static constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string name(model);
    std::string random(name.size(), '\0');
    random_bytes(reinterpret_cast<unsigned char*>(random.data()), random.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            // The low four bits pick the digit: byte 0x3A gives index 10, which is 'a'. Characters
            // other than "%" stay as they are.
            name[i] = digits[static_cast<unsigned char>(random[i]) & 0x0F];
        }
    }
    return name;
}

bool ensure_directory_exists(const fs::path& path) {
    // False here means that nothing new was made, as when the folder exists already, so the path
    // is checked again below.
    if (fs::create_directories(path)) {
        return true;
    }
    return fs::is_directory(path);
}

bool path_exists(const fs::path& path) {
    // The link itself is looked at, not its target, so a dangling symbolic link counts as
    // existing.
    return fs::exists(fs::symlink_status(path));
}

bool is_directory_path(const fs::path& path) {
    return fs::is_directory(path);
}

bool is_usable_regular_file(const fs::path& path, bool allow_empty) {
    // This follows links: a link to a regular file passes, a dangling one gives false.
    const fs::file_status status = fs::status(path);
    if (!fs::is_regular_file(status)) {
        return false;
    }
    return allow_empty || fs::file_size(path) != 0;
}

bool copy_file_with_log(const fs::path& source, const fs::path& target) {
    // Without an overwrite option an existing target raises an error, so the log line is reached
    // after a real copy only.
    fs::copy_file(source, target, fs::copy_options::none);
    CORLITH_LOG(info) << "Successfully copied " << source << " into " << target;
    return true;
}

bool remove_tree_with_retry(const fs::path& path) noexcept {
    return remove_with_attempts(path);
}

// An empty path means that nothing is owned. A plain move would leave the old path in an
// unspecified state, so exchange empties it for certain.
temporary_directory_t::temporary_directory_t(temporary_directory_t&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

temporary_directory_t& temporary_directory_t::operator=(temporary_directory_t&& other) noexcept {
    if (this != &other) {
        // The directory held so far goes first; once path_ is overwritten nothing would remove it.
        release_temporary_directory(*this);
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

temporary_directory_t::~temporary_directory_t() {
    release_temporary_directory(*this);
}

temporary_directory_t create_temporary_directory(std::string_view model) {
    const fs::path base = fs::temp_directory_path();
    for (std::size_t attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        fs::path candidate = base / random_name_from_model(model);
        // mkdir tests and creates in one step, so two processes cannot both get the same name.
        // Mode 0700 keeps other users out.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            temporary_directory_t result;
            result.path_ = std::move(candidate);
            return result;
        }
        // A taken name is worth another try. Other errors, such as a base that cannot be written,
        // would meet the next name too.
        if (errno != EEXIST) {
            throw fs::filesystem_error("Failed to create temporary directory", candidate,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    throw fs::filesystem_error("Failed to create temporary directory", base,
                               std::make_error_code(std::errc::resource_deadlock_would_occur));
}

void release_temporary_directory(temporary_directory_t& directory) noexcept {
    if (directory.path_.empty()) {
        return;
    }
    // The outcome is not reported, and the path is cleared either way, so a second release does
    // nothing.
    remove_with_attempts(directory.path_);
    directory.path_.clear();
}

}  // namespace corlith
