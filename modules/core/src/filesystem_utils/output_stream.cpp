#include "core/output_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/file_names.h"
#include "core/logging/log.h"

namespace corlith {

namespace {

[[noreturn]] void throw_closed() {
    throw output_stream_failure_t("stream is closed");
}

[[noreturn]] void throw_system(const char* action, int error) {
    throw output_stream_failure_t(std::string(action) + ": " + std::strerror(error));
}

}  // namespace

output_stream_failure_t::output_stream_failure_t(std::string message)
    : std::ios_base::failure(message, std::io_errc::stream),
      message_(std::make_shared<const std::string>(std::move(message))) {}

file_buffer_t::file_buffer_t(int fd) noexcept : fd_(fd) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

file_buffer_t::~file_buffer_t() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void file_buffer_t::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_system("Failed to write output file", errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void file_buffer_t::flush_buffer() {
    if (fd_ < 0) {
        throw_closed();
    }
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    // The buffer is emptied first so that a failed write is not retried with
    // the same bytes by a later flush.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    write_all(buffer_.data(), pending);
}

file_buffer_t::int_type file_buffer_t::overflow(int_type c) {
    flush_buffer();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int file_buffer_t::sync() {
    flush_buffer();
    return 0;
}

std::streamsize file_buffer_t::xsputn(const char_type* s, std::streamsize count) {
    if (fd_ < 0) {
        throw_closed();
    }
    const auto size = static_cast<std::size_t>(count);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(size));
        return count;
    }
    flush_buffer();
    if (size < buffer_.size()) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(size));
    } else {
        write_all(s, size);
    }
    return count;
}

file_buffer_t::pos_type file_buffer_t::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
    if ((which & std::ios_base::out) == 0) {
        return pos_type(off_type(-1));
    }
    flush_buffer();
    const int whence = direction == std::ios_base::beg ? SEEK_SET : direction == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) {
        throw_system("Failed to seek output file", errno);
    }
    return pos_type(static_cast<off_type>(position));
}

file_buffer_t::pos_type file_buffer_t::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

void file_buffer_t::close() {
    if (fd_ < 0) {
        return;
    }
    int fd = fd_;
    try {
        flush_buffer();
    } catch (...) {
        fd_ = -1;
        ::close(fd);
        throw;
    }
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        throw_system("Failed to close output file", errno);
    }
}

output_file_stream_t::output_file_stream_t(int fd) : std::ostream(nullptr), buffer_(fd) {
    rdbuf(&buffer_);
    // A failure inside the buffer reaches the writer as the buffer's own
    // exception instead of a silently set bad bit.
    exceptions(std::ios_base::badbit);
}

output_file_stream_t::~output_file_stream_t() = default;

void output_file_stream_t::close() {
    buffer_.close();
}

void file_buffer_close(output_file_stream_t& stream) {
    stream.close();
}

void file_stream_destroy::operator()(output_file_stream_t* stream) const noexcept {
    if (stream == nullptr) {
        return;
    }
    try {
        stream->close();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see the type's comment
    }
    delete stream;
}

output_file_stream_ptr_t open_output_stream(const std::filesystem::path& path) {
    const std::filesystem::path full = canonicalise_windows_path(path);
    const int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        std::ostringstream text;
        text << "Failed to open ";
        logging::detail::write_quoted_path(text, path);
        text << ": " << std::strerror(error);
        throw output_stream_failure_t(text.str());
    }
#ifdef POSIX_FADV_RANDOM
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
    try {
        return output_file_stream_ptr_t(new output_file_stream_t(fd));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace corlith
