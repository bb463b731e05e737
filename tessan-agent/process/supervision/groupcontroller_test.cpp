// The group controller, run as a real process through a small helper program
// that takes the cgroup root on its command line.

#include "quarv-engine/testsupport/pidreuse.h"
#include "tessan-agent/process/supervision/groupcontroller.h"

#include <thread>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quarv-engine/util/memorygroup.h"
#include "tessan-agent/process/supervision/cgroup.h"
#include "tessan-agent/process/supervision/supervision_test_util.h"

namespace lumetra::process {
namespace {

using namespace std::chrono_literals;
using testsupport::ForkWithPid;
using testing::GoneWithin;
using testing::ReadAll;
using testing::Start;

constexpr const char* kHelper = GROUPCONTROLLER_TEST_HELPER;
// A root that is no cgroup2 file system: the controller runs on signals only.
constexpr const char* kNoCgroup = "/dev/null/cgroup";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GroupControllerTest : public ::testing::Test {
 protected:
  std::string dir_ = [] {
    char tmpl[] = "/tmp/lumetra-gc-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ~GroupControllerTest() override { std::filesystem::remove_all(dir_); }
};

TEST_F(GroupControllerTest, ExitStatusFollowsTheChild) {
  struct Case {
    std::string script;
    int status;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", 137}}) {
    SCOPED_TRACE(c.script);
    auto r = Start({kHelper, kNoCgroup, "wait", "-1", "sh", "-c", c.script}, dir_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Wait(), c.status);
    EXPECT_EQ(r->Out(), "");
    std::string log = r->Err();
    EXPECT_EQ(Count(log, "cgroup manager not initialized"), 1u) << log;
  }
}

TEST_F(GroupControllerTest, EmptyCommandIsRefused) {
  auto r = Start({kHelper, kNoCgroup, "wait", "-1"}, dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wait(), 1);
  EXPECT_NE(r->Err().find("no command provided\n"), std::string::npos) << r->Err();
  EXPECT_EQ(Count(r->Err(), "cgroup manager not initialized"), 1u) << r->Err();
}

TEST_F(GroupControllerTest, MissingProgramFailsTheStart) {
  auto r = Start({kHelper, kNoCgroup, "wait", "-1", "no-such-program-lumetra"}, dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wait(), 1);
  EXPECT_NE(r->Err().find("start process: exec: \"no-such-program-lumetra\""), std::string::npos) << r->Err();
  EXPECT_EQ(Count(r->Err(), "cgroup manager not initialized"), 1u) << r->Err();
}

// Starts the helper with a pid pipe as descriptor 3 and returns the child's pid.
pid_t ReadChildPid(int read_end) {
  std::string text = ReadAll(read_end);
  ::close(read_end);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  return static_cast<pid_t>(std::stol(text));
}

TEST_F(GroupControllerTest, SigtermReachesTheWorkerGroup) {
  int pp[2];
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  auto r = Start({kHelper, kNoCgroup, "wait", "3", "sleep", "100"}, dir_, {pp[1]});
  ASSERT_TRUE(r);
  ::close(pp[1]);
  pid_t child = ReadChildPid(pp[0]);
  ASSERT_GT(child, 0);
  EXPECT_EQ(::getpgid(child), child) << "the child leads its own group";
  EXPECT_EQ(::getsid(child), child);
  ASSERT_EQ(::kill(r->cmd->Pid(), SIGTERM), 0);
  EXPECT_EQ(r->Wait(), 143);
  EXPECT_TRUE(GoneWithin(child, 5s));
  EXPECT_NE(r->Err().find("forwarded signal to worker process group"), std::string::npos) << r->Err();
}

// A signal sent right after the child's pid was reported (before the
// controller began to wait) still starts the shutdown; a group that ignores
// SIGTERM is killed after the grace time.
TEST_F(GroupControllerTest, EarlySigtermToAGroupIgnoringIt) {
  int pp[2];
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  const std::string ready = dir_ + "/trap-set";
  auto r = Start({kHelper, kNoCgroup, "wait", "3", "sh", "-c", "trap '' TERM; : > " + ready + "; sleep 100"}, dir_,
                 {pp[1]});
  ASSERT_TRUE(r);
  ::close(pp[1]);
  pid_t child = ReadChildPid(pp[0]);
  // The shell must ignore SIGTERM before it arrives, or it ends with 143.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  ASSERT_EQ(::kill(r->cmd->Pid(), SIGTERM), 0);
  EXPECT_EQ(r->Wait(), 137);
  EXPECT_TRUE(GoneWithin(child, 5s));
}

TEST_F(GroupControllerTest, BackgroundProcessIgnoringSigtermIsKilledAfterTheChild) {
  std::string pidfile = dir_ + "/bg.pid";
  auto r = Start({kHelper, kNoCgroup, "wait", "-1", "sh", "-c",
                  "trap '' TERM; sleep 100 & echo $! > " + pidfile + "; exit 0"},
                 dir_);
  ASSERT_TRUE(r);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r->Wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s) << "the grace time passes before SIGKILL";
  pid_t bg = static_cast<pid_t>(std::stol(testing::Slurp(pidfile)));
  EXPECT_TRUE(GoneWithin(bg, 5s));
  EXPECT_NE(r->Err().find("sent SIGTERM to worker process group"), std::string::npos);
}

// Without a cgroup, processes that left the worker's group or session (with
// setsid, or a process group of their own) are ended with the workload.
TEST_F(GroupControllerTest, WithoutACgroupProcessesThatLeftTheGroupAreEnded) {
  struct Case {
    std::string name, script;
  };
  const std::vector<Case> cases = {
      {"setsid", "setsid sh -c 'echo $$ > PIDFILE; exec sleep 100' </dev/null >/dev/null 2>&1 &"},
      {"own process group", "perl -e 'setpgrp(0,0); open(F, \">PIDFILE\"); print F $$; close F; sleep 100' &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = dir_ + "/left-" + std::to_string(&c - cases.data()) + ".pid";
    std::string script = c.script;
    for (size_t at; (at = script.find("PIDFILE")) != std::string::npos;) script.replace(at, 7, pidfile);
    script += " while [ ! -s " + pidfile + " ]; do sleep 0.01; done; kill -9 $$";
    if (c.name == "own process group" && ::system("perl -e 1 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "perl is not installed";
    }
    auto r = Start({kHelper, kNoCgroup, "wait", "-1", "sh", "-c", script}, dir_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Wait(), 137);
    pid_t left = static_cast<pid_t>(std::stol(testing::Slurp(pidfile)));
    EXPECT_TRUE(GoneWithin(left, 5s)) << r->Err();
    EXPECT_NE(r->Err().find("killing processes outside the worker process group"), std::string::npos) << r->Err();
    EXPECT_EQ(r->Err().find("could not be ended"), std::string::npos) << r->Err();
    if (left > 0) ::kill(left, SIGKILL);
  }
}

TEST_F(GroupControllerTest, EndOfInputShutsTheGroupDown) {
  int in[2], pp[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  auto r = Start({kHelper, kNoCgroup, "eof", "3", "sleep", "100"}, dir_, {pp[1]}, in[0]);
  ASSERT_TRUE(r);
  ::close(in[0]);
  ::close(pp[1]);
  pid_t child = ReadChildPid(pp[0]);
  ASSERT_EQ(::write(in[1], "ignored", 7), 7);
  ::close(in[1]);
  EXPECT_EQ(r->Wait(), 0);
  EXPECT_TRUE(GoneWithin(child, 5s));
  EXPECT_NE(r->Err().find("stdin closed; initiating shutdown"), std::string::npos) << r->Err();
}

// A controller that lives on after it reaped its workload (until its input
// ends) never signals the workload's number once another user's new process
// leads a group and session of that number: neither a signal it forwards
// nor its shutdown, nor its clean-up of the session, reaches that process.
TEST_F(GroupControllerTest, SignalsNeverReachTheNumberOfTheReapedWorkload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a pid is given again through clone3";
  int tried = 0;
  for (int attempt = 0; attempt < 20 && tried == 0; ++attempt) {
    int in[2], pp[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
    auto r = Start({kHelper, kNoCgroup, "eof", "3", "sleep", "100"}, dir_, {pp[1]}, in[0]);
    ASSERT_TRUE(r);
    ::close(in[0]);
    ::close(pp[1]);
    const pid_t child = ReadChildPid(pp[0]);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(GoneWithin(child, 5s));
    const pid_t stranger = ForkWithPid(child, 65534, 65534);
    if (stranger < 0) {
      ::close(in[1]);
      EXPECT_EQ(r->Wait(), 0);
      continue;
    }
    ++tried;
    testsupport::ReapOnExit reap{stranger};
    for (int i = 0; i < 1000 && ::getsid(stranger) != stranger; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getsid(stranger), stranger);
    // A signal to the controller is forwarded and starts its shutdown.
    ASSERT_EQ(::kill(r->cmd->Pid(), SIGINT), 0);
    ::close(in[1]);
    r->Wait();
    int st = 0;
    EXPECT_EQ(::waitpid(stranger, &st, WNOHANG), 0) << "the new owner of the number was signalled; " << r->Err();
  }
  if (tried == 0) GTEST_SKIP() << "another process took the number each time";
}

TEST_F(GroupControllerTest, WaitForChildPassesStandardInputOn) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto r = Start({kHelper, kNoCgroup, "wait", "-1", "cat"}, dir_, {}, in[0]);
  ASSERT_TRUE(r);
  ::close(in[0]);
  ASSERT_EQ(::write(in[1], "abc", 3), 3);
  ::close(in[1]);
  EXPECT_EQ(r->Wait(), 0);
  EXPECT_EQ(r->Out(), "abc");
}

// With a writable cgroup2 mount the worker runs in quvex-agent-gc-<pid>,
// which is removed when the controller ends.
TEST_F(GroupControllerTest, CgroupHoldsTheWorkerAndIsRemovedAfter) {
  std::string root;
  if (const auto mounts = util::OwnCgroupMounts(); mounts.unified) {
    const std::string& candidate = mounts.unified->point;
    if (cgroupManagerImpl(candidate).Mounted() && ::access(candidate.c_str(), W_OK) == 0) root = candidate;
  }
  if (root.empty()) GTEST_SKIP() << "no writable cgroup2 mount on this machine";
  int pp[2];
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  const std::string ready = dir_ + "/trap-set";
  auto r = Start({kHelper, root, "wait", "3", "sh", "-c", "trap '' TERM; : > " + ready + "; sleep 100 & sleep 100"},
                 dir_, {pp[1]});
  ASSERT_TRUE(r);
  ::close(pp[1]);
  pid_t child = ReadChildPid(pp[0]);
  // The shell must ignore SIGTERM before it arrives, or it ends with 143.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  std::string cg = root + "/quvex-agent-gc-" + std::to_string(r->cmd->Pid());
  EXPECT_TRUE(std::filesystem::is_directory(cg)) << r->Err();
  EXPECT_NE(testing::Slurp("/proc/" + std::to_string(child) + "/cgroup").find("quvex-agent-gc-"), std::string::npos);
  EXPECT_EQ(r->Err().find("cgroup manager not initialized"), std::string::npos) << r->Err();
  // The whole group ignores SIGTERM: the cgroup kill ends it after the
  // grace time.
  ASSERT_EQ(::kill(r->cmd->Pid(), SIGTERM), 0);
  EXPECT_EQ(r->Wait(), 137);
  EXPECT_TRUE(GoneWithin(child, 5s));
  EXPECT_FALSE(std::filesystem::exists(cg)) << r->Err();
  EXPECT_EQ(r->Err().find("failed to destroy cgroup"), std::string::npos) << r->Err();
}

}  // namespace
}  // namespace lumetra::process
