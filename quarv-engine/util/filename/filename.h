#pragma once
// The file-name form of a text, shared by the program that writes a file
// named after a text (the analyser's per-image reports) and the program that
// looks the file up again from the same text (the engine's renderers): both
// call this one function, so the two cannot drift apart. And the two rules
// every reader of names from outside (archive entries, debug links, paths
// in requests) holds a name to: one plain segment, no ".." segment.

#include <string>
#include <string_view>

namespace lumetra::util {

// Makes `text` usable as a file name or part of one: every byte below 0x20,
// every byte from 0x80 up and each of " * / : < > ? \ | becomes "_"; a result
// of exactly "." or ".." becomes "(no-name)".
inline std::string SanitisedFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80) {
      c = '_';
      continue;
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (out == "." || out == "..") return "(no-name)";
  return out;
}

// A single file-name segment: not empty, not "." or "..", and without "/",
// "\" or NUL.
inline bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// True when a segment of `path` is exactly "..": segments are separated by
// "/", and by "\" too with `backslash_separates` (names of archives made on
// Windows).
inline bool HasParentSegment(std::string_view path, bool backslash_separates = false) {
  const std::string_view separators = backslash_separates ? std::string_view("/\\") : std::string_view("/");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of(separators, start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace lumetra::util
