#include "tessan-agent/process/supervision/manager.h"
#include "quarv-engine/testsupport/pidreuse.h"
#include "quarv-engine/testsupport/testsupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarv-engine/util/procstat/procstat.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/supervision/controllerserver.h"
#include "tessan-agent/process/supervision/supervision_test_util.h"

namespace lumetra::process {
namespace {

using namespace std::chrono_literals;
using testsupport::ForkWithPid;
using testing::GoneWithin;
using testing::Slurp;

// The parent of `pid` from /proc, -1 when it is gone.
pid_t ParentOf(pid_t pid) {
  const auto stat = util::ReadProcStat(pid);
  return stat ? stat->parent : -1;
}

// The scheduling state of `pid` from /proc ('S' while it sleeps), 0 when
// it is gone.
char StateOf(pid_t pid) {
  const auto stat = util::ReadProcStat(pid);
  return stat ? stat->state : 0;
}

// The command line of `pid` with its arguments joined by spaces.
std::string CommandLine(pid_t pid) {
  std::string raw = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

// The live children of `parent` whose command line holds `word`.
std::vector<pid_t> ChildrenRunning(pid_t parent, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto stat = util::ReadProcStat(pid);
    if (!stat || !stat->Runs()) continue;
    if (stat->parent == parent && CommandLine(pid).find(word) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The command name of `pid`.
std::string Comm(pid_t pid) {
  std::string comm = Slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The controllers made in advance by the server of `parent`, waiting for a
// request, and the server's other clones and the server itself.
std::vector<pid_t> Spares(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t p : ChildrenRunning(parent, kServeControllersCommand)) {
    if (Comm(p) == kSpareControllerName) out.push_back(p);
  }
  return out;
}

std::vector<pid_t> NotSpares(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t p : ChildrenRunning(parent, kServeControllersCommand)) {
    if (Comm(p) != kSpareControllerName) out.push_back(p);
  }
  return out;
}

// The one spare of `parent` once it is there; -1 when none came in 10 s.
pid_t AwaitSpare(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto spares = Spares(parent);
    if (spares.size() == 1) return spares[0];
    EXPECT_LE(spares.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Whether `pid` is gone and reaped: not even a zombie is left.
bool Reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The descriptor numbers open in `pid`.
std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

constexpr const char* kAgent = QUVEX_AGENT_BINARY;
// The controller program: the manager keeps it serving and has it make the
// controllers.
constexpr const char* kControllerProgram = QUVEX_AGENT_GC_BINARY;

class Collector final : public StreamChunkSender {
 public:
  explicit Collector(lumetra::Context ctx = lumetra::Context::Background()) : ctx_(std::move(ctx)) {}
  lumetra::Context Context() override { return ctx_; }
  Error Send(const StreamChunk& c) override {
    sizes.push_back(c.Data.size());
    data.append(c.Data);
    return nullptr;
  }
  std::vector<size_t> sizes;
  std::string data;

 private:
  lumetra::Context ctx_;
};

class Recorder final : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override { return {logging::kAllLevels.begin(), logging::kAllLevels.end()}; }
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(e);
    return nullptr;
  }
  std::mutex mu;
  std::vector<logging::Entry> entries;
};

class NullFormatter final : public logging::Formatter {
 public:
  Error Format(const logging::Entry&, std::string&) const override { return nullptr; }
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    log_ = logging::Logger::Create(std::make_shared<NullFormatter>(), logging::Level::Info, nullptr);
    log_->AddHook(hook_);
    ProcessManagerOptions opts;
    opts.ControllerExecutable = kControllerProgram;
    opts.Logger = log_;
    pm_ = std::make_shared<UnixProcessManager>(opts);
  }
  ~ManagerTest() override {
    // Kill what is left, then wait until every process started here has been
    // reaped (its diagnostics reader included), so that no task of the
    // manager outlives the test's logger. A graceful shutdown after a forced
    // one returns at once, so the waits are explicit.
    (void)pm_->Shutdown(true);
    for (int pid : started_) {
      auto [ctx, cancel] = lumetra::Context::WithTimeout(lumetra::Context::Background(), 60s);
      (void)pm_->WaitProcess(ctx, pid);
      cancel();
    }
    std::filesystem::remove_all(dir_);
  }

  StartProcess Request(std::vector<std::string> cmd, bool controller = true) {
    StartProcess req;
    req.LaunchCommand.Command = std::move(cmd);
    req.UseGroupController = controller;
    return req;
  }
  int Start(StartProcess req) {
    auto r = pm_->StartProcess(&req);
    EXPECT_TRUE(r.ok()) << r.error()->Text();
    if (r.ok()) started_.push_back(*r);
    return r.ok() ? *r : -1;
  }
  int Wait(int pid) { return pm_->WaitProcess(lumetra::Context::Background(), pid).first; }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/lumetra-pm-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::shared_ptr<Recorder> hook_ = std::make_shared<Recorder>();
  std::shared_ptr<logging::Logger> log_;
  std::shared_ptr<UnixProcessManager> pm_;
  std::vector<int> started_;
};

TEST_F(ManagerTest, RedirectsAreRefusedBeforeAnythingStarts) {
  std::string existing = dir_ + "/exists";
  std::ofstream(existing) << "x";
  struct Case {
    StreamRedirect out, err;
    int in;
    std::string want;
  };
  const Case cases[] = {
      {{RedirectMode::FILE, existing}, {}, 0, "invalid stdout file path: file already exists: " + existing},
      {{RedirectMode::FILE, dir_ + "/missing/f"}, {}, 0, "invalid stdout file path: directory does not exist: " + dir_ + "/missing"},
      {{}, {RedirectMode::BOTH, existing + "/f"}, 0, "invalid stderr file path: path is not a directory: " + existing},
      {{RedirectMode::FILE, dir_ + "/a/b"}, {RedirectMode::FILE, dir_ + "/a//b"}, 0,
       "stdout and stderr file paths must be different: " + dir_ + "/a/b"},
      {{}, {}, 2, "stdin setup error: unsupported redirect mode: 2"},
      // Cut at the NUL the name would be the existing file's.
      {{RedirectMode::FILE, existing + std::string("\0.log", 5)}, {}, 0,
       "invalid stdout file path: file path contains a NUL character"},
      {{}, {RedirectMode::BOTH, dir_ + "/new" + std::string("\0", 1)}, 0,
       "invalid stderr file path: file path contains a NUL character"},
  };
  std::filesystem::create_directory(dir_ + "/a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StartProcess req = Request({"sh", "-c", "touch " + dir_ + "/ran"});
    req.Stdout = c.out;
    req.Stderr = c.err;
    req.Stdin = c.in;
    auto r = pm_->StartProcess(&req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));
  EXPECT_EQ(Slurp(existing), "x");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/a"));
  // Nothing was counted: a graceful shutdown returns at once.
  EXPECT_FALSE(pm_->Shutdown(false));
}

// What the name holds by the time the file is made (planted after the
// path was checked) is never opened: a link, a file, a link to a missing
// name; the targets keep their content and no file appears through a link.
TEST_F(ManagerTest, RedirectFileIsMadeNeverOpenedWhenItsNameIsTaken) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"link to a missing name",
       [&](const std::string& p) { ASSERT_EQ(::symlink((dir_ + "/made").c_str(), p.c_str()), 0); }},
      {"file", [&](const std::string& p) { std::ofstream(p) << "keep"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (RedirectMode mode : {RedirectMode::FILE, RedirectMode::BOTH}) {
      SCOPED_TRACE(std::string(c.what) + (mode == RedirectMode::BOTH ? " BOTH" : " FILE"));
      const std::string path = dir_ + "/out" + std::to_string(n++);
      c.plant(path);
      auto h = newStreamHandle(mode, path);
      ASSERT_FALSE(h.ok());
      EXPECT_NE(h.error()->Text().find("file exists"), std::string::npos) << h.error()->Text();
      EXPECT_EQ(Slurp(target), "keep");
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/made"));
      if (c.what == std::string("file")) {
        EXPECT_EQ(Slurp(path), "keep");
      }
    }
  }
}

// BOTH writes the file and streams it back from the one file it made.
TEST_F(ManagerTest, BothStreamsWhatItsFileReceives) {
  for (bool controller : {false, true}) {
    SCOPED_TRACE(controller);
    const std::string path = dir_ + (controller ? "/both-gc" : "/both");
    StartProcess req = Request({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done"}, controller);
    req.Stdout = {RedirectMode::BOTH, path};
    int pid = Start(req);
    Collector c;
    EXPECT_FALSE(pm_->StreamStdout(pid, c));
    EXPECT_EQ(Wait(pid), 0);
    std::string want;
    for (int i = 0; i < 3000; ++i) want += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(c.data, want);
    EXPECT_EQ(Slurp(path), want);
  }
}

TEST_F(ManagerTest, StreamDrainedAfterExit) {
  for (bool controller : {false, true}) {
    SCOPED_TRACE(controller);
    StartProcess req = Request({"head", "-c", "10000", "/dev/zero"}, controller);
    req.Stdout.Mode = RedirectMode::STREAM;
    int pid = Start(req);
    EXPECT_EQ(Wait(pid), 0);
    Collector c;
    EXPECT_FALSE(pm_->StreamStdout(pid, c));
    EXPECT_EQ(c.data.size(), 10000u);
    for (size_t s : c.sizes) EXPECT_LE(s, 4096u);
    Collector again;
    Error err = pm_->StreamStdout(pid, again);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "stream already consumed");
    err = pm_->StreamStderr(pid, again);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "stderr stream not available for pid " + std::to_string(pid));
  }
}

// A served start passes the manager's own environment on, one entry per
// name, the later of a repeated name winning, whether it goes as it is or
// as a deduplicated copy.
TEST_F(ManagerTest, ServedStartsPassTheInheritedEnvironmentOncePerName) {
  // Served: the server and its spare are up.
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  ASSERT_GT(AwaitSpare(::getpid()), 0);
  std::vector<std::string> own;
  for (char** e = environ; *e; ++e) own.emplace_back(*e);
  struct Case {
    std::vector<std::string> extra;
    std::string want, unwanted;
  };
  const Case cases[] = {
      {{"LUM_SERVED_PROBE=only"}, "LUM_SERVED_PROBE=only", ""},
      {{"LUM_SERVED_PROBE=first", "LUM_SERVED_PROBE=second"}, "LUM_SERVED_PROBE=second", "LUM_SERVED_PROBE=first"},
  };
  char** saved = environ;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> all = own;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    std::vector<char*> env;
    for (auto& e : all) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string out = dir_ + "/env" + std::to_string(n++);
    StartProcess req = Request({"/usr/bin/env"});
    req.Stdout = {RedirectMode::FILE, out};
    environ = env.data();
    int pid = Start(req);
    environ = saved;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Wait(pid), 0);
    const std::string text = "\n" + Slurp(out);
    const std::string line = "\n" + c.want + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once: " << text;
    if (!c.unwanted.empty()) { EXPECT_EQ(text.find("\n" + c.unwanted + "\n"), std::string::npos) << text; }
  }
}

TEST_F(ManagerTest, FileModeHasNoStream) {
  StartProcess req = Request({"sh", "-c", "echo hello; echo oops >&2"});
  req.Stdout = {RedirectMode::FILE, dir_ + "/./out.txt"};
  req.Stderr = {RedirectMode::BOTH, dir_ + "/err.txt"};
  int pid = Start(req);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Slurp(dir_ + "/out.txt"), "hello\n");
  Collector c;
  Error err = pm_->StreamStdout(pid, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "stdout stream not available for pid " + std::to_string(pid));
  EXPECT_FALSE(pm_->StreamStderr(pid, c));
  EXPECT_EQ(c.data, "oops\n");
  EXPECT_EQ(Slurp(dir_ + "/err.txt"), "oops\n");
}

TEST_F(ManagerTest, BothModeNeverWaitsForADrain) {
  StartProcess req = Request({"head", "-c", "10M", "/dev/urandom"});
  req.Stdout = {RedirectMode::BOTH, dir_ + "/big"};
  int pid = Start(req);
  EXPECT_EQ(Wait(pid), 0);
  std::string file = Slurp(dir_ + "/big");
  EXPECT_EQ(file.size(), size_t{10} << 20);
  Collector c;
  EXPECT_FALSE(pm_->StreamStdout(pid, c));
  EXPECT_TRUE(c.data == file) << "the drain repeats the file in order";
}

TEST_F(ManagerTest, StdinUnderTheController) {
  StartProcess req = Request({"cat"});
  req.Stdin = static_cast<int>(StdinMode::BUFFER);
  req.Stdout.Mode = RedirectMode::STREAM;
  int pid = Start(req);
  EXPECT_FALSE(pm_->WriteToStdin(pid, "abc"));
  Collector c;
  EXPECT_FALSE(pm_->StreamStdout(pid, c));
  EXPECT_EQ(c.data, "abc");
  EXPECT_EQ(Wait(pid), 0);
  Error err = pm_->WriteToStdin(pid, "more");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("error writing to stdin for pid " + std::to_string(pid) + ": ", 0), 0u) << err->Text();

  // Empty data ends the input at once.
  int pid2 = Start(req);
  EXPECT_FALSE(pm_->WriteToStdin(pid2, ""));
  EXPECT_EQ(Wait(pid2), 0);
  EXPECT_TRUE(pm_->WriteToStdin(pid2, "x"));

  StartProcess none = Request({"true"});
  int pid3 = Start(none);
  err = pm_->WriteToStdin(pid3, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "stdin redirection not available for pid " + std::to_string(pid3));
  EXPECT_EQ(pm_->WriteToStdin(999999999, "x")->Text(), "pid not found 999999999");
}

TEST_F(ManagerTest, WriteToAnExitedWorkloadFailsAndTheManagerKeepsServing) {
  StartProcess req = Request({"true"});
  req.Stdin = static_cast<int>(StdinMode::BUFFER);
  int pid = Start(req);
  EXPECT_EQ(Wait(pid), 0);
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(pm_->WriteToStdin(pid, big));
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
}

TEST_F(ManagerTest, ExecCommand) {
  struct Case {
    std::vector<std::string> cmd;
    int rc;
    std::string out;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "printf '\\377ok'"}, 0, "\xEF\xBF\xBDok"},
      {{"sh", "-c", "kill -9 $$"}, -1, ""},
  };
  for (const auto& c : cases) {
    LaunchCommand lc;
    lc.Command = c.cmd;
    auto [r, err] = pm_->ExecCommand(lumetra::Context::Background(), &lc);
    EXPECT_FALSE(err) << err->Text();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Rc, c.rc);
    EXPECT_EQ(r->Stdout, c.out);
  }
  LaunchCommand missing;
  missing.Command = {"no-such-program-lumetra"};
  auto [r, err] = pm_->ExecCommand(lumetra::Context::Background(), &missing);
  EXPECT_FALSE(err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rc, 127);
  EXPECT_NE(r->Stderr.find("executable file not found"), std::string::npos) << r->Stderr;

  LaunchCommand big;
  big.Command = {"head", "-c", "20M", "/dev/zero"};
  auto [r2, err2] = pm_->ExecCommand(lumetra::Context::Background(), &big);
  EXPECT_FALSE(r2);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2->Text().find("stdout exceeded the limit of 16777216 bytes"), std::string::npos) << err2->Text();

  LaunchCommand nodir;
  nodir.Command = {"true"};
  nodir.WorkingDirectory = dir_ + "/nowhere";
  auto [r3, err3] = pm_->ExecCommand(lumetra::Context::Background(), &nodir);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3->Text().rfind("error starting command: ", 0), 0u) << err3->Text();
  StartProcess sp = Request({"true"});
  sp.LaunchCommand.WorkingDirectory = nodir.WorkingDirectory;
  auto r4 = pm_->StartProcess(&sp);
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(FailureReasonForError(r4.error()), "working_directory_not_found");
  // Both name the missing directory the same way.
  EXPECT_EQ(r4.error()->Text(), "error running command: chdir " + nodir.WorkingDirectory + ": no such file or directory");
  EXPECT_EQ(err3->Text(), r4.error()->Text().replace(0, std::string("error running").size(), "error starting"));
}

TEST_F(ManagerTest, KillInterruptWaitAndRelease) {
  int pid = Start(Request({"sleep", "100"}));
  auto [ctx, cancel] = lumetra::Context::WithTimeout(lumetra::Context::Background(), 100ms);
  auto [code, err] = pm_->WaitProcess(ctx, pid);
  EXPECT_EQ(code, -1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, errors::DeadlineExceeded()));
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);
  EXPECT_EQ(Wait(pid), 137) << "every wait answers the same";
  EXPECT_FALSE(pm_->KillProcess(pid)) << "a gone group is no failure";
  Error ierr = pm_->InterruptProcess(pid);
  ASSERT_TRUE(ierr);
  EXPECT_EQ(ierr->Text().rfind("failed to interrupt process " + std::to_string(pid) + ": ", 0), 0u) << ierr->Text();
  pm_->ReleaseProcessHandles({pid, 12345678});
  auto [code2, err2] = pm_->WaitProcess(lumetra::Context::Background(), pid);
  EXPECT_EQ(code2, -1);
  EXPECT_EQ(err2->Text(), "process not found");
}

TEST_F(ManagerTest, BackgroundProcessOfTheWorkloadIsEndedByItsController) {
  std::string pidfile = dir_ + "/bg";
  int pid = Start(Request({"sh", "-c", "trap '' TERM; sleep 100 & echo $! > " + pidfile}));
  EXPECT_EQ(Wait(pid), 0);
  pid_t bg = static_cast<pid_t>(std::stol(Slurp(pidfile)));
  EXPECT_TRUE(GoneWithin(bg, 5s));
}

// A killed workload takes along what it started in a session of its own,
// and its output stream ends: the controller's cgroup or, without one, its
// sweep of the workload's session and descendants ends them.
TEST_F(ManagerTest, KilledWorkloadTakesAlongWhatCalledSetsid) {
  const std::string pidfile = dir_ + "/daemon.pid";
  StartProcess req = Request({"sh", "-c",
                              "echo ready; setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 100' & while [ ! -s " +
                                  pidfile + " ]; do sleep 0.01; done; exec sleep 100"});
  req.Stdout.Mode = RedirectMode::STREAM;
  int pid = Start(req);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && Slurp(pidfile).empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t daemon = static_cast<pid_t>(std::stol(Slurp(pidfile)));
  EXPECT_NE(::getsid(daemon), ::getsid(pid)) << "the daemon has a session of its own";
  EXPECT_FALSE(pm_->KillProcess(pid));
  auto [code, err] = pm_->WaitProcess(lumetra::Context::Background(), pid);
  EXPECT_EQ(code, 137);
  EXPECT_EQ(err, nullptr) << err->Text();
  EXPECT_TRUE(GoneWithin(daemon, 5s));
  // The stream ends: no process holds its write end any more.
  auto [ctx, cancel] = lumetra::Context::WithTimeout(lumetra::Context::Background(), 30s);
  Collector c(ctx);
  EXPECT_FALSE(pm_->StreamStdout(pid, c));
  cancel();
  EXPECT_EQ(c.data, "ready\n");
  if (daemon > 0) ::kill(daemon, SIGKILL);
}

// A controller reaps its workload itself and may live on after it (here a
// stand-in that does): the workload's number, handed to another user's new
// group and session once the controller reaped it, is never signalled.
TEST_F(ManagerTest, SignalsNeverReachTheNumberOfAWorkloadItsControllerReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a pid is given again through clone3";
  const std::string program = dir_ + "/lingering-controller";
  // The workload leads a group of its own, as under the real controller.
  testing::WriteScript(program,
                       "#!/bin/sh\nset -m\nsleep 1000 3>&- 4>&- &\necho $! >&3\nexec 3>&-\nwait $!\n"
                       "exec sleep 1000 4>&-\n");
  ProcessManagerOptions opts;
  opts.ControllerExecutable = program;
  opts.PreparedControllers = false;
  opts.Logger = log_;
  UnixProcessManager pm(opts);
  const uid_t nobody = 65534;
  int tried = 0;
  for (int attempt = 0; attempt < 20 && tried == 0; ++attempt) {
    StartProcess req = Request({"true"});
    auto started = pm.StartProcess(&req);
    ASSERT_TRUE(started.ok()) << started.error()->Text();
    const pid_t pid = *started;
    const pid_t controller = ParentOf(pid);
    ASSERT_GT(controller, 1);
    struct EndController {
      UnixProcessManager& pm;
      pid_t controller, pid;
      ~EndController() {
        ::kill(controller, SIGKILL);
        (void)pm.WaitProcess(lumetra::Context::Background(), pid);
      }
    } end{pm, controller, pid};
    // The workload ends and its controller reaps it, living on.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(GoneWithin(pid, 30s));
    ASSERT_EQ(::kill(controller, 0), 0) << "the controller ended with its workload";
    const pid_t stranger = ForkWithPid(pid, nobody, nobody);
    if (stranger < 0) continue;
    ++tried;
    testsupport::ReapOnExit reap{stranger};
    for (int i = 0; i < 1000 && ::getpgid(stranger) != stranger; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getpgid(stranger), stranger);
    EXPECT_EQ(pm.KillProcess(pid), nullptr);
    EXPECT_NE(pm.InterruptProcess(pid), nullptr) << "an ended workload was interrupted";
    std::this_thread::sleep_for(200ms);
    int st = 0;
    EXPECT_EQ(::waitpid(stranger, &st, WNOHANG), 0) << "the new owner of the number was signalled";
  }
  if (tried == 0) GTEST_SKIP() << "another process took the number each time";
}

// What a controller reports it could not end after the workload becomes the
// process's clean-up failure, with a reason word.
TEST_F(ManagerTest, ControllerReportOfProcessesLeftIsTheCleanupFailure) {
  struct Case {
    std::string name, errno_field, reason;
  };
  const std::vector<Case> cases = {
      {"refused", ",\"cleanup_errno\":1", "permission_denied"},
      {"outlived its kill", ",\"cleanup_errno\":0", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in controller: reports a child, the record a controller
    // writes when something of its workload outlived it, and the exit of
    // a killed workload.
    const std::string program = dir_ + "/reporting-controller-" + std::to_string(&c - cases.data());
    testing::WriteScript(program,
                         "#!/bin/sh\necho $$ >&3\nexec 3>&-\n"
                         "echo '{\"level\":\"warning\",\"msg\":\"processes outside the worker process group could "
                         "not be ended\",\"cleanup_failure\":\"processes outside the worker process group still "
                         "running: 4242 (daemon)\"" +
                             c.errno_field + "}' >&4\nexit 137\n");
    ProcessManagerOptions opts;
    opts.ControllerExecutable = program;
    opts.PreparedControllers = false;
    opts.Logger = log_;
    UnixProcessManager pm(opts);
    StartProcess req = Request({"true"});
    auto started = pm.StartProcess(&req);
    ASSERT_TRUE(started.ok()) << started.error()->Text();
    auto [code, err] = pm.WaitProcess(lumetra::Context::Background(), *started);
    EXPECT_EQ(code, 137);
    auto cleanup = errors::As<CleanupError>(err);
    ASSERT_TRUE(cleanup) << (err ? err->Text() : "no error");
    EXPECT_EQ(FailureReasonForError(cleanup->Err), c.reason);
    EXPECT_NE(err->Text().find("still running: 4242 (daemon)"), std::string::npos) << err->Text();
  }
}

TEST_F(ManagerTest, GracefulShutdownWaitsForEveryProcess) {
  int pid = Start(Request({"sh", "-c", "trap 'exit 0' INT; sleep 100 & wait"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pm_->Shutdown(false));
  auto [code, err] = pm_->WaitProcess(lumetra::Context::Background(), pid);
  EXPECT_NE(code, -1) << "reaped before the graceful shutdown returned";
  StartProcess late = Request({"true"});
  auto r = pm_->StartProcess(&late);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "cannot start new process while server is shutting down");
  LaunchCommand lc;
  lc.Command = {"true"};
  EXPECT_EQ(pm_->ExecCommand(lumetra::Context::Background(), &lc).second->Text(), "cannot start new process while server is shutting down");
}

TEST_F(ManagerTest, ForcedShutdownReturnsAtOnceAndKills) {
  int pid = Start(Request({"sh", "-c", "trap '' INT TERM; sleep 100"}));
  EXPECT_FALSE(pm_->Shutdown(true));
  EXPECT_EQ(Wait(pid), 137);
  StartProcess req = Request({"true"});
  EXPECT_EQ(pm_->StartProcess(&req).error()->Text(), "cannot start new process while server is shutting down");
}

TEST_F(ManagerTest, WorkloadOutlivesTheThreadThatStartedIt) {
  // Pinned to the first CPU this process may run on (CPU 0 may be outside
  // the set a container or taskset allows).
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  StartProcess req = Request({"sleep", "10"});
  req.LaunchCommand.Affinity = {std::to_string(first)};
  int pid = -1;
  std::thread([&] { pid = Start(req); }).join();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(testing::Alive(pid)) << "a controller lost its parent thread";
  std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  EXPECT_NE(status.find("Cpus_allowed_list:\t" + std::to_string(first) + "\n"), std::string::npos) << status;
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);
}

// When the agent dies, every controller it started gets its parent-death
// signal and takes its workload group down.
TEST_F(ManagerTest, WorkloadsEndWithTheAgent) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Cmd host;
  host.path = MANAGER_TEST_HELPER;
  host.args = {MANAGER_TEST_HELPER, kControllerProgram, "3"};
  host.stdout_fd = out[1];
  host.stderr_fd = 2;
  ASSERT_FALSE(host.Start());
  ::close(out[1]);
  std::string text;
  std::vector<pid_t> pids;
  char buf[256];
  while (pids.size() < 3) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    pids.clear();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      pids.push_back(static_cast<pid_t>(std::stol(text.substr(start, nl - start))));
    }
  }
  ::close(out[0]);
  ASSERT_EQ(pids.size(), 3u) << text;
  for (pid_t pid : pids) EXPECT_TRUE(testing::Alive(pid));
  // The controllers are the host's children, and so is the server that made
  // them; all of them have to go with the host.
  std::vector<pid_t> controllers;
  for (pid_t pid : pids) controllers.push_back(ParentOf(pid));
  for (pid_t c : controllers) EXPECT_EQ(ParentOf(c), host.Pid()) << c;
  // The controllers, clones of the server, show its command line too, and
  // so does the spare that waits for the next start.
  const pid_t spare = AwaitSpare(host.Pid());
  ASSERT_GT(spare, 0);
  EXPECT_EQ(std::find(controllers.begin(), controllers.end(), spare), controllers.end());
  std::vector<pid_t> servers;
  for (pid_t p : NotSpares(host.Pid())) {
    if (std::find(controllers.begin(), controllers.end(), p) == controllers.end()) servers.push_back(p);
  }
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(host.Pid(), SIGKILL), 0);
  (void)host.Wait();
  for (pid_t pid : pids) EXPECT_TRUE(GoneWithin(pid, 10s)) << pid;
  for (pid_t c : controllers) EXPECT_TRUE(GoneWithin(c, 10s)) << c;
  EXPECT_TRUE(GoneWithin(servers[0], 10s));
  EXPECT_TRUE(GoneWithin(spare, 10s));
}

TEST_F(ManagerTest, ControllersAreMadeByTheServerAsTheManagersChildren) {
  int pid = Start(Request({"sleep", "100"}));
  pid_t controller = ParentOf(pid);
  ASSERT_GT(controller, 0);
  EXPECT_EQ(ParentOf(controller), ::getpid()) << "the controller's parent is the manager's process";
  EXPECT_NE(CommandLine(controller).find(kServeControllersCommand), std::string::npos)
      << "made by the server, not exec'd: " << CommandLine(controller);
  EXPECT_EQ(NotSpares(::getpid()).size(), 2u) << "the server and the controller it made";
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);
}

TEST_F(ManagerTest, WorkloadHoldsOnlyItsStandardStreams) {
  StartProcess req = Request({"sleep", "100"});
  req.Stdin = static_cast<int>(StdinMode::BUFFER);
  req.Stdout.Mode = RedirectMode::STREAM;
  int pid = Start(req);
  // The pid is known before the exec, and after it the loader and the
  // program's set-up open files for a moment; once `sleep` is asleep, only
  // what it inherited stays open.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(Comm(pid) == "sleep" && StateOf(pid) == 'S') && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Comm(pid), "sleep");
  EXPECT_EQ(OpenDescriptors(pid), (std::set<int>{0, 1, 2}));
  // They are the manager's pipes, not the server's descriptors.
  for (int fd : {0, 1}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target.string().rfind("pipe:", 0), 0u) << fd << " " << target;
  }
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);
}

// A killed server is replaced: the start right after the kill may still
// go to the spare it made, which does not need it; the next one finds the
// server gone and starts another.
TEST_F(ManagerTest, ServerKilledBetweenStartsIsReplaced) {
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GT(AwaitSpare(::getpid()), 0);
    auto servers = NotSpares(::getpid());
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    for (int code : {7, 8}) {
      // The second round's starts are anticipated as a served call's are:
      // the wake finds the server gone (at the second start) before the
      // start does.
      if (round == 1) pm_->AnticipateStart();
      int pid = Start(Request({"sh", "-c", "sleep 0.2; exit " + std::to_string(code)}));
      ASSERT_GT(pid, 0);
      EXPECT_NE(CommandLine(ParentOf(pid)).find(kServeControllersCommand), std::string::npos)
          << "made by a server or its spare";
      EXPECT_EQ(Wait(pid), code);
    }
    auto now = NotSpares(::getpid());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], servers[0]);
    EXPECT_TRUE(Reaped(servers[0])) << servers[0];
  }
}

TEST_F(ManagerTest, ConcurrentStartsEachGetTheirOwnPidAndStatus) {
  constexpr int kStarts = 24;
  std::vector<int> pids(kStarts, -1), codes(kStarts, -1), controllers(kStarts, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      StartProcess req = Request(
          {"sh", "-c", "echo $$ > " + dir_ + "/pid" + std::to_string(i) + "; sleep 0.5; exit " + std::to_string(i)});
      auto r = pm_->StartProcess(&req);
      if (!r.ok()) return;
      pids[i] = *r;
      controllers[i] = ParentOf(*r);
      codes[i] = Wait(*r);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(pids[i], 0);
    started_.push_back(pids[i]);
    EXPECT_EQ(codes[i], i);
    EXPECT_EQ(Slurp(dir_ + "/pid" + std::to_string(i)), std::to_string(pids[i]) + "\n");
  }
  // Each under a controller of its own, whether a spare or made on request.
  std::set<int> distinct(controllers.begin(), controllers.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kStarts));
  EXPECT_EQ(distinct.count(-1), 0u);
}

// Whether thread `tid` of this process sleeps in read(2).
bool SleepsInRead(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::istringstream call(Slurp(task + "/syscall"));
  long number = -1;
  call >> number;
  return number == SYS_read && StateOf(tid) == 'S';
}

// Asking for the next spare does not wait for a start that holds the
// server: concurrent starts would otherwise each return their pid only once
// every start queued behind them was through. The start here holds it on a
// stopped spare until the spare goes on.
TEST(ControllerServerSpareTest, AskingForASpareDoesNotWaitForAStartInProgress) {
  if (Slurp("/proc/self/task/" + std::to_string(::gettid()) + "/syscall").empty()) {
    GTEST_SKIP() << "this kernel does not show a thread's system call";
  }
  controllerServer server(kControllerProgram);
  ASSERT_TRUE(server.ensureRunning());
  const pid_t spare = AwaitSpare(::getpid());
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGSTOP), 0);
  // Its diagnostics go nowhere rather than to a file in this directory.
  const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(discard, 0);
  Cmd cmd;
  cmd.path = kControllerProgram;
  cmd.args = {kControllerProgram, "start-group-controller", "--wait-for-child", "--log-fd=3", "--", "true"};
  cmd.extra_files = {discard};
  std::atomic<pid_t> starter{0};
  bool served = false;
  Error err;
  std::thread start([&] {
    starter = ::gettid();
    served = server.serve(cmd, &err);
  });
  // The start has handed its request to the spare and waits for its answer,
  // holding the server.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((starter == 0 || !SleepsInRead(starter)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool holding = starter != 0 && SleepsInRead(starter);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  std::thread ask([&] {
    server.replenish();
    std::lock_guard<std::mutex> lock(mu);
    asked = true;
    cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> lock(mu);
    returned = cv.wait_for(lock, 5s, [&] { return asked; });
  }
  ASSERT_EQ(::kill(spare, SIGCONT), 0);
  start.join();
  ask.join();
  ::close(discard);
  ASSERT_TRUE(holding) << "the start did not come to wait for the stopped spare";
  EXPECT_TRUE(returned) << "the ask for a spare waited for the start in progress";
  ASSERT_TRUE(served);
  EXPECT_EQ(err, nullptr) << err->Text();
  Error waited = cmd.Wait();
  EXPECT_EQ(waited, nullptr) << waited->Text();
  // With the server free, the ask goes out and the next spare comes.
  server.replenish();
  EXPECT_GT(AwaitSpare(::getpid()), 0);
}

// A controller program that cannot serve: every start goes to the exec of
// the program, and still works.
TEST_F(ManagerTest, StartsByExecWhenTheServerCannotRun) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directory(bin);
  const std::string program = bin + "/" + std::filesystem::path(kControllerProgram).filename().string();
  testing::WriteScript(program, std::string("#!/bin/sh\ncase \"$1\" in ") + kServeControllersCommand +
                                     ") exit 3;; esac\nexec " + kControllerProgram + " \"$@\"\n");
  ProcessManagerOptions opts;
  opts.ControllerExecutable = program;
  opts.Logger = log_;
  UnixProcessManager pm(opts);
  for (int i = 0; i < 3; ++i) {
    StartProcess req = Request({"sh", "-c", "sleep 0.2; exit 5"});
    auto r = pm.StartProcess(&req);
    ASSERT_TRUE(r.ok()) << r.error()->Text();
    EXPECT_NE(CommandLine(ParentOf(*r)).find("start-group-controller"), std::string::npos) << CommandLine(ParentOf(*r));
    EXPECT_EQ(pm.WaitProcess(lumetra::Context::Background(), *r).first, 5);
  }
  EXPECT_TRUE(ChildrenRunning(::getpid(), program + " " + kServeControllersCommand).empty());
}

// A set-up step that fails in a served controller fails the start as it
// fails an exec'd one, and the controller made for it is reaped.
TEST_F(ManagerTest, FailedSetUpOfAServedControllerIsReportedLikeAnExecdOne) {
  ProcessManagerOptions opts;
  opts.ControllerExecutable = kControllerProgram;
  opts.PreparedControllers = false;
  opts.Logger = log_;
  UnixProcessManager execd(opts);
  auto startOn = [&](ProcessManager& pm) {
    StartProcess req = Request({"true"});
    // A CPU this machine does not have.
    req.LaunchCommand.Affinity = {"65000"};
    return pm.StartProcess(&req);
  };
  auto served = startOn(*pm_);
  auto viaExec = startOn(execd);
  ASSERT_FALSE(served.ok());
  ASSERT_FALSE(viaExec.ok());
  EXPECT_EQ(served.error()->Text(), viaExec.error()->Text());
  EXPECT_NE(served.error()->Text().find("set CPU affinity"), std::string::npos) << served.error()->Text();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    EXPECT_FALSE(ParentOf(pid) == ::getpid() && !testing::Alive(pid)) << "unreaped child " << pid;
  }
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0) << "the server still serves";
}

// A controller that ends without reporting a child fails the start; the
// controller is reaped and the thread made to wait for the process ends.
TEST_F(ManagerTest, AControllerThatReportsNoChildFailsTheStartAndLeavesNoThread) {
  const std::string program = dir_ + "/silent-controller";
  testing::WriteScript(program, "#!/bin/sh\nexit 0\n");
  ProcessManagerOptions opts;
  opts.ControllerExecutable = program;
  opts.PreparedControllers = false;
  opts.Logger = log_;
  UnixProcessManager pm(opts);
  // A list that cannot be read ends the test rather than counting none.
  auto threads = [] { return lumetra::testsupport::ThreadIdsOfThisProcess().value().size(); };
  StartProcess warm = Request({"true"});
  ASSERT_FALSE(pm.StartProcess(&warm).ok());
  const size_t before = threads();
  for (int i = 0; i < 5; ++i) {
    StartProcess req = Request({"true"});
    auto r = pm.StartProcess(&req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text(), "failed to read child pid: received empty child pid from group controller");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (threads() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threads(), before) << "a thread made for a failed start is still there";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    EXPECT_FALSE(ParentOf(pid) == ::getpid() && !testing::Alive(pid)) << "unreaped child " << pid;
  }
}

// The server started in the directory the manager had then; a controller it
// makes starts in the manager's directory of now, as an exec'd one would.
TEST_F(ManagerTest, ServedControllerStartsInTheCurrentDirectory) {
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  int pid = Start(Request({"sh", "-c", "pwd > where"}));
  std::filesystem::current_path(before);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Slurp(dir_ + "/where"), std::filesystem::canonical(dir_).string() + "\n");
}

TEST_F(ManagerTest, ShutdownEndsTheServerAndItsUnusedSpare) {
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  const pid_t spare = AwaitSpare(::getpid());
  ASSERT_GT(spare, 0);
  auto servers = NotSpares(::getpid());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(pm_->Shutdown(false));
  EXPECT_TRUE(Reaped(servers[0])) << servers[0];
  EXPECT_TRUE(Reaped(spare)) << spare;
  EXPECT_TRUE(ChildrenRunning(::getpid(), kServeControllersCommand).empty());
}

// A start goes to the spare, which becomes its controller; a spare that
// died while it waited costs the next start nothing but the server's own
// way of making a controller, and it is reaped.
// Processor time `pid` has used so far; -1 when it cannot be read.
double CpuMillis(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Time `pid` has spent running or ready to run so far, in milliseconds:
// a process that spins while it offers its processor to others is awake
// throughout, however little of the processor it gets on a loaded machine.
// -1 when it cannot be read.
double AwakeMillis(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/schedstat"));
  double run_ns = -1, ready_ns = -1;
  if (!(in >> run_ns >> ready_ns)) return -1;
  return (run_ns + ready_ns) / 1e6;
}

// A start on its way wakes the spare, which looks for its request without
// sleeping for a while (given processors enough) and, when none comes, goes
// back to waiting; woken again or not, it takes the next start.
TEST_F(ManagerTest, AnticipatedStartWakesTheSpareWhichStillTakesTheNextStart) {
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  const pid_t spare = AwaitSpare(::getpid());
  ASSERT_GT(spare, 0);
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const bool spins = CPU_COUNT(&cpus) >= 4;
  const double wake_ms = std::chrono::duration<double, std::milli>(kSpareWakeSpin).count();
  if (spins && AwakeMillis(spare) < 0) GTEST_SKIP() << "/proc/<pid>/schedstat cannot be read here";
  for (int round = 0; round < 2; ++round) {
    const double before = CpuMillis(spare), awakeBefore = AwakeMillis(spare);
    ASSERT_GE(before, 0);
    pm_->AnticipateStart();
    // Longer than the spare looks for its request.
    std::this_thread::sleep_for(kSpareWakeSpin * 10);
    const double used = CpuMillis(spare) - before;
    if (spins) {
      EXPECT_GE(AwakeMillis(spare) - awakeBefore, wake_ms / 2) << "round " << round << ": the spare was not kept awake";
    } else {
      EXPECT_LT(used, wake_ms / 2) << "round " << round;
    }
    EXPECT_EQ(StateOf(spare), 'S') << "round " << round << ": back to waiting";
    EXPECT_EQ(Comm(spare), kSpareControllerName);
  }
  // Woken just before its request, as a served start wakes it.
  pm_->AnticipateStart();
  int pid = Start(Request({"sleep", "100"}));
  EXPECT_EQ(ParentOf(pid), spare) << "the woken spare became the controller";
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);
  // Without a spare on offer yet, or with the next one, it changes nothing.
  pm_->AnticipateStart();
  EXPECT_EQ(Wait(Start(Request({"sh", "-c", "exit 4"}))), 4);
}

// A start whose caller holds its log lines back (as the agent does for a
// StartProcess call) writes them before it returns, ahead of the
// controller's own lines and in their order, whether a spare or an exec'd
// controller program serves it; lines after the start are not held.
TEST_F(ManagerTest, HeldLinesOfAStartAreWrittenInOrderAheadOfTheControllers) {
  ProcessManagerOptions execOpts;
  execOpts.ControllerExecutable = kControllerProgram;
  execOpts.PreparedControllers = false;
  execOpts.Logger = log_;
  auto exec = std::make_shared<UnixProcessManager>(execOpts);
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  ASSERT_GT(AwaitSpare(::getpid()), 0);
  struct Case {
    const char* name;
    std::shared_ptr<UnixProcessManager> pm;
  };
  for (const auto& c : {Case{"spare", pm_}, Case{"exec", exec}}) {
    {
      std::lock_guard<std::mutex> lock(hook_->mu);
      hook_->entries.clear();
    }
    std::vector<logging::Entry> seen;
    int pid = -1;
    {
      logging::HeldEntries held;
      log_->Info("call started");
      StartProcess req = Request({"true"});
      auto r = c.pm->StartProcess(&req);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error()->Text();
      pid = *r;
      log_->Info("after the start");
      std::lock_guard<std::mutex> lock(hook_->mu);
      seen = hook_->entries;
    }
    ASSERT_GE(seen.size(), 3u) << c.name;
    EXPECT_EQ(seen[0].message, "call started") << c.name;
    EXPECT_EQ(seen[1].message, "Launch command") << c.name;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(seen[i].data.count("controller_pid"), 0u) << c.name << " " << i;
    // Written at once, in no set order with the controller's lines that
    // come after the pid (relayed by another thread).
    size_t after = 0;
    for (size_t i = 2; i < seen.size(); ++i) {
      if (seen[i].message == "after the start") ++after;
      if (seen[i].message == "call started" || seen[i].message == "Launch command") {
        ADD_FAILURE() << c.name << ": again at " << i;
      }
    }
    EXPECT_EQ(after, 1u) << c.name;
    EXPECT_EQ(c.pm->WaitProcess(lumetra::Context::Background(), pid).first, 0) << c.name;
  }
  (void)exec->Shutdown(true);
}

TEST_F(ManagerTest, StartsTakeTheSpareAndOneKilledBeforeUseIsReaped) {
  EXPECT_EQ(Wait(Start(Request({"true"}))), 0);
  pid_t spare = AwaitSpare(::getpid());
  ASSERT_GT(spare, 0);
  int pid = Start(Request({"sleep", "100"}));
  EXPECT_EQ(ParentOf(pid), spare) << "the spare became the controller";
  EXPECT_NE(Comm(spare), kSpareControllerName);
  EXPECT_EQ(CommandLine(spare).find("start-group-controller"), std::string::npos);
  EXPECT_FALSE(pm_->KillProcess(pid));
  EXPECT_EQ(Wait(pid), 137);

  spare = AwaitSpare(::getpid());
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGKILL), 0);
  pid = Start(Request({"sh", "-c", "sleep 0.2; exit 7"}));
  ASSERT_GT(pid, 0);
  EXPECT_NE(ParentOf(pid), spare);
  EXPECT_EQ(Wait(pid), 7);
  EXPECT_TRUE(Reaped(spare)) << spare;
  // The next spare serves again.
  const pid_t next = AwaitSpare(::getpid());
  ASSERT_GT(next, 0);
  EXPECT_NE(next, spare);
  pid = Start(Request({"sh", "-c", "exit 3"}));
  EXPECT_EQ(Wait(pid), 3);
}

TEST_F(ManagerTest, LoggingDecoratorFields) {
  LoggingProcessManager lpm(pm_, log_);
  StartProcess req = Request({"cat", "-"});
  req.LaunchCommand.Environment = {{"A", "1"}};
  req.LaunchCommand.WorkingDirectory = dir_;
  req.Stdin = static_cast<int>(StdinMode::BUFFER);
  auto r = lpm.StartProcess(&req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(lpm.WriteToStdin(*r, "s3cret"));
  (void)lpm.WaitProcess(lumetra::Context::Background(), *r);
  lpm.ReleaseProcessHandles({*r});
  std::lock_guard<std::mutex> lock(hook_->mu);
  bool called = false, succeeded = false, completed = false;
  for (const auto& e : hook_->entries) {
    nlohmann::json all = nlohmann::json::object();
    for (auto& [k, v] : e.data) all[k] = v;
    EXPECT_EQ(all.dump().find("s3cret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
    if (e.message == "StartProcess called") {
      called = true;
      EXPECT_EQ(all["argumentCount"], 1);
      EXPECT_EQ(all["environmentCount"], 1);
      EXPECT_EQ(all["hasWorkingDirectory"], true);
      EXPECT_EQ(all["executable"], "cat");
    }
    if (e.message == "StartProcess succeeded") {
      succeeded = true;
      EXPECT_EQ(all["pid"], *r);
      EXPECT_EQ(all["executable"], "cat");
    }
    if (e.message == "WriteToStdin called") {
      EXPECT_EQ(all["dataLength"], 6);
    }
    if (e.message == "ReleaseProcessHandles completed") completed = true;
  }
  EXPECT_TRUE(called && succeeded && completed);
}

}  // namespace
}  // namespace lumetra::process
