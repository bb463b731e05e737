#pragma once
// Private keys on the host that the engine may use as SSH client keys. A
// file qualifies by its content, mode and owner, never by its name: it must
// be a regular file of at most 1 MiB holding a private key libssh reads
// (OpenSSH, PEM PKCS#1, PKCS#8 or SEC1 EC; encrypted ones are recognised and
// marked as needing a pass phrase), readable by its owner only (0600 or
// 0400) and owned by the current user. Host keys under /etc/ssh are never
// client keys: they are neither searched nor accepted.

#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/modelfs.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::ssh {

struct SSHKeyInfo {
  std::string Path;            // as given or found
  bool HasPassphrase = false;  // encrypted: needs a pass phrase before use
  bool operator==(const SSHKeyInfo&) const = default;
};

// Whether key file content is an encrypted private key (PKCS#8 "ENCRYPTED
// PRIVATE KEY", a PEM key with an encrypted Proc-Type header, or an OpenSSH
// key with a cipher), so that it needs a pass phrase.
bool NeedsPassphrase(std::string_view data);

// The largest key file read.
inline constexpr int64_t kMaxKeyFileSize = 1 << 20;

// The user's "~/.ssh": HOME, or the password database's home directory when
// HOME is unset or empty; no directory when neither is known.
std::vector<std::string> GetPrivateKeySearchDirs();

// Every usable key under the directories, each walked depth first in name
// order without following links to directories. Never fails: unreadable
// directories and files that are no usable key are left out.
std::vector<SSHKeyInfo> ListPrivateKeys(const cdf::ModelFileSystem& fs, const std::vector<std::string>& dirs);

// ListPrivateKeys over GetPrivateKeySearchDirs.
std::vector<SSHKeyInfo> ListHostPrivateKeys(const cdf::ModelFileSystem& fs);

// Checks one key file; catalogue messages with `path`:
//   empty path                        common.UNKNOWN_ERROR (no `path`)
//   missing                           engine.ssh.KEY_FILE_NOT_FOUND
//   not a regular file, unreadable    engine.ssh.KEY_FILE_NOT_READABLE
//   in /etc/ssh, over 1 MiB, no key   engine.ssh.KEY_FILE_INVALID
//   mode other than 0600 or 0400      engine.ssh.WRONG_PERMISSIONS (`permissions`, `expected`)
//   owned by another user             engine.ssh.WRONG_OWNERSHIP (`owner`, `user`)
Result<SSHKeyInfo> ValidateSSHKey(const cdf::ModelFileSystem& fs, const std::string& path);

}  // namespace lumetra::ssh
