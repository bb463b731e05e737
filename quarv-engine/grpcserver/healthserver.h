#pragma once
// The liveness service `grpc.health.v1.Health` of the daemon: a daemon that
// answers at all is serving, whatever service name the check names. Calls run
// through the daemon's interceptor chains like every other call.

#include <grpcpp/grpcpp.h>

#include <memory>

#include "api/healthproto/health_service.h"
#include "api/rpc/rpc.h"
#include "quarv-engine/context/context.h"

namespace lumetra::grpcserver {

inline constexpr const char* kHealthServiceName = healthproto::kServiceName;

class HealthServer : public healthproto::UnimplementedHealthServer {
 public:
  // SERVING for any service name; never fails.
  Error Check(const Context& ctx, const healthproto::HealthCheckRequest& req,
              healthproto::HealthCheckResponse* resp) override;
};

using healthproto::RegisterHealthServer;

}  // namespace lumetra::grpcserver
