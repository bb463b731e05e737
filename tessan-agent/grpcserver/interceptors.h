#pragma once
// The agent server's own interceptors: the access-token check that comes
// before everything else, the admission gate that refuses new calls once a
// shutdown has begun, and the masking of secrets in logged requests.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <grpcpp/generic/async_generic_service.h>

#include "api/rpc/asyncqueue.h"
#include "api/rpc/rpc.h"
#include "tessan-agent/grpcserver/connguard.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::grpcserver {

// ---------------------------------------------------------------- access token

// A new access token: 32 bytes from the system's secure random source in
// URL-safe base64 without padding (43 characters).
Result<std::string> NewAgentToken();

// The metadata key and the scheme the token travels under.
inline constexpr const char* kAuthorizationKey = "authorization";
std::string BearerValue(const std::string& token);

// Calls that need no token: the health check only.
bool ExemptFromAuthentication(const std::string& full_method);

class UnknownMethodService;

// Refuses every call other than the health check whose metadata does not
// carry "authorization: Bearer <token>" (compared in constant time) with
// UNAUTHENTICATED "missing or invalid agent token", logged at warning level
// without the presented value.
class TokenAuthenticator {
 public:
  // A call with the token tells `connections` (when given) that its
  // connection is authenticated.
  explicit TokenAuthenticator(std::string token, std::shared_ptr<UnauthenticatedConnections> connections = nullptr)
      : token_(std::move(token)), connections_(std::move(connections)) {}
  rpc::UnaryServerInterceptor Unary() const;
  rpc::StreamServerInterceptor Stream() const;
  // The same check on the call's metadata, before its request is read.
  rpc::CallGate Gate() const;
  // Refuses, quietly, every call without the token, the health check too:
  // a health check without it is answered without its request being read.
  rpc::CallGate ReadRequestGate() const;
  // Null when the call may go on.
  Error Check(const Context& ctx, const std::string& full_method) const;
  // `inner` (a call-logging interceptor) for every call but a health check
  // without the token, which the connections count in the log instead, as
  // they count refusals: a peer pays a connection for each, not two lines.
  rpc::UnaryServerInterceptor UnlessCounted(rpc::UnaryServerInterceptor inner) const;
  // Answers, on `queue`, the calls to methods no service of the agent has,
  // with the same check: without the token such a call is refused (and
  // counts as the connection's call without it), with it UNIMPLEMENTED.
  // Registered on `builder` before the server is built; it must stay until
  // the queue has stopped.
  std::unique_ptr<UnknownMethodService> UnknownMethods(grpc::ServerBuilder& builder, rpc::AsyncQueue& queue) const;

 private:
  bool HasToken(const Context& ctx) const;

  std::string token_;
  std::shared_ptr<UnauthenticatedConnections> connections_;
};

// Calls to methods of no service of the agent, see
// TokenAuthenticator::UnknownMethods. Their messages are never read.
class UnknownMethodService {
 public:
  UnknownMethodService(std::string token, std::shared_ptr<UnauthenticatedConnections> connections,
                       grpc::ServerBuilder& builder, rpc::AsyncQueue& queue);
  UnknownMethodService(const UnknownMethodService&) = delete;
  UnknownMethodService& operator=(const UnknownMethodService&) = delete;

 private:
  struct Call;
  // Asks for the next call, on `cq` directly (as the queue starts) or
  // through the queue.
  void request(grpc::ServerCompletionQueue* cq);
  void requestNext();
  grpc::Status check(grpc::GenericServerContext& ctx) const;

  std::string token_;
  std::shared_ptr<UnauthenticatedConnections> connections_;
  grpc::AsyncGenericService service_;
  rpc::AsyncQueue& queue_;
};

// ---------------------------------------------------------------- admission

class AdmissionManager {
 public:
  virtual ~AdmissionManager() = default;
  // From now on only exempt calls are admitted.
  virtual void Restrict() = 0;
  // Waits until no counted call is in progress, or until `timeout` passes;
  // true when none is left.
  virtual bool Wait(std::chrono::steady_clock::duration timeout) = 0;
};

// True when the method name ends with "/Shutdown".
bool ExemptOnlyShutdown(const std::string& full_method);
// The long-lived streams a shutdown ends itself and therefore does not wait
// for: the tether, the log stream and the lock stream.
bool LongLivedStream(const std::string& full_method);

class AdmissionInterceptor final : public AdmissionManager {
 public:
  explicit AdmissionInterceptor(std::function<bool(const std::string&)> exempt = ExemptOnlyShutdown)
      : exempt_(std::move(exempt)) {}

  void Restrict() override;
  bool Wait(std::chrono::steady_clock::duration timeout) override;
  rpc::UnaryServerInterceptor Unary();
  rpc::StreamServerInterceptor Stream();
  int InProgress() const;

 private:
  // UNAVAILABLE when restricted; otherwise counts the call (unless it is a
  // long-lived stream) and runs `fn`.
  Error Admit(const std::string& full_method, const std::function<Error()>& fn);

  std::function<bool(const std::string&)> exempt_;
  mutable std::shared_mutex gateMu_;
  bool restrict_ = false;
  mutable std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;
};

// ---------------------------------------------------------------- logging

// A copy of `req` for the call-start log with its secrets replaced: the
// environment values of process requests, the bytes of standard input and a
// sudo password. Null when the message holds none of them.
std::unique_ptr<rpc::ProtoMessage> MaskSecrets(const rpc::ProtoMessage& req);

// The call-start interceptor of the call logging, fed the masked request.
rpc::UnaryServerInterceptor MaskingUnaryRPCStartInterceptor(logging::FieldLogger base);

}  // namespace lumetra::grpcserver
