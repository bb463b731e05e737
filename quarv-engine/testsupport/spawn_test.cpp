// The tests' program launcher: what the started program inherits of a test
// process like the daemon, and a stop that ends whatever the program does
// with SIGTERM.
#include "quarv-engine/testsupport/spawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/childsignals.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::testsupport {
namespace {

// Both ways of starting: posix_spawn, and the bare clone that a cgroup (here
// a plain file standing in for its process list) or credentials need.
TEST(Spawn, TheProgramGetsDefaultSignalsAndNoCodeOfTheTestRunsInTheChild) {
  for (const bool cloned : {false, true}) {
    SCOPED_TRACE(cloned ? "clone" : "posix_spawn");
    TempDir dir;
    DaemonLikeSignals parent;
    std::promise<void> done;
    std::thread other([seen = done.get_future()] { seen.wait(); });
    SpawnSpec spec;
    spec.argv = {"/bin/cat", "/proc/self/status"};
    if (cloned) spec.cgroup_procs = dir.Write("procs", "");
    spec.Open(STDOUT_FILENO, dir / "status", O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t pid = Spawn(spec);
    done.set_value();
    other.join();
    ASSERT_GT(pid, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ExitCodeOf(status), 0);
    const std::string text = ReadFile(dir / "status");
    const SignalMasks masks = ParseSignalMasks(text);
    ASSERT_TRUE(masks.read) << text;
    EXPECT_EQ(masks.blocked, 0u) << text;
    EXPECT_EQ(masks.ignored & kStandardSignals, 0u) << text;
    EXPECT_EQ(masks.caught, 0u) << text;
    EXPECT_FALSE(parent.ForkHandlerRan());
    if (cloned) {
      EXPECT_EQ(ReadFile(dir / "procs"), "0\n");
    }
  }
}

// As root the program runs as the given user; anyone else cannot drop their
// groups, and the start fails with that error.
TEST(Spawn, AGivenUserRunsTheProgramOrTheStartFails) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"};
  spec.user = {65534, 65534};
  spec.workdir = dir.path();
  spec.Open(STDOUT_FILENO, dir / "id", O_WRONLY | O_CREAT | O_TRUNC);
  errno = 0;
  const pid_t pid = Spawn(spec);
  if (::geteuid() != 0) {
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(errno, EPERM);
    return;
  }
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCodeOf(status), 0);
  EXPECT_EQ(ReadFile(dir / "id"), "65534\n65534\n65534\n");
}

TEST(Spawn, EnvironmentFolderStreamsAndGroupAreTheSpecs) {
  TempDir dir;
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "pwd; echo \"$ONLY\" \"${HOME-unset}\"; echo $(ps -o pgid= -p $$); echo err >&2; cat"};
  spec.env = std::vector<std::string>{"ONLY=here", "PATH=/usr/bin:/bin"};
  spec.workdir = dir.path();
  spec.new_group = true;
  spec.Open(STDIN_FILENO, dir.Write("in", "from the file\n"), O_RDONLY).Dup(pipefd[1], STDOUT_FILENO)
      .Dup(STDOUT_FILENO, STDERR_FILENO);
  const pid_t pid = Spawn(spec);
  ::close(pipefd[1]);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ExitCodeOf(status), 0) << out;
  EXPECT_EQ(out, std::string(std::filesystem::canonical(dir.path())) + "\nhere unset\n" + std::to_string(pid) +
                     "\nerr\nfrom the file\n");
}

TEST(Spawn, AProgramThatCannotStartIsAnErrorAndMakesNoChild) {
  TempDir dir;
  struct Case {
    const char* what;
    SpawnSpec spec;
    int err;
  };
  std::vector<Case> cases;
  cases.push_back({"missing program", {}, ENOENT});
  cases.back().spec.argv = {dir / "none"};
  cases.push_back({"not on PATH", {}, ENOENT});
  cases.back().spec.argv = {"no-such-program-anywhere"};
  cases.back().spec.search_path = true;
  cases.push_back({"not executable", {}, EACCES});
  cases.back().spec.argv = {dir.Write("plain", "data")};
  cases.push_back({"missing folder", {}, ENOENT});
  cases.back().spec.argv = {"/bin/true"};
  cases.back().spec.workdir = dir / "gone";
  cases.push_back({"file that cannot be opened", {}, ENOENT});
  cases.back().spec.argv = {"/bin/true"};
  cases.back().spec.Open(STDIN_FILENO, dir / "gone/in", O_RDONLY);
  // The same through the bare clone.
  const size_t plain = cases.size();
  for (size_t i = 0; i < plain; ++i) {
    if (cases[i].spec.search_path) continue;
    Case c = cases[i];
    c.spec.cgroup_procs = dir.Write("procs", "");
    cases.push_back(c);
  }
  cases.push_back({"missing cgroup", {}, ENOENT});
  cases.back().spec.argv = {"/bin/true"};
  cases.back().spec.cgroup_procs = dir / "gone/cgroup.procs";
  // A folder of PATH that cannot be searched would make it EACCES.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(Spawn(c.spec), -1) << c.what << (c.spec.cgroup_procs.empty() ? "" : " (clone)");
    EXPECT_EQ(errno, c.err) << c.what << (c.spec.cgroup_procs.empty() ? "" : " (clone)");
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether the program ends on SIGTERM or not, the stop ends and reaps it.
TEST(Spawn, StopEndsAProgramThatIgnoresSigterm) {
  struct Case {
    const char* what;
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 1000", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 1000", SIGKILL},
      {"handles SIGTERM and goes on", "trap 'echo got' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", c.script};
    spec.Dup(pipefd[1], STDOUT_FILENO);
    const pid_t pid = Spawn(spec);
    ::close(pipefd[1]);
    ASSERT_GT(pid, 0) << c.what;
    // Stopped only once its trap is set.
    char ready[6] = {};
    ASSERT_EQ(::read(pipefd[0], ready, sizeof ready), 6) << c.what;
    const int status = StopChild(pid, std::chrono::milliseconds(200));
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
    EXPECT_EQ(::kill(pid, 0), -1) << c.what;
  }
}

// Test code after fork in a process of many threads could hang in a lock
// another thread held: RunUnprivileged refuses it; a program does the same
// check instead.
TEST(Unprivileged, TestCodeRunsInAChildOnlyWithoutOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<void> done;
        std::thread other([seen = done.get_future()] { seen.wait(); });
        const bool ran = RunUnprivileged([] { return true; });
        done.set_value();
        other.join();
        std::exit(ran ? 0 : 1);
      },
      "refused in a process of 2 threads");
  ASSERT_EQ(ThreadsOfThisProcess(), 1u);
  EXPECT_TRUE(RunUnprivileged([] { return ::geteuid() != 0; }));
  const std::string want = ::geteuid() == 0 ? "65534" : std::to_string(::geteuid());
  EXPECT_TRUE(RunUnprivilegedProgram({"/bin/sh", "-c", "test \"$(id -u)\" = \"$1\"", "sh", want}));
  EXPECT_FALSE(RunUnprivilegedProgram({"/bin/sh", "-c", "exit 1"}));
}

}  // namespace
}  // namespace lumetra::testsupport
