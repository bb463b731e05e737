#pragma once
// Commands a recipe runs on the target: a plain command line, or a Python
// command inside a virtual environment that is created on first use.

#include <string>
#include <vector>

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

using RunCommandType = std::string;

class RunCommandSpecificType {
 public:
  virtual ~RunCommandSpecificType() = default;
  virtual Result<RunCommandOutput> Execute(const Context& ctx, const TargetPlatform& platform,
                                           const std::string& working_dir) const = 0;
  virtual RunCommandType Type() const = 0;
};

struct ExecCommand final : RunCommandSpecificType {
  std::string Command;  // "cmd": a command line for the target's shell
  // "args": the program and its arguments, used instead of Command; each is
  // quoted for the target's shell, so that no value is ever read as shell
  // syntax. Not on Windows targets (refused).
  std::vector<std::string> Args;
  bool RunAsAdmin = false;  // "runAsAdmin"
  Result<RunCommandOutput> Execute(const Context& ctx, const TargetPlatform& platform,
                                   const std::string& working_dir) const override;
  RunCommandType Type() const override { return "exec"; }
};

struct PythonExecCommand final : RunCommandSpecificType {
  std::string Venv;  // "venv": relative to the working directory unless absolute
  std::string Cmd;   // "cmd"
  bool RunAsAdmin = false;  // "runAsAdmin"
  Result<RunCommandOutput> Execute(const Context& ctx, const TargetPlatform& platform,
                                   const std::string& working_dir) const override;
  RunCommandType Type() const override { return "python"; }
};

// Makes sure the virtual environment exists: nothing for an empty `venv` or
// an existing one; otherwise "python3 -m venv" runs in the working directory.
Error CreateVenvIfRequired(const TargetPlatform& platform, const std::string& working_dir, const std::string& venv);

}  // namespace lumetra::conductor
