/*
 * Backs the file interfaces with three stores: POSIX descriptors, named byte vectors in memory,
 * and one borrowed byte range. A file system's open call hands out a handle, and the handle does
 * the I/O. The memory store writes straight into its map entry, while its readers keep the pointer
 * and size found at opening, so a path must not be rewritten while a reader of it is in use. A
 * failed open gives null and an errno value; a failed transfer gives false.
 */
#include "libybrt/trace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "quarv-engine/util/fd/fd.h"

namespace corlith::libybrt {

file_handle_t::~file_handle_t() = default;
file_system_t::~file_system_t() = default;

namespace {

// Owns the descriptor; -1 in `fd_` means it has been closed.
class posix_file_t final : public file_handle_t {
public:
    explicit posix_file_t(int fd) : fd_(fd) {}
    ~posix_file_t() override { close(); }

    // A short count with a true result means the end of the file. On false, `got` still tells how
    // many bytes arrived before the error.
    bool read(void* buffer, std::size_t size, std::size_t& got) override {
        got = 0;
        auto* out = static_cast<char*>(buffer);
        // A pipe or a signal can cut a read short: keep reading until the
        // request is met or the file ends.
        while (got < size) {
            const ssize_t n = lumetra::util::RetryOnEINTR([&] { return ::read(fd_, out + got, size - got); });
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Repeats until all bytes are taken. A zero return from the system ends the loop with a true
    // result, so callers have to compare `written` with `size`.
    bool write(const void* buffer, std::size_t size, std::size_t& written) override {
        written = 0;
        const auto* in = static_cast<const char*>(buffer);
        while (written < size) {
            const ssize_t n = lumetra::util::RetryOnEINTR([&] { return ::write(fd_, in + written, size - written); });
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool flush() override { return ::fsync(fd_) == 0; }

    // Can be called repeatedly: the destructor calls it again after an explicit close, and the
    // second call finds -1 and succeeds.
    bool close() override {
        if (fd_ < 0) {
            return true;
        }
        const int fd = fd_;
        // The descriptor is gone after close() even when it reports an error.
        fd_ = -1;
        return ::close(fd) == 0;
    }

    // Fails on files that cannot seek, such as pipes, and then leaves `offset` unchanged.
    bool position(std::uint64_t& offset) override {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) {
            return false;
        }
        offset = static_cast<std::uint64_t>(at);
        return true;
    }

private:
    int fd_;
};

class posix_file_system_t final : public file_system_t {
public:
    std::unique_ptr<file_handle_t> open_read(const std::string& path, int& os_error) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            os_error = errno;
            return nullptr;
        }
        return std::make_unique<posix_file_t>(fd);
    }

    std::unique_ptr<file_handle_t> create(const std::string& path, int& os_error) override {
        // An existing file is emptied at once. The mode applies only to a newly created file and
        // is narrowed by the process's umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            os_error = errno;
            return nullptr;
        }
        return std::make_unique<posix_file_t>(fd);
    }
};

/// Reads a byte range; writes are refused.
class span_reader_t final : public file_handle_t {
public:
    span_reader_t(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool read(void* buffer, std::size_t size, std::size_t& got) override {
        // `at_` does not pass `size_`, so the subtraction cannot wrap. With 10 bytes and `at_` at
        // 8, a request for 5 gives 2, and the next one gives 0.
        got = std::min(size, size_ - at_);
        // An empty vector may have a null data pointer, which `memcpy` must not be given even for
        // zero bytes.
        if (got > 0) {
            std::memcpy(buffer, data_ + at_, got);
        }
        at_ += got;
        return true;
    }
    bool write(const void*, std::size_t, std::size_t& written) override {
        written = 0;
        return false;
    }
    bool flush() override { return true; }
    bool close() override { return true; }
    bool position(std::uint64_t& offset) override {
        offset = at_;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Appends to a vector owned by the file system, so the bytes remain after the handle is gone.
class vector_writer_t final : public file_handle_t {
public:
    explicit vector_writer_t(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    bool read(void*, std::size_t, std::size_t& got) override {
        got = 0;
        return false;
    }
    bool write(const void* buffer, std::size_t size, std::size_t& written) override {
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        bytes_.insert(bytes_.end(), in, in + size);
        written = size;
        return true;
    }
    bool flush() override { return true; }
    bool close() override { return true; }
    bool position(std::uint64_t& offset) override {
        offset = bytes_.size();
        return true;
    }

private:
    std::vector<std::uint8_t>& bytes_;
};

}  // namespace

// Built on first use and shared by all callers; the class holds no state.
file_system_t& posix_file_system() {
    static posix_file_system_t instance;
    return instance;
}

std::unique_ptr<file_handle_t> memory_file_system_t::open_read(const std::string& path, int& os_error) {
    const auto found = files.find(path);
    if (found == files.end()) {
        os_error = ENOENT;
        return nullptr;
    }
    return std::make_unique<span_reader_t>(found->second.data(), found->second.size());
}

std::unique_ptr<file_handle_t> memory_file_system_t::create(const std::string& path, int&) {
    // Adds the entry when it is missing. Map entries do not move, so the writer's reference
    // survives the creation of other files.
    std::vector<std::uint8_t>& bytes = files[path];
    bytes.clear();
    return std::make_unique<vector_writer_t>(bytes);
}

std::unique_ptr<file_handle_t> byte_view_file_system_t::open_read(const std::string&, int&) {
    return std::make_unique<span_reader_t>(data_, size_);
}

std::unique_ptr<file_handle_t> byte_view_file_system_t::create(const std::string&, int& os_error) {
    // The byte range is const, so creation is refused as on a read-only file system.
    os_error = EROFS;
    return nullptr;
}

}  // namespace corlith::libybrt
