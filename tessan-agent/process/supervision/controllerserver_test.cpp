#include "tessan-agent/process/supervision/controllerserver.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessan-agent/process/oscommand.h"

namespace lumetra::process {
namespace {

TEST(ControllerRequestTest, RoundTrip) {
  ControllerRequest full;
  full.args = {"start-group-controller", "--wait-for-child", "--", "sh", "-c", "echo 'a b'", ""};
  full.env = {"PATH=/usr/bin:/bin", "EMPTY=", "PWD=/tmp"};
  full.dir = "/tmp/some dir";
  full.setsid = true;
  full.pdeathsig = 9;
  full.cpu_mask = CpuMask{0x5, 0, uint64_t{1} << 63};
  full.files = {10, 11, 12, 13, 14};
  ControllerRequest bare;
  bare.args = {"start-group-controller"};
  bare.setpgid = true;
  for (const ControllerRequest* req : {&full, &bare}) {
    auto bytes = EncodeControllerRequest(*req);
    ASSERT_TRUE(bytes.ok()) << bytes.error()->Text();
    auto got = DecodeControllerRequest(bytes->data(), bytes->size());
    ASSERT_TRUE(got.ok()) << got.error()->Text();
    EXPECT_EQ(got->args, req->args);
    EXPECT_EQ(got->env, req->env);
    EXPECT_EQ(got->dir, req->dir);
    EXPECT_EQ(got->setsid, req->setsid);
    EXPECT_EQ(got->setpgid, req->setpgid);
    EXPECT_EQ(got->pdeathsig, req->pdeathsig);
    EXPECT_EQ(got->cpu_mask, req->cpu_mask);
    // Only the count of descriptors travels in the bytes.
    EXPECT_EQ(got->files, std::vector<int>(req->files.size(), -1));
  }
}

// Entries sent in place go as the environment, and in place of any copy.
TEST(ControllerRequestTest, EnvironmentInPlaceTravelsAsTheEnvironment) {
  char path[] = "PATH=/usr/bin", empty[] = "EMPTY=", spaced[] = "X=a b";
  ControllerRequest req;
  req.args = {"start-group-controller"};
  req.env = {"STALE=copy"};
  req.envInPlace = {path, empty, spaced};
  req.dir = "/tmp";
  auto bytes = EncodeControllerRequest(req);
  ASSERT_TRUE(bytes.ok()) << bytes.error()->Text();
  auto got = DecodeControllerRequest(bytes->data(), bytes->size());
  ASSERT_TRUE(got.ok()) << got.error()->Text();
  EXPECT_EQ(got->env, (std::vector<std::string>{"PATH=/usr/bin", "EMPTY=", "X=a b"}));
  EXPECT_EQ(got->args, req.args);
  EXPECT_EQ(got->dir, "/tmp");
  // Too large in place is refused as a copy would be.
  std::string big = "BIG=" + std::string(kMaxControllerRequestBytes, 'x');
  req.envInPlace = {big.data()};
  EXPECT_FALSE(EncodeControllerRequest(req).ok());
}

TEST(ControllerRequestTest, EveryCutOfAPacketIsRefused) {
  ControllerRequest req;
  req.args = {"start-group-controller", "--", "true"};
  req.env = {"A=1"};
  req.dir = "/";
  req.cpu_mask = CpuMask{1};
  req.files = {0, 1, 2};
  auto bytes = EncodeControllerRequest(req);
  ASSERT_TRUE(bytes.ok());
  for (size_t n = 0; n < bytes->size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeControllerRequest(bytes->data(), n).ok());
  }
  std::string longer = *bytes + "x";
  EXPECT_FALSE(DecodeControllerRequest(longer.data(), longer.size()).ok());
  std::string wrong = *bytes;
  wrong[0] ^= 1;
  EXPECT_FALSE(DecodeControllerRequest(wrong.data(), wrong.size()).ok());
}

TEST(ControllerRequestTest, OversizedRequestsAreNotEncoded) {
  ControllerRequest big;
  big.args = {"start-group-controller"};
  big.env = {"HUGE=" + std::string(kMaxControllerRequestBytes, 'x')};
  EXPECT_FALSE(EncodeControllerRequest(big).ok());
  ControllerRequest many;
  many.files.assign(kMaxControllerRequestFiles + 1, 0);
  EXPECT_FALSE(EncodeControllerRequest(many).ok());
}

// A server that made a controller and then failed without answering, twice:
// both controllers are killed and reaped, and the start goes by exec, so
// that one start never leaves a second workload running unwatched.
TEST(ControllerServerTest, AServerFailingAfterMakingAControllerLeavesNoControllerBehind) {
  char tmpl[] = "/tmp/failing-server-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pids_file = std::string(tmpl) + "/pids";
  ::setenv("FAILING_SERVER_PIDS", pids_file.c_str(), 1);
  {
    controllerServer server(FAILING_SERVER_TEST_HELPER);
    Cmd cmd;
    cmd.path = "/bin/true";
    cmd.args = {"/bin/true"};
    ASSERT_EQ(server.start(cmd), nullptr);
    EXPECT_EQ(cmd.Wait(), nullptr);
    EXPECT_EQ(server.served(), 0);
    EXPECT_EQ(server.fallbacks(), 1);
  }
  ::unsetenv("FAILING_SERVER_PIDS");
  std::ifstream in(pids_file);
  std::vector<pid_t> made;
  for (pid_t pid; in >> pid;) made.push_back(pid);
  ASSERT_EQ(made.size(), 2u);
  for (pid_t pid : made) {
    // Neither running nor a zombie left to reap.
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  std::filesystem::remove_all(tmpl);
}

// A pipe whose ends close with the test.
struct TestPipe {
  int fds[2] = {-1, -1};
  TestPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~TestPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(SpinUntilReadableTest, SeesDataEndOfFileAndTheEndOfItsBudget) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 4) GTEST_SKIP() << "spins only where four processors or more may run it";
  using Clock = std::chrono::steady_clock;
  {
    // Data that comes during the spin ends it then, not at the budget's end:
    // the budget outlasts the test's time limit.
    TestPipe p;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(::write(p.fds[1], "7", 1), 1);
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(SpinUntilReadable(p.fds[0], std::chrono::hours(1)));
    const auto took = Clock::now() - t0;
    writer.join();
    EXPECT_GE(took, std::chrono::milliseconds(15));
    char c = 0;
    ASSERT_EQ(::read(p.fds[0], &c, 1), 1);  // the spin took nothing
    EXPECT_EQ(c, '7');
  }
  {
    // An end of file is readable too.
    TestPipe p;
    ::close(p.fds[1]);
    p.fds[1] = -1;
    EXPECT_TRUE(SpinUntilReadable(p.fds[0], std::chrono::seconds(5)));
  }
  {
    // Nothing: false once the budget is spent, and no sooner.
    TestPipe p;
    const auto t0 = Clock::now();
    EXPECT_FALSE(SpinUntilReadable(p.fds[0], std::chrono::milliseconds(30)));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(30));
    EXPECT_FALSE(SpinUntilReadable(p.fds[0], std::chrono::microseconds::zero()));
  }
}

TEST(SpinUntilReadableDeathTest, DoesNotSpinOnFewProcessors) {
  // In a fresh process, whose count of processors is read after it was
  // confined to one: the readable pipe is not even looked at.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t allowed;
        cpu_set_t one;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(2);
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(3);
        int fds[2];
        if (::pipe(fds) != 0 || ::write(fds[1], "x", 1) != 1) ::_exit(4);
        ::_exit(SpinUntilReadable(fds[0], std::chrono::seconds(1)) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumetra::process
