#include "quarv-cli/service/targetlogin/targetlogin.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-engine/grpcserver/conversion/loginconversion.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::targetlogin {

namespace {

constexpr int kHostKeyAttempts = 3;
constexpr const char* kHostKeyReminder = "Please type 'yes', 'no' or the fingerprint: ";

Error UnknownError(Error cause) { return message::Wrap("common.UNKNOWN_ERROR", std::move(cause)); }
Error UnknownError(const std::string& cause) { return UnknownError(errors::New(cause)); }
Error StreamFailure(Error cause) { return message::Wrap("cli.service.targetlogin.STREAM_FAILURE", std::move(cause)); }
Error PromptFailed(Error cause) { return message::Wrap("cli.service.targetlogin.PROMPT_FAILED", std::move(cause)); }

std::string Trim(std::string_view s) { return std::string(util::TrimUnicodeSpace(s)); }

void Wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// Terminal echo off for as long as the object lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

}  // namespace

// ------------------------------------------------------------------ terminal readers

Result<std::string> PromptSecretWith(const prompt::Streams& streams, const std::string& question) {
  if (!::isatty(streams.In)) {
    auto line = prompt::ReadAnswer(streams.In);
    if (!line.ok()) return line.error();
    return prompt::TrimTrailingCR(std::move(*line));
  }
  prompt::TerminalInput input(streams);
  prompt::WriteAll(streams.Err, question);
  Result<std::string> line = std::string();
  {
    EchoOff quiet(input.fd());
    line = prompt::ReadAnswer(input.fd());
  }
  // The Enter key was not echoed.
  prompt::WriteAll(streams.Err, "\n");
  if (!line.ok()) return line.error();
  return prompt::TrimTrailingCR(std::move(*line));
}

Result<std::string> PromptSecret(const std::string& question) { return PromptSecretWith(prompt::Streams{}, question); }

Result<bool> promptFingerprint(const std::string& question, const std::string& fingerprint,
                               const LineReader& reader) {
  const std::string expected = Trim(fingerprint);
  for (int attempt = 1; attempt <= kHostKeyAttempts; ++attempt) {
    auto line = reader(attempt == 1 ? question : kHostKeyReminder);
    if (!line.ok()) return PromptFailed(line.error());
    const std::string answer = Trim(*line);
    const std::string lower = util::LowerASCII(answer);
    if (lower == "no") return false;
    if (lower == "yes") return true;
    if (!expected.empty() && answer == expected) return true;
  }
  return message::New("cli.service.targetlogin.HOST_KEY_MAX_ATTEMPTS");
}

Result<bool> PromptFingerprint(const std::string& question, const std::string& fingerprint) {
  return promptFingerprint(question, fingerprint,
                           [](const std::string& q) { return prompt::PromptLine(q); });
}

Result<bool> PromptHostKey(const conductor::HostKeyPromptConfig& config) {
  auth::TargetLoginFingerprintPrompt p;
  p.set_host(config.Host);
  p.set_host_key_type(config.HostKeyType);
  p.set_host_key_fingerprint(config.HostKeyFingerprint);
  for (const auto& k : config.KnownAs) p.add_known_as(k);
  auto question = formatFingerprintPrompt(&p);
  if (!question.ok()) return question.error();
  return promptFingerprint(*question, p.host_key_fingerprint(),
                           [](const std::string& q) { return prompt::PromptLine(q); });
}

// ------------------------------------------------------------------ question texts

std::string normalizeHostKeyType(const std::string& type) {
  const std::string t = Trim(type);
  if (t.empty()) return t;
  const std::string l = util::LowerASCII(t);
  if (l == "ssh-rsa" || l == "rsa-sha2-256" || l == "rsa-sha2-512") return "RSA";
  if (l == "ssh-ed25519") return "ED25519";
  if (l == "ecdsa-sha2-nistp256" || l == "ecdsa-sha2-nistp384" || l == "ecdsa-sha2-nistp521") return "ECDSA";
  return t;
}

Result<std::string> formatTargetLoginPrompt(const auth::TargetLoginPrompt* prompt) {
  auto c = grpcserver::ProtoToPromptConfig(prompt);
  if (!c.ok()) return c.error();
  std::string out;
  if (c->CurrentAttempt > 1) out = "Permission denied, please try again.\n";
  switch (c->SecretType) {
    case conductor::SecretType::SecretTypePassword: return out + c->Username + "@" + c->Host + "'s password: ";
    case conductor::SecretType::SecretTypePassphrase: return out + "Enter passphrase for key '" + c->KeyPath + "': ";
  }
  return errors::New("unsupported secret type: " + std::to_string(static_cast<int>(c->SecretType)));
}

Result<std::string> formatFingerprintPrompt(const auth::TargetLoginFingerprintPrompt* prompt) {
  auto c = grpcserver::ProtoToHostKeyPromptConfig(prompt);
  if (!c.ok()) return c.error();
  std::string known;
  if (!c->KnownAs.empty()) {
    std::string names;
    for (size_t i = 0; i < c->KnownAs.size(); ++i) names += (i ? "\n    " : "") + c->KnownAs[i];
    known = "This host key is already known by the following other names/addresses:\n    " + names + "\n";
  }
  const std::string type = normalizeHostKeyType(c->HostKeyType);
  std::string out = "The authenticity of host '" + c->Host + "' can't be established. The ";
  if (!type.empty()) out += type + " ";
  out += "host key fingerprint is " + c->HostKeyFingerprint + ".\n" + known +
         "Are you sure you want to continue connecting and add this host to the list of known hosts "
         "(yes/no/[fingerprint])? ";
  return out;
}

// ------------------------------------------------------------------ exchange

Error handleSecretPrompt(authproto::TargetLoginClient& stream, const auth::TargetLoginPrompt& prompt,
                         const SecretPrompter& ask) {
  auto question = formatTargetLoginPrompt(&prompt);
  if (!question.ok()) return UnknownError(question.error());
  auto secret = ask(*question);
  if (!secret.ok()) {
    // Input that ends after a first answer leaves the answers given, which
    // the engine reports as wrong; only input that gave none is no answer.
    auto m = message::IsMessage(secret.error());
    const bool ended = m && m->Code() == "cli.service.targetlogin.NO_ANSWER";
    if (!(ended && prompt.current_attempt() > 1)) {
      return prompt::IsAnswerRefusal(secret.error()) ? secret.error() : PromptFailed(secret.error());
    }
    secret = std::string();
  }
  auth::TargetLoginClientMessage msg;
  msg.mutable_credentials()->set_secret(*secret);
  Wipe(*secret);
  Error err = stream.Send(msg);
  Wipe(*msg.mutable_credentials()->mutable_secret());
  if (err) return StreamFailure(err);
  return nullptr;
}

Error handleFingerprintPrompt(authproto::TargetLoginClient& stream, const auth::TargetLoginFingerprintPrompt& prompt,
                              const FingerprintPrompter& ask) {
  auto question = formatFingerprintPrompt(&prompt);
  if (!question.ok()) return UnknownError(question.error());
  auto accepted = ask(*question, prompt.host_key_fingerprint());
  if (!accepted.ok()) return accepted.error();
  auth::TargetLoginClientMessage msg;
  msg.mutable_fingerprint_acceptance()->set_accepted(*accepted);
  if (Error err = stream.Send(msg)) return StreamFailure(err);
  return nullptr;
}

Error handleTargetLoginResponse(const auth::TargetLoginResponse& response) {
  switch (response.return_code()) {
    case quarv::SUCCESS: return nullptr;
    case quarv::ERROR: {
      if (response.has_error() && response.error().has_root()) {
        if (Error err = message::ReconstructFromChain(response.error())) return err;
      }
      return UnknownError("target login failed without error details");
    }
    default:
      return UnknownError("unexpected status when logging in to target: " +
                          quarvproto::EnumText(response.return_code()));
  }
}

// ------------------------------------------------------------------ service

Result<AuthHandle> defaultAuthConnector(const std::string& host, int64_t port) {
  auto conn = client::AuthenticateWithAuthService(host, port);
  if (!conn.ok()) return conn.error();
  AuthHandle h;
  h.Client = std::make_shared<authproto::AuthClient>(conn->auth);
  auto channel = std::make_shared<std::shared_ptr<rpc::ClientConn>>(conn->conn);
  h.Close = [channel] { channel->reset(); };
  return h;
}

Result<std::pair<std::string, int64_t>> defaultDaemonFinder(const Context& ctx) {
  auto d = daemonstate::FindRunningDaemon(ctx);
  if (!d.ok()) return d.error();
  return std::make_pair(d->Host, d->ServerPort);
}

targetLoginService::targetLoginService()
    : promptSecret([](const std::string& q) { return PromptSecret(q); }),
      promptFingerprint([](const std::string& q, const std::string& f) { return PromptFingerprint(q, f); }) {}

std::shared_ptr<TargetLoginService> NewTargetLoginService() { return std::make_shared<targetLoginService>(); }

Error targetLoginService::LoginToTarget(const Context& ctx, const target::TargetPtr& target,
                                        const grpcserver::GrpcServerConfig& server) {
  if (!authConnector || !promptSecret || !promptFingerprint) {
    return UnknownError("TargetLoginService is missing required dependencies");
  }
  std::string host = server.Host;
  int64_t port = server.Port;
  if (port == 0) {
    if (!findDaemon) return UnknownError("TargetLoginService is missing required dependencies");
    auto running = findDaemon(ctx);
    if (!running.ok()) return running.error();
    host = running->first;
    port = running->second;
  }
  auto handle = authConnector(host, port);
  if (!handle.ok()) return handle.error();
  struct Closer {
    std::function<void()> fn;
    ~Closer() {
      if (fn) fn();
    }
  } closer{handle->Close};

  rpc::CallOptions opts;
  opts.compression = "identity";
  auto opened = handle->Client->TargetLogin(ctx, opts);
  if (!opened.ok()) return StreamFailure(opened.error());
  std::shared_ptr<authproto::TargetLoginClient> stream = *opened;
  struct SendCloser {
    std::shared_ptr<authproto::TargetLoginClient> s;
    ~SendCloser() { (void)s->CloseSend(); }
  } send_closer{stream};

  auth::TargetLoginClientMessage req;
  if (auto msg = grpcserver::TargetToProto(target)) *req.mutable_request()->mutable_target() = std::move(*msg);
  else req.mutable_request();
  if (Error err = stream->Send(req)) {
    // A broken stream says why on the receiving side.
    auto why = stream->Recv();
    return StreamFailure(why.ok() ? err : why.error());
  }

  for (;;) {
    auto got = stream->Recv();
    if (!got.ok()) {
      Error err = message::FromGRPCStatus(got.error());
      if (message::IsMessage(err)) return err;
      return StreamFailure(got.error());
    }
    switch (got->message_case()) {
      case auth::TargetLoginServerMessage::kPrompt:
        if (Error err = handleSecretPrompt(*stream, got->prompt(), promptSecret)) return err;
        break;
      case auth::TargetLoginServerMessage::kFingerprintPrompt:
        if (Error err = handleFingerprintPrompt(*stream, got->fingerprint_prompt(), promptFingerprint)) return err;
        break;
      case auth::TargetLoginServerMessage::kResponse: return handleTargetLoginResponse(got->response());
      default: return UnknownError("unexpected message type received during target login");
    }
  }
}

}  // namespace lumetra::targetlogin
