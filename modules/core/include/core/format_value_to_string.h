#pragma once

// Numbers of track labels as decimal or zero-padded hexadecimal text.

#include <cstdint>
#include <string>

namespace corlith {

/// `value` in decimal when it is below `threshold`, otherwise "0x" and the
/// value in lower-case hexadecimal, zero-padded on the left to at least
/// `width` digits. Track labels use threshold 65536 and width 8, so small ids
/// read as numbers and handles as addresses.
[[nodiscard]] std::string format_value_to_string(std::uint64_t value, std::uint64_t threshold, int width);

}  // namespace corlith
