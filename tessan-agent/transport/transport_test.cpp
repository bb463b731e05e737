#include "tessan-agent/transport/transport.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/descriptors.h"
#include "quarv-engine/testsupport/net.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <net/if.h>

#include <cstring>
#include <fstream>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lumetra::transport {
namespace {

using namespace std::chrono_literals;

TEST(TCPListener, NamesTheBoundAddress) {
  // An IPv6 literal is bracketed, in the name of the bound listener or, on
  // a machine without IPv6 loopback, in the error.
  auto v6 = NewTCPListener("::1", 0);
  if (v6.ok()) {
    auto addr = (*v6)->Address();
    ASSERT_TRUE(addr.port);
    EXPECT_EQ((*v6)->Name(), "TCPListener([::1]:" + std::to_string(*addr.port) + ")");
  } else {
    EXPECT_EQ(v6.error()->Text().rfind("failed to listen on host \"::1\" port 0: listen tcp [::1]:0", 0), 0u)
        << v6.error()->Text();
  }
  auto v4 = NewTCPListener("127.0.0.1", 0);
  ASSERT_TRUE(v4.ok()) << v4.error()->Text();
  auto addr = (*v4)->Address();
  ASSERT_TRUE(addr.port);
  EXPECT_GT(*addr.port, 0);
  EXPECT_EQ(addr.network, "tcp");
  EXPECT_EQ((*v4)->Name(), "TCPListener(127.0.0.1:" + std::to_string(*addr.port) + ")");

  // The same port again cannot be bound.
  auto again = NewTCPListener("127.0.0.1", *addr.port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error()->Text().rfind("failed to listen on host \"127.0.0.1\" port " + std::to_string(*addr.port), 0),
            0u)
      << again.error()->Text();
}

// A connection to `host`:`port` (IPv4 or IPv6 literal); -1 on failure.
int ConnectTo(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return -1;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return -1;
    len = sizeof *in;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The owner of a loopback peer's socket comes from the kernel; a listener
// told which local users may connect hands out only their connections and
// resets the others before reading from them.
TEST(TCPListener, LoopbackPeersOfOtherUsersAreRefused) {
  struct Case {
    const char* host;
    bool mine;  // whether the listener's users include this test's user
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.1", false}, {"::1", true}, {"::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.mine ? ", own user" : ", another user"));
    const uid_t other = ::geteuid() + 4242;
    auto l = NewTCPListener(c.host, 0, {c.mine ? ::geteuid() : other});
    if (!l.ok() && std::string(c.host) == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(l.ok()) << l.error()->Text();
    const int port = *(*l)->Address().port;
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    int client = ConnectTo(c.host, port);
    ASSERT_GE(client, 0);
    const ssize_t sent = ::send(client, "hello", 5, MSG_NOSIGNAL);
    // A refused connection may have been reset already.
    if (c.mine || sent != -1 || (errno != ECONNRESET && errno != EPIPE)) { ASSERT_EQ(sent, 5) << errno; }
    if (c.mine) {
      ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
      auto fd = accepted.get();
      ASSERT_TRUE(fd.ok()) << fd.error()->Text();
      auto owner = PeerSocketOwner(*fd);
      ASSERT_TRUE(owner.ok()) << owner.error()->Text();
      ASSERT_TRUE(owner->has_value());
      EXPECT_EQ(**owner, ::geteuid());
      ::close(*fd);
    } else {
      // The client is reset and the listener hands nothing out.
      pollfd p{client, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      char buf[16];
      EXPECT_LE(::recv(client, buf, sizeof buf, 0), 0);
      EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
      ASSERT_FALSE((*l)->Close());
      ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(accepted.get().error(), ErrListenerClosed());
    }
    ::close(client);
  }
}

// A socket bound to `source` and connected to `host`:`port`; -1 on failure.
int ConnectFrom(const std::string& source, const std::string& host, int port) {
  sockaddr_storage from{}, to{};
  socklen_t fromLen = testsupport::SockaddrOf(source, 0, &from), toLen = testsupport::SockaddrOf(host, port, &to);
  if (fromLen == 0 || toLen == 0) return -1;
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A listener on `host` that serves only this test's user, and two peers
// whose sockets are bound to `source`, another address of this host: first
// one of uid 65534 (made in a child), then one of the test's user. The first
// must be reset before it is read and the second handed out, its owner found
// by either source. "" when so, else what went wrong. Made on the calling
// thread, whose network namespace the listener, its look-ups and the peers
// share.
std::string JudgeFrom(const std::string& host, const std::string& source) {
  auto l = NewTCPListener(host, 0, {::geteuid()});
  if (!l.ok()) return "listen: " + l.error()->Text();
  const int port = *(*l)->Address().port;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int c = ConnectFrom(source, host, port);
    if (c < 0) ::_exit(11);
    (void)!::send(c, "hello", 5, MSG_NOSIGNAL);
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) ::_exit(12);
    char buf[16];
    // Reset or ended: refused. Anything read: served.
    ::_exit(::recv(c, buf, sizeof buf, 0) <= 0 ? 0 : 13);
  }
  if (child < 0) return "fork failed";
  std::string out;
  // The other user's connection is queued first.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream tcp(host.find(':') != std::string::npos ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp");
    std::string text((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    int st = 0;
    if (::waitpid(child, &st, WNOHANG) == child) {
      (*l)->Close();
      return "the other user's peer ended early: " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    // Its socket shows as established (state 01) with the listener's port.
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    bool queued = false;
    for (size_t at = 0; (at = text.find(portHex, at)) != std::string::npos; ++at) {
      if (text.compare(at + 5, 4, " 01 ") == 0 && text.find(" 65534 ", at) < text.find('\n', at)) queued = true;
    }
    if (queued) break;
    std::this_thread::sleep_for(5ms);
  }
  int mine = ConnectFrom(source, host, port);
  if (mine < 0) out = "own connection failed";
  if (out.empty()) {
    auto fd = (*l)->Accept();
    if (!fd.ok()) {
      out = "accept: " + fd.error()->Text();
    } else {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len);
      const int peerPort = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
      if (peerPort != LocalPort(mine)) out = "handed out the other user's connection";
      for (bool diag : {true, false}) {
        PeerLookupSource source = PeerLookupSource::kNone;
        auto owner = PeerSocketOwner(*fd, &source, diag);
        const PeerLookupSource want = diag ? PeerLookupSource::kSocketDiagnostics : PeerLookupSource::kProcNet;
        if (!owner.ok()) {
          out += " lookup failed: " + owner.error()->Text();
        } else if (!owner->has_value() || **owner != ::geteuid() || source != want) {
          out += std::string(" wrong owner from ") + (diag ? "diagnostics" : "/proc/net");
        }
      }
      ::close(*fd);
    }
  }
  if (mine >= 0) ::close(mine);
  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    out += " the other user's peer was not refused (" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")";
  }
  (*l)->Close();
  return out;
}

// The host's own addresses, not on the loopback interface and not
// link-local: the first IPv4 and the first IPv6 one.
std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  bool v4 = false, v6 = false;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET && !v4) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      out.push_back(text);
      v4 = true;
    } else if (i->ifa_addr->sa_family == AF_INET6 && !v6) {
      const auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      out.push_back(text);
      v6 = true;
    }
  }
  ::freeifaddrs(all);
  return out;
}

// A peer of this host is judged by its socket's owner whatever address it
// is bound to: another user's connection from another address of the host
// to a loopback listener is reset like one from the loopback address.
TEST(TCPListener, PeersOfThisHostAreJudgedByOwnerWhateverTheirAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
  // In a network namespace of the test's own, its loopback interface also
  // holds an address of each family outside loopback.
  std::vector<std::pair<std::string, std::string>> results;
  std::string skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up && ip addr add 10.213.0.7/32 dev lo && "
                    "ip -6 addr add fd42:213::7/128 dev lo nodad") != 0) {
      skipped = "cannot set up the namespace's addresses with ip";
      return;
    }
    for (auto [host, source] : {std::pair{"127.0.0.1", "10.213.0.7"}, std::pair{"::1", "fd42:213::7"},
                                std::pair{"127.0.0.1", "127.0.0.9"}}) {
      results.emplace_back(std::string(host) + " from " + source, JudgeFrom(host, source));
    }
  }).join();
  // And in the host's own namespace, from its own addresses.
  for (const auto& source : HostAddresses()) {
    const std::string host = source.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    results.emplace_back("host " + host + " from " + source, JudgeFrom(host, source));
  }
  for (const auto& [name, outcome] : results) EXPECT_EQ(outcome, "") << name;
  if (!skipped.empty()) GTEST_SKIP() << skipped << " (host addresses tried: " << results.size() << ")";
}

// A peer whose socket has gone (its end closed) has no owner to judge by.
TEST(PeerSocketOwner, FailsForAPeerThatHasClosedAndForNoSocket) {
  auto l = NewTCPListener("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  int client = ConnectTo("127.0.0.1", *(*l)->Address().port);
  ASSERT_GE(client, 0);
  auto fd = (*l)->Accept();
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(LocalAddressIsLoopback(*fd));
  ::close(client);
  for (bool diag : {true, false}) {
    auto owner = PeerSocketOwner(*fd, nullptr, diag);
    EXPECT_FALSE(owner.ok()) << (diag ? "diagnostics" : "/proc/net");
  }
  ::close(*fd);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_FALSE(PeerSocketOwner(sv[0]).ok());
  EXPECT_FALSE(LocalAddressIsLoopback(sv[0]));
  ::close(sv[0]);
  ::close(sv[1]);
}

// Refusals before Close leave nothing that keeps Close or the accepting
// task waiting: Accept ends as soon as the listener is closed.
TEST(TCPListener, CloseEndsAcceptAfterRefusals) {
  const uid_t other = ::geteuid() + 4242;
  auto l = NewTCPListener("127.0.0.1", 0, {other});
  ASSERT_TRUE(l.ok()) << l.error()->Text();
  const int port = *(*l)->Address().port;
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  for (int i = 0; i < 3; ++i) {
    int c = ConnectTo("127.0.0.1", port);
    ASSERT_GE(c, 0);
    pollfd p{c, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ::close(c);
  }
  // Past the accepting task's wait of a second for the refusals' log line.
  std::this_thread::sleep_for(1500ms);
  auto closed = std::async(std::launch::async, [&] { return (*l)->Close(); });
  const bool stuck = closed.wait_for(10s) != std::future_status::ready;
  // A stuck listener is let go by one more connection, so that the test
  // ends.
  if (stuck) ::close(ConnectTo("127.0.0.1", port));
  ASSERT_FALSE(stuck) << "Close is stuck";
  EXPECT_EQ(closed.get(), nullptr);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "Accept is stuck";
  EXPECT_EQ(accepted.get().error(), ErrListenerClosed());
}

TEST(TCPListener, AcceptedConnectionsSendSmallWritesAtOnce) {
  auto l = NewTCPListener("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error()->Text();
  auto addr = (*l)->Address();
  ASSERT_TRUE(addr.port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*addr.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*conn, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0) << errno;
  EXPECT_NE(nodelay, 0) << "the accepted connection still batches small writes";
  // The connection still carries bytes.
  ASSERT_EQ(::write(*conn, "ok", 2), 2);
  char got[2] = {};
  ASSERT_EQ(::read(client, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  ::close(*conn);
  ::close(client);
  EXPECT_EQ((*l)->Close(), nullptr);
}

TEST(TCPListener, CloseEndsAWaitingAccept) {
  auto l = NewTCPListener("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ((*l)->Close(), nullptr);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrListenerClosed());
}

TEST(ConnListener, HandsOutOneConnectionThenWaitsForClose) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto l = NewConnListener(sv[0], false);
  auto first = l->Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, sv[0]);
  auto second = std::async(std::launch::async, [&] { return l->Accept(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(l->Close(), nullptr);
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrListenerClosed());
  // A third Accept after Close reports the end at once.
  EXPECT_EQ(l->Accept().error(), ErrListenerClosed());
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ConnListener, ClosedBeforeTheFirstAcceptStillHandsItOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto l = NewConnListener(sv[0], false);
  ASSERT_EQ(l->Close(), nullptr);
  auto first = l->Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(l->Accept().error(), ErrListenerClosed());
  ::close(*first);
  ::close(sv[1]);
}

TEST(FDTransport, ClosesOnceAndRefusesBadDescriptors) {
  EXPECT_EQ(NewFDTransport(-1, 1).error()->Text(), "could not open file descriptors");
  EXPECT_EQ(NewFDListener(-1, 1, false).error()->Text(),
            "failed to create file descriptor transport for readFD=-1, writeFD=1: could not open file descriptors");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto t = NewFDTransport(p[0], p[1]);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->Write("abc").ok());
  char buf[8];
  auto n = (*t)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  EXPECT_EQ((*t)->Close(), nullptr);
  EXPECT_EQ((*t)->Close(), nullptr);
  // Both descriptors are closed.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
}

// Records the text of every entry.
class Recorder final : public logging::Formatter {
 public:
  explicit Recorder(std::vector<std::string>* out) : out_(out) {}
  Error Format(const logging::Entry& e, std::string& out) const override {
    std::string line = std::string(logging::LevelString(e.level)) + " " + e.message;
    if (e.data.count("component")) line += " " + e.data.at("component").get<std::string>();
    out_->push_back(line);
    out += line + "\n";
    return nullptr;
  }

 private:
  std::vector<std::string>* out_;
};

TEST(LoggingTransport, LogsEveryOperationAndPassesResultsOn) {
  std::vector<std::string> lines;
  auto logger = logging::Logger::Create(std::make_shared<Recorder>(&lines), logging::Level::Info, nullptr);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto t = NewLoggingTransport(NewSocketTransport(sv[0]), logger);
  auto wrote = t->Write("hello");
  ASSERT_TRUE(wrote.ok()) << wrote.error()->Text();
  ASSERT_EQ(*wrote, 5u);
  ASSERT_EQ(::write(sv[1], "hi", 2), 2);
  char buf[16];
  auto got = t->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error()->Text();
  ASSERT_EQ(*got, 2u);
  ::shutdown(sv[1], SHUT_WR);
  auto end = t->Read(buf, sizeof buf);
  ASSERT_TRUE(end.ok()) << end.error()->Text();
  ASSERT_EQ(*end, 0u);
  EXPECT_EQ(t->Close(), nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"info Wrote 5 bytes LoggingTransport", "info Read 2 bytes LoggingTransport",
                                             "info Read 0 bytes LoggingTransport",
                                             "info Transport closed LoggingTransport"}));
}

TEST(IOToConnAdapter, CarriesBytesBothWays) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto conn = IOToConnAdapter(NewSocketTransport(sv[0]));
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(::write(*conn, "ping", 4), 4);
  char buf[8];
  ASSERT_EQ(::read(sv[1], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::write(sv[1], "pong", 4), 4);
  ASSERT_EQ(::read(*conn, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  // The end of the far side reaches the server's connection.
  ::close(sv[1]);
  EXPECT_EQ(::read(*conn, buf, sizeof buf), 0);
  ::close(*conn);
}

// With no descriptor free the listener resets the connection waiting and
// goes on: the next connection, once descriptors are free, is accepted.
TEST(TCPListener, GoesOnAcceptingAfterTheDescriptorsRanOut) {
  auto l = NewTCPListener("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error()->Text();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*(*l)->Address().port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int clients[3];
  for (int& c : clients) {
    c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
  }
  // The accepting task, and the paths it takes (its accept, the log of what
  // it reset), run once while descriptors are free: the sanitizers' checks
  // of them need descriptors of their own.
  logging::ProcessLogger()->WithFields({{"reset", int64_t{0}}}).Warn("Before the descriptors run out");
  std::atomic<int> stage{0};
  Result<int> warm = errors::New("not accepted"), got = errors::New("not accepted");
  std::thread accepting([&] {
    warm = (*l)->Accept();
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(1ms);
    got = (*l)->Accept();
  });
  ASSERT_EQ(::connect(clients[0], reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  while (stage.load() != 1) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(warm.ok()) << warm.error()->Text();
  ::close(*warm);
  auto taken = std::make_unique<testsupport::DescriptorsTaken>(0);
  ASSERT_TRUE(taken->ok());
  stage = 2;
  ASSERT_EQ(::connect(clients[1], reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  // Ended unread by the listener.
  pollfd p{clients[1], POLLIN, 0};
  const bool readable = ::poll(&p, 1, 60000) == 1;
  char c;
  const ssize_t n = readable ? ::recv(clients[1], &c, 1, 0) : 1;
  const int e = errno;
  taken.reset();
  EXPECT_TRUE(readable) << "the connection was left waiting";
  EXPECT_TRUE(n == 0 || (n < 0 && e == ECONNRESET)) << n;
  ASSERT_EQ(::connect(clients[2], reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  accepting.join();
  ASSERT_TRUE(got.ok()) << got.error()->Text();
  ::close(*got);
  for (int fd : clients) ::close(fd);
  (void)(*l)->Close();
}

}  // namespace
}  // namespace lumetra::transport
