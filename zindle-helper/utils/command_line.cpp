/*
 * Turns one command line into a vector whose first entry is the full path of an existing file and
 * whose other entries are the arguments. The line is trimmed, the program is cut off the front,
 * its path is resolved directly or through PATH, and the remainder is split by quoting rules.
 * Scanning goes by whole UTF-8 characters, so that a byte inside a character is not taken for
 * white space.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "zindle-helper/utils/utils.h"

namespace zindle::utils {
namespace {

using common::Error;

// Length in bytes of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t charLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (c >= 0xF0 && c <= 0xF7) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  // Bytes from 0xF8 up are no valid lead bytes but were given 3 by the second branch above, so
  // they are set back to 1.
  if (c >= 0xF8) n = 1;
  // A character cut off at the end of the text counts only the bytes that are there, so callers
  // never step past the end.
  return i + n <= s.size() ? n : s.size() - i;
}

// Length of the white-space character at s[i], 0 when it is none.
std::size_t spaceLen(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return 1;
    default: break;
  }
  // U+0085 and U+00A0 are encoded as C2 85 and C2 A0, so the second byte counts only after a C2.
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2) {
    auto n = static_cast<unsigned char>(s[i + 1]);
    if (n == 0x85 || n == 0xA0) return 2;
  }
  return 0;
}

std::size_t skipLeadingWhitespace(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n = spaceLen(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. For " a b " the leading step
// leaves "a b ", end moves to 1 and then 3, and the result is "a b".
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = skipLeadingWhitespace(s, 0);
  s = s.substr(start);
  // Walk forward by characters and remember where the last non-space ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = spaceLen(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    i += charLen(s, i);
    end = i;
  }
  return s.substr(0, end);
}

namespace {

// Expects i at the opening quote and leaves it just past the closing one. Without a closing quote,
// the rest of the text becomes the argument.
std::string parseQuotedCommandArg(std::string_view s, std::size_t& i) {
  char q = s[i++];
  std::string out;
  while (i < s.size()) {
    char c = s[i];
    if (c == q) {
      ++i;
      return out;
    }
    // A backslash escapes only the active quote or another backslash. Before any other character
    // it is kept, so a\nb stays four characters.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == q || s[i + 1] == '\\')) {
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    std::size_t n = charLen(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Quotes and backslashes inside a bare argument are ordinary characters; only white space ends it.
std::string parseBareCommandArg(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && spaceLen(s, i) == 0) i += charLen(s, i);
  return std::string(s.substr(start, i - start));
}

// A closing quote ends the argument even when no space follows, so "a"b yields a and b.
std::vector<std::string> splitArgs(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    i = skipLeadingWhitespace(s, i);
    if (i >= s.size()) break;
    if (s[i] == '"' || s[i] == '\'') args.push_back(parseQuotedCommandArg(s, i));
    else args.push_back(parseBareCommandArg(s, i));
  }
  return args;
}

// The line must be trimmed and not empty, since line[0] is read unchecked. A quoted program knows
// no escapes, so backslashes in a path are kept and the next matching quote ends it.
void splitCmdAndArgs(std::string_view line, std::string& program, std::string_view& rest) {
  if (line[0] == '"' || line[0] == '\'') {
    std::size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos) throw Error("unterminated quoted executable");
    program = std::string(line.substr(1, close - 1));
    rest = TrimSpace(line.substr(close + 1));
    return;
  }
  std::size_t i = 0;
  while (i < line.size() && spaceLen(line, i) == 0) i += charLen(line, i);
  program = std::string(line.substr(0, i));
  rest = TrimSpace(line.substr(i));
}

// The check for a regular file matters because directories usually carry the execute bit too.
bool isExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry stands for the current directory: "/a::/b" searches /a, then ".", then
    // /b.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (isExecutableFile(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw Error("executable not found: " + name + ": executable file not found in $PATH",
              std::make_error_code(std::errc::no_such_file_or_directory));
}

std::vector<std::string> ParseCommandLine(std::string_view commandLine) {
  std::string_view line = TrimSpace(commandLine);
  if (line.empty()) throw Error("empty command");
  std::string program;
  std::string_view rest;
  splitCmdAndArgs(line, program, rest);

  std::string resolved;
  std::filesystem::path p(program);
  if (!program.empty() && p.is_absolute()) {
    resolved = program;
  } else if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos &&
             !program.empty()) {
    // A lookup failure is not a missing file in the sense of the caller's
    // "workload not found" exit code, so its cause is dropped here.
    try {
      resolved = LookPath(program);
    } catch (const Error& e) {
      throw Error(e.what());
    }
  } else {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) throw Error("failed to resolve absolute path for " + program + ": " + ec.message(), ec);
    // Removes "." and ".." by text alone: ./tool run in /w becomes /w/tool.
    resolved = abs.lexically_normal().string();
  }

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    // errno is saved first, because building the message could change it.
    std::error_code ec(errno, std::generic_category());
    throw Error("file not found: " + resolved + ": stat " + resolved + ": " + ec.message(), ec);
  }

  std::vector<std::string> out{resolved};
  for (auto& a : splitArgs(rest)) out.push_back(std::move(a));
  return out;
}

}  // namespace zindle::utils
