#pragma once
// Loopback ports and process checks for tests that start servers and daemons.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumetra::testsupport {

// Fills `ss` with `host` (an IPv4 or IPv6 literal) and `port`; its length,
// 0 when `host` is no literal.
inline socklen_t SockaddrOf(const std::string& host, int port, sockaddr_storage* ss) {
  *ss = {};
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1 ? sizeof *in6 : 0;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1 ? sizeof *in : 0;
}

namespace detail {

// Ports [first, last] that tests hand out.
struct PortBand {
  int first = 0;
  int last = 0;
};

// The band of test ports for an ephemeral range [lo, hi]: up to 8192 ports
// just below it, never under 1024 (binding those needs root); above it when
// there is no room below. Throws when neither side has 512 ports.
inline PortBand TestPortBandFor(int lo, int hi) {
  constexpr int kWidth = 8192;
  constexpr int kLowest = 1024;
  constexpr int kNeeded = 512;
  if (lo - kLowest >= kNeeded) return {std::max(kLowest, lo - kWidth), lo - 1};
  if (65535 - hi >= kNeeded) return {hi + 1, std::min(65535, hi + kWidth)};
  throw std::runtime_error("the ephemeral port range " + std::to_string(lo) + "-" + std::to_string(hi) +
                           " leaves no room for test ports");
}

// The kernel's ephemeral port range.
inline std::pair<int, int> EphemeralPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  int hi = 0;
  if (!(in >> lo >> hi) || lo < 1 || hi < lo || hi > 65535) {
    throw std::runtime_error("cannot read the ephemeral port range from /proc/sys/net/ipv4/ip_local_port_range");
  }
  return {lo, hi};
}

inline const PortBand& TestPortBand() {
  static const PortBand band = [] {
    auto [lo, hi] = EphemeralPortRange();
    return TestPortBandFor(lo, hi);
  }();
  return band;
}

// The ranges of a port list as the kernel writes it ("8080,48270-48279");
// parts that are not ports or ranges are skipped.
inline std::vector<std::pair<int, int>> ParsePortList(const std::string& text) {
  std::vector<std::pair<int, int>> ranges;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int first = 0;
    int last = 0;
    char dash = 0;
    char rest = 0;
    std::istringstream p(part);
    if (!(p >> first)) continue;
    if (p >> dash) {
      if (dash != '-' || !(p >> last) || p >> rest) continue;
    } else {
      last = first;
    }
    if (first < 1 || last < first || last > 65535) continue;
    ranges.emplace_back(first, last);
  }
  return ranges;
}

// Whether the kernel keeps `port` for services that bind it explicitly
// (/proc/sys/net/ipv4/ip_local_reserved_ports).
inline bool KernelReservesPort(int port) {
  static const std::vector<std::pair<int, int>> reserved = [] {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_reserved_ports");
    std::string text;
    std::getline(in, text);
    return ParsePortList(text);
  }();
  return std::any_of(reserved.begin(), reserved.end(),
                     [port](const auto& r) { return port >= r.first && port <= r.second; });
}

// Whether `port` could be bound for TCP on every address right now, without
// address reuse: no listener, connection or lingering TIME_WAIT socket has it.
inline bool NothingUsesPort(int port) {
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool v4_free = ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(v4);
  if (!v4_free) return false;
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) return true;  // no IPv6 on this host
  int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  a6.sin6_addr = in6addr_any;
  const bool v6_free = ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  ::close(v6);
  return v6_free;
}

// A directory under /tmp shared by every test process on the machine. It is
// world-writable and sticky like /tmp so that runs as root and as other
// users share it; it is made under a temporary name and renamed into place
// so that nobody sees it before its mode is set. Throws std::runtime_error
// when `path` is not a directory.
inline std::string SharedTestDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    std::string made = path + ".XXXXXX";
    if (::mkdtemp(made.data()) != nullptr) {
      ::chmod(made.c_str(), 01777);
      if (::rename(made.c_str(), path.c_str()) != 0) ::rmdir(made.c_str());
    }
  }
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(path + " is not a directory that test processes can share");
  }
  return path;
}

// The directory of the port reservations.
inline const std::string& PortLockDirectory() {
  static const std::string dir = SharedTestDirectory("/tmp/lumetra-test-ports");
  return dir;
}

// Opens (making it if need be) the reservation file `path` for reading, which
// is all flock needs. An existing file is opened without O_CREAT, which a
// sticky directory refuses for another user's file under
// fs.protected_regular. A new file is readable by everyone. -1 when the file
// cannot be used.
inline int OpenPortLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile
      if (fd >= 0) ::fchmod(fd, 0644);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace detail

// A loopback port reserved for this test process. Ports come from a band next
// to the kernel's ephemeral range (read from
// /proc/sys/net/ipv4/ip_local_port_range), so nothing that binds port 0 or
// connects out is ever given one. Each port handed out is reserved with an
// flock'ed file in a directory that every test process on the machine shares
// (any checkout, root or not), and the reservation is held until this
// process ends; when handed out, nothing used the port. So the port can be
// given to a daemon, an sshd or an agent started later, or stand for "nothing
// listens here", without another test taking it meanwhile. Throws
// std::runtime_error when no port is left.
inline int FreePort() {
  static std::mutex mu;
  static std::vector<int> held;  // reservation files, open until the process ends
  std::lock_guard<std::mutex> lock(mu);
  const std::string& dir = detail::PortLockDirectory();
  const detail::PortBand& band = detail::TestPortBand();
  const int count = band.last - band.first + 1;
  std::random_device seed;
  const int start = static_cast<int>((seed() ^ static_cast<unsigned>(::getpid())) % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = band.first + (start + i) % count;
    if (detail::KernelReservesPort(port)) continue;
    const int fd = detail::OpenPortLockFile(dir + "/" + std::to_string(port));
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !detail::NothingUsesPort(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("no free loopback port left in " + std::to_string(band.first) + "-" +
                           std::to_string(band.last) + " (reservations in " + dir + ")");
}

// Listens on 127.0.0.1:port while it lives (port 0: any port).
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// Whether 127.0.0.1:port can be bound right now.
inline bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` has handlers for SIGINT and SIGTERM installed (a
// daemon's signal watcher is in place).
inline bool CatchesStopSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    return (mask & bit(SIGINT)) && (mask & bit(SIGTERM));
  }
  return false;
}

// Waits up to 20 s for CatchesStopSignals.
inline bool WaitForSignalWatcher(pid_t pid) {
  for (int i = 0; i < 800; ++i) {
    if (CatchesStopSignals(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace lumetra::testsupport
