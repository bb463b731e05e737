#include "quarv-cli/service/ssh/keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "quarv-cli/service/prompt/prompt.h"
#include "quarv-cli/service/targetlogin/targetlogin.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::sshkeys {

namespace {

namespace fs = std::filesystem;

Error Msg(const std::string& key, const message::Metadata& meta = {}, Error cause = nullptr) {
  auto m = message::WithMetadata(message::New(key), meta);
  if (cause) m = message::WithCause(m, cause);
  return m;
}

Error Errno(const std::string& what) { return errors::New(what + ": " + std::strerror(errno)); }

std::string OpenSSLError() { return "RSA key generation failed"; }

// Whether anything is at `path`, found as the user's file it is: a link
// another user controls (root with that user's folder) is refused, never
// followed, and so is a link naming nothing.
Result<bool> Exists(const std::string& path) {
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  if (file->FolderMissing()) return false;
  struct stat st {};
  if (::fstatat(file->DirFd(), file->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return Errno("stat " + path);
}

// Writes a key file as the user's file: folders on the way made 0700 (and
// given to the user when root makes them in the user's folder), a link the
// user has there kept and the file it names replaced, a link another user
// controls refused. A new file gets `mode` and, made by root in the user's
// folder, the user as owner.
Error WriteKeyFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = util::UserFile::Open(path, mode_t{0700});
  if (!file.ok()) return file.error();
  return file->Write(data, mode);
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutString(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}
// An SSH mpint: big-endian, with a leading zero byte when the top bit is set.
void PutMpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  PutString(out, bytes);
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  // "type-specific" is PKCS #1 for RSA: "-----BEGIN RSA PRIVATE KEY-----".
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    return errors::New("no PKCS #1 encoder for the key");
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return errors::New("encoding the private key failed");
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return pem;
}

Result<std::string> PublicKeyLine(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
    BN_free(n);
    BN_free(e);
    return errors::New("the key has no RSA modulus or exponent");
  }
  std::string wire;
  PutString(wire, "ssh-rsa");
  PutMpint(wire, e);
  PutMpint(wire, n);
  BN_free(n);
  BN_free(e);
  return "ssh-rsa " + Base64(wire) + "\n";
}

// The password of one connection: asked for on first use only, the
// prompter's copy wiped; a failed question answers every later request.
class OncePassword {
 public:
  explicit OncePassword(SecretPrompter prompt) : prompt_(std::move(prompt)) {}
  ~OncePassword() {
    if (value_) OPENSSL_cleanse(value_->data(), value_->size());
  }
  Result<std::string> Get() {
    std::lock_guard lock(mu_);
    if (!asked_) {
      asked_ = true;
      auto answer = prompt_("Enter password: ");
      if (!answer.ok()) {
        err_ = prompt::IsAnswerRefusal(answer.error()) ? answer.error()
                                                       : Msg("cli.service.targetlogin.PROMPT_FAILED", {}, answer.error());
      } else {
        value_.emplace(answer->data(), answer->size());
        OPENSSL_cleanse(answer->data(), answer->size());
      }
    }
    if (err_) return err_;
    return *value_;
  }
  // The question's failure, once it was asked and failed.
  Error Failure() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  SecretPrompter prompt_;
  bool asked_ = false;
  std::optional<std::string> value_;
  Error err_;
};

}  // namespace

std::string generateRandomSuffix() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // No key may be named from a weak source; nothing sensible can go on.
    std::fprintf(stderr, "failed to generate random suffix: the secure random source failed\n");
    std::exit(1);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Error generateAndWriteSSHKeys(const std::string& private_path) {
  Pkey key(EVP_RSA_gen(2048));
  if (!key) return Msg("cli.service.ssh.keys.GENERATE_RSA_KEY_PAIR", {}, errors::New(OpenSSLError()));
  auto pem = PrivateKeyPEM(key.get());
  if (!pem.ok()) return Msg("cli.service.ssh.keys.GENERATE_RSA_KEY_PAIR", {}, pem.error());
  Error written = WriteKeyFile(private_path, *pem, 0600);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (written) {
    return Msg("cli.service.ssh.keys.WRITE_KEY_FILE", {{"keyType", "private"}, {"path", private_path}},
               errors::Wrap("failed to write private key", written));
  }
  const std::string public_path = private_path + ".pub";
  auto line = PublicKeyLine(key.get());
  if (!line.ok()) {
    return Msg("cli.service.ssh.keys.WRITE_KEY_FILE", {{"keyType", "public"}, {"path", public_path}},
               errors::Wrap("failed to marshal public key", line.error()));
  }
  if (Error err = WriteKeyFile(public_path, *line, 0644)) {
    return Msg("cli.service.ssh.keys.WRITE_KEY_FILE", {{"keyType", "public"}, {"path", public_path}},
               errors::Wrap("failed to write public key", err));
  }
  return nullptr;
}

Error createKnownHostsFile(const std::string& path) {
  if (Error err = util::MakeUserFolders(fs::path(path).parent_path().string(), 0700)) {
    return Msg("cli.service.ssh.keys.CREATE_KNOWN_HOSTS_FILE", {{"path", path}}, err);
  }
  // Made empty when missing, never truncated, never through a link another
  // user controls; root gives a file it makes in the user's folder to them.
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return Msg("cli.service.ssh.keys.CREATE_KNOWN_HOSTS_FILE", {{"path", path}}, file.error());
  auto fd = file->OpenBeside("", 0600);
  if (!fd.ok()) return Msg("cli.service.ssh.keys.CREATE_KNOWN_HOSTS_FILE", {{"path", path}}, fd.error());
  return nullptr;
}

Result<std::shared_ptr<ssh::Client>> connectWithPassword(const std::string& host, int port, const std::string& user,
                                                         const SecretPrompter& prompt,
                                                         const std::string& known_hosts_path,
                                                         const ssh::HostKeyCallbackFn& callback) {
  auto password = std::make_shared<OncePassword>(prompt);
  ssh::ClientConfig config;
  config.User = user;
  config.Timeout = std::chrono::seconds(5);
  config.HostKeyCallback = callback;
  config.HostKeyAlgorithms = ssh::HostKeyAlgorithmsForKnownHost(known_hosts_path, host, port);
  ssh::AuthMethod pw;
  pw.kind = ssh::AuthMethod::Kind::Password;
  pw.Password = [password] { return password->Get(); };
  ssh::AuthMethod kbd;
  kbd.kind = ssh::AuthMethod::Kind::KeyboardInteractive;
  kbd.Challenge = [password](const std::string&, const std::string&, const std::vector<std::string>& questions,
                             const std::vector<bool>&) -> Result<std::vector<std::string>> {
    if (questions.empty()) return std::vector<std::string>{};
    auto p = password->Get();
    if (!p.ok()) return p.error();
    return std::vector<std::string>(questions.size(), *p);
  };
  config.Auth = {pw, kbd};
  const std::string address = host + ":" + std::to_string(port);
  // An IPv6 literal is dialled in brackets; the message names host:port.
  const std::string dial = host.find(':') != std::string::npos && host.front() != '['
                               ? "[" + host + "]:" + std::to_string(port)
                               : address;
  auto client = ssh::DialDirect(Context::Background(), dial, config);
  if (!client.ok()) {
    // An answer that could be no password (or none at all) is the cause,
    // not the connection.
    if (Error asked = password->Failure(); prompt::IsAnswerRefusal(asked)) return asked;
    return Msg("cli.service.ssh.keys.CONNECT_WITH_PASSWORD", {{"address", address}}, client.error());
  }
  return *client;
}

Error appendAuthorizedKeyViaSFTP(ssh::Client& client, const std::string& public_key) {
  auto opened = client.OpenSftp();
  if (!opened.ok()) return errors::Wrap("failed to open SFTP session", opened.error());
  std::shared_ptr<ssh::SftpSession> sftp = *opened;
  const std::string dir = ".ssh";
  const std::string path = ".ssh/authorized_keys";
  const std::string tmp = path + ".tmp";
  const std::string bak = path + ".bak";

  // A missing .ssh is made private, as sshd's StrictModes expects.
  if (auto st = sftp->Stat(dir); !st.ok()) {
    if (!ssh::IsSftpNotExist(st.error())) return errors::Wrap("failed to create ~/.ssh", st.error());
    if (Error err = sftp->Mkdir(dir, 0700)) return errors::Wrap("failed to create ~/.ssh", err);
  }

  // The current content; only a file that is not there counts as empty.
  std::string content;
  bool existed = true;
  auto current = sftp->ReadFile(path, 16 << 20);
  if (!current.ok()) {
    if (!ssh::IsSftpNotExist(current.error())) {
      return errors::Wrap("failed to read " + path, current.error());
    }
    existed = false;
  } else {
    content = *current;
  }
  if (!content.empty() && content.back() != '\n') content += "\n";
  content += std::string(util::TrimASCII(public_key)) + "\n";

  {
    auto file = sftp->Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file.ok()) return errors::Wrap("failed to create temporary authorized_keys file", file.error());
    Error err;
    for (size_t done = 0; !err && done < content.size();) {
      const size_t n = std::min(sftp->WriteChunk(), content.size() - done);
      err = (*file)->Write(content.data() + done, n);
      done += n;
    }
    if (Error closed = (*file)->Close(); !err) err = closed;
    if (!err) err = sftp->Chmod(tmp, 0600);
    if (err) {
      sftp->Unlink(tmp);
      return errors::Wrap("failed to write to temporary authorized_keys file", err);
    }
  }

  // Replace the file without ever leaving the user without it: a rename over
  // it where the server allows that; otherwise the old file moves aside
  // first and comes back when the new one cannot take its place.
  if (Error over = sftp->Rename(tmp, path)) {
    if (!existed) {
      sftp->Unlink(tmp);
      return errors::Wrap("failed to rename " + tmp + " to " + path, over);
    }
    if (Error aside = sftp->Rename(path, bak)) {
      sftp->Unlink(tmp);
      return errors::Wrap("failed to rename " + path + " to " + bak, aside);
    }
    if (Error in = sftp->Rename(tmp, path)) {
      Error back = sftp->Rename(bak, path);
      sftp->Unlink(tmp);
      if (back) return errors::Join({errors::Wrap("failed to rename " + tmp + " to " + path, in),
                                     errors::Wrap("failed to restore " + path + " from " + bak, back)});
      return errors::Wrap("failed to rename " + tmp + " to " + path, in);
    }
    sftp->Unlink(bak);
  }
  if (Error err = sftp->Chmod(path, 0600)) return errors::Wrap("failed to set permissions on authorized_keys", err);
  return nullptr;
}

DefaultSSHKeyProvisioner::DefaultSSHKeyProvisioner() : promptHostKey(targetlogin::PromptHostKey) {}

Result<std::string> DefaultSSHKeyProvisioner::CreateSSHKeyPair(const std::string& dir) {
  const std::string key_dir = (fs::path(dir) / "ssh").string();
  if (Error err = util::MakeUserFolders(key_dir, 0700)) {
    return Msg("cli.service.ssh.keys.CREATE_SSH_DIR", {{"path", key_dir}}, err);
  }
  const std::string suffix = generateRandomSuffix();
  const std::string private_path = (fs::path(key_dir) / suffix).string();
  struct Check {
    std::string path, type, name;
  };
  for (const Check& c : {Check{private_path, "private", suffix}, Check{private_path + ".pub", "public", suffix + ".pub"}}) {
    auto exists = Exists(c.path);
    if (!exists.ok() || *exists) {
      return Msg("cli.service.ssh.keys.KEY_ALREADY_EXISTS", {{"keyType", c.type}, {"name", c.name}, {"dir", key_dir}},
                 exists.ok() ? nullptr : exists.error());
    }
  }
  if (Error err = generateAndWriteSSHKeys(private_path)) return err;
  return private_path;
}

Error DefaultSSHKeyProvisioner::ProvisionPublicKeyWithPassword(const std::string& dir, const target::SSHHostConfig& hop,
                                                               const SecretPrompter& prompt,
                                                               const std::string& public_key) {
  const std::string known_hosts = (fs::path(dir) / "ssh" / "known_hosts").string();
  if (Error err = createKnownHostsFile(known_hosts)) return err;
  auto callback = ssh::HostKeyCallback(static_cast<ssh::HostKeyPolicy>(static_cast<int>(hop.HostKeyPolicy)),
                                       known_hosts, promptHostKey, hop.Host);
  if (!callback.ok()) return callback.error();
  auto client = connectWithPassword(hop.Host, static_cast<int>(hop.Port), hop.Username, prompt, known_hosts, *callback);
  if (!client.ok()) return client.error();
  Error err = appendAuthorizedKeyViaSFTP(**client, public_key);
  (*client)->Close();
  if (err) return Msg("cli.service.ssh.keys.CANNOT_APPEND_TO_AUTHORIZED_KEYS", {}, err);
  return nullptr;
}

Result<std::string> DefaultSSHKeyProvisioner::ReadPublicKey(const std::string& path) {
  // Read as the user's file it is: a link another user controls (root with
  // that user's configuration folder) is refused, and what it names is
  // never read.
  auto content = util::ReadUserFile(path);
  if (!content.ok()) return errors::Wrap("failed to read public key", content.error());
  if (!content->exists) {
    return errors::Wrap("failed to read public key", errors::New("open " + path + ": " + std::strerror(ENOENT)));
  }
  return std::move(content->data);
}

}  // namespace lumetra::sshkeys
