/*
 * Reads a frame's payload front to back through one cursor, position_, which each successful read
 * moves past the bytes it consumed. Integers come packed or as plain bytes, and byte runs come
 * either behind a packed count or up to a zero byte. Input that ends too early raises a codec
 * exception carrying the caller's field name, except in the zero-terminated read, which takes what
 * is left.
 */
#include <cstring>

#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_one {

namespace {
[[noreturn]] void throw_short(const char* field) {
    throw codec_exception_t(codec_error_code_t::input_too_short, field);
}
}  // namespace

std::int64_t frame_reader_t::read_i64(const char* field) {
    if (at_end()) {
        throw_short(field);
    }
    const auto raw = packed_int_try_decode(payload_.subspan(position_));
    switch (raw.status) {
        case packed_int_status_t::ok:
            break;
        case packed_int_status_t::too_short:
            throw_short(field);
        case packed_int_status_t::invalid_encoding:
            throw codec_exception_t(codec_error_code_t::invalid_packed_int, field);
    }
    position_ += raw.length;
    return static_cast<std::int64_t>(raw.value);
}

// Keeps the low 32 bits of the packed value, so a wider one wraps: 4294967297 is read as 1.
std::int32_t frame_reader_t::read_i32(const char* field) { return static_cast<std::int32_t>(read_i64(field)); }

std::uint32_t frame_reader_t::read_u32(const char* field) {
    if (remaining() < 4) {
        throw_short(field);
    }
    const std::uint8_t* p = payload_.data() + position_;
    position_ += 4;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
           (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
}

std::uint8_t frame_reader_t::read_u8(const char* field) {
    if (remaining() < 1) {
        throw_short(field);
    }
    return payload_[position_++];
}

std::span<const std::uint8_t> frame_reader_t::read_counted(const char* field) {
    const std::int64_t count = read_i64(field);
    // Checked before subspan, which is undefined for a count beyond the bytes left, and compared
    // in 64 bits before the count is narrowed to size_t.
    if (count < 0 || static_cast<std::uint64_t>(count) > remaining()) {
        throw_short(field);
    }
    const auto bytes = payload_.subspan(position_, static_cast<std::size_t>(count));
    position_ += bytes.size();
    return bytes;
}

std::string frame_reader_t::read_string(const char* field) {
    const auto bytes = read_counted(field);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> frame_reader_t::read_bytes(const char* field) {
    const auto bytes = read_counted(field);
    return {bytes.begin(), bytes.end()};
}

std::string frame_reader_t::read_c_string() {
    if (at_end()) {
        return {};
    }
    const auto rest = payload_.subspan(position_);
    const void* zero = std::memchr(rest.data(), 0, rest.size());
    const std::size_t length =
        zero == nullptr ? rest.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - rest.data());
    std::string text(reinterpret_cast<const char*>(rest.data()), length);
    // The terminator is consumed but not returned: for the bytes 'a', 'b', 0, 'c' the text is "ab"
    // and the cursor moves by 3.
    position_ += length + (zero == nullptr ? 0 : 1);
    return text;
}

}  // namespace corlith::jubrelformat::pass_one
