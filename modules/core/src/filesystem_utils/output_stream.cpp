#include "core/output_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_names.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith {

namespace {

[[noreturn]] void throw_closed() {
    throw output_stream_failure_t("stream is closed");
}

[[noreturn]] void throw_system(const char* action, int error) {
    throw output_stream_failure_t(std::string(action) + ": " + std::strerror(error));
}

/// "<action> "<path>": <reason>", the path quoted as in log lines.
[[nodiscard]] output_stream_failure_t path_failure(std::string_view action, const std::filesystem::path& path,
                                                   std::string_view reason) {
    std::ostringstream text;
    text << action << ' ';
    logging::detail::write_quoted_path(text, path);
    text << ": " << reason;
    return output_stream_failure_t(text.str());
}

/// The permission bits a newly created file gets here: 0666 less the umask.
/// The umask is read from the process status once; setting it to read it
/// would race with other threads creating files.
mode_t new_file_mode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
                break;
            }
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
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
        const ssize_t written = lumetra::util::RetryOnEINTR([&] { return ::write(fd_, data, size); });
        if (written < 0) {
            throw_system("Failed to write output file", errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        if (descriptor_offset_ >= 0) {
            descriptor_offset_ += written;
        }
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
    if (fd_ < 0) {
        throw_closed();
    }
    if (descriptor_offset_ >= 0 && direction != std::ios_base::end) {
        // Writers that place each block at a computed offset mostly name the
        // end of what they wrote: the stream stays as it is.
        const off_type here = descriptor_offset_ + static_cast<off_type>(pptr() - pbase());
        if ((direction == std::ios_base::beg ? offset : here + offset) == here) {
            return pos_type(here);
        }
    }
    flush_buffer();
    const int whence = direction == std::ios_base::beg ? SEEK_SET : direction == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) {
        descriptor_offset_ = -1;
        throw_system("Failed to seek output file", errno);
    }
    const int status = ::fcntl(fd_, F_GETFL);
    descriptor_offset_ = status >= 0 && (status & O_APPEND) == 0 ? static_cast<off_type>(position) : -1;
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

void file_buffer_t::abandon() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

/// Where a stream's temporary file is and what it replaces.
struct output_file_stream_t::replacement_t {
    /// The target's directory, open, so the temporary file and the rename
    /// stay in the directory the target was opened in.
    int directory = -1;
    std::string temporary_name;
    std::string target_name;
    /// The target as the caller named it, for messages.
    std::filesystem::path target;
    mode_t mode = 0;

    replacement_t() = default;
    replacement_t(const replacement_t&) = delete;
    replacement_t& operator=(const replacement_t&) = delete;
    ~replacement_t() {
        if (directory >= 0) {
            ::close(directory);
        }
    }
    void remove_temporary() const noexcept { ::unlinkat(directory, temporary_name.c_str(), 0); }
};

output_file_stream_t::output_file_stream_t(int fd) : output_file_stream_t(fd, nullptr) {}

output_file_stream_t::output_file_stream_t(int fd, std::unique_ptr<replacement_t> replacement)
    : std::ostream(nullptr),
      buffer_(fd),
      replacement_(std::move(replacement)),
      uncaught_at_open_(std::uncaught_exceptions()) {
    rdbuf(&buffer_);
    // A failure inside the buffer reaches the writer as the buffer's own
    // exception instead of a silently set bad bit.
    exceptions(std::ios_base::badbit);
}

output_file_stream_t::~output_file_stream_t() {
    finish();
}

void output_file_stream_t::close() {
    if (!buffer_.is_open()) {
        return;
    }
    if (!replacement_) {
        buffer_.close();
        return;
    }
    try {
        buffer_.pubsync();
        if (::fchmod(buffer_.descriptor(), replacement_->mode) != 0) {
            throw_system("Failed to set the permissions of output file", errno);
        }
        // On disk before it takes the name: a crash after the rename leaves
        // the whole new file, not an empty one. In a staging folder its
        // owner flushes the file, and the folder, before committing it.
        const bool flushed_later = flushed_at_commit(replacement_->directory);
        if (!flushed_later && ::fsync(buffer_.descriptor()) != 0) {
            throw_system("Failed to sync output file", errno);
        }
        buffer_.close();
        // The rename is made within the folder the stream opened, onto the
        // name itself: whatever holds the name by now (a symbolic link
        // planted since opening included) is replaced, never followed, and
        // the folder is synced after it so that the new file lasts.
        if (const auto failed =
                lumetra::util::RenameIntoPlaceAt(replacement_->directory, replacement_->temporary_name,
                                                 replacement_->target_name, /*no_replace=*/false, !flushed_later)) {
            throw path_failure(std::string_view(failed.step) == "rename" ? "Failed to replace"
                                                                         : "Failed to sync the folder of",
                               replacement_->target, std::strerror(failed.err));
        }
    } catch (...) {
        buffer_.abandon();
        replacement_->remove_temporary();
        replacement_.reset();
        throw;
    }
    replacement_.reset();
}

void output_file_stream_t::discard() noexcept {
    if (!buffer_.is_open()) {
        return;
    }
    buffer_.abandon();
    if (replacement_) {
        replacement_->remove_temporary();
        replacement_.reset();
    }
}

void output_file_stream_t::finish() noexcept {
    if (!buffer_.is_open()) {
        return;
    }
    if (replacement_ && std::uncaught_exceptions() > uncaught_at_open_) {
        discard();
        return;
    }
    try {
        close();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see file_stream_destroy
    }
}

void file_buffer_close(output_file_stream_t& stream) {
    stream.close();
}

void file_stream_destroy::operator()(output_file_stream_t* stream) const noexcept {
    if (stream == nullptr) {
        return;
    }
    stream->finish();
    delete stream;
}

output_file_stream_ptr_t open_output_stream(const std::filesystem::path& path) {
    const std::filesystem::path full = canonicalise_windows_path(path);
    const std::string target_name = full.filename().string();
    if (target_name.empty() || target_name == "." || target_name == "..") {
        throw path_failure("Failed to open", path, std::strerror(EISDIR));
    }
    auto replacement = std::make_unique<output_file_stream_t::replacement_t>();
    replacement->target = path;
    replacement->target_name = target_name;
    replacement->directory = ::open(full.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (replacement->directory < 0) {
        throw path_failure("Failed to open", path, std::strerror(errno));
    }
    struct stat status{};
    if (::fstatat(replacement->directory, target_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            throw path_failure("Failed to open", path, "is a symbolic link");
        }
        if (!S_ISREG(status.st_mode)) {
            throw path_failure("Failed to open", path, "is not a regular file");
        }
        replacement->mode = status.st_mode & 0777;
    } else if (errno == ENOENT) {
        replacement->mode = new_file_mode();
    } else {
        throw path_failure("Failed to open", path, std::strerror(errno));
    }

    // The temporary file takes the writers' shared temporary name (which
    // tells a later sweep whose it is), made exclusively, never through a
    // link, from the target's name shortened to leave room for the rest.
    constexpr std::size_t name_part_limit = 200;
    const int fd = lumetra::util::CreateTempAt(replacement->directory, target_name.substr(0, name_part_limit),
                                               &replacement->temporary_name);
    if (fd < 0) {
        throw path_failure("Failed to open", path, std::strerror(errno));
    }
#ifdef POSIX_FADV_RANDOM
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
    const std::filesystem::path temporary = full.parent_path() / replacement->temporary_name;
    try {
        return output_file_stream_ptr_t(new output_file_stream_t(fd, std::move(replacement)));
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
    output_file_stream_ptr_t out = open_output_stream(path);
    out->write(contents.data(), static_cast<std::streamsize>(contents.size()));
    file_buffer_close(*out);
}

void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& destination) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Failed to open " + source.string() + " for reading");
    }
    output_file_stream_ptr_t out = open_output_stream(destination);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            out->write(buffer.data(), got);
        }
    }
    if (in.bad()) {
        out->discard();
        throw std::runtime_error("Failed to read " + source.string());
    }
    file_buffer_close(*out);
}

}  // namespace corlith
