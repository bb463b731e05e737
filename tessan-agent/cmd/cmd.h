#pragma once
// The `quvex-agent` command tree: the root command with `start`,
// `start-root-worker`, `invoke-rpc` and the group controller command of
// tessan-agent/controller, and their logging set-up.

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"
#include "tessan-agent/controller/controller.h"

namespace lumetra::agentcmd {

// openProcessLog, and on the first call the hook that feeds the process log
// buffer.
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

// Parses and runs the command line (argv[0] excluded). Help and the parser's
// own error line go to `out` and `err`; a parser failure is returned as an
// error.
Error ExecuteRootCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumetra::agentcmd
