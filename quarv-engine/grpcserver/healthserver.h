#pragma once
// The standard `grpc.health.v1.Health` service of the daemon: a daemon that
// answers at all is serving, whatever service name the check names. Calls run
// through the daemon's interceptor chains like every other call.

#include <grpcpp/grpcpp.h>

#include <memory>

#include "api/rpc/rpc.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "quarv-engine/context/context.h"

namespace lumetra::grpcserver {

inline constexpr const char* kHealthServiceName = "grpc.health.v1.Health";

class HealthServer {
 public:
  virtual ~HealthServer() = default;
  // SERVING for any service name.
  virtual Error Check(const Context& ctx, const ::grpc::health::v1::HealthCheckRequest& req,
                      ::grpc::health::v1::HealthCheckResponse* resp);
};

// Serves `impl` on a server being built; `Watch` answers UNIMPLEMENTED. The
// returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterHealthServer(::grpc::ServerBuilder& builder,
                                                      std::shared_ptr<HealthServer> impl, rpc::ServerOptions opts);

}  // namespace lumetra::grpcserver
