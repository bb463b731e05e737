#pragma once
// The quoting and trimming of texts in messages under the names the version
// parser's callers first used: semver::QuoteText and semver::TrimUnicodeSpace
// are util::QuoteText and util::TrimUnicodeSpace (util/quote/quote.h), which
// new code includes instead.

#include "quarv-engine/util/quote/quote.h"

namespace lumetra::semver {

using util::QuoteText;
using util::TrimUnicodeSpace;

}  // namespace lumetra::semver
