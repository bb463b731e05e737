#include "tessan-agent/transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "quarv-engine/util/fd/accept.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/loopback/loopback.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::transport {

namespace {

Error SysErr(const char* op, int err) { return util::NewSysError(op, "", err); }

std::string SockaddrText(const sockaddr_storage& ss, std::optional<int>* port) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    int p = ntohs(in->sin_port);
    if (port) *port = p;
    return fmt::format("{}:{}", host, p);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    int p = ntohs(in6->sin6_port);
    if (port) *port = p;
    return fmt::format("[{}]:{}", host, p);
  }
  return "unknown";
}

// Whether `ss` is an address of a loopback interface (fe80::1%lo included:
// a link-local address scoped to a loopback interface reaches nothing but
// this host either).
bool IsLoopback(const sockaddr_storage& ss) { return util::IsLoopbackAddress(ss); }

// What a look-up in one of the kernel's socket tables found.
enum class Found { kOwned, kOwnerless, kAbsent };
struct Lookup {
  Found found = Found::kAbsent;
  uid_t uid = 0;
};

// Asks the kernel's socket diagnostics for the TCP socket whose own address
// is `self` and whose peer is `peer`. A socket that has been closed lingers
// without an owner (its inode is 0). An IPv4-mapped pair is looked up among
// the IPv4 sockets too (the kernel does that for a query of the IPv6 family).
// The kernel finds a socket bound to a device (SO_BINDTODEVICE, or a
// link-local address's scope) only when asked with that device's index
// `dev`; with 0 it finds only sockets bound to none.
Result<Lookup> DiagSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer, uint32_t dev) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(self.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_if = dev;
  if (self.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&self);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    msg.req.id.idiag_sport = s->sin_port;
    msg.req.id.idiag_dport = p->sin_port;
    std::memcpy(msg.req.id.idiag_src, &s->sin_addr, sizeof s->sin_addr);
    std::memcpy(msg.req.id.idiag_dst, &p->sin_addr, sizeof p->sin_addr);
  } else {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&self);
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
    msg.req.id.idiag_sport = s->sin6_port;
    msg.req.id.idiag_dport = p->sin6_port;
    std::memcpy(msg.req.id.idiag_src, &s->sin6_addr, sizeof s->sin6_addr);
    std::memcpy(msg.req.id.idiag_dst, &p->sin6_addr, sizeof p->sin6_addr);
  }
  util::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return SysErr("socket", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (util::RetryOnEINTR([&] {
        return ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      }) < 0) {
    return SysErr("sendto", errno);
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = util::RetryOnEINTR([&] { return ::recv(nl.get(), buf, sizeof buf, 0); });
  if (n < 0) return SysErr("recv", errno);
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket: the kernel's answer, not a failure to ask.
      if (e->error == -ENOENT) return Lookup{};
      return SysErr("sock_diag", e->error < 0 ? -e->error : EPROTO);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->idiag_inode == 0) return Lookup{Found::kOwnerless, 0};
    return Lookup{Found::kOwned, static_cast<uid_t>(d->idiag_uid)};
  }
  return SysErr("sock_diag", EPROTO);
}

// The text /proc/net/tcp{,6} gives an address and port: the address's
// 32-bit words in hex as the host stores them, a colon, the port in hex.
std::string ProcNetAddress(const void* addr, size_t words, uint16_t port_be) {
  std::string out;
  const auto* w = static_cast<const uint8_t*>(addr);
  for (size_t i = 0; i < words; ++i) {
    uint32_t v;
    std::memcpy(&v, w + 4 * i, 4);
    out += fmt::format("{:08X}", v);
  }
  out += fmt::format(":{:04X}", ntohs(port_be));
  return out;
}

// Looks for the line of the socket `local` -> `remote` (in the text above)
// in the table at `path`. Fails when the table cannot be read.
Result<Lookup> ProcTableOwner(const std::string& path, const std::string& local, const std::string& remote) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysErr("open", errno);
  // Read line by line through a small buffer: the table can be long under
  // a connection flood, and only one line matters.
  std::string pending;
  char buf[16384];
  bool header = true;
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return SysErr("read", errno);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (header) {
        header = false;
        continue;
      }
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::string_view f[10];
      size_t k = 0, i = 0;
      while (k < 10 && i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) f[k++] = line.substr(i, j - i);
        i = j;
      }
      if (k < 10 || f[1] != local || f[2] != remote) continue;
      uint64_t uid = 0, inode = 0;
      for (char c : f[7]) {
        if (c < '0' || c > '9' || uid > 0xffffffffu) return SysErr("parse", EPROTO);
        uid = uid * 10 + static_cast<uint64_t>(c - '0');
      }
      for (char c : f[9]) {
        if (c < '0' || c > '9') return SysErr("parse", EPROTO);
        inode = inode * 10 + static_cast<uint64_t>(c - '0');
      }
      if (inode == 0) return Lookup{Found::kOwnerless, 0};
      return Lookup{Found::kOwned, static_cast<uid_t>(uid)};
    }
    pending.erase(0, start);
    if (n == 0) break;
  }
  return Lookup{};
}

// The same question asked of the tables in /proc/net, which a process may
// read where its policy denies it socket diagnostics. The tables are those
// of the asking thread's network namespace.
Result<Lookup> ProcSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer) {
  const std::string dir = ::access("/proc/thread-self/net", F_OK) == 0 ? "/proc/thread-self/net" : "/proc/self/net";
  if (self.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&self);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    return ProcTableOwner(dir + "/tcp", ProcNetAddress(&s->sin_addr, 1, s->sin_port),
                          ProcNetAddress(&p->sin_addr, 1, p->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&self);
  const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
  auto six = ProcTableOwner(dir + "/tcp6", ProcNetAddress(&s->sin6_addr, 4, s->sin6_port),
                            ProcNetAddress(&p->sin6_addr, 4, p->sin6_port));
  if (!six.ok() || six->found != Found::kAbsent) return six;
  // An IPv4-mapped pair belongs to an IPv4 socket when it is not a
  // dual-stack IPv6 one.
  if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr) && IN6_IS_ADDR_V4MAPPED(&p->sin6_addr)) {
    return ProcTableOwner(dir + "/tcp", ProcNetAddress(&s->sin6_addr.s6_addr[12], 1, s->sin6_port),
                          ProcNetAddress(&p->sin6_addr.s6_addr[12], 1, p->sin6_port));
  }
  return six;
}

// Tells once which table answers peer look-ups when socket diagnostics do
// not, and once when neither can be asked.
void LogLookupSource(PeerLookupSource source, const Error& diag_err) {
  static std::atomic<bool> loggedProc{false}, loggedNone{false};
  if (source == PeerLookupSource::kProcNet) {
    if (!loggedProc.exchange(true)) {
      logging::ProcessLogger()
          ->WithError(diag_err)
          .Warn("Socket diagnostics unavailable: the owners of peers' sockets come from /proc/net/tcp and tcp6");
    }
  } else if (source == PeerLookupSource::kNone && !loggedNone.exchange(true)) {
    logging::ProcessLogger()->WithError(diag_err).Error("Cannot find the owners of peers' sockets");
  }
}

class tcpListener final : public Listener {
 public:
  tcpListener(int fd, int wake, std::vector<uid_t> local_users)
      : fd_(fd), wake_(wake), localUsers_(std::move(local_users)), accept_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addr_.text = SockaddrText(ss, &addr_.port);
    addr_.network = "tcp";
  }
  ~tcpListener() override {
    Close();
    ::close(wake_);
  }

  Result<int> Accept() override {
    for (;;) {
      if (closed_.load()) return ErrListenerClosed();
      // Close writes the wake-up before it closes the socket, so a poll on a
      // socket that was closed meanwhile returns at once through wake_.
      const int fd = fd_.load();
      if (fd < 0) return ErrListenerClosed();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Refusals not logged yet are logged within a second, connections or
      // not.
      int n = ::poll(fds, 2, refusalsPending() ? 1000 : -1);
      logRefused(false);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysErr("poll", errno);
      }
      if (closed_.load() || (fds[1].revents & POLLIN)) return ErrListenerClosed();
      if (n == 0) continue;
      util::ConnectionAccept::Next next;
      {
        // The socket does not block and the accept does not wait: the lock
        // is never held while waiting, so Close always gets it at once.
        // With no descriptor free, the waiting connection is reset.
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_.load() < 0) return ErrListenerClosed();
        next = accept_.Wait(-1, 0);
      }
      if (const uint64_t dropped = accept_.TakeDropped(); dropped > 0) {
        std::lock_guard<std::mutex> lock(logMu_);
        refused_[kNoDescriptor] += dropped;
      }
      if (next.outcome == util::ConnectionAccept::Outcome::kIdle) {
        // Readable, yet nothing accepted: a passing failure (the kernel
        // short of memory) is waited out instead of tried again at once.
        pollfd w{wake_, POLLIN, 0};
        (void)::poll(&w, 1, util::ConnectionAccept::kBackOffMillis);
        continue;
      }
      if (next.outcome == util::ConnectionAccept::Outcome::kFailed) return SysErr("accept", next.error);
      if (next.outcome == util::ConnectionAccept::Outcome::kAccepted) {
        const int c = next.fd;
        // Replies are small writes that follow one another (a call's answer
        // after the framework's own frames): without this the kernel may hold
        // one back until the client acknowledges the one before. The
        // framework sets it on every socket it opens itself.
        int one = 1;
        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!localUsers_.empty()) {
          if (auto refusal = refusalOf(c)) {
            // Closed before anything is read: a reset, not an answer.
            linger off{1, 0};
            (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            ::close(c);
            countRefused(*refusal);
            continue;
          }
        }
        return c;
      }
    }
  }

  Addr Address() const override { return addr_; }

  Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    logRefused(true);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    int fd = fd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) return SysErr("close", errno);
    return nullptr;
  }

  std::string Name() const override { return fmt::format("TCPListener({})", addr_.text); }

 private:
  enum Refusal { kOtherUser, kUnknownOwner, kNoDescriptor, kRefusals };
  // Why connection `c` is refused, if it is. Whether the peer is on this
  // host is the kernel's to say, whatever its address: a socket of this
  // host at the other end is served only for one of the local users. A peer
  // whose socket is not on this host is another host's, which cannot reach
  // a connection to a loopback address: there it is refused too. A peer
  // whose owner cannot be found (no source could be asked, or its socket
  // has gone) is refused as such.
  std::optional<Refusal> refusalOf(int c) const {
    auto owner = PeerSocketOwner(c);
    if (!owner.ok()) return kUnknownOwner;
    if (!owner->has_value()) {
      if (LocalAddressIsLoopback(c)) return kUnknownOwner;
      return std::nullopt;
    }
    if (std::find(localUsers_.begin(), localUsers_.end(), **owner) != localUsers_.end()) return std::nullopt;
    return kOtherUser;
  }
  bool refusalsPending() {
    std::lock_guard<std::mutex> lock(logMu_);
    return refused_[kOtherUser] + refused_[kUnknownOwner] + refused_[kNoDescriptor] > 0;
  }
  void countRefused(Refusal why) {
    {
      std::lock_guard<std::mutex> lock(logMu_);
      ++refused_[why];
    }
    logRefused(false);
  }
  // The refusals since the last line, at most one line a second (`now`:
  // whatever is left).
  void logRefused(bool now) {
    std::lock_guard<std::mutex> lock(logMu_);
    if (refused_[kOtherUser] + refused_[kUnknownOwner] + refused_[kNoDescriptor] == 0) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - lastRefusalLog_ < std::chrono::seconds(1)) return;
    if (refused_[kOtherUser] > 0) {
      logging::ProcessLogger()
          ->WithFields({{"refused", static_cast<int64_t>(refused_[kOtherUser])}})
          .Warn("Refused connections of other users");
    }
    if (refused_[kUnknownOwner] > 0) {
      logging::ProcessLogger()
          ->WithFields({{"refused", static_cast<int64_t>(refused_[kUnknownOwner])}})
          .Warn("Refused connections whose peer's owner could not be found");
    }
    if (refused_[kNoDescriptor] > 0) {
      logging::ProcessLogger()
          ->WithFields({{"reset", static_cast<int64_t>(refused_[kNoDescriptor])}})
          .Warn("Reset connections: no descriptor was free");
    }
    refused_[kOtherUser] = refused_[kUnknownOwner] = refused_[kNoDescriptor] = 0;
    lastRefusalLog_ = t;
  }

  std::mutex mu_;
  std::atomic<int> fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  Addr addr_;
  const std::vector<uid_t> localUsers_;
  util::ConnectionAccept accept_;
  // The refusals not logged yet, counted by the accepting task and logged by
  // it or by Close. No blocking call is made under logMu_.
  std::mutex logMu_;
  uint64_t refused_[kRefusals] = {0, 0, 0};
  std::chrono::steady_clock::time_point lastRefusalLog_{};
};

// Hands out one connection, then waits for Close.
class singleConnListener {
 public:
  explicit singleConnListener(int fd) : conn_(fd) {}
  ~singleConnListener() {
    if (conn_ >= 0) ::close(conn_);
  }

  Result<int> Accept() {
    std::unique_lock<std::mutex> lock(mu_);
    if (conn_ >= 0) {
      int fd = conn_;
      conn_ = -1;
      return fd;
    }
    cond_.wait(lock, [this] { return closed_; });
    return ErrListenerClosed();
  }

  Error Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cond_.notify_all();
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  int conn_;
  bool closed_ = false;
};

class connListener final : public Listener {
 public:
  connListener(int fd, std::string remote) : single_(fd), remote_(std::move(remote)) {}
  Result<int> Accept() override { return single_.Accept(); }
  Addr Address() const override { return Addr{"single", "single", std::nullopt}; }
  Error Close() override { return single_.Close(); }
  std::string Name() const override { return fmt::format("udsListener(path={})", remote_); }

 private:
  singleConnListener single_;
  std::string remote_;
};

class fdListener final : public Listener {
 public:
  fdListener(int fd, int read_fd, int write_fd) : single_(fd), read_fd_(read_fd), write_fd_(write_fd) {}
  Result<int> Accept() override { return single_.Accept(); }
  Addr Address() const override { return Addr{"single", "single", std::nullopt}; }
  Error Close() override { return single_.Close(); }
  std::string Name() const override { return fmt::format("fdListener(readFD={}, writeFD={})", read_fd_, write_fd_); }

 private:
  singleConnListener single_;
  int read_fd_;
  int write_fd_;
};

class fdTransport final : public Transport {
 public:
  fdTransport(int r, int w) : read_(r), write_(w) {}
  ~fdTransport() override { Close(); }

  Result<size_t> Read(char* buf, size_t len) override {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(read_, buf, len); });
    if (n >= 0) return static_cast<size_t>(n);
    return SysErr("read", errno);
  }

  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = util::RetryOnEINTR([&] { return ::write(write_, data.data() + done, data.size() - done); });
      if (n < 0) return SysErr("write", errno);
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Error Close() override {
    if (hasClosed_.exchange(true)) return nullptr;
    Error rerr, werr;
    if (::close(read_) != 0) rerr = SysErr("close", errno);
    if (write_ != read_ && ::close(write_) != 0) werr = SysErr("close", errno);
    return rerr ? rerr : werr;
  }

  std::string Name() const { return fmt::format("fdTransport(readFD=fd-{}-read, writeFD=fd-{}-write)", read_, write_); }

 private:
  int read_;
  int write_;
  std::atomic<bool> hasClosed_{false};
};

class loggingTransport final : public Transport {
 public:
  loggingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<logging::Logger> logger)
      : inner_(std::move(inner)),
        log_((logger ? logger : logging::ProcessLogger())
                 ->WithField("component", "LoggingTransport")
                 .WithField("ptr", fmt::format("{}", static_cast<const void*>(this)))) {}

  Result<size_t> Read(char* buf, size_t len) override {
    auto r = inner_->Read(buf, len);
    if (!r.ok()) {
      log_.WithError(r.error()).Error("Read error");
    } else {
      log_.Infof("Read {} bytes", *r);
    }
    return r;
  }

  Result<size_t> Write(std::string_view data) override {
    auto r = inner_->Write(data);
    if (!r.ok()) {
      log_.WithError(r.error()).Error("Write error");
    } else {
      log_.Infof("Wrote {} bytes", *r);
    }
    return r;
  }

  Error Close() override {
    Error err = inner_->Close();
    if (err) {
      log_.WithError(err).Error("Close error");
    } else {
      log_.Info("Transport closed");
    }
    return err;
  }

 private:
  std::shared_ptr<Transport> inner_;
  logging::FieldLogger log_;
};

class socketTransport final : public Transport {
 public:
  explicit socketTransport(int fd) : fd_(fd) {}
  ~socketTransport() override {
    Close();
    ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t len) override {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd_, buf, len); });
    if (n >= 0) return static_cast<size_t>(n);
    return SysErr("read", errno);
  }
  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          util::RetryOnEINTR([&] { return ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL); });
      if (n < 0) return SysErr("write", errno);
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Ends the connection both ways and wakes a task still reading from the
  // socket. The descriptor itself is released with the transport: closing
  // it while another task reads would let a new descriptor take its number
  // under that reader.
  Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return SysErr("shutdown", errno);
    return nullptr;
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// The address of the peer of a unix socket, for the listener's name.
std::string RemoteName(int fd) {
  auto name = PeerName(fd);
  if (!name) return "remote";
  const std::string unix_prefix = "unix:";
  return name->rfind(unix_prefix, 0) == 0 ? name->substr(unix_prefix.size()) : *name;
}

// Looks the pair up once for every interface of the host: a socket bound
// to a device is found only by its device's index, and the peer may have
// bound it to any (any user may). Fails when the interfaces cannot be
// listed: then no look-up can say the socket is not here.
Result<Lookup> DiagOnDevices(const sockaddr_storage& self, const sockaddr_storage& peer) {
  struct if_nameindex* all = ::if_nameindex();
  if (all == nullptr) return SysErr("if_nameindex", errno);
  for (const struct if_nameindex* i = all; i->if_index != 0 || i->if_name != nullptr; ++i) {
    if (i->if_index == 0) continue;
    Result<Lookup> found = DiagSocketOwner(self, peer, i->if_index);
    if (!found.ok() || found->found != Found::kAbsent) {
      ::if_freenameindex(all);
      return found;
    }
  }
  ::if_freenameindex(all);
  return Lookup{};
}

}  // namespace

Result<std::optional<uid_t>> PeerSocketOwner(int fd, PeerLookupSource* answered, bool use_diagnostics) {
  if (answered) *answered = PeerLookupSource::kNone;
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return SysErr("getsockname", errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return SysErr("getpeername", errno);
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return SysErr("getpeername", EAFNOSUPPORT);
  // The peer's socket has the two addresses the other way round.
  Error diagErr = errors::New("socket diagnostics not asked");
  Result<Lookup> found = diagErr;
  PeerLookupSource source = PeerLookupSource::kSocketDiagnostics;
  if (use_diagnostics) {
    found = DiagSocketOwner(peer, self, 0);
    if (found.ok() && found->found == Found::kAbsent) found = DiagOnDevices(peer, self);
    if (!found.ok()) diagErr = found.error();
  }
  if (!found.ok()) {
    source = PeerLookupSource::kProcNet;
    found = ProcSocketOwner(peer, self);
    if (!found.ok()) {
      LogLookupSource(PeerLookupSource::kNone, errors::Wrap(found.error()->Text(), diagErr));
      return found.error();
    }
    LogLookupSource(source, diagErr);
  }
  if (answered) *answered = source;
  switch (found->found) {
    case Found::kOwned: return std::optional<uid_t>(found->uid);
    case Found::kOwnerless: return SysErr("peer socket", ENOENT);
    case Found::kAbsent: break;
  }
  return std::optional<uid_t>();
}

bool LocalAddressIsLoopback(int fd) {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && IsLoopback(self);
}

std::optional<std::string> PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) return SockaddrText(ss, nullptr);
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    if (!path.empty()) return "unix:" + path;
  }
  return std::nullopt;
}

const Error& ErrListenerClosed() {
  static const Error e = errors::New("listener closed");
  return e;
}

Result<std::unique_ptr<Listener>> NewTCPListener(const std::string& host, int port, std::vector<uid_t> local_users) {
  std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto fail = [&](Error cause) -> Error {
    return errors::Wrap(fmt::format("failed to listen on host \"{}\" port {}", host, port), cause);
  };
  if (port < 0 || port > 65535) return fail(errors::New(fmt::format("listen tcp {}:{}: invalid port", bracketed, port)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(errors::New(fmt::format("listen tcp {}:{}: {}", bracketed, port, ::gai_strerror(rc))));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Accept polls before it accepts and never waits in accept itself.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = SysErr("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = errors::Wrap(fmt::format("listen tcp {}:{}", bracketed, port), SysErr("bind", errno));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return fail(SysErr("eventfd", e));
    }
    return std::unique_ptr<Listener>(new tcpListener(fd, wake, std::move(local_users)));
  }
  ::freeaddrinfo(res);
  return fail(last ? last : errors::New("no address"));
}

std::unique_ptr<Listener> NewConnListener(int fd, bool logging_enabled) {
  if (!logging_enabled) return std::make_unique<connListener>(fd, RemoteName(fd));
  auto conn = IOToConnAdapter(NewLoggingTransport(NewSocketTransport(fd)));
  if (!conn.ok()) {
    // Without a socket pair the connection is served as it is, unlogged.
    logging::ProcessLogger()->WithError(conn.error()).Error("Transport logging unavailable");
    return std::make_unique<connListener>(fd, RemoteName(fd));
  }
  return std::make_unique<connListener>(*conn, "remote");
}

Result<std::shared_ptr<Transport>> NewFDTransport(int read_fd, int write_fd) {
  if (read_fd < 0 || write_fd < 0 || ::fcntl(read_fd, F_GETFD) < 0 || ::fcntl(write_fd, F_GETFD) < 0) {
    return errors::New("could not open file descriptors");
  }
  return std::shared_ptr<Transport>(std::make_shared<fdTransport>(read_fd, write_fd));
}

Result<std::unique_ptr<Listener>> NewFDListener(int read_fd, int write_fd, bool logging_enabled) {
  auto t = NewFDTransport(read_fd, write_fd);
  if (!t.ok()) {
    return errors::Wrap(
        fmt::format("failed to create file descriptor transport for readFD={}, writeFD={}", read_fd, write_fd),
        t.error());
  }
  std::shared_ptr<Transport> tr = *t;
  if (logging_enabled) tr = NewLoggingTransport(tr);
  auto conn = IOToConnAdapter(tr);
  if (!conn.ok()) return conn.error();
  return std::unique_ptr<Listener>(new fdListener(*conn, read_fd, write_fd));
}

std::shared_ptr<Transport> NewSocketTransport(int fd) { return std::make_shared<socketTransport>(fd); }

std::shared_ptr<Transport> NewLoggingTransport(std::shared_ptr<Transport> inner,
                                               std::shared_ptr<logging::Logger> logger) {
  return std::make_shared<loggingTransport>(std::move(inner), std::move(logger));
}

Result<int> IOToConnAdapter(std::shared_ptr<Transport> inner) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return SysErr("socketpair", errno);
  int mine = sv[1];
  struct Shared {
    std::shared_ptr<Transport> inner;
    int fd;
    std::atomic<int> left{2};
    ~Shared() {
      inner->Close();
      ::close(fd);
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->inner = std::move(inner);
  shared->fd = mine;
  // From the stream to the server's socket.
  std::thread([shared] {
    char buf[16384];
    for (;;) {
      auto n = shared->inner->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      size_t done = 0;
      while (done < *n) {
        const ssize_t w = util::RetryOnEINTR([&] { return ::send(shared->fd, buf + done, *n - done, MSG_NOSIGNAL); });
        if (w < 0) goto out;
        done += static_cast<size_t>(w);
      }
    }
  out:
    ::shutdown(shared->fd, SHUT_WR);
  }).detach();
  // From the server's socket to the stream.
  std::thread([shared] {
    char buf[16384];
    for (;;) {
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(shared->fd, buf, sizeof buf); });
      if (n <= 0) break;
      if (!shared->inner->Write(std::string_view(buf, static_cast<size_t>(n))).ok()) break;
    }
    // The server is done with the connection: end the stream, which also
    // ends the reading task.
    shared->inner->Close();
    ::shutdown(shared->fd, SHUT_RDWR);
  }).detach();
  return sv[0];
}

}  // namespace lumetra::transport
