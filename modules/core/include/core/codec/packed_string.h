#pragma once

// Byte strings stored as a packed length followed by the bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/packed_int.h"
#include "core/span_utils.h"

namespace corlith {

/// Reads a 64-bit packed length L and then L bytes from the front of `bytes`;
/// returns the bytes and the range after them. When fewer than L bytes are
/// left, the string is what is left and the rest is empty. A malformed length
/// is an internal error (see `unpack_int`).
[[nodiscard]] inline std::pair<std::string, std::span<const std::uint8_t>> unpack_string(
    std::span<const std::uint8_t> bytes) {
    const auto length = unpack_int<std::uint64_t>(bytes);
    const auto rest = span_skip(bytes, length.length);
    const std::size_t taken = length.value < rest.size() ? static_cast<std::size_t>(length.value) : rest.size();
    return {std::string(reinterpret_cast<const char*>(rest.data()), taken), rest.subspan(taken)};
}

/// Reads a packed count and then that many bytes from the front of `bytes`,
/// which is advanced past them. A negative count raises std::length_error
/// "vector too long"; a count above the bytes that are left is an internal
/// error ("failed to unpack value; chunk too short"), found before anything is
/// allocated.
[[nodiscard]] inline std::vector<std::uint8_t> unpack_byte_list(std::span<const std::uint8_t>& bytes) {
    const auto count = unpack_int<std::int64_t>(bytes);
    bytes = span_skip(bytes, count.length);
    if (count.value < 0) {
        throw std::length_error("vector too long");
    }
    if (static_cast<std::uint64_t>(count.value) > bytes.size()) {
        CORLITH_FAIL("failed to unpack value; chunk too short");
    }
    const auto n = static_cast<std::size_t>(count.value);
    std::vector<std::uint8_t> result(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    return result;
}

}  // namespace corlith
