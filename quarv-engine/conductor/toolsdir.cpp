#include "quarv-engine/conductor/toolsdir.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::conductor {

namespace {

constexpr const char* kProduct = "quvex";

std::string Slashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

bool IsPosix(const std::string& os) { return os == "Linux" || os == "Darwin" || os == "Android"; }

std::string PowerShellLine(const std::string& command) {
  return "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command \"" + command + "\"";
}

Result<std::string> WindowsHome(CommandRunner& runner, const char* variable) {
  auto out = runner.RunCommand(PowerShellLine(std::string("echo $env:") + variable));
  std::string home = Slashes(std::string(util::TrimASCII(out.Stdout)));
  if (!home.empty()) return home;
  if (out.Err) return out.Err;
  return std::string();
}

Result<std::string> PosixHome(CommandRunner& runner) {
  auto out = runner.RunCommand("printenv HOME");
  if (out.Err) return out.Err;
  return std::string(util::TrimASCII(out.Stdout));
}

std::string PrepareForComparison(const std::string& p, bool windows_style) {
  std::string s = Slashes(util::CleanPath(p));
  if (windows_style && s.size() >= 2 && s[1] == ':') {
    s = s.substr(2);
    if (s.empty() || s[0] != '/') s = "/" + s;
  }
  return util::CleanPath(s);
}

message::Message TargetPathError(const char* reason, const std::string& path, const std::string& locality, bool with_path = true) {
  message::Metadata md = {{"locality", locality}};
  if (with_path) md["path"] = path;
  return message::WithMetadata(message::New(std::string("engine.tool.target_path.") + reason), md);
}

// The first character of a Windows path that the PowerShell lines below
// cannot carry as part of it, as "U+XXXX"; empty when there is none. The
// path goes between single quotes (QuotePowerShell) inside the double quotes
// of `-Command "…"`, read first by the Windows command line and then by
// PowerShell: accepted are letters, digits and the punctuation that means
// nothing there, and characters beyond ASCII other than control characters
// and the typographic double quotes; a double quote, a backtick, `$`, `%`,
// `!`, a wildcard or redirection character, a control character or bytes
// that are not UTF-8 could end the quoting, be expanded or change what the
// command does.
std::string UnsafePowerShellPathCharacter(std::string_view path) {
  static constexpr std::string_view kPunctuation = " \\/:._-(),+=@#~'&;^{}";
  auto name = [](uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return std::string(buf);
  };
  for (size_t i = 0; i < path.size();) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x80) {
      if (!std::isalnum(b) && kPunctuation.find(static_cast<char>(b)) == std::string_view::npos) return name(b);
      ++i;
      continue;
    }
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > path.size() || !util::IsValidUTF8(path.substr(i, len))) return name(0xFFFD);
    uint32_t cp = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3F);
    if (cp < 0xA0 || (cp >= 0x201C && cp <= 0x201E) || cp == 0x2028 || cp == 0x2029) return name(cp);
    i += len;
  }
  return "";
}

bool Succeeds(CommandRunner& runner, const std::string& command_line) { return !runner.RunCommand(command_line).Err; }

// Owner and mode of a POSIX path through the runner; nullopt when it cannot
// be examined.
struct OwnerMode {
  std::string uid;
  unsigned mode = 0;
};
std::optional<OwnerMode> StatOwnerMode(CommandRunner& runner, const std::string& os, const std::string& path) {
  std::string cmd = os == "Darwin" ? "stat -f '%u %Lp' " : "stat -c '%u %a' ";
  auto out = runner.RunCommand(cmd + util::QuoteShellWord(path));
  if (out.Err) return std::nullopt;
  std::string t = std::string(util::TrimASCII(out.Stdout));
  auto sp = t.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  OwnerMode om;
  om.uid = t.substr(0, sp);
  std::string mode = t.substr(sp + 1);
  if (mode.empty()) return std::nullopt;
  for (char c : mode) {
    if (c < '0' || c > '7') return std::nullopt;
    om.mode = om.mode * 8 + static_cast<unsigned>(c - '0');
  }
  return om;
}

// The ownership rules for shared tools directories (see the header).
Error CheckToolsOwnership(CommandRunner& runner, const std::string& os, const std::string& expanded,
                          const std::string& tools, const std::string& locality) {
  auto id = runner.RunCommand("id -u");
  std::string me = std::string(util::TrimASCII(id.Stdout));
  if (id.Err || me.empty()) return message::WithCause(TargetPathError("NO_WRITABLE_TOOLS_PATH", expanded, locality), id.Err);

  auto base = StatOwnerMode(runner, os, expanded);
  if (!base) return TargetPathError("NO_WRITABLE_TOOLS_PATH", expanded, locality);
  if ((base->mode & 0002) && !(base->mode & 01000)) return TargetPathError("NO_WRITABLE_TOOLS_PATH", expanded, locality);

  std::string rel;
  if (!util::RelPath(expanded, tools, &rel) || rel == ".") return nullptr;
  std::string dir = util::CleanPath(expanded);
  size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    std::string elem = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    dir = util::JoinPath({dir, elem});
    auto om = StatOwnerMode(runner, os, dir);
    if (!om) {
      // A missing directory (and everything below it) is made by the deployment.
      if (!Succeeds(runner, "test -e " + util::QuoteShellWord(dir))) break;
      return TargetPathError("NO_WRITABLE_TOOLS_PATH", dir, locality);
    }
    if (om->uid != me) {
      // Whoever owns a folder on the way can replace what is deployed below
      // it, which then runs as this user: root under sudo never deploys
      // into a folder of the invoking user's home.
      auto err = TargetPathError("TOOLS_PATH_OF_ANOTHER_USER", dir, locality);
      return message::WithMetadata(std::move(err), {{"owner", om->uid}, {"user", me}});
    }
    if (om->mode & 0002) return TargetPathError("NO_WRITABLE_TOOLS_PATH", dir, locality);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return nullptr;
}

}  // namespace

std::string AgentLockRoot() { return std::string("/tmp/") + kProduct; }

bool windowsIsAbs(const std::string& p) {
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') return true;
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 2 && p[1] == ':';
}

std::string windowsJoin(const std::string& a, const std::string& b) {
  std::string joined = util::JoinPath({a, b});
  return Slashes(joined.empty() ? joined : util::CleanPath(joined));
}

std::string posixExpand(const std::string& base, const std::string& home) {
  std::string p = Slashes(base);
  if (p.empty()) p = home;
  if ((!p.empty() && p[0] == '~') || (!p.empty() && p[0] != '/' && p[0] != '\\')) {
    std::string rest = p[0] == '~' ? p.substr(1) : p;
    return util::JoinPath({home, rest});
  }
  return p;
}

std::string windowsExpand(const std::string& base, const std::string& home) {
  std::string p = base.empty() ? home : base;
  if ((!p.empty() && p[0] == '~') || !windowsIsAbs(p)) {
    std::string rest = !p.empty() && p[0] == '~' ? p.substr(1) : p;
    return windowsJoin(home, rest);
  }
  return p;
}

Result<std::string> ResolveToolsBaseDir(const std::string& base, const std::string& os, CommandRunner& runner,
                                        const std::string& locality) {
  bool windows = os == "Windows";
  if (!IsPosix(os) && !windows) return base;

  bool needs_home;
  if (windows) {
    needs_home = base.empty() || base[0] == '~' || !windowsIsAbs(base);
  } else {
    std::string s = Slashes(base);
    needs_home = s.empty() || s[0] == '~' || s[0] != '/';
  }
  std::string home;
  if (needs_home) {
    Result<std::string> h = std::string();
    if (os == "Android") {
      h = std::string("/data/local/tmp");
    } else if (windows) {
      h = WindowsHome(runner, !base.empty() && base[0] == '~' ? "USERPROFILE" : "LOCALAPPDATA");
    } else {
      h = PosixHome(runner);
    }
    if (!h.ok()) return h.error();
    home = *h;
    if (home.empty()) {
      if (windows) return TargetPathError("WIN_LOCALAPPDATA_UNAVAILABLE", "", locality, false);
      return TargetPathError("TARGET_HOME_UNAVAILABLE", base, locality);
    }
  }

  std::string expanded = windows ? windowsExpand(base, home) : posixExpand(base, home);
  if (PrepareForComparison(expanded, windows) == PrepareForComparison(AgentLockRoot(), windows)) {
    return TargetPathError("LOCK_DIR_CONFLICT", expanded, locality);
  }

  if (windows) {
    if (const std::string c = UnsafePowerShellPathCharacter(expanded); !c.empty()) {
      return message::WithMetadata(message::New("engine.tool.target_path.UNSAFE_WINDOWS_PATH"),
                                   {{"locality", locality}, {"path", expanded}, {"character", c}});
    }
    const std::string q = util::QuotePowerShell(expanded);
    if (!Succeeds(runner, PowerShellLine("if (Test-Path " + q + ") { exit 0 } else { exit 1 }"))) {
      return TargetPathError("DIR_MISSING", expanded, locality);
    }
    if (!Succeeds(runner, PowerShellLine("$p = " + q + "; $tmp = Join-Path $p '" + kProduct +
                                         "-writecheck.tmp'; try { Set-Content -Path $tmp -Value '' -ErrorAction "
                                         "Stop; Remove-Item $tmp -Force; exit 0 } catch { exit 1 }"))) {
      return TargetPathError("NO_WRITABLE_TOOLS_PATH", expanded, locality);
    }
    return windowsJoin(windowsJoin(expanded, kProduct), "tools");
  }

  if (!Succeeds(runner, "test -e " + util::QuoteShellWord(expanded))) {
    return TargetPathError("DIR_MISSING", expanded, locality);
  }
  if (!Succeeds(runner, "test -w " + util::QuoteShellWord(expanded))) {
    return TargetPathError("NO_WRITABLE_TOOLS_PATH", expanded, locality);
  }
  std::string tools;
  if (base.empty()) {
    tools = os == "Android" ? util::JoinPath({expanded, kProduct, "tools"})
                            : util::JoinPath({expanded, ".local/share", kProduct, "tools"});
  } else {
    tools = util::JoinPath({expanded, kProduct, "tools"});
  }
  if (auto err = CheckToolsOwnership(runner, os, expanded, tools, locality)) return err;
  return tools;
}

Result<std::string> GetHomeDir(const std::string& os, CommandRunner& runner) {
  if (IsPosix(os)) return PosixHome(runner);
  if (os == "Windows") {
    auto out = runner.RunCommand(PowerShellLine("echo $env:USERPROFILE"));
    if (out.Err) return out.Err;
    return std::string(util::TrimASCII(Slashes(out.Stdout)));
  }
  return message::WithMetadata(message::New("engine.common.UNSUPPORTED_TARGET_OS"), {{"os", os}});
}

}  // namespace lumetra::conductor
