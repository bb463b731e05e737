#include "injector/src/main/text.h"

#include <climits>

namespace lumetra::injector {

std::size_t white_space_at(std::string_view s, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t left = s.size() - at;
  const unsigned char c = u(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (u(at + 1) == 0x85 || u(at + 1) == 0xA0)) return 2;
  if (left >= 3) {
    const unsigned char c1 = u(at + 1), c2 = u(at + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

std::string trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last character starts at the last byte that is not a continuation.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = white_space_at(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string_view> split_at_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = white_space_at(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    pieces.push_back(s.substr(start, i - start));
    i += n;
    start = i;
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

Result<std::int32_t> parse_i32(std::string_view text) {
  if (text.empty()) return InjectorError::make(ErrorKind::InvalidData, "cannot parse integer from empty string");
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return InjectorError::make(ErrorKind::InvalidData, "invalid digit found in string");
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return InjectorError::make(ErrorKind::InvalidData, "invalid digit found in string");
    value = value * 10 + (c - '0');
    if (!negative && value > INT32_MAX) {
      return InjectorError::make(ErrorKind::InvalidData, "number too large to fit in target type");
    }
    if (negative && -value < INT32_MIN) {
      return InjectorError::make(ErrorKind::InvalidData, "number too small to fit in target type");
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string printable_text(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  const auto escape = [&out](unsigned char b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool c1 = b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    // The marks that turn the direction of the text (U+061C, U+200E and
    // U+200F, U+202A to U+202E, U+2066 to U+2069) could show the JVM's
    // text as something else.
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    const bool bidi = (b == 0xD8 && at(i + 1) == 0x9C) ||
                      (b == 0xE2 && at(i + 1) == 0x80 &&
                       ((at(i + 2) >= 0x8E && at(i + 2) <= 0x8F) || (at(i + 2) >= 0xAA && at(i + 2) <= 0xAE))) ||
                      (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9);
    if (c1) {
      escape(b);
      escape(static_cast<unsigned char>(s[++i]));
    } else if (bidi) {
      const std::size_t length = b == 0xD8 ? 2 : 3;
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(s[i + k]));
      i += length - 1;
    } else if ((b < 0x20 && b != '\t') || b == 0x7F) {
      // A line feed too: a JVM's text is never a line of the injector's own.
      escape(b);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

namespace {

// `raw` with the escapes of a properties file undone.
std::string unescape_property(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        unsigned value = 0;
        std::size_t digits = 0;
        for (; digits < 4 && i + 1 < raw.size(); ++digits) {
          const char h = raw[i + 1];
          const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) break;
          value = value * 16 + static_cast<unsigned>(d);
          ++i;
        }
        out.push_back(digits == 4 && value < 0x80 ? static_cast<char>(value) : '?');
        break;
      }
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> property_value(std::string_view properties, std::string_view key) {
  std::optional<std::string> value;
  while (!properties.empty()) {
    const std::size_t nl = properties.find('\n');
    std::string_view line = properties.substr(0, nl);
    properties = nl == std::string_view::npos ? std::string_view{} : properties.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      value = unescape_property(line.substr(key.size() + 1));
    }
  }
  return value;
}

}  // namespace lumetra::injector
