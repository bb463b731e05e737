#pragma once
// The liveness service `grpc.health.v1.Health` on top of the generated gRPC
// code: the handler interface, its unimplemented base, registration through
// interceptor chains and the client. `Check` is the service's only method.

#include <memory>
#include <string>

#include "api/healthproto/health.grpc.pb.h"
#include "api/healthproto/health.pb.h"
#include "api/rpc/rpc.h"

namespace lumetra::healthproto {

inline constexpr const char* kServiceName = "grpc.health.v1.Health";
inline constexpr const char* kSchemaFile = "healthproto/health.proto";
// "/grpc.health.v1.Health/Check"
extern const char* const kCheckMethod;

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

// What a server implements. Every implementation derives from
// UnimplementedHealthServer.
class HealthServer {
 public:
  virtual ~HealthServer() = default;
  virtual Error Check(const Context& ctx, const HealthCheckRequest& req, HealthCheckResponse* resp) = 0;
};

// Answers `Check` with UNIMPLEMENTED "method Check not implemented".
class UnimplementedHealthServer : public HealthServer {
 public:
  Error Check(const Context& ctx, const HealthCheckRequest& req, HealthCheckResponse* resp) override;
};

// Serves `impl` on a server being built: calls run through the interceptors of
// `opts`. The returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterHealthServer(::grpc::ServerBuilder& builder,
                                                      std::shared_ptr<HealthServer> impl,
                                                      rpc::ServerOptions opts = {});

// The client; holds only its connection and adds no deadline, retry or
// wrapping of its own.
class HealthClient {
 public:
  explicit HealthClient(std::shared_ptr<const rpc::ClientConn> conn);
  Result<HealthCheckResponse> Check(const Context& ctx, const HealthCheckRequest& req,
                                    const rpc::CallOptions& opts = {}) const;

 private:
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::shared_ptr<::grpc::health::v1::Health::Stub> stub_;
};

// Same as constructing a HealthClient.
HealthClient NewHealthClient(std::shared_ptr<const rpc::ClientConn> conn);

}  // namespace lumetra::healthproto
