#pragma once

// Whole-text parsing of integers to 64 bits with a given or detected base,
// failures raised as std::system_error.

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// The 32-bit form of `parse_integer_text`: the same rules (signs, bases,
/// whole-text consumption, the errors and their message) with a 32-bit
/// accumulator, so a value above 2^32 - 1 is std::errc::result_out_of_range
/// and a "-" (base 0 only) negates modulo 2^32.
[[nodiscard]] std::uint32_t parse_integer_text_2(const char* text, std::size_t length, std::int32_t base);

[[nodiscard]] inline std::uint32_t parse_integer_text_2(std::string_view text, std::int32_t base) {
    return parse_integer_text_2(text.data(), text.size(), base);
}

/// Non-raising forms with the base taken from the text (base 0). The unsigned
/// 32-bit form gives no value wherever `parse_integer_text_2(text, 0)` would
/// raise; the signed 64-bit form is `parse_integer_auto_base(text, 0)` (no
/// value outside the signed 64-bit range).
template <typename T>
[[nodiscard]] std::optional<T> try_parse_integer_text(std::string_view text) noexcept = delete;

template <>
[[nodiscard]] std::optional<std::uint32_t> try_parse_integer_text<std::uint32_t>(std::string_view text) noexcept;

template <>
[[nodiscard]] std::optional<std::int64_t> try_parse_integer_text<std::int64_t>(std::string_view text) noexcept;

}  // namespace corlith
