// Dialling: the address split, the name lookup that a cancelled context
// stops waiting for, the TCP connect and the direct and tunnelled dials.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/clientdetail.h"

namespace lumetra::ssh {

using detail::Make;

bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  std::string h, p;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    h = address.substr(1, close - 1);
    p = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    h = address.substr(0, colon);
    p = address.substr(colon + 1);
  }
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *host = h;
  *port = static_cast<int>(v);
  return true;
}

namespace {

std::mutex resolver_mu;
HostResolver resolver_override;

// One name lookup, shared between the thread that runs it and the caller,
// who may stop waiting for it.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int gai = 0;
  int sys_errno = 0;
  addrinfo* res = nullptr;
  bool abandoned = false;
  ~PendingLookup() {
    if (res) ::freeaddrinfo(res);
  }
};

// Resolves `host` before `deadline` unless `ctx` ends first. Address literals
// are taken at once; names are looked up on a thread of their own, so that a
// stalled resolver holds up neither the time limit nor the cancellation.
// The result is owned by the returned pointer.
Result<std::shared_ptr<PendingLookup>> ResolveHost(const Context& ctx, const std::string& address,
                                                   const std::string& host, int port,
                                                   std::chrono::steady_clock::time_point deadline) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto lookup = std::make_shared<PendingLookup>();
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->res) == 0) {
    lookup->done = true;
    return lookup;
  }
  lookup->res = nullptr;
  hints.ai_flags = 0;
  HostResolver resolve;
  {
    std::lock_guard<std::mutex> lk(resolver_mu);
    resolve = resolver_override;
  }
  if (!resolve) resolve = [](const char* h, const char* s, const addrinfo* hi, addrinfo** r) {
    return ::getaddrinfo(h, s, hi, r);
  };
  std::thread([lookup, resolve, host, service, hints] {
    addrinfo* res = nullptr;
    const int gai = resolve(host.c_str(), service.c_str(), &hints, &res);
    const int e = errno;
    std::lock_guard<std::mutex> lk(lookup->mu);
    lookup->gai = gai;
    lookup->sys_errno = e;
    lookup->res = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  auto stopWaiting = ctx.AfterDone([lookup] {
    std::lock_guard<std::mutex> lk(lookup->mu);
    lookup->abandoned = true;
    lookup->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(lookup->mu);
  lookup->cv.wait_until(lk, deadline, [&] { return lookup->done || lookup->abandoned; });
  const bool done = lookup->done;
  lk.unlock();
  stopWaiting();
  if (!done) {
    if (ctx.Err()) return ctx.Err();
    return Make<NetOpError>("dial tcp", address, ETIMEDOUT, true, "lookup " + host + ": i/o timeout");
  }
  if (lookup->gai != 0) {
    if (lookup->gai == EAI_SYSTEM) {
      return Make<NetOpError>("dial tcp", address, lookup->sys_errno, false, std::strerror(lookup->sys_errno));
    }
    return Make<DNSError>(host, ::gai_strerror(lookup->gai));
  }
  return lookup;
}

}  // namespace

void SetHostResolverForTesting(HostResolver resolver) {
  std::lock_guard<std::mutex> lk(resolver_mu);
  resolver_override = std::move(resolver);
}

Result<int> ConnectTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) {
    return Make<NetOpError>("dial tcp", address, EINVAL, false, "missing port in address");
  }
  if (Error err = ctx.Err()) return err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto resolved = ResolveHost(ctx, address, host, port, deadline);
  if (!resolved.ok()) return resolved.error();
  addrinfo* res = (*resolved)->res;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Make<NetOpError>("dial tcp", address, errno, false, std::strerror(errno));
  }
  auto remove = ctx.AfterDone([w = wake[1]] { (void)!::write(w, "x", 1); });
  Error last;
  int result = -1;
  for (addrinfo* ai = res; ai != nullptr && result < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Make<NetOpError>("dial tcp", address, errno, false, std::string("socket: ") + std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      err = 0;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (p[1].revents != 0 || ctx.Done()) {
          err = ECANCELED;
          break;
        }
        if (n > 0 && p[0].revents != 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = fd;
      break;
    }
    ::close(fd);
    if (err == ECANCELED) {
      last = ctx.Err() ? ctx.Err() : errors::Canceled();
      break;
    }
    if (err == ETIMEDOUT) {
      last = Make<NetOpError>("dial tcp", address, ETIMEDOUT, true, "i/o timeout");
      break;
    }
    last = Make<NetOpError>("dial tcp", address, err, false, std::string("connect: ") + [&] {
      std::string s = std::strerror(err);
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }());
  }
  remove();
  ::close(wake[0]);
  ::close(wake[1]);
  if (result >= 0) return result;
  return last ? last : errors::New("dial tcp " + address + ": no address");
}

Result<std::shared_ptr<Client>> DialDirect(const Context& ctx, const std::string& address,
                                           const ClientConfig& config) {
  auto fd = ConnectTCP(ctx, address, config.Timeout);
  if (!fd.ok()) return fd.error();
  return Client::Handshake(ctx, *fd, address, config);
}

Result<std::shared_ptr<Client>> DialVia(const Context& ctx, const std::shared_ptr<Client>& previous,
                                        const std::string& address, const ClientConfig& config) {
  if (!previous) return errors::New("no previous SSH client");
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) {
    return Make<NetOpError>("dial tcp", address, EINVAL, false, "missing port in address");
  }
  auto fd = previous->OpenTunnel(host, port);
  if (!fd.ok()) return fd.error();
  return Client::Handshake(ctx, *fd, address, config);
}

}  // namespace lumetra::ssh
