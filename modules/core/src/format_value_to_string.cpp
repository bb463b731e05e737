/*
 * Renders an unsigned integer as plain decimal below a threshold and, from the threshold on, as
 * lowercase hex behind 0x, zero-padded to a minimum width.
 */
#include "core/format_value_to_string.h"

#include <algorithm>
#include <charconv>

namespace corlith {

std::string format_value_to_string(std::uint64_t value, std::uint64_t threshold, int width) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, and to_chars adds no
    // terminator, so both conversions fit.
    char digits[20];
    if (value < threshold) {
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return std::string(digits, end);
    }
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    const auto count = static_cast<int>(end - digits);
    std::string text = "0x";
    // The width counts digits without the 0x and never truncates: 10 at width 4 has count 1 and
    // gains three zeros, giving 0x000a, while a zero or negative width adds none.
    text.append(static_cast<std::size_t>(std::max(0, width - count)), '0');
    text.append(digits, end);
    return text;
}

}  // namespace corlith
