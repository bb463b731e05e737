#include "quarv-engine/util/glob.h"

#include <string>
#include <vector>

namespace lumetra::util {
namespace {

// Expanding braces multiplies patterns; refuse absurd inputs instead of
// exhausting memory.
constexpr size_t kMaxAlternatives = 4096;

// One character of a pattern or a name: a UTF-8 sequence, or a single byte
// when the bytes are not valid UTF-8.
size_t CharLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

uint32_t CharAt(std::string_view s, size_t i, size_t len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  uint32_t v = c & (0xFFu >> (len + 1));
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return v;
}

// Reads one class member character at p[i] (possibly escaped). False for a
// character that may not start a member ("-" or "]" unescaped) or the end.
bool ClassChar(std::string_view p, size_t* i, uint32_t* ch) {
  if (*i >= p.size()) return false;
  if (p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  size_t n = CharLen(p, *i);
  *ch = CharAt(p, *i, n);
  *i += n;
  return true;
}

// Parses the class starting at p[i] == '['. On success sets *end past the
// closing "]" and, when `c` is given, *matched to whether c is in the class.
bool ParseClass(std::string_view p, size_t i, size_t* end, const uint32_t* c, bool* matched) {
  ++i;
  bool negate = false;
  if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
    negate = true;
    ++i;
  }
  bool in = false;
  int members = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && members > 0) {
      ++i;
      break;
    }
    uint32_t lo = 0, hi = 0;
    if (!ClassChar(p, &i, &lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!ClassChar(p, &i, &hi)) return false;
    }
    if (c && lo <= *c && *c <= hi) in = true;
    ++members;
  }
  *end = i;
  if (matched) *matched = in != negate;
  return true;
}

// Syntax of one brace-free pattern: classes and escapes.
bool ValidSimple(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 1 + CharLen(p, i + 1);
    } else if (p[i] == '[') {
      size_t end = 0;
      if (!ParseClass(p, i, &end, nullptr, nullptr)) return false;
      i = end;
    } else {
      ++i;
    }
  }
  return true;
}

// Skips a class or an escape at p[i]; returns the index after it.
size_t SkipSpecial(std::string_view p, size_t i) {
  if (p[i] == '\\') return i + 1 < p.size() ? i + 2 : i + 1;
  if (p[i] == '[') {
    size_t end = 0;
    if (ParseClass(p, i, &end, nullptr, nullptr)) return end;
  }
  return i + 1;
}

// Expands the first top-level brace group, recursively. False for an
// unclosed brace.
bool ExpandBraces(const std::string& p, std::vector<std::string>* out) {
  size_t open = std::string::npos;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '{') {
      open = i;
      break;
    }
    i = (p[i] == '\\' || p[i] == '[') ? SkipSpecial(p, i) : i + 1;
  }
  if (open == std::string::npos) {
    if (out->size() >= kMaxAlternatives) return false;
    out->push_back(p);
    return true;
  }
  std::vector<std::string> alternatives;
  size_t depth = 0, start = open + 1, close = std::string::npos;
  for (size_t i = open + 1; i < p.size();) {
    char c = p[i];
    if (c == '\\' || c == '[') {
      i = SkipSpecial(p, i);
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) {
        alternatives.push_back(p.substr(start, i - start));
        close = i;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      alternatives.push_back(p.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  if (close == std::string::npos) return false;
  const std::string prefix = p.substr(0, open);
  const std::string suffix = p.substr(close + 1);
  for (const auto& alt : alternatives) {
    if (!ExpandBraces(prefix + alt + suffix, out)) return false;
  }
  return true;
}

// Splits at "/" outside classes.
std::vector<std::string_view> SplitPattern(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '/') {
      segs.push_back(p.substr(start, i - start));
      start = ++i;
    } else if (p[i] == '\\' || p[i] == '[') {
      i = SkipSpecial(p, i);
    } else {
      ++i;
    }
  }
  segs.push_back(p.substr(start));
  return segs;
}

std::vector<std::string_view> SplitName(std::string_view s) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  for (;;) {
    size_t j = s.find('/', start);
    if (j == std::string_view::npos) {
      segs.push_back(s.substr(start));
      return segs;
    }
    segs.push_back(s.substr(start, j - start));
    start = j + 1;
  }
}

// One segment against one pattern segment (already validated).
bool MatchSegment(std::string_view p, std::string_view s) {
  size_t px = 0, sx = 0;
  size_t star_px = std::string_view::npos, star_sx = 0;
  while (px < p.size() || sx < s.size()) {
    if (px < p.size()) {
      const char c = p[px];
      if (c == '*') {
        star_px = px;
        star_sx = sx;
        ++px;
        continue;
      }
      if (sx < s.size()) {
        const size_t sn = CharLen(s, sx);
        if (c == '?') {
          px += 1;
          sx += sn;
          continue;
        }
        if (c == '[') {
          uint32_t ch = CharAt(s, sx, sn);
          size_t end = 0;
          bool in = false;
          if (ParseClass(p, px, &end, &ch, &in) && in) {
            px = end;
            sx += sn;
            continue;
          }
        } else {
          size_t lit = px;
          if (c == '\\') ++lit;
          const size_t pn = CharLen(p, lit);
          if (pn == sn && p.substr(lit, pn) == s.substr(sx, sn)) {
            px = lit + pn;
            sx += sn;
            continue;
          }
        }
      }
    }
    // Let the last "*" take one more character and retry.
    if (star_px != std::string_view::npos && star_sx < s.size()) {
      star_sx += CharLen(s, star_sx);
      px = star_px + 1;
      sx = star_sx;
      continue;
    }
    return false;
  }
  return true;
}

bool MatchSegments(const std::vector<std::string_view>& p, const std::vector<std::string_view>& s, size_t pi, size_t si,
                   std::vector<char>& failed) {
  const size_t width = s.size() + 1;
  if (failed[pi * width + si]) return false;
  bool ok = false;
  if (pi == p.size()) {
    ok = si == s.size();
  } else if (p[pi] == "**") {
    for (size_t k = si; k <= s.size() && !ok; ++k) ok = MatchSegments(p, s, pi + 1, k, failed);
  } else {
    ok = si < s.size() && MatchSegment(p[pi], s[si]) && MatchSegments(p, s, pi + 1, si + 1, failed);
  }
  if (!ok) failed[pi * width + si] = 1;
  return ok;
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error& e = errors::Immortal(errors::New("syntax error in pattern"));
  return e;
}

Error ValidateGlob(std::string_view pattern) {
  std::vector<std::string> expanded;
  if (!ExpandBraces(std::string(pattern), &expanded)) return ErrBadPattern();
  for (const auto& p : expanded) {
    if (!ValidSimple(p)) return ErrBadPattern();
  }
  return nullptr;
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  std::vector<std::string> expanded;
  if (!ExpandBraces(std::string(pattern), &expanded)) return ErrBadPattern();
  for (const auto& p : expanded) {
    if (!ValidSimple(p)) return ErrBadPattern();
  }
  const auto name_segs = SplitName(name);
  for (const auto& p : expanded) {
    const auto pat_segs = SplitPattern(p);
    std::vector<char> failed((pat_segs.size() + 1) * (name_segs.size() + 1), 0);
    if (MatchSegments(pat_segs, name_segs, 0, 0, failed)) return true;
  }
  return false;
}

}  // namespace lumetra::util
