/*
 * Reads and writes traces of 32-byte records as plain bytes, a zlib stream or an xz stream. A
 * trace is initialised, configured, opened once, read or written, then closed. Reading parses the
 * file header at opening, hands it out as the first record, and then fills the caller's array,
 * carrying an incomplete record over to the next call. Writing sends the header before the first
 * records and collects coder output in `stream_buffer`, which `close` finishes. Errors are stored
 * in the trace; the handle overloads forward here and answer for an empty handle.
 */
#include "libybrt/ybrt_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace corlith::libybrt {

namespace {

constexpr std::size_t record_size = sizeof(ybrt_record_t);

// zlib moves at most 2^32 - 1 bytes per call; whole records below that.
constexpr std::uint64_t zlib_max_records_per_call = (1ULL << 27) - 1;

// Builds the value from the highest byte down, so it works for any host byte order and alignment.
// Bytes 01 02 followed by zeros give 0x0201.
std::uint64_t load_le64(const std::uint8_t* bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The inverse of `load_le64`, lowest byte first.
void store_le64(std::uint8_t* bytes, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Stores the code and text in the trace first, then prints them if the level allows. The text is
// cut to the size of `message_buffer`, and `last_message` points into that buffer, so the next
// report overwrites it.
void vreport(ybrt_trace_t* trace, int code, const char* format, std::va_list args) {
    trace->last_status = code;
    std::vsnprintf(trace->message_buffer, sizeof trace->message_buffer, format, args);
    trace->last_message = trace->message_buffer;
    if (trace->error_level >= 1) {
        if (trace->pending_os_error != 0) {
            std::fprintf(stderr, "libybrt: Encountered error on last libc call: %s\n",
                         std::strerror(trace->pending_os_error));
        }
        std::fprintf(stderr, "libybrt: %s\n", trace->message_buffer);
    }
    // Cleared even when nothing was printed, so that an old system error is not attached to a
    // later, unrelated report.
    trace->pending_os_error = 0;
}

// Hands the code back, so that callers can report and return in one statement. The attribute lets
// the compiler check the arguments against the format.
[[gnu::format(printf, 3, 4)]] int report_error(ybrt_trace_t* trace, int code, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(trace, code, format, args);
    va_end(args);
    return code;
}

// A warning is only printed: it leaves the stored status and message as they were. It needs an
// error level of at least 2.
[[gnu::format(printf, 2, 3)]] void print_warning(const ybrt_trace_t* trace, const char* format, ...) {
    if (trace->error_level < 2) {
        return;
    }
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "libybrt (Warning): %s\n", text);
}

// Controlled by `verbose_level` alone, independently of the error level.
[[gnu::format(printf, 2, 3)]] void print_info(const ybrt_trace_t* trace, const char* format, ...) {
    if (trace->verbose_level < 1) {
        return;
    }
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text);
}

// The end is a status, not an error: nothing is printed, and the message becomes null so that an
// earlier text is not taken for its cause.
void set_end_of_trace(ybrt_trace_t* trace) {
    trace->last_status = YBRT_END_OF_TRACE;
    trace->last_message = nullptr;
}

const char* path_of(const ybrt_trace_t* trace) { return trace->file.path.c_str(); }

/// Reads up to `size` bytes; fewer mark the end of the file. An input error
/// is reported (code 8) and gives what arrived before it.
std::size_t file_read(ybrt_trace_t* trace, void* buffer, std::size_t size) {
    trace_file_t& file = trace->file;
    if (!file.handle || size == 0) {
        return 0;
    }
    std::size_t got = 0;
    // Cleared first because a handle may fail without setting `errno`, and a value left from
    // earlier would then be reported as the cause.
    errno = 0;
    if (!file.handle->read(buffer, size, got)) {
        trace->pending_os_error = errno;
        file.status = ybrt_file_status_failed;
        report_error(trace, YBRT_ERR_IO, "ReadFile(): Read I/O error from trace file: \"%s\"", path_of(trace));
        return got;
    }
    // The file handles read until the request is met or the file ends, so a short count means the
    // end. For a file of 100 bytes read in steps of 64, the second step gives 36 and sets this
    // status.
    if (got < size && file.status != ybrt_file_status_end_seen) {
        file.status = ybrt_file_status_end_seen;
        print_info(trace, "ReadFile(): Hit EOF on trace file: \"%s\"", path_of(trace));
    }
    return got;
}

// A failed file counts as ended too, so that the read loops stop asking for input. Callers that
// must tell the two apart look at `file.status`.
bool file_eof(const ybrt_trace_t* trace) {
    return trace->file.status == ybrt_file_status_end_seen || trace->file.status == ybrt_file_status_failed;
}

// Succeeds only when the whole buffer was taken. A handle may accept fewer bytes and still return
// true, which is why the count is compared as well.
int file_write(ybrt_trace_t* trace, const void* buffer, std::size_t size) {
    trace_file_t& file = trace->file;
    std::size_t written = 0;
    errno = 0;
    if (!file.handle->write(buffer, size, written)) {
        trace->pending_os_error = errno;
        file.status = ybrt_file_status_failed;
        return report_error(trace, YBRT_ERR_IO, "WriteFile(): write error to trace file: \"%s\"", path_of(trace));
    }
    if (written != size) {
        file.status = ybrt_file_status_failed;
        return report_error(trace, YBRT_ERR_IO, "WriteFile(): failed to write all requested bytes to trace file: \"%s\"",
                            path_of(trace));
    }
    return YBRT_OK;
}

bool compressed(const ybrt_trace_t* trace) { return (trace->format_flags & YBRT_FORMAT_COMPRESSED) != 0; }
// This bit has a meaning only when `compressed` is true, so callers that choose a format test that
// first.
bool zlib_body(const ybrt_trace_t* trace) { return (trace->format_flags & YBRT_FORMAT_ZLIB) != 0; }

// May be called repeatedly, since deleting a null pointer does nothing. The recorded size goes to
// 0 together with the buffer.
void release_buffer(ybrt_trace_t* trace) {
    delete[] trace->stream_buffer;
    trace->stream_buffer = nullptr;
    trace->stream_buffer_size = 0;
}

/// Ends whichever coder is running.
void end_coder(ybrt_trace_t* trace) {
    if (!trace->coder_active) {
        return;
    }
    // Cleared before the library call, so a second call returns early and the coder's memory is
    // not freed twice.
    trace->coder_active = false;
    // The format flags and `writing` must still have the values they had when the coder was
    // started, or the wrong end function would run on it.
    if (zlib_body(trace)) {
        if (trace->writing) {
            deflateEnd(&trace->zlib_stream);
        } else {
            inflateEnd(&trace->zlib_stream);
        }
    } else {
        lzma_end(&trace->xz_stream);
    }
}

/// Gives up an open that failed after the file was opened.
void abandon_open(ybrt_trace_t* trace) {
    // Undoes whatever part of the open was completed: the coder, the buffer, then the file.
    // `opened` is not set yet at this point, so the trace can be configured and opened again.
    end_coder(trace);
    release_buffer(trace);
    if (trace->file.handle) {
        trace->file.handle->close();
        trace->file.handle.reset();
    }
    trace->file.status = ybrt_file_status_failed;
}

// Uses the non-throwing `new`, so a lack of memory becomes an error code instead of an exception.
// The old pointer is overwritten, so no buffer may be held on entry.
bool allocate_buffer(ybrt_trace_t* trace, std::uint64_t size) {
    trace->stream_buffer = new (std::nothrow) std::uint8_t[size];
    if (trace->stream_buffer == nullptr) {
        return false;
    }
    trace->stream_buffer_size = size;
    return true;
}

int start_decoder(ybrt_trace_t* trace) {
    if (zlib_body(trace)) {
        trace->zlib_stream = z_stream{};
        // 15 asks for the largest window, 32 KiB, and for data with the zlib wrapper, which
        // matches the encoder's setting.
        const int ret = inflateInit2(&trace->zlib_stream, 15);
        if (ret != Z_OK) {
            return report_error(trace, YBRT_ERR_ZLIB, "open_read(): Zlib decompression initialization error, code: %d",
                                ret);
        }
        // Set before the buffer is allocated, so that if the allocation fails, `abandon_open` also
        // ends the decoder.
        trace->coder_active = true;
        if (!allocate_buffer(trace, ybrt_read_buffer_size)) {
            return report_error(trace, YBRT_ERR_ZLIB,
                                "open_read(): Failed to allocate read buffer for Zlib decompression.");
        }
        trace->zlib_stream.next_in = trace->stream_buffer;
        // No input yet, so the first read begins by filling the buffer from the file.
        trace->zlib_stream.avail_in = 0;
        return YBRT_OK;
    }
    trace->xz_stream = LZMA_STREAM_INIT;
    // With flags of 0 the decoder stops after one xz stream and does not continue into another.
    // Bytes behind the stream are then found by `bytes_after_stream`. The limit makes decoding
    // fail if a stream needs more memory than that.
    const lzma_ret ret = lzma_stream_decoder(&trace->xz_stream, ybrt_xz_decoder_memory_limit, 0);
    if (ret != LZMA_OK) {
        return report_error(trace, YBRT_ERR_LZMA, "open_read(): LZMA decompression initialization error, code: %d",
                            static_cast<int>(ret));
    }
    trace->coder_active = true;
    if (!allocate_buffer(trace, ybrt_read_buffer_size)) {
        return report_error(trace, YBRT_ERR_LZMA, "open_read(): Failed to allocate read buffer for LZMA decompression.");
    }
    trace->xz_stream.next_in = trace->stream_buffer;
    trace->xz_stream.avail_in = 0;
    return YBRT_OK;
}

int start_encoder(ybrt_trace_t* trace) {
    if (zlib_body(trace)) {
        trace->zlib_stream = z_stream{};
        // Level 3 favours speed over size; 15 selects the 32 KiB window that the decoder expects,
        // and 8 is zlib's usual memory level.
        int ret = deflateInit2(&trace->zlib_stream, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (ret != Z_OK) {
            return report_error(trace, YBRT_ERR_ZLIB, "open_write(): Zlib compression initialization error, code: %d",
                                ret);
        }
        trace->coder_active = true;
        // Overrides the match search limits of level 3, so it has to follow the initialisation. A
        // match of 24 bytes is good enough to end a search, and at most 9 earlier positions are
        // tried.
        ret = deflateTune(&trace->zlib_stream, 4, 0, 24, 9);
        if (ret != Z_OK) {
            return report_error(trace, YBRT_ERR_ZLIB,
                                "open_write(): Zlib parameter tuning initialization error, code: %d", ret);
        }
        if (!allocate_buffer(trace, ybrt_write_buffer_size)) {
            return report_error(trace, YBRT_ERR_ZLIB, "open_write(): %s",
                                "Failed to allocate write buffer for Zlib compression.");
        }
        trace->zlib_stream.next_out = trace->stream_buffer;
        // zlib counts in 32 bits, so the write buffer size must fit in a `uInt`.
        trace->zlib_stream.avail_out = static_cast<uInt>(trace->stream_buffer_size);
        return YBRT_OK;
    }
    lzma_options_lzma options{};
    // The preset fills in the whole structure, including the fields that are not overridden below.
    lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
    // A reader needs at least this much memory for the dictionary, so
    // `ybrt_xz_decoder_memory_limit` has to stay above it for written files to be readable.
    options.dict_size = 128U * 1024 * 1024;
    // liblzma requires `lc + lp` to be at most 4, and 0 + 4 uses up that limit. The value 4 for
    // `lp` and `pb` models data aligned to 16 bytes, which suits records of 32.
    options.lc = 0;
    options.lp = 4;
    options.pb = 4;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 256;
    options.mf = LZMA_MF_HC3;
    options.depth = 0;
    // The filter list has to end with the `LZMA_VLI_UNKNOWN` entry.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    trace->xz_stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_stream_encoder(&trace->xz_stream, filters, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) {
        return report_error(trace, YBRT_ERR_LZMA, "open_write(): LZMA compression initialization error, code: %d",
                            static_cast<int>(ret));
    }
    trace->coder_active = true;
    if (!allocate_buffer(trace, ybrt_write_buffer_size)) {
        return report_error(trace, YBRT_ERR_LZMA, "open_write(): Failed to allocate write buffer for LZMA compression.");
    }
    // The whole buffer is free at the start. From here on, the filled part is the buffer size
    // minus `avail_out`.
    trace->xz_stream.next_out = trace->stream_buffer;
    trace->xz_stream.avail_out = trace->stream_buffer_size;
    return YBRT_OK;
}

/// Saves the trailing `bytes % 32` bytes of `area` for the next read and
/// returns the number of whole records.
std::uint64_t carry_partial(ybrt_trace_t* trace, const std::uint8_t* area, std::uint64_t bytes, const char* prefix) {
    const std::uint64_t records = bytes / record_size;
    const std::uint64_t rest = bytes % record_size;
    // 100 bytes are 3 whole records and 4 bytes over. Those 4 are saved, and the next read puts
    // them in front of its new data. The rest is at most 31 bytes.
    if (rest != 0) {
        std::memcpy(trace->partial_bytes, area + records * record_size, rest);
        trace->partial_length = rest;
        print_info(trace, "%sHandled partial read of %d bytes, copied %d bytes to partial buffer.", prefix,
                   static_cast<int>(bytes), static_cast<int>(rest));
    }
    return records;
}

// Fills the area from the carried bytes and then from the file. `n` must be at least 1, which
// `read` ensures, so that the carried bytes, fewer than 32, fit.
std::uint64_t read_raw(ybrt_trace_t* trace, std::uint8_t* area, std::uint64_t n) {
    const std::uint64_t capacity = n * record_size;
    std::uint64_t total = trace->partial_length;
    std::memcpy(area, trace->partial_bytes, total);
    trace->partial_length = 0;
    if (!file_eof(trace)) {
        total += file_read(trace, area + total, capacity - total);
    }
    // Nothing was left to deliver. A clean end sets the end-of-trace status, while after an input
    // error the code from `file_read` is kept.
    if (total == 0 && file_eof(trace)) {
        if (trace->file.status == ybrt_file_status_end_seen) {
            set_end_of_trace(trace);
        }
        return 0;
    }
    if (total == capacity) {
        return n;
    }
    // The file ended inside a record. The whole records before it are still delivered and the tail
    // is dropped. After an input error no second report is made, because `file_read` has already
    // given one.
    if (total % record_size != 0 && file_eof(trace)) {
        if (trace->file.status == ybrt_file_status_end_seen) {
            report_error(trace, YBRT_ERR_CORRUPT,
                         "read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"%s\"",
                         path_of(trace));
        }
        return total / record_size;
    }
    // Reached with whole records before the end too: 96 bytes for a request of 10 records give 3,
    // and the next call finds the end.
    return carry_partial(trace, area, total, "read(): ");
}

/// After the end of the stream nothing may follow it in the file.
bool bytes_after_stream(ybrt_trace_t* trace, std::size_t buffered) {
    // Input that the decompressor left unread in the buffer already proves that something follows.
    if (buffered > 0) {
        return true;
    }
    if (file_eof(trace)) {
        return false;
    }
    // The stream may have ended exactly with the buffered input, so one more byte is requested
    // from the file to find out.
    std::uint8_t probe = 0;
    return file_read(trace, &probe, 1) == 1;
}

/// What a read gives once the decompressor reports the end of its stream:
/// the whole records produced, with the checks that the stream ended on a
/// record boundary and that nothing follows it in the file.
std::uint64_t end_of_compressed_stream(ybrt_trace_t* trace, std::uint64_t produced, std::size_t unread,
                                       const char* prefix) {
    // Keeps later calls out of the decompressor: they come straight here with nothing produced.
    trace->stream_ended = true;
    // The incomplete record is reported and dropped by the division below; whole records are still
    // delivered.
    if (produced % record_size != 0) {
        report_error(trace, YBRT_ERR_CORRUPT,
                     "%sIncomplete record in compressed stream, trace corrupt/truncated? File: \"%s\"", prefix,
                     path_of(trace));
    }
    // The end-of-trace status is set only when nothing was produced. A final batch therefore
    // returns its records first, and the following call reports the end.
    if (bytes_after_stream(trace, unread)) {
        report_error(trace, YBRT_ERR_CORRUPT, "%sBytes remaining after compressed stream, trace corrupt? File: \"%s\"",
                     prefix, path_of(trace));
    } else if (produced == 0) {
        set_end_of_trace(trace);
        return 0;
    }
    return produced / record_size;
}

std::uint64_t read_zlib(ybrt_trace_t* trace, std::uint8_t* area, std::uint64_t n) {
    // The limit of 2^27 - 1 records is 2^32 - 32 bytes, which fits zlib's 32-bit counters. A
    // larger request gives fewer records than asked for, and the caller has to read again.
    n = std::min(n, zlib_max_records_per_call);
    z_stream& z = trace->zlib_stream;
    const std::uint64_t capacity = n * record_size;
    const std::uint64_t carried = trace->partial_length;
    std::memcpy(area, trace->partial_bytes, carried);
    trace->partial_length = 0;
    // The decompressor writes straight into the caller's records, behind the bytes carried over
    // from the previous call.
    z.next_out = area + carried;
    z.avail_out = static_cast<uInt>(capacity - carried);
    if (trace->stream_failed) {
        return 0;
    }
    // When the stream ended in an earlier call, the loop is skipped and the end is handled again
    // below.
    int ret = trace->stream_ended ? Z_STREAM_END : Z_OK;
    while (!trace->stream_ended && z.avail_out > 0) {
        // Refills only when all input is used up, because a refill overwrites the buffer.
        if (z.avail_in == 0 && !file_eof(trace)) {
            const std::size_t got = file_read(trace, trace->stream_buffer, trace->stream_buffer_size);
            z.next_in = trace->stream_buffer;
            z.avail_in = static_cast<uInt>(got);
            if (got == 0 && !file_eof(trace)) {
                break;
            }
        }
        // If the file ends before the stream does, `inflate` is called without input and gives
        // `Z_BUF_ERROR`, so a truncated file comes out as a decoding error below.
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret != Z_OK) {
            break;
        }
    }
    // The carried bytes are included. With room for 128 bytes, 10 carried and 60 new ones leave
    // `avail_out` at 58, so 70 were produced: 2 records, with 6 bytes to carry.
    const std::uint64_t produced = capacity - z.avail_out;
    if (ret == Z_STREAM_END) {
        return end_of_compressed_stream(trace, produced, z.avail_in, "read_zlib(): ");
    }
    if (ret != Z_OK) {
        report_error(trace, YBRT_ERR_ZLIB, "read_zlib(): Zlib decompression decoding error, code: %d", ret);
        // The inflater cannot go on after an error; later reads give nothing.
        trace->stream_failed = true;
        return produced / record_size;
    }
    return carry_partial(trace, area, produced, "read_zlib(): ");
}

// Follows the same steps as `read_zlib`, but needs no limit on `n` because liblzma counts bytes in
// `size_t`.
std::uint64_t read_lzma(ybrt_trace_t* trace, std::uint8_t* area, std::uint64_t n) {
    lzma_stream& xz = trace->xz_stream;
    const std::uint64_t capacity = n * record_size;
    const std::uint64_t carried = trace->partial_length;
    std::memcpy(area, trace->partial_bytes, carried);
    trace->partial_length = 0;
    xz.next_out = area + carried;
    xz.avail_out = capacity - carried;
    if (trace->stream_failed) {
        return 0;
    }
    lzma_ret ret = trace->stream_ended ? LZMA_STREAM_END : LZMA_OK;
    while (!trace->stream_ended && xz.avail_out > 0) {
        if (xz.avail_in == 0 && !file_eof(trace)) {
            const std::size_t got = file_read(trace, trace->stream_buffer, trace->stream_buffer_size);
            xz.next_in = trace->stream_buffer;
            xz.avail_in = got;
            if (got == 0 && !file_eof(trace)) {
                break;
            }
        }
        // Without input, liblzma answers `LZMA_OK` to the first call that makes no progress and
        // `LZMA_BUF_ERROR` to the next. A truncated file therefore takes one more turn of the loop
        // before it ends as an error.
        ret = lzma_code(&xz, LZMA_RUN);
        if (ret != LZMA_OK) {
            break;
        }
    }
    // Counts the carried bytes as well, since `avail_out` started at the capacity less those
    // bytes.
    const std::uint64_t produced = capacity - xz.avail_out;
    if (ret == LZMA_STREAM_END) {
        return end_of_compressed_stream(trace, produced, xz.avail_in, "read_lzma(): ");
    }
    if (ret != LZMA_OK) {
        report_error(trace, YBRT_ERR_LZMA, "read_lzma(): LZMA decompression decoding error, code: %d",
                     static_cast<int>(ret));
        // The decoder cannot go on after an error; later reads give nothing.
        trace->stream_failed = true;
        return produced / record_size;
    }
    return carry_partial(trace, area, produced, "read_lzma(): ");
}

// The plain format is tested first because the zlib bit can be set while compression is off.
std::uint64_t read_body(ybrt_trace_t* trace, std::uint8_t* area, std::uint64_t n) {
    if (!compressed(trace)) {
        return read_raw(trace, area, n);
    }
    return zlib_body(trace) ? read_zlib(trace, area, n) : read_lzma(trace, area, n);
}

// A coder may finish with an empty buffer, and then no write is attempted.
int write_buffer(ybrt_trace_t* trace, std::size_t bytes) {
    return bytes == 0 ? YBRT_OK : file_write(trace, trace->stream_buffer, bytes);
}

// The header goes straight to the file, uncompressed, so that `open_read` can learn the format
// before it starts a decoder. It has to precede all coder output.
int write_header(ybrt_trace_t* trace) {
    // Set before the write, so that a failed attempt is not repeated by `close`.
    trace->header_written = true;
    std::uint8_t bytes[32];
    encode_header(trace->header, bytes);
    return file_write(trace, bytes, sizeof bytes);
}

// Returns once the input is consumed, not once it is in the file: a partly filled buffer waits for
// later writes or for `finish_zlib`.
int encode_zlib(ybrt_trace_t* trace, const std::uint8_t* data, std::uint64_t size) {
    z_stream& z = trace->zlib_stream;
    while (size > 0) {
        // zlib's input counter has 32 bits, so a larger array goes through in pieces of at most
        // 2^32 - 32 bytes.
        const std::uint64_t chunk = std::min<std::uint64_t>(size, zlib_max_records_per_call * record_size);
        // zlib's input pointer is not const, but `deflate` does not write through it.
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(chunk);
        while (z.avail_in > 0) {
            const int ret = deflate(&z, Z_NO_FLUSH);
            // `Z_BUF_ERROR` only says that no progress was possible this time. The stream stays
            // usable, so the loop goes on.
            if (ret != Z_OK && ret != Z_BUF_ERROR) {
                return report_error(trace, YBRT_ERR_ZLIB, "write(): Zlib compression encoding error, code: %d", ret);
            }
            // Only a full buffer is written, and the coder then gets all of it back. Without the
            // reset it would have no room and make no further progress.
            if (z.avail_out == 0) {
                if (const int code = write_buffer(trace, trace->stream_buffer_size); code != YBRT_OK) {
                    return code;
                }
                z.next_out = trace->stream_buffer;
                z.avail_out = static_cast<uInt>(trace->stream_buffer_size);
            }
        }
        data += chunk;
        size -= chunk;
    }
    return YBRT_OK;
}

// Takes the whole input at once, since liblzma's counters need no splitting. As with zlib, the
// last output may stay in the buffer.
int encode_lzma(ybrt_trace_t* trace, const std::uint8_t* data, std::uint64_t size) {
    lzma_stream& xz = trace->xz_stream;
    xz.next_in = data;
    xz.avail_in = size;
    while (xz.avail_in > 0) {
        const lzma_ret ret = lzma_code(&xz, LZMA_RUN);
        if (ret != LZMA_OK) {
            return report_error(trace, YBRT_ERR_LZMA, "write(): LZMA compression encoding error, code: %d",
                                static_cast<int>(ret));
        }
        // Emptied before the next call, so the encoder has output space on each turn.
        if (xz.avail_out == 0) {
            if (const int code = write_buffer(trace, trace->stream_buffer_size); code != YBRT_OK) {
                return code;
            }
            xz.next_out = trace->stream_buffer;
            xz.avail_out = trace->stream_buffer_size;
        }
    }
    return YBRT_OK;
}

// Makes the coder emit what it still holds and the end of the stream. That can exceed one buffer,
// so the call repeats until `Z_STREAM_END`.
int finish_zlib(ybrt_trace_t* trace) {
    z_stream& z = trace->zlib_stream;
    for (;;) {
        const int ret = deflate(&z, Z_FINISH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            return report_error(trace, YBRT_ERR_ZLIB,
                                "close(): Zlib error closing stream, not seen Z_STREAM_END but code: %d", ret);
        }
        if (z.avail_out == 0 || ret == Z_STREAM_END) {
            // The last piece is usually shorter than the buffer; this is the part that was filled.
            const std::size_t bytes = trace->stream_buffer_size - z.avail_out;
            if (write_buffer(trace, bytes) != YBRT_OK) {
                // Replaces the message of `file_write` with one that says the failure happened
                // while closing. The system error has been handled by the first report.
                return report_error(
                    trace, YBRT_ERR_IO,
                    "close(): Error while flushing Zlib write buffers when closing trace file: \"%s\"", path_of(trace));
            }
            z.next_out = trace->stream_buffer;
            z.avail_out = static_cast<uInt>(trace->stream_buffer_size);
        }
        if (ret == Z_STREAM_END) {
            return YBRT_OK;
        }
    }
}

int finish_lzma(ybrt_trace_t* trace) {
    lzma_stream& xz = trace->xz_stream;
    // No new input is given while finishing; the call only drains what the encoder holds.
    xz.avail_in = 0;
    for (;;) {
        const lzma_ret ret = lzma_code(&xz, LZMA_FINISH);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
            return report_error(trace, YBRT_ERR_LZMA,
                                "close(): LZMA error closing stream, not seen LZMA_STREAM_END but code: %d",
                                static_cast<int>(ret));
        }
        // The buffer is written when it is full and once more at the end, whatever its fill.
        if (xz.avail_out == 0 || ret == LZMA_STREAM_END) {
            const std::size_t bytes = trace->stream_buffer_size - xz.avail_out;
            if (write_buffer(trace, bytes) != YBRT_OK) {
                return report_error(
                    trace, YBRT_ERR_IO,
                    "close(): Error while flushing LZMA write buffers when closing trace file: \"%s\"", path_of(trace));
            }
            xz.next_out = trace->stream_buffer;
            xz.avail_out = trace->stream_buffer_size;
        }
        if (ret == LZMA_STREAM_END) {
            return YBRT_OK;
        }
    }
}

}  // namespace

// The layout is fixed: 4 magic bytes, two version bytes, a 16-bit field and three 64-bit fields,
// which makes 32, the size of one record. This is why `read` can deliver a header in a record's
// place.
void encode_header(const ybrt_file_header_t& header, std::uint8_t (&bytes)[32]) noexcept {
    std::memcpy(bytes, header.magic, 4);
    bytes[4] = header.major_version;
    bytes[5] = header.minor_version;
    bytes[6] = static_cast<std::uint8_t>(header.reserved_1);
    bytes[7] = static_cast<std::uint8_t>(header.reserved_1 >> 8);
    store_le64(bytes + 8, header.format_flags);
    store_le64(bytes + 16, header.content_flags);
    store_le64(bytes + 24, header.reserved_2);
}

// Only unpacks the bytes; `open_read` checks the magic and the version afterwards.
ybrt_file_header_t decode_header(const std::uint8_t (&bytes)[32]) noexcept {
    ybrt_file_header_t header;
    std::memcpy(header.magic, bytes, 4);
    header.major_version = bytes[4];
    header.minor_version = bytes[5];
    header.reserved_1 = static_cast<std::uint16_t>(bytes[6] | (bytes[7] << 8));
    header.format_flags = load_le64(bytes + 8);
    header.content_flags = load_le64(bytes + 16);
    header.reserved_2 = load_le64(bytes + 24);
    return header;
}

// For the first record that `read` delivers, which holds the header's bytes. The record's own
// accessors do not apply to it.
ybrt_file_header_t header_of_record(const ybrt_record_t& record) noexcept {
    std::uint8_t bytes[32];
    std::memcpy(bytes, &record, sizeof bytes);
    return decode_header(bytes);
}

// Sets the defaults first and lets the preset change them. Compression without the zlib bit
// selects xz.
void init_trace(ybrt_trace_t* trace, int preset) {
    trace->last_status = YBRT_OK;
    trace->last_message = nullptr;
    trace->message_buffer[0] = '\0';
    trace->error_level = 3;
    trace->verbose_level = 0;
    trace->format_flags = YBRT_FORMAT_COMPRESSED;
    trace->version = ybrt_library_version;
    trace->file.status = ybrt_file_status_none;
    trace->file.owner = trace;
    switch (preset) {
        // Presets 0 and 3 keep the defaults as they are.
        case 0:
        case 3:
            break;
        case 1:
            trace->error_level = 4;
            trace->verbose_level = 1;
            break;
        case 2:
            trace->format_flags = 0;
            break;
        case 4:
            trace->format_flags = YBRT_FORMAT_COMPRESSED | YBRT_FORMAT_ZLIB;
            break;
        default:
            // The error level is already set by now, which the warning depends on. A negative
            // preset is shown in its 32-bit form, so -1 appears as 0xffffffff.
            print_warning(trace, "Unknown configuration preset value: 0x%lx - using defaults instead",
                          static_cast<unsigned long>(static_cast<unsigned int>(preset)));
            break;
    }
}

// Null when memory is short. The caller owns the result and ends it with `destroy_trace`.
ybrt_trace_t* create_trace(int preset) {
    auto* trace = new (std::nothrow) ybrt_trace_t;
    if (trace != nullptr) {
        init_trace(trace, preset);
    }
    return trace;
}

// Keeps a pointer, so `files` must outlive its use by the trace. Call it before opening, because
// the open functions fetch their file handle through it.
void set_file_system(ybrt_trace_t* trace, file_system_t& files) { trace->file_system = &files; }

int configure(ybrt_trace_t* trace, std::uint32_t index, std::uint64_t value) {
    // A closed trace counts as well, since it cannot be opened again. After a failed open both
    // flags are false, so settings can still be changed for another attempt.
    const bool was_opened = trace->opened || trace->closed;
    auto refuse_after_open = [&](const char* key) {
        return report_error(trace, YBRT_ERR_ALREADY_OPENED,
                            "configure(): Can't configure %s after trace file already opened. File: \"%s\"", key,
                            path_of(trace));
    };
    switch (index) {
        case YBRT_CFG_RAW_MODE:
            if (was_opened) {
                return refuse_after_open("YBRT_CFG_RAW_MODE");
            }
            // This bit and the zlib bit are independent. Choosing zlib while in raw mode is
            // remembered, but takes effect only once compression is switched on.
            if (value != 0) {
                trace->format_flags &= ~YBRT_FORMAT_COMPRESSED;
            } else {
                trace->format_flags |= YBRT_FORMAT_COMPRESSED;
            }
            return YBRT_OK;
        case YBRT_CFG_ZLIB_MODE:
            if (was_opened) {
                return refuse_after_open("YBRT_CFG_ZLIB_MODE");
            }
            if (value != 0) {
                trace->format_flags |= YBRT_FORMAT_ZLIB;
            } else {
                trace->format_flags &= ~YBRT_FORMAT_ZLIB;
            }
            return YBRT_OK;
        // The two output levels affect only messages, so they may be changed at any time, even on
        // an open trace.
        case YBRT_CFG_ERROR_LEVEL:
            if (value > 4) {
                return report_error(trace, YBRT_ERR_CONFIG_VALUE,
                                    "configure(): Value for YBRT_CFG_ERROR_LEVEL of %ld out of bounds. Legal range: 0..%d",
                                    static_cast<long>(value), 4);
            }
            trace->error_level = static_cast<int>(value);
            return YBRT_OK;
        case YBRT_CFG_VERBOSE_LEVEL:
            if (value > 1) {
                return report_error(trace, YBRT_ERR_CONFIG_VALUE,
                                    "configure(): Value for YBRT_CFG_VERBOSE_LEVEL of %ld out of bounds.",
                                    static_cast<long>(value));
            }
            trace->verbose_level = static_cast<int>(value);
            return YBRT_OK;
        case YBRT_CFG_VERSION:
            if (was_opened) {
                return refuse_after_open("YBRT_CFG_VERSION");
            }
            // The version is one 16-bit number with the major part in the high byte: 0x010A stands
            // for 1.10. Larger values would not fit the two header bytes.
            if (value >= 0x10000) {
                return report_error(trace, YBRT_ERR_CONFIG_VALUE,
                                    "configure(): Value for YBRT_CFG_VERSION of 0x%lx out of bounds.",
                                    static_cast<unsigned long>(value));
            }
            if (value < ybrt_oldest_writable_version) {
                return report_error(
                    trace, YBRT_ERR_VERSION,
                    "configure(): Requested format version too old. Requested: %d.%d, minimum supported for writing: %d.%d",
                    0, static_cast<int>(value), 0, static_cast<int>(ybrt_oldest_writable_version));
            }
            // A version newer than the library is refused here for the same reason as in
            // `open_read`: the library does not know that format.
            if (value > ybrt_library_version) {
                return report_error(
                    trace, YBRT_ERR_VERSION,
                    "configure(): Requested format newer than library version. Requested: %d.%d, libybrt version: %d.%d",
                    static_cast<int>(value / 256), static_cast<int>(value % 256), 0,
                    static_cast<int>(ybrt_library_version));
            }
            trace->version = static_cast<std::uint16_t>(value);
            return YBRT_OK;
        default:
            return report_error(trace, YBRT_ERR_CONFIG_INDEX, "configure(): Configuration index 0x%lx not recognized.",
                                static_cast<unsigned long>(index));
    }
}

// After `open_read` the mode and version come from the file's header, not from earlier `configure`
// calls. On an error `*value` is left unchanged.
int get_config(ybrt_trace_t* trace, std::uint32_t index, std::uint64_t* value) {
    if (value == nullptr) {
        return report_error(trace, YBRT_ERR_CONFIG_VALUE,
                            "get_config(): Invalid pointer argument to return config information.");
    }
    switch (index) {
        case YBRT_CFG_RAW_MODE:
            *value = compressed(trace) ? 0 : 1;
            return YBRT_OK;
        case YBRT_CFG_ZLIB_MODE:
            *value = zlib_body(trace) ? 1 : 0;
            return YBRT_OK;
        case YBRT_CFG_ERROR_LEVEL:
            *value = static_cast<std::uint64_t>(trace->error_level);
            return YBRT_OK;
        case YBRT_CFG_VERBOSE_LEVEL:
            *value = static_cast<std::uint64_t>(trace->verbose_level);
            return YBRT_OK;
        case YBRT_CFG_VERSION:
            *value = trace->version;
            return YBRT_OK;
        default:
            return report_error(trace, YBRT_ERR_CONFIG_INDEX, "get_config(): Configuration index 0x%lx not recognized.",
                                static_cast<unsigned long>(index));
    }
}

// Opens the file, checks its header and starts the decoder that the header calls for. `opened` is
// set last, so a trace whose open failed can be used for another attempt.
int open_read(ybrt_trace_t* trace, const char* path) {
    if (trace->opened || trace->closed) {
        return report_error(trace, YBRT_ERR_ALREADY_OPENED,
                            "open_read(): Could not open trace file: \"%s\" - already opened previously for file: \"%s\"",
                            path, path_of(trace));
    }
    trace->file.path = path;
    int os_error = 0;
    trace->file.handle = trace->file_system->open_read(trace->file.path, os_error);
    if (!trace->file.handle) {
        // Stored before the report, which then also prints the system's reason.
        trace->pending_os_error = os_error;
        trace->file.status = ybrt_file_status_failed;
        return report_error(trace, YBRT_ERR_CORRUPT, "open_read(): could not open trace file \"%s", path);
    }
    trace->file.status = ybrt_file_status_none;
    trace->stream_ended = false;
    trace->stream_failed = false;
    trace->partial_length = 0;

    // Zeroed so that a file shorter than 32 bytes leaves defined values. An empty file then fails
    // the magic check below.
    std::uint8_t bytes[32] = {};
    file_read(trace, bytes, sizeof bytes);
    if (trace->file.status == ybrt_file_status_failed) {
        abandon_open(trace);
        // `file_read` has already reported the error, so its code is passed on.
        return trace->last_status;
    }
    trace->header = decode_header(bytes);
    if (std::memcmp(trace->header.magic, ybrt_magic, 4) != 0) {
        abandon_open(trace);
        return report_error(trace, YBRT_ERR_BAD_MAGIC,
                            "open_read(): Header did not match YBRT magic bytes in trace file: \"%s\". Not an YBRT file "
                            "or format mismatch?",
                            path);
    }
    // One number makes the versions comparable: 1.2 becomes 258, which is above 0.255.
    const int version = trace->header.major_version * 256 + trace->header.minor_version;
    if (version < ybrt_oldest_readable_version) {
        abandon_open(trace);
        return report_error(trace, YBRT_ERR_VERSION,
                            "open_read(): Trace file in old unsupported format. File: %d.%d, minimum supported: %d.%d",
                            trace->header.major_version, trace->header.minor_version, 0,
                            static_cast<int>(ybrt_oldest_readable_version));
    }
    if (version > ybrt_library_version) {
        abandon_open(trace);
        return report_error(
            trace, YBRT_ERR_VERSION,
            "open_read(): Trace file format newer than library version. File: %d.%d, libybrt version: %d.%d",
            trace->header.major_version, trace->header.minor_version, 0, static_cast<int>(ybrt_library_version));
    }
    trace->version = static_cast<std::uint16_t>(version);
    if (version == 9) {
        // 0.9 files have the opposite sense of bit 0: set means plain.
        trace->header.format_flags ^= YBRT_FORMAT_COMPRESSED;
    }
    // The file decides its own format; whatever was configured before is replaced.
    trace->format_flags = trace->header.format_flags;
    // Set before the decoder starts, because `end_coder` uses it to choose between ending an
    // inflater and a deflater.
    trace->writing = false;
    if (compressed(trace)) {
        if (const int code = start_decoder(trace); code != YBRT_OK) {
            abandon_open(trace);
            return code;
        }
    }
    trace->opened = true;
    trace->header_delivered = false;
    return YBRT_OK;
}

// Creates the file and starts the encoder, but writes nothing yet: the header goes out with the
// first `write`, or in `close` when there was none.
int open_write(ybrt_trace_t* trace, const char* path, std::uint64_t content_flags) {
    if (trace->opened || trace->closed) {
        return report_error(trace, YBRT_ERR_ALREADY_OPENED,
                            "open_write(): Could not open trace file: \"%s\" - already opened previously for file: \"%s\"",
                            path, path_of(trace));
    }
    trace->file.path = path;
    int os_error = 0;
    trace->file.handle = trace->file_system->create(trace->file.path, os_error);
    if (!trace->file.handle) {
        trace->pending_os_error = os_error;
        trace->file.status = ybrt_file_status_failed;
        return report_error(trace, YBRT_ERR_CORRUPT, "open_write(): Could not open trace file for writing: \"%s", path);
    }
    trace->file.status = ybrt_file_status_none;
    trace->writing = true;
    if (compressed(trace)) {
        if (const int code = start_encoder(trace); code != YBRT_OK) {
            abandon_open(trace);
            // Cleared only after `abandon_open`, which needs the value to end the right coder.
            trace->writing = false;
            return code;
        }
    }
    ybrt_file_header_t header;
    std::memcpy(header.magic, ybrt_magic, 4);
    // Splits the configured version for the header: 258 becomes major 1, minor 2.
    header.major_version = static_cast<std::uint8_t>(trace->version >> 8);
    header.minor_version = static_cast<std::uint8_t>(trace->version & 0xFF);
    header.format_flags = trace->format_flags;
    header.content_flags = content_flags;
    trace->header = header;
    trace->header_written = false;
    trace->opened = true;
    return YBRT_OK;
}

// May return fewer records than asked for. A result of 0 stands for both the end and an error, and
// `get_last_error` tells them apart.
std::uint64_t read(ybrt_trace_t* trace, ybrt_record_t* records, std::uint64_t n) {
    if (n == 0) {
        return 0;
    }
    if (!trace->opened) {
        report_error(trace, YBRT_ERR_NOT_OPEN, "read(): Trying to read from a trace that is not open.");
        return 0;
    }
    if (trace->writing) {
        report_error(trace, YBRT_ERR_OPENED_FOR_WRITING,
                     "read(): Trying to read from trace file: \"%s\", which is opened for writing.", path_of(trace));
        return 0;
    }
    auto* area = reinterpret_cast<std::uint8_t*>(records);
    std::uint64_t delivered = 0;
    // The first record handed out is the file header. Asking for 10 records of a trace that holds
    // 4 gives 5. It is encoded from the decoded header, so the adjusted flags of a 0.9 file show
    // here.
    if (!trace->header_delivered) {
        trace->header_delivered = true;
        std::uint8_t bytes[32];
        encode_header(trace->header, bytes);
        std::memcpy(area, bytes, sizeof bytes);
        delivered = 1;
        // Returning here keeps `n` at 1 or more for `read_body`, which relies on having room for a
        // carried partial record.
        if (n == 1) {
            return 1;
        }
        area += record_size;
        --n;
    }
    return delivered + read_body(trace, area, n);
}

// Sends the header if it is still due, then passes the records to the file or the encoder. With
// compression, success does not mean that the data has reached the file.
int write(ybrt_trace_t* trace, const ybrt_record_t* records, std::uint64_t n) {
    if (!trace->opened) {
        return report_error(trace, YBRT_ERR_NOT_OPEN, "write(): Trying to write to a trace that is not open.");
    }
    if (!trace->writing) {
        return report_error(trace, YBRT_ERR_OPENED_FOR_READING,
                            "write(): Trying to write to trace file: \"%s\", which is opened for reading.",
                            path_of(trace));
    }
    // An empty write does not send the header either.
    if (n == 0) {
        return YBRT_OK;
    }
    if (!trace->header_written) {
        // A first record that begins like the magic is probably the header taken from `read`. It
        // is only warned about and still written, so a program that copies a trace should leave
        // out the first record it read.
        if (records[0].generic.type == static_cast<std::uint8_t>(ybrt_magic[0])) {
            print_warning(trace, "write(): First write sequence should not start with a header record.");
        }
        if (const int code = write_header(trace); code != YBRT_OK) {
            return code;
        }
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(records);
    const std::uint64_t size = n * record_size;
    // Plain records go to the file directly, and no `stream_buffer` exists in this mode.
    if (!compressed(trace)) {
        return file_write(trace, data, size);
    }
    return zlib_body(trace) ? encode_zlib(trace, data, size) : encode_lzma(trace, data, size);
}

int close(ybrt_trace_t* trace) {
    if (!trace->opened) {
        return report_error(trace, YBRT_ERR_NOT_OPEN, "close(): Trying to close a trace that is not open.");
    }
    int code = YBRT_OK;
    // A trace without records still gets its header, so the file can be opened for reading.
    if (trace->writing && !trace->header_written) {
        code = write_header(trace);
    }
    // Finishing needs the encoder and its buffer, so it comes before both are released. It is
    // skipped when the header could not be written.
    if (trace->coder_active && trace->writing && code == YBRT_OK) {
        code = zlib_body(trace) ? finish_zlib(trace) : finish_lzma(trace);
    }
    // Runs whatever `code` is, so a failed finish does not leak the coder or the buffer.
    end_coder(trace);
    release_buffer(trace);
    if (trace->file.handle) {
        if (trace->writing) {
            trace->file.handle->flush();
        }
        errno = 0;
        if (!trace->file.handle->close()) {
            trace->pending_os_error = errno;
            trace->file.status = ybrt_file_status_failed;
            return report_error(trace, YBRT_ERR_IO, "close(): Unexpected I/O error when closing trace file: \"%s\"",
                                path_of(trace));
        }
        trace->file.handle.reset();
    }
    trace->file.status = code == YBRT_OK ? ybrt_file_status_closed : ybrt_file_status_failed;
    trace->opened = false;
    // Makes the close final: both open functions refuse the trace from now on.
    trace->closed = true;
    return code;
}

// Successful calls do not reset the status, so it shows the latest error or end of trace rather
// than the outcome of the latest call.
int get_last_error(const ybrt_trace_t* trace) { return trace->last_status; }

// Points into the trace, so copy the text if it has to survive the next report or the trace
// itself. Null when nothing has been reported, or after the end of the trace.
const char* get_last_message(const ybrt_trace_t* trace) { return trace->last_message; }

// This is an offset in the file, not in the records. With compression it includes input read ahead
// but not output still waiting in the buffer. 0 is also the answer when the position is unknown.
std::uint64_t get_position(ybrt_trace_t* trace) {
    std::uint64_t offset = 0;
    if (trace->opened && trace->file.handle && trace->file.handle->position(offset)) {
        return offset;
    }
    return 0;
}

// Deletes the trace only if it is closed already or closes without error. With another result the
// trace still exists and belongs to the caller.
int destroy_trace(ybrt_trace_t* trace) {
    if (!trace->closed || trace->opened) {
        if (const int code = close(trace); code != YBRT_OK) {
            return code;
        }
    }
    delete trace;
    return YBRT_OK;
}

// Releases the trace it held before taking the other one. The self-check keeps a move onto itself
// from destroying the trace.
ybrt_trace_handle_t& ybrt_trace_handle_t::operator=(ybrt_trace_handle_t&& other) noexcept {
    if (this != &other) {
        release_trace_handle(*this);
        trace_ = other.trace_;
        other.trace_ = nullptr;
    }
    return *this;
}

ybrt_trace_handle_t::~ybrt_trace_handle_t() { release_trace_handle(*this); }

// Replaces whatever the handle held. If memory is short the handle ends up empty, and later calls
// through it return `YBRT_ERR_NOT_OPEN`.
void make_trace_handle(ybrt_trace_handle_t& handle, int preset) {
    release_trace_handle(handle);
    handle.trace_ = create_trace(preset);
}

// Deletes the trace whatever `close` returns, unlike `destroy_trace`, and the result is lost. A
// writer that needs to know whether the end of the file was written should call `close` first.
void release_trace_handle(ybrt_trace_handle_t& handle) noexcept {
    if (handle.trace_ == nullptr) {
        return;
    }
    if (handle.trace_->opened) {
        close(handle.trace_);
    }
    // A trace whose file would not close still holds no coder or buffer;
    // its handle goes with the object.
    delete handle.trace_;
    // Makes a further release, such as the one in the destructor, do nothing.
    handle.trace_ = nullptr;
}

namespace {
// An empty handle has no trace to store an error in, so the code is only returned and no message
// is printed.
int empty_handle() { return YBRT_ERR_NOT_OPEN; }
}  // namespace

// Ignores an empty handle without telling the caller, since it has no result to return.
void set_file_system(ybrt_trace_handle_t& handle, file_system_t& files) {
    if (handle) {
        set_file_system(handle.get(), files);
    }
}
int configure(ybrt_trace_handle_t& handle, std::uint32_t index, std::uint64_t value) {
    return handle ? configure(handle.get(), index, value) : empty_handle();
}
int get_config(ybrt_trace_handle_t& handle, std::uint32_t index, std::uint64_t* value) {
    return handle ? get_config(handle.get(), index, value) : empty_handle();
}
int open_read(ybrt_trace_handle_t& handle, const char* path) {
    return handle ? open_read(handle.get(), path) : empty_handle();
}
int open_write(ybrt_trace_handle_t& handle, const char* path, std::uint64_t content_flags) {
    return handle ? open_write(handle.get(), path, content_flags) : empty_handle();
}
// 0 from an empty handle looks like the end of a trace; `get_last_error` then gives
// `YBRT_ERR_NOT_OPEN`.
std::uint64_t read(ybrt_trace_handle_t& handle, ybrt_record_t* records, std::uint64_t n) {
    return handle ? read(handle.get(), records, n) : 0;
}
int write(ybrt_trace_handle_t& handle, const ybrt_record_t* records, std::uint64_t n) {
    return handle ? write(handle.get(), records, n) : empty_handle();
}
int close(ybrt_trace_handle_t& handle) { return handle ? close(handle.get()) : empty_handle(); }
int get_last_error(const ybrt_trace_handle_t& handle) {
    return handle ? get_last_error(handle.get()) : empty_handle();
}
const char* get_last_message(const ybrt_trace_handle_t& handle) {
    return handle ? get_last_message(handle.get()) : nullptr;
}
std::uint64_t get_position(ybrt_trace_handle_t& handle) { return handle ? get_position(handle.get()) : 0; }

}  // namespace corlith::libybrt
