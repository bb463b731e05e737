#include "quarv-engine/conductor/secureconnector.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/keys.h"
#include "quarv-engine/util/text.h"

namespace lumetra::conductor {
namespace {

void ZeroString(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

message::Message Msg(const std::string& key, const Error& cause, const message::Metadata& md) {
  auto m = message::New(key);
  if (cause) m = message::WithCause(m, cause);
  return message::WithMetadata(m, md);
}

Error Unknown(const std::string& cause) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause)); }

// The exit status of a remote command.
class SSHExitError final : public ErrorValue, public ExitCoder {
 public:
  explicit SSHExitError(int status) : status_(status) {}
  std::string Text() const override {
    if (status_ < 0) return "wait: remote command exited without exit status or exit signal";
    return "Process exited with status " + std::to_string(status_);
  }
  int ExitStatus() const override { return status_; }

 private:
  int status_;
};

ssh::HostKeyPolicy PolicyOf(target::HostKeyPolicy p) { return static_cast<ssh::HostKeyPolicy>(static_cast<int>(p)); }

std::string Address(const std::string& host, int port) { return host + ":" + std::to_string(port); }

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

const Error& PublicKeyMarker() {
  static const Error& e = errors::Immortal(errors::New("ssh public key auth supported"));
  return e;
}
const Error& PasswordMarker() {
  static const Error& e = errors::Immortal(errors::New("ssh password auth supported"));
  return e;
}
const Error& KeyboardInteractiveMarker() {
  static const Error& e = errors::Immortal(errors::New("ssh keyboard-interactive password auth supported"));
  return e;
}
const Error& UnsupportedPromptError() {
  static const Error& e = errors::Immortal(errors::New("unsupported ssh keyboard-interactive password prompt"));
  return e;
}

// A probe's configuration: any host key accepted, only the given methods.
ClientConfig ProbeConfig(const ClientConfig& base, std::vector<ssh::AuthMethod> methods) {
  ClientConfig c = base;
  c.HostKeyCallback = nullptr;
  c.Auth = std::move(methods);
  return c;
}

}  // namespace

// ---- signer cache ----

std::pair<ssh::Signer, bool> signerCache::lookupSigner(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu);
  if (!entries) return {nullptr, false};
  auto it = entries->find(path);
  if (it == entries->end()) return {nullptr, false};
  return {it->second, true};
}

void signerCache::storeSigner(const std::string& path, ssh::Signer signer) {
  std::lock_guard<std::mutex> lk(mu);
  if (!entries) entries.emplace();
  (*entries)[path] = std::move(signer);
}

// ---- clients ----

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
}

int NetConn::Release() { return std::exchange(fd_, -1); }

SSHClient::~SSHClient() { Close(); }

Error SSHClient::Close() {
  {
    std::lock_guard<std::mutex> lk(mu);
    sftpClient.reset();
  }
  return closeClients(clients);
}

CommandOutput SSHClient::RunCommand(const std::string& command_line) {
  if (clients.empty() || !clients.back()) return {"", "", errors::New("no SSH connection available")};
  auto r = clients.back()->Exec(command_line);
  if (!r.ok()) return {"", "", errors::Wrap("failed to create SSH session", r.error())};
  if (r->RunError || r->ExitStatus != 0) {
    Error cause = r->RunError ? r->RunError : Error(std::make_shared<SSHExitError>(r->ExitStatus));
    return {r->Stdout, r->Stderr, errors::Wrap("failed to run command (" + command_line + ")", cause)};
  }
  return {r->Stdout, r->Stderr, nullptr};
}

Result<std::unique_ptr<NetConn>> SSHClient::Dial(const std::string& network, const std::string& address) {
  if (clients.empty() || !clients.back()) return errors::New("no SSH connection available");
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return errors::New("ssh: unsupported network " + network);
  }
  std::string host;
  int port = 0;
  if (!ssh::SplitHostPort(address, &host, &port)) return errors::New("address " + address + ": missing port");
  auto fd = clients.back()->OpenTunnel(host, port);
  if (!fd.ok()) return fd.error();
  return std::make_unique<NetConn>(*fd);
}

Result<std::shared_ptr<ssh::SftpSession>> SSHClient::SFTPClient() {
  std::lock_guard<std::mutex> lk(mu);
  if (sftpClient) return sftpClient;
  if (clients.empty() || !clients.back()) return errors::New("no SSH connection available");
  auto s = clients.back()->OpenSftp();
  if (!s.ok()) return s.error();
  sftpClient = *s;
  return sftpClient;
}

Error closeClients(const std::vector<SSHClientPtr>& clients) {
  Error first;
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    if (!*it) continue;
    Error e = (*it)->Close();
    if (e && !first) first = e;
  }
  return first;
}

// ---- failure classes ----

std::string FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::FailedKnownHosts: return "FailedKnownHosts";
    case FailureKind::FailedNet: return "FailedNet";
    case FailureKind::FailedDns: return "FailedDns";
    case FailureKind::FailedTimeout: return "FailedTimeout";
    case FailureKind::FailedClosed: return "FailedClosed";
    case FailureKind::FailedAlgs: return "FailedAlgs";
    case FailureKind::FailedAuth: return "FailedAuth";
    case FailureKind::FailedUnknown: return "FailedUnknown";
  }
  return "FailedUnknown";
}

FailureKind getErrType(const Error& err) {
  if (!err) return FailureKind::FailedUnknown;
  if (message::IsMessage(err)) return FailureKind::FailedKnownHosts;
  const std::string text = err->Text();
  auto net = errors::As<ssh::NetOpError>(err);
  if ((net && net->Errno == ENETUNREACH) || Contains(text, "connect: network is unreachable")) {
    return FailureKind::FailedNet;
  }
  // A jump host that cannot resolve the next hop reports the resolver's
  // words: "Name or service not known", or without a name server
  // "Temporary failure in name resolution".
  if (errors::As<ssh::DNSError>(err) || Contains(text, "ssh: rejected: connect failed (Name or service not known)") ||
      Contains(text, "ssh: rejected: connect failed (Temporary failure in name resolution)") ||
      Contains(text, "ssh: rejected: connect failed (No address associated with hostname)")) {
    return FailureKind::FailedDns;
  }
  if (errors::Is(err, errors::DeadlineExceeded())) return FailureKind::FailedTimeout;
  if ((net && net->Errno == ECONNRESET) || errors::As<ssh::ClosedError>(err)) return FailureKind::FailedClosed;
  if (net) return net->Timeout ? FailureKind::FailedTimeout : FailureKind::FailedUnknown;
  if (errors::As<ssh::AlgorithmError>(err)) return FailureKind::FailedAlgs;
  if (Contains(text, "ssh: unable to authenticate")) return FailureKind::FailedAuth;
  return FailureKind::FailedUnknown;
}

std::string authFailureMethod(const Error& err) {
  if (!err) return "";
  if (auto m = message::IsMessage(err)) {
    const std::string code = m->Code();
    if (code == "engine.conductor.ssh.PASSWORD_INCORRECT" || code == "engine.conductor.ssh.DIRECT_CONN_FAILED_PASSWORD_AUTH" ||
        code == "engine.conductor.ssh.JUMP_CONN_FAILED_PASSWORD_AUTH") {
      return "password";
    }
    if (code == "engine.conductor.ssh.DIRECT_CONN_FAILED_KEY_AUTH" || code == "engine.conductor.ssh.JUMP_CONN_FAILED_KEY_AUTH" ||
        code == "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE" ||
        code == "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE_FOR_TARGET") {
      return "key";
    }
  }
  const std::string t = err->Text();
  if (Contains(t, "attempted methods [password]") || Contains(t, "attempted methods [password,") ||
      Contains(t, "attempted methods [keyboard-interactive]") || Contains(t, "attempted methods [keyboard-interactive,")) {
    return "password";
  }
  if (Contains(t, "attempted methods [publickey]") || Contains(t, "attempted methods [publickey,")) return "key";
  const bool pw = Contains(t, "password"), ki = Contains(t, "keyboard-interactive"), pk = Contains(t, "publickey");
  if ((pw && !pk) || (ki && !pk)) return "password";
  if (pk && !pw) return "key";
  return "";
}

namespace {

struct ConsolidateKeys {
  const char* dns;
  const char* net;
  const char* algs;
  const char* key_auth;
  const char* password_auth;
  const char* closed;
  const char* timeout;
  const char* unknown;
  const char* host_algs;
  const char* local_algs;
  const char* address;
  const char* port;
  const char* unknown_method;
};

Error Consolidate(const std::vector<Error>& errs, message::Metadata md, const std::string& host, int port,
                  const ConsolidateKeys& k) {
  if (errs.empty()) return nullptr;
  const Error& last = errs.back();
  switch (getErrType(last)) {
    case FailureKind::FailedDns: return Msg(k.dns, last, md);
    case FailureKind::FailedNet: return Msg(k.net, last, md);
    case FailureKind::FailedAlgs: {
      auto a = errors::As<ssh::AlgorithmError>(last);
      if (!a) return Msg(k.unknown, last, md);
      md[k.host_algs] = util::DisplayErrorStringSlice(a->Server);
      md[k.local_algs] = util::DisplayErrorStringSlice(a->Client);
      return Msg(k.algs, last, md);
    }
    case FailureKind::FailedAuth: {
      std::string how = authFailureMethod(last);
      if (how == "key") return Msg(k.key_auth, last, md);
      if (how == "password") return Msg(k.password_auth, last, md);
      return Unknown(k.unknown_method);
    }
    case FailureKind::FailedClosed: return Msg(k.closed, last, md);
    case FailureKind::FailedTimeout:
      md[k.address] = Address(host, port);
      md[k.port] = std::to_string(port);
      return Msg(k.timeout, last, md);
    case FailureKind::FailedKnownHosts: return message::IsMessage(last);
    case FailureKind::FailedUnknown: break;
  }
  return Msg(k.unknown, last, md);
}

}  // namespace

Error consolidateDirectErrs(const std::vector<Error>& errs, const std::string& host, int port) {
  static const ConsolidateKeys k{"engine.conductor.ssh.DIRECT_CONN_FAILED_DNS",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_NET",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_ALGS",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_KEY_AUTH",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_PASSWORD_AUTH",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_CLOSED",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_TIMEOUT",
                                 "engine.conductor.ssh.DIRECT_CONN_FAILED_UNKNOWN",
                                 "hostAlgs",
                                 "localAlgs",
                                 "address",
                                 "portNum",
                                 "failed to authenticate to target via SSH, auth method unknown"};
  return Consolidate(errs, {{"hostName", host}}, host, port, k);
}

Error consolidateJumpErrs(const std::vector<Error>& errs, const std::string& prev_host, const std::string& host,
                          int port) {
  static const ConsolidateKeys k{"engine.conductor.ssh.JUMP_CONN_FAILED_DNS",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_NET",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_ALGS",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_KEY_AUTH",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_PASSWORD_AUTH",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_CLOSED",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_TIMEOUT",
                                 "engine.conductor.ssh.JUMP_CONN_FAILED_UNKNOWN",
                                 "nextHostAlgs",
                                 "prevHostAlgs",
                                 "nextAddress",
                                 "nextPort",
                                 "failed to authenticate to jump via SSH, auth method unknown"};
  return Consolidate(errs, {{"nextHost", host}, {"prevHost", prev_host}, {"hostName", host}}, host, port, k);
}

bool isUnsupportedAuthErr(const Error& err) { return err && Contains(err->Text(), "no supported methods remain"); }

// ---- password prompter ----

passwordAuthPrompter::~passwordAuthPrompter() { ZeroString(currentSecret); }

Result<std::string> passwordAuthPrompter::Password() {
  if (!shouldPrompt) return currentSecret;
  if (currentAttempt < maxAttempts) {
    PromptConfig q;
    q.SecretType = SecretType::SecretTypePassword;
    q.Host = host;
    q.Username = username;
    q.JumpIndex = jumpIndex;
    q.TotalJumps = totalJumps;
    q.CurrentAttempt = currentAttempt + 1;
    q.MaxAttempts = maxAttempts;
    auto answer = secretPromptProvider(q);
    if (!answer.ok()) return Error(message::WithCause(message::New("cli.service.targetlogin.PROMPT_FAILED"), answer.error()));
    ZeroString(currentSecret);
    currentSecret = *answer;
    ZeroString(*answer);
    ++currentAttempt;
    shouldPrompt = false;
    return currentSecret;
  }
  return Error(message::WithMetadata(message::New("engine.conductor.ssh.PASSWORD_INCORRECT"),
                                     {{"host", host},
                                      {"jumpIndex", std::to_string(jumpIndex)},
                                      {"maxAttempts", std::to_string(maxAttempts)}}));
}

void passwordAuthPrompter::ResetAfterSuccess() {
  ZeroString(currentSecret);
  currentAttempt = 0;
  shouldPrompt = true;
}

void passwordAuthPrompter::ResetAfterRefusal() {
  ZeroString(currentSecret);
  shouldPrompt = true;
}

Result<std::shared_ptr<passwordAuthPrompter>> newPasswordAuthPrompter(const std::string& host,
                                                                      const std::string& username, int jump_index,
                                                                      int max_attempts, const SSHDialInfo& info) {
  if (!info.SecretPromptProvider) return Unknown("no prompt provider available for password authentication");
  auto p = std::make_shared<passwordAuthPrompter>();
  p->secretPromptProvider = info.SecretPromptProvider;
  p->host = host;
  p->username = username;
  p->jumpIndex = jump_index;
  p->totalJumps = info.TotalHops;
  p->maxAttempts = max_attempts;
  return p;
}

Result<ssh::AuthMethod> passwordAuthFunc(const std::shared_ptr<passwordAuthPrompter>& prompter) {
  if (!prompter) return Unknown("password prompter not provided for password authentication");
  ssh::AuthMethod m;
  m.kind = ssh::AuthMethod::Kind::Password;
  m.Password = [prompter]() { return prompter->Password(); };
  return m;
}

bool isKeyboardInteractivePasswordPrompt(const std::vector<std::string>& questions, const std::vector<bool>& echos) {
  if (questions.size() != 1 || echos.size() != 1 || echos[0]) return false;
  std::string q = questions[0];
  size_t b = q.find_first_not_of(" \t\r\n\f\v");
  size_t e = q.find_last_not_of(" \t\r\n\f\v");
  q = b == std::string::npos ? "" : q.substr(b, e - b + 1);
  for (auto& c : q) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!Contains(q, "password") || Contains(q, "one-time password") || Contains(q, "one time password")) return false;
  std::vector<std::string> words;
  std::string cur;
  for (char c : q) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(cur);
  static const std::vector<std::string> kMarkers = {"new",    "old",    "otp",     "code",    "again",
                                                     "token",  "change", "repeat",  "retype",  "confirm",
                                                     "current", "expired", "verification"};
  auto marker = [](const std::string& w) { return std::find(kMarkers.begin(), kMarkers.end(), w) != kMarkers.end(); };
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "password") continue;
    if (i > 0 && marker(words[i - 1])) return false;
    if (i + 1 < words.size() && marker(words[i + 1])) return false;
  }
  return true;
}

void logRejectedKeyboardInteractivePrompt(const std::string& name, const std::string& instruction,
                                          const std::vector<std::string>& questions, const std::vector<bool>& echos) {
  nlohmann::ordered_json qs = questions;
  nlohmann::ordered_json es = nlohmann::ordered_json::array();
  for (bool e : echos) es.push_back(e);
  logging::ProcessLogger()
      ->WithFields({{"name", name}, {"instruction", instruction}, {"questions", qs}, {"echos", es}})
      .Info("Rejected unsupported SSH keyboard-interactive password prompt");
}

namespace {

Result<std::vector<std::string>> PasswordChallenge(const std::shared_ptr<passwordAuthPrompter>& prompter,
                                                   const std::string& name, const std::string& instruction,
                                                   const std::vector<std::string>& questions,
                                                   const std::vector<bool>& echos) {
  if (questions.empty() && echos.empty()) return std::vector<std::string>{};
  if (isKeyboardInteractivePasswordPrompt(questions, echos)) {
    auto pw = prompter->Password();
    if (!pw.ok()) return pw.error();
    return std::vector<std::string>{*pw};
  }
  logRejectedKeyboardInteractivePrompt(name, instruction, questions, echos);
  return UnsupportedPromptError();
}

}  // namespace

Result<ssh::AuthMethod> keyboardInteractivePasswordAuthFunc(const std::shared_ptr<passwordAuthPrompter>& prompter) {
  if (!prompter) return Unknown("password prompter not provided for keyboard-interactive password authentication");
  ssh::AuthMethod m;
  m.kind = ssh::AuthMethod::Kind::KeyboardInteractive;
  m.Challenge = [prompter](const std::string& name, const std::string& instruction,
                           const std::vector<std::string>& questions, const std::vector<bool>& echos) {
    return PasswordChallenge(prompter, name, instruction, questions, echos);
  };
  return m;
}

// ---- capability probes ----

std::pair<bool, Error> publicKeyAuthSupported(const ClientConfig* config, const DialFn& dial, const Context& ctx) {
  if (config == nullptr) return {false, errors::New("missing SSH client config for public key auth probe")};
  ssh::AuthMethod m;
  m.kind = ssh::AuthMethod::Kind::PublicKey;
  m.Signers = []() -> Result<std::vector<ssh::Signer>> { return PublicKeyMarker(); };
  auto c = dial(ctx, ProbeConfig(*config, {m}));
  if (c.ok()) {
    if (*c) (*c)->Close();
    return {true, nullptr};
  }
  Error err = c.error();
  if (message::IsMessage(err)) return {false, err};
  if (errors::Is(err, PublicKeyMarker())) return {true, nullptr};
  if (isUnsupportedAuthErr(err)) return {false, nullptr};
  return {true, nullptr};
}

std::pair<bool, Error> passwordAuthSupported(const ClientConfig* config, const DialFn& dial, const Context& ctx) {
  if (config == nullptr) return {false, errors::New("missing SSH client config for password auth probe")};
  auto asked = std::make_shared<bool>(false);
  ssh::AuthMethod pw;
  pw.kind = ssh::AuthMethod::Kind::Password;
  pw.Password = [asked]() -> Result<std::string> {
    *asked = true;
    return PasswordMarker();
  };
  ssh::AuthMethod ki;
  ki.kind = ssh::AuthMethod::Kind::KeyboardInteractive;
  ki.Challenge = [asked](const std::string& name, const std::string& instruction,
                         const std::vector<std::string>& questions,
                         const std::vector<bool>& echos) -> Result<std::vector<std::string>> {
    if (questions.empty() && echos.empty()) return std::vector<std::string>{};
    if (isKeyboardInteractivePasswordPrompt(questions, echos)) {
      *asked = true;
      return KeyboardInteractiveMarker();
    }
    logRejectedKeyboardInteractivePrompt(name, instruction, questions, echos);
    return UnsupportedPromptError();
  };
  auto c = dial(ctx, ProbeConfig(*config, {pw, ki}));
  if (c.ok()) {
    if (*c) (*c)->Close();
    return {true, nullptr};
  }
  Error err = c.error();
  if (*asked) return {true, nullptr};
  if (message::IsMessage(err)) return {false, err};
  if (errors::Is(err, KeyboardInteractiveMarker())) return {true, nullptr};
  if (errors::Is(err, UnsupportedPromptError()) || isUnsupportedAuthErr(err)) return {false, nullptr};
  return {true, nullptr};
}

Error probePasswordAuthSupport(const ClientConfig* config, const DialFn& dial, const message::Metadata& metadata,
                               const std::string& failed_key, const std::string& disabled_key, const Context& ctx) {
  auto [ok, err] = passwordAuthSupported(config, dial, ctx);
  if (err) {
    if (auto m = message::IsMessage(err)) return message::WithMetadata(m, metadata);
    return Msg(failed_key, err, metadata);
  }
  if (!ok) return Msg(disabled_key, errors::New("ssh password authentication not offered by remote host"), metadata);
  return nullptr;
}

Error SecureConnector::probePublicKeyAuthSupport(const Context& ctx, const std::string& address,
                                                 const SSHClientPtr& previous, const SSHDialInfo& info,
                                                 const target::SSHHostConfig& hop) {
  auto config = buildSSHClientConfig(info, nullptr, hop, false);
  if (!config.ok()) return config.error();
  DialFn dial;
  message::Metadata md = {{"hostName", hop.Host}};
  std::string failed = "engine.conductor.ssh.DIRECT_CONN_FAILED_KEY_AUTH";
  std::string disabled = "engine.conductor.ssh.DIRECT_CONN_KEY_AUTH_DISABLED";
  if (previous) {
    dial = [this, previous, address](const Context& c, const ClientConfig& cfg) {
      return DialSSHViaClient(c, previous, address, cfg);
    };
    md = {{"nextHost", hop.Host}, {"prevHost", info.CurrentHost}, {"hostName", hop.Host}};
    failed = "engine.conductor.ssh.JUMP_CONN_FAILED_KEY_AUTH";
    disabled = "engine.conductor.ssh.JUMP_CONN_KEY_AUTH_DISABLED";
  } else {
    dial = [this, address](const Context& c, const ClientConfig& cfg) { return DialSSHDirect(c, address, cfg); };
  }
  auto [ok, err] = publicKeyAuthSupported(&*config, dial, ctx);
  if (err) return Msg(failed, err, md);
  if (!ok) return Msg(disabled, errors::New("ssh public key authentication not offered by remote host"), md);
  return nullptr;
}

// ---- configuration and authentication ----

Result<std::string> SecureConnector::findKnownHosts(const std::string& private_key_filename) {
  std::optional<std::string> home;
  if (UserHomeDir) {
    auto h = UserHomeDir();
    if (h.ok() && !h->empty()) home = *h;
  }
  return ssh::FindKnownHosts(private_key_filename, home);
}

Result<ssh::AuthMethod> SecureConnector::publicKeyAuthCallback(const SSHDialInfo& info,
                                                               const target::SSHHostConfig& hop) {
  const bool final_hop = info.HopIndex + 1 == info.TotalHops;
  message::Metadata hop_md = {{final_hop ? "target" : "jumpNode", hop.DisplayString()}};
  std::vector<std::string> paths;
  if (!hop.PrivateKeyFilename.empty()) {
    paths.push_back(hop.PrivateKeyFilename);
  } else {
    for (const auto& k : ssh::ListHostPrivateKeys(*FS)) {
      if (!k.HasPassphrase) paths.push_back(k.Path);
    }
  }
  if (paths.empty()) {
    auto md = hop_md;
    md["keyPaths"] = util::DisplayErrorStringSlice(paths);
    md["keyDirs"] = util::DisplayErrorStringSlice(ssh::GetPrivateKeySearchDirs());
    return Error(Msg("engine.conductor.ssh.NO_VALID_KEYS", nullptr, md));
  }
  const int jump_index = info.TotalHops < 2 ? 0 : info.HopIndex + 1;
  auto fs = FS;
  auto sleep = Sleep;
  ssh::AuthMethod m;
  m.kind = ssh::AuthMethod::Kind::PublicKey;
  m.Signers = [info, hop, hop_md, paths, fs, sleep, final_hop,
               jump_index]() -> Result<std::vector<ssh::Signer>> {
    std::vector<ssh::Signer> out;
    for (const auto& path : paths) {
      auto md = hop_md;
      md["path"] = path;
      if (info.SignerCache) {
        auto [s, found] = info.SignerCache->lookupSigner(path);
        if (found) {
          out.push_back(s);
          continue;
        }
      }
      auto data = fs->ReadFile(path, ssh::kMaxKeyFileSize);
      if (!data.ok()) {
        return Error(Msg(final_hop ? "engine.conductor.ssh.KEY_FILE_NOT_READABLE_FOR_TARGET"
                                   : "engine.conductor.ssh.KEY_FILE_NOT_READABLE",
                         data.error(), md));
      }
      std::string content = std::move(data).value();
      struct Wipe {
        std::string& s;
        ~Wipe() { ZeroString(s); }
      } wipe{content};
      ssh::Signer signer;
      if (ssh::NeedsPassphrase(content)) {
        Error parse_err = errors::New(ssh::kPassphraseMissing);
        if (!info.SecretPromptProvider) {
          return Error(Msg(final_hop ? "engine.conductor.ssh.KEY_FILE_NOT_PARSABLE_FOR_TARGET"
                                     : "engine.conductor.ssh.KEY_FILE_NOT_PARSABLE",
                           parse_err, md));
        }
        for (int attempt = 1; attempt <= 3 && !signer; ++attempt) {
          PromptConfig q;
          q.SecretType = SecretType::SecretTypePassphrase;
          q.Host = hop.Host;
          q.Username = hop.Username;
          q.JumpIndex = jump_index;
          q.TotalJumps = info.TotalHops;
          q.KeyPath = path;
          q.CurrentAttempt = attempt;
          q.MaxAttempts = 3;
          auto answer = info.SecretPromptProvider(q);
          if (!answer.ok()) {
            return Error(Msg("cli.service.targetlogin.PROMPT_FAILED", answer.error(), md));
          }
          std::string phrase = std::move(answer).value();
          auto parsed = phrase.empty() ? Result<ssh::Signer>(errors::New("x509: decryption password incorrect"))
                                       : ssh::ParsePrivateKey(content, phrase);
          ZeroString(phrase);
          if (parsed.ok()) {
            signer = *parsed;
            break;
          }
          parse_err = parsed.error();
          if (attempt < 3 && sleep) sleep(std::chrono::seconds(attempt));
        }
        if (!signer) {
          return Error(Msg(final_hop ? "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE_FOR_TARGET"
                                     : "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE",
                           parse_err, md));
        }
      } else {
        auto parsed = ssh::ParsePrivateKey(content, "");
        if (!parsed.ok()) {
          return Error(Msg(final_hop ? "engine.conductor.ssh.KEY_FILE_NOT_PARSABLE_FOR_TARGET"
                                     : "engine.conductor.ssh.KEY_FILE_NOT_PARSABLE",
                           parsed.error(), md));
        }
        signer = *parsed;
      }
      if (info.SignerCache) info.SignerCache->storeSigner(path, signer);
      out.push_back(signer);
    }
    return out;
  };
  return m;
}

Result<std::vector<ssh::AuthMethod>> SecureConnector::buildAuthMethods(
    const SSHDialInfo& info, const std::shared_ptr<passwordAuthPrompter>& prompter, const target::SSHHostConfig& hop) {
  if (hop.AuthMethod == target::SSHAuthMethod::Password) {
    auto pw = passwordAuthFunc(prompter);
    if (!pw.ok()) return pw.error();
    auto ki = keyboardInteractivePasswordAuthFunc(prompter);
    if (!ki.ok()) return ki.error();
    return std::vector<ssh::AuthMethod>{*pw, *ki};
  }
  auto pk = publicKeyAuthCallback(info, hop);
  if (!pk.ok()) return pk.error();
  return std::vector<ssh::AuthMethod>{*pk};
}

Result<ClientConfig> SecureConnector::buildSSHClientConfig(const SSHDialInfo& info,
                                                           const std::shared_ptr<passwordAuthPrompter>& prompter,
                                                           const target::SSHHostConfig& hop, bool with_auth) {
  std::string kh;
  if (hop.HostKeyPolicy != target::HostKeyPolicy::Ignore) {
    auto found = findKnownHosts(hop.PrivateKeyFilename);
    if (!found.ok()) return found.error();
    kh = *found;
  }
  auto cb = ssh::HostKeyCallback(PolicyOf(hop.HostKeyPolicy), kh, info.FingerprintPromptProvider, hop.Host);
  if (!cb.ok()) return cb.error();
  ClientConfig c;
  c.User = hop.Username;
  c.Timeout = std::chrono::seconds(5);
  c.StepTimeout = StepTimeout;
  c.HostKeyCallback = *cb;
  c.HostKeyAlgorithms = ssh::HostKeyAlgorithmsForKnownHost(kh, hop.Host, hop.Port);
  if (with_auth) {
    auto methods = buildAuthMethods(info, prompter, hop);
    if (!methods.ok()) return methods.error();
    c.Auth = std::move(methods).value();
  }
  return c;
}

// ---- dialling ----

void SecureConnector::Pause(const Context& ctx, std::chrono::milliseconds d) const {
  if (sleepIsDefault) {
    ctx.WaitFor(d);
  } else if (Sleep) {
    Sleep(d);
  }
}

namespace {

// Dials until an attempt succeeds, the context ends or `retry_count` retries
// have failed, pausing 1 s, 2 s, 4 s... between attempts. A refused password
// while the prompter has prompts left is asked again at once without using up
// a retry. Each attempt and each failure is logged with the given fields and
// the attempt number; when every attempt failed, `consolidate` makes the
// error of the failures.
Result<SSHClientPtr> dialWithRetry(const Context& ctx, const DialFn& dial, const ClientConfig& config,
                                   int retry_count, const std::shared_ptr<passwordAuthPrompter>& prompter,
                                   const std::function<void(const Context&, std::chrono::milliseconds)>& pause_for,
                                   const logging::Fields& attempt_fields, const char* attempt_text,
                                   const logging::Fields& failure_fields, const char* failure_text,
                                   const std::function<Error(const std::vector<Error>&)>& consolidate) {
  std::vector<Error> errs;
  auto log = logx::FromContext(ctx);
  auto pause = std::chrono::milliseconds(1000);
  for (int attempt = 0; attempt <= retry_count;) {
    logging::Fields fields = attempt_fields;
    fields["attempt"] = attempt;
    log.WithFields(fields).Info(attempt_text);
    auto c = dial(ctx, config);
    if (c.ok()) {
      if (prompter) prompter->ResetAfterSuccess();
      return c;
    }
    errs.push_back(c.error());
    fields = failure_fields;
    fields["attempt"] = attempt;
    fields["error"] = c.error()->Text();
    log.WithFields(fields).Info(failure_text);
    if (ctx.Err()) break;
    if (prompter && getErrType(c.error()) == FailureKind::FailedAuth) {
      prompter->ResetAfterRefusal();
      if (prompter->HasPromptsLeft()) continue;
    }
    if (attempt < retry_count) {
      pause_for(ctx, pause);
      if (ctx.Err()) break;
      pause *= 2;
    }
    ++attempt;
  }
  return consolidate(errs);
}

}  // namespace

Result<SSHClientPtr> SecureConnector::dialSSHDirectWithRetry(const Context& ctx, const std::string& host, int port,
                                                             const ClientConfig& config, int retry_count,
                                                             const std::shared_ptr<passwordAuthPrompter>& prompter) {
  const std::string address = Address(host, port);
  DialFn dial = [this, address](const Context& c, const ClientConfig& cfg) { return DialSSHDirect(c, address, cfg); };
  if (prompter && prompter->WillPrompt()) {
    if (auto err = probePasswordAuthSupport(&config, dial, {{"hostName", host}},
                                            "engine.conductor.ssh.DIRECT_CONN_FAILED_PASSWORD_AUTH",
                                            "engine.conductor.ssh.DIRECT_CONN_PASSWORD_AUTH_DISABLED", ctx)) {
      return err;
    }
  }
  return dialWithRetry(
      ctx, dial, config, retry_count, prompter, [this](const Context& c, auto d) { Pause(c, d); },
      {{"address", address}}, "Attempting direct SSH connection", {{"address", address}},
      "Direct SSH connection - dial failed",
      [&](const std::vector<Error>& errs) { return consolidateDirectErrs(errs, host, port); });
}

Result<SSHClientPtr> SecureConnector::dialSSHViaClientWithRetry(const Context& ctx, const SSHClientPtr& previous,
                                                                const std::string& prev_host, const std::string& host,
                                                                int port, const ClientConfig& config, int retry_count,
                                                                const std::shared_ptr<passwordAuthPrompter>& prompter) {
  const std::string address = Address(host, port);
  DialFn dial = [this, previous, address](const Context& c, const ClientConfig& cfg) {
    return DialSSHViaClient(c, previous, address, cfg);
  };
  if (prompter && prompter->WillPrompt()) {
    if (auto err = probePasswordAuthSupport(&config, dial,
                                            {{"nextHost", host}, {"prevHost", prev_host}, {"hostName", host}},
                                            "engine.conductor.ssh.JUMP_CONN_FAILED_PASSWORD_AUTH",
                                            "engine.conductor.ssh.JUMP_CONN_PASSWORD_AUTH_DISABLED", ctx)) {
      return err;
    }
  }
  return dialWithRetry(
      ctx, dial, config, retry_count, prompter, [this](const Context& c, auto d) { Pause(c, d); },
      {{"address", address}}, "Attempting SSH connection via jump host",
      {{"nextAddress", address}, {"prevHost", prev_host}}, "SSH connection via jump host - dial failed",
      [&](const std::vector<Error>& errs) { return consolidateJumpErrs(errs, prev_host, host, port); });
}

Result<SSHClientPtr> SecureConnector::DialSSHWithRetry(const Context& ctx, const target::SSHHostConfig& hop,
                                                       const SSHClientPtr& previous, int retry_count,
                                                       const SSHDialInfo& info) {
  std::shared_ptr<passwordAuthPrompter> prompter;
  if (hop.AuthMethod == target::SSHAuthMethod::Password) {
    int jump_index = info.TotalHops < 2 ? 0 : info.HopIndex + 1;
    auto p = newPasswordAuthPrompter(hop.Host, hop.Username, jump_index, 3, info);
    if (!p.ok()) return p.error();
    prompter = *p;
  }
  const std::string address = Address(hop.Host, hop.Port);
  if (!prompter) {
    if (auto err = probePublicKeyAuthSupport(ctx, address, previous, info, hop)) return err;
  }
  auto config = buildSSHClientConfig(info, prompter, hop, true);
  if (!config.ok()) return config.error();
  if (previous) {
    return dialSSHViaClientWithRetry(ctx, previous, info.CurrentHost, hop.Host, hop.Port, *config, retry_count,
                                     prompter);
  }
  return dialSSHDirectWithRetry(ctx, hop.Host, hop.Port, *config, retry_count, prompter);
}

Result<std::shared_ptr<SSHClient>> SecureConnector::SSHConnect(const Context& ctx, const target::SSHTarget& t,
                                                               const PromptProviders& providers, int retry_count) {
  if (t.Jumps.empty()) return Unknown("no SSH host configuration provided");
  auto cache = std::make_shared<signerCache>();
  std::vector<SSHClientPtr> clients;
  for (size_t i = 0; i < t.Jumps.size(); ++i) {
    SSHDialInfo info;
    info.SecretPromptProvider = providers.SecretPromptProvider;
    info.FingerprintPromptProvider = providers.FingerprintPromptProvider;
    info.CurrentHost = i == 0 ? "" : t.Jumps[i - 1].Host;
    info.HopIndex = static_cast<int>(i);
    info.TotalHops = static_cast<int>(t.Jumps.size());
    info.SignerCache = cache;
    SSHClientPtr prev = i == 0 ? nullptr : clients.back();
    auto c = DialSSHWithRetry(ctx, t.Jumps[i], prev, retry_count, info);
    if (!c.ok()) {
      closeClients(clients);
      return c.error();
    }
    clients.push_back(*c);
  }
  return std::make_shared<SSHClient>(std::move(clients));
}

Result<std::shared_ptr<SecureClient>> SecureConnector::secureConnectWithRetry(const Context& ctx,
                                                                             const target::Target& t,
                                                                             const PromptProviders& providers,
                                                                             int retry_count) {
  if (t.Type() == target::TargetType::SSH) {
    auto c = SSHConnect(ctx, static_cast<const target::SSHTarget&>(t), providers, retry_count);
    if (!c.ok()) return c.error();
    return std::shared_ptr<SecureClient>(*c);
  }
  return Error(message::WithMetadata(message::New("common.UNSUPPORTED_TARGET_TYPE"),
                                     {{"targetType", target::TargetTypeName(t.Type())}}));
}

Result<std::shared_ptr<SecureClient>> secureConnectWithRetry(const Context& ctx, const target::Target& t,
                                                             const PromptProviders& providers, int retry_count) {
  auto c = NewSecureConnector();
  return c.secureConnectWithRetry(ctx, t, providers, retry_count);
}

SecureConnector NewSecureConnector(std::shared_ptr<const cdf::FileSystem> fs, DialSSHDirectFn dial_direct,
                                   DialSSHViaClientFn dial_via, UserHomeDirFn user_home_dir, Sleeper sleep) {
  SecureConnector c;
  c.FS = fs ? std::move(fs) : cdf::HostFileSystem();
  c.DialSSHDirect = dial_direct ? std::move(dial_direct) : DialSSHDirectFn(ssh::DialDirect);
  c.DialSSHViaClient = dial_via ? std::move(dial_via) : DialSSHViaClientFn(ssh::DialVia);
  c.UserHomeDir = user_home_dir ? std::move(user_home_dir) : UserHomeDirFn([]() -> Result<std::string> {
    auto h = ssh::UserHomeDir();
    if (!h) return errors::New("$HOME is not defined");
    return *h;
  });
  c.sleepIsDefault = !sleep;
  c.Sleep = sleep ? std::move(sleep) : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  return c;
}

}  // namespace lumetra::conductor
