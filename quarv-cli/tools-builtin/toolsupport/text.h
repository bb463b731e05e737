#pragma once

#include <string_view>

#include "quarv-engine/cdf/semver/quote.h"

namespace lumetra::tools {

// `text` in double quotes with backslash escapes, as messages quote texts.
inline std::string Quote(std::string_view text) { return semver::QuoteText(text); }

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is invalid.
size_t UTF8SequenceLength(std::string_view text, size_t i);

bool ValidUTF8(std::string_view text);

}  // namespace lumetra::tools
