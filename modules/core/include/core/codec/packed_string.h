#pragma once

// Byte strings stored as a packed length followed by the bytes.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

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

}  // namespace corlith
