#pragma once

#include <array>
#include <filesystem>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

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
};

/// An output file opened by `open_output_stream`. Any failure of a write,
/// flush or seek raises output_stream_failure_t; after `close` every further
/// write raises it with the text "stream is closed".
class output_file_stream_t final : public std::ostream {
public:
    explicit output_file_stream_t(int fd);
    output_file_stream_t(const output_file_stream_t&) = delete;
    output_file_stream_t& operator=(const output_file_stream_t&) = delete;
    ~output_file_stream_t() override;

    [[nodiscard]] bool is_open() const noexcept { return buffer_.is_open(); }
    /// Flushes and closes the file (see `file_buffer_close`).
    void close();

private:
    file_buffer_t buffer_;
};

/// Flushes the buffer and closes the handle; a closed stream is left alone.
void file_buffer_close(output_file_stream_t& stream);

/// The deleter of output streams: closes (flushing what is buffered), then
/// frees. Failures while closing are dropped: code that needs to know whether
/// the last bytes reached the file calls `file_buffer_close` itself first.
struct file_stream_destroy {
    void operator()(output_file_stream_t* stream) const noexcept;
};

using output_file_stream_ptr_t = std::unique_ptr<output_file_stream_t, file_stream_destroy>;

/// Creates the file at `path`, or truncates it when it exists, and opens it
/// for reading and writing. Failure raises output_stream_failure_t with the
/// text "Failed to open " + the quoted path + ": " + the system's reason.
[[nodiscard]] output_file_stream_ptr_t open_output_stream(const std::filesystem::path& path);

}  // namespace corlith
