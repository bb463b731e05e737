#include "quarv-engine/ssh/keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "quarv-engine/message/message.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::ssh {
namespace {

constexpr const char* kHostKeyDir = "/etc/ssh";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

Error KeyError(const char* key, const std::string& path, const Error& cause) {
  return message::WithMetadata(message::WithCause(message::New(key), cause), {{"path", path}});
}

// Overwrites a buffer that held key material before it is released.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  }
};

// Whether the resolved path lies in the host-key directory (as written or
// as it resolves itself).
bool IsHostKeyPath(const cdf::ModelFileSystem& fs, const std::string& resolved) {
  if (util::IsChildPath(kHostKeyDir, resolved)) return true;
  auto dir = fs.RealPath(kHostKeyDir);
  return dir.ok() && util::IsChildPath(*dir, resolved);
}

// The base64 body of the first PEM block labelled `label`, with its header
// lines ("Proc-Type: ...") in `headers`; false when there is none.
bool PEMBlock(std::string_view data, std::string_view label, std::string* headers, std::string* body) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  size_t b = data.find(begin);
  if (b == std::string_view::npos) return false;
  size_t e = data.find(end, b + begin.size());
  if (e == std::string_view::npos) return false;
  std::string_view inner = data.substr(b + begin.size(), e - b - begin.size());
  size_t pos = 0;
  while (pos < inner.size()) {
    size_t nl = inner.find('\n', pos);
    if (nl == std::string_view::npos) nl = inner.size();
    std::string_view line = inner.substr(pos, nl - pos);
    if (line.find(':') != std::string_view::npos) {
      headers->append(line);
      headers->push_back('\n');
    } else {
      for (char c : line) {
        if (c != '\r' && c != ' ' && c != '\t') body->push_back(c);
      }
    }
    pos = nl + 1;
  }
  return true;
}

std::string Base64Decode(const std::string& b64) {
  if (b64.empty() || b64.size() % 4 != 0) return "";
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  return out;
}

// A string field of the OpenSSH key format: a 32-bit big-endian length and
// the bytes.
bool ReadSSHString(std::string_view& in, std::string* out) {
  if (in.size() < 4) return false;
  uint32_t len = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) |
                 (uint32_t(uint8_t(in[2])) << 8) | uint32_t(uint8_t(in[3]));
  in.remove_prefix(4);
  if (len > in.size()) return false;
  *out = std::string(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

// libssh cannot tell "needs a pass phrase" apart from other failures, so an
// encrypted key is recognised by its form: a PKCS#8 "ENCRYPTED PRIVATE
// KEY" block, a PEM key with an encrypted Proc-Type header, or an OpenSSH
// key whose cipher or key-derivation function is not "none".
bool IsEncryptedKey(std::string_view data) {
  std::string headers, body;
  if (PEMBlock(data, "ENCRYPTED PRIVATE KEY", &headers, &body)) return !body.empty();
  for (std::string_view label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY"}) {
    headers.clear();
    body.clear();
    if (PEMBlock(data, label, &headers, &body)) {
      return headers.find("Proc-Type: 4,ENCRYPTED") != std::string::npos && !body.empty();
    }
  }
  headers.clear();
  body.clear();
  if (!PEMBlock(data, "OPENSSH PRIVATE KEY", &headers, &body)) return false;
  std::string raw = Base64Decode(body);
  Wipe wipe{raw};
  std::string_view in = raw;
  if (in.substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic) return false;
  in.remove_prefix(kOpenSSHMagic.size());
  std::string cipher, kdf;
  if (!ReadSSHString(in, &cipher) || !ReadSSHString(in, &kdf)) return false;
  return kdf != "none" || cipher != "none";
}

// Answers every pass-phrase request with a refusal, so that parsing never
// falls back to asking on the terminal.
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

// Parses an unencrypted private key with libssh.
Error ParsePrivateKey(const std::string& data) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  if (data.find('\0') != std::string::npos) return errors::New("ssh: no key found");
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(data.c_str(), nullptr, RefusePassphrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return errors::New("ssh: no key found");
  }
  bool is_private = ssh_key_is_private(key) != 0;
  ssh_key_free(key);
  return is_private ? nullptr : errors::New("ssh: not a private key");
}

std::string Octal(mode_t bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(bits));
  return buf;
}


// Visits `path` and, unless it is a link, everything below it; failures to
// examine or list a directory skip it and the walk goes on.
template <typename F>
void WalkTolerant(const cdf::ModelFileSystem& fs, const std::string& path, bool is_dir, F& visit) {
  visit(path);
  if (!is_dir) return;
  auto entries = fs.ReadDir(path);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    WalkTolerant(fs, path == "/" ? "/" + e.Name : path + "/" + e.Name, e.IsDir, visit);
  }
}

}  // namespace

bool NeedsPassphrase(std::string_view data) { return IsEncryptedKey(data); }

std::vector<std::string> GetPrivateKeySearchDirs() {
  // The same home as the configuration folder's (under sudo the invoker's),
  // so that the keys listed are those the stored targets name.
  if (auto home = userdirs::UserHomeDir()) return {util::JoinPath({*home, ".ssh"})};
  return {};
}

std::vector<SSHKeyInfo> ListPrivateKeys(const cdf::ModelFileSystem& fs, const std::vector<std::string>& dirs) {
  std::vector<SSHKeyInfo> out;
  auto visit = [&](const std::string& path) {
    auto info = ValidateSSHKey(fs, path);
    if (info.ok()) out.push_back(*info);
  };
  for (const auto& dir : dirs) {
    auto st = fs.Lstat(dir);
    if (!st.ok()) continue;
    WalkTolerant(fs, dir, st->IsDir && !st->IsSymlink, visit);
  }
  return out;
}

std::vector<SSHKeyInfo> ListHostPrivateKeys(const cdf::ModelFileSystem& fs) {
  return ListPrivateKeys(fs, GetPrivateKeySearchDirs());
}

Result<SSHKeyInfo> ValidateSSHKey(const cdf::ModelFileSystem& fs, const std::string& path) {
  if (path.empty()) return message::Wrap("common.UNKNOWN_ERROR", errors::New("empty SSH key path provided"));

  auto st = fs.Stat(path);
  if (!st.ok()) {
    if (util::IsNotExist(st.error())) return KeyError("engine.ssh.KEY_FILE_NOT_FOUND", path, st.error());
    return KeyError("engine.ssh.KEY_FILE_NOT_READABLE", path, st.error());
  }
  auto resolved = fs.RealPath(path);
  if (!resolved.ok()) return KeyError("engine.ssh.KEY_FILE_NOT_READABLE", path, resolved.error());
  if (IsHostKeyPath(fs, *resolved)) {
    return KeyError("engine.ssh.KEY_FILE_INVALID", path,
                    errors::New("host keys in /etc/ssh are not used as client keys"));
  }
  // Only a regular file is read, so a FIFO or a device never blocks a key
  // listing.
  if (st->IsDir) return KeyError("engine.ssh.KEY_FILE_NOT_READABLE", path, util::NewSysError("read", path, EISDIR));
  if (!st->IsRegular) {
    return KeyError("engine.ssh.KEY_FILE_NOT_READABLE", path, errors::New(path + " is not a regular file"));
  }
  const Error too_large = errors::New("the file is larger than " + std::to_string(kMaxKeyFileSize) + " bytes");
  if (st->Size > kMaxKeyFileSize) return KeyError("engine.ssh.KEY_FILE_INVALID", path, too_large);

  auto content = fs.ReadFile(path, kMaxKeyFileSize);
  if (!content.ok()) {
    if (util::ErrnoOf(content.error()) == EFBIG) return KeyError("engine.ssh.KEY_FILE_INVALID", path, too_large);
    return KeyError("engine.ssh.KEY_FILE_NOT_READABLE", path, content.error());
  }
  std::string data = std::move(content).value();
  Wipe wipe{data};

  SSHKeyInfo info{path, false};
  if (IsEncryptedKey(data)) {
    info.HasPassphrase = true;
  } else if (auto err = ParsePrivateKey(data)) {
    return KeyError("engine.ssh.KEY_FILE_INVALID", path, err);
  }

  const mode_t perm = st->Perm & 0777;
  if ((perm & 0400) == 0 || (perm & 0177) != 0) {
    return message::WithMetadata(message::New("engine.ssh.WRONG_PERMISSIONS"),
                                 {{"path", path}, {"permissions", Octal(perm)}, {"expected", "0600,0400"}});
  }

  util::OwnershipCheck owned;
  if (st->Owner) {
    struct stat raw {};
    raw.st_uid = *st->Owner;
    owned = util::IsFileOwnedByCurrUser(&raw);
  } else {
    owned = util::IsFileOwnedByCurrUser(nullptr);
  }
  if (owned.err) {
    return message::WithMetadata(message::WithCause(message::New("engine.ssh.WRONG_OWNERSHIP"), owned.err),
                                 {{"path", path}, {"owner", owned.owner_id}, {"user", owned.current_id}});
  }
  return info;
}

}  // namespace lumetra::ssh
