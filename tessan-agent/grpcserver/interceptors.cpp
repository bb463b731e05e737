#include "tessan-agent/grpcserver/interceptors.h"

#include <string_view>

#include "api/targetagentproto/targetagent.pb.h"
#include "tessan-agent/grpcserver/framegate.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::grpcserver {

namespace {

constexpr const char* kMask = "[redacted]";

}  // namespace

Result<std::string> NewAgentToken() {
  unsigned char raw[32];
  if (Error err = util::FillRandom(raw, sizeof raw)) return err;
  return util::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

bool ExemptFromAuthentication(const std::string& full_method) {
  return full_method == "/grpc.health.v1.Health/Check";
}

bool TokenAuthenticator::HasToken(const Context& ctx) const {
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  if (!md || token_.empty()) return false;
  auto it = md->find(kAuthorizationKey);
  return it != md->end() && ConstantTimeEqual(it->second, BearerValue(token_));
}

Error TokenAuthenticator::Check(const Context& ctx, const std::string& full_method) const {
  if (HasToken(ctx)) {
    // The connection has shown the token: it stays however long it idles.
    if (connections_) {
      if (std::string peer = rpc::PeerOf(ctx); !peer.empty()) connections_->Authenticated(peer);
    }
    return nullptr;
  }
  const bool exempt = ExemptFromAuthentication(full_method);
  if (connections_) {
    // A connection without the token gets one call: it ends once the
    // answer has gone, so that a peer pays a connection for every call.
    // Refusals are counted in the log, not written one by one.
    // A call after that one ends the connection instead, unserved.
    if (connections_->Unauthenticated(rpc::PeerOf(ctx), !exempt, rpc::ServerContextOf(ctx))) {
      return rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
    }
    if (exempt) return nullptr;
  } else {
    if (exempt) return nullptr;
    logging::Fields fields{{"method", full_method}};
    if (auto peer = grpclogging::PeerAddress(ctx)) fields["client"] = *peer;
    logging::ProcessLogger()->WithFields(fields).Warn("Refused a call without a valid agent token");
  }
  return rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
}

rpc::UnaryServerInterceptor TokenAuthenticator::Unary() const {
  TokenAuthenticator self = *this;
  return [self](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    if (Error err = self.Check(ctx, info.full_method)) return err;
    return handler(ctx, req, resp);
  };
}

rpc::UnaryServerInterceptor TokenAuthenticator::UnlessCounted(rpc::UnaryServerInterceptor inner) const {
  TokenAuthenticator self = *this;
  return [self, inner = std::move(inner)](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                          const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    if (self.connections_ && ExemptFromAuthentication(info.full_method) && !self.HasToken(ctx)) {
      return handler(ctx, req, resp);
    }
    return inner(ctx, req, resp, info, handler);
  };
}

rpc::StreamServerInterceptor TokenAuthenticator::Stream() const {
  TokenAuthenticator self = *this;
  return [self](rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                const rpc::StreamHandler& handler) -> Error {
    if (Error err = self.Check(stream.context(), info.full_method)) return err;
    return handler(stream);
  };
}

rpc::CallGate TokenAuthenticator::Gate() const {
  TokenAuthenticator self = *this;
  return [self](const Context& ctx, const std::string& full_method) { return self.Check(ctx, full_method); };
}

rpc::CallGate TokenAuthenticator::ReadRequestGate() const {
  TokenAuthenticator self = *this;
  return [self](const Context& ctx, const std::string&) -> Error {
    if (self.HasToken(ctx)) return nullptr;
    return rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
  };
}

// Every call naming a method no service of the agent has: one without the
// token is refused as a call of the agent's own service is (it says
// nothing of which methods there are); one with it is UNIMPLEMENTED. Its
// message is never read.
struct UnknownMethodService::Call final : rpc::AsyncQueue::Tag {
  explicit Call(UnknownMethodService& owner) : owner(owner), stream(&ctx) {}
  void Proceed(bool ok) override {
    if (finishing || !ok) {
      // Answered, or no call came (the server is stopping).
      delete this;
      return;
    }
    owner.requestNext();
    finishing = true;
    const grpc::Status st = owner.check(ctx);
    if (!owner.queue_.Submit([&](grpc::ServerCompletionQueue*) { stream.Finish(st, this); })) delete this;
  }

  UnknownMethodService& owner;
  grpc::GenericServerContext ctx;
  grpc::GenericServerAsyncReaderWriter stream;
  bool finishing = false;
};

UnknownMethodService::UnknownMethodService(std::string token, std::shared_ptr<UnauthenticatedConnections> connections,
                                           grpc::ServerBuilder& builder, rpc::AsyncQueue& queue)
    : token_(std::move(token)), connections_(std::move(connections)), queue_(queue) {
  builder.RegisterAsyncGenericService(&service_);
  queue_.OnStart([this](grpc::ServerCompletionQueue* cq) { request(cq); });
}

void UnknownMethodService::request(grpc::ServerCompletionQueue* cq) {
  auto* call = new Call(*this);
  service_.RequestCall(&call->ctx, &call->stream, cq, cq, call);
}

void UnknownMethodService::requestNext() {
  (void)queue_.Submit([this](grpc::ServerCompletionQueue* cq) { request(cq); });
}

grpc::Status UnknownMethodService::check(grpc::GenericServerContext& ctx) const {
  const auto& md = ctx.client_metadata();
  auto it = md.find(kAuthorizationKey);
  const bool token = !token_.empty() && it != md.end() &&
                     ConstantTimeEqual(std::string(it->second.data(), it->second.size()), BearerValue(token_));
  if (token) {
    if (connections_) connections_->Authenticated(ctx.peer());
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx.method());
  }
  if (connections_) connections_->Unauthenticated(ctx.peer(), true);
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
}

std::unique_ptr<UnknownMethodService> TokenAuthenticator::UnknownMethods(grpc::ServerBuilder& builder,
                                                                         rpc::AsyncQueue& queue) const {
  return std::make_unique<UnknownMethodService>(token_, connections_, builder, queue);
}

bool ExemptOnlyShutdown(const std::string& m) {
  static const std::string suffix = "/Shutdown";
  return m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool LongLivedStream(const std::string& m) {
  return m == "/tether.Tether/Hold" || m == "/TargetAgent/StreamLogs" || m == "/TargetAgent/HoldLock";
}

void AdmissionInterceptor::Restrict() {
  std::unique_lock<std::shared_mutex> lock(gateMu_);
  restrict_ = true;
}

bool AdmissionInterceptor::Wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(wgMu_);
  return wgCv_.wait_for(lock, timeout, [this] { return wg_ == 0; });
}

int AdmissionInterceptor::InProgress() const {
  std::lock_guard<std::mutex> lock(wgMu_);
  return wg_;
}

Error AdmissionInterceptor::Admit(const std::string& full_method, const std::function<Error()>& fn) {
  if (exempt_ && exempt_(full_method)) return fn();
  bool counted = !LongLivedStream(full_method);
  {
    std::shared_lock<std::shared_mutex> gate(gateMu_);
    if (restrict_) return rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "server is restricting new RPCs");
    if (counted) {
      std::lock_guard<std::mutex> lock(wgMu_);
      ++wg_;
    }
  }
  struct Done {
    AdmissionInterceptor* self;
    bool counted;
    ~Done() {
      if (!counted) return;
      std::lock_guard<std::mutex> lock(self->wgMu_);
      if (--self->wg_ == 0) self->wgCv_.notify_all();
    }
  } done{this, counted};
  return fn();
}

rpc::UnaryServerInterceptor AdmissionInterceptor::Unary() {
  return [this](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    return Admit(info.full_method, [&] { return handler(ctx, req, resp); });
  };
}

rpc::StreamServerInterceptor AdmissionInterceptor::Stream() {
  return [this](rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                const rpc::StreamHandler& handler) -> Error {
    return Admit(info.full_method, [&] { return handler(stream); });
  };
}

std::unique_ptr<rpc::ProtoMessage> MaskSecrets(const rpc::ProtoMessage& req) {
  if (const auto* sp = dynamic_cast<const ::StartProcessRequest*>(&req)) {
    if (sp->environment().empty()) return nullptr;
    auto copy = std::make_unique<::StartProcessRequest>(*sp);
    for (auto& [k, v] : *copy->mutable_environment()) v = kMask;
    return copy;
  }
  if (const auto* ec = dynamic_cast<const ::ExecCommandRequest*>(&req)) {
    if (ec->environment().empty()) return nullptr;
    auto copy = std::make_unique<::ExecCommandRequest>(*ec);
    for (auto& [k, v] : *copy->mutable_environment()) v = kMask;
    return copy;
  }
  if (const auto* in = dynamic_cast<const ::StdinChunk*>(&req)) {
    auto copy = std::make_unique<::StdinChunk>(*in);
    copy->set_data(kMask);
    return copy;
  }
  if (const auto* ep = dynamic_cast<const ::ElevatePrivilegesRequest*>(&req)) {
    if (!ep->has_proof() || !ep->proof().has_sudo_password()) return nullptr;
    auto copy = std::make_unique<::ElevatePrivilegesRequest>(*ep);
    copy->mutable_proof()->mutable_sudo_password()->set_value(kMask);
    return copy;
  }
  return nullptr;
}

rpc::UnaryServerInterceptor MaskingUnaryRPCStartInterceptor(logging::FieldLogger base) {
  rpc::UnaryServerInterceptor inner = grpclogging::UnaryRPCStartInterceptor(std::move(base));
  return [inner](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                 const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    std::unique_ptr<rpc::ProtoMessage> masked = MaskSecrets(req);
    if (!masked) return inner(ctx, req, resp, info, handler);
    // The log sees the masked copy; the handler gets the request itself.
    return inner(ctx, *masked, resp, info,
                 [&](const Context& c, const rpc::ProtoMessage&, rpc::ProtoMessage* r) { return handler(c, req, r); });
  };
}

}  // namespace lumetra::grpcserver
