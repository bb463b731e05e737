#pragma once

// The file layer under libybrt: the few operations the library needs of a
// file (open an existing file for shared reading, create or truncate one,
// read and write byte counts, flush, close, query the position). Production
// uses the POSIX layer; the in-memory layer serves tests and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corlith::libybrt {

/// One open file. Every operation reports failure by its result and leaves
/// the operating system's error number in `last_os_error()` (0 when none).
class file_handle_t {
public:
    virtual ~file_handle_t();
    /// Reads up to `size` bytes; `got` is what arrived (0 at the end of the
    /// file). False on an input error.
    virtual bool read(void* buffer, std::size_t size, std::size_t& got) = 0;
    /// Writes up to `size` bytes; `written` is what was taken. False on an
    /// output error.
    virtual bool write(const void* buffer, std::size_t size, std::size_t& written) = 0;
    /// Pushes written data to the device.
    virtual bool flush() = 0;
    /// Closes the file; further calls do nothing and succeed.
    virtual bool close() = 0;
    /// The current byte offset.
    virtual bool position(std::uint64_t& offset) = 0;
};

class file_system_t {
public:
    virtual ~file_system_t();
    /// Opens an existing file for reading, shared with other readers; null
    /// and `os_error` set when that fails.
    virtual std::unique_ptr<file_handle_t> open_read(const std::string& path, int& os_error) = 0;
    /// Creates the file anew, replacing an existing one; null and `os_error`
    /// set when that fails.
    virtual std::unique_ptr<file_handle_t> create(const std::string& path, int& os_error) = 0;
};

/// The process's file system through POSIX calls.
[[nodiscard]] file_system_t& posix_file_system();

/// Files held in memory by name. Files created through it stay in `files`
/// after they are closed; the object must outlive the handles it gave out.
class memory_file_system_t final : public file_system_t {
public:
    std::map<std::string, std::vector<std::uint8_t>> files;

    std::unique_ptr<file_handle_t> open_read(const std::string& path, int& os_error) override;
    std::unique_ptr<file_handle_t> create(const std::string& path, int& os_error) override;
};

/// Reads from a byte range that the caller keeps alive (the fuzzer's input);
/// every path names the same bytes.
class byte_view_file_system_t final : public file_system_t {
public:
    byte_view_file_system_t(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::unique_ptr<file_handle_t> open_read(const std::string& path, int& os_error) override;
    std::unique_ptr<file_handle_t> create(const std::string& path, int& os_error) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace corlith::libybrt
