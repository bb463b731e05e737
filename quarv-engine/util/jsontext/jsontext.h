#pragma once
// What a JSON text is refused for before it is parsed. The JSON library's
// parser takes a NUL byte for the end of the text and drops what follows
// (no JSON text holds one: in a string it is escaped), and parsed values are
// copied, compared and written by recursion, so a text nested deeper than a
// bound is refused before it becomes a value. util::ParseJSON refuses both;
// a reader that cannot link the engine's utilities checks them here.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumetra::util {

// How deep the objects and lists of a JSON text may nest.
inline constexpr int kMaxJSONNesting = 512;

// "a NUL byte at byte <n> of <size>; a JSON text holds none" for the first
// NUL byte of `text` (counted from 1); empty when it holds none.
inline std::string JSONNULRefusal(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return "a NUL byte at byte " + std::to_string(at + 1) + " of " + std::to_string(text.size()) +
         "; a JSON text holds none";
}

// "JSON nesting deeper than <max> levels" when the objects and lists of
// `text` (strings skipped) nest deeper than `max_depth`; empty otherwise.
// Reads nothing else of the text and needs no recursion.
inline std::string JSONNestingRefusal(std::string_view text, int max_depth = kMaxJSONNesting) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return "JSON nesting deeper than " + std::to_string(max_depth) + " levels";
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// The first of the two refusals that applies to `text`; empty for neither.
inline std::string JSONTextRefusal(std::string_view text, int max_depth = kMaxJSONNesting) {
  std::string refusal = JSONNULRefusal(text);
  if (refusal.empty()) refusal = JSONNestingRefusal(text, max_depth);
  return refusal;
}

}  // namespace lumetra::util
