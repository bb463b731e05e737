#include "zindle-helper/platform/platform.h"

#include <csignal>

namespace zindle::platform {

std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
#ifndef _WIN32
  switch (signal) {
    case SIGKILL: return "signal: killed";
    case SIGINT: return "signal: interrupt";
    case SIGTERM: return "signal: terminated";
    default: break;
  }
#endif
  return "signal: " + std::to_string(signal);
}

// The quoting rule of the C run-time's command-line parser: backslashes are
// literal unless they precede a double quote; an argument with white space or
// a double quote is enclosed in double quotes, and every backslash run before
// a double quote (or the closing quote) is doubled.
std::string EscapeWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool needsQuotes = arg.find_first_of(" \t\n\v\"") != std::string::npos;
  if (!needsQuotes) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string JoinWindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.push_back(' ');
    line += EscapeWindowsArg(args[i]);
  }
  return line;
}

}  // namespace zindle::platform
