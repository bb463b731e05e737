/*
 * Serves the two auth calls: handing out the arrow token, and logging in to a target over a
 * two-way stream on which the client answers prompts. A login reads the request, locks the target,
 * then connects while the connector's callbacks turn each prompt into one message sent and one
 * answer awaited. Receives run on a helper thread that shares a result record with the waiting
 * side, so a wait can end on a time limit or on shutdown while the receive itself still blocks.
 * The prompter must be destroyed before the target is unlocked and before the stream goes away,
 * because its destructor joins that thread.
 */
#include "quarv-engine/grpcserver/authserver.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quarv-engine/grpcserver/conversion/loginconversion.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {

namespace {

using namespace std::chrono_literals;

// How long a finished login waits for the client to close its side before
// it cancels the call to end the receive still waiting.
constexpr auto kReceiveDrainGrace = 5s;

// Milliseconds; zero or less means no override, so storing 0 brings the default limit back.
std::atomic<int64_t> answer_limit_override_ms{0};

std::chrono::milliseconds AnswerTimeLimit() {
  const int64_t ms = answer_limit_override_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kTargetLoginAnswerTimeLimit;
}

Error UnknownError(const std::string& cause) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause)); }

// For a receive that failed or a final response that could not be sent; a question that could not
// be sent, or got no answer in time, is reported through PromptFailed instead.
Error StreamFailure(Error cause) { return message::Wrap("cli.service.targetlogin.STREAM_FAILURE", std::move(cause)); }

Error PromptFailed(Error cause) { return message::Wrap("cli.service.targetlogin.PROMPT_FAILED", std::move(cause)); }

logging::Logger& Log() { return *logging::ProcessLogger(); }

}  // namespace

Result<std::shared_ptr<conductor::SecureClient>> DefaultCreateSSHConnection(
    const Context& ctx, const target::SSHTarget& target, const conductor::PromptProviders& providers) {
  conductor::SecureConnector connector = conductor::NewSecureConnector();
  return connector.secureConnectWithRetry(ctx, target, providers, 0);
}

// ------------------------------------------------------------------ prompter

struct targetLoginPrompter::recvResult {
  // Guards the fields below, which the receiver thread writes and the waiting side reads.
  std::mutex mu;
  std::condition_variable cv;
  // Set on success and failure alike, so waiters test this and not has_msg.
  bool done = false;
  bool has_msg = false;
  auth::TargetLoginClientMessage msg;
  Error err;
};

// Keeps a reference to the stream, which must outlive the prompter and its receiver thread.
targetLoginPrompter::targetLoginPrompter(authproto::TargetLoginServer& stream, Context shutdown_ctx,
                                         std::chrono::milliseconds limit)
    : stream_(stream), shutdown_ctx_(std::move(shutdown_ctx)), limit_(limit) {}

targetLoginPrompter::~targetLoginPrompter() {
  // Cleared before the wait below, so a callback invoked from now on refuses rather than starting
  // another receive. The flag is null when Providers was never called.
  if (alive_) alive_->store(false);
  if (!receiver_.joinable()) return;
  // With nothing pending, the last receive has already delivered its result and the join is brief.
  // Otherwise the client gets the grace period to end its side, and cancelling the call then makes
  // the blocked Recv return.
  if (auto p = pending_) {
    std::unique_lock l(p->mu);
    if (!p->cv.wait_for(l, kReceiveDrainGrace, [&] { return p->done; })) {
      l.unlock();
      if (auto* sc = rpc::ServerContextOf(stream_.context())) sc->TryCancel();
    }
  }
  receiver_.join();
}

conductor::PromptProviders targetLoginPrompter::Providers() {
  if (!alive_) alive_ = std::make_shared<std::atomic<bool>>(true);
  // The connector may keep the callbacks; once this login has ended they
  // refuse instead of touching a finished stream.
  auto alive = alive_;
  conductor::PromptProviders p;
  p.SecretPromptProvider = [this, alive](const conductor::PromptConfig& c) -> Result<std::string> {
    // The flag is held by shared ownership and tested before any member is used, since `this` may
    // be gone by then.
    if (!alive->load()) return PromptFailed(errors::New("the target login has ended"));
    return PromptSecret(c);
  };
  p.FingerprintPromptProvider = [this, alive](const conductor::HostKeyPromptConfig& c) -> Result<bool> {
    if (!alive->load()) return PromptFailed(errors::New("the target login has ended"));
    return PromptAcceptance(c);
  };
  return p;
}

Result<auth::TargetLoginClientMessage> targetLoginPrompter::recvClientMessage() {
  if (!pending_) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old one is
    // joined first.
    if (receiver_.joinable()) receiver_.join();  // the last receive has ended
    auto p = std::make_shared<recvResult>();
    pending_ = p;
    authproto::TargetLoginServer* s = &stream_;
    receiver_ = std::thread([p, s] {
      auto r = s->Recv();
      // Locked only once Recv has returned; holding the mutex during the receive would keep the
      // waiter from timing out.
      std::lock_guard l(p->mu);
      if (r.ok()) {
        p->msg = std::move(*r);
        p->has_msg = true;
      } else {
        p->err = r.error();
      }
      p->done = true;
      p->cv.notify_all();
    });
  }
  auto p = pending_;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::unique_lock l(p->mu);
  // Shutdown does not signal the condition variable, so the wait is cut into slices of at most 50
  // ms. With a limit of 120 ms and no answer it wakes at about 50, 100 and 120 ms, then gives up.
  while (!p->done && !shutdown_ctx_.Done() && std::chrono::steady_clock::now() < deadline) {
    p->cv.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + 50ms));
  }
  // Shutdown wins even over an answer that has arrived. Here and on a timeout pending_ stays set,
  // so the stream never has two receives at once and the destructor knows one may still be
  // running.
  if (shutdown_ctx_.Done()) return message::New("engine.common.USER_CANCELED");
  if (!p->done) return PromptFailed(errors::New("no answer within " + DurationText(limit_)));
  // The local `p` keeps the record, and the mutex locked here, alive after this.
  pending_.reset();
  if (p->err) return StreamFailure(p->err);
  if (!p->has_msg) return UnknownError("unexpected empty message received during target login");
  return std::move(p->msg);
}

Result<std::string> targetLoginPrompter::PromptSecret(const conductor::PromptConfig& config) {
  auto question = PromptConfigToProto(config);
  if (!question.ok()) return PromptFailed(question.error());
  if (Error err = stream_.Send(*question)) return PromptFailed(err);
  auto answer = recvClientMessage();
  if (!answer.ok()) return answer.error();
  if (answer->message_case() != auth::TargetLoginClientMessage::kCredentials) {
    return UnknownError("unexpected message type received during target login");
  }
  // Must be copied out before the fill below, or the caller would get zero bytes.
  std::string secret = answer->credentials().secret();
  // The connector takes the secret from here on; this copy goes.
  std::string* held = answer->mutable_credentials()->mutable_secret();
  std::fill(held->begin(), held->end(), '\0');
  return secret;
}

Result<bool> targetLoginPrompter::PromptAcceptance(const conductor::HostKeyPromptConfig& config) {
  auto question = HostKeyPromptConfigToProto(config);
  if (!question.ok()) return PromptFailed(question.error());
  auth::TargetLoginServerMessage msg;
  *msg.mutable_fingerprint_prompt() = std::move(*question);
  if (Error err = stream_.Send(msg)) return PromptFailed(err);
  auto answer = recvClientMessage();
  if (!answer.ok()) return answer.error();
  if (answer->message_case() != auth::TargetLoginClientMessage::kFingerprintAcceptance) {
    return UnknownError("unexpected message type received during target login");
  }
  // A refusal is a valid answer, returned as false and not as an error.
  return answer->fingerprint_acceptance().accepted();
}

// ------------------------------------------------------------------ server

Error sendTargetLoginError(authproto::TargetLoginServer& stream, const Error& err) {
  // The failure travels inside the response, so once it is sent the call itself ends without an
  // error.
  auth::TargetLoginServerMessage msg;
  auto* r = msg.mutable_response();
  r->set_return_code(quarv::ERROR);
  if (auto chain = message::BuildErrorChain(err)) *r->mutable_error() = std::move(*chain);
  if (Error send = stream.Send(msg)) return StreamFailure(send);
  return nullptr;
}

AuthServer::AuthServer(Context shutdown_ctx, std::string arrow_token,
                       std::shared_ptr<targetsession::TargetSessionProvider> target_sessions,
                       std::shared_ptr<target::TargetAccess> target_access,
                       CreateSSHConnectionFn create_ssh_connection)
    : shutdown_ctx_(std::move(shutdown_ctx)),
      target_sessions_(std::move(target_sessions)),
      target_access_(std::move(target_access)),
      arrow_token_(std::move(arrow_token)),
      create_ssh_connection_(std::move(create_ssh_connection)) {}

Error AuthServer::GetArrowToken(const Context&, const ::google::protobuf::Empty&, ::auth::ArrowToken* resp) {
  resp->set_value(arrow_token_);
  return nullptr;
}

Error AuthServer::TargetLogin(authproto::TargetLoginServer& stream) {
  if (!target_sessions_ || !target_access_) {
    return sendTargetLoginError(stream, UnknownError("AuthServer is missing required dependencies"));
  }
  auto first = stream.Recv();
  if (!first.ok()) return StreamFailure(first.error());
  if (first->message_case() != auth::TargetLoginClientMessage::kRequest) {
    return sendTargetLoginError(stream,
                                UnknownError("did not receive a TargetLoginRequest message during TargetLogin"));
  }
  const auto& request = first->request();
  auto t = TargetFromProto(request.has_target() ? &request.target() : nullptr);
  if (!t.ok()) return sendTargetLoginError(stream, t.error());
  Log().Debugf("Received TargetLogin request for target: {}", (*t)->String());

  const Context& ctx = stream.context();
  auto lock = target_access_->LockWithCancellation(*t, "target login", ctx);
  // No lock means the wait for the target was cancelled through the call's context.
  if (!lock) return sendTargetLoginError(stream, message::New("engine.common.USER_CANCELED"));

  Error result;
  {
    targetLoginPrompter prompter(stream, shutdown_ctx_, AnswerTimeLimit());
    if (Error err = connectToTarget(ctx, stream, *t, request.create_transient_ssh_connection(), prompter)) {
      result = sendTargetLoginError(stream, err);
    } else {
      auth::TargetLoginServerMessage ok;
      ok.mutable_response()->set_return_code(quarv::SUCCESS);
      if (Error send = stream.Send(ok)) result = StreamFailure(send);
    }
  }  // a receive still waiting ends here, before the target is handed on
  lock->Unlock();
  return result;
}

Error AuthServer::connectToTarget(const Context& ctx, authproto::TargetLoginServer&, const target::TargetPtr& t,
                                  bool transient, targetLoginPrompter& prompter) {
  const conductor::PromptProviders providers = prompter.Providers();
  auto ssh = std::dynamic_pointer_cast<const target::SSHTarget>(t);
  // A transient login only proves that the connection can be made: it is closed at once and no
  // target session is touched. A failed close is logged and the login still succeeds.
  if (transient && ssh) {
    if (!create_ssh_connection_) return UnknownError("no transient SSH connection is available");
    auto conn = create_ssh_connection_(ctx, *ssh, providers);
    if (!conn.ok()) return conn.error();
    if (*conn) {
      if (Error err = (*conn)->Close()) Log().WithError(err).Warn("Failed to close transient SSH connection");
    }
    return nullptr;
  }
  if (transient) {
    Log().Warn(
        "create_transient_ssh_connection option is only supported for SSH targets. Falling back to standard login.");
  }
  auto session = target_sessions_->TargetSession(t);
  if (!session.ok()) return session.error();
  targetsession::ConnectOptions opts;
  // The options share ownership of a copy of the callbacks, which may therefore outlive this call.
  opts.PromptProviders = std::make_shared<const conductor::PromptProviders>(providers);
  auto conn = (*session)->Connect(ctx, {opts});
  if (!conn.ok()) return conn.error();
  return nullptr;
}

namespace testhooks {
// Applies to logins that build their prompter afterwards; one already under way keeps the limit it
// read.
void SetTargetLoginAnswerTimeLimit(std::chrono::milliseconds limit) { answer_limit_override_ms.store(limit.count()); }
}  // namespace testhooks

}  // namespace lumetra::grpcserver
