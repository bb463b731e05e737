/*
 * Parses whole texts as unsigned 64-bit or 32-bit integers through one shared template that
 * reports errors as a code and never throws. The raising entry points turn that code into a
 * std::system_error carrying the text, while the optional 32-bit form drops it. The signed 64-bit
 * form bypasses the template and relies on parse_integer_auto_base.
 */
#include "core/parse_integer_text.h"

#include <limits>
#include <string>
#include <system_error>

#include "core/parse_integer.h"

namespace corlith {

namespace {

// The message is built from pointer and length because the text need not be zero-terminated.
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

/// The one rule set of every width: the value, or the error a raising caller
/// reports (a default-constructed errc means success).
template <typename Unsigned>
struct parse_result_t {
    Unsigned value = 0;
    std::errc error{};
};

template <typename Unsigned>
parse_result_t<Unsigned> parse_unsigned(const char* text, std::size_t length, std::int32_t base) noexcept {
    // The length is tested before any character is read, so an empty view with a null data pointer
    // is refused without being dereferenced.
    if (length == 0 || (base != 0 && (base < 2 || base > 36))) {
        return {0, std::errc::invalid_argument};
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
            return {0, std::errc::invalid_argument};
        }
        // At least three characters are needed for a prefix plus a digit. "0x" has two, so it is
        // taken as octal, stops at the 'x' with no digit read, and is invalid.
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
        // Only a plus sign is skipped under an explicit base. A minus stays in place and stops the
        // digit loop at once, so "-5" is invalid in base 10 but accepted with base 0.
        position = 1;
    }

    const auto radix = static_cast<Unsigned>(base);
    // Quotient and remainder allow an overflow test without a wider type. For 32 bits in base 10
    // they are 429496729 and 5, so 4294967295 fits and 4294967296 does not.
    const Unsigned limit = std::numeric_limits<Unsigned>::max() / radix;
    const Unsigned limit_digit = std::numeric_limits<Unsigned>::max() % radix;
    Unsigned value = 0;
    bool overflow = false;
    const std::size_t first_digit = position;
    for (; position < length; ++position) {
        const unsigned digit = digit_value(text[position]);
        if (digit >= radix) {
            break;
        }
        if (value > limit || (value == limit && digit > limit_digit)) {
            // The scan goes on so that `position` still ends at the first stray character; the
            // flag stays set and `value` is no longer used.
            overflow = true;
            continue;
        }
        value = static_cast<Unsigned>(value * radix + digit);
    }
    // The order of these checks decides which error is reported: no digits first, then overflow,
    // then stray characters. "99999999999999999999z" is therefore out of range, not invalid, in 64
    // bits.
    if (position == first_digit) {
        return {0, std::errc::invalid_argument};
    }
    if (overflow) {
        return {0, std::errc::result_out_of_range};
    }
    if (position != length) {
        return {0, std::errc::invalid_argument};
    }
    // A negative text wraps modulo the type's width: "-1" in 32 bits gives 4294967295.
    return {negative ? static_cast<Unsigned>(~value + 1U) : value, std::errc{}};
}

template <typename Unsigned>
Unsigned parse_or_raise(const char* text, std::size_t length, std::int32_t base) {
    const parse_result_t<Unsigned> result = parse_unsigned<Unsigned>(text, length, base);
    if (result.error != std::errc{}) {
        fail(result.error, text, length);
    }
    return result.value;
}

}  // namespace

std::uint64_t parse_integer_text(const char* text, std::size_t length, std::int32_t base) {
    return parse_or_raise<std::uint64_t>(text, length, base);
}

std::uint32_t parse_integer_text_2(const char* text, std::size_t length, std::int32_t base) {
    return parse_or_raise<std::uint32_t>(text, length, base);
}

template <>
std::optional<std::uint32_t> try_parse_integer_text<std::uint32_t>(std::string_view text) noexcept {
    const parse_result_t<std::uint32_t> result = parse_unsigned<std::uint32_t>(text.data(), text.size(), 0);
    if (result.error != std::errc{}) {
        return std::nullopt;
    }
    return result.value;
}

template <>
std::optional<std::int64_t> try_parse_integer_text<std::int64_t>(std::string_view text) noexcept {
    // The range is that of a signed value here, so a text above 2^63 - 1 is refused although the
    // unsigned 64-bit parser would take it.
    return parse_integer_auto_base(text, 0);
}

}  // namespace corlith
