#pragma once
// The command line's login of the engine to a target. Before a command asks
// the daemon to work with a target it opens the TargetLogin stream of
// auth.Auth; while the daemon connects, each question it cannot answer
// itself (a password, a key passphrase, the acceptance of an unknown host
// key) is put to the person at the terminal in the wording an OpenSSH user
// knows, and the answer is sent back. A successful login leaves the daemon's
// session of the target connected, so later calls need no questions.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/authproto/auth_service.h"
#include "quarv-cli/service/prompt/prompt.h"
#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"
#include "quarv-engine/target/target.h"

namespace lumetra::targetlogin {

// What commands depend on.
class TargetLoginService {
 public:
  virtual ~TargetLoginService() = default;
  virtual Error LoginToTarget(const Context& ctx, const target::TargetPtr& target,
                              const grpcserver::GrpcServerConfig& server) = 0;
};

// An auth.Auth client of the daemon at (host, port) and the closer of its
// connection.
struct AuthHandle {
  std::shared_ptr<authproto::AuthClient> Client;
  std::function<void()> Close;
};
using AuthConnector = std::function<Result<AuthHandle>(const std::string& host, int64_t port)>;
// (question) to the secret's bytes.
using SecretPrompter = std::function<Result<std::string>(const std::string& question)>;
// (question, expected fingerprint) to accepted.
using FingerprintPrompter = std::function<Result<bool>(const std::string& question, const std::string& fingerprint)>;
// (question) to one answer line.
using LineReader = std::function<Result<std::string>(const std::string& question)>;
// The host and port of the running daemon.
using DaemonFinder = std::function<Result<std::pair<std::string, int64_t>>(const Context& ctx)>;

// The daemon's auth service through the command line's client connection.
Result<AuthHandle> defaultAuthConnector(const std::string& host, int64_t port);
// The running daemon as its record names it.
Result<std::pair<std::string, int64_t>> defaultDaemonFinder(const Context& ctx);

class targetLoginService final : public TargetLoginService {
 public:
  AuthConnector authConnector = defaultAuthConnector;
  SecretPrompter promptSecret;
  FingerprintPrompter promptFingerprint;
  DaemonFinder findDaemon = defaultDaemonFinder;

  targetLoginService();
  Error LoginToTarget(const Context& ctx, const target::TargetPtr& target,
                      const grpcserver::GrpcServerConfig& server) override;
};

// The service with the terminal defaults, as commands get it.
std::shared_ptr<TargetLoginService> NewTargetLoginService();

// The default secret reader: at a terminal the question goes to standard
// error and the secret is read without echo; with input redirected no
// question is written and one line is read (carriage returns at its end
// dropped), leaving the rest of the input unread.
Result<std::string> PromptSecret(const std::string& question);
Result<std::string> PromptSecretWith(const prompt::Streams& streams, const std::string& question);

// The default host-key reader: promptFingerprint over PromptLine. The
// question is shown also when input is redirected: a host key is never
// accepted unseen.
Result<bool> PromptFingerprint(const std::string& question, const std::string& fingerprint);

// At most three answers: "yes" (any letter case, surrounding blanks
// ignored) or the exact fingerprint accepts, "no" rejects; the second and
// third questions are the short reminder.
// cli.service.targetlogin.PROMPT_FAILED when reading fails,
// cli.service.targetlogin.HOST_KEY_MAX_ATTEMPTS after three unusable
// answers.
Result<bool> promptFingerprint(const std::string& question, const std::string& fingerprint, const LineReader& reader);

// For SSH connections the command line opens itself.
Result<bool> PromptHostKey(const conductor::HostKeyPromptConfig& config);

// The question texts.
Result<std::string> formatTargetLoginPrompt(const auth::TargetLoginPrompt* prompt);
Result<std::string> formatFingerprintPrompt(const auth::TargetLoginFingerprintPrompt* prompt);
// "RSA", "ED25519" or "ECDSA" for the usual key type names, the trimmed text
// otherwise.
std::string normalizeHostKeyType(const std::string& type);

// The three steps of the exchange.
Error handleSecretPrompt(authproto::TargetLoginClient& stream, const auth::TargetLoginPrompt& prompt,
                         const SecretPrompter& ask);
Error handleFingerprintPrompt(authproto::TargetLoginClient& stream, const auth::TargetLoginFingerprintPrompt& prompt,
                              const FingerprintPrompter& ask);
Error handleTargetLoginResponse(const auth::TargetLoginResponse& response);

}  // namespace lumetra::targetlogin
