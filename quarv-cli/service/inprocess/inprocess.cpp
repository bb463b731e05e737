#include "quarv-cli/service/inprocess/inprocess.h"

#include "quarv-cli/service/server/server.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/query/httpquery.h"

namespace lumetra::inprocess {

Error InProcessRunner::Run(const grpcserver::GrpcServerConfig& config) {
  grpcserver::GrpcServer server(config, query::ListenTCP);
  if (Error err = server.RunBlocking()) return server::CannotStartNewServer(err);
  return nullptr;
}

}  // namespace lumetra::inprocess
