#pragma once
// Texts inside messages: quoting, and trimming of Unicode white space.
// Without dependencies, for every library and tool that writes messages.

#include <string>
#include <string_view>

namespace lumetra::util {

// A text inside an error message ("exec: \"tool\": ..."): in double quotes
// with backslash escapes for quotes, backslashes, control and other
// non-printable characters, and \x escapes for bytes that are not valid
// UTF-8. Printable non-ASCII characters are kept as they are.
std::string QuoteText(std::string_view text);

// The text without leading and trailing Unicode white space (the ASCII
// blanks, U+0085, U+00A0 and the other space separators).
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace lumetra::util
