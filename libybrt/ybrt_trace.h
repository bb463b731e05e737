#pragma once

// libybrt: reads and writes YBRT trace files. A trace object serves one file
// for its whole life: created from a preset, configured, opened once for
// reading or writing, fed or drained in whole 32-byte records, closed. Every
// operation returns a status code and keeps it, with its message, in the
// object; nothing throws. The handle form owns its object.
//
// File layout: a 32-byte header (never compressed) and a body of 32-byte
// records, stored plainly or as one zlib or .xz stream.

#include <cstdint>
#include <memory>
#include <string>

#include <lzma.h>
#include <zlib.h>

#include "libybrt/trace_file.h"
#include "libybrt/ybrt_record.h"

namespace corlith::libybrt {

using ybrt::ybrt_record_t;

// Status codes.
inline constexpr int YBRT_OK = 0;
inline constexpr int YBRT_END_OF_TRACE = 1;
inline constexpr int YBRT_ERR_NOT_OPEN = 2;
inline constexpr int YBRT_ERR_OPENED_FOR_READING = 3;
inline constexpr int YBRT_ERR_OPENED_FOR_WRITING = 4;
inline constexpr int YBRT_ERR_ALREADY_OPENED = 5;
inline constexpr int YBRT_ERR_BAD_MAGIC = 6;
inline constexpr int YBRT_ERR_CORRUPT = 7;
inline constexpr int YBRT_ERR_IO = 8;
inline constexpr int YBRT_ERR_LZMA = 9;
inline constexpr int YBRT_ERR_ZLIB = 10;
inline constexpr int YBRT_ERR_CONFIG_INDEX = 11;
inline constexpr int YBRT_ERR_CONFIG_VALUE = 12;
inline constexpr int YBRT_ERR_VERSION = 13;

// Configuration keys.
inline constexpr std::uint32_t YBRT_CFG_RAW_MODE = 1;
inline constexpr std::uint32_t YBRT_CFG_ZLIB_MODE = 2;
inline constexpr std::uint32_t YBRT_CFG_ERROR_LEVEL = 3;
inline constexpr std::uint32_t YBRT_CFG_VERBOSE_LEVEL = 4;
inline constexpr std::uint32_t YBRT_CFG_VERSION = 5;

// Format flags.
inline constexpr std::uint64_t YBRT_FORMAT_COMPRESSED = 1;
inline constexpr std::uint64_t YBRT_FORMAT_ZLIB = 2;

/// Versions as major * 256 + minor.
inline constexpr std::uint16_t ybrt_oldest_readable_version = 9;
inline constexpr std::uint16_t ybrt_oldest_writable_version = 10;
inline constexpr std::uint16_t ybrt_library_version = 12;

inline constexpr char ybrt_magic[4] = {'Y', 'B', 'R', 'T'};

/// The xz decoder's memory limit: far above the 128 MiB dictionary the
/// writer uses, low enough that a crafted stream header cannot make the
/// decoder allocate gigabytes.
inline constexpr std::uint64_t ybrt_xz_decoder_memory_limit = 512ULL * 1024 * 1024;

/// Compressed input buffer when reading, compressed output buffer when
/// writing.
inline constexpr std::uint64_t ybrt_read_buffer_size = 128 * 1024;
inline constexpr std::uint64_t ybrt_write_buffer_size = 64 * 1024;

/// The 32-byte header, fields little-endian in the file.
struct ybrt_file_header_t {
    char magic[4] = {0, 0, 0, 0};
    std::uint8_t major_version = 0;
    std::uint8_t minor_version = 0;
    std::uint16_t reserved_1 = 0;
    std::uint64_t format_flags = 0;
    std::uint64_t content_flags = 0;
    std::uint64_t reserved_2 = 0;
};

/// Header fields to and from their 32 file bytes.
void encode_header(const ybrt_file_header_t& header, std::uint8_t (&bytes)[32]) noexcept;
[[nodiscard]] ybrt_file_header_t decode_header(const std::uint8_t (&bytes)[32]) noexcept;
/// The header fields of a header record that `read` delivered.
[[nodiscard]] ybrt_file_header_t header_of_record(const ybrt_record_t& record) noexcept;

struct ybrt_trace_t;

/// Status of a trace's file.
inline constexpr int ybrt_file_status_none = 0;
inline constexpr int ybrt_file_status_end_seen = 2;
inline constexpr int ybrt_file_status_closed = 3;
inline constexpr int ybrt_file_status_failed = 4;

struct trace_file_t {
    int status = ybrt_file_status_none;
    ybrt_trace_t* owner = nullptr;
    std::string path;
    std::unique_ptr<file_handle_t> handle;
};

struct ybrt_trace_t {
    int last_status = YBRT_OK;
    const char* last_message = nullptr;
    char message_buffer[256] = {};
    int error_level = 3;
    int verbose_level = 0;
    std::uint64_t format_flags = YBRT_FORMAT_COMPRESSED;
    std::uint16_t version = ybrt_library_version;
    trace_file_t file;
    bool opened = false;
    bool closed = false;
    bool writing = false;
    lzma_stream xz_stream = LZMA_STREAM_INIT;
    z_stream zlib_stream{};
    std::uint8_t* stream_buffer = nullptr;
    std::uint64_t stream_buffer_size = 0;
    ybrt_file_header_t header;
    bool header_delivered = false;
    std::uint64_t partial_length = 0;
    std::uint8_t partial_bytes[32] = {};
    bool header_written = false;

    // Bookkeeping of our own beyond the fields above.
    file_system_t* file_system = &posix_file_system();
    bool coder_active = false;
    bool stream_ended = false;
    bool stream_failed = false;
    int pending_os_error = 0;
};

/// A new object initialised from `preset` (0 to 4; others give the
/// defaults and a warning). Null only when memory runs out.
[[nodiscard]] ybrt_trace_t* create_trace(int preset);
/// (Re)initialises an object from `preset`.
void init_trace(ybrt_trace_t* trace, int preset);
/// Files are opened through `files` instead of the POSIX layer; call before
/// opening. The file system must outlive the open trace.
void set_file_system(ybrt_trace_t* trace, file_system_t& files);

int configure(ybrt_trace_t* trace, std::uint32_t index, std::uint64_t value);
int get_config(ybrt_trace_t* trace, std::uint32_t index, std::uint64_t* value);
int open_read(ybrt_trace_t* trace, const char* path);
int open_write(ybrt_trace_t* trace, const char* path, std::uint64_t content_flags);
/// Up to `n` records into `records`; the first record of a file is its
/// header. Returns how many arrived; 0 at the end or on an error.
std::uint64_t read(ybrt_trace_t* trace, ybrt_record_t* records, std::uint64_t n);
int write(ybrt_trace_t* trace, const ybrt_record_t* records, std::uint64_t n);
int close(ybrt_trace_t* trace);
int get_last_error(const ybrt_trace_t* trace);
const char* get_last_message(const ybrt_trace_t* trace);
std::uint64_t get_position(ybrt_trace_t* trace);
/// Closes and releases the object. When closing fails (a fresh object gives
/// 2) the object is kept and the code returned; an object that was closed
/// before is released.
int destroy_trace(ybrt_trace_t* trace);

/// Owns one trace object.
class ybrt_trace_handle_t {
public:
    ybrt_trace_handle_t() = default;
    /// Takes ownership of `trace`.
    explicit ybrt_trace_handle_t(ybrt_trace_t* trace) noexcept : trace_(trace) {}
    ybrt_trace_handle_t(const ybrt_trace_handle_t&) = delete;
    ybrt_trace_handle_t& operator=(const ybrt_trace_handle_t&) = delete;
    ybrt_trace_handle_t(ybrt_trace_handle_t&& other) noexcept : trace_(other.trace_) { other.trace_ = nullptr; }
    ybrt_trace_handle_t& operator=(ybrt_trace_handle_t&& other) noexcept;
    ~ybrt_trace_handle_t();

    [[nodiscard]] ybrt_trace_t* get() const noexcept { return trace_; }
    [[nodiscard]] explicit operator bool() const noexcept { return trace_ != nullptr; }

private:
    friend void make_trace_handle(ybrt_trace_handle_t& handle, int preset);
    friend void release_trace_handle(ybrt_trace_handle_t& handle) noexcept;
    ybrt_trace_t* trace_ = nullptr;
};

/// Fills `handle` with a new object (releasing the one it held).
void make_trace_handle(ybrt_trace_handle_t& handle, int preset);
/// Closes the trace when it is open (ignoring the result), releases the
/// object and leaves the handle empty; an empty handle is left alone.
void release_trace_handle(ybrt_trace_handle_t& handle) noexcept;

// The handle form of the operations; an empty handle gives code 2 (or 0
// records / position 0).
void set_file_system(ybrt_trace_handle_t& handle, file_system_t& files);
int configure(ybrt_trace_handle_t& handle, std::uint32_t index, std::uint64_t value);
int get_config(ybrt_trace_handle_t& handle, std::uint32_t index, std::uint64_t* value);
int open_read(ybrt_trace_handle_t& handle, const char* path);
int open_write(ybrt_trace_handle_t& handle, const char* path, std::uint64_t content_flags);
std::uint64_t read(ybrt_trace_handle_t& handle, ybrt_record_t* records, std::uint64_t n);
int write(ybrt_trace_handle_t& handle, const ybrt_record_t* records, std::uint64_t n);
int close(ybrt_trace_handle_t& handle);
int get_last_error(const ybrt_trace_handle_t& handle);
const char* get_last_message(const ybrt_trace_handle_t& handle);
std::uint64_t get_position(ybrt_trace_handle_t& handle);

}  // namespace corlith::libybrt
