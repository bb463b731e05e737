/*
 * Answers each health check with SERVING and success, reading neither the context nor the
 * requested service name.
 */
#include "quarv-engine/grpcserver/healthserver.h"

namespace lumetra::grpcserver {

Error HealthServer::Check(const Context&, const healthproto::HealthCheckRequest&,
                          healthproto::HealthCheckResponse* resp) {
  resp->set_status(healthproto::HealthCheckResponse::SERVING);
  return nullptr;
}

}  // namespace lumetra::grpcserver
