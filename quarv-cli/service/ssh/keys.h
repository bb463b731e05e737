#pragma once
// SSH key pairs made by the command line for `target add --provision-key`: a
// fresh RSA key pair in the configuration directory's "ssh" folder, and its
// public key appended to the target user's ~/.ssh/authorized_keys over SFTP
// after one password login. The daemon is not involved.

#include <functional>
#include <memory>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/knownhosts.h"
#include "quarv-engine/target/target.h"

namespace lumetra::sshkeys {

// (question) to the secret's bytes.
using SecretPrompter = std::function<Result<std::string>(const std::string& question)>;

class SSHKeyProvisioner {
 public:
  virtual ~SSHKeyProvisioner() = default;
  // A new key pair in <dir>/ssh; the private key's path.
  virtual Result<std::string> CreateSSHKeyPair(const std::string& dir) = 0;
  // Logs in to `hop` with a password and appends `public_key` to the hop
  // user's authorized keys; the host key is checked against <dir>/ssh/known_hosts
  // under the hop's policy.
  virtual Error ProvisionPublicKeyWithPassword(const std::string& dir, const target::SSHHostConfig& hop,
                                               const SecretPrompter& prompt, const std::string& public_key) = 0;
  virtual Result<std::string> ReadPublicKey(const std::string& path) = 0;
};

// Over the host's own file system.
class DefaultSSHKeyProvisioner final : public SSHKeyProvisioner {
 public:
  // The host-key question for policy "ask" (PromptHostKey of the command
  // line by default).
  ssh::FingerprintPromptProvider promptHostKey;

  DefaultSSHKeyProvisioner();
  Result<std::string> CreateSSHKeyPair(const std::string& dir) override;
  Error ProvisionPublicKeyWithPassword(const std::string& dir, const target::SSHHostConfig& hop,
                                       const SecretPrompter& prompt, const std::string& public_key) override;
  Result<std::string> ReadPublicKey(const std::string& path) override;
};

// 12 lower-case hexadecimal digits from 6 bytes of the secure random source.
std::string generateRandomSuffix();

// A 2048-bit RSA key: the private key as a PKCS #1 "RSA PRIVATE KEY" PEM
// block at `private_path` (0600) and "ssh-rsa <base64>\n" at
// `private_path`.pub (0644).
Error generateAndWriteSSHKeys(const std::string& private_path);

// Creates <parent dirs> (0700) and an empty file (0600) unless it exists.
Error createKnownHostsFile(const std::string& path);

// An SSH connection authenticated by password, or keyboard-interactive with
// the password as every answer; the password is asked for at most once.
Result<std::shared_ptr<ssh::Client>> connectWithPassword(const std::string& host, int port, const std::string& user,
                                                         const SecretPrompter& prompt,
                                                         const std::string& known_hosts_path,
                                                         const ssh::HostKeyCallbackFn& callback);

// Appends `public_key` (trimmed, one line) to .ssh/authorized_keys relative
// to the SFTP login directory, replacing the file through a temporary file
// so that the old content is never lost.
Error appendAuthorizedKeyViaSFTP(ssh::Client& client, const std::string& public_key);

}  // namespace lumetra::sshkeys
