#pragma once

#include <string>
#include <string_view>

namespace lumetra::tools {

// `text` in double quotes with backslash escapes: quote and backslash,
// \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is invalid.
size_t UTF8SequenceLength(std::string_view text, size_t i);

bool ValidUTF8(std::string_view text);

}  // namespace lumetra::tools
