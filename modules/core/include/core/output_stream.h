#pragma once

// Buffered output files over owned file descriptors, and the failure their
// streams raise.

#include <array>
#include <filesystem>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace corlith {

/// The stream failure of output files. It is a std::ios_base::failure with
/// the input/output stream error code; its text is exactly the message given.
class output_stream_failure_t : public std::ios_base::failure {
public:
    explicit output_stream_failure_t(std::string message);
    [[nodiscard]] const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;
};

/// A 4096-byte write buffer over an owned file descriptor. Bytes go out
/// unchanged.
class file_buffer_t final : public std::streambuf {
public:
    explicit file_buffer_t(int fd) noexcept;
    file_buffer_t(const file_buffer_t&) = delete;
    file_buffer_t& operator=(const file_buffer_t&) = delete;
    ~file_buffer_t() override;

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    /// Flushes what is buffered and closes the descriptor; closing a closed
    /// buffer does nothing. A failing flush or close raises
    /// output_stream_failure_t (the descriptor is closed all the same).
    void close();
    /// Closes the descriptor and drops what is buffered; never raises.
    void abandon() noexcept;
    /// The open descriptor, or -1.
    [[nodiscard]] int descriptor() const noexcept { return fd_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsputn(const char_type* s, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    void flush_buffer();
    void write_all(const char* data, std::size_t size);

    std::array<char, 4096> buffer_{};
    int fd_;
    /// The descriptor's offset as the writes here left it, known once a seek
    /// told it (-1 before, and for a descriptor that appends): a seek to
    /// where the stream already stands then keeps the buffer and makes no
    /// system call.
    off_type descriptor_offset_ = -1;
};

class output_file_stream_t;
struct file_stream_destroy;
using output_file_stream_ptr_t = std::unique_ptr<output_file_stream_t, file_stream_destroy>;

/// An output file opened by `open_output_stream`. Any failure of a write,
/// flush or seek raises output_stream_failure_t; after `close` every further
/// write raises it with the text "stream is closed".
///
/// A stream from `open_output_stream` writes into a temporary file beside its
/// target and only `close` puts it in place (see `open_output_stream`); a
/// stream made over a bare descriptor just writes to that descriptor.
class output_file_stream_t final : public std::ostream {
public:
    explicit output_file_stream_t(int fd);
    output_file_stream_t(const output_file_stream_t&) = delete;
    output_file_stream_t& operator=(const output_file_stream_t&) = delete;
    /// A stream still open is finished as by `file_stream_destroy`.
    ~output_file_stream_t() override;

    [[nodiscard]] bool is_open() const noexcept { return buffer_.is_open(); }
    /// Flushes and closes the file and, for a stream from
    /// `open_output_stream`, renames the temporary file over the target. On
    /// failure the temporary file is removed, the target is left as it was
    /// and output_stream_failure_t is raised. Closing a closed stream does
    /// nothing.
    void close();
    /// Closes the stream without keeping what was written: the temporary file
    /// is removed and the target left as it was. A closed stream is left
    /// alone. A stream over a bare descriptor is closed with what is still
    /// buffered dropped.
    void discard() noexcept;

private:
    friend output_file_stream_ptr_t open_output_stream(const std::filesystem::path& path);
    struct replacement_t;

    output_file_stream_t(int fd, std::unique_ptr<replacement_t> replacement);
    void finish() noexcept;
    friend struct file_stream_destroy;

    file_buffer_t buffer_;
    std::unique_ptr<replacement_t> replacement_;
    /// Exceptions in flight when the stream was made; more of them when it is
    /// destroyed means it is destroyed by unwinding.
    int uncaught_at_open_;
};

/// Flushes the buffer and closes the handle; a closed stream is left alone.
/// For a stream from `open_output_stream` this is where the file is put in
/// place (see `output_file_stream_t::close`).
void file_buffer_close(output_file_stream_t& stream);

/// The deleter of output streams. A stream that is still open is finished:
/// - destroyed in the ordinary course (also inside a handler or a destructor
///   that was already running when the stream was opened), it is closed as by
///   `file_buffer_close`, flushing what is buffered and putting the file in
///   place; failures are dropped, and code that needs to know whether the file
///   was written calls `file_buffer_close` itself first;
/// - destroyed while an exception raised after the stream was opened unwinds
///   the stack, a stream from `open_output_stream` is discarded: the
///   temporary file goes and the target keeps its old contents (or stays
///   absent). A stream over a bare descriptor is closed as above.
/// Then the stream is freed.
struct file_stream_destroy {
    void operator()(output_file_stream_t* stream) const noexcept;
};

/// Opens an output file of the analyser for writing at `path`.
///
/// The bytes go into a new temporary file in the target's directory (mode
/// 0600, a random name starting with "." and the target's name, created
/// exclusively and without following symbolic links). Closing the stream
/// flushes it, gives the file the permissions of the file it replaces (or
/// 0666 less the process's umask) and renames it over `path`, so a reader sees
/// the old file or the whole new one and never half of it, and a failure or a
/// crash leaves no partial file under the target's name (a crash may leave
/// the hidden temporary file). Until the stream is closed the target keeps
/// its old contents. The target itself is never opened: a hard link there is
/// replaced, not written through, and a symbolic link found there when
/// opening is refused; one planted there later is replaced by the rename
/// (made in the directory opened here), never followed.
///
/// Failure raises output_stream_failure_t with the text "Failed to open " +
/// the quoted path + ": " + the reason: the system's message when the
/// directory cannot be opened or the temporary file not made; "is a symbolic
/// link" when `path` is one (the link and what it points to stay untouched);
/// "is not a regular file" for a directory, device, pipe or socket there.
[[nodiscard]] output_file_stream_ptr_t open_output_stream(const std::filesystem::path& path);

/// Writes `contents` as the whole of the file at `path` through
/// `open_output_stream` and closes it, with the same failures.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents);

/// Copies the file `source` to `destination` through `open_output_stream`:
/// until the whole copy is in place the destination keeps its old contents
/// (or stays absent), also when the process is killed meanwhile. A source
/// that cannot be opened or read raises std::runtime_error; failures of the
/// destination are those of `open_output_stream`.
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace corlith
