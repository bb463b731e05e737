#include "analysis/locator/search_path_image_locator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/locator/image_locator_helper.h"
#include "core/executors/thread_fan_out.h"
#include "core/output_stream.h"

namespace corlith::analysis::images {

namespace fs = std::filesystem;

bool simple_fs_commands_t::create_directories(const fs::path& path) const {
    return fs::create_directories(path);
}

bool simple_fs_commands_t::is_directory(const fs::path& path) const {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool simple_fs_commands_t::is_regular_file(const fs::path& path) const {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool simple_fs_commands_t::is_empty(const fs::path& path) const {
    return fs::is_empty(path);
}

bool simple_fs_commands_t::exists(const fs::path& path) const {
    return fs::exists(fs::symlink_status(path));
}

std::optional<simple_fs_commands_t::directory_key_t> simple_fs_commands_t::directory_key(const fs::path& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return directory_key_t{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

void simple_fs_commands_t::list_directory(const fs::path& directory,
                                          const std::function<bool(const fs::path&, bool)>& visit) const {
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        // The entry keeps the kind the listing gave, when it gave one: then
        // these two ask nothing of the file system for an entry that is not
        // a link. What a link leads to is left to the caller to ask.
        std::error_code error;
        bool may_be_directory = it->is_symlink(error) || error;
        if (!may_be_directory) {
            may_be_directory = it->is_directory(error) || error;
        }
        if (!visit(it->path(), may_be_directory)) {
            return;
        }
    }
}

namespace {

/// Whether `a` and `b` lead to one regular file (links followed): the same
/// device and inode. Anything that cannot be asked is not the same file.
bool same_regular_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
           S_ISREG(second.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

/// A descriptor that closes itself.
class descriptor_t {
public:
    explicit descriptor_t(int fd) noexcept : fd_(fd) {}
    descriptor_t(const descriptor_t&) = delete;
    descriptor_t& operator=(const descriptor_t&) = delete;
    ~descriptor_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

/// Reads up to `size` bytes at `offset` (fewer only at the end of the
/// file); -1 on error.
ssize_t read_fully_at(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

/// The bytes of each file that one step of a comparison reads.
constexpr std::size_t compare_block = std::size_t{128} << 10;

/// Files of more blocks than this (8 MiB) are compared on several threads:
/// below it, waking them costs more than the reads they would share.
constexpr std::size_t serial_compare_blocks = 64;

/// At most this many threads compare one pair of files.
constexpr std::size_t compare_threads = 8;

/// The two buffers of one thread's comparisons, kept between them: they
/// are written by the reads before they are looked at, so they are neither
/// cleared nor allocated again.
char* comparison_buffers() {
    thread_local const std::unique_ptr<char[]> buffers(new char[2 * compare_block]);
    return buffers.get();
}

/// Whether the block at `offset` (of `length` bytes, up to one block) reads
/// the same from both files, and reads whole from each.
bool same_block(int kept, int found, off_t offset, std::size_t length) {
    char* const kept_bytes = comparison_buffers();
    char* const found_bytes = kept_bytes + compare_block;
    const auto expected = static_cast<ssize_t>(length);
    return read_fully_at(kept, kept_bytes, length, offset) == expected &&
           read_fully_at(found, found_bytes, length, offset) == expected &&
           std::memcmp(kept_bytes, found_bytes, length) == 0;
}

/// Whether both files end at `size`: neither reads a byte there.
bool both_end_at(int kept, int found, off_t size) {
    char byte = 0;
    return read_fully_at(kept, &byte, 1, size) == 0 && read_fully_at(found, &byte, 1, size) == 0;
}

/// Whether `destination` is a regular file (itself, not through a link)
/// that holds the same bytes as `source`. Anything that cannot be read is
/// not the same. The files are read block by block at their offsets; a
/// large pair is shared out among threads by block, and the first block
/// that differs ends the comparison.
bool holds_same_bytes(const fs::path& source, const fs::path& destination) {
    const descriptor_t kept(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const descriptor_t found(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat kept_status {};
    struct stat found_status {};
    if (kept.get() < 0 || found.get() < 0 || ::fstat(kept.get(), &kept_status) != 0 ||
        ::fstat(found.get(), &found_status) != 0 || !S_ISREG(kept_status.st_mode) ||
        !S_ISREG(found_status.st_mode) || kept_status.st_size != found_status.st_size) {
        return false;
    }
    const off_t size = kept_status.st_size;
    const auto total = static_cast<std::size_t>(size);
    const std::size_t blocks = (total + compare_block - 1) / compare_block;
    const auto block_length = [&](std::size_t block) {
        return std::min(compare_block, total - block * compare_block);
    };
    const auto block_offset = [](std::size_t block) { return static_cast<off_t>(block * compare_block); };
    if (blocks <= serial_compare_blocks) {
        for (std::size_t block = 0; block < blocks; ++block) {
            if (!same_block(kept.get(), found.get(), block_offset(block), block_length(block))) {
                return false;
            }
        }
        return both_end_at(kept.get(), found.get(), size);
    }
    std::atomic<bool> differ{false};
    const std::size_t threads =
        std::min({blocks, compare_threads, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    fan_out_on_threads(blocks, threads, [&](std::size_t block) {
        if (differ.load(std::memory_order_relaxed)) {
            return;
        }
        if (!same_block(kept.get(), found.get(), block_offset(block), block_length(block))) {
            differ.store(true, std::memory_order_relaxed);
        }
    });
    return !differ.load() && both_end_at(kept.get(), found.get(), size);
}

}  // namespace

bool simple_fs_commands_t::copy_file(const fs::path& source, const fs::path& destination) const {
    if (same_regular_file(source, destination)) {
        CORLITH_LOG(debug) << "Keeping " << destination << ", which is the file found at " << source;
        return true;
    }
    // A clean analysis finds again the files an earlier one copied: one that
    // holds the same bytes stays as it is rather than being written again.
    if (holds_same_bytes(source, destination)) {
        CORLITH_LOG(debug) << "Keeping " << destination << ", which holds the bytes of " << source;
        return true;
    }
    copy_file_atomically(source, destination);
    CORLITH_LOG(info) << "Successfully copied " << source << " into " << destination;
    return true;
}

namespace {

/// Whether `destination` is a regular file (itself, not through a link)
/// that holds exactly `contents`. Anything that cannot be read is not.
bool holds_contents(const fs::path& destination, std::string_view contents) {
    const descriptor_t kept(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (kept.get() < 0 || ::fstat(kept.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != contents.size()) {
        return false;
    }
    std::string held(contents.size(), '\0');
    return read_fully_at(kept.get(), held.data(), held.size(), 0) == static_cast<ssize_t>(held.size()) &&
           held == contents && both_end_at(kept.get(), kept.get(), status.st_size);
}

}  // namespace

void simple_fs_commands_t::write_file(const fs::path& destination, std::string_view contents) const {
    // A record written by an earlier search stays as it is when it says the
    // same: it is already on disk.
    if (holds_contents(destination, contents)) {
        return;
    }
    write_file_atomically(destination, contents);
}

std::optional<elfdwarf::debug_identity_t> elf_image_locator_helper_t::probe(const fs::path& path) const {
    return probe_image_file(path);
}

bool is_plain_debug_link(std::string_view link) noexcept {
    return !link.empty() && link != "." && link != ".." && link.find('/') == std::string_view::npos &&
           link.find('\0') == std::string_view::npos;
}

std::string_view image_file_name_of(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_debug_file_name(std::string_view name) noexcept {
    return name.ends_with(".debug") || name.ends_with(".dbg");
}

std::vector<std::string> build_id_debug_names(const build_id_t& build_id) {
    std::vector<std::string> names;
    if (build_id.empty()) {
        return names;
    }
    const std::string hex = build_id.to_hex_string();
    names.push_back(hex + ".dbg");
    names.push_back(hex + ".debug");
    if (hex.size() > 2) {
        names.push_back(hex.substr(2) + ".debug");
    }
    return names;
}

bool is_build_id_folder_name(std::string_view name) noexcept {
    return name == ".build-id";
}

namespace {

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_build_id_prefix_name(std::string_view name) noexcept {
    // Lowercase, as the files' build ids are looked up: a folder of another
    // spelling is listed.
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return name.size() == 2 && lower_hex(name[0]) && lower_hex(name[1]);
}

bool may_lie_in_build_id_prefix(std::string_view name) noexcept {
    if (name.ends_with(".debug")) {
        name.remove_suffix(6);
    }
    constexpr std::size_t most_digits = 2 * (20 - 1);
    return name.size() % 2 == 0 && name.size() <= most_digits && std::all_of(name.begin(), name.end(), is_hex_digit);
}

std::unique_ptr<image_collector_t> make_search_path_image_locator(const std::vector<fs::path>& search_paths,
                                                                  bool /*reserved*/) {
    if (search_paths.empty()) {
        return nullptr;
    }
    return std::make_unique<search_path_image_locator_t<simple_fs_commands_t, elf_image_locator_helper_t>>(
        search_paths);
}

std::function<std::unique_ptr<image_collector_t>(const std::vector<fs::path>&)> search_path_image_locator_factory() {
    return [](const std::vector<fs::path>& search_paths) {
        return make_search_path_image_locator(search_paths, false);
    };
}

}  // namespace corlith::analysis::images
