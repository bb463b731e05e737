#pragma once

#include <string_view>

#include "quarv-engine/cdf/semver/quote.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::tools {

// `text` in double quotes with backslash escapes, as messages quote texts.
inline std::string Quote(std::string_view text) { return semver::QuoteText(text); }

// Whether `text` is well-formed UTF-8.
inline bool ValidUTF8(std::string_view text) { return util::IsValidUTF8(text); }

}  // namespace lumetra::tools
