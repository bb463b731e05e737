#pragma once
// How paths and command lines are spelled on a target (PathUtilities) and
// what can be done there (TargetActions), one variant per operating-system
// family. Everything placed into a command is quoted so that it cannot
// change what the command does; on Windows a path or value that the command
// interpreter cannot quote (holding '"', '%' or a control character) is
// refused with an error instead.

#include <memory>
#include <string>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

// One environment variable for one command; an empty Name sets nothing.
struct EnvVar {
  std::string Name;
  std::string Value;
};

class PathUtilities {
 public:
  virtual ~PathUtilities() = default;
  virtual Result<std::string> FormatPathForShell(const std::string& path) const = 0;
  virtual Result<std::string> GenerateChdirCommandLine(const std::string& dir, const std::string& command) const = 0;
  virtual Result<std::string> GenerateCommandLineWithEnv(const std::string& command, const EnvVar& env) const = 0;
  virtual Result<std::string> GenerateRunScriptCommand(const std::string& script, const std::string& dir) const = 0;
  virtual std::string GetEnvPathSep() const = 0;
  virtual std::string GetFullPath(const std::string& path, const std::string& base) const = 0;
  virtual Result<EnvVar> GetPathEnvFromVenv(const std::string& venv, const std::string& working_dir) const = 0;
  virtual std::string GetScriptExtension() const = 0;
  virtual std::string GetVenvBinDir() const = 0;
  virtual bool IsAbs(const std::string& path) const = 0;
  virtual std::string ToOSPath(const std::string& path) const = 0;
};

// The shared rule behind GetFullPath: a relative path joined to the base,
// then converted to the system's form.
std::string getFullPath(const PathUtilities& pu, const std::string& path, const std::string& base);

// Whether `name` is a shell identifier: a letter or "_", then letters,
// digits and "_".
bool IsShellIdentifier(const std::string& name);

class LinuxPathUtils : public PathUtilities {
 public:
  Result<std::string> FormatPathForShell(const std::string& path) const override;
  Result<std::string> GenerateChdirCommandLine(const std::string& dir, const std::string& command) const override;
  Result<std::string> GenerateCommandLineWithEnv(const std::string& command, const EnvVar& env) const override;
  Result<std::string> GenerateRunScriptCommand(const std::string& script, const std::string& dir) const override;
  std::string GetEnvPathSep() const override { return ":"; }
  std::string GetFullPath(const std::string& path, const std::string& base) const override {
    return getFullPath(*this, path, base);
  }
  Result<EnvVar> GetPathEnvFromVenv(const std::string& venv, const std::string& working_dir) const override;
  std::string GetScriptExtension() const override { return "sh"; }
  std::string GetVenvBinDir() const override { return "bin"; }
  bool IsAbs(const std::string& path) const override { return !path.empty() && path[0] == '/'; }
  std::string ToOSPath(const std::string& path) const override { return path; }
};

class AndroidPathUtils final : public LinuxPathUtils {
 public:
  // Always changes directory, also to an empty one.
  Result<std::string> GenerateChdirCommandLine(const std::string& dir, const std::string& command) const override;
};

class WindowsPathUtils final : public PathUtilities {
 public:
  Result<std::string> FormatPathForShell(const std::string& path) const override;
  Result<std::string> GenerateChdirCommandLine(const std::string& dir, const std::string& command) const override;
  Result<std::string> GenerateCommandLineWithEnv(const std::string& command, const EnvVar& env) const override;
  Result<std::string> GenerateRunScriptCommand(const std::string& script, const std::string& dir) const override;
  std::string GetEnvPathSep() const override { return ";"; }
  std::string GetFullPath(const std::string& path, const std::string& base) const override {
    return getFullPath(*this, path, base);
  }
  Result<EnvVar> GetPathEnvFromVenv(const std::string& venv, const std::string& working_dir) const override;
  std::string GetScriptExtension() const override { return "ps1"; }
  std::string GetVenvBinDir() const override { return "Scripts"; }
  bool IsAbs(const std::string& path) const override;
  std::string ToOSPath(const std::string& path) const override;
};

// The outcome of a command that ran: a non-zero status is not an error.
struct RunCommandOutput {
  int64_t ReturnCode = 0;
  std::string Stdout;
  std::string Stderr;
};

class TargetActions {
 public:
  virtual ~TargetActions() = default;
  virtual CommandRunner* GetCommandRunner() const = 0;
  virtual Error RemoveDir(const std::string& path) const = 0;
  virtual Result<RunCommandOutput> RunCommand(const std::string& command_line) const = 0;
  virtual Result<RunCommandOutput> RunCommandAsAdmin(const std::string& command_line) const = 0;
  virtual Result<FileInfo> Stat(const std::string& path) const = 0;
};

// The shared part of every variant: the connection's runner and file
// system, neither owned.
class BaseTargetActions : public TargetActions {
 public:
  BaseTargetActions(CommandRunner* runner, TargetFilesystem* fs) : CmdRunner(runner), FS(fs) {}
  CommandRunner* GetCommandRunner() const override { return CmdRunner; }
  Result<RunCommandOutput> RunCommand(const std::string& command_line) const override;
  Result<FileInfo> Stat(const std::string& path) const override;

  CommandRunner* CmdRunner;
  TargetFilesystem* FS;

 protected:
  Error removeDirWith(const std::string& command_line) const;
};

class LinuxTargetActions : public BaseTargetActions {
 public:
  using BaseTargetActions::BaseTargetActions;
  Error RemoveDir(const std::string& path) const override;
  Result<RunCommandOutput> RunCommandAsAdmin(const std::string& command_line) const override;
};

class AndroidTargetActions final : public LinuxTargetActions {
 public:
  using LinuxTargetActions::LinuxTargetActions;
  Result<RunCommandOutput> RunCommandAsAdmin(const std::string& command_line) const override;
};

class WindowsTargetActions final : public BaseTargetActions {
 public:
  using BaseTargetActions::BaseTargetActions;
  Error RemoveDir(const std::string& path) const override;
  Result<RunCommandOutput> RunCommandAsAdmin(const std::string& command_line) const override {
    return RunCommand(command_line);
  }
};

}  // namespace lumetra::conductor
