#pragma once
// The daemon's `auth.Auth` service: hands the Arrow token of this daemon
// start to clients (who have already passed the mutual-TLS check of the
// connection). Target login needs the target layer and answers UNIMPLEMENTED
// until that is part of the build.

#include <string>

#include "api/authproto/auth_service.h"
#include "quarv-engine/context/context.h"

namespace lumetra::grpcserver {

class AuthServer final : public authproto::UnimplementedAuthServer {
 public:
  // `shutdown_ctx` is the daemon's run context.
  AuthServer(Context shutdown_ctx, std::string arrow_token);

  Error GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req, ::auth::ArrowToken* resp) override;

 private:
  Context shutdown_ctx_;
  std::string arrow_token_;
};

}  // namespace lumetra::grpcserver
