// Direct commands run on this host: results, exit codes, cancellation of the
// whole process group, bounded output collection and clean-up.
#include "tessan-agent/process/direct.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LaunchCommand Sh(const std::string& script) {
  LaunchCommand lc;
  lc.Command = {"sh", "-c", script};
  return lc;
}

// Waits (up to 20 s) for a file to hold a pid.
pid_t WaitForPid(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    // The shell creates the file before echo writes to it, so a file without a number yet means
    // trying again.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Processes of group `pgid` that are still alive (not zombies).
std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = util::ReadProcStat(pid);
    // A process may vanish between the directory listing and this read, so the result is tested
    // before use. Zombies do not count, as they may linger until their parent reaps them.
    if (stat && stat->group == pgid && stat->Runs()) out.push_back(pid);
  }
  return out;
}

// Polls for up to 5 s (500 times 10 ms), since killed processes take a moment to go.
bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 500; ++i) {
    if (LiveMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunDirectCommand, OutputAndExitCodes) {
  auto [ok, err] = RunDirectCommand(Context::Background(), Sh("printf 'hi\\n'"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(ok->Rc, 0);
  EXPECT_EQ(ok->Stdout, "hi\n");
  EXPECT_EQ(ok->Stderr, "");

  auto [three, exit_err] = RunDirectCommand(Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Rc, 3);
  EXPECT_EQ(three->Stdout, "out\n");
  EXPECT_EQ(three->Stderr, "err\n");
  EXPECT_EQ(errors::TextOf(exit_err), "exit status 3");
  EXPECT_TRUE(errors::As<ExitError>(exit_err));

  // Argument 0 stays as the request gave it; the environment is merged.
  LaunchCommand lc;
  lc.Command = {"sh", "-c", "echo \"$0 $GREETING\""};
  lc.Environment = {{"GREETING", "hello"}};
  auto [env, env_err] = RunDirectCommand(Context::Background(), lc);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Stdout, "sh hello\n");
}

// Refusals before the start bring no result at all, while a program that cannot be started brings
// one with Rc -1 and empty outputs.
TEST(RunDirectCommand, FailuresBeforeAndAtStart) {
  LaunchCommand priv = Sh("true");
  priv.AsPrivileged = true;
  auto [r1, e1] = RunDirectCommand(Context::Background(), priv);
  EXPECT_FALSE(r1);
  EXPECT_EQ(e1, ErrUnsupportedLaunchRequest());
  EXPECT_EQ(FailureReasonForError(e1), "unsupported");

  LaunchCommand pinned = Sh("true");
  pinned.Affinity = {"0"};
  EXPECT_EQ(RunDirectCommand(Context::Background(), pinned).second, ErrUnsupportedLaunchRequest());

  // The empty command is caught by validation, which comes before the other checks.
  LaunchCommand bad;
  EXPECT_EQ(RunDirectCommand(Context::Background(), bad).second, ErrMissingExecutable());

  LaunchCommand nowhere = Sh("true");
  nowhere.WorkingDirectory = "/no/such/directory";
  auto [r2, e2] = RunDirectCommand(Context::Background(), nowhere);
  EXPECT_FALSE(r2);
  EXPECT_EQ(errors::TextOf(e2), "working_directory_not_found");

  LaunchCommand missing;
  missing.Command = {"no-such-program-for-direct-commands"};
  auto [r3, e3] = RunDirectCommand(Context::Background(), missing);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Rc, -1);
  EXPECT_EQ(r3->Stdout, "");
  EXPECT_EQ(r3->Stderr, "");
  EXPECT_EQ(FailureReasonForError(e3), "not_found");
}

// The shell leads its group, so `$$` is the group id as well as its pid. The background sleep has
// to die too; killing the leader alone would leave it running.
TEST(RunDirectCommand, CancellationKillsTheWholeGroup) {
  testsupport::TempDir dir;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const std::string pidfile = dir / "pid";
  std::pair<std::optional<CommandResult>, Error> out;
  // The init capture gives the lambda a context of its own; C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread run([&, ctx = ctx] { out = RunDirectCommand(ctx, Sh("echo $$ > " + pidfile + "; sleep 100 & sleep 100")); });
  pid_t pid = WaitForPid(pidfile);
  ASSERT_GT(pid, 0);
  // The pid in the file shows that the shell is running, so the cancellation meets a started
  // command.
  cancel();
  run.join();
  ASSERT_TRUE(out.first);
  EXPECT_EQ(out.first->Rc, -1);
  EXPECT_EQ(out.second, errors::Canceled()) << errors::TextOf(out.second);
  EXPECT_EQ(FailureReasonForError(out.second), "cancelled");
  EXPECT_TRUE(GroupGone(pid));
}

// The shell dies by SIGKILL here as well; the error is what tells a passed deadline from a
// cancellation.
TEST(RunDirectCommand, PassedDeadlineIsTheContextsError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto [r, err] = RunDirectCommand(ctx, Sh("sleep 100"));
  cancel();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rc, -1);
  EXPECT_EQ(err, errors::DeadlineExceeded()) << errors::TextOf(err);
}

// The subshell inherits standard output and would keep the pipe open for 60 s. The group kill
// closes it, so the output ends without a grace-period error and "late" is not printed.
TEST(RunDirectCommand, BackgroundChildHoldingOutputIsKilledWithTheGroup) {
  auto [r, err] = RunDirectCommand(Context::Background(), Sh("(sleep 60; echo late) & echo early"));
  ASSERT_TRUE(r);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(r->Rc, 0);
  EXPECT_EQ(r->Stdout, "early\n");
}

TEST(RunDirectCommand, ChildInANewSessionCutsTheOutputAfterTheGracePeriod) {
  testsupport::TempDir dir;
  const std::string pidfile = dir / "pid";
  // setsid takes the child out of the process group, so the group kill misses it and it keeps
  // standard output open. Its standard error goes to /dev/null, so only one stream times out. The
  // loop keeps the first shell alive until the pid is written, by which time the child has left
  // the group.
  auto [r, err] = RunDirectCommand(
      Context::Background(),
      Sh("setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 60' 2>/dev/null & echo started; while [ ! -s " + pidfile +
         " ]; do sleep 0.05; done"));
  pid_t escaped = WaitForPid(pidfile);
  // The escaped child is out of reach of the run's own clean-up, so the test has to end it.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rc, 0);
  EXPECT_EQ(r->Stdout, "started\n");
  EXPECT_EQ(errors::TextOf(err), "standard output: grace period expired before the output was complete");
}

TEST(RunDirectCommand, OutputBeyondTheLimitIsDropped) {
  // 20M is 20971520 bytes; less the 16777216 kept, 4194304 are dropped. The tail on standard error
  // shows that the command got past its large write instead of blocking on a full pipe.
  auto [r, err] = RunDirectCommand(Context::Background(), Sh("head -c 20M /dev/zero; echo tail >&2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rc, 0);
  EXPECT_EQ(r->Stdout.size(), kMaxCommandOutputBytes);
  EXPECT_EQ(r->Stderr, "tail\n");
  EXPECT_EQ(errors::TextOf(err), "standard output exceeded the limit of 16777216 bytes kept in memory; 4194304 more "
                                 "bytes were discarded");
}

TEST(RunDirectCommand, TemporaryDirectoryLivesForTheRunOnly) {
  testsupport::TempDir dir;
  std::string parent = dir.Mkdir("parent");
  LaunchCommand lc = Sh("test -d \"$WORK\" && echo \"$WORK\"");
  lc.TemporaryDirectory = TemporaryDirectory{"WORK", parent};
  auto [r, err] = RunDirectCommand(Context::Background(), lc);
  ASSERT_TRUE(r);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  // The last character is the newline of echo and is cut off before the path is compared.
  EXPECT_EQ(fs::path(r->Stdout.substr(0, r->Stdout.size() - 1)).parent_path(), parent);
  // The same request with a program that cannot start: the directory has to be removed on that
  // path too.
  lc.Command = {"no-such-program-for-direct-commands"};
  EXPECT_TRUE(RunDirectCommand(Context::Background(), lc).second);
  EXPECT_TRUE(fs::is_empty(parent));
}

}  // namespace
}  // namespace lumetra::process
