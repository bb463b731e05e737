#pragma once
// The `daemon` command group: `daemon start` starts the engine daemon.
//
//   quvex daemon start --block -p 50051     serve in this process until stopped
//
// The command reads its settings from the configuration store (flags bound
// to configuration keys, environment, configuration file) and hands the
// daemon's start configuration to a DaemonStarter.

#include <memory>
#include <string>

#include "quarv-cli/cmd/command/command.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/grpcserverconfig.h"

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

// Serves the daemon in this process with the platform's TCP listen
// operation and returns once it has stopped. A failure gives
// cli.service.server.CANNOT_START_NEW_SERVER with the failure as cause.
Error RunForegroundServer(const grpcserver::GrpcServerConfig& config);

// The starter of this build: the foreground mode serves in this process;
// the background and daemon-child modes are not available yet and fail
// with an error that says so.
class ForegroundStarter final : public DaemonStarter {
 public:
  Error RunDaemonChild(const grpcserver::GrpcServerConfig& config) override;
  Result<bool> StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) override;
  Result<bool> StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) override;
};

// The `daemon` group with its subcommands.
std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter);
std::unique_ptr<cli::Command> NewDaemonCmd();
// `daemon start`.
std::unique_ptr<cli::Command> NewDaemonStartCmd(std::shared_ptr<DaemonStarter> starter);

}  // namespace lumetra::daemoncmd
