#pragma once
// The `quvex-agent` command tree: the root command and the group controller
// command `start-group-controller`, their logging set-up and the final error
// reporting of the program.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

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

// Local time as RFC 3339 to the second with the zone: 2026-11-12T15:58:49+01:00.
std::string LocalRFC3339Seconds(std::chrono::system_clock::time_point t);

// Sends the process log to `out` (console) or to "quvex-agent_<time>.log"
// (mode 0600) in the working directory; on an open failure writes "Could not
// open log file <name>: <error>" to `err_out` (`out` when null) and returns
// the error. The first call also installs the hook that feeds the process
// log buffer.
Error setupLogging(bool console, const std::shared_ptr<logging::LogFile>& out,
                   const std::shared_ptr<logging::LogFile>& err_out = nullptr);

// Settings of `start` that tests shorten; the defaults are the product's.
struct StartTuning {
  std::chrono::milliseconds TetherDeadline{180000};
  std::chrono::milliseconds FirstTetherDeadline{180000};
  std::chrono::milliseconds Drain{30000};
  std::string LockRoot;
  // Privilege proof tokens: sliding lifetime and collection period.
  std::chrono::milliseconds TokenTTL{300000};
  std::chrono::milliseconds TokenGCPeriod{10000};
};

// Runs the controller agent on `host`:`port`, announcing port and access
// token on standard output and in the port file in `port_file_dir`.
Error startControllerAgent(const std::string& host, int port, const std::string& port_file_dir,
                           const StartTuning& tuning = {});

// Connects to the parent agent's unix socket within 5 s.
Result<int> connectToParentSocket(const std::string& path);
// Runs the root worker over the connection to its parent.
// TMPDIR is set to `tmpdir` when that is an absolute path.
Error startRootWorkerAgent(const std::string& socket_path, bool transport_logging, const std::string& tmpdir = "");

// Splits "MethodName={json}" at the first "=".
Result<std::pair<std::string, std::string>> parseRequest(const std::string& request);

// Makes descriptor `fd` the controller's diagnostics output in JSON lines,
// close-on-exec so that the child does not inherit it.
Error setupControllerLogPipe(int fd);

// Runs a group controller for `args`.
Error startGroupController(const std::vector<std::string>& args, bool wait_for_child, int child_pid_fd);

// Parses and runs the command line (argv[0] excluded). Help and the parser's
// own error line go to `out` and `err`; a parser failure is returned as an
// error.
Error ExecuteRootCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Ends the program: a ChildProcessExitError (itself, not wrapped) exits with
// its code silently; any other error is printed on standard error and the
// exit code is 1.
[[noreturn]] void HandleRootCmdError(const Error& err);

}  // namespace lumetra::agentcmd
