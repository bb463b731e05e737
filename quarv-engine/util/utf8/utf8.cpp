#include "quarv-engine/util/utf8/utf8.h"

#include <cstdint>
#include <cstring>

namespace lumetra::util {

namespace {

// The fault of bytes that are no character: kBadCodePoint when they have a
// sequence's shape, else kMalformed.
UTF8Fault ShapeFault(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  const size_t width = (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : (c0 & 0xF8) == 0xF0 ? 4 : 0;
  if (width == 0 || s.size() - i < width) return UTF8Fault::kMalformed;
  for (size_t k = 1; k < width; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return UTF8Fault::kMalformed;
  }
  return UTF8Fault::kBadCodePoint;
}

}  // namespace

UTF8Char DecodeUTF8(std::string_view s, size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1, UTF8Fault::kNone};
  // The well-formed sequences: the lead byte gives the length and the range
  // of the second byte, which rules out overlong forms, surrogates and
  // values above U+10FFFF; later bytes are any continuation byte. C0, C1
  // and F5..FF start none.
  size_t width = 0;
  char32_t v = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2, v = c0 & 0x1Fu;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3, v = c0 & 0x0Fu;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4, v = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, ShapeFault(s, i)};
  }
  size_t k = 1;
  for (; k < width && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    v = (v << 6) | (c & 0x3Fu);
  }
  if (k == width) return {v, width, UTF8Fault::kNone};
  if (i + k == s.size()) return {0, k, UTF8Fault::kIncomplete};
  return {0, k, ShapeFault(s, i)};
}

size_t UTF8SequenceLength(std::string_view s, size_t i) {
  const UTF8Char c = DecodeUTF8(s, i);
  return c.fault == UTF8Fault::kNone ? c.length : 0;
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = UTF8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace lumetra::util
