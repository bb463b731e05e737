// Accepting on loopback when the process has no descriptor left, and the
// ends of a wait.
#include "quarv-engine/util/fd/accept.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/descriptors.h"

namespace lumetra::util {
namespace {

using Outcome = ConnectionAccept::Outcome;

// A loopback socket bound to a free port, listening when `listen` is set.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool listen = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listen && ::listen(fd, 16) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int Connect() const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

// Whether the accepting side ended client connection `s` unread.
bool EndedByPeer(int s) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return false;
  char c;
  const ssize_t n = ::recv(s, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ConnectionAccept, ResetsWhatWaitsWhileNoDescriptorIsFreeAndThenAcceptsAgain) {
  Listener lo;
  ASSERT_GE(lo.fd, 0);
  ConnectionAccept accept(lo.fd);
  ASSERT_EQ(accept.SetupError(), 0);
  testsupport::DescriptorsTaken taken(1);
  ASSERT_TRUE(taken.ok());
  const int starved = lo.Connect();
  ASSERT_GE(starved, 0);
  // The connection is ended from the accepting side, and nothing was
  // handed out; the wait ends by its time-out, not by a failure.
  const auto next = accept.Wait(-1, 200);
  const bool ended = EndedByPeer(starved);
  ::close(starved);
  taken.Release();
  EXPECT_EQ(next.outcome, Outcome::kIdle);
  EXPECT_TRUE(ended);
  EXPECT_EQ(accept.TakeDropped(), 1u);
  EXPECT_EQ(accept.TakeDropped(), 0u);

  const int served = lo.Connect();
  ASSERT_GE(served, 0);
  const auto again = accept.Wait(-1, 60000);
  EXPECT_EQ(again.outcome, Outcome::kAccepted);
  EXPECT_GE(again.fd, 0);
  if (again.fd >= 0) ::close(again.fd);
  ::close(served);
}

TEST(ConnectionAccept, AWaitEndsByItsTimeOutItsWakeOrAFailedSocket) {
  struct Case {
    const char* name;
    bool listening;
    bool woken;
    Outcome outcome;
    int error;
  };
  const Case cases[] = {
      {"nothing comes", true, false, Outcome::kIdle, 0},
      {"woken", true, true, Outcome::kStopped, 0},
      {"not listening", false, false, Outcome::kFailed, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener lo(c.listening);
    ASSERT_GE(lo.fd, 0);
    const int wake = ::eventfd(c.woken ? 1 : 0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    ConnectionAccept accept(lo.fd);
    const auto next = accept.Wait(wake, 100);
    EXPECT_EQ(next.outcome, c.outcome);
    EXPECT_EQ(next.error, c.error);
    EXPECT_EQ(next.fd, -1);
    ::close(wake);
  }
}

}  // namespace
}  // namespace lumetra::util
