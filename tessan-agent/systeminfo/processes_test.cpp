#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::systeminfo {
namespace {

using testsupport::TempDir;

std::string Status(const std::string& name, const std::string& uid, const std::string& state) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\t" + state + "\nTgid:\t1\nUid:\t" + uid + "\t" + uid + "\t" + uid +
         "\t" + uid + "\n";
}

// A process of the fixture; one this agent may not attach to has no
// `environ` that opens.
void AddProcess(const TempDir& root, const std::string& pid, const std::string& status, const std::string& cmdline,
                const std::string& comm = "", bool attachable = true) {
  root.Write("proc/" + pid + "/status", status);
  root.Write("proc/" + pid + "/cmdline", cmdline);
  if (attachable) root.Write("proc/" + pid + "/environ", "");
  if (!comm.empty()) root.Write("proc/" + pid + "/comm", comm);
}

TEST(ListProcesses, FixtureProc) {
  TempDir root;
  using namespace std::string_literals;
  AddProcess(root, "300", Status("worker", "1000", "R (running)"), "a\0\0b\0"s);
  AddProcess(root, "2", Status("kthreadd", "0", "S (sleeping)"), "");
  AddProcess(root, "40", Status("ghost", "1000", "Z (zombie)"), "");
  AddProcess(root, "41", Status("stuck", "1000", "D (disk sleep)"), "stuck\0"s);
  AddProcess(root, "42", Status("stopped", "1000", "T (stopped)"), "stopped\0"s);
  AddProcess(root, "7", Status("stranger", "4242", "S (sleeping)"), "stranger\0--x\0"s);
  AddProcess(root, "77", Status("other", "1001", "S (sleeping)"), "other\0--token=secret-marker\0"s, "", false);
  // Empty status name: the name comes from comm.
  AddProcess(root, "8", "Name:\nUid:\t1000\t1000\t1000\t1000\nState:\tS (sleeping)\n", "x\0"s, "  fromcomm\n");
  AddProcess(root, "1", Status("init", "0", "S (sleeping)"), "/sbin/init\0splash\0"s);
  AddProcess(root, "self", Status("self", "0", "R (running)"), "self\0"s);
  AddProcess(root, "thread-self", Status("tself", "0", "R (running)"), "tself\0"s);
  root.Mkdir("proc/9");                  // gone before its status could be read
  root.Write("proc/12", "not a dir");    // a numeric entry that is no directory
  root.Write("proc/meminfo", "MemTotal: 1 kB\n");

  std::map<std::string, int> asked;
  LinuxSystemInfo si(root.path(), [&](const std::string& uid) -> Result<std::string> {
    asked[uid]++;
    if (uid == "0") return std::string("root");
    if (uid == "1000") return std::string("alice");
    if (uid == "1001") return std::string("bob");
    return errors::New("unknown userid " + uid);
  });
  auto got = si.ListProcesses();
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  std::vector<ProcessInfo> want = {
      {1, "root", "init", "/sbin/init splash"},
      {2, "root", "kthreadd", ""},
      {7, "", "stranger", "stranger --x"},
      {8, "alice", "fromcomm", "x"},
      {77, "bob", "other", ""},  // no command line of a process it may not attach to
      {300, "alice", "worker", "a b"},
  };
  EXPECT_EQ(got.value(), want);
  // One lookup per distinct user id, failed ones included.
  EXPECT_EQ(asked, (std::map<std::string, int>{{"0", 1}, {"1000", 1}, {"1001", 1}, {"4242", 1}}));
}

TEST(ListProcesses, UnreadableProcIsTheOnlyFailure) {
  TempDir root;
  LinuxSystemInfo si(root.path(), [](const std::string&) -> Result<std::string> { return std::string("x"); });
  auto got = si.ListProcesses();
  ASSERT_FALSE(got.ok());
  auto msg = errors::As<message::MessageImpl>(got.error());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Code(), "agent.grpcserver.api_target_agent.LIST_PROCESSES");
  EXPECT_TRUE(msg->GetMetadata().empty());
  EXPECT_NE(errors::TextOf(msg->Unwrap()).find("no such file or directory"), std::string::npos);

  root.Mkdir("proc");
  got = si.ListProcesses();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

TEST(LookupUserName, KnownAndUnknownIds) {
  auto root = LookupUserName("0");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value(), "root");
  EXPECT_FALSE(LookupUserName("4294967290").ok());
  EXPECT_FALSE(LookupUserName("abc").ok());
}

TEST(ListProcesses, LiveSystemShowsSpawnedSleep) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::string me = pw->pw_name;

  LinuxSystemInfo si;
  bool found = false;
  // The child may still be between fork and exec: look again until its name
  // has changed (no time limit matters here; the child sleeps for minutes).
  for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
    auto got = si.ListProcesses();
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    for (std::size_t i = 0; i < got.value().size(); ++i) {
      const auto& p = got.value()[i];
      if (i > 0) {
        ASSERT_LT(got.value()[i - 1].Pid, p.Pid);
      }
      if (p.Pid == pid && p.Name == "sleep") {
        EXPECT_EQ(p.User, me);
        EXPECT_EQ(p.CmdLine, "sleep 300");
        found = true;
      }
    }
    if (!found) ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(found);
}

// Through the real /proc as a second user: another user's process is
// listed with its user and name but without its command line, while the
// lister's own command line is there.
TEST(ListProcesses, ASecondUserSeesNoCommandLineOfAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root to switch to";
  const std::string marker = "cmdline-marker-" + std::to_string(::getpid());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    // The shell waits for its sleep, so its own command line stays.
    ::execlp("sh", "sh", "-c", "sleep 300; :", marker.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto has_marker = [&](const ProcessInfo& p) { return p.CmdLine.find(marker) != std::string::npos; };
  LinuxSystemInfo root_view;
  bool listed = false;
  for (int attempt = 0; attempt < 2000 && !listed; ++attempt) {
    auto got = root_view.ListProcesses();
    ASSERT_TRUE(got.ok());
    for (const auto& p : *got) listed = listed || (p.Pid == pid && has_marker(p));
    if (!listed) ::usleep(1000);
  }
  ASSERT_TRUE(listed) << "root sees the command line of every process";
  const std::string own_marker = "own-marker-" + std::to_string(::getpid());
  const bool ok = testsupport::RunUnprivileged([&] {
    // A process of the second user's own (started afresh, so that the
    // kernel lets its owner attach, unlike this child that changed users).
    pid_t mine = ::fork();
    if (mine < 0) return false;
    if (mine == 0) {
      ::setpgid(0, 0);
      ::execlp("sh", "sh", "-c", "sleep 300; :", own_marker.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    LinuxSystemInfo si;
    bool other = false, own = false, leaked = false;
    for (int attempt = 0; attempt < 2000 && !own; ++attempt) {
      auto got = si.ListProcesses();
      if (!got.ok()) break;
      for (const auto& p : *got) {
        leaked = leaked || has_marker(p);
        if (p.Pid == pid) other = p.Name == "sh" && p.CmdLine.empty();
        if (p.Pid == mine) own = p.CmdLine.find(own_marker) != std::string::npos;
      }
      if (!own) ::usleep(1000);
    }
    ::kill(-mine, SIGKILL);
    ::waitpid(mine, nullptr, 0);
    return other && own && !leaked;
  });
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace lumetra::systeminfo
