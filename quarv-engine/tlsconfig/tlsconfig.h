#pragma once
// The local certificate authority through which the engine daemon and its
// clients authenticate each other (mutual TLS on the daemon's port).
//
// Each user has one small root authority in the "tls" folder of the
// configuration directory:
//
//   root_ca.pem   the self-signed root certificate (0644)
//   root_ca.key   its ECDSA P-256 private key, SEC 1 PEM (0600)
//   root_ca.lock  locked while the root is checked or replaced (0600)
//
// The daemon creates or repairs the root at start (GenerateServerCredentials)
// and issues itself a server certificate kept only in memory. A client waits
// for a valid root (WaitForAuthority), reads it and issues itself a client
// certificate, or takes the one it keeps beside the root
// (StoredClientCertificate, 0600). Whoever can read root_ca.key can join,
// which is why, under sudo, the files are handed to the invoking user when
// they live in that user's own default configuration directory.
//
//   auto m = tlsconfig::NewManager(*userdirs::ConfigDir());
//   auto server = m->GenerateServerCredentials("127.0.0.1");
//   builder.AddListeningPort(addr, tlsconfig::GrpcServerCredentials(*server));

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"

namespace grpc {
class ServerCredentials;
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace lumetra::tlsconfig {

// TLS 1.2, the lowest protocol version either side accepts.
inline constexpr int kMinTLSVersion = 0x0303;

// A stored client certificate closer than this to its end is replaced.
inline constexpr std::chrono::hours kClientCertificateMargin{24};

// A certificate with its private key, both PEM encoded; made only through
// PairCertificate, so the two always belong together.
struct Certificate {
  std::string CertificatePEM;  // one "CERTIFICATE" block
  std::string PrivateKeyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
};

// Checks that the first certificate of `cert_pem` and the first key of
// `key_pem` belong together.
Result<Certificate> PairCertificate(std::string_view cert_pem, std::string_view key_pem);

// What a TLS server of the daemon needs.
struct ServerTLSConfig {
  Certificate ServerCertificate;
  std::string ClientCAsPEM;          // issuers accepted for client certificates
  bool RequireClientCertificate = true;  // required and verified
  int MinVersion = kMinTLSVersion;
};

// What a client of the daemon needs.
struct ClientTLSConfig {
  std::string RootCAsPEM;  // issuers accepted for the server certificate
  Certificate ClientCertificate;
  std::string ServerName;  // the name the server certificate must be valid for
  int MinVersion = kMinTLSVersion;
};

// SHA-256 of the DER bytes of the first certificate in `pem`, as 64
// lower-case hexadecimal digits.
Result<std::string> FingerprintCertificatePEM(std::string_view pem);

class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The folder "tls" of the configuration directory.
  const std::string& BaseDir() const { return base_dir_; }
  const std::string& ConfigDir() const { return config_dir_; }
  // The user the authority files are given to, if any (see NewManager).
  const std::optional<userdirs::LaunchUserInfo>& Owner() const { return owner_; }

  // The daemon's entry: creates the folder, creates the root or replaces an
  // unusable one (under the lock file), issues a new server certificate for
  // `host` and returns the server settings.
  Result<ServerTLSConfig> GenerateServerCredentials(const std::string& host);
  // The server settings for the certificate the last GenerateServerCredentials
  // issued; fails when there is none.
  Result<ServerTLSConfig> ServerCredentials() const;
  // A new client certificate with the given common name, signed by the root.
  // Nothing is written.
  Result<Certificate> GenerateClientCertificate(const std::string& common_name) const;
  // The bytes of root_ca.pem.
  Result<std::string> RootCertificatePEM() const;
  // The client certificate kept in the file `file_name` of the folder, made
  // there by an earlier call, when it can still be used: the file is a
  // regular file (not a link) of this process's user that no one else may
  // read or write, it holds a certificate followed by its key, and the
  // certificate is a client certificate for `common_name`, signed by the
  // current root and valid now and for at least kClientCertificateMargin
  // more. Otherwise a new certificate is issued (GenerateClientCertificate)
  // and written to the file (0600; a failed write is only logged).
  Result<Certificate> StoredClientCertificate(const std::string& file_name, const std::string& common_name) const;
  std::string StoredClientCertificatePath(const std::string& file_name) const;

  // Replaces the clock (tests).
  void SetClock(Clock clock) { now_ = std::move(clock); }

  std::string RootCertPath() const;
  std::string RootKeyPath() const;
  std::string RootLockPath() const;

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(const std::string& config_dir);
  friend Error WaitForAuthority(const Context& ctx, const std::string& config_dir,
                                std::chrono::steady_clock::duration interval);
  Manager() = default;

  struct Authority;
  Error EnsureTLSDirectory() const;
  Error EnsureRootAuthority();
  Error GenerateRootAuthority();
  Result<std::shared_ptr<Authority>> LoadAuthority() const;
  // Empty when the root can be used by clients; else the reason it cannot.
  std::string UnusableReason(const Authority& a) const;
  Result<Certificate> GenerateServerCertificate(const std::string& host) const;
  // The stored client certificate if it can be used; else the reason why not.
  Result<Certificate> LoadStoredClientCertificate(const std::string& file_name,
                                                  const std::string& common_name) const;
  // The owner files and folders made in the open "tls" folder `dir` are
  // given to: the invoking user under sudo (see NewManager); else, when root
  // acts in a folder of another user (a root shell that kept that user's
  // HOME), the folder's owner; else none.
  std::optional<util::FileOwner> FilesOwner(int dir) const;
  // Whether links at the files of the open "tls" folder `dir` are
  // followed: only in a folder of this process's own user, found without
  // the invoking user's home rules.
  bool FollowsLinksIn(int dir) const;
  // Logs a failed change of owner (`err` may be none).
  void WarnOwnership(const Error& err, const std::string& path) const;
  // The "tls" folder, opened (and with `create` made) so that no link
  // another user controls is followed: under sudo nothing below the invoking
  // user's home is, and otherwise the folder is found and made as a user's
  // folder is (util::MakeUserFolders, util::OpenUserFolder).
  Result<util::UniqueFd> OpenTLSFolder(bool create) const;
  // The whole regular file `name` of the open folder `dir`; a link there is
  // refused unless FollowsLinksIn(dir).
  Result<std::string> ReadTLSFile(int dir, const char* name) const;

  std::string base_dir_;
  std::string config_dir_;
  // Under sudo: the configuration folder below the invoking user's home.
  std::string below_home_;
  Clock now_;
  std::optional<userdirs::LaunchUserInfo> owner_;
  mutable std::shared_mutex server_cert_mu_;
  std::optional<Certificate> server_certificate_;
};

// A manager for `config_dir`. Under sudo (see userdirs::LaunchUser) the
// default configuration directory stands for the invoking user's own one;
// the authority files are given to the invoking user only when they lie in
// that user's default configuration directory and that directory was not
// named through the environment. An empty directory fails with
// common.UNKNOWN_ERROR.
Result<std::shared_ptr<Manager>> NewManager(const std::string& config_dir);

// The client settings: trust the roots in `root_pem` (at least one
// certificate), present `client`, and require a server certificate valid for
// `server_name`.
Result<ClientTLSConfig> NewClientCredentials(const std::string& server_name, std::string_view root_pem,
                                             const Certificate& client);

// Waits until the authority of `config_dir` can be used: both files load, the
// certificate is a CA valid now, and the key belongs to it. Tests at once and
// then every `interval` (100 ms when not positive); when `ctx` ends first,
// fails with engine.tls.ROOT_CA_UNAVAILABLE caused by the context's error.
Error WaitForAuthority(const Context& ctx, const std::string& config_dir,
                       std::chrono::steady_clock::duration interval);

// gRPC forms of the settings. The server requires and verifies client
// certificates; the client verifies the server against `ServerName` once
// ApplyServerName has been called on the channel's arguments.
std::shared_ptr<grpc::ServerCredentials> GrpcServerCredentials(const ServerTLSConfig& config);
std::shared_ptr<grpc::ChannelCredentials> GrpcChannelCredentials(const ClientTLSConfig& config);
void ApplyServerName(const ClientTLSConfig& config, grpc::ChannelArguments* args);

}  // namespace lumetra::tlsconfig
