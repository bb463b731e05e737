#pragma once
// ASCII case mapping and trimming. Only the ASCII letters change case and
// only the listed ASCII characters are trimmed, whatever the locale: bytes
// of UTF-8 sequences are never touched. For Unicode spaces see
// util/quote/quote.h's TrimUnicodeSpace.

#include <string>
#include <string_view>

namespace lumetra::util {

// What std::isspace takes in the C locale: space, tab, line feed, vertical
// tab, form feed and carriage return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

inline std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

// `s` without the characters of `set` at its start.
constexpr std::string_view TrimLeftASCII(std::string_view s, std::string_view set = kASCIISpace) {
  const size_t first = s.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// `s` without the characters of `set` at its end.
constexpr std::string_view TrimRightASCII(std::string_view s, std::string_view set = kASCIISpace) {
  const size_t last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// `s` without the characters of `set` at either end. The result views `s`:
// keep what it views alive, or copy it (std::string(TrimASCII(...))).
constexpr std::string_view TrimASCII(std::string_view s, std::string_view set = kASCIISpace) {
  return TrimRightASCII(TrimLeftASCII(s, set), set);
}

}  // namespace lumetra::util
