/*
 * Turns the attribute text of tinyxml2 elements into string views, booleans and range-checked
 * integers. The boolean reader chains the lookup, the blank trimming and the keyword comparison,
 * and falls back to the caller's default. The integer parsers work on plain text and report
 * failure as an empty optional instead. Text views point into memory the XML document owns, so
 * they must not outlive the attribute they came from.
 */
#include "core/xml/xml_attributes.h"

#include <limits>

#include <tinyxml2.h>

#include "core/parse_integer.h"

namespace corlith::xml {
namespace {

char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 sequences, would be
// negative there and pass for blanks.
bool is_blank(char c) noexcept { return static_cast<unsigned char>(c) <= 32; }

/// Unsigned narrow conversion: one optional sign, then a number without a
/// sign of its own that fits in `max`; a leading "-" negates modulo max + 1.
std::optional<std::uint32_t> parse_unsigned_narrow(std::string_view text, std::uint32_t max) noexcept {
    bool negate = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negate = text.front() == '-';
        text.remove_prefix(1);
    }
    // Stripping the sign from "-" leaves nothing and from "+-5" leaves "-5"; both end here.
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return std::nullopt;
    }
    const std::optional<std::int64_t> value = parse_integer_auto_base(text, 0);
    if (!value || *value < 0 || *value > static_cast<std::int64_t>(max)) {
        return std::nullopt;
    }
    const auto magnitude = static_cast<std::uint32_t>(*value);
    // With max 0xFF, "-1" gives (256 - 1) & 0xFF = 255. The mask is for "-0", where 256 has to
    // become 0.
    return negate ? static_cast<std::uint32_t>((max + 1u - magnitude) & max) : magnitude;
}

}  // namespace

std::string_view attribute_text(const tinyxml2::XMLElement& element, const char* name) noexcept {
    const char* value = element.Attribute(name);
    // A missing attribute and an empty one look the same here; has_attribute tells them apart.
    return value != nullptr ? std::string_view(value) : std::string_view();
}

bool has_attribute(const tinyxml2::XMLElement& element, const char* name) noexcept {
    return element.FindAttribute(name) != nullptr;
}

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_keyword_ignoring_case(std::string_view text, std::string_view keyword) noexcept {
    if (text.size() != keyword.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != ascii_upper(keyword[i])) {
            return false;
        }
    }
    return true;
}

bool xml_attribute_as_bool(const tinyxml2::XMLElement& element, const char* name, bool default_value) noexcept {
    const std::string_view text = trim_blanks(attribute_text(element, name));
    if (text.empty()) {
        return default_value;
    }
    for (std::string_view word : {"true", "yes", "on", "1"}) {
        if (equals_keyword_ignoring_case(text, word)) {
            return true;
        }
    }
    for (std::string_view word : {"false", "no", "off", "0"}) {
        if (equals_keyword_ignoring_case(text, word)) {
            return false;
        }
    }
    // Text that is neither word, such as "2" or "maybe", counts as not given.
    return default_value;
}

template <>
std::optional<std::int32_t> parse_integer_text<std::int32_t>(std::string_view text) noexcept {
    // The range is checked in 64 bits before narrowing, so "2147483648" is refused rather than
    // wrapped to a negative number.
    const std::optional<std::int64_t> value = parse_integer_auto_base(text, 0);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

template <>
std::optional<std::uint8_t> parse_integer_text<std::uint8_t>(std::string_view text) noexcept {
    // "255" and "-1" both give 255, while "256" and "-256" give nothing.
    const std::optional<std::uint32_t> value = parse_unsigned_narrow(text, 0xFFu);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

template <>
std::optional<std::uint16_t> parse_integer_text<std::uint16_t>(std::string_view text) noexcept {
    const std::optional<std::uint32_t> value = parse_unsigned_narrow(text, 0xFFFFu);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

}  // namespace corlith::xml
