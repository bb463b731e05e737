#pragma once

// Writers of packed integers (signed LEB128, see core/codec/packed_int.h for
// the readers) into caller-provided byte ranges, and the fixed-size encoders of
// the metadata records built from them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/assertion.h"

namespace corlith::db::codec {

/// The integer widths a field can be written from.
template <typename T>
concept packable_value = std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> ||
                         std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                         std::same_as<T, std::uint8_t>;

/// The longest encoding of any value.
inline constexpr std::size_t max_packed_size = 10;

/// Encodes `value` into `out` (which must hold at least max_packed_size bytes)
/// and returns the number of bytes used. 64-bit and signed 32-bit values are
/// written as signed values; unsigned 32- and 8-bit values zero-extended.
template <packable_value T>
[[nodiscard]] constexpr std::size_t encode_packed(std::span<std::uint8_t, max_packed_size> out, T value) noexcept {
    std::size_t used = 0;
    if constexpr (std::same_as<T, std::uint32_t> || std::same_as<T, std::uint8_t>) {
        auto u = static_cast<std::uint32_t>(value);
        while (u >= 64) {
            out[used++] = static_cast<std::uint8_t>((u & 0x7FU) | 0x80U);
            u >>= 7;
        }
        out[used++] = static_cast<std::uint8_t>(u);
    } else {
        auto v = static_cast<std::int64_t>(value);
        while (true) {
            const auto group = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0x7FU);
            v >>= 7;  // arithmetic shift
            const bool done = (v == 0 && (group & 0x40U) == 0) || (v == -1 && (group & 0x40U) != 0);
            out[used++] = done ? group : static_cast<std::uint8_t>(group | 0x80U);
            if (done) {
                break;
            }
        }
    }
    return used;
}

/// The number of bytes `value` takes packed.
template <packable_value T>
[[nodiscard]] constexpr std::size_t packed_size(T value) noexcept {
    std::array<std::uint8_t, max_packed_size> scratch{};
    return encode_packed(std::span<std::uint8_t, max_packed_size>(scratch), value);
}

/// Writes `value` at the start of `out` and returns the rest of the range. A
/// range too short for the whole encoding is an internal error.
template <packable_value T>
std::span<std::uint8_t> pack(std::span<std::uint8_t> out, T value) {
    // Room for the longest encoding: written in place. Only a range near its
    // end goes through the scratch copy, so that a value that does not fit
    // leaves it untouched.
    if (out.size() >= max_packed_size) [[likely]] {
        const std::size_t used = encode_packed(out.first<max_packed_size>(), value);
        return out.subspan(used);
    }
    std::array<std::uint8_t, max_packed_size> scratch{};
    const std::size_t used = encode_packed(std::span<std::uint8_t, max_packed_size>(scratch), value);
    if (used > out.size()) {
        CORLITH_FAIL("unexpected short write");
    }
    for (std::size_t i = 0; i < used; ++i) {
        out[i] = scratch[i];
    }
    return out.subspan(used);
}

/// Writes the fields one after another at the start of `out`; returns the
/// number of bytes used, or 0 when they do not all fit (nothing is promised
/// about the bytes of `out` then).
template <packable_value... Ts>
[[nodiscard]] std::size_t pack_fields(std::span<std::uint8_t> out, Ts... values) noexcept {
    std::size_t used = 0;
    bool fits = true;
    const auto one = [&](auto value) {
        if (!fits) {
            return;
        }
        if (out.size() - used >= max_packed_size) [[likely]] {
            used += encode_packed(out.subspan(used).template first<max_packed_size>(), value);
            return;
        }
        std::array<std::uint8_t, max_packed_size> scratch{};
        const std::size_t n = encode_packed(std::span<std::uint8_t, max_packed_size>(scratch), value);
        if (n > out.size() - used) {
            fits = false;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[used + i] = scratch[i];
        }
        used += n;
    };
    (one(values), ...);
    return fits ? used : 0;
}

/// Writes one raw byte (a record kind, a tag or a flag byte) and returns the
/// rest of the range.
inline std::span<std::uint8_t> pack_byte(std::span<std::uint8_t> out, std::uint8_t value) {
    if (out.empty()) {
        CORLITH_FAIL("unexpected short write");
    }
    out[0] = value;
    return out.subspan(1);
}

/// Writes a boolean as the raw byte 0 or 1.
inline std::span<std::uint8_t> pack_bool(std::span<std::uint8_t> out, bool value) {
    if (out.empty()) {
        CORLITH_FAIL("unexpected short write");
    }
    out[0] = value ? 1 : 0;
    return out.subspan(1);
}

/// The record-field writers: every integer is packed as its value extended to
/// 64 bits (signed values sign-extended, unsigned ones zero-extended).
inline std::span<std::uint8_t> pack_signed_varint(std::span<std::uint8_t> out, std::int64_t value) {
    return pack(out, value);
}
inline std::span<std::uint8_t> pack_signed_varint(std::span<std::uint8_t> out, std::int32_t value) {
    return pack(out, static_cast<std::int64_t>(value));
}
inline std::span<std::uint8_t> pack_signed_varint(std::span<std::uint8_t> out, std::uint16_t value) {
    return pack(out, static_cast<std::int64_t>(value));
}
inline std::span<std::uint8_t> pack_signed_varint_u32(std::span<std::uint8_t> out, std::uint32_t value) {
    return pack(out, value);
}

/// Writes the byte length of `bytes` and then the bytes. When the bytes do not
/// fit behind the length nothing of them is copied.
inline std::span<std::uint8_t> pack_byte_range(std::span<std::uint8_t> out, std::span<const std::uint8_t> bytes) {
    out = pack(out, static_cast<std::int64_t>(bytes.size()));
    if (out.size() < bytes.size()) {
        CORLITH_FAIL("unexpected short write");
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = bytes[i];
    }
    return out.subspan(bytes.size());
}

/// Writes a text as its byte length and its bytes (no terminator).
inline std::span<std::uint8_t> pack_string(std::span<std::uint8_t> out, std::string_view text) {
    return pack_byte_range(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              text.size()));
}

/// Writes a presence byte, then the value when present.
inline std::span<std::uint8_t> pack_optional_i64(std::span<std::uint8_t> out, const std::optional<std::int64_t>& value) {
    out = pack_bool(out, value.has_value());
    return value ? pack(out, *value) : out;
}

/// Writes one presence byte for both values, then both when present.
inline std::span<std::uint8_t> pack_optional_i64_pair(std::span<std::uint8_t> out,
                                                      const std::optional<std::pair<std::int64_t, std::int64_t>>& value) {
    out = pack_bool(out, value.has_value());
    if (!value) {
        return out;
    }
    out = pack(out, value->first);
    return pack(out, value->second);
}

/// Buffer sizes of the metadata records; every record of its kind fits.
inline constexpr std::size_t hierarchy_record_buffer_size = 40;
inline constexpr std::size_t l0_index_record_buffer_size = 75;
inline constexpr std::size_t item_record_buffer_size = 45;

/// The metadata record kinds.
inline constexpr std::uint8_t hierarchy_record_kind = 1;
inline constexpr std::uint8_t l0_index_record_kind = 2;
inline constexpr std::uint8_t item_record_kind = 3;

/// Entry types of a hierarchy record.
inline constexpr std::uint32_t directory_entry_type = 0;
inline constexpr std::uint32_t stream_entry_type = 1;

/// Kind 1: a directory or stream (parent id, key, entry type, id).
[[nodiscard]] inline std::size_t encode_hierarchy_record(std::array<std::uint8_t, hierarchy_record_buffer_size>& out,
                                                         std::uint64_t parent_id, std::uint64_t key,
                                                         std::uint32_t entry_type, std::uint64_t id) noexcept {
    return pack_fields(std::span<std::uint8_t>(out), hierarchy_record_kind, parent_id, key, entry_type, id);
}

/// Kind 2: one index chunk of a stream (stream id, first key, greatest key,
/// chunk offset and length).
[[nodiscard]] inline std::size_t encode_l0_index_record(std::array<std::uint8_t, l0_index_record_buffer_size>& out,
                                                        std::uint64_t stream_id, std::int64_t first_timestamp,
                                                        std::uint64_t first_sequence, std::int64_t last_timestamp,
                                                        std::uint64_t last_sequence, std::uint64_t chunk_offset,
                                                        std::uint64_t chunk_length) noexcept {
    return pack_fields(std::span<std::uint8_t>(out), l0_index_record_kind, stream_id, first_timestamp,
                       first_sequence, last_timestamp, last_sequence, chunk_offset, chunk_length);
}

/// Kind 3: a keyed item (id, value, offset, length).
[[nodiscard]] inline std::size_t encode_item_record(std::array<std::uint8_t, item_record_buffer_size>& out,
                                                    std::uint64_t id, std::uint64_t value, std::uint64_t offset,
                                                    std::uint64_t length) noexcept {
    return pack_fields(std::span<std::uint8_t>(out), item_record_kind, id, value, offset, length);
}

}  // namespace corlith::db::codec
