#pragma once
// The group controller: a small supervisor, run as a copy of the agent's own
// executable, between the agent and one process it launches. It starts the
// child in a new session (the worker group), places it in a cgroup v2 of its
// own when one can be made, forwards termination signals to the group, reaps
// orphaned descendants as a child subreaper, reports the child's pid over an
// inherited descriptor and, when it ends, terminates whatever is left of the
// group with a fixed escalation.
//
// The controller owns the process's handling of SIGCHLD, SIGTERM, SIGINT,
// SIGHUP and SIGQUIT from Init to Close: Init must run on the main thread
// before any other thread exists, since every later thread has to inherit
// the blocked signal mask.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "tessan-agent/process/supervision/cgroup.h"

namespace lumetra::process {

struct GroupControllerConfig {
  // How long each escalation step waits for the worker group to disappear.
  std::chrono::milliseconds GraceTimeout{5000};
  // Wait-for-child mode: reaped statuses are passed to WaitForChildProcess,
  // and the child reads the controller's own standard input.
  bool SendChildWaitStatus = false;
  // Where the child's pid is written as "<pid>\n"; ignored when 0 or below.
  int ChildPidFd = -1;
};

class GroupController {
 public:
  virtual ~GroupController() = default;
  virtual void Close() = 0;
  virtual Error Init() = 0;
  virtual void Shutdown() = 0;
  virtual Error SpawnProcess(const std::vector<std::string>& args) = 0;
  // None when the child exited with 0; a ChildProcessExitError for any other
  // code or a signal (128 + signal number).
  virtual Error WaitForChildProcess() = 0;
  // Waits for end of file on standard input or a termination signal, then
  // shuts the worker group down.
  virtual void WaitUntilEOF() = 0;
};

// A Linux controller. `factory` null: cgroups below /sys/fs/cgroup; `log`
// null: the process logger.
std::unique_ptr<GroupController> NewGroupController(GroupControllerConfig cfg,
                                                    std::shared_ptr<cgroupManagerFactory> factory = nullptr,
                                                    std::shared_ptr<logging::Logger> log = nullptr);

}  // namespace lumetra::process
