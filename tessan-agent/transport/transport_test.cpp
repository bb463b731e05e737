#include "tessan-agent/transport/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>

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
    ASSERT_EQ(::send(client, "hello", 5, MSG_NOSIGNAL), 5);
    if (c.mine) {
      ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
      auto fd = accepted.get();
      ASSERT_TRUE(fd.ok()) << fd.error()->Text();
      auto owner = LoopbackPeerOwner(*fd);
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

}  // namespace
}  // namespace lumetra::transport
