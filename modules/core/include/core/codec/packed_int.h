#pragma once

// Packed integers: signed LEB128 as stored by the analysis database, the image
// metadata files and several report streams. Small values take one byte; a
// value takes at most ten bytes.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith {

/// The widths a packed integer can be decoded to; narrower results keep the
/// low bits of the 64-bit value without a range check.
template <typename T>
concept packed_int_value = std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> ||
                           std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                           std::same_as<T, std::int16_t> || std::same_as<T, std::uint16_t> ||
                           std::same_as<T, std::int8_t> || std::same_as<T, std::uint8_t>;

/// A decoded value and the number of bytes it used.
template <typename T>
struct unpacked_t {
    T value;
    std::size_t length;
};

enum class packed_int_status_t {
    ok,
    /// The bytes end before the value does.
    too_short,
    /// The tenth byte still announces another byte.
    invalid_encoding,
};

struct packed_int_raw_t {
    std::uint64_t value = 0;
    std::size_t length = 0;
    packed_int_status_t status = packed_int_status_t::ok;
};

/// Decodes one packed integer at the front of `bytes` without raising
/// anything; `length` is meaningful only when the status is ok.
[[nodiscard]] constexpr packed_int_raw_t packed_int_try_decode(std::span<const std::uint8_t> bytes) noexcept {
    constexpr std::size_t max_bytes = 10;
    if constexpr (std::endian::native == std::endian::little) {
        // A value of up to eight bytes, with eight bytes at hand: its end is
        // the first byte without the continuation bit, and its 7-bit groups
        // are gathered in three steps instead of a loop over the bytes.
        if (!std::is_constant_evaluated() && bytes.size() >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data(), sizeof word);
            if (const std::uint64_t ends = ~word & 0x8080808080808080ULL; ends != 0) {
                const auto length = static_cast<std::size_t>(std::countr_zero(ends) / 8 + 1);
                std::uint64_t value = length == 8 ? word : word & ((std::uint64_t{1} << (8 * length)) - 1);
                value &= 0x7F7F7F7F7F7F7F7FULL;
                value = ((value & 0x7F007F007F007F00ULL) >> 1) | (value & 0x007F007F007F007FULL);
                value = ((value & 0x3FFF00003FFF0000ULL) >> 2) | (value & 0x00003FFF00003FFFULL);
                value = ((value & 0x0FFFFFFF00000000ULL) >> 4) | (value & 0x000000000FFFFFFFULL);
                const auto bits = static_cast<unsigned>(7 * length);
                if (((value >> (bits - 1)) & 1U) != 0) {
                    value |= ~std::uint64_t{0} << bits;
                }
                return {value, length, packed_int_status_t::ok};
            }
        }
    }
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        value |= static_cast<std::uint64_t>(b & 0x7FU) << shift;
        if ((b & 0x80U) != 0) {
            if (i + 1 >= max_bytes) {
                // The tenth byte may not ask for more: with a further byte
                // present the encoding is wrong, without one the input ends.
                return {0, 0,
                        i + 1 < bytes.size() ? packed_int_status_t::invalid_encoding : packed_int_status_t::too_short};
            }
            shift += 7;
            continue;
        }
        shift += 7;
        if ((b & 0x40U) != 0 && shift < 64) {
            value |= ~std::uint64_t{0} << shift;
        }
        return {value, i + 1, packed_int_status_t::ok};
    }
    return {0, 0, packed_int_status_t::too_short};
}

template <packed_int_value T>
[[nodiscard]] unpacked_t<T> unpack_int_slow(std::span<const std::uint8_t> bytes);

/// Decodes one packed integer at the front of `bytes` to the width `T`.
/// Bytes that end early or an over-long encoding are internal errors.
template <packed_int_value T>
[[nodiscard]] inline unpacked_t<T> unpack_int(std::span<const std::uint8_t> bytes) {
    // Most fields are small: a one-byte value (-64 to 63) is decoded here,
    // the rest out of line.
    if (!bytes.empty() && bytes[0] < 0x80U) [[likely]] {
        const auto b = static_cast<std::uint64_t>(bytes[0]);
        return {static_cast<T>((b & 0x40U) != 0 ? (b | ~std::uint64_t{0x7F}) : b), 1};
    }
    return unpack_int_slow<T>(bytes);
}

/// `unpack_int` for any encoding, one byte or more.
template <packed_int_value T>
[[nodiscard]] unpacked_t<T> unpack_int_slow(std::span<const std::uint8_t> bytes) {
    const packed_int_raw_t raw = packed_int_try_decode(bytes);
    switch (raw.status) {
        case packed_int_status_t::ok:
            break;
        case packed_int_status_t::too_short:
            CORLITH_FAIL("failed to unpack value; chunk too short");
        case packed_int_status_t::invalid_encoding:
            CORLITH_FAIL("failed to unpack value; invalid encoding");
    }
    return {static_cast<T>(raw.value), raw.length};
}

/// A record field as a signed 64-bit value.
[[nodiscard]] inline unpacked_t<std::int64_t> unpack_signed_varint(std::span<const std::uint8_t> bytes) {
    return unpack_int<std::int64_t>(bytes);
}

/// A 32-bit record field: the low 32 bits of the decoded value.
[[nodiscard]] inline unpacked_t<std::uint32_t> unpack_signed_varint32(std::span<const std::uint8_t> bytes) {
    return unpack_int<std::uint32_t>(bytes);
}

/// As `unpack_int`, for readers whose input may be malformed: bytes that end
/// early raise codec code 2 ("Input too short") and an over-long encoding code
/// 15, both with `context`.
template <packed_int_value T>
[[nodiscard]] unpacked_t<T> unpack_int_checked(std::span<const std::uint8_t> bytes, const std::string& context) {
    const packed_int_raw_t raw = packed_int_try_decode(bytes);
    switch (raw.status) {
        case packed_int_status_t::ok:
            break;
        case packed_int_status_t::too_short:
            throw codec_exception_t(codec_error_code_t::input_too_short, context);
        case packed_int_status_t::invalid_encoding:
            throw codec_exception_t(codec_error_code_t::invalid_packed_int, context);
    }
    return {static_cast<T>(raw.value), raw.length};
}

/// Decodes packed integers in a row, one per type, each from the bytes after
/// the previous one; returns the values and the total length.
template <packed_int_value... Ts>
[[nodiscard]] unpacked_t<std::tuple<Ts...>> unpack_ints(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    // Braced initialisation evaluates the members strictly left to right.
    std::tuple<Ts...> values{[&] {
        const auto one = unpack_int<Ts>(bytes.subspan(used));
        used += one.length;
        return one.value;
    }()...};
    return {std::move(values), used};
}

/// Two packed integers in a row.
template <packed_int_value A, packed_int_value B>
[[nodiscard]] unpacked_t<std::pair<A, B>> unpack_pair(std::span<const std::uint8_t> bytes) {
    const auto first = unpack_int<A>(bytes);
    const auto second = unpack_int<B>(bytes.subspan(first.length));
    return {{first.value, second.value}, first.length + second.length};
}

}  // namespace corlith
