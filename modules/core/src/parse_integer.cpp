/*
 * Parses a whole text as a signed 64-bit integer and returns an empty optional for malformed or
 * out-of-range input. The entry point takes off one sign, settles the base, and hands the
 * remaining characters to a converter that builds an unsigned magnitude and applies the sign last.
 */
#include "core/parse_integer.h"

#include <limits>

namespace corlith {
namespace {

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // Larger than the highest accepted base, 36, so the caller's `digit >= base` test refuses the
    // character.
    return 99;
}

/// Converts digits of `base` covering the whole of `digits`, as a magnitude
/// that may reach 2^63 when the value is negative.
std::optional<std::int64_t> convert_digits(std::string_view digits, int base, bool negative) noexcept {
    if (digits.empty()) {
        return std::nullopt;
    }
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1U
                                         : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto b = static_cast<std::uint64_t>(base);
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        const int digit = digit_value(c);
        if (digit >= base) {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(digit);
        // Tested before multiplying, so the product cannot wrap. For a positive decimal,
        // 922337203685477580 may be followed by 7 but not by 8, because (limit - 8) / 10 is
        // 922337203685477579.
        if (magnitude > (limit - d) / b) {
            return std::nullopt;
        }
        magnitude = magnitude * b + d;
    }
    if (negative) {
        // 0 - magnitude in unsigned arithmetic is the two's complement value;
        // the conversion is well defined for the whole range down to -2^63.
        return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> parse_integer_auto_base(const char* text, std::size_t length, int base) noexcept {
    if (text == nullptr || length == 0) {
        return std::nullopt;
    }
    if (base != 0 && (base < 2 || base > 36)) {
        return std::nullopt;
    }
    std::string_view rest{text, length};
    bool negative = false;
    if (rest.front() == '-' || rest.front() == '+') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (base == 0) {
        // A prefix counts only with at least one character after it. A bare "0x" falls through to
        // the octal branch and is refused at the 'x', while a lone "0" is read as decimal.
        if (rest.size() >= 3 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
            base = 16;
            rest.remove_prefix(2);
        } else if (rest.size() >= 3 && rest[0] == '0' && (rest[1] == 'b' || rest[1] == 'B')) {
            base = 2;
            rest.remove_prefix(2);
        } else if (rest.size() >= 2 && rest[0] == '0') {
            base = 8;
            rest.remove_prefix(1);
        } else {
            base = 10;
        }
    }
    return convert_digits(rest, base, negative);
}

}  // namespace corlith
