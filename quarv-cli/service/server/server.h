#pragma once
// Running the engine daemon in a child process of this same program (the
// background runner), or stopping one (the shutter); and choosing a free TCP
// port for a new daemon. Serving it in this process is the in-process
// runner's part (quarv-cli/service/inprocess), the one library of the
// command line that links the daemon itself.
//
// A background start is one fixed sequence:
//
//   1. start `<self> daemon start --block <server flags> [--daemon-child]`
//      in a new process group;
//   2. wait until the child answers GetVersion over TLS (the local
//      authority within 10 s, a ready connection within 10 s, the answer
//      within 10 s);
//   3. check that the child's PID file names the child;
//   4. on any failure after step 1, kill the child and delete its PID file
//      when that file names it.
//
// The child is then left running: the daemon outlives the command line.
// When a start comes from the connect-or-start logic of the daemon client,
// the caller holds the daemon state lock for the whole sequence.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::server {

inline constexpr const char* kCannotStartNewServer = "cli.service.server.CANNOT_START_NEW_SERVER";
// The common name of the certificate the readiness check presents.
inline constexpr const char* kReadinessClientName = "daemon readiness client";

// cli.service.server.CANNOT_START_NEW_SERVER with `cause`. Its explanation
// gives what the started daemon wrote when it ended at its start (the
// cause's daemon::StartFailure), says that it did not answer when that is
// the cause (`no_answer_within` names the limit), and gives the usual
// reasons otherwise.
Error CannotStartNewServer(Error cause, const std::string& no_answer_within = "");

// A started daemon process, as the runners need it.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  // Kills the process (when it still runs) and reaps it.
  virtual Error KillAndWait() = 0;
  virtual int64_t PID() const = 0;
  // What the process wrote so far, without waiting ("" when unknown).
  virtual std::string Output() const { return ""; }
};

// Starts `executable` with `arguments` (without the first argument).
using CommandRunner = std::function<Result<std::shared_ptr<StartedProcess>>(
    const std::string& executable, const std::vector<std::string>& arguments)>;

// A new process group, no terminal output: the daemon of `daemon start` and
// of the autostart of every command.
Result<std::shared_ptr<StartedProcess>> DaemonStart(const std::string& executable,
                                                    const std::vector<std::string>& arguments);
// The caller's process group and standard error; the child's end is
// logged (the MCP server's own engine).
Result<std::shared_ptr<StartedProcess>> DaemonStartAttached(const std::string& executable,
                                                            const std::vector<std::string>& arguments);

// The ten server flags, always all of them and in a fixed order, then
// "--config" and `config_file` when that is not empty.
std::vector<std::string> ServerConfigToArgs(const grpcserver::GrpcServerConfig& config,
                                            const std::string& config_file);

// How long each readiness step of a background start may take.
struct ReadinessLimits {
  std::chrono::milliseconds authority{10000};
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds version{10000};
};

class BackgroundRunner {
 public:
  // `output` may be null (nothing is printed). `executable` is the program
  // the child runs: this program's own image unless a test says otherwise.
  BackgroundRunner(CommandRunner run_command, std::ostream* output);
  BackgroundRunner(CommandRunner run_command, std::ostream* output, std::string executable);

  // Starts a daemon that serves the configured address without any daemon
  // record (an explicitly configured port).
  Error Run(const grpcserver::GrpcServerConfig& config) const;
  // Starts the daemon child of an automatic start (`--daemon-child`): it
  // takes the lifetime lock and writes the daemon record itself.
  Error StartDaemonChild(const grpcserver::GrpcServerConfig& config) const;

  void SetReadinessLimits(ReadinessLimits limits) { limits_ = limits; }
  const std::string& Executable() const { return executable_; }

 private:
  Error Start(const grpcserver::GrpcServerConfig& config, bool daemon_child) const;

  CommandRunner run_command_;
  std::ostream* output_;
  std::string executable_;
  ReadinessLimits limits_;
};

class Shutter {
 public:
  // Kill refuses processes that are not daemons of `executable` (this
  // program unless a test says otherwise).
  explicit Shutter(std::string executable = daemon::SelfExecutable()) : executable_(std::move(executable)) {}

  // Asks the daemon to stop (it drains its calls first).
  Error Shutdown(const quarvproto::QuarvClient& client) const;
  // Kills the process named by the PID file of host and port, then deletes
  // that file.
  Error Kill(const std::string& host, int64_t port) const;

 private:
  std::string executable_;
};

// A TCP port that is free on `host` now. Each non-zero port of `hold` is
// bound while the system chooses, so the result differs from them and each
// of them was free: "failed to reserve port %d: ..." when one is busy,
// "failed to allocate server port: ..." when no port can be had. Nothing
// stays bound afterwards.
Result<int64_t> AllocatePort(const std::string& host, const std::vector<int64_t>& hold);

// Whether another socket holds `port` on `host` (binding it fails with
// "address in use"); any other outcome is false.
bool PortBusy(const std::string& host, int64_t port);

// ---- the steps of a background start

// The address to dial for a daemon configured with `host`: the loopback
// address of the same family for an unspecified address, `host` otherwise.
std::string DaemonReadinessHost(const std::string& host);

// Waits (up to `wait`) for the authority of `config_dir` (the user's
// configuration directory when empty), then makes client settings with a
// fresh certificate named kReadinessClientName, valid for `server_name`.
Result<tlsconfig::ClientTLSConfig> NewDaemonReadinessCredentials(const std::string& config_dir,
                                                                 const std::string& server_name,
                                                                 std::chrono::milliseconds wait);

// Connects to the configured daemon and calls GetVersion, within `limits`.
Error WaitForDaemonReady(const grpcserver::GrpcServerConfig& config, const ReadinessLimits& limits);

// The PID file of the configured address must name `pid`.
// How long a started daemon that already answers may take to write its PID
// file.
inline constexpr std::chrono::milliseconds kPidFileWait{5000};
Error CheckStartedDaemonPidFile(int64_t pid, const grpcserver::GrpcServerConfig& config);

// Deletes the PID file of host and port when it names `pid` (> 0); a file
// that cannot be read or names another process is left alone.
Error DeleteStartedDaemonPidFile(int64_t pid, const std::string& host, int64_t port);

}  // namespace lumetra::server
