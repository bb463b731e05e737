#include "quarv-engine/conductor/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::conductor {

namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

class TCPConn final : public StreamConn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockAddrText(ss);
    len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockAddrText(ss);
  }
  ~TCPConn() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    const ssize_t got = util::RetryOnEINTR([&] { return ::recv(fd_, buf, n, 0); });
    if (got >= 0) return static_cast<size_t>(got);
    return Error(util::NewSysError("read", remote_, errno));
  }

  Result<size_t> Write(const char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t put = util::RetryOnEINTR([&] { return ::send(fd_, buf + done, n - done, MSG_NOSIGNAL); });
      if (put < 0) return Error(util::NewSysError("write", remote_, errno));
      done += static_cast<size_t>(put);
    }
    return done;
  }

  Error Close() override {
    std::call_once(once_, [&] {
      // Shutting the socket down first wakes a Read blocked in another task;
      // a plain close leaves it waiting for the peer.
      ::shutdown(fd_, SHUT_RDWR);
      if (::close(fd_) != 0) closeErr_ = util::NewSysError("close", remote_, errno);
    });
    return closeErr_;
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  int fd_;
  std::string local_;
  std::string remote_;
  std::once_flag once_;
  Error closeErr_;
};

// Splits "host:port" and "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return Error(errors::New("address " + address + ": missing ']' in address"));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Error(errors::New("address " + address + ": missing port in address"));
    }
    return std::make_pair(address.substr(1, close - 1), address.substr(close + 2));
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error(errors::New("address " + address + ": missing port in address"));
  if (address.find(':') != colon) return Error(errors::New("address " + address + ": too many colons in address"));
  return std::make_pair(address.substr(0, colon), address.substr(colon + 1));
}

}  // namespace

std::shared_ptr<StreamConn> NewSocketConn(int fd) { return std::make_shared<TCPConn>(fd); }

Result<uint16_t> ParseDialPort(const std::string& address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.error();
  const std::string& text = parts->second;
  long long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return Error(errors::New("parse port \"" + text + "\": invalid syntax"));
  }
  if (ec == std::errc::result_out_of_range) return Error(errors::New("parse port \"" + text + "\": value out of range"));
  if (value < 1 || value > 65535) return Error(errors::New("port out of range: " + std::to_string(value)));
  return static_cast<uint16_t>(value);
}

Result<uint16_t> PickFreeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(util::NewSysError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return Error(util::NewSysError("listen", "127.0.0.1:0", e));
  }
  const uint16_t port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<std::shared_ptr<StreamConn>> DialTCP(const Context& ctx, const std::string& address,
                                         std::chrono::milliseconds timeout) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (gai != 0) return Error(errors::New("dial tcp " + address + ": lookup " + parts->first + ": " + gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = util::NewSysError("socket", address, errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = errors::Wrap("dial tcp " + address, util::NewSysError("connect", "", errno));
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (auto err = ctx.Err()) {
        ::close(fd);
        return err;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return Error(errors::New("dial tcp " + address + ": i/o timeout"));
      }
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0) {
          last = errors::Wrap("dial tcp " + address, util::NewSysError("connect", "", soerr));
          break;
        }
        connected = true;
      }
    }
    if (!connected) {
      ::close(fd);
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::shared_ptr<StreamConn>(std::make_shared<TCPConn>(fd));
  }
  return last ? last : Error(errors::New("dial tcp " + address + ": no address"));
}

}  // namespace lumetra::conductor
