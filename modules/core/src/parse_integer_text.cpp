#include "core/parse_integer_text.h"

#include <limits>
#include <string>
#include <system_error>

namespace corlith {

namespace {

[[noreturn]] void fail(std::errc code, const char* text, std::size_t length) {
    throw std::system_error(std::make_error_code(code), std::string(text, length));
}

unsigned digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned>(c - 'A') + 10;
    }
    return std::numeric_limits<unsigned>::max();
}

}  // namespace

std::uint64_t parse_integer_text(const char* text, std::size_t length, std::int32_t base) {
    if (length == 0 || (base != 0 && (base < 2 || base > 36))) {
        fail(std::errc::invalid_argument, text, length);
    }
    std::size_t position = 0;
    bool negative = false;
    if (base == 0) {
        if (text[0] == '+' || text[0] == '-') {
            negative = text[0] == '-';
            position = 1;
        }
        const std::size_t remaining = length - position;
        if (remaining == 0) {
            fail(std::errc::invalid_argument, text, length);
        }
        if (remaining >= 3 && text[position] == '0') {
            const char marker = text[position + 1];
            if (marker == 'b' || marker == 'B') {
                base = 2;
                position += 2;
            } else if (marker == 'x' || marker == 'X') {
                base = 16;
                position += 2;
            } else {
                base = 8;
                position += 1;
            }
        } else if (remaining == 2 && text[position] == '0') {
            base = 8;
            position += 1;
        } else {
            base = 10;
        }
    } else if (text[0] == '+') {
        position = 1;
    }

    const auto radix = static_cast<std::uint64_t>(base);
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / radix;
    const std::uint64_t limit_digit = std::numeric_limits<std::uint64_t>::max() % radix;
    std::uint64_t value = 0;
    bool overflow = false;
    const std::size_t first_digit = position;
    for (; position < length; ++position) {
        const unsigned digit = digit_value(text[position]);
        if (digit >= radix) {
            break;
        }
        if (value > limit || (value == limit && digit > limit_digit)) {
            overflow = true;
            continue;
        }
        value = value * radix + digit;
    }
    if (position == first_digit) {
        fail(std::errc::invalid_argument, text, length);
    }
    if (overflow) {
        fail(std::errc::result_out_of_range, text, length);
    }
    if (position != length) {
        fail(std::errc::invalid_argument, text, length);
    }
    return negative ? (~value + 1) : value;
}

}  // namespace corlith
