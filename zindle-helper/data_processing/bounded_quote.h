#pragma once
// A piece of an input file quoted in a message: whole when it is short, else
// its start and its length, so that a message stays a line however long the
// text it quotes (a number of 100,000 digits, say).

#include <cstddef>
#include <string>
#include <string_view>

#include "quarv-engine/util/quote/quote.h"

namespace zindle::data_processing {

inline constexpr std::size_t kMaxQuotedBytes = 64;

// `text` itself when short, else its first bytes (cut at a character),
// "..." and its length.
inline std::string BoundedText(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// `text` quoted, bounded as `BoundedText` bounds it.
inline std::string QuoteBounded(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return lumetra::util::QuoteText(text);
  const std::string bounded = BoundedText(text);
  const std::size_t cut = bounded.rfind("... (");
  return lumetra::util::QuoteText(std::string_view(bounded).substr(0, cut)) + bounded.substr(cut);
}

}  // namespace zindle::data_processing
