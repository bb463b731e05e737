#pragma once

// Attribute texts of the capture daemon's description files, trimmed the way
// the daemon trims them.

#include <string>
#include <string_view>

namespace tinyxml2 {
class XMLElement;
}

namespace corlith::xml {

/// Removes blank bytes from both ends, where a byte is blank when, read as a
/// signed 8-bit value, it is at most 32: the control characters, the space
/// and every byte from 0x80 up. The capture daemon writes the names of the
/// description files trimmed this way, and names are matched against what it
/// wrote, so a trailing lead byte of a multi-byte character goes as well.
[[nodiscard]] std::string_view trim_signed_blanks(std::string_view text) noexcept;

/// The attribute's text trimmed as above; an absent attribute is empty.
[[nodiscard]] std::string trimmed_attribute(const tinyxml2::XMLElement& element, const char* name);

}  // namespace corlith::xml
