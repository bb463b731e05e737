#include "quarv-engine/grpcserver/authserver.h"

namespace lumetra::grpcserver {

AuthServer::AuthServer(Context shutdown_ctx, std::string arrow_token)
    : shutdown_ctx_(std::move(shutdown_ctx)), arrow_token_(std::move(arrow_token)) {}

Error AuthServer::GetArrowToken(const Context&, const ::google::protobuf::Empty&, ::auth::ArrowToken* resp) {
  resp->set_value(arrow_token_);
  return nullptr;
}

}  // namespace lumetra::grpcserver
