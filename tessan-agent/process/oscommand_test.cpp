// Starting programs: the state a started program begins with, and what the
// starting process keeps.

#include "tessan-agent/process/oscommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::process {
namespace {

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The hexadecimal signal mask of the line `key` of a /proc/<pid>/status text.
uint64_t MaskOf(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in " << status;
  return 0;
}

bool Has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1u; }

void Caught(int) {}

// Either way of making the child: the kernel resetting its caught signals,
// or the child resetting each one.
class SignalsAtStart : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { UseKernelHandlerReset(GetParam()); }
  void TearDown() override { UseKernelHandlerReset(true); }
};

TEST_P(SignalsAtStart, ProgramStartsWithDefaultSignalsAndTheStarterKeepsItsOwn) {
  struct sigaction caught {}, ignored {}, saved_usr1 {}, saved_usr2 {}, saved_pipe {};
  caught.sa_handler = Caught;
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &saved_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &saved_usr2), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &saved_pipe), 0);
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Cmd cmd;
  cmd.path = "/bin/cat";
  cmd.args = {"cat", "/proc/self/status"};
  cmd.stdout_fd = out[1];
  ASSERT_FALSE(cmd.Start());
  ::close(out[1]);
  std::string status = ReadToEnd(out[0]);
  ::close(out[0]);
  EXPECT_FALSE(cmd.Wait());

  // The program: nothing blocked, SIGPIPE at its default, an ignored signal
  // still ignored, nothing caught (cat installs no handler).
  EXPECT_EQ(MaskOf(status, "SigBlk"), 0u) << status;
  uint64_t ign = MaskOf(status, "SigIgn");
  EXPECT_TRUE(Has(ign, SIGUSR2)) << status;
  EXPECT_FALSE(Has(ign, SIGPIPE)) << status;
  EXPECT_EQ(MaskOf(status, "SigCgt"), 0u) << status;

  // The starter: its handlers and its thread's mask as they were.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &Caught);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGUSR1));

  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR1, &saved_usr1, nullptr);
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cmd, SignalsAtStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ByKernel" : "ByChild"; });

TEST(Cmd, FailedStepsAreReportedAndLeaveNoProcess) {
  char tmpl[] = "/tmp/lumetra-oscommand-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string name, path, workdir, text;
  };
  for (const Case& c : {Case{"missing working directory", "/bin/true", dir + "/absent", "chdir " + dir + "/absent"},
                        Case{"program without execute permission", plain, "", "fork/exec " + plain}}) {
    SCOPED_TRACE(c.name);
    Cmd cmd;
    cmd.path = c.path;
    cmd.args = {c.path};
    cmd.dir = c.workdir;
    Error err = cmd.Start();
    ASSERT_TRUE(err);
    EXPECT_NE(errors::TextOf(err).find(c.text), std::string::npos) << errors::TextOf(err);
    EXPECT_LE(cmd.Pid(), 0);
  }
  // Descriptors given as 3 and 4 arrive there, each one the right one, also
  // when a source number is among the targets.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "echo three >&3; echo four >&4"};
  cmd.extra_files = {b[1], a[1]};
  cmd.stdout_fd = 2;  // a source that is also a target
  ASSERT_FALSE(cmd.Start());
  ::close(a[1]);
  ::close(b[1]);
  EXPECT_FALSE(cmd.Wait());
  EXPECT_EQ(ReadToEnd(b[0]), "three\n");
  EXPECT_EQ(ReadToEnd(a[0]), "four\n");
  ::close(a[0]);
  ::close(b[0]);
  std::filesystem::remove_all(dir);
}

// The program gets the standard streams and the descriptors it is given,
// not whatever else this process has open without close-on-exec: such a
// file, left open for writing by another thread, would make an exec of it
// fail with "text file busy" for as long as the program runs.
TEST(Cmd, ProgramInheritsOnlyTheDescriptorsItIsGiven) {
  const std::string file = ::testing::TempDir() + "/inherit-" + std::to_string(::getpid());
  const int opened = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // no O_CLOEXEC
  ASSERT_GE(opened, 0);
  // Above the numbers the program is given.
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  const int probe = ::dup(leaked);
  ASSERT_GE(probe, 0);
  constexpr unsigned kCloexecFlag = 1U << 2;
  if (::syscall(SYS_close_range, probe, probe, kCloexecFlag) != 0) {
    ::close(probe);
    ::close(leaked);
    std::filesystem::remove(file);
    GTEST_SKIP() << "the kernel cannot mark a range close-on-exec (before 5.11)";
  }
  ::close(probe);
  int given[2], out[2];
  ASSERT_EQ(::pipe2(given, 0), 0);  // given as 3, no close-on-exec of its own either
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Cmd cmd;
  cmd.path = "/bin/sh";
  const std::string n = std::to_string(leaked);
  cmd.args = {"sh", "-c", "[ -e /proc/self/fd/" + n + " ] && echo " + n + " open || echo " + n +
                              " closed; [ -e /proc/self/fd/3 ] && echo 3 open || echo 3 closed"};
  cmd.extra_files = {given[1]};
  cmd.stdout_fd = out[1];
  ASSERT_FALSE(cmd.Start());
  ::close(out[1]);
  ::close(given[1]);
  EXPECT_FALSE(cmd.Wait());
  EXPECT_EQ(ReadToEnd(out[0]), n + " closed\n3 open\n");
  // The descriptor is still this process's own.
  EXPECT_EQ(::write(leaked, "x", 1), 1);
  ::close(out[0]);
  ::close(given[0]);
  ::close(leaked);
  std::filesystem::remove(file);
}

TEST(DedupEnv, OneEntryPerNameTheLaterWinning) {
  struct Case {
    std::vector<std::string> env, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "A=2", "A=3"}, {"A=3"}},
      // Names end at the first "=" after the first character; an entry
      // without one is its own name.
      {{"=C:=C:\\", "=C:=D:\\", "X", "X", "AB=1", "A=2"}, {"=C:=D:\\", "X", "AB=1", "A=2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DedupEnv(c.env), c.want);
    std::vector<std::string> moved = c.env;
    EXPECT_EQ(DedupEnv(std::move(moved)), c.want);
  }
  // An environment without a repeated name is handed back, not copied.
  std::vector<std::string> distinct = {"PATH=/usr/bin", "HOME=/root", "LANG=C.UTF-8"};
  const std::string* entries = distinct.data();
  std::vector<std::string> out = DedupEnv(std::move(distinct));
  EXPECT_EQ(out.data(), entries);
}

// The environment a program started without one of its own gets: this
// process's, one entry per name, the later winning.
// The exit code of `cmd`'s program, or -1 when it did not start or exit.
int RunExit(Cmd& cmd) {
  if (cmd.Start()) return -1;
  Error err = cmd.Wait();
  if (!err) return 0;
  auto exit = std::dynamic_pointer_cast<const ExitError>(err);
  return exit ? exit->State().ExitCode() : -1;
}

// `cmd` runs a shell that exits with `code`.
void ExitWith(Cmd& cmd, int code) {
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "exit " + std::to_string(code)};
}

// Every thread's starts run their children on a stack of that thread's, kept
// from one start to the next: starts made at once from several threads, and
// one after the other on each, each run their own program with its own
// arguments.
TEST(Cmd, StartsFromSeveralThreadsAtOnceEachRunTheirOwnProgram) {
  constexpr int kThreads = 4, kStarts = 25;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kStarts; ++i) {
        Cmd cmd;
        ExitWith(cmd, t * kStarts + i);
        got[t].push_back(RunExit(cmd));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kStarts));
    for (int i = 0; i < kStarts; ++i) EXPECT_EQ(got[t][i], t * kStarts + i) << "thread " << t << " start " << i;
  }
}

// A prepared stack is the process's own after fork: the copy starts its
// programs on it while the original goes on starting its own.
TEST(Cmd, PreparedChildStackServesAForkedCopyAndTheOriginal) {
  PrepareChildStack();
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    int ok = 0;
    for (int i = 0; i < 5; ++i) {
      Cmd cmd;
      ExitWith(cmd, 40 + i);
      if (RunExit(cmd) == 40 + i) ++ok;
    }
    ::_exit(ok == 5 ? 0 : 1);
  }
  for (int i = 0; i < 5; ++i) {
    Cmd cmd;
    ExitWith(cmd, 50 + i);
    EXPECT_EQ(RunExit(cmd), 50 + i);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Cmd, InheritedEnvironmentReachesTheProgramOncePerName) {
  std::vector<std::string> own;
  for (char** e = environ; *e; ++e) own.emplace_back(*e);
  struct Case {
    std::vector<std::string> extra;
    std::string want, unwanted;
  };
  const std::vector<Case> cases = {
      {{"LUM_ENV_PROBE=only"}, "LUM_ENV_PROBE=only", ""},
      {{"LUM_ENV_PROBE=first", "LUM_ENV_PROBE=second"}, "LUM_ENV_PROBE=second", "LUM_ENV_PROBE=first"},
  };
  char** saved = environ;
  for (const Case& c : cases) {
    std::vector<std::string> all = own;
    all.push_back("LUM_ENV_OTHER=kept");
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    std::vector<char*> env;
    for (auto& e : all) env.push_back(e.data());
    env.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Cmd cmd;
    cmd.path = "/usr/bin/env";
    cmd.args = {"env"};
    cmd.stdout_fd = out[1];
    environ = env.data();
    Error err = cmd.Start();
    environ = saved;
    ASSERT_FALSE(err) << err->Text();
    ::close(out[1]);
    std::string text = "\n" + ReadToEnd(out[0]);
    ::close(out[0]);
    EXPECT_FALSE(cmd.Wait());
    const std::string line = "\n" + c.want + "\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    if (!c.unwanted.empty()) {
      EXPECT_EQ(text.find("\n" + c.unwanted + "\n"), std::string::npos) << text;
    }
    // The rest of this process's environment is passed on as well.
    EXPECT_NE(text.find("\nLUM_ENV_OTHER=kept\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumetra::process
