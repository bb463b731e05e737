#include "quarv-engine/conductor/shellresolution/shellresolution.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <regex>

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/message/message.h"

namespace lumetra::conductor::shellresolution {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " ";
    out += i;
  }
  return out;
}

// Code points shown escaped although they are valid: controls, format
// characters, separators other than the space, private use and
// non-characters.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad) return false;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f)) return false;
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xe000 && cp <= 0xf8ff)) return false;
  if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef) || cp >= 0xf0000) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x3000 || cp == 0x205f || cp == 0x00a0) return false;
  return true;
}

// The length of the valid UTF-8 sequence at `i` and its code point; 0 when
// the byte there does not start one.
size_t DecodeRune(const std::string& s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len;
  uint32_t v;
  if (c < 0x80) { *cp = c; return 1; }
  if (c >= 0xc2 && c <= 0xdf) { len = 2; v = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { len = 3; v = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { len = 4; v = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3f);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xd800 && v <= 0xdfff))) || (len == 4 && (v < 0x10000 || v > 0x10ffff))) return 0;
  *cp = v;
  return len;
}

message::Message NoShell(const char* env_var, const char* fallback) {
  return message::WithMetadata(message::New("engine.conductor.shellresolution.NO_SHELL_FOUND"),
                               {{"envVar", env_var}, {"fallback", fallback}});
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeRune(text, i, &cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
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
        if (cp < 0x20 || cp == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if (!IsPrintable(cp)) {
          std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
          out += buf;
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string quoteIfNeeded(const std::string& text) {
  static const std::regex kHasSpace("^.*\\s.*$");
  return std::regex_match(text, kHasSpace) ? quoted(text) : text;
}

std::string getShellEnvUnix(CommandRunner& runner) {
  auto out = runner.RunCommand("echo $SHELL");
  if (out.Err) return "";
  return Trim(out.Stdout);
}

std::string getShellEnvWindows(CommandRunner& runner) {
  auto out = runner.RunCommand("echo %SHELL%");
  if (out.Err) return "";
  std::string s = Trim(out.Stdout);
  return s == "%SHELL%" ? "" : s;
}

bool tryShellPathUnix(CommandRunner& runner, const std::string& shell) {
  // The shell path is one quoted word, so a value of SHELL cannot add
  // commands of its own to the probe.
  return !runner.RunCommand(QuoteShellWord(shell) + " -c true").Err;
}

bool tryShellPathWindows(CommandRunner& runner, const std::string& shell, const std::string& flags) {
  return !runner.RunCommand(quoteIfNeeded(shell) + " " + flags + " exit").Err;
}

std::vector<std::string> getShellFlagsWindows(const std::string& shell) {
  std::string n = Lower(shell);
  if (EndsWith(n, "powershell.exe") || EndsWith(n, "powershell")) return {"-NoLogo", "-WindowStyle", "Hidden", "-Command"};
  if (EndsWith(n, "cmd.exe") || EndsWith(n, "cmd")) return {"/c"};
  return {"-c"};
}

ShellifiedWorkload shellifyWorkloadUnix(CommandRunner& runner, const WorkloadLaunch& launch) {
  std::string shell = getShellEnvUnix(runner);
  if (shell.empty()) {
    shell = "/bin/sh";
    spdlog::debug("shellifyWorkloadUnix: $SHELL not defined, falling back to {}", shell);
  }
  if (!tryShellPathUnix(runner, shell)) return {"", {}, NoShell("$SHELL", "/bin/sh")};
  return {quoteIfNeeded(shell) + " -c " + quoted(launch.RawCommand), {shell, "-c", launch.RawCommand}, nullptr};
}

ShellifiedWorkload shellifyWorkloadWindows(CommandRunner& runner, const WorkloadLaunch& launch) {
  std::string shell = getShellEnvWindows(runner);
  if (shell.empty()) {
    shell = "cmd.exe";
    spdlog::debug("shellifyWorkloadWindows: %SHELL% not defined, falling back to {}", shell);
  }
  auto flags = getShellFlagsWindows(shell);
  std::string joined = Joined(flags);
  if (!tryShellPathWindows(runner, shell, joined)) return {"", {}, NoShell("%SHELL%", "cmd.exe")};
  std::vector<std::string> args = {shell};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(launch.RawCommand);
  return {quoteIfNeeded(shell) + " " + joined + " " + quoted(launch.RawCommand), args, nullptr};
}

ShellifiedWorkload ShellifyWorkload(const std::string& os, CommandRunner& runner, const WorkloadLaunch& launch) {
  if (os == "Linux" || os == "Darwin" || os == "Android") return shellifyWorkloadUnix(runner, launch);
  if (os == "Windows") return shellifyWorkloadWindows(runner, launch);
  return {"", {}, message::WithMetadata(message::New("engine.common.UNSUPPORTED_TARGET_OS"), {{"os", os}})};
}

}  // namespace lumetra::conductor::shellresolution
