#pragma once
// Quoting of texts: inside messages, as a shell word, as a PowerShell or an
// SQL literal; and trimming of Unicode white space. Without dependencies and
// inline, for every library and tool that writes messages or commands, and
// for the programs that compile their sources by path.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace lumetra::util {
namespace quote_detail {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form sequence.
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t* out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t r = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}

inline bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // Spaces other than the ASCII blank, format characters and
  // non-characters are escaped so that they stay visible.
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

inline bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the UTF-8 white-space character that starts at s[i], or 0.
inline size_t SpaceAt(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;  // all spaces are below U+10000
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t r = b0 & (len == 2 ? 0x1F : 0x0F);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if ((len == 2 && r < 0x80) || (len == 3 && r < 0x800)) return 0;
  return IsUnicodeSpace(r) ? len : 0;
}

}  // namespace quote_detail

// A text inside an error message ("exec: \"tool\": ..."): in double quotes
// with backslash escapes for quotes, backslashes, control and other
// non-printable characters, and \x escapes for bytes that are not valid
// UTF-8. Printable non-ASCII characters are kept as they are.
inline std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = quote_detail::DecodeRune(text, i, &r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (quote_detail::IsPrintable(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace quote_detail {

inline std::string DoubledWithin(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace quote_detail

// One word for a POSIX shell: the text in single quotes, each inner single
// quote written as '\''. Every byte else stands as it is, so the shell
// passes the text on unchanged, whatever it holds.
inline std::string QuoteShellWord(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A single-quoted PowerShell string literal. PowerShell ends such a literal
// at any of its four single quotes (' and U+2018 to U+201B), so each of them
// is doubled. The literal says nothing about the command line it stands
// in: a caller that puts it inside -Command "..." still has to keep double
// quotes out.
inline std::string QuotePowerShell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\'') {
      out += "''";
    } else if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view mark = text.substr(i, 3);
      out.append(mark);
      out.append(mark);
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

// A file path as the analyser's records and messages write it: between
// double quotes, with an `&` before every `"` and every `&` inside it. The
// log's readers undo exactly that, so no other byte is escaped.
inline std::string QuotePathAmpersand(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '"';
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

// A string literal of the embedded SQL database: 'it''s'.
inline std::string SQLStringLiteral(std::string_view text) { return quote_detail::DoubledWithin(text, '\''); }

// A double-quoted identifier of the embedded SQL database, inner quotes
// doubled ("say ""hi"""), so that no name can change what a statement does.
inline std::string SQLIdentifier(std::string_view name) { return quote_detail::DoubledWithin(name, '"'); }

// The text without leading and trailing Unicode white space (the ASCII
// blanks, U+0085, U+00A0 and the other space separators).
inline std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = quote_detail::SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Walk back over trailing characters: find the start byte of the last
  // character and test it.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    size_t n = quote_detail::SpaceAt(s, i);
    if (n == 0 || i + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace lumetra::util
