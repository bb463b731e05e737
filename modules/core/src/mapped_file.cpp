#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <sstream>
#include <string>
#include <system_error>

#include "core/assertion.h"
#include "core/file_names.h"
#include "core/logging/log.h"

namespace corlith {

struct mapped_file_t::mapping_t {
    void* address = nullptr;
    std::size_t length = 0;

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

[[noreturn]] void throw_map_failure(const char* what, const std::filesystem::path& path, int error,
                                    const source_location_t& caller) {
    std::ostringstream text;
    text << what << ' ';
    logging::detail::write_quoted_path(text, path);
    text << " @ " << caller;
    // The system's reason follows the text (": " and the error's message).
    throw std::ios_base::failure(text.str(), std::error_code(error, std::generic_category()));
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
    if (mapping_) {
        ::madvise(mapping_->address, mapping_->length, MADV_WILLNEED);
    }
}

void mapped_file_t::reset() noexcept {
    mapping_.reset();
    empty_ = false;
}

mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller) {
    const std::filesystem::path full = canonicalise_windows_path(path);
    const file_descriptor_t fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_map_failure("Failed to open", full, errno, caller);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw_map_failure("Failed to query", full, errno, caller);
    }
    if (!S_ISREG(status.st_mode)) {
        throw_map_failure("Failed to map", full, S_ISDIR(status.st_mode) ? EISDIR : EINVAL, caller);
    }
    mapped_file_t result;
    if (status.st_size == 0) {
        result.empty_ = true;
        return result;
    }
    const auto length = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) {
        throw_map_failure("Failed to map", full, errno, caller);
    }
    result.mapping_ = std::make_shared<const mapped_file_t::mapping_t>(address, length);
    return result;
}

}  // namespace corlith
