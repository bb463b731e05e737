#include "quarv-engine/daemon/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/fd/fd.h"

// The children of these tests are this test program itself, started through
// /proc/self/exe with "daemon-test-child" as first argument. This runs before
// any test set-up and uses only plain system calls:
//
//   exit <n>                 ends at once with status n
//   sleep-exit <ms> <n>      ends after ms milliseconds with status n
//   raise <sig>              ends by the signal
//   forever                  never ends by itself (a daemon that never
//                            becomes ready)
//   report <file>            writes what it sees of itself to <file>, then
//                            waits forever
//   daemon start             waits forever (looks like a daemon of this
//                            program to the kill checks)
namespace {

void ChildSleepMs(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000
  };
  lumetra::util::RetryOnEINTR([&] { return nanosleep(&ts, &ts); });
}

void ChildAppend(char* buf, size_t cap, const char* key, const char* value) {
  size_t n = strlen(buf);
  snprintf(buf + n, cap - n, "%s=%s\n", key, value);
}

void ChildLink(const char* path, char* out, size_t cap) {
  ssize_t n = readlink(path, out, cap - 1);
  out[n > 0 ? n : 0] = '\0';
}

__attribute__((constructor)) void RunAsTestChild(int argc, char** argv, char**) {
  if (argc < 3 || strcmp(argv[1], "daemon-test-child") != 0) return;
  const char* mode = argv[2];
  if (strcmp(mode, "exit") == 0 && argc == 4) _exit(atoi(argv[3]));
  if (strcmp(mode, "sleep-exit") == 0 && argc == 5) {
    ChildSleepMs(atol(argv[3]));
    _exit(atoi(argv[4]));
  }
  if (strcmp(mode, "raise") == 0 && argc == 4) {
    signal(atoi(argv[3]), SIG_DFL);
    raise(atoi(argv[3]));
    _exit(99);
  }
  if (strcmp(mode, "report") == 0 && argc == 4) {
    static char buf[16384];
    char num[64], link[PATH_MAX];
    snprintf(num, sizeof num, "%d", getpid());
    ChildAppend(buf, sizeof buf, "pid", num);
    snprintf(num, sizeof num, "%d", getpgrp());
    ChildAppend(buf, sizeof buf, "pgid", num);
    snprintf(num, sizeof num, "%d", getsid(0));
    ChildAppend(buf, sizeof buf, "sid", num);
    ChildAppend(buf, sizeof buf, "argv0", argv[0]);
    ChildLink("/proc/self/exe", link, sizeof link);
    ChildAppend(buf, sizeof buf, "exe", link);
    ChildLink("/proc/self/fd/0", link, sizeof link);
    ChildAppend(buf, sizeof buf, "fd0", link);
    ChildLink("/proc/self/fd/1", link, sizeof link);
    ChildAppend(buf, sizeof buf, "fd1", link);
    ChildLink("/proc/self/fd/2", link, sizeof link);
    ChildAppend(buf, sizeof buf, "fd2", link);
    // Open descriptors above standard error (the listing's own excluded).
    int extra = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      int own = dirfd(d);
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != own) ++extra;
      }
      closedir(d);
    }
    snprintf(num, sizeof num, "%d", extra);
    ChildAppend(buf, sizeof buf, "extra_fds", num);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    ChildAppend(buf, sizeof buf, "term_blocked", sigismember(&mask, SIGTERM) ? "1" : "0");
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa);
    ChildAppend(buf, sizeof buf, "int_ignored", sa.sa_handler == SIG_IGN ? "1" : "0");
    char tmp[PATH_MAX];
    snprintf(tmp, sizeof tmp, "%s.tmp", argv[3]);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(5);
    if (write(fd, buf, strlen(buf)) < 0) _exit(6);
    close(fd);
    rename(tmp, argv[3]);
  }
  if (strcmp(mode, "forever") == 0 || strcmp(mode, "report") == 0 ||
      (strcmp(mode, "daemon") == 0 && argc == 4 && strcmp(argv[3], "start") == 0)) {
    for (;;) pause();
  }
  _exit(64);
}

}  // namespace

extern char** environ;

namespace lumetra::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Child(std::vector<std::string> args) {
  args.insert(args.begin(), "daemon-test-child");
  return args;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumetra-daemon-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a "report" child wrote about itself, once it has.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> out;
  auto until = Clock::now() + 10s;
  while (!std::filesystem::exists(path) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// True when no process (not even a zombie) has this id any more.
bool Gone(int64_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Records the process logger's entries for one test, at every level.
class LogCapture final : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_) entries_.push_back(e);
    return nullptr;
  }
  void Begin() {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.clear();
    active_ = true;
  }
  // The entries with this message, waiting up to `wait` for the first.
  std::vector<logging::Entry> Find(const std::string& msg, std::chrono::milliseconds wait = 5s) {
    auto until = Clock::now() + wait;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<logging::Entry> out;
        for (const auto& e : entries_)
          if (e.message == msg) out.push_back(e);
        if (!out.empty() || Clock::now() > until) return out;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  static LogCapture& Get() {
    static std::shared_ptr<LogCapture> capture = [] {
      auto c = std::make_shared<LogCapture>();
      logging::ProcessLogger()->AddHook(c);
      logging::ProcessLogger()->SetLevel(logging::Level::Debug);
      return c;
    }();
    capture->Begin();
    return *capture;
  }

 private:
  std::mutex mu_;
  bool active_ = false;
  std::vector<logging::Entry> entries_;
};

// ---------------------------------------------------------------- start

TEST(DaemonProcessStart, DetachedChildIsThisProgramInANewProcessGroup) {
  TempDir dir;
  const std::string report = dir / "report";
  auto p = Start(SelfExecutable(), Child({"report", report}), /*detach=*/true, /*attach=*/false);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  auto seen = ReadReport(report);
  ASSERT_FALSE(seen.empty());

  EXPECT_EQ(seen["pid"], std::to_string(p->PID()));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(p->PID())), p->PID());  // it leads its own group
  EXPECT_NE(::getpgid(static_cast<pid_t>(p->PID())), ::getpgrp());
  EXPECT_EQ(seen["pgid"], std::to_string(p->PID()));
  EXPECT_EQ(seen["sid"], std::to_string(::getsid(0)));  // same session, new group only
  EXPECT_EQ(seen["exe"], Link("/proc/self/exe"));        // the running program itself
  EXPECT_EQ(seen["argv0"], SelfExecutableDisplayPath());
  EXPECT_EQ(seen["fd0"], "/dev/null");
  // Standard output and error: one pipe back to the starter.
  EXPECT_EQ(seen["fd1"].rfind("pipe:[", 0), 0u) << seen["fd1"];
  EXPECT_EQ(seen["fd2"], seen["fd1"]);
  EXPECT_EQ(seen["extra_fds"], "0");
  EXPECT_EQ(p->Output(), "");

  EXPECT_EQ(p->KillAndWait(), nullptr);
  EXPECT_TRUE(p->Exited());
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_TRUE(Gone(p->PID()));
}

TEST(DaemonProcessStart, AttachedChildSharesGroupAndStandardError) {
  TempDir dir;
  const std::string report = dir / "report";
  auto p = Start(SelfExecutable(), Child({"report", report}), /*detach=*/false, /*attach=*/true);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  auto seen = ReadReport(report);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(p->PID())), ::getpgrp());
  EXPECT_EQ(seen["pgid"], std::to_string(::getpgrp()));
  EXPECT_EQ(seen["fd0"], "/dev/null");
  EXPECT_EQ(seen["fd1"], "/dev/null");
  EXPECT_EQ(seen["fd2"], Link("/proc/self/fd/2"));
  EXPECT_EQ(seen["extra_fds"], "0");
  EXPECT_EQ(p->KillAndWait(), nullptr);
}

TEST(DaemonProcessStart, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  TempDir dir;
  const std::string report = dir / "report";
  // A descriptor that is not close-on-exec, a blocked SIGTERM and an ignored
  // SIGINT in the starter must not reach the daemon.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ign, &old_int), 0);

  auto p = Start(SelfExecutable(), Child({"report", report}), true, false);

  ::sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  auto seen = ReadReport(report);
  EXPECT_EQ(seen["extra_fds"], "0");
  EXPECT_EQ(seen["term_blocked"], "0");
  EXPECT_EQ(seen["int_ignored"], "0");
  EXPECT_EQ(p->KillAndWait(), nullptr);
}

TEST(DaemonProcessStart, MissingExecutableFails) {
  TempDir dir;
  auto p = Start(dir / "no-such-program", {}, true, false);
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error()->Text(), HasSubstr("no-such-program"));
  EXPECT_THAT(p.error()->Text(), HasSubstr("no such file or directory"));
}

TEST(DaemonProcessStart, ChildEndingWithinTheFirstMomentDecidesTheResult) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string start_error;  // empty: Start succeeds with an ended process
  };
  for (const Case& c : std::vector<Case>{
           {"status 0", {"exit", "0"}, ""},
           // The failing children are small shells: they end within the
           // first moment even on a loaded machine, where loading this test
           // program again can take longer than that moment.
           {"status 1", {"-c", "exit 1"}, "exit status 1"},
           {"status 7", {"-c", "exit 7"}, "exit status 7"},
           {"signal", {"-c", "kill -TERM $$"}, "signal: terminated"},
       }) {
    SCOPED_TRACE(c.name);
    for (bool detach : {true, false}) {
      if (c.start_error.empty()) {
        auto p = Start(SelfExecutable(), Child(c.args), detach, !detach);
        ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
        EXPECT_EQ(p->Wait(), nullptr);
        EXPECT_TRUE(p->Exited());
        EXPECT_EQ(p->KillAndWait(), nullptr);
        EXPECT_EQ(p->ExitCode(), 0);
        continue;
      }
      // The child normally ends well within the first 100 ms; on a loaded
      // machine its start may take longer, and then it ends after Start
      // returned, with the same result. A few tries make the early case
      // certain to be seen.
      bool failed_at_start = false;
      for (int attempt = 0; attempt < 20 && !failed_at_start; ++attempt) {
        auto p = Start("/bin/sh", c.args, detach, !detach);
        if (p.ok()) {
          Error late = p->Wait();
          ASSERT_NE(late, nullptr);
          EXPECT_EQ(late->Text(), c.start_error);
          continue;
        }
        failed_at_start = true;
        EXPECT_EQ(p.error()->Text(), c.start_error);
        EXPECT_TRUE(errors::As<ExitError>(p.error()));
      }
      EXPECT_TRUE(failed_at_start);
    }
  }
}

// What a detached child writes before it fails comes with the failure.
TEST(DaemonProcessStart, FailedDetachedChildSaysWhy) {
  auto p = Start("/bin/sh", {"-c", "echo 'write /state/x.pid: no space left on device' >&2; exit 1"}, true, false);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error()->Text(), "exit status 1: write /state/x.pid: no space left on device");
  EXPECT_EQ(StartOutputOf(p.error()), "write /state/x.pid: no space left on device");
  // Repeated lines are kept once.
  auto repeated = Start("/bin/sh", {"-c", "echo a; echo a; echo; echo b >&2; exit 1"}, true, false);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(StartOutputOf(repeated.error()), "a\nb");
  // A child that writes nothing fails with its wait result alone.
  auto quiet = Start("/bin/sh", {"-c", "exit 3"}, true, false);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error()->Text(), "exit status 3");
  EXPECT_EQ(StartOutputOf(quiet.error()), "");
}

TEST(DaemonProcessStart, ChildEndingLaterIsWaitedFor) {
  auto p = Start(SelfExecutable(), Child({"sleep-exit", "400", "3"}), true, false);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  EXPECT_FALSE(p->Exited());
  // Several waiters all see the same result, as often as they ask.
  auto a = std::async(std::launch::async, [&] { return p->Wait(); });
  auto b = std::async(std::launch::async, [&] { return p->Wait(); });
  Error ea = a.get(), eb = b.get();
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea->Text(), "exit status 3");
  EXPECT_EQ(eb, ea);
  EXPECT_EQ(p->Wait(), ea);
  EXPECT_EQ(p->ExitCode(), 3);
  // Once ended, KillAndWait sends nothing and gives the stored result.
  EXPECT_EQ(p->KillAndWait(), ea);
}

// ---------------------------------------------------------------- kill

TEST(DaemonProcessKillAndWait, RunningChildIsKilledAndReaped) {
  auto p = Start(SelfExecutable(), Child({"forever"}), true, false);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  ASSERT_FALSE(p->Exited());
  auto waiter = std::async(std::launch::async, [&] { return p->Wait(); });
  EXPECT_EQ(p->KillAndWait(), nullptr);  // the death by signal is not an error here
  Error waited = waiter.get();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->Text(), "signal: killed");
  auto exit = errors::As<ExitError>(waited);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Signal(), SIGKILL);
  EXPECT_EQ(exit->ExitCode(), -1);
  EXPECT_TRUE(Gone(p->PID()));
}

TEST(DaemonProcessKillAndWait, ChildThatNeverBecomesReadyLeavesNothingBehind) {
  // What the starter does when a daemon does not answer in time.
  std::vector<int64_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto p = Start(SelfExecutable(), Child({"forever"}), true, false);
    ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
    pids.push_back(p->PID());
    EXPECT_EQ(p->KillAndWait(), nullptr);
  }
  for (int64_t pid : pids) EXPECT_TRUE(Gone(pid)) << pid;  // no orphan, no zombie
}

TEST(DaemonProcessHandle, AbsentHandleIsHarmless) {
  StartedProcess none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.PID(), 0);
  EXPECT_EQ(none.Wait(), nullptr);
  EXPECT_EQ(none.KillAndWait(), nullptr);
  EXPECT_TRUE(none.Exited());
}

// ---------------------------------------------------------------- logging

TEST(DaemonProcessLogging, DaemonStartIsLogged) {
  auto& log = LogCapture::Get();
  auto p = Daemon().Start(SelfExecutable(), Child({"forever"}), true, false);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  auto entries = log.Find("Daemon process started");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logging::Level::Debug);
  EXPECT_EQ(entries[0].data.at("PID"), p->PID());
  EXPECT_EQ(p->KillAndWait(), nullptr);
}

TEST(DaemonProcessLogging, AttachedChildEndIsLogged) {
  {
    auto& log = LogCapture::Get();
    auto p = Start(SelfExecutable(), Child({"forever"}), false, true);
    ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
    EXPECT_EQ(p->KillAndWait(), nullptr);
    auto entries = log.Find("Attached daemon process exited with an error");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::Error);
    EXPECT_EQ(entries[0].data.at("PID"), p->PID());
    EXPECT_EQ(entries[0].data.at("exit-code"), -1);
    EXPECT_EQ(entries[0].data.at("error"), "signal: killed");
  }
  {
    auto& log = LogCapture::Get();
    auto p = Start(SelfExecutable(), Child({"sleep-exit", "250", "0"}), false, true);
    ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
    auto entries = log.Find("Attached daemon process exited");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::Info);
    EXPECT_EQ(entries[0].data.at("exit-code"), 0);
    EXPECT_EQ(entries[0].data.count("error"), 0u);
  }
  {
    // A detached child's end is not logged.
    auto& log = LogCapture::Get();
    auto p = Start(SelfExecutable(), Child({"sleep-exit", "150", "2"}), true, false);
    ASSERT_TRUE(p.ok());
    EXPECT_NE(p->Wait(), nullptr);
    EXPECT_TRUE(log.Find("Attached daemon process exited with an error", 200ms).empty());
  }
}

// ---------------------------------------------------------------- kill by PID file

TEST(DaemonKillByPidFile, KillsProcessNamedByPidFileAndDeletesTheFile) {
  TempDir dir;
  auto& log = LogCapture::Get();
  auto p = Start(SelfExecutable(), Child({"daemon", "start"}), true, false);
  ASSERT_TRUE(p.ok());
  const std::string pid_file = dir / "quvexd_127-0-0-1_5000.pid";
  std::ofstream(pid_file) << p->PID();

  EXPECT_EQ(Daemon().Kill(pid_file), nullptr);
  Error waited = p->Wait();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->Text(), "signal: killed");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  auto entries = log.Find("Killed process");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logging::Level::Debug);
  EXPECT_EQ(entries[0].data.at("PID file"), pid_file);
  EXPECT_EQ(entries[0].data.at("PID"), p->PID());
}

TEST(DaemonKillByPidFile, FailuresAreReportedLoggedAndKeepTheFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
  };
  for (const Case& c : std::vector<Case>{
           {"not a number", "abc"},
           {"zero", "0"},
           {"negative", "-1"},
           {"missing", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto& log = LogCapture::Get();
    const std::string pid_file = dir / "daemon.pid";
    std::filesystem::remove(pid_file);
    if (c.content) std::ofstream(pid_file) << *c.content;
    Error err = Daemon().Kill(pid_file);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::filesystem::exists(pid_file), c.content.has_value());
    auto entries = log.Find("Could not remove PID file");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::Error);
    EXPECT_EQ(entries[0].data.at("PID file"), pid_file);
    EXPECT_EQ(entries[0].data.at("error"), err->Text());
  }
}

// A process that is not one of our daemons (a PID file left by a crash whose
// id now belongs to someone else) is never signalled; the stale file goes.
TEST(DaemonKillByPidFile, RefusesProcessesThatAreNotOurDaemons) {
  TempDir dir;
  // Another program.
  pid_t sleeper = 0;
  {
    const char* argv[] = {"sleep", "300", nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // This program, but not started as a daemon.
  auto plain = Start(SelfExecutable(), Child({"forever"}), true, false);
  ASSERT_TRUE(plain.ok());
  // This program as a daemon, but with another real user id.
  pid_t other_user = -1;
  if (::geteuid() == 0) {
    other_user = ::fork();
    ASSERT_GE(other_user, 0);
    if (other_user == 0) {
      if (::setresuid(65534, 0, 0) != 0) _exit(70);
      const char* argv[] = {"child", "daemon-test-child", "daemon", "start", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      _exit(71);
    }
    // Wait until the exec has happened (the command line shows it).
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(other_user) + "/cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find("daemon-test-child") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  int64_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;

  struct Case {
    std::string name;
    int64_t pid;
    std::string why;
  };
  std::vector<Case> cases = {
      {"another program", sleeper, "runs /usr/bin/sleep"},
      {"not started as a daemon", plain->PID(), "has no \"daemon start\""},
      {"init", 1, "process 1 is the system's init process"},
      {"this process", ::getpid(), "is this command itself"},
      {"no such process", pid_max, "is not running"},
  };
  if (other_user > 0) cases.push_back({"another user", other_user, "belongs to user id 65534, not to user id 0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir / "quvexd_127-0-0-1_7000.pid";
    std::ofstream(pid_file) << c.pid;
    Error err = Daemon().Kill(pid_file);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), HasSubstr("refusing to kill process " + std::to_string(c.pid)));
    EXPECT_THAT(err->Text(), HasSubstr(c.why));
    EXPECT_THAT(err->Text(), HasSubstr("the stale PID file was removed"));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
  }
  // Everyone is still alive.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  EXPECT_FALSE(plain->Exited());
  if (other_user > 0) { EXPECT_EQ(::waitpid(other_user, nullptr, WNOHANG), 0); }

  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(plain->KillAndWait(), nullptr);
  if (other_user > 0) {
    ::kill(other_user, SIGKILL);
    ::waitpid(other_user, nullptr, 0);
  }
}

// A daemon started from another copy of the program (another program file)
// is not signalled, and its PID file stays: it is how that copy finds its
// daemon, which still runs.
TEST(DaemonKillByPidFile, KeepsThePidFileOfADaemonOfAnotherCopy) {
  TempDir dir;
  // A group of its own, so that the sleep the shell waits on ends with it.
  pid_t other = 0;
  const char* argv[] = {"sh", "-c", "sleep 300; :", "daemon", "start", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int spawned = ::posix_spawnp(&other, "sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(other) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("start") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string pid_file = dir / "quvexd_127-0-0-1_7000.pid";
  std::ofstream(pid_file) << other;
  Error err = Daemon().Kill(pid_file);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("refusing to kill process " + std::to_string(other)));
  EXPECT_THAT(err->Text(), HasSubstr("it is a daemon that still runs and was not stopped; its PID file was kept"));
  EXPECT_THAT(err->Text(), Not(HasSubstr("stale")));
  EXPECT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other copy's daemon was killed";

  EXPECT_EQ(RemovePidFilesOfEndedDaemons(dir.path(), SelfExecutable(), ""), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(pid_file));

  ::kill(-other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(RemovePidFilesOfEndedDaemons(dir.path(), SelfExecutable(), ""),
            std::vector<std::string>{"quvexd_127-0-0-1_7000.pid"});
}

// ---------------------------------------------------------------- leftovers

// The PID files of daemons that no longer run go; those of running daemons,
// of this process and every other file stay.
TEST(DaemonLeftovers, PidFilesOfEndedDaemonsAreRemoved) {
  TempDir dir;
  auto live = Start(SelfExecutable(), Child({"daemon", "start"}), true, false);
  ASSERT_TRUE(live.ok());
  auto plain = Start(SelfExecutable(), Child({"forever"}), true, false);
  ASSERT_TRUE(plain.ok());
  auto ended = Start(SelfExecutable(), Child({"daemon", "start"}), true, false);
  ASSERT_TRUE(ended.ok());
  const int64_t ended_pid = ended->PID();
  ASSERT_EQ(ended->KillAndWait(), nullptr);  // killed: its PID file stays behind
  int64_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;

  struct Case {
    std::string name, content;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"quvexd_127-0-0-1_5001.pid", std::to_string(live->PID()), true},
      {"quvexd_127-0-0-1_5002.pid", std::to_string(::getpid()), true},
      {"quvexd_127-0-0-1_5003.pid", std::to_string(ended_pid), false},
      {"quvexd_127-0-0-1_5004.pid", std::to_string(pid_max), false},
      {"quvexd_127-0-0-1_5005.pid", std::to_string(plain->PID()), false},  // no daemon
      {"quvexd_127-0-0-1_5006.pid", "not a pid", false},
      {"quvexd_127-0-0-1_5007.pid", "1", false},
      {"quvexd_localhost_0.pid", std::to_string(pid_max), false},
      {"quvexd_127-0-0-1_x.pid", std::to_string(pid_max), true},  // not a PID file name
      {"other_127-0-0-1_5008.pid", std::to_string(pid_max), true},
      {".quvexd_127-0-0-1_5009.pid.123.tmp", std::to_string(pid_max), true},
      {"quvexd_127-0-0-1_5011.pid", std::to_string(pid_max), true},  // the caller's own: it replaces it
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << c.content;
  // A link with a PID file's name is no PID file of ours.
  std::filesystem::create_symlink(dir / "quvexd_127-0-0-1_5003.pid", dir / "quvexd_127-0-0-1_5010.pid");

  auto& log = LogCapture::Get();
  auto removed = RemovePidFilesOfEndedDaemons(dir.path(), SelfExecutable(), "quvexd_127-0-0-1_5011.pid");
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
    if (!c.kept) want.push_back(c.name);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "quvexd_127-0-0-1_5010.pid"));
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_EQ(log.Find("Removed the PID file of a daemon that no longer runs").size(), want.size());
  // The running daemon was not touched.
  EXPECT_EQ(CheckIsOwnDaemon(live->PID()), nullptr);
  EXPECT_EQ(live->KillAndWait(), nullptr);
  EXPECT_EQ(plain->KillAndWait(), nullptr);
}

TEST(DaemonKillPid, RefusesIdsThatAddressGroupsAndReportsMissingProcesses) {
  Daemon d;
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{-12345}, int64_t{1} << 40}) {
    Error err = d.KillPid(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->Text(), "invalid process id " + std::to_string(bad));
  }
  // An id above the system's largest process id names no process.
  int64_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0);
  Error err = d.KillPid(pid_max + 1);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("no such process"));
}

}  // namespace
}  // namespace lumetra::daemon
