#pragma once

// Whole-text parsing of signed 64-bit integers with a given or detected base.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corlith {

/// Parses the whole of `text[0, length)` as a signed 64-bit integer.
///
/// `base` is 2 to 36, or 0 to let the text choose: after an optional sign,
/// "0x"/"0X" selects hexadecimal and "0b"/"0B" binary when at least one more
/// character follows, a leading "0" followed by more characters selects octal,
/// and anything else is decimal ("0" alone is decimal zero).
///
/// With an explicit base the text is an optional sign and digits of that base
/// only (no prefix). One sign at most is accepted. Any stray character, an
/// empty digit sequence, a value outside the signed 64-bit range or a base
/// outside 0 and 2 to 36 gives no value.
[[nodiscard]] std::optional<std::int64_t> parse_integer_auto_base(const char* text, std::size_t length,
                                                                  int base) noexcept;

[[nodiscard]] inline std::optional<std::int64_t> parse_integer_auto_base(std::string_view text, int base) noexcept {
    return parse_integer_auto_base(text.data(), text.size(), base);
}

}  // namespace corlith
