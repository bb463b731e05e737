#pragma once
// The login and token service on top of the generated gRPC code: handler
// interface, unimplemented base, registration through interceptor chains and
// the client.

#include <memory>
#include <string>

#include "api/authproto/auth.grpc.pb.h"
#include "api/authproto/auth.pb.h"
#include "api/rpc/rpc.h"

namespace lumetra::authproto {

inline constexpr const char* kServiceName = "auth.Auth";
inline constexpr const char* kSchemaFile = "authproto/auth.proto";

// "/auth.Auth/<method>"
std::string FullMethod(const std::string& method);

using TargetLoginServer = rpc::ServerReaderWriter<::auth::TargetLoginServerMessage, ::auth::TargetLoginClientMessage>;
using TargetLoginClient = rpc::BidiStream<::auth::TargetLoginClientMessage, ::auth::TargetLoginServerMessage>;

class AuthServer {
 public:
  virtual ~AuthServer() = default;
  virtual Error TargetLogin(TargetLoginServer& stream) = 0;
  virtual Error GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req, ::auth::ArrowToken* resp) = 0;
};

// Answers both methods with UNIMPLEMENTED "method <Method> not implemented".
class UnimplementedAuthServer : public AuthServer {
 public:
  Error TargetLogin(TargetLoginServer& stream) override;
  Error GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req, ::auth::ArrowToken* resp) override;
};

// Serves `impl` on a server being built, through the interceptors of `opts`.
// The returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterAuthServer(::grpc::ServerBuilder& builder, std::shared_ptr<AuthServer> impl,
                                                   rpc::ServerOptions opts = {});

class AuthClient {
 public:
  explicit AuthClient(std::shared_ptr<const rpc::ClientConn> conn);
  // Opens the conversation; sends nothing.
  Result<std::shared_ptr<TargetLoginClient>> TargetLogin(const Context& ctx, const rpc::CallOptions& opts = {}) const;
  Result<::auth::ArrowToken> GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req,
                                           const rpc::CallOptions& opts = {}) const;

 private:
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::shared_ptr<::auth::Auth::Stub> stub_;
};

}  // namespace lumetra::authproto
