#pragma once
// The root worker: a second copy of the agent, started through passwordless
// sudo under a group controller, that serves the whole TargetAgent service as
// root over one unix-socket connection to this agent. This side listens on a
// private socket, accepts exactly one connection from a root peer, waits for
// the worker's health, relays its standard error and its log stream into the
// agent's log, watches its process and stops it by closing its input.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/healthproto/health_service.h"
#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "tessan-agent/process/supervision/manager.h"
#include "tessan-agent/transport/transport.h"

namespace lumetra::privilege {

// How root rights are proven.
enum class ProofMechanism : int {
  NoPasswdUserns = 1,
  NoPasswdSudo = 2,
  SudoPassword = 3,
  SetuidHelper = 4,
  AndroidSu = 5,
};

// The only variables of the agent's environment that reach the root worker
// (sudo's --preserve-env list).
const std::vector<std::string>& PreservedEnvironment();
// Whether the root worker keeps `name`: on the preserved list, or one that
// sudo sets itself.
bool RootWorkerKeepsVariable(const std::string& name);
// The PATH of the root worker, whatever PATH it was started with.
inline constexpr const char* kRootWorkerPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Removes from this process's environment every variable the root worker
// does not keep, and sets PATH to kRootWorkerPath.
void SanitizeRootWorkerEnvironment();

// Refuses an executable that someone other than root or this agent's user
// could replace: the file or its directory writable by group or others, or
// owned by neither root nor `uid`.
Error CheckExecutableNotReplaceable(const std::string& path, uid_t uid);

struct LaunchTiming {
  std::chrono::milliseconds AcceptTimeout{0};
  std::chrono::milliseconds HealthPollEvery{0};
  std::chrono::milliseconds HealthTimeout{0};
};

struct PeerCredentials {
  pid_t Pid = 0;
  uid_t Uid = 0;
};
// The peer of a connected unix socket, as the kernel recorded it.
Result<PeerCredentials> GetConnectedPeerCredentials(int fd);

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual Result<std::shared_ptr<transport::Transport>> Accept() = 0;
  virtual Error Close() = 0;
  virtual std::string GetIPCAddress() const = 0;
};

class AcceptorFactory {
 public:
  virtual ~AcceptorFactory() = default;
  virtual Result<std::shared_ptr<Acceptor>> NewAcceptor() = 0;
};

// Unix sockets "ipc.sock" in a new 0700 "ipc-*" directory under TMPDIR (else
// /tmp), accepting root peers only; closing the acceptor removes both. `RequiredUid` is root; tests lower it.
class UDSAcceptorFactory final : public AcceptorFactory {
 public:
  Result<std::shared_ptr<Acceptor>> NewAcceptor() override;
  uid_t RequiredUid = 0;
};

struct RootWorkerClientParts {
  std::shared_ptr<targetagentproto::TargetAgentClient> client;
  std::shared_ptr<const rpc::ClientConn> conn;
  std::function<void()> close;
};

struct RootWorkerDeps {
  std::function<Result<RootWorkerClientParts>(std::shared_ptr<transport::Transport>)> buildClient;
  std::function<std::shared_ptr<healthproto::HealthClient>(std::shared_ptr<const rpc::ClientConn>)> newHealth;
  // Waits for the end of process `pid`; its exit code.
  std::function<Result<int>(int pid)> waitProcess;
};

struct RootWorkerProcessConfig {
  bool TransportLoggingEnabled = false;
  ProofMechanism Mechanism = ProofMechanism::NoPasswdSudo;
  LaunchTiming Timing;
  RootWorkerDeps deps;
  // The program run as sudo; empty: "sudo". Tests point it elsewhere.
  std::string Sudo;
  // The agent executable; empty: this process's own.
  std::string ExecPath;
};

class RootWorkerProcess {
 public:
  virtual ~RootWorkerProcess() = default;
  virtual Result<bool> CheckPrivileges(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual Result<std::shared_ptr<targetagentproto::TargetAgentClient>> Launch(const Context& ctx) = 0;
  virtual Error LogVersion(const Context& ctx) = 0;
  virtual void StartWatchdog(std::function<void()> callback) = 0;
  virtual Error StreamLogs(const logging::FieldLogger& logger) = 0;
};

using RootWorkerProcessFactory = std::function<Result<std::shared_ptr<RootWorkerProcess>>(
    std::shared_ptr<process::ProcessManager>, std::shared_ptr<AcceptorFactory>, RootWorkerProcessConfig)>;

Result<std::shared_ptr<RootWorkerProcess>> NewRootWorkerProcess(std::shared_ptr<process::ProcessManager> pm,
                                                                std::shared_ptr<AcceptorFactory> af,
                                                                RootWorkerProcessConfig config);

// The worker's command line for socket `socket_path`.
Result<std::vector<std::string>> RootWorkerCommand(const RootWorkerProcessConfig& config,
                                                   const std::string& exec_path, const std::string& socket_path);

}  // namespace lumetra::privilege
