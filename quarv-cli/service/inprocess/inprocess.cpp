#include "quarv-cli/service/inprocess/inprocess.h"

#include "quarv-cli/service/server/server.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/query/httpquery.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::inprocess {

Error InProcessRunner::Run(const grpcserver::GrpcServerConfig& config) {
  // No core file of a process that holds tokens, keys and parameters, and
  // every descriptor the daemon may have (the soft limit raised to the hard
  // one): a flood of connections must not leave it without one for its own
  // work. The limits it started with are recorded first: the programs it
  // starts get those.
  process::LimitOwnResources();
  if (Error err = daemon::DisableCoreDumps()) {
    logging::ProcessLogger()->WithError(err).Warn("could not turn core files off for the daemon");
  }
  grpcserver::GrpcServer server(config, query::ListenTCP);
  if (Error err = server.RunBlocking()) return server::CannotStartNewServer(err);
  return nullptr;
}

}  // namespace lumetra::inprocess
