#pragma once
// The group controller command `start-group-controller`: its flags, its
// logging set-up and the controller run, shared by the agent program and by
// the small controller program that the process manager starts in its place
// (`quvex-agent-gc`, which links only what the controller needs, so that a
// process start does not pay for loading the agent's RPC libraries).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::agentcmd {

// The controller's diagnostics format: one JSON object per line with
// "level", "msg", "time" (RFC 3339 to the second with the zone) and one key
// per field.
class ControllerJSONFormatter final : public logging::Formatter {
 public:
  Error Format(const logging::Entry& entry, std::string& out) const override;
};

// Sends the process log to `out` (console) or to "quvex-agent_<time>.log"
// (mode 0600) in the working directory; on an open failure writes "Could not
// open log file <name>: <error>" to `err_out` (`out` when null) and returns
// the error. The first call also installs the text format.
// With LogWrites::kQueued the lines are written by a thread of the log's
// own (a bounded buffer, flushed by a flush of spdlog's default logger), so
// that no task that logs waits for the file.
enum class LogWrites { kDirect, kQueued };
Error openProcessLog(bool console, const std::shared_ptr<logging::LogFile>& out,
                     const std::shared_ptr<logging::LogFile>& err_out = nullptr,
                     LogWrites writes = LogWrites::kDirect);

// Makes descriptor `fd` the controller's diagnostics output in JSON lines,
// close-on-exec so that the child does not inherit it.
Error setupControllerLogPipe(int fd);

// Runs a group controller for `args`.
Error startGroupController(const std::vector<std::string>& args, bool wait_for_child, int child_pid_fd);

// The flags and words of `start-group-controller`.
struct GroupControllerCommand {
  CLI::App* app = nullptr;
  bool waitForChild = false;
  int childPidFd = -1;
  int logFd = -1;
  std::vector<std::string> childArgs;
};

// Adds `start-group-controller` to `root`; parsing fills `cmd`.
void addGroupControllerCommand(CLI::App& root, const std::string& product, GroupControllerCommand& cmd);

// Sets up the controller's logging (the descriptor of --log-fd, else the log
// file in the working directory) and runs the controller.
Error runGroupControllerCommand(const GroupControllerCommand& cmd);

// The command line of the controller program (argv[0] excluded): only
// `start-group-controller` and its flags, parsed as the agent parses them.
// Help goes to `out`; a parser failure is returned as an error.
Error ExecuteGroupControllerCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Goes through the work of a controller's start that does not depend on its
// command line (formatting a diagnostics line) and touches the memory it
// writes, so that a controller made in advance starts
// without that cost once its request comes.
void PrepareControllerRun();

// The exit code of a controller run that returned `err`: a
// ChildProcessExitError (itself, not wrapped) gives its code silently; any
// other error is printed on standard error and gives 1.
int ControllerExitCode(const Error& err);

// Serves controllers on `socket_fd` (see tessan-agent/process/supervision/controllerserver.h)
// for the agent `agent_pid`, the parent of this process, until end of input;
// returns the program's exit code. Each controller is made by
// clone(CLONE_PARENT), so that it is the agent's child, and runs the
// controller command in the made process; one is made ahead of its request
// as the spare that the agent hands its next request to.
int ServeGroupControllers(int socket_fd, pid_t agent_pid);

// The command line of the serving mode (argument 0 excluded), when `args` is
// one: serve-group-controllers --socket-fd=N --agent-pid=P. Returns false for
// any other command line; on a malformed one prints the fault on `err` and
// sets `code` to 2.
bool RunServeCommand(const std::vector<std::string>& args, std::ostream& err, int* code);

// Ends the program: a ChildProcessExitError (itself, not wrapped) exits with
// its code silently; any other error is printed on standard error and the
// exit code is 1.
[[noreturn]] void HandleRootCmdError(const Error& err);

}  // namespace lumetra::agentcmd
