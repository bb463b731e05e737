#pragma once
// The `daemon` command group: `daemon start` starts the engine daemon and
// `daemon stop` stops it.
//
//   quvex daemon start                      make sure a daemon runs in the background
//   quvex daemon start --block -p 50051     serve in this process until stopped
//   quvex daemon stop [--force]             ask the daemon to stop (or kill it)
//
// The commands read their settings from the configuration store (flags bound
// to configuration keys, environment, configuration file) and reach the
// daemon through the three interfaces below.

#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::daemoncmd {

// How `daemon start` reaches the daemon client.
class DaemonStarter {
 public:
  virtual ~DaemonStarter() = default;
  // This process is the daemon that a background start launched.
  virtual Error RunDaemonChild(const grpcserver::GrpcServerConfig& config) = 0;
  // Makes sure a daemon runs in another process; true when one was started.
  virtual Result<bool> StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) = 0;
  // Serves in this process until the daemon stops; true when it served.
  virtual Result<bool> StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) = 0;
};

// How `daemon stop` connects to a daemon at a known address (never starting
// one).
class ClientConnector {
 public:
  virtual ~ClientConnector() = default;
  virtual Result<quarvproto::QuarvClient> QuarvClient(const std::string& host, int64_t port) = 0;
};

// How `daemon stop` stops a daemon.
class ServerShutter {
 public:
  virtual ~ServerShutter() = default;
  // Kills the process named by the PID file of host and port.
  virtual Error Kill(const std::string& host, int64_t port) = 0;
  // Asks the daemon to stop after its calls in progress.
  virtual Error Shutdown(const quarvproto::QuarvClient& client) = 0;
};

// The starter of this build: the daemon client that discovers, starts and
// records daemons.
class AutostartStarter final : public DaemonStarter {
 public:
  explicit AutostartStarter(std::shared_ptr<client::AutostartClient> client) : client_(std::move(client)) {}
  Error RunDaemonChild(const grpcserver::GrpcServerConfig& config) override;
  Result<bool> StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) override;
  Result<bool> StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) override;

 private:
  std::shared_ptr<client::AutostartClient> client_;
};

// The direct connection and the shutter of this build.
class DirectConnector final : public ClientConnector {
 public:
  Result<quarvproto::QuarvClient> QuarvClient(const std::string& host, int64_t port) override;
};
class PidFileShutter final : public ServerShutter {
 public:
  Error Kill(const std::string& host, int64_t port) override;
  Error Shutdown(const quarvproto::QuarvClient& client) override;
};

// Whether `err` is, or wraps, engine.grpcconnection.SERVER_DID_NOT_RESPOND.
bool DaemonNotResponsive(const Error& err);

// The process id in the PID file of the daemon at host:port when that
// process is a running daemon of this user; 0 otherwise.
int64_t RunningDaemonPid(const std::string& host, int64_t port);

// The daemons of this user, started with this process's home and state
// folder variables, that hold their lifetime lock: found by what the kernel
// keeps (its lock table, the daemon's descriptors and start environment),
// with no file of the state folder read, for when that folder cannot be.
std::vector<int64_t> DaemonsHoldingTheirLifetimeLock();

// The `daemon` group with its subcommands.
std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter,
                                           std::shared_ptr<ClientConnector> connector,
                                           std::shared_ptr<ServerShutter> shutter);
// With the connector and shutter of this build.
std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter);
// `daemon start`.
std::unique_ptr<cli::Command> NewDaemonStartCmd(std::shared_ptr<DaemonStarter> starter);
// `daemon stop`.
std::unique_ptr<cli::Command> NewDaemonStopCmd(std::shared_ptr<ClientConnector> connector,
                                               std::shared_ptr<ServerShutter> shutter);

}  // namespace lumetra::daemoncmd
