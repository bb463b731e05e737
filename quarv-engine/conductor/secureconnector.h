#pragma once
// The SSH connector: one SSH connection per hop of an SSH target, the first
// dialled directly, every later one through a tunnel of the hop before;
// host keys checked under each hop's policy; key or password authentication
// with questions to the user through the caller's prompt providers; failed
// dials classified into catalogue messages. The connected chain is an
// SSHClient that runs commands, opens tunnels and an SFTP session on the
// final hop.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/knownhosts.h"
#include "quarv-engine/target/target.h"

namespace lumetra::conductor {

// ---- prompts ----

enum class SecretType : int { SecretTypePassphrase = 0, SecretTypePassword = 1 };

// The question put to the user for a secret.
struct PromptConfig {
  conductor::SecretType SecretType = SecretType::SecretTypePassword;
  std::string Host;
  std::string Username;
  int JumpIndex = 0;   // 0 for a single hop, else the hop's one-based position
  int TotalJumps = 0;
  std::string KeyPath;  // pass-phrase questions only
  int CurrentAttempt = 0;
  int MaxAttempts = 0;
};

// Answers with the secret's bytes; the receiver zeroes them once taken.
using SecretPromptProvider = std::function<Result<std::string>(const PromptConfig&)>;
using HostKeyPromptConfig = ssh::HostKeyPromptConfig;
using FingerprintPromptProvider = ssh::FingerprintPromptProvider;

struct PromptProviders {
  conductor::SecretPromptProvider SecretPromptProvider;
  conductor::FingerprintPromptProvider FingerprintPromptProvider;
};

// ---- dial information ----

// Key-file signers shared by the hops of one connect, so that a key is read
// and its pass phrase asked once.
class signerCache {
 public:
  std::pair<ssh::Signer, bool> lookupSigner(const std::string& path);
  void storeSigner(const std::string& path, ssh::Signer signer);

 private:
  std::mutex mu;
  std::optional<std::map<std::string, ssh::Signer>> entries;
};

struct SSHDialInfo {
  conductor::SecretPromptProvider SecretPromptProvider;
  conductor::FingerprintPromptProvider FingerprintPromptProvider;
  std::string CurrentHost;  // Host of the previous hop; empty for the first
  int HopIndex = 0;
  int TotalHops = 0;
  std::shared_ptr<signerCache> SignerCache;  // none: every dial reads keys anew
};

// ---- clients ----

using SSHClientPtr = std::shared_ptr<ssh::Client>;
using ClientConfig = ssh::ClientConfig;

// A connection made by a tunnel: a connected stream socket owned by the
// holder.
class NetConn {
 public:
  explicit NetConn(int fd) : fd_(fd) {}
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;
  int fd() const { return fd_; }
  // Hands the socket over; the object no longer closes it.
  int Release();

 private:
  int fd_;
};

class SecureClient {
 public:
  virtual ~SecureClient() = default;
  virtual Error Close() = 0;
  virtual conductor::CommandRunner& CommandRunner() = 0;
  virtual Result<std::unique_ptr<NetConn>> Dial(const std::string& network, const std::string& address) = 0;
  virtual Result<std::shared_ptr<ssh::SftpSession>> SFTPClient() = 0;
};

// The connected chain, first hop first.
class SSHClient final : public SecureClient, public conductor::CommandRunner {
 public:
  explicit SSHClient(std::vector<SSHClientPtr> clients) : clients(std::move(clients)) {}
  ~SSHClient() override;
  Error Close() override;
  conductor::CommandRunner& CommandRunner() override { return *this; }
  CommandOutput RunCommand(const std::string& command_line) override;
  Result<std::unique_ptr<NetConn>> Dial(const std::string& network, const std::string& address) override;
  Result<std::shared_ptr<ssh::SftpSession>> SFTPClient() override;

  std::vector<SSHClientPtr> clients;
  std::shared_ptr<ssh::SftpSession> sftpClient;
  std::mutex mu;
};

// Closes from the last hop to the first, skipping absent clients; the first
// error met is returned.
Error closeClients(const std::vector<SSHClientPtr>& clients);

// ---- failure classes ----

enum class FailureKind {
  FailedKnownHosts,
  FailedNet,
  FailedDns,
  FailedTimeout,
  FailedClosed,
  FailedAlgs,
  FailedAuth,
  FailedUnknown,
};
std::string FailureKindName(FailureKind kind);

FailureKind getErrType(const Error& err);
// "key", "password" or "".
std::string authFailureMethod(const Error& err);
Error consolidateDirectErrs(const std::vector<Error>& errs, const std::string& host, int port);
Error consolidateJumpErrs(const std::vector<Error>& errs, const std::string& prev_host, const std::string& host,
                          int port);
bool isUnsupportedAuthErr(const Error& err);

// ---- authentication ----

// Asks for the password of one hop, at most `maxAttempts` times in one dial.
class passwordAuthPrompter {
 public:
  ~passwordAuthPrompter();
  Result<std::string> Password();
  // After a successful connection: forget the secret, count from 0 again.
  void ResetAfterSuccess();
  // After a refused password: forget the secret, keep the count.
  void ResetAfterRefusal();
  bool WillPrompt() const { return shouldPrompt; }
  bool HasPromptsLeft() const { return currentAttempt < maxAttempts; }

  conductor::SecretPromptProvider secretPromptProvider;
  std::string host;
  std::string username;
  int jumpIndex = 0;
  int totalJumps = 0;
  int maxAttempts = 3;
  int currentAttempt = 0;
  bool shouldPrompt = true;
  std::string currentSecret;
};

Result<std::shared_ptr<passwordAuthPrompter>> newPasswordAuthPrompter(const std::string& host,
                                                                      const std::string& username, int jump_index,
                                                                      int max_attempts, const SSHDialInfo& info);
Result<ssh::AuthMethod> passwordAuthFunc(const std::shared_ptr<passwordAuthPrompter>& prompter);
Result<ssh::AuthMethod> keyboardInteractivePasswordAuthFunc(const std::shared_ptr<passwordAuthPrompter>& prompter);
bool isKeyboardInteractivePasswordPrompt(const std::vector<std::string>& questions, const std::vector<bool>& echos);
void logRejectedKeyboardInteractivePrompt(const std::string& name, const std::string& instruction,
                                          const std::vector<std::string>& questions, const std::vector<bool>& echos);

// ---- connector ----

using DialSSHDirectFn =
    std::function<Result<SSHClientPtr>(const Context& ctx, const std::string& address, const ClientConfig& config)>;
using DialSSHViaClientFn = std::function<Result<SSHClientPtr>(const Context& ctx, const SSHClientPtr& previous,
                                                              const std::string& address, const ClientConfig& config)>;
using UserHomeDirFn = std::function<Result<std::string>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

class SecureConnector {
 public:
  std::shared_ptr<const cdf::FileSystem> FS;
  DialSSHDirectFn DialSSHDirect;
  DialSSHViaClientFn DialSSHViaClient;
  UserHomeDirFn UserHomeDir;
  Sleeper Sleep;
  // Bounds the key exchange, each authentication exchange and each channel
  // or SFTP open; the TCP connect has its own 5 s.
  std::chrono::milliseconds StepTimeout{30000};
  // The default sleep: pauses between attempts end early when the connect's
  // context is cancelled.
  bool sleepIsDefault = false;
  void Pause(const Context& ctx, std::chrono::milliseconds d) const;

  Result<std::shared_ptr<SecureClient>> secureConnectWithRetry(const Context& ctx, const target::Target& t,
                                                               const PromptProviders& providers, int retry_count);
  Result<std::shared_ptr<SSHClient>> SSHConnect(const Context& ctx, const target::SSHTarget& t,
                                                const PromptProviders& providers, int retry_count);
  Result<SSHClientPtr> DialSSHWithRetry(const Context& ctx, const target::SSHHostConfig& hop,
                                        const SSHClientPtr& previous, int retry_count, const SSHDialInfo& info);
  Result<SSHClientPtr> dialSSHDirectWithRetry(const Context& ctx, const std::string& host, int port,
                                              const ClientConfig& config, int retry_count,
                                              const std::shared_ptr<passwordAuthPrompter>& prompter);
  Result<SSHClientPtr> dialSSHViaClientWithRetry(const Context& ctx, const SSHClientPtr& previous,
                                                 const std::string& prev_host, const std::string& host, int port,
                                                 const ClientConfig& config, int retry_count,
                                                 const std::shared_ptr<passwordAuthPrompter>& prompter);
  Result<ClientConfig> buildSSHClientConfig(const SSHDialInfo& info,
                                            const std::shared_ptr<passwordAuthPrompter>& prompter,
                                            const target::SSHHostConfig& hop, bool with_auth);
  Result<std::vector<ssh::AuthMethod>> buildAuthMethods(const SSHDialInfo& info,
                                                        const std::shared_ptr<passwordAuthPrompter>& prompter,
                                                        const target::SSHHostConfig& hop);
  Result<ssh::AuthMethod> publicKeyAuthCallback(const SSHDialInfo& info, const target::SSHHostConfig& hop);
  Result<std::string> findKnownHosts(const std::string& private_key_filename);
  Error probePublicKeyAuthSupport(const Context& ctx, const std::string& address, const SSHClientPtr& previous,
                                  const SSHDialInfo& info, const target::SSHHostConfig& hop);
};

// Any argument left empty takes its default: the host's file system, a TCP
// dial with the handshake, the tunnelled dial, the home directory of the
// user (HOME, else the password database) and a plain sleep.
SecureConnector NewSecureConnector(std::shared_ptr<const cdf::FileSystem> fs = nullptr,
                                   DialSSHDirectFn dial_direct = nullptr, DialSSHViaClientFn dial_via = nullptr,
                                   UserHomeDirFn user_home_dir = nullptr, Sleeper sleep = nullptr);

using DialFn = std::function<Result<SSHClientPtr>(const Context& ctx, const ClientConfig& config)>;
std::pair<bool, Error> publicKeyAuthSupported(const ClientConfig* config, const DialFn& dial, const Context& ctx);
std::pair<bool, Error> passwordAuthSupported(const ClientConfig* config, const DialFn& dial, const Context& ctx);
Error probePasswordAuthSupport(const ClientConfig* config, const DialFn& dial, const message::Metadata& metadata,
                               const std::string& failed_key, const std::string& disabled_key, const Context& ctx);

// Connects any kind of target; only SSH targets are supported.
Result<std::shared_ptr<SecureClient>> secureConnectWithRetry(const Context& ctx, const target::Target& t,
                                                             const PromptProviders& providers, int retry_count);

}  // namespace lumetra::conductor
