#pragma once

// Writing packed integers (signed LEB128), the counterpart of
// core/codec/packed_int.h. Unsigned values are written with the bit pattern of
// the signed 64-bit value, so values of 2^63 and above take the negative form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/assertion.h"

namespace corlith {

/// The largest number of bytes one packed integer takes.
inline constexpr std::size_t packed_int_max_size = 10;

/// Widens `value` to the 64-bit value that is packed: signed types are
/// sign-extended, unsigned ones zero-extended.
template <typename T>
    requires std::is_integral_v<T>
[[nodiscard]] constexpr std::int64_t packed_int_widen(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
        return static_cast<std::int64_t>(value);
    } else {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(value));
    }
}

/// Encodes `value` into `out` (which must hold at least packed_int_max_size
/// bytes) and returns the number of bytes used (1 to 10).
[[nodiscard]] constexpr std::size_t packed_int_encode(std::int64_t value, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    while (true) {
        const auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0x7FU);
        value >>= 7;  // arithmetic shift: the sign propagates
        const bool sign_bit = (byte & 0x40U) != 0;
        if ((value == 0 && !sign_bit) || (value == -1 && sign_bit)) {
            out[n++] = byte;
            return n;
        }
        out[n++] = static_cast<std::uint8_t>(byte | 0x80U);
    }
}

/// Number of bytes the packed form of `value` takes.
template <typename T>
    requires std::is_integral_v<T>
[[nodiscard]] constexpr std::size_t packed_int_size(T value) noexcept {
    std::uint8_t scratch[packed_int_max_size] = {};
    return packed_int_encode(packed_int_widen(value), scratch);
}

/// Packs `value` at the front of `out`; the span must have room for the
/// packed form ("unexpected short write" otherwise). Returns the bytes used.
template <typename T>
    requires std::is_integral_v<T>
std::size_t pack_int(T value, std::span<std::uint8_t> out) {
    std::uint8_t scratch[packed_int_max_size] = {};
    const std::size_t n = packed_int_encode(packed_int_widen(value), scratch);
    if (n > out.size()) {
        CORLITH_FAIL("unexpected short write");
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = scratch[i];
    }
    return n;
}

/// Appends the packed form of `value` to `out`.
template <typename T>
    requires std::is_integral_v<T>
void append_packed_int(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t scratch[packed_int_max_size] = {};
    const std::size_t n = packed_int_encode(packed_int_widen(value), scratch);
    out.insert(out.end(), scratch, scratch + n);
}

}  // namespace corlith
