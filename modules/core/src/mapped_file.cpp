#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <ios>
#include <sstream>
#include <string>
#include <optional>
#include <system_error>
#include <vector>

#include "core/assertion.h"
#include "core/file_names.h"
#include "core/logging/log.h"
#include "core/output_stream.h"

namespace corlith {

struct mapped_file_t::mapping_t {
    /// A stretch of the file that holds data (not a hole), in bytes.
    struct extent_t {
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    void* address = nullptr;
    std::size_t length = 0;
    /// The file's data when it was mapped, when the file has holes and they
    /// could be listed: a read ahead skips the holes, which hold no bytes
    /// of the file's own. None: read the whole mapping ahead.
    std::optional<std::vector<extent_t>> data;

    mapping_t(void* a, std::size_t l) noexcept : address(a), length(l) {}
    mapping_t(const mapping_t&) = delete;
    mapping_t& operator=(const mapping_t&) = delete;
    ~mapping_t() {
        if (address != nullptr) {
            ::munmap(address, length);
        }
    }
};

namespace {

constexpr int max_map_attempts = 5;
constexpr std::chrono::milliseconds map_retry_delay{200};

detail::mapped_file_hooks_t& hooks() {
    static detail::mapped_file_hooks_t h;
    return h;
}

/// Errors that another attempt cannot change.
bool is_permanent(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

class file_descriptor_t {
public:
    explicit file_descriptor_t(int fd) noexcept : fd_(fd) {}
    file_descriptor_t(const file_descriptor_t&) = delete;
    file_descriptor_t& operator=(const file_descriptor_t&) = delete;
    ~file_descriptor_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::span<const std::uint8_t> mapped_file_t::contents() const {
    if (empty_) {
        return {};
    }
    if (!is_open()) {
        CORLITH_FAIL("mmap.is_open()");
    }
    return {static_cast<const std::uint8_t*>(mapping_->address), mapping_->length};
}

std::size_t mapped_file_t::size() const noexcept {
    return mapping_ ? mapping_->length : 0;
}

void mapped_file_t::prefetch() const noexcept {
    if (!mapping_) {
        return;
    }
    if (!mapping_->data) {
        ::madvise(mapping_->address, mapping_->length, MADV_WILLNEED);
        return;
    }
    // Reading a hole ahead would fill the page cache with zeros that no
    // reader asks for (a database file reserves tens of megabytes that way).
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const mapping_t::extent_t& extent : *mapping_->data) {
        const std::size_t first = extent.offset / page * page;
        ::madvise(static_cast<std::uint8_t*>(mapping_->address) + first, extent.offset + extent.length - first,
                  MADV_WILLNEED);
    }
}

void mapped_file_t::release(std::size_t offset, std::size_t length) const noexcept {
    if (!mapping_ || offset >= mapping_->length) {
        return;
    }
    length = std::min(length, mapping_->length - offset);
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The mapping starts on a page, so its offsets are aligned as addresses.
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t end = (offset + length) / page * page;
    if (first < end) {
        // The mapping is private and read-only: no page of it holds bytes
        // of this process's own, so dropping one loses nothing.
        ::madvise(static_cast<std::uint8_t*>(mapping_->address) + first, end - first, MADV_DONTNEED);
    }
}

void mapped_file_t::reset() noexcept {
    mapping_.reset();
    empty_ = false;
}

namespace {

/// The stretches of data of the open file `fd` of `length` bytes when it has
/// holes (none for a file that is one hole), at most `most_extents` of
/// them; nothing when it has no hole, when the file system cannot tell, or
/// when there are more.
std::optional<std::vector<mapped_file_t::mapping_t::extent_t>> data_extents(int fd, std::size_t length) {
    constexpr std::size_t most_extents = 64;
    std::vector<mapped_file_t::mapping_t::extent_t> extents;
    const auto end = static_cast<off_t>(length);
    off_t offset = 0;
    while (offset < end) {
        const off_t data = ::lseek(fd, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // only a hole is left
            }
            return std::nullopt;
        }
        if (data >= end) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole <= data) {
            return std::nullopt;
        }
        const off_t stop = std::min(hole, end);
        if (data == 0 && stop == end) {
            return std::nullopt;  // no hole at all
        }
        if (extents.size() == most_extents) {
            return std::nullopt;
        }
        extents.push_back({static_cast<std::size_t>(data), static_cast<std::size_t>(stop - data)});
        offset = stop;
    }
    return extents;
}

/// One attempt; 0 with `result` set, or the errno of the failure.
int try_map(const std::filesystem::path& full, int attempt, mapped_file_t& result, bool& empty) {
    if (hooks().fail_attempt) {
        if (const int injected = hooks().fail_attempt(attempt); injected != 0) {
            return injected;
        }
    }
    const file_descriptor_t fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    if (status.st_size == 0) {
        empty = true;  // an empty file cannot be mapped: the empty state
        return 0;
    }
    const auto length = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) {
        return errno;
    }
    auto mapping = std::make_shared<mapped_file_t::mapping_t>(address, length);
    // Fewer allocated bytes than the length are what a file with holes
    // shows; only then are its stretches of data looked for (two calls per
    // stretch). A file whose allocation hides a hole is read ahead whole.
    if (static_cast<std::uint64_t>(status.st_blocks) * 512U < static_cast<std::uint64_t>(length)) {
        mapping->data = data_extents(fd.get(), length);
    }
    result = mapped_file_t::adopt(std::move(mapping));
    return 0;
}

}  // namespace

namespace detail {
void set_mapped_file_hooks(mapped_file_hooks_t new_hooks) { hooks() = std::move(new_hooks); }
}  // namespace detail

mapped_file_t mapped_file_t::adopt(std::shared_ptr<const mapping_t> mapping) {
    mapped_file_t f;
    f.mapping_ = std::move(mapping);
    return f;
}

mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller) {
    const std::filesystem::path full = canonicalise_windows_path(path);
    int error = 0;
    int attempts = 0;
    for (attempts = 1; attempts <= max_map_attempts; ++attempts) {
        mapped_file_t result;
        bool empty = false;
        error = try_map(full, attempts, result, empty);
        if (error == 0) {
            if (empty) {
                result.empty_ = true;
            }
            return result;
        }
        if (is_permanent(error) || attempts == max_map_attempts) {
            break;
        }
        if (hooks().sleep) {
            hooks().sleep(map_retry_delay);
        } else {
            std::this_thread::sleep_for(map_retry_delay);
        }
    }
    std::ostringstream text;
    text << "Failed to mmap file " << full.string() << " after " << attempts << " attempts due to "
         << std::generic_category().message(error) << " @ " << caller;
    throw output_stream_failure_t(text.str());
}

}  // namespace corlith
