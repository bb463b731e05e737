#pragma once
// Serving the engine daemon in this process: `daemon start --block` and the
// daemon child of an automatic start. This is the one library of the command
// line that links the daemon itself (its handlers, renderers and query
// engine); the program hands the runner to its root command, so that the
// command and service libraries only ever talk to a daemon.

#include "quarv-cli/service/client/autostart.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"

namespace lumetra::inprocess {

class InProcessRunner final : public client::ForegroundServerRunner {
 public:
  // Serves the daemon in this process until it stops; a failure gives
  // cli.service.server.CANNOT_START_NEW_SERVER with the failure as cause.
  Error Run(const grpcserver::GrpcServerConfig& config) override;
};

}  // namespace lumetra::inprocess
