#pragma once
// The daemon's `auth.Auth` service: hands the Arrow token of this daemon
// start to clients (who have already passed the mutual-TLS check of the
// connection) and runs target logins.
//
// A login is one TargetLogin stream: the client sends a request naming the
// target; the engine connects the target's shared session (or, on request, a
// transient SSH connection that it closes at once) and turns every question
// of the SSH connector (a password, a key passphrase, an unknown host key)
// into a stream message that the client answers; it ends with one response
// that says whether the login worked. The call itself ends with status OK
// unless the stream breaks. The target's lock is held for the whole login.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/authproto/auth_service.h"
#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/grpcserver/config/durationtext.h"
#include "quarv-engine/target/access.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::grpcserver {

class targetLoginPrompter;

// How long one login question waits for its answer. A login holds its
// target's lock, so a client that never answers must not keep the target
// from every other user for ever.
inline constexpr std::chrono::milliseconds kTargetLoginAnswerTimeLimit = std::chrono::minutes(10);

// Opens a transient SSH connection through the target's jump chain.
using CreateSSHConnectionFn = std::function<Result<std::shared_ptr<conductor::SecureClient>>(
    const Context& ctx, const target::SSHTarget& target, const conductor::PromptProviders& providers)>;

// The daemon's transient connection: a connector with all defaults, each
// hop dialled once.
Result<std::shared_ptr<conductor::SecureClient>> DefaultCreateSSHConnection(const Context& ctx,
                                                                           const target::SSHTarget& target,
                                                                           const conductor::PromptProviders& providers);

class AuthServer final : public authproto::UnimplementedAuthServer {
 public:
  // `shutdown_ctx` is the daemon's run context. Without sessions or a lock
  // registry every login fails with a response saying so.
  AuthServer(Context shutdown_ctx, std::string arrow_token,
             std::shared_ptr<targetsession::TargetSessionProvider> target_sessions = nullptr,
             std::shared_ptr<target::TargetAccess> target_access = nullptr,
             CreateSSHConnectionFn create_ssh_connection = DefaultCreateSSHConnection);

  Error GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req, ::auth::ArrowToken* resp) override;
  Error TargetLogin(authproto::TargetLoginServer& stream) override;

  // Performs the connection of one login; questions go to `stream`.
  Error connectToTarget(const Context& ctx, authproto::TargetLoginServer& stream, const target::TargetPtr& target,
                        bool transient, targetLoginPrompter& prompter);

 private:
  Context shutdown_ctx_;
  std::shared_ptr<targetsession::TargetSessionProvider> target_sessions_;
  std::shared_ptr<target::TargetAccess> target_access_;
  std::string arrow_token_;
  CreateSSHConnectionFn create_ssh_connection_;
};

// Puts the connector's questions of one login on its stream and waits for
// the answers. A question waits at most the answer time limit, and ends
// early when the daemon shuts down.
class targetLoginPrompter {
 public:
  targetLoginPrompter(authproto::TargetLoginServer& stream, Context shutdown_ctx, std::chrono::milliseconds limit);
  // Waits for a receive still in progress to end (the client closes its
  // side once it has the response); after `grace` the call is cancelled so
  // that the receive ends. Must run before the stream goes away.
  ~targetLoginPrompter();

  Result<std::string> PromptSecret(const conductor::PromptConfig& config);
  Result<bool> PromptAcceptance(const conductor::HostKeyPromptConfig& config);
  Result<auth::TargetLoginClientMessage> recvClientMessage();
  conductor::PromptProviders Providers();

 private:
  struct recvResult;
  authproto::TargetLoginServer& stream_;
  Context shutdown_ctx_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<recvResult> pending_;
  std::thread receiver_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Sends the failure response of a login: ERROR with the error's chain.
// cli.service.targetlogin.STREAM_FAILURE when it cannot be sent.
Error sendTargetLoginError(authproto::TargetLoginServer& stream, const Error& err);

namespace testhooks {
// Replaces kTargetLoginAnswerTimeLimit for the logins that start afterwards;
// zero restores it.
void SetTargetLoginAnswerTimeLimit(std::chrono::milliseconds limit);
}  // namespace testhooks

}  // namespace lumetra::grpcserver
