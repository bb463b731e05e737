#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corlith {

/// Parses the whole of `text[0, length)` as one integer and returns it as 64
/// bits (the caller reads it as signed or unsigned).
///
/// `base` 0 lets the text choose: an optional "+" or "-", then "0b"/"0B"
/// (binary) or "0x"/"0X" (hexadecimal) when at least one more character
/// follows, otherwise a leading "0" followed by anything selects octal, else
/// decimal. A "-" negates the value modulo 2^64. With a base of 2 to 36 only a
/// "+" sign is accepted and no prefix is recognised. White space is never
/// skipped.
///
/// Throws std::system_error of the generic category whose message is the
/// whole text: std::errc::invalid_argument for an empty text, no digit, a
/// stray character or a base outside 0 and 2 to 36;
/// std::errc::result_out_of_range when the digits exceed 2^64 - 1.
[[nodiscard]] std::uint64_t parse_integer_text(const char* text, std::size_t length, std::int32_t base);

[[nodiscard]] inline std::uint64_t parse_integer_text(std::string_view text, std::int32_t base) {
    return parse_integer_text(text.data(), text.size(), base);
}

}  // namespace corlith
