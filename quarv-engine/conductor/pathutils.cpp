#include "quarv-engine/conductor/pathutils.h"

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::conductor {

namespace {

// Text the Windows command interpreter cannot carry inside double quotes.
bool WindowsQuotable(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '"' || c == '%' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Error Unquotable(const std::string& what, const std::string& s) {
  return errors::New("cannot quote " + what + " " + s + " for the Windows command interpreter");
}

}  // namespace

bool IsShellIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

std::string getFullPath(const PathUtilities& pu, const std::string& path, const std::string& base) {
  if (path.empty()) return "";
  std::string p = path;
  if (!pu.IsAbs(p)) p = util::JoinPath({base, p});
  return pu.ToOSPath(p);
}

// ---- Linux and Darwin

Result<std::string> LinuxPathUtils::FormatPathForShell(const std::string& path) const {
  return util::QuoteShellWord(ToOSPath(path));
}

Result<std::string> LinuxPathUtils::GenerateChdirCommandLine(const std::string& dir, const std::string& command) const {
  if (dir.empty()) return command;
  return "cd " + util::QuoteShellWord(dir) + " && " + command;
}

Result<std::string> AndroidPathUtils::GenerateChdirCommandLine(const std::string& dir,
                                                               const std::string& command) const {
  return "cd " + util::QuoteShellWord(dir) + " && " + command;
}

Result<std::string> LinuxPathUtils::GenerateCommandLineWithEnv(const std::string& command, const EnvVar& env) const {
  if (env.Name.empty()) return command;
  if (!IsShellIdentifier(env.Name)) {
    return errors::New("invalid environment variable name " + util::QuoteShellWord(env.Name));
  }
  return env.Name + "=" + env.Value + " " + command;
}

Result<std::string> LinuxPathUtils::GenerateRunScriptCommand(const std::string& script, const std::string& dir) const {
  std::string s = "./" + script;
  if (dir.empty()) return s;
  return GenerateChdirCommandLine(dir, s);
}

Result<EnvVar> LinuxPathUtils::GetPathEnvFromVenv(const std::string& venv, const std::string& working_dir) const {
  if (venv.empty()) return EnvVar{};
  std::string d = IsAbs(venv) ? venv : util::JoinPath({working_dir, venv});
  std::string b = util::JoinPath({d, GetVenvBinDir()});
  return EnvVar{"PATH", util::QuoteShellWord(ToOSPath(b)) + GetEnvPathSep() + "\"$PATH\""};
}

// ---- Windows

bool WindowsPathUtils::IsAbs(const std::string& p) const {
  if (!p.empty() && p[0] == '/') return true;
  if (p.size() < 3) return false;
  char c = p[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && p[1] == ':' && p[2] == '/';
}

std::string WindowsPathUtils::ToOSPath(const std::string& path) const {
  std::string out = path;
  for (auto& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

Result<std::string> WindowsPathUtils::FormatPathForShell(const std::string& path) const {
  std::string q = ToOSPath(path);
  if (!WindowsQuotable(q)) return Unquotable("path", q);
  return "\"" + q + "\"";
}

Result<std::string> WindowsPathUtils::GenerateChdirCommandLine(const std::string& dir, const std::string& command) const {
  auto q = FormatPathForShell(dir);
  if (!q.ok()) return q.error();
  return "cd " + *q + " && " + command;
}

Result<std::string> WindowsPathUtils::GenerateCommandLineWithEnv(const std::string& command, const EnvVar& env) const {
  std::string c = ToOSPath(command);
  if (env.Name.empty()) return c;
  if (!IsShellIdentifier(env.Name)) return Unquotable("variable name", env.Name);
  // The value may be one double-quoted text as GetPathEnvFromVenv makes it.
  std::string inner = env.Value;
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') inner = inner.substr(1, inner.size() - 2);
  if (!WindowsQuotable(inner)) return Unquotable("value", env.Value);
  return "cmd /C \"set " + env.Name + "=" + env.Value + " & " + c + "\"";
}

Result<std::string> WindowsPathUtils::GenerateRunScriptCommand(const std::string& script, const std::string& dir) const {
  std::string s = "powershell -NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File " + script;
  if (dir.empty()) return s;
  return GenerateChdirCommandLine(dir, s);
}

Result<EnvVar> WindowsPathUtils::GetPathEnvFromVenv(const std::string& venv, const std::string& working_dir) const {
  if (venv.empty()) return EnvVar{};
  std::string d = IsAbs(venv) ? venv : util::JoinPath({working_dir, venv});
  std::string b = util::JoinPath({d, GetVenvBinDir()});
  auto v = FormatPathForShell(b + GetEnvPathSep() + "$PATH");
  if (!v.ok()) return v.error();
  return EnvVar{"PATH", *v};
}

// ---- target actions

Result<RunCommandOutput> BaseTargetActions::RunCommand(const std::string& command_line) const {
  // The command may carry a recipe's secrets: its size is logged, not its text.
  logging::ProcessLogger()->Debugf("Running target command ({} bytes)", command_line.size());
  auto out = CmdRunner->RunCommand(command_line);
  auto [rc, err] = ExtractRCFromError(out.Err);
  if (err) return err;
  return RunCommandOutput{rc, std::move(out.Stdout), std::move(out.Stderr)};
}

Result<FileInfo> BaseTargetActions::Stat(const std::string& path) const { return FS->FileStat(path); }

Error BaseTargetActions::removeDirWith(const std::string& command_line) const {
  auto out = CmdRunner->RunCommand(command_line);
  if (out.Err) {
    logging::ProcessLogger()->Errorf("failed to run {} - output directory not removed: {} error={}", command_line,
                                     out.Stderr, out.Err->Text());
    return out.Err;
  }
  return nullptr;
}

Error LinuxTargetActions::RemoveDir(const std::string& path) const {
  // "--" keeps a path that begins with "-" from being read as an option.
  return removeDirWith("rm -rf -- " + util::QuoteShellWord(path));
}

Result<RunCommandOutput> LinuxTargetActions::RunCommandAsAdmin(const std::string& command_line) const {
  return RunCommand("sudo bash -c " + util::QuoteShellWord(command_line));
}

Result<RunCommandOutput> AndroidTargetActions::RunCommandAsAdmin(const std::string&) const {
  return errors::New("admin commands are not supported on Android targets");
}

Error WindowsTargetActions::RemoveDir(const std::string& path) const {
  WindowsPathUtils pu;
  auto q = pu.FormatPathForShell(path);
  if (!q.ok()) return q.error();
  return removeDirWith("rmdir /s /q " + *q);
}

}  // namespace lumetra::conductor
