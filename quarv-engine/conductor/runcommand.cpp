#include "quarv-engine/conductor/runcommand.h"

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::conductor {

namespace {

Result<RunCommandOutput> RunIn(const TargetPlatform& platform, const std::string& dir, const std::string& command,
                               bool as_admin) {
  auto line = platform.Path->GenerateChdirCommandLine(dir, command);
  if (!line.ok()) return line.error();
  return as_admin ? platform.Actions->RunCommandAsAdmin(*line) : platform.Actions->RunCommand(*line);
}

}  // namespace

Result<RunCommandOutput> ExecCommand::Execute(const Context&, const TargetPlatform& platform,
                                              const std::string& working_dir) const {
  if (Args.empty()) return RunIn(platform, working_dir, Command, RunAsAdmin);
  if (platform.OS == kOSWindows) return errors::New("an argument list command cannot run on a Windows target");
  std::string line;
  for (const auto& a : Args) {
    if (a.find('\0') != std::string::npos) return errors::New("a command argument holds a NUL byte");
    line += (line.empty() ? "" : " ") + util::QuoteShellWord(a);
  }
  return RunIn(platform, working_dir, line, RunAsAdmin);
}

Result<RunCommandOutput> PythonExecCommand::Execute(const Context&, const TargetPlatform& platform,
                                                    const std::string& working_dir) const {
  if (auto err = CreateVenvIfRequired(platform, working_dir, Venv)) return err;
  auto env = platform.Path->GetPathEnvFromVenv(Venv, working_dir);
  if (!env.ok()) return env.error();
  auto with_env = platform.Path->GenerateCommandLineWithEnv(Cmd, *env);
  if (!with_env.ok()) return with_env.error();
  return RunIn(platform, working_dir, *with_env, RunAsAdmin);
}

Error CreateVenvIfRequired(const TargetPlatform& platform, const std::string& working_dir, const std::string& venv) {
  if (venv.empty()) return nullptr;
  std::string full = platform.Path->GetFullPath(venv, working_dir);
  if (platform.Actions->Stat(full).ok()) return nullptr;
  auto quoted = platform.Path->FormatPathForShell(venv);
  if (!quoted.ok()) return quoted.error();
  auto line = platform.Path->GenerateChdirCommandLine(working_dir, "python3 -m venv " + *quoted);
  if (!line.ok()) return line.error();
  auto out = platform.Actions->GetCommandRunner()->RunCommand(*line);
  auto [rc, err] = ExtractRCFromError(out.Err);
  if (err) return err;
  if (rc != 0) return errors::New("failed to create venv: " + out.Stderr);
  return nullptr;
}

}  // namespace lumetra::conductor
