/*
 * Checks a server's host key against the user's known_hosts file and records newly accepted keys
 * there. A session's key is exported in its wire encoding, the dial address is brought to normal
 * form, and the parsed entries are searched for both. The accept-new and ask policies read the
 * file again at each call, so they see lines added earlier, whereas strict keeps the entries
 * loaded when its callback was built. Additions go through a lock file and a second read before
 * the file is replaced. The entries on record also decide which key types a server is asked for
 * first.
 */
#include "quarv-engine/ssh/knownhosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <libssh/libssh.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::ssh {
namespace {

// Limit in bytes, counted after getline has dropped the newline. Both readers test with ">", so a
// line of exactly 65536 bytes is still taken.
constexpr size_t kMaxLine = 64 * 1024;

std::string B64Encode(const std::string& in) {
  // Every 3 input bytes, or a part of them, become 4 characters. The extra byte is for the NUL
  // that EVP_EncodeBlock writes after the text; the resize below drops it again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> B64Decode(const std::string& in) {
  // Unpadded Base64 is refused here, as the length must be a multiple of 4. Empty text is a
  // failure too, so a caller never gets an empty key or salt from it.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, which must come off or blobs and digests would
  // not compare equal. "QQ==" gives n = 3 and pad = 2, leaving 1 byte.
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Splits on runs of whitespace, so no field is ever empty and a trailing carriage return
// disappears.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b". ParseLine relies on this to reject a stray
// comma instead of silently skipping it.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t c = s.find(',', pos);
    out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

// The type name inside a wire encoding (its first string field).
std::optional<std::string> BlobType(const std::string& blob) {
  if (blob.size() < 4) return std::nullopt;
  // Big-endian length. The casts to uint8_t stop bytes above 0x7f from being sign-extended. Bytes
  // 00 00 00 0b give 11, the length of "ssh-ed25519".
  uint32_t len = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  // Written as a subtraction, which cannot wrap because the size is at least 4 here; adding 4 to a
  // huge len could wrap.
  if (len > blob.size() - 4) return std::nullopt;
  return blob.substr(4, len);
}

// A pattern in normal form: "[h]:22" is the bare "h".
std::string NormalizePattern(const std::string& p) {
  // For "[h]:22" the size is 6, so substr(1, 1) gives "h". "[h]:2222" does not end in "]:22" and
  // stays as it is.
  if (p.size() > 4 && p[0] == '[' && p.size() >= 5 && p.compare(p.size() - 4, 4, "]:22") == 0) {
    return p.substr(1, p.size() - 5);
  }
  return p;
}

// The host cannot be recovered from the entry, so the dialled name is hashed with the entry's salt
// and the digests are compared. The salt is the HMAC key and the host is the message. Unlike
// Wildcard, this is case-sensitive, and the host must be in normal form, with brackets and port
// for a port other than 22.
bool MatchHashed(const std::string& pattern, const std::string& host) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, host))
  size_t sep = pattern.find('|', 3);
  if (pattern.compare(0, 3, "|1|") != 0 || sep == std::string::npos) return false;
  auto salt = B64Decode(pattern.substr(3, sep - 3));
  auto want = B64Decode(pattern.substr(sep + 1));
  // A damaged salt or digest makes the pattern match nothing; it does not make the line invalid.
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &len) == nullptr) {
    return false;
  }
  return want->size() == len && std::string(reinterpret_cast<char*>(mac), len) == *want;
}

// known_hosts wildcards: "*" any run, "?" one character; everything else,
// brackets included, stands for itself (case-insensitively).
bool Wildcard(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || std::tolower(uint8_t(p[pi])) == std::tolower(uint8_t(s[si])))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The host is used up here, so the pattern matches only if nothing but stars was left in it.
  return pi == p.size();
}

// Hashed patterns must be picked out first, since their text would otherwise be compared literally
// with the host. `host` is expected in normal form.
bool MatchOne(const std::string& pattern, const std::string& host) {
  if (pattern.rfind("|1|", 0) == 0) return MatchHashed(pattern, host);
  return Wildcard(NormalizePattern(pattern), host);
}

// Builds the coded message a caller sees, with host and file as metadata. A null cause is left
// out, as happens when the user simply rejects the key.
Error PolicyError(const char* key, const std::string& host_name, const std::string& path, const Error& cause) {
  auto m = message::New(key);
  if (cause) m = message::WithCause(m, cause);
  return message::WithMetadata(m, {{"hostName", host_name}, {"knownHostsPath", path}});
}

Error OpenError(const std::string& path, const Error& cause) {
  return message::WithMetadata(message::WithCause(message::New("engine.conductor.ssh.OPEN_KNOWN_HOSTS"), cause),
                               {{"filePath", path}});
}

// Reads errno, so it has to run before any other call that may change it.
Error Errno(const std::string& what) { return errors::New(what + ": " + std::strerror(errno)); }

}  // namespace

std::string KeyBase64(const PublicKey& key) { return B64Encode(key.Blob); }

// A SHA-256 digest of 32 bytes encodes to 44 characters with one "=" at the end, so 43 remain
// after the prefix.
std::string FingerprintSHA256(const PublicKey& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.Blob.data(), key.Blob.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64 = B64Encode(std::string(reinterpret_cast<char*>(md), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// Fields after the second, such as a comment, are ignored. The declared type must equal the one
// inside the blob, so code that compares blobs alone compares types as well.
Result<PublicKey> ParseAuthorizedKey(const std::string& line) {
  auto f = Fields(line);
  if (f.size() < 2) return errors::New("missing key type or key data");
  auto blob = B64Decode(f[1]);
  if (!blob) return errors::New("invalid key data");
  auto type = BlobType(*blob);
  if (!type || *type != f[0]) return errors::New("key type does not match key data");
  return PublicKey{f[0], *blob};
}

std::string NormalizeHost(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

// Text that cannot be split into host and numeric port comes back unchanged, so a value already in
// normal form passes through safely: "h:22" gives "h", and "h" stays "h". "[::1]:22" gives "::1",
// and "[h]:2222" is rebuilt as the same text.
std::string NormalizeAddress(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return address;
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return address;
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    // More than one colon without brackets is taken as a bare IPv6 address, where the last group
    // must not be mistaken for a port.
    if (colon == std::string::npos || address.find(':') != colon) return address;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // Covers an empty port, as in "h:", and one with trailing letters.
  if (port.empty() || *end != '\0') return address;
  return NormalizeHost(host, static_cast<int>(p));
}

// Takes an optional marker, the host field, the key type and the key data; what follows is
// ignored. An unknown marker fails the line, so it is not read as a host name.
Result<KnownHosts::Entry> KnownHosts::ParseLine(const std::string& line) {
  auto f = Fields(line);
  Entry e;
  size_t i = 0;
  if (!f.empty() && f[0][0] == '@') {
    if (f[0] != "@revoked" && f[0] != "@cert-authority") return errors::New("unknown marker " + f[0]);
    e.Marker = f[0];
    i = 1;
  }
  if (f.size() < i + 3) return errors::New("knownhosts: missing host pattern");
  e.Patterns = SplitComma(f[i]);
  // Matches reads p[0] and strips a leading "!", so a pattern must have text both before and after
  // that step.
  for (const auto& p : e.Patterns) {
    if (p.empty() || p == "!") return errors::New("knownhosts: empty host pattern");
  }
  auto key = ParseAuthorizedKey(f[i + 1] + " " + f[i + 2]);
  if (!key.ok()) return key.error();
  e.Key = *key;
  return e;
}

// One matching negated pattern refuses the host wherever it stands in the list. With
// "*.lan,!db.lan", "web.lan" matches and "db.lan" does not. An entry holding only negated patterns
// never matches.
bool KnownHosts::Matches(const Entry& e, const std::string& normal) {
  bool any = false;
  for (const auto& p : e.Patterns) {
    if (p[0] == '!') {
      if (MatchOne(p.substr(1), normal)) return false;
    } else if (MatchOne(p, normal)) {
      any = true;
    }
  }
  return any;
}

// Revocation is settled first, then a search for an equal key, and only then is it an error. Known
// stays empty unless the host has other keys on record; callers use that to tell a changed key
// from an unknown one.
HostKeyCheck KnownHosts::Check(const std::string& address, const PublicKey& key) const {
  const std::string normal = NormalizeAddress(address);
  HostKeyCheck out;
  // This pass must finish before the next one, or an accepting line placed above a revoking line
  // would win. The host patterns are not consulted: a revoked key is refused for any host.
  for (const auto& e : entries_) {
    if (e.Marker == "@revoked" && e.Key.Blob == key.Blob) {
      out.verdict = HostKeyCheck::Verdict::kRevoked;
      out.Known.clear();
      return out;
    }
  }
  for (const auto& e : entries_) {
    // Skips both markers, so a certificate authority's key neither accepts a plain key nor counts
    // as a key on record for the host.
    if (!e.Marker.empty() || !Matches(e, normal)) continue;
    if (e.Key.Blob == key.Blob) {
      out.verdict = HostKeyCheck::Verdict::kAccepted;
      out.Known.clear();
      return out;
    }
    // A differing key does not end the search, because a host may have several keys and a later
    // line may hold the presented one.
    out.Known.push_back(e.Key);
  }
  out.verdict = HostKeyCheck::Verdict::kKeyError;
  return out;
}

namespace {

// The whole of the known_hosts file at `path`, found as the user's files are
// (util::UserFile: no link another user controls is followed, only a
// regular file is read).
Result<std::string> ReadKnownHostsFile(const std::string& path) {
  auto content = util::ReadUserFile(path);
  if (!content.ok()) return OpenError(path, content.error());
  // A missing file is an error here, not an empty list. ReadUserFile reports absence through
  // `exists`, so the usual system text is put together by hand.
  if (!content->exists) return OpenError(path, errors::New("open " + path + ": " + std::strerror(ENOENT)));
  return std::move(content->data);
}

}  // namespace

Result<std::shared_ptr<KnownHosts>> CreateNewKnownHosts(const std::string& path) {
  auto data = ReadKnownHostsFile(path);
  if (!data.ok()) return data.error();
  std::istringstream in(std::move(*data));
  // The kept lines are checked from memory, so a file with bad lines needs
  // no sanitised copy on disk.
  auto kh = std::make_shared<KnownHosts>();
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.size() > kMaxLine) break;
    // Lets files with CRLF line ends through; a line holding only the carriage return then counts
    // as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t') {
      logging::ProcessLogger()->Warnf("Invalid known_hosts entry line {}: {}", n, "knownhosts: leading blank");
      continue;
    }
    auto e = KnownHosts::ParseLine(line);
    if (!e.ok()) {
      logging::ProcessLogger()->Warnf("Invalid known_hosts entry line {}: {}", n, e.error()->Text());
      continue;
    }
    kh->Add(std::move(*e));
  }
  return kh;
}

std::optional<std::string> UserHomeDir() { return userdirs::UserHomeDir(); }

// Candidates are tried in order and the first usable one wins. need_owner runs parallel to
// candidates, so the two must always be pushed together.
Result<std::string> FindKnownHosts(const std::string& private_key_file, const std::optional<std::string>& home) {
  std::vector<std::string> candidates;
  std::vector<bool> need_owner;
  if (!private_key_file.empty()) {
    size_t slash = private_key_file.rfind('/');
    // For "/key" the slash is at 0, so one character is kept and the directory is "/". For
    // "/a/key" it is "/a".
    std::string dir = slash == std::string::npos ? "." : private_key_file.substr(0, slash == 0 ? 1 : slash);
    if (slash != std::string::npos) {
      candidates.push_back(dir == "/" ? "/known_hosts" : dir + "/known_hosts");
      need_owner.push_back(true);
    }
  }
  if (home) {
    std::string p = *home + (home->ends_with('/') ? "" : "/") + ".ssh/known_hosts";
    // When the key file lies in the home's .ssh folder, both paths are the same. The first entry
    // is kept, and with it the ownership check.
    if (candidates.empty() || candidates[0] != p) {
      candidates.push_back(p);
      need_owner.push_back(false);
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    struct stat st{};
    if (::stat(candidates[i].c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Only the file beside the key has to pass this. Mode 0644 passes; 0664 has the group write
    // bit and is skipped in favour of the next candidate.
    if (need_owner[i] && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) continue;
    return candidates[i];
  }
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "`" : ", `") + c + "`";
  if (list.empty()) list = "none";
  return message::WithMetadata(message::New("engine.conductor.ssh.LOCATE_KNOWN_HOSTS_FILE"), {{"locations", list}});
}

// Marked entries are left out, and names appear as written in the file, so a hashed entry shows up
// as its hash text.
Result<std::vector<std::string>> KnownHostsForKey(const std::string& path, const std::string& host_name,
                                                  const PublicKey& key) {
  auto data = ReadKnownHostsFile(path);
  if (!data.ok()) return data.error();
  std::istringstream in(std::move(*data));
  const std::string self = NormalizeAddress(host_name);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Fails the whole call, so no partial list of names is returned.
    if (line.size() > kMaxLine) return OpenError(path, errors::New("bufio.Scanner: token too long"));
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    auto e = KnownHosts::ParseLine(line.substr(b));
    if (!e.ok() || e->Key.Blob != key.Blob || !e->Marker.empty()) continue;
    for (const auto& p : e->Patterns) {
      std::string n = NormalizePattern(p);
      // The list is searched linearly to drop repeats while keeping the order of the file.
      if (n != self && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

Error AppendHostKeyToKnownHosts(const std::string& path, const std::string& host_name, const PublicKey& key,
                                int lock_wait_ms) {
  // The user's file, found once: a link to it stays a link, and the file it
  // names is read and replaced in its own folder (see util::UserFile).
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  // No system call has failed at this point, so errno is set by hand to give Errno the matching
  // text.
  if (file->FolderMissing()) {
    errno = ENOENT;
    return Errno("failed to read existing known_hosts");
  }
  const int dir = file->DirFd();
  const std::string lock_name = file->Name() + ".lock";
  int fd = -1;
  // A steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms);
  while (true) {
    fd = ::openat(dir, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errno("failed to acquire file lock");
    // Non-blocking, because a blocking flock could not honour the deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The previous holder may have removed the file we locked: only the
      // lock on the file now at the path counts.
      struct stat a{}, b{};
      if (::fstat(fd, &a) == 0 && ::fstatat(dir, lock_name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
          a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
        break;
      }
    } else if (errno != EWOULDBLOCK) {
      // Built before the close below, which may change errno.
      Error e = Errno("failed to acquire file lock");
      ::close(fd);
      return e;
    }
    ::close(fd);
    // Reached when the lock is held elsewhere and also when the locked file is no longer the one
    // at the path. The test follows an attempt, so a wait of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return errors::New("could not acquire lock on " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Releases the lock on every return below. The name is removed while the lock is still held; if
  // it were unlocked first, another process could take the lock and have its file deleted. As it
  // is declared after `file`, it is destroyed before it, while the directory descriptor's source
  // still exists.
  struct Unlock {
    int fd;
    int dir;
    std::string lock_name;
    ~Unlock() {
      ::unlinkat(dir, lock_name.c_str(), 0);
      if (::flock(fd, LOCK_UN) != 0) {
        logging::ProcessLogger()->Warnf("failed to unlock known_hosts file: {}", std::strerror(errno));
      }
      ::close(fd);
    }
  } unlock{fd, dir, lock_name};

  auto read = file->Read();
  if (!read.ok()) return errors::New("failed to read existing known_hosts: " + errors::TextOf(read.error()));
  std::string existing = std::move(read->data);
  if (read->exists) {
    // Another writer may have added the key meanwhile.
    KnownHosts kh;
    std::istringstream lines(existing);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto e = KnownHosts::ParseLine(line);
      if (e.ok()) kh.Add(std::move(*e));
    }
    // When two processes accept the same key, the second finds the first one's line here and
    // succeeds without adding a duplicate.
    if (kh.Check(host_name, key).verdict == HostKeyCheck::Verdict::kAccepted) return nullptr;
  }
  std::string content = existing;
  // Without this, a last line lacking its newline would run into the new entry and spoil both.
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += NormalizeAddress(host_name) + " " + key.Type + " " + KeyBase64(key) + "\n";
  // A new file is the user's alone; an existing one keeps its owner and mode.
  if (Error err = file->Write(content, 0600)) {
    return errors::New("failed to replace known_hosts file: " + errors::TextOf(err));
  }
  logging::ProcessLogger()->Infof("Added new host key for {} to {}", host_name, path);
  return nullptr;
}

// Returns a function that answers null to accept. Everything it needs is captured by value or
// shared pointer, so it may outlive this call's arguments.
Result<HostKeyCallbackFn> HostKeyCallback(HostKeyPolicy policy, const std::string& path,
                                          FingerprintPromptProvider provider, const std::string& hop_host) {
  int p = static_cast<int>(policy);
  // Accepts any key and never touches the path, which may therefore be empty.
  if (p == 0) {
    return HostKeyCallbackFn([](const std::string&, const std::string&, const PublicKey&) -> Error { return nullptr; });
  }
  if (p < 0 || p > 3) policy = HostKeyPolicy::kStrict;
  auto verdict_error = [](const HostKeyCheck& c, const std::string& host_name, const PublicKey& key) -> Error {
    if (c.verdict == HostKeyCheck::Verdict::kRevoked) {
      return errors::New("knownhosts: key is revoked");
    }
    std::string t = "knownhosts: key mismatch";
    // An empty Known list means the host has no usable entry; otherwise it has entries, but none
    // with this key.
    if (c.Known.empty()) t = "knownhosts: key is unknown";
    (void)host_name;
    (void)key;
    return errors::New(t);
  };
  if (policy == HostKeyPolicy::kStrict) {
    auto kh = CreateNewKnownHosts(path);
    if (!kh.ok()) return kh.error();
    // The shared pointer keeps the loaded entries alive in each copy of the callback. Later edits
    // to the file are not seen by it.
    auto checker = *kh;
    return HostKeyCallbackFn([checker, path, verdict_error](const std::string& host_name, const std::string&,
                                                             const PublicKey& key) -> Error {
      auto c = checker->Check(host_name, key);
      if (c.verdict == HostKeyCheck::Verdict::kAccepted) return nullptr;
      std::string normal = NormalizeAddress(host_name);
      Error cause = verdict_error(c, host_name, key);
      if (c.verdict == HostKeyCheck::Verdict::kRevoked) {
        return PolicyError("engine.conductor.ssh.KEY_REVOKED", normal, path, cause);
      }
      return PolicyError(c.Known.empty() ? "engine.conductor.ssh.STRICT_KEY_UNKNOWN"
                                         : "engine.conductor.ssh.STRICT_KEY_MISMATCH",
                         normal, path, cause);
    });
  }
  const bool ask = policy == HostKeyPolicy::kAsk;
  return HostKeyCallbackFn([path, provider, hop_host, ask, verdict_error](
                               const std::string& host_name, const std::string&, const PublicKey& key) -> Error {
    // Read per call, so a key appended by an earlier connection is accepted here without a second
    // question.
    auto kh = CreateNewKnownHosts(path);
    if (!kh.ok()) return kh.error();
    auto c = (*kh)->Check(host_name, key);
    if (c.verdict == HostKeyCheck::Verdict::kAccepted) return nullptr;
    std::string normal = NormalizeAddress(host_name);
    Error cause = verdict_error(c, host_name, key);
    if (c.verdict == HostKeyCheck::Verdict::kRevoked) {
      return PolicyError("engine.conductor.ssh.KEY_REVOKED", normal, path, cause);
    }
    // Comes before the branches that add a key: neither policy adds or asks about a key that
    // conflicts with one on record.
    if (!c.Known.empty()) return PolicyError("engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH", normal, path, cause);
    if (!ask) return AppendHostKeyToKnownHosts(path, host_name, key);
    // With nobody to ask, an unknown key is refused just as under strict.
    if (!provider) return PolicyError("engine.conductor.ssh.STRICT_KEY_UNKNOWN", normal, path, cause);
    auto names = KnownHostsForKey(path, host_name, key);
    if (!names.ok()) return names.error();
    HostKeyPromptConfig q{hop_host, key.Type, FingerprintSHA256(key), *names};
    auto answer = provider(q);
    // A prompt that failed is reported apart from a user who answered no, which is handled next.
    if (!answer.ok()) {
      return PolicyError("cli.service.targetlogin.PROMPT_FAILED", normal, path, answer.error());
    }
    if (!*answer) return PolicyError("engine.conductor.ssh.PROMPT_KEY_REJECTED", normal, path, nullptr);
    // No lock is held while the user thinks; the append reads the file again under the lock.
    return AppendHostKeyToKnownHosts(path, host_name, key);
  });
}

const std::vector<std::string>& DefaultHostKeyAlgorithms() {
  // Built once on first use and kept until the program ends, so returning a reference is valid.
  static const std::vector<std::string> kDefaults = {
      "rsa-sha2-256-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "rsa-sha2-256",
      "rsa-sha2-512",
      "ssh-rsa",
      "ssh-ed25519",
  };
  return kDefaults;
}

// Asking first for the types on record keeps a server with several keys from presenting one the
// file lacks, which would look like a changed key. A missing or unreadable file only yields the
// defaults; the error surfaces later, in the policy check.
std::vector<std::string> HostKeyAlgorithmsForKnownHost(const std::string& path, const std::string& host, int port) {
  const auto& defaults = DefaultHostKeyAlgorithms();
  if (path.empty()) return defaults;
  auto kh = CreateNewKnownHosts(path);
  if (!kh.ok()) return defaults;
  // Brackets keep an IPv6 address apart from the port: "::1" and 2222 become "[::1]:2222". Without
  // them NormalizeAddress would see several colons and return the text unsplit.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A probe key that cannot be on record: Ed25519 of 32 zero bytes.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  blob.append(32, '\0');
  auto c = (*kh)->Check(h + ":" + std::to_string(port), PublicKey{"ssh-ed25519", blob});
  // The mismatch is the wanted result, as only then does Known list all plain keys for the host.
  if (c.verdict != HostKeyCheck::Verdict::kKeyError || c.Known.empty()) return defaults;
  std::vector<std::string> out;
  auto add = [&out](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const auto& k : c.Known) {
    // One RSA key serves three signature algorithms, while its blob names only "ssh-rsa". The
    // SHA-2 forms go first so that they are preferred.
    if (k.Type == "ssh-rsa") {
      add("rsa-sha2-256");
      add("rsa-sha2-512");
      add("ssh-rsa");
    } else {
      add(k.Type);
    }
  }
  // `add` drops repeats, so a type on record moves to the front. With just "ssh-ed25519" recorded,
  // the result still has fourteen names.
  for (const auto& d : defaults) add(d);
  return out;
}

}  // namespace lumetra::ssh

namespace lumetra::ssh {

Result<PublicKey> SessionHostKey(ssh_session_struct* session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return errors::New(std::string("cannot read the server's host key: ") + ssh_get_error(session));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  PublicKey out;
  if (rc == SSH_OK) {
    auto blob = B64Decode(b64);
    // B64Decode has already made its own copy, so libssh's string can be freed before the result
    // is looked at.
    ssh_string_free_char(b64);
    if (blob) {
      out.Blob = *blob;
    } else {
      // Folds a decoding failure into rc, so that ssh_key_free below runs on both paths.
      rc = SSH_ERROR;
    }
  }
  ssh_key_free(key);
  if (rc != SSH_OK) return errors::New("cannot encode the server's host key");
  // The wire encoding names the key's type; prefer it over libssh's name.
  if (auto t = BlobType(out.Blob)) out.Type = *t;
  return out;
}

// If the key cannot be read the callback is not consulted, so this fails even under a policy that
// accepts any key.
Error VerifySessionHostKey(ssh_session_struct* session, const std::string& host_name, const std::string& remote,
                           const HostKeyCallbackFn& callback) {
  auto key = SessionHostKey(session);
  if (!key.ok()) return key.error();
  return callback(host_name, remote, *key);
}

}  // namespace lumetra::ssh
