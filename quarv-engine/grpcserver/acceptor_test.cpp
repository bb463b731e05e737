// The daemon's accept loop on loopback: it goes on accepting after the
// process ran out of descriptors, bounds each user's connections as their
// descriptors hold them, and resets the connections of users it does not
// serve.
#include "quarv-engine/grpcserver/acceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "quarv-engine/query/httpquery.h"
#include "quarv-engine/testsupport/descriptors.h"

namespace lumetra::grpcserver {
namespace {

using namespace std::chrono_literals;

// What the framework would be handed: the descriptors, kept open.
struct Taken {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> fds;

  void Add(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu);
      fds.push_back(fd);
    }
    cv.notify_all();
  }
  // Waits until `n` connections were handed over; false when they never were.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 60s, [&] { return fds.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return fds.size();
  }
  ~Taken() {
    for (int fd : fds) ::close(fd);
  }
};

struct Loopback {
  std::unique_ptr<ConnectionAcceptor> acceptor;
  Taken taken;
  int port = 0;

  explicit Loopback(ConnectionAcceptor::Options opts) {
    auto fd = query::ListenTCP("tcp", "127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    acceptor = std::make_unique<ConnectionAcceptor>(*fd, std::move(opts), [this](int c) { taken.Add(c); });
    EXPECT_EQ(acceptor->Start(nullptr), nullptr);
  }
  ~Loopback() { acceptor->Stop(); }

  // A connected client socket, -1 when it could not be had.
  int Connect() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

using testsupport::EndedByPeer;

TEST(ConnectionAcceptor, GoesOnAcceptingAfterTheDescriptorsRanOut) {
  Loopback lo({{::geteuid()}, 16});
  // What happens while no descriptor is free is kept, and asserted once
  // the descriptors are back: a failed assertion's message needs them.
  int starved = -1, connect_error = 0;
  bool ended = false;
  bool took = false;
  {
    // Every descriptor this process may have, taken but one for the client.
    testsupport::DescriptorsTaken taken(1);
    took = taken.ok();
    if (took) {
      starved = lo.Connect();
      connect_error = errno;
    }
    // No descriptor was left to take it: it is reset, not left waiting.
    if (starved >= 0) {
      ended = EndedByPeer(starved);
      ::close(starved);
    }
  }
  ASSERT_TRUE(took);
  ASSERT_GE(starved, 0) << std::strerror(connect_error);
  EXPECT_TRUE(ended);
  EXPECT_EQ(lo.taken.Count(), 0u);

  // With descriptors free again the next connection is taken.
  const int served = lo.Connect();
  ASSERT_GE(served, 0);
  EXPECT_TRUE(lo.taken.WaitFor(1));
  ::close(served);
}

TEST(ConnectionAcceptor, BoundsAUsersConnectionsAsTheirDescriptorsHoldThem) {
  Loopback lo({{::geteuid()}, 3});
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(lo.Connect());
  ASSERT_TRUE(lo.taken.WaitFor(3));
  const int over = lo.Connect();
  EXPECT_TRUE(EndedByPeer(over));
  ::close(over);
  EXPECT_EQ(lo.taken.Count(), 3u);

  // The framework closes one; its number is given to a file at once. The
  // number no longer holds that socket, so the user has room again.
  {
    std::lock_guard<std::mutex> lk(lo.taken.mu);
    const int fd = lo.taken.fds.front();
    lo.taken.fds.pop_front();
    ::close(fd);
    ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), fd);
    lo.taken.fds.push_back(fd);
  }
  clients.push_back(lo.Connect());
  EXPECT_TRUE(lo.taken.WaitFor(4));
  const int again = lo.Connect();
  EXPECT_TRUE(EndedByPeer(again));
  ::close(again);
  EXPECT_EQ(lo.taken.Count(), 4u);
  for (int c : clients) ::close(c);
}

TEST(ConnectionAcceptor, ResetsTheConnectionsOfUsersItDoesNotServe) {
  Loopback lo({{::geteuid() + 1000}, 16});
  for (int i = 0; i < 3; ++i) {
    const int c = lo.Connect();
    ASSERT_GE(c, 0);
    // The client's first bytes are never read (the reset may come first).
    (void)::send(c, "\x16\x03\x01", 3, MSG_NOSIGNAL);
    EXPECT_TRUE(EndedByPeer(c));
    ::close(c);
  }
  EXPECT_EQ(lo.taken.Count(), 0u);
}

}  // namespace
}  // namespace lumetra::grpcserver
