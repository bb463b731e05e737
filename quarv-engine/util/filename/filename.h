#pragma once
// The file-name form of a text, shared by the program that writes a file
// named after a text (the analyser's per-image reports) and the program that
// looks the file up again from the same text (the engine's renderers): both
// call this one function, so the two cannot drift apart.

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

}  // namespace lumetra::util
