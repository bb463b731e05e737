/*
 * Checks how test ports are chosen: first the arithmetic that places a band beside the kernel's
 * ephemeral range and the parsing of reserved-port lists, then the ports FreePort really hands
 * out. The later tests widen the contest step by step, from one caller to threads, to forked
 * processes and to a process of another user, collecting the ports in sets so that a duplicate
 * shows up as a smaller count or a failed insert. The forked case relies on two pipes, one
 * bringing port numbers to the parent and one keeping the children alive until it has compared
 * them.
 */
#include "quarv-engine/testsupport/net.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::testsupport {
namespace {

using PortRanges = std::vector<std::pair<int, int>>;

// Both ends count as ephemeral: with a range of 32768 to 60999, port 60999 is inside and 61000 is
// not.
bool InEphemeralRange(int port) {
  auto [lo, hi] = detail::EphemeralPortRange();
  return port >= lo && port <= hi;
}

TEST(TestPortBand, SitsNextToTheEphemeralRangeAndAboveThePrivilegedPorts) {
  struct Case {
    int lo, hi;
    int first, last;
  };
  for (const Case& c : std::vector<Case>{
           {32768, 60999, 24576, 32767},  // the usual range: 8192 ports below it
           {9000, 65535, 1024, 8999},     // less than 8192 below: down to 1024
           {1536, 65535, 1024, 1535},     // exactly the 512 needed below
           {1200, 64000, 64001, 65535},   // no room below: above it
           {1100, 50000, 50001, 58192},   // above it, 8192 wide
       }) {
    detail::PortBand b = detail::TestPortBandFor(c.lo, c.hi);
    EXPECT_EQ(b.first, c.first) << c.lo << "-" << c.hi;
    EXPECT_EQ(b.last, c.last) << c.lo << "-" << c.hi;
  }
  // Neither side has 512 ports: the first range leaves none at all, the second leaves 476 below
  // (1024-1499) and 435 above (65101-65535).
  EXPECT_THROW(detail::TestPortBandFor(1024, 65535), std::runtime_error);
  EXPECT_THROW(detail::TestPortBandFor(1500, 65100), std::runtime_error);
}

TEST(TestPortBand, ReservedPortListsAreParsedAsTheKernelWritesThem) {
  struct Case {
    std::string text;
    PortRanges want;
  };
  // A bad entry is dropped without losing its neighbours: in the last case a word, a number above
  // 65535, a reversed range, a double range and zero all go, and 7 stays.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"48270-48279", {{48270, 48279}}},
           {"8080,9000-9001", {{8080, 8080}, {9000, 9001}}},
           {"x,70000,5-3,7,1-2-3,0", {{7, 7}}},
       }) {
    EXPECT_EQ(detail::ParsePortList(c.text), c.want) << c.text;
  }
}

TEST(FreePort, IsOutsideTheEphemeralRangeUnusedAndBindable) {
  const int port = FreePort();
  EXPECT_FALSE(InEphemeralRange(port)) << port;
  EXPECT_GE(port, 1024);
  EXPECT_FALSE(detail::KernelReservesPort(port));
  EXPECT_FALSE(PortAnswers(port));
  EXPECT_TRUE(detail::NothingUsesPort(port));
  Listener server(port);
  EXPECT_TRUE(server.ok()) << port;
  EXPECT_TRUE(PortAnswers(port));
  EXPECT_FALSE(detail::NothingUsesPort(port)) << "a listener holds the port";
}

TEST(FreePort, ThreadsOfOneProcessNeverShareAPort) {
  constexpr int kThreads = 8;
  constexpr int kEach = 16;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one already has its full
    // size, so no lock is needed; the joins come before the reading.
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(FreePort());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (const auto& ports : got) all.insert(ports.begin(), ports.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Children that take ports and hold them until the parent closes `go`.
struct Children {
  std::vector<pid_t> pids;
  int ports_read = -1;  // the ports the children took, as ints
  int go_write = -1;

  Children(int children, int each) {
    int ports[2];
    int go[2];
    if (::pipe(ports) != 0 || ::pipe(go) != 0) return;
    for (int c = 0; c < children; ++c) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ports[0]);
        ::close(go[1]);
        for (int i = 0; i < each; ++i) {
          int port = FreePort();
          // An int is far below PIPE_BUF, so writes from several children never mix within one
          // number. A failed write ends in exit code 2, which Release reports as false.
          if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
        }
        char byte;
        // Nothing is ever written to this pipe: the read returns 0 once the parent closes its
        // write end. The child had to close its own copy first, or it would wait for itself
        // forever.
        while (::read(go[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(ports[1]);
    ::close(go[0]);
    ports_read = ports[0];
    go_write = go[1];
  }
  ~Children() {
    Release();
    ::close(ports_read);
  }
  // Blocks until `n` ports have arrived, and returns fewer if every child has exited first. Asking
  // for more than the living children write would hang, as they wait for Release.
  std::vector<int> Ports(size_t n) const {
    std::vector<int> got;
    int port = 0;
    while (got.size() < n && ::read(ports_read, &port, sizeof port) == sizeof port) got.push_back(port);
    return got;
  }
  // Lets the children end; true when each ended well.
  bool Release() {
    // Closing comes before waiting, since the children end only on this close. The reset here and
    // the cleared pids let the destructor call Release again harmlessly.
    if (go_write >= 0) ::close(go_write);
    go_write = -1;
    bool ok = true;
    for (pid_t pid : pids) {
      int status = 0;
      // The earlier `ok` stands last so that waitpid still runs, and reaps, after one child has
      // failed.
      ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    pids.clear();
    return ok;
  }
};

TEST(FreePort, ProcessesNeverShareAPortWhileTheyHoldIt) {
  constexpr int kChildren = 4;
  constexpr int kEach = 16;
  Children children(kChildren, kEach);
  ASSERT_EQ(children.pids.size(), static_cast<size_t>(kChildren));
  std::vector<int> mine;
  for (int i = 0; i < kEach; ++i) mine.push_back(FreePort());
  std::vector<int> theirs = children.Ports(kChildren * kEach);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(kChildren * kEach));
  std::set<int> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  // Four children and the parent take 16 ports each, so 80 distinct numbers are expected.
  EXPECT_EQ(all.size(), static_cast<size_t>((kChildren + 1) * kEach));
  for (int port : theirs) EXPECT_FALSE(InEphemeralRange(port)) << port;

  EXPECT_TRUE(children.Release());
}

// The reservations are shared between root and other users: an unprivileged
// process can use files root made and never gets a port root holds.
TEST(FreePort, AnotherUserSharesTheReservations) {
  std::vector<int> mine;
  for (int i = 0; i < 8; ++i) mine.push_back(FreePort());
  const std::set<int> held(mine.begin(), mine.end());
  EXPECT_TRUE(RunUnprivileged([&held] {
    std::set<int> got;
    for (int i = 0; i < 8; ++i) {
      int port = FreePort();
      // The check runs in another process, so a clash is passed back as the return value rather
      // than through an EXPECT.
      if (held.count(port) || !got.insert(port).second || InEphemeralRange(port)) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace lumetra::testsupport
