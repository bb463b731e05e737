#include "quarv-engine/tool/privilege/privilege.h"

#include <mutex>

#include "api/rpc/rpc.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::tool::privilege {

bool isInvalidTokenError(const Error& err) {
  if (!err) return false;
  auto m = message::IsMessage(message::FromGRPCStatus(err));
  return m && m->Code() == "agent.elevate_privileges.INVALID_TOKEN";
}

std::string PrivilegeSessionImpl::getToken() const {
  std::shared_lock<std::shared_mutex> lk(tokenMu_);
  return token_;
}

void PrivilegeSessionImpl::setToken(const std::string& token) {
  std::unique_lock<std::shared_mutex> lk(tokenMu_);
  token_ = token;
}

Result<std::string> PrivilegeSessionImpl::elevatePrivileges(const Context& ctx, const std::string& request) {
  ::ElevatePrivilegesRequest req;
  if (targetOS_ == "Android") {
    req.mutable_proof()->set_android_su(true);
  } else {
    req.mutable_proof()->set_no_passwd_sudo(true);
  }
  auto resp = client_->ElevatePrivileges(ctx, req);
  if (!resp.ok()) {
    message::Metadata md;
    md["request"] = request;
    return Error(message::WithMetadata(
        message::Wrap("engine.tool.service.ELEVATE_PRIVILEGES_FAILED", resp.error()), md));
  }
  std::string token = resp->has_token() ? resp->token().value() : std::string();
  setToken(token);
  return token;
}

Result<Context> PrivilegeSessionImpl::withElevatedPrivileges(const Context& ctx, const std::string& request) {
  std::string token = getToken();
  if (token.empty()) {
    auto t = elevatePrivileges(ctx, request);
    if (!t.ok()) return t.error();
    token = *t;
  }
  Context out = rpc::AppendToOutgoingMetadata(ctx, kAsPrivilegedKey, "true");
  return rpc::AppendToOutgoingMetadata(out, kProofTokenKey, token);
}

Error PrivilegeSessionImpl::Invoke(const Context& ctx, const std::string& request, const Call& call) {
  Error err;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    auto callCtx = withElevatedPrivileges(ctx, request);
    if (!callCtx.ok()) return callCtx.error();
    err = call(*callCtx);
    if (!err) return nullptr;
    if (!isInvalidTokenError(err)) return err;
    logx::FromContext(*callCtx).Warnf("privilege proof token is invalid, re-elevating privileges (attempt {}/{})",
                                      attempt, kMaxAttempts);
    setToken("");
  }
  return err;
}

}  // namespace lumetra::tool::privilege
