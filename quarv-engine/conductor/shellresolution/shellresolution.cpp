#include "quarv-engine/conductor/shellresolution/shellresolution.h"

#include <cstdio>
#include <regex>

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::conductor::shellresolution {

namespace {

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

message::Message NoShell(const char* env_var, const char* fallback) {
  return message::WithMetadata(message::New("engine.conductor.shellresolution.NO_SHELL_FOUND"),
                               {{"envVar", env_var}, {"fallback", fallback}});
}

}  // namespace

std::string quoted(const std::string& text) { return util::QuoteText(text); }

std::string quoteIfNeeded(const std::string& text) {
  static const std::regex kHasSpace("^.*\\s.*$");
  return std::regex_match(text, kHasSpace) ? quoted(text) : text;
}

std::string getShellEnvUnix(CommandRunner& runner) {
  auto out = runner.RunCommand("echo $SHELL");
  if (out.Err) return "";
  return std::string(util::TrimASCII(out.Stdout));
}

std::string getShellEnvWindows(CommandRunner& runner) {
  auto out = runner.RunCommand("echo %SHELL%");
  if (out.Err) return "";
  std::string s = std::string(util::TrimASCII(out.Stdout));
  return s == "%SHELL%" ? "" : s;
}

bool tryShellPathUnix(CommandRunner& runner, const std::string& shell) {
  // The shell path is one quoted word, so a value of SHELL cannot add
  // commands of its own to the probe.
  return !runner.RunCommand(util::QuoteShellWord(shell) + " -c true").Err;
}

bool tryShellPathWindows(CommandRunner& runner, const std::string& shell, const std::string& flags) {
  return !runner.RunCommand(quoteIfNeeded(shell) + " " + flags + " exit").Err;
}

std::vector<std::string> getShellFlagsWindows(const std::string& shell) {
  std::string n = util::LowerASCII(shell);
  if (EndsWith(n, "powershell.exe") || EndsWith(n, "powershell")) return {"-NoLogo", "-WindowStyle", "Hidden", "-Command"};
  if (EndsWith(n, "cmd.exe") || EndsWith(n, "cmd")) return {"/c"};
  return {"-c"};
}

ShellifiedWorkload shellifyWorkloadUnix(CommandRunner& runner, const WorkloadLaunch& launch) {
  std::string shell = getShellEnvUnix(runner);
  if (shell.empty()) {
    shell = "/bin/sh";
    logging::ProcessLogger()->Debugf("shellifyWorkloadUnix: $SHELL not defined, falling back to {}", shell);
  }
  if (!tryShellPathUnix(runner, shell)) return {"", {}, NoShell("$SHELL", "/bin/sh")};
  return {quoteIfNeeded(shell) + " -c " + quoted(launch.RawCommand), {shell, "-c", launch.RawCommand}, nullptr};
}

ShellifiedWorkload shellifyWorkloadWindows(CommandRunner& runner, const WorkloadLaunch& launch) {
  std::string shell = getShellEnvWindows(runner);
  if (shell.empty()) {
    shell = "cmd.exe";
    logging::ProcessLogger()->Debugf("shellifyWorkloadWindows: %SHELL% not defined, falling back to {}", shell);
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
