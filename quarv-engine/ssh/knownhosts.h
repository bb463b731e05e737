#pragma once
// The user's known_hosts file (OpenSSH format) and the host-key policies
// that check a presented host key against it.
//
// The reader is our own: host patterns with "*" and "?", negated patterns
// ("!pattern"), "[host]:port" entries, hashed "|1|salt|hash" entries
// (HMAC-SHA1) and "@revoked" markers. "@cert-authority" lines are read
// but never match a plain host key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::ssh {

// The host-key policy of a hop; values outside the four act as kStrict.
enum class HostKeyPolicy : int { kIgnore = 0, kStrict = 1, kAcceptNew = 2, kAsk = 3 };

// A public key as presented by a server: its type name ("ssh-ed25519") and
// its wire encoding.
struct PublicKey {
  std::string Type;
  std::string Blob;
  bool operator==(const PublicKey&) const = default;
};

// "SHA256:" and the unpadded Base64 of the SHA-256 of the wire encoding,
// as `ssh-keygen -l` prints it.
std::string FingerprintSHA256(const PublicKey& key);
// The Base64 of the wire encoding.
std::string KeyBase64(const PublicKey& key);
// Reads "type base64" (the first two fields of a public key line).
Result<PublicKey> ParseAuthorizedKey(const std::string& line);

// The known_hosts normal form of a dial address: the bare host for port 22,
// "[host]:port" for any other port.
std::string NormalizeHost(const std::string& host, int port);
// NormalizeHost of "host:port" text (a host holding a colon in brackets); a
// text without a port is returned as it is.
std::string NormalizeAddress(const std::string& address);

// The answer of a known-hosts checker.
struct HostKeyCheck {
  enum class Verdict { kAccepted, kRevoked, kKeyError };
  Verdict verdict = Verdict::kKeyError;
  std::vector<PublicKey> Known;  // kKeyError: the keys on record for the host (none when unknown)
};

class KnownHosts {
 public:
  struct Entry {
    std::string Marker;                 // "", "@revoked" or "@cert-authority"
    std::vector<std::string> Patterns;  // the comma-separated host field
    PublicKey Key;
  };
  // Parses one known_hosts line (not blank, not a comment).
  static Result<Entry> ParseLine(const std::string& line);
  void Add(Entry e) { entries_.push_back(std::move(e)); }
  // The verdict for a dialled address ("host:port" or normal form).
  HostKeyCheck Check(const std::string& address, const PublicKey& key) const;
  // Whether an entry's patterns accept a host in normal form.
  static bool Matches(const Entry& e, const std::string& normal);

 private:
  std::vector<Entry> entries_;
};

// Reads the file: lines that do not parse are logged ("Invalid known_hosts
// entry line %d: %v") and left out; the file itself is never changed.
// engine.conductor.ssh.OPEN_KNOWN_HOSTS (`filePath`) when it cannot be read.
Result<std::shared_ptr<KnownHosts>> CreateNewKnownHosts(const std::string& path);

// The known_hosts file to check against: `known_hosts` beside the hop's key
// file (only when owned by the current user and not writable by group or
// others), then ".ssh/known_hosts" under `home` (no home: left out). The
// working directory is never a candidate.
// engine.conductor.ssh.LOCATE_KNOWN_HOSTS_FILE (`locations`) with none.
Result<std::string> FindKnownHosts(const std::string& private_key_file, const std::optional<std::string>& home);
// HOME, else the password database's home directory.
std::optional<std::string> UserHomeDir();

// The other names on record for the key (normal form, the dialled name left
// out, each once).
Result<std::vector<std::string>> KnownHostsForKey(const std::string& path, const std::string& host_name,
                                                  const PublicKey& key);

// Adds "pattern type base64" under the lock file path + ".lock". The lock is
// waited for (50 ms steps, up to `lock_wait_ms`), then "could not acquire
// lock on <path>"; under the lock the file is read again and nothing is added
// when the key is now on record for the host. The file is replaced by a
// rename, so readers never see it half written.
Error AppendHostKeyToKnownHosts(const std::string& path, const std::string& host_name, const PublicKey& key,
                                int lock_wait_ms = 10000);

// The question put to the user under "ask".
struct HostKeyPromptConfig {
  std::string Host;
  std::string HostKeyType;
  std::string HostKeyFingerprint;  // "SHA256:" and the unpadded Base64 of the digest
  std::vector<std::string> KnownAs;
};
// Answers true (accept) or false (reject), or fails.
using FingerprintPromptProvider = std::function<Result<bool>(const HostKeyPromptConfig&)>;

// Verdict on a presented key: null accepts. `host_name` is the dial address
// ("host:port"), `remote` the peer's network address.
using HostKeyCallbackFn =
    std::function<Error(const std::string& host_name, const std::string& remote, const PublicKey& key)>;

// The callback for a policy. "strict" reads the file now (its error fails
// here); "accept-new" and "ask" read it at every call. `hop_host` is the
// hop's Host for the question.
Result<HostKeyCallbackFn> HostKeyCallback(HostKeyPolicy policy, const std::string& known_hosts_path,
                                          FingerprintPromptProvider provider, const std::string& hop_host);

// Host-key algorithms in order of preference: the types on record for the
// host first ("ssh-rsa" standing for rsa-sha2-256, rsa-sha2-512, ssh-rsa),
// then the fourteen defaults, each once.
std::vector<std::string> HostKeyAlgorithmsForKnownHost(const std::string& known_hosts_path, const std::string& host,
                                                       int port);
const std::vector<std::string>& DefaultHostKeyAlgorithms();

}  // namespace lumetra::ssh

struct ssh_session_struct;

namespace lumetra::ssh {

// The host key a connected libssh session was presented.
Result<PublicKey> SessionHostKey(ssh_session_struct* session);

// Checks a connected session's host key with the callback; `host_name` is
// the dial address ("host:port").
Error VerifySessionHostKey(ssh_session_struct* session, const std::string& host_name, const std::string& remote,
                           const HostKeyCallbackFn& callback);

}  // namespace lumetra::ssh
