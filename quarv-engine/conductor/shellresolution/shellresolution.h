#pragma once
// Running a workload through the target's shell: finds the shell (the
// target's SHELL variable, else the system's default), checks that it runs,
// and rewrites the workload's command line into that shell's invocation.

#include <string>
#include <vector>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor::shellresolution {

// The part of a workload launch that shell resolution reads.
struct WorkloadLaunch {
  std::string RawCommand;  // the command line as the user wrote it
};

struct ShellifiedWorkload {
  std::string CommandLine;         // for display
  std::vector<std::string> Args;   // the shell program first
  Error Err;
};

ShellifiedWorkload ShellifyWorkload(const std::string& os, CommandRunner& runner, const WorkloadLaunch& launch);

ShellifiedWorkload shellifyWorkloadUnix(CommandRunner& runner, const WorkloadLaunch& launch);
ShellifiedWorkload shellifyWorkloadWindows(CommandRunner& runner, const WorkloadLaunch& launch);
std::string getShellEnvUnix(CommandRunner& runner);
std::string getShellEnvWindows(CommandRunner& runner);
bool tryShellPathUnix(CommandRunner& runner, const std::string& shell);
bool tryShellPathWindows(CommandRunner& runner, const std::string& shell, const std::string& flags);
std::vector<std::string> getShellFlagsWindows(const std::string& shell);
// The quoted form when the text holds white space, else the text.
std::string quoteIfNeeded(const std::string& text);
// A double-quoted literal with C-style escapes.
std::string quoted(const std::string& text);

}  // namespace lumetra::conductor::shellresolution
