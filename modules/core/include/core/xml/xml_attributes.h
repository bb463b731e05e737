#pragma once

// Reading texts, flags and numbers from XML attributes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tinyxml2 {
class XMLElement;
}

namespace corlith::xml {

/// The text of an attribute; an absent attribute reads as the empty text.
[[nodiscard]] std::string_view attribute_text(const tinyxml2::XMLElement& element, const char* name) noexcept;

/// Whether the element carries the attribute (possibly with an empty value).
[[nodiscard]] bool has_attribute(const tinyxml2::XMLElement& element, const char* name) noexcept;

/// Removes the space and the control characters (bytes 0 to 32) from both
/// ends. Bytes from 128 up are text and are kept.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) noexcept;

/// A boolean attribute: the trimmed text, without regard to letter case,
/// "true", "yes", "on", "1" give true and "false", "no", "off", "0" false;
/// an absent or empty attribute and any other text give `default_value`.
[[nodiscard]] bool xml_attribute_as_bool(const tinyxml2::XMLElement& element, const char* name,
                                         bool default_value) noexcept;

/// Integer text narrowed to a smaller type: the whole text must be a number
/// whose base is chosen by its prefix ("0x"/"0X" hexadecimal, "0b"/"0B"
/// binary, a leading "0" octal when more characters follow, else decimal),
/// after an optional sign.
///  - signed 32 bits: the value must lie in the type's range;
///  - unsigned 8 and 16 bits: the digits must give at most 255 or 65535; a
///    leading "-" negates the value modulo 256 or 65536 ("-1" is 255).
/// Gives no value for any other text.
template <typename T>
[[nodiscard]] std::optional<T> parse_integer_text(std::string_view text) noexcept;

template <>
[[nodiscard]] std::optional<std::int32_t> parse_integer_text<std::int32_t>(std::string_view text) noexcept;
template <>
[[nodiscard]] std::optional<std::uint8_t> parse_integer_text<std::uint8_t>(std::string_view text) noexcept;
template <>
[[nodiscard]] std::optional<std::uint16_t> parse_integer_text<std::uint16_t>(std::string_view text) noexcept;

/// Compares a whole text with an ASCII keyword without regard to letter case.
[[nodiscard]] bool equals_keyword_ignoring_case(std::string_view text, std::string_view keyword) noexcept;

}  // namespace corlith::xml
