#include "quarv-engine/tlsconfig/tlsconfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/tlsconfig/x509.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::tlsconfig {
namespace {

constexpr const char* kTLSFolder = "tls";
constexpr const char* kRootCertFile = "root_ca.pem";
constexpr const char* kRootKeyFile = "root_ca.key";
constexpr const char* kRootLockFile = "root_ca.lock";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kLockMode = 0600;

constexpr const char* kCreateRootFailed = "engine.tls.CREATE_ROOT_CA_FAILED";
constexpr const char* kCreateServerFailed = "engine.tls.CREATE_SERVER_CERT_FAILED";
constexpr const char* kCreateClientFailed = "engine.tls.CREATE_CLIENT_CERT_FAILED";
constexpr const char* kLoadRootFailed = "engine.tls.LOAD_ROOT_CA_FAILED";
constexpr const char* kLoadServerFailed = "engine.tls.LOAD_SERVER_CREDENTIALS_FAILED";
constexpr const char* kRootUnavailable = "engine.tls.ROOT_CA_UNAVAILABLE";
constexpr const char* kUnknownError = "common.UNKNOWN_ERROR";

logging::Logger& Log() { return *logging::ProcessLogger(); }

Error InvalidMaterial() { return errors::New("invalid TLS authority material"); }

Error LoadFailed(const std::string& path, Error cause) {
  return message::WithMetadata(message::Wrap(kLoadRootFailed, std::move(cause)), {{"path", path}});
}


std::string ConfigDirEnvName() {
  std::string prefix = terminology::GetEnvVarPrefix();
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::toupper(c); });
  return prefix + "_CONFIG_DIR";
}

// The raw forms of an IP address text (IPv4 dotted or IPv6), if it is one.
std::optional<std::string> ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    std::string v6(reinterpret_cast<char*>(buf), 16);
    // An IPv4 address written in IPv6 form is kept in its 4-byte form.
    static const std::string kMapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
    if (v6.compare(0, 12, kMapped) == 0) return v6.substr(12);
    return v6;
  }
  return std::nullopt;
}

bool IsUnspecified(const std::string& raw) { return raw.find_first_not_of('\0') == std::string::npos; }

// Encodes a freshly issued certificate and its key and pairs them.
Result<Certificate> EncodePair(X509* cert, EVP_PKEY* key) {
  auto cert_pem = x509::CertificatePEM(cert);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = x509::ECPrivateKeyPEM(key);
  if (!key_pem.ok()) return key_pem.error();
  return PairCertificate(*cert_pem, *key_pem);
}

// Holds an exclusive lock on the authority's lock file for one scope.
class RootLock {
 public:
  RootLock() = default;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock() {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_UN) != 0) {
      Log().WithError(util::NewSysError("unlock", path_, errno)).Warn("Failed to release TLS root authority lock");
    }
    ::close(fd_);
  }

  // Opens (creating it) the lock file `name` of the open folder `dir`,
  // never through a link, gives a file of this process's user to `owner`
  // and locks it.
  Error Acquire(int dir, const std::string& path, const char* name, const std::optional<util::FileOwner>& owner) {
    path_ = path;
    fd_ = util::RetryOnEINTR(
        [&] { return ::openat(dir, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode); });
    if (fd_ < 0) {
      const int e = errno;
      if (e == ELOOP) return errors::New(path + " is a symbolic link, which is not followed here");
      return util::NewSysError("open", path, e);
    }
    struct stat st {};
    Error refused;
    if (::fstat(fd_, &st) != 0) {
      refused = util::NewSysError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      refused = errors::New(path + " is not a regular file");
    } else if (st.st_nlink != 1) {
      // Another name for the same file may lie anywhere on the file system.
      refused = errors::New(path + " has other names (hard links)");
    } else if (owner && st.st_uid == ::geteuid() && (st.st_uid != owner->uid || st.st_gid != owner->gid) &&
               ::fchown(fd_, owner->uid, owner->gid) != 0) {
      Log().WithError(util::NewSysError("chown", path, errno)).WithField("path", path).Warn(
          "Failed to update TLS file ownership");
    }
    if (refused) {
      ::close(fd_);
      fd_ = -1;
      return refused;
    }
    const int rc = util::RetryOnEINTR([&] { return ::flock(fd_, LOCK_EX); });
    if (rc != 0) {
      Error err = util::NewSysError("lock", path, errno);
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    return nullptr;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

struct Manager::Authority {
  x509::Cert cert;
  x509::PKey key;
};

// ------------------------------------------------------------------ pairs

Result<Certificate> PairCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto cert_block = x509::FirstPEMBlock(cert_pem);
  if (!cert_block.found || cert_block.type != x509::kCertificateType) {
    return errors::New("tls: failed to find certificate PEM data");
  }
  auto cert = x509::ParseCertificateDER(cert_block.bytes);
  if (!cert.ok()) return cert.error();
  auto key_block = x509::FirstPEMBlock(key_pem);
  if (!key_block.found || key_block.type != x509::kECPrivateKeyType) {
    return errors::New("tls: failed to find EC private key PEM data");
  }
  auto key = x509::ParseECPrivateKeyDER(key_block.bytes);
  if (!key.ok()) return key.error();
  if (!x509::KeyMatches(cert->get(), key->get())) {
    return errors::New("tls: private key does not match public key");
  }
  return Certificate{std::string(cert_pem), std::string(key_pem)};
}

Result<std::string> FingerprintCertificatePEM(std::string_view pem) {
  auto block = x509::FirstPEMBlock(pem);
  if (!block.found || block.type != x509::kCertificateType) return InvalidMaterial();
  auto cert = x509::ParseCertificateDER(block.bytes);
  if (!cert.ok()) return cert.error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(block.bytes.data()), block.bytes.size(), digest);
  return x509::Hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// ------------------------------------------------------------------ manager

namespace {

// When root runs this and `dir` (clean) is the default configuration folder
// of a home (<home>/.config/quvexd) whose folder another user owns: that
// home and its owner. None otherwise.
std::optional<userdirs::LaunchUserInfo> HomeOwnerOf(const std::string& dir) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string home = util::DirPath(util::DirPath(dir));
  if (home.empty() || home == dir || util::CleanPath(userdirs::ConfigDirForHome(home)) != dir) return std::nullopt;
  // Found as a user's folder is: a link another user controls on the way
  // leads to no one's home.
  auto folder = util::OpenUserFolder(home);
  struct stat st {};
  if (!folder.ok() || ::fstat(folder->get(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return userdirs::LaunchUserInfo{home, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid)};
}

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(const std::string& config_dir) {
  if (config_dir.empty()) {
    return Error(message::Wrap(kUnknownError, errors::New("configuration directory cannot be empty")));
  }
  std::string dir = util::CleanPath(config_dir);
  const auto launch = userdirs::LaunchUser();
  std::string launch_default;
  if (launch && !launch->HomeDir.empty()) {
    launch_default = util::CleanPath(userdirs::ConfigDirForHome(launch->HomeDir));
    // Under sudo the default directory computed for root stands for the
    // invoking user's own one.
    if (userdirs::IsDefaultConfigDir(dir)) dir = launch_default;
  }

  std::shared_ptr<Manager> m(new Manager());
  m->config_dir_ = dir;
  m->base_dir_ = util::JoinPath({dir, kTLSFolder});
  m->now_ = [] { return std::chrono::system_clock::now(); };
  // The files are handed to the invoking user only inside that user's own
  // default configuration directory. A directory named explicitly (by a flag
  // or an environment variable) keeps the ownership of whoever runs the
  // daemon: giving root-created files elsewhere to another user could hand
  // them a foothold in a place they do not own.
  const char* env_dir = std::getenv(ConfigDirEnvName().c_str());
  const bool named_by_env = env_dir && *env_dir && util::CleanPath(env_dir) == dir;
  if (launch && !launch_default.empty() && dir == launch_default && !named_by_env) {
    m->owner_ = launch;
    m->below_home_ = ".config/" + userdirs::DirName();
  } else if (!launch && !named_by_env) {
    // Root without sudo's variables (a shell that kept the user's HOME) in
    // the default folder of a home it does not own: whose home it is, is
    // decided by the home folder's owner, who is then given what root
    // makes there, as under sudo.
    if (auto owner = HomeOwnerOf(dir)) {
      m->owner_ = std::move(owner);
      m->below_home_ = ".config/" + userdirs::DirName();
    }
  }
  return m;
}

std::string Manager::RootCertPath() const { return util::JoinPath({base_dir_, kRootCertFile}); }
std::string Manager::RootKeyPath() const { return util::JoinPath({base_dir_, kRootKeyFile}); }
std::string Manager::RootLockPath() const { return util::JoinPath({base_dir_, kRootLockFile}); }

std::optional<util::FileOwner> Manager::FilesOwner(int dir) const {
  if (!owner_) return util::OwnerForNewIn(dir);
  return util::FileOwner{static_cast<uid_t>(owner_->UID), static_cast<gid_t>(owner_->GID)};
}

bool Manager::FollowsLinksIn(int dir) const {
  if (owner_) return false;
  struct stat st {};
  return ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid();
}

void Manager::WarnOwnership(const Error& err, const std::string& path) const {
  if (!err) return;
  Log().WithError(err).WithField("path", path).Warn("Failed to update TLS file ownership");
}

Result<util::UniqueFd> Manager::OpenTLSFolder(bool create) const {
  if (!owner_) {
    // Found as a user's folder is: links of this process's user are
    // followed, one another user controls is not, and root gives the
    // folders it makes in another user's folder to that user.
    if (create) {
      if (auto err = util::MakeUserFolders(base_dir_, kDirMode)) return err;
    }
    return util::OpenUserFolder(base_dir_);
  }
  // The user controls everything below their home: nothing there is
  // followed, and each folder is reached from the one above it. The home
  // itself is found as a user's folder is.
  auto home = util::OpenUserFolder(owner_->HomeDir);
  if (!home.ok()) return home.error();
  Error not_given;
  auto tls = util::OpenDirBeneath(home->get(), owner_->HomeDir, below_home_ + "/" + kTLSFolder, create, kDirMode,
                                  FilesOwner(home->get()), &not_given);
  if (!tls.ok()) return tls.error();
  WarnOwnership(not_given, base_dir_);
  return tls;
}

Result<std::string> Manager::ReadTLSFile(int dir, const char* name) const {
  auto content = util::ReadFileAt(dir, base_dir_, name, FollowsLinksIn(dir), 1 << 20);
  if (!content.ok()) return content.error();
  if (!content->exists) return util::NewSysError("open", util::JoinPath({base_dir_, name}), ENOENT);
  return std::move(content->data);
}

Error Manager::EnsureTLSDirectory() const {
  auto dir = OpenTLSFolder(true);
  if (!dir.ok()) return message::Wrap(kCreateServerFailed, dir.error());
  return nullptr;
}

Result<std::shared_ptr<Manager::Authority>> Manager::LoadAuthority() const {
  auto authority = std::make_shared<Authority>();
  auto dir = OpenTLSFolder(false);
  if (!dir.ok()) return LoadFailed(RootCertPath(), dir.error());
  {
    const std::string path = RootCertPath();
    auto pem = ReadTLSFile(dir->get(), kRootCertFile);
    if (!pem.ok()) return LoadFailed(path, pem.error());
    auto block = x509::FirstPEMBlock(*pem);
    if (!block.found || block.type != x509::kCertificateType) return LoadFailed(path, InvalidMaterial());
    auto cert = x509::ParseCertificateDER(block.bytes);
    if (!cert.ok()) return LoadFailed(path, cert.error());
    authority->cert = std::move(cert).value();
  }
  {
    const std::string path = RootKeyPath();
    auto pem = ReadTLSFile(dir->get(), kRootKeyFile);
    if (!pem.ok()) return LoadFailed(path, pem.error());
    auto block = x509::FirstPEMBlock(*pem);
    if (!block.found || block.type != x509::kECPrivateKeyType) return LoadFailed(path, InvalidMaterial());
    auto key = x509::ParseECPrivateKeyDER(block.bytes);
    if (!key.ok()) return LoadFailed(path, key.error());
    authority->key = std::move(key).value();
  }
  return authority;
}

std::string Manager::UnusableReason(const Authority& a) const {
  const auto now = now_();
  if (!x509::IsCA(a.cert.get())) return "the root certificate is not a certificate authority";
  if (now < x509::NotBefore(a.cert.get())) return "the root certificate is not valid yet";
  if (!(now < x509::NotAfter(a.cert.get()))) return "the root certificate has expired";
  if (!x509::KeyMatches(a.cert.get(), a.key.get())) return "the root key does not belong to the root certificate";
  return "";
}

Error Manager::GenerateRootAuthority() {
  const std::string cert_path = RootCertPath();
  Log().WithField("path", cert_path).Debugf("Creating {} TLS root certificate authority",
                                            terminology::GetProductFullName());
  auto fail = [](Error cause) { return Error(message::Wrap(kCreateRootFailed, std::move(cause))); };

  auto key = x509::NewP256Key();
  if (!key.ok()) return fail(key.error());
  x509::CertificateRequest req;
  req.profile = x509::Profile::Root;
  req.common_name = terminology::GetProductFullName() + " Root CA";
  req.now = now_();
  req.key = key->get();
  req.issuer_key = key->get();
  auto cert = x509::IssueCertificate(req);
  if (!cert.ok()) return fail(cert.error());
  auto cert_pem = x509::CertificatePEM(cert->get());
  if (!cert_pem.ok()) return fail(cert_pem.error());
  auto key_pem = x509::ECPrivateKeyPEM(key->get());
  if (!key_pem.ok()) return fail(key_pem.error());

  auto dir = OpenTLSFolder(true);
  if (!dir.ok()) return fail(dir.error());
  Error not_given;
  if (auto err = util::WriteFileAtomicAt(dir->get(), base_dir_, kRootCertFile, *cert_pem, kCertMode, FilesOwner(dir->get()),
                                         &not_given)) {
    return fail(err);
  }
  WarnOwnership(not_given, cert_path);
  not_given = nullptr;
  if (auto err = util::WriteFileAtomicAt(dir->get(), base_dir_, kRootKeyFile, *key_pem, kKeyMode, FilesOwner(dir->get()),
                                         &not_given)) {
    return fail(err);
  }
  WarnOwnership(not_given, RootKeyPath());

  // A server certificate issued by a former root is never served again.
  std::unique_lock<std::shared_mutex> lock(server_cert_mu_);
  server_certificate_.reset();
  return nullptr;
}

Error Manager::EnsureRootAuthority() {
  auto dir = OpenTLSFolder(true);
  if (!dir.ok()) return message::Wrap(kCreateServerFailed, dir.error());
  RootLock lock;
  if (auto err = lock.Acquire(dir->get(), RootLockPath(), kRootLockFile, FilesOwner(dir->get()))) {
    return message::Wrap(kCreateServerFailed, err);
  }

  struct stat st {};
  const int at_flags = FollowsLinksIn(dir->get()) ? 0 : AT_SYMLINK_NOFOLLOW;
  const bool exists = ::fstatat(dir->get(), kRootCertFile, &st, at_flags) == 0 &&
                      ::fstatat(dir->get(), kRootKeyFile, &st, at_flags) == 0;
  if (!exists) return GenerateRootAuthority();

  auto authority = LoadAuthority();
  if (!authority.ok()) {
    Log().WithError(authority.error()).Warn("Failed to load existing TLS root authority; regenerating");
    return GenerateRootAuthority();
  }
  const auto not_after = x509::NotAfter((*authority)->cert.get());
  if (!(now_() < not_after)) {
    Log()
        .WithField("expiredAt", util::UTCRFC3339Time(not_after).ToFormattedString())
        .Warn("TLS root authority expired; regenerating");
    return GenerateRootAuthority();
  }
  // Clients accept a root only when it is a CA, valid now and matched by its
  // key; one they would refuse is replaced here rather than kept for good.
  if (std::string reason = UnusableReason(**authority); !reason.empty()) {
    Log().WithField("reason", reason).Warn("TLS root authority cannot be used by clients; regenerating");
    return GenerateRootAuthority();
  }
  Log().WithField("path", RootCertPath()).Debug("Using existing TLS root certificate authority");
  return nullptr;
}

Result<Certificate> Manager::GenerateServerCertificate(const std::string& host) const {
  auto authority = LoadAuthority();
  if (!authority.ok()) return authority.error();
  Log().Debugf("Creating {} daemon TLS server certificate", terminology::GetProductFullName());
  auto fail = [](Error cause) { return Error(message::Wrap(kCreateServerFailed, std::move(cause))); };

  x509::CertificateRequest req;
  req.profile = x509::Profile::Server;
  req.common_name = terminology::GetProductFullName() + " gRPC Server";
  if (auto ip = ParseIP(host)) {
    req.ip_addresses.push_back(*ip);
    if (IsUnspecified(*ip)) {
      req.ip_addresses.push_back(*ParseIP("127.0.0.1"));
      req.ip_addresses.push_back(*ParseIP("::1"));
    }
  } else {
    req.dns_names.push_back(host);
  }
  req.dns_names.push_back("localhost");

  auto key = x509::NewP256Key();
  if (!key.ok()) return fail(key.error());
  req.now = now_();
  req.key = key->get();
  req.issuer = (*authority)->cert.get();
  req.issuer_key = (*authority)->key.get();
  auto cert = x509::IssueCertificate(req);
  if (!cert.ok()) return fail(cert.error());
  auto pair = EncodePair(cert->get(), key->get());
  if (!pair.ok()) return fail(pair.error());
  return pair;
}

Result<ServerTLSConfig> Manager::GenerateServerCredentials(const std::string& host) {
  if (auto err = EnsureTLSDirectory()) return err;
  if (auto err = EnsureRootAuthority()) return err;
  auto cert = GenerateServerCertificate(host);
  if (!cert.ok()) return cert.error();
  {
    std::unique_lock<std::shared_mutex> lock(server_cert_mu_);
    server_certificate_ = std::move(cert).value();
  }
  return ServerCredentials();
}

Result<ServerTLSConfig> Manager::ServerCredentials() const {
  ServerTLSConfig config;
  {
    std::shared_lock<std::shared_mutex> lock(server_cert_mu_);
    if (!server_certificate_) return Error(message::New(kLoadServerFailed));
    config.ServerCertificate = *server_certificate_;
  }
  const std::string path = RootCertPath();
  auto dir = OpenTLSFolder(false);
  if (!dir.ok()) return LoadFailed(path, dir.error());
  auto pem = ReadTLSFile(dir->get(), kRootCertFile);
  if (!pem.ok()) return LoadFailed(path, pem.error());
  if (x509::ParseCertificatesPEM(*pem).empty()) return LoadFailed(path, InvalidMaterial());
  config.ClientCAsPEM = std::move(pem).value();
  return config;
}

Result<Certificate> Manager::GenerateClientCertificate(const std::string& common_name) const {
  auto authority = LoadAuthority();
  if (!authority.ok()) return authority.error();
  auto fail = [](Error cause) { return Error(message::Wrap(kCreateClientFailed, std::move(cause))); };
  auto key = x509::NewP256Key();
  if (!key.ok()) return fail(key.error());
  x509::CertificateRequest req;
  req.profile = x509::Profile::Client;
  req.common_name = common_name;
  req.now = now_();
  req.key = key->get();
  req.issuer = (*authority)->cert.get();
  req.issuer_key = (*authority)->key.get();
  auto cert = x509::IssueCertificate(req);
  if (!cert.ok()) return fail(cert.error());
  auto pair = EncodePair(cert->get(), key->get());
  if (!pair.ok()) return fail(pair.error());
  return pair;
}

std::string Manager::StoredClientCertificatePath(const std::string& file_name) const {
  return util::JoinPath({base_dir_, file_name});
}

Result<Certificate> Manager::LoadStoredClientCertificate(const std::string& file_name,
                                                         const std::string& common_name) const {
  const std::string path = StoredClientCertificatePath(file_name);
  auto dir = OpenTLSFolder(false);
  if (!dir.ok()) return dir.error();
  const int fd = ::openat(dir->get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::NewSysError("open", path, errno);
  std::string text;
  {
    struct stat st {};
    Error err;
    if (::fstat(fd, &st) != 0) {
      err = util::NewSysError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      err = errors::New("not a regular file");
    } else if (st.st_uid != ::geteuid()) {
      err = errors::New("owned by another user");
    } else if ((st.st_mode & 077) != 0) {
      err = errors::New("open to other users");
    } else if (st.st_size > 64 * 1024) {
      err = errors::New("too large");
    } else {
      text.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, text.data() + done, text.size() - done); });
        if (n <= 0) {
          err = n < 0 ? util::NewSysError("read", path, errno) : errors::New("shorter than its size");
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    if (err) return err;
  }

  // The certificate's block, then the key's.
  const size_t key_at = text.find("-----BEGIN EC PRIVATE KEY-----");
  if (key_at == std::string::npos) return InvalidMaterial();
  std::string cert_pem = text.substr(0, key_at);
  std::string key_pem = text.substr(key_at);
  auto cert_block = x509::FirstPEMBlock(cert_pem);
  auto key_block = x509::FirstPEMBlock(key_pem);
  if (!cert_block.found || cert_block.type != x509::kCertificateType || !key_block.found ||
      key_block.type != x509::kECPrivateKeyType) {
    return InvalidMaterial();
  }
  auto cert = x509::ParseCertificateDER(cert_block.bytes);
  if (!cert.ok()) return cert.error();
  auto key = x509::ParseECPrivateKeyDER(key_block.bytes);
  if (!key.ok()) return key.error();
  if (!x509::KeyMatches(cert->get(), key->get())) return errors::New("the key does not belong to the certificate");

  auto root_pem = ReadTLSFile(dir->get(), kRootCertFile);
  if (!root_pem.ok()) return root_pem.error();
  auto root_block = x509::FirstPEMBlock(*root_pem);
  if (!root_block.found || root_block.type != x509::kCertificateType) return InvalidMaterial();
  auto root = x509::ParseCertificateDER(root_block.bytes);
  if (!root.ok()) return root.error();
  EVP_PKEY* root_key = X509_get0_pubkey(root->get());
  const bool issued = X509_check_issued(root->get(), cert->get()) == X509_V_OK && root_key &&
                      X509_verify(cert->get(), root_key) == 1;
  ERR_clear_error();
  if (!issued) return errors::New("not issued by the current root");

  if ((X509_get_extension_flags(cert->get()) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(cert->get()) & XKU_SSL_CLIENT) == 0 || x509::IsCA(cert->get())) {
    return errors::New("not a client certificate");
  }
  char name[256] = {};
  const int len = X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, name, sizeof name);
  if (len < 0 || std::string(name, static_cast<size_t>(len)) != common_name) {
    ERR_clear_error();
    return errors::New("issued for another name");
  }
  const auto now = now_();
  if (now < x509::NotBefore(cert->get())) return errors::New("not valid yet");
  if (!(now + kClientCertificateMargin < x509::NotAfter(cert->get()))) return errors::New("expired or about to");
  return Certificate{std::move(cert_pem), std::move(key_pem)};
}

Result<Certificate> Manager::StoredClientCertificate(const std::string& file_name,
                                                     const std::string& common_name) const {
  const std::string path = StoredClientCertificatePath(file_name);
  auto stored = LoadStoredClientCertificate(file_name, common_name);
  if (stored.ok()) return stored;
  Log().WithError(stored.error()).WithField("path", path).Debug("Issuing a new client certificate");
  auto made = GenerateClientCertificate(common_name);
  if (!made.ok()) return made.error();
  auto dir = OpenTLSFolder(false);
  Error not_given;
  Error err = dir.ok() ? util::WriteFileAtomicAt(dir->get(), base_dir_, file_name,
                                                 made->CertificatePEM + made->PrivateKeyPEM, kKeyMode, FilesOwner(dir->get()),
                                                 &not_given)
                       : dir.error();
  if (err) Log().WithError(err).WithField("path", path).Debug("Failed to keep the client certificate");
  WarnOwnership(not_given, path);
  return made;
}

Result<std::string> Manager::RootCertificatePEM() const {
  auto dir = OpenTLSFolder(false);
  if (!dir.ok()) return Error(message::Wrap(kLoadRootFailed, dir.error()));
  auto pem = ReadTLSFile(dir->get(), kRootCertFile);
  if (!pem.ok()) return Error(message::Wrap(kLoadRootFailed, pem.error()));
  return pem;
}

// ------------------------------------------------------------------ clients

Result<ClientTLSConfig> NewClientCredentials(const std::string& server_name, std::string_view root_pem,
                                             const Certificate& client) {
  if (x509::ParseCertificatesPEM(root_pem).empty()) return Error(message::New(kLoadRootFailed));
  ClientTLSConfig config;
  config.RootCAsPEM = std::string(root_pem);
  config.ClientCertificate = client;
  config.ServerName = server_name;
  return config;
}

Error WaitForAuthority(const Context& ctx, const std::string& config_dir,
                       std::chrono::steady_clock::duration interval) {
  auto manager = NewManager(config_dir);
  if (!manager.ok()) return manager.error();
  if (interval <= std::chrono::steady_clock::duration::zero()) interval = std::chrono::milliseconds(100);
  for (;;) {
    auto authority = (*manager)->LoadAuthority();
    if (authority.ok() && (*manager)->UnusableReason(**authority).empty()) return nullptr;
    if (ctx.WaitFor(interval)) return Error(message::Wrap(kRootUnavailable, ctx.Err()));
  }
}

// ------------------------------------------------------------------ gRPC

std::shared_ptr<grpc::ServerCredentials> GrpcServerCredentials(const ServerTLSConfig& config) {
  grpc::SslServerCredentialsOptions options(config.RequireClientCertificate
                                                ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_root_certs = config.ClientCAsPEM;
  options.pem_key_cert_pairs.push_back(
      {config.ServerCertificate.PrivateKeyPEM, config.ServerCertificate.CertificatePEM});
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> GrpcChannelCredentials(const ClientTLSConfig& config) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = config.RootCAsPEM;
  options.pem_private_key = config.ClientCertificate.PrivateKeyPEM;
  options.pem_cert_chain = config.ClientCertificate.CertificatePEM;
  return grpc::SslCredentials(options);
}

void ApplyServerName(const ClientTLSConfig& config, grpc::ChannelArguments* args) {
  if (args && !config.ServerName.empty()) args->SetSslTargetNameOverride(config.ServerName);
}

}  // namespace lumetra::tlsconfig
