#pragma once
// Quoting of texts inside error messages: the text in double quotes with
// backslash escapes for quotes, backslashes, control and other non-printable
// characters, and \x escapes for bytes that are not valid UTF-8. Printable
// non-ASCII characters are kept as they are.

#include <string>
#include <string_view>

namespace lumetra::semver {

std::string QuoteText(std::string_view text);

// The text without leading and trailing Unicode white space (the ASCII
// blanks, U+0085, U+00A0 and the other space separators).
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace lumetra::semver
