/*
 * Checks how the profiler command line is put together, how a child process is started,
 * interrupted, killed and reported on, and how a workload command is resolved to its files. The
 * builder tests compare argument lists and start nothing. The process tests run real shell
 * scripts, written to a temporary directory for each test, which touch a marker file once they are
 * ready for a signal. Log text is captured for the whole of each such test, so that messages can
 * be checked next to exit codes and output.
 */
#include "zindle-helper/runner/runner.h"

#include "zindle-helper/runner/captured_log.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zindle-helper/common/test_support.h"

namespace zindle::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call builds a new object, so a test may clear a path in its copy without touching the
// others.
std::shared_ptr<WorkloadConfig> target() {
  auto w = std::make_shared<WorkloadConfig>();
  w->PID = 4242;
  w->PE = "C:\\w\\app.exe";
  w->PDB = "C:\\w\\app.pdb";
  return w;
}

TEST(ZindleCommandBuilder, SamplingCommandLine) {
  auto b = NewZindleCmd("samples", target());
  // The frequency has a default of 100000 before any setter runs; the next test relies on it too.
  EXPECT_EQ(b.SampleFrequency, 100000);
  b.ZindlePath = "C:\\tools\\zindle.exe";
  b.Core = 3;
  b.SetDuration(10);
  b.CallStacks = true;
  b.SetSampleFrequency(500000);
  b.SetOutputPath("C:\\out\\zindle_data.json");
  // The whole list is compared, so the order of the arguments counts as well. The frequency ends
  // up inside the event argument: 500000 gives "inst_retired:500000".
  EXPECT_EQ(b.Get(), (std::vector<std::string>{"C:\\tools\\zindle.exe", "sample", "-e", "inst_retired:500000", "-c",
                                               "3", "--timeout", "10", "--call-graph", "--annotate", "--json",
                                               "--sample-display-row", "2147483647", "-o", "C:\\out\\zindle_data.json",
                                               "--pid", "4242", "--pe_file", "C:\\w\\app.exe", "--pdb_file",
                                               "C:\\w\\app.pdb"}));
}

TEST(ZindleCommandBuilder, OptionalPartsAndMissingTarget) {
  auto b = NewZindleCmd("metrics", target());
  b.ZindlePath = "z";
  // An explicit event list takes the place of the default event, and the default frequency no
  // longer shows up in the arguments.
  b.Events = "cpu_cycles:200000000,inst_retired:200000000";
  b.Core = 0;  // core 0 is a core like any other
  EXPECT_EQ(b.Get(), (std::vector<std::string>{"z", "sample", "-e", "cpu_cycles:200000000,inst_retired:200000000",
                                               "-c", "0", "--annotate", "--json", "--sample-display-row",
                                               "2147483647", "--pid", "4242", "--pe_file", "C:\\w\\app.exe",
                                               "--pdb_file", "C:\\w\\app.pdb"}));
  // Core is optional: unset leaves out "-c", while the 0 above still produced "-c 0".
  b.Core.reset();
  b.Events.clear();
  // A duration of 0 means no "--timeout" argument at all, not a timeout of zero.
  b.Duration = 0;
  auto plain = b.Get();
  // With the event list empty again, the command falls back to "inst_retired:" plus the default
  // frequency. Only the first four arguments are compared, as the rest was checked above.
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 4),
            (std::vector<std::string>{"z", "sample", "-e", "inst_retired:100000"}));
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--timeout"), 0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "-c"), 0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--call-graph"), 0);

  // Round 0 clears the PE path and round 1 the PDB path, so either one alone must be enough to
  // make Get() throw.
  for (int which = 0; which < 2; ++which) {
    auto w = target();
    (which == 0 ? w->PE : w->PDB).clear();
    // Building the command stays outside the try block: an incomplete target is accepted here and
    // reported only by Get().
    auto missing = NewZindleCmd("samples", w);
    try {
      missing.Get();
      ADD_FAILURE();
    } catch (const common::ExitError& e) {
      EXPECT_EQ(e.Code, 2);
      EXPECT_EQ(std::string(e.what()), "missing PE or PDB path for target process");
    }
  }
}

// Gives each test its own directory and log capture, plus helpers for writing scripts and waiting
// for them.
class ZindleRunner : public ::testing::Test {
protected:
  void SetUp() override {
    log_ = std::make_unique<testing::CapturedLog>();
  }
  void TearDown() override {
    log_.reset();
  }
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // script is run, because Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string logText() const { return log_->str(); }
  // Polls 400 times with a pause of 5 ms, so it gives up after about two seconds. The scripts
  // touch the marker after setting their trap; a signal sent earlier would meet the default action
  // and end the child. ASSERT_TRUE leaves only this helper, not the calling test.
  static void waitStarted(const fs::path& marker) {
    for (int i = 0; i < 400 && !fs::exists(marker); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(marker));
  }
  // Must stay ahead of dir_, which is initialised from it; members are initialised in the order of
  // declaration.
  common::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::unique_ptr<testing::CapturedLog> log_;
};

TEST_F(ZindleRunner, InterruptStopsTheChildOnceAndKeepsItsOutput) {
  std::string marker = (dir_ / "started").string();
  // The shell runs a trap only once its current foreground command has ended, so the loop sleeps
  // in slices of 20 ms to react quickly. "hello" is printed before the marker appears and is
  // therefore sure to come before "stopping".
  ProcessRunner r({script("child", "trap 'echo stopping; echo bye >&2; exit 0' INT; echo hello; touch " + marker +
                                       "; while :; do sleep 0.02; done")});
  EXPECT_EQ(r.GetPID(), -1);
  r.InterruptOrKill(1s, true);  // not started: nothing to do
  r.Start();
  EXPECT_TRUE(r.IsRunning());
  EXPECT_GT(r.GetPID(), 0);
  waitStarted(marker);
  r.InterruptOrKill(5s, true);
  EXPECT_FALSE(r.IsRunning());
  // The trap ends with "exit 0", so a handled interrupt counts as a normal exit with no wait
  // error.
  EXPECT_EQ(r.GetExitCode(), 0);
  EXPECT_EQ(r.WaitError(), "");
  EXPECT_EQ(r.Stdout, "hello\nstopping\n");
  EXPECT_EQ(r.Stderr, "bye\n");
  // The PID can still be read after the child has ended.
  EXPECT_NE(logText().find("info Attempting to interrupt process with PID " + std::to_string(r.GetPID())),
            std::string::npos);
  // A second stop returns at once: going through the console again would fail
  // because the child is gone.
  log_->str("");
  r.InterruptOrKill(5s, true);
  EXPECT_EQ(logText(), "");

  // The two names are for standard output and standard error, in that order; both files go into
  // the given directory.
  r.WriteOutput(dir_.string(), "o.txt", "e.txt");
  std::ifstream o(dir_ / "o.txt"), e(dir_ / "e.txt");
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  EXPECT_EQ(os.str(), "hello\nstopping\n");
  EXPECT_EQ(es.str(), "bye\n");
}

TEST_F(ZindleRunner, ChildIgnoringTheInterruptIsKilledAfterTheGrace) {
  std::string marker = (dir_ / "started").string();
  // An empty trap makes the shell ignore the interrupt, and the sleep commands it starts inherit
  // that. Only a kill can end this script.
  ProcessRunner r({script("stubborn", "trap '' INT; touch " + marker + "; while :; do sleep 0.02; done")});
  r.Start();
  waitStarted(marker);
  int pid = r.GetPID();
  try {
    // The call throws although the kill flag is set: a child that had to be killed is still
    // reported as an error to the caller.
    r.InterruptOrKill(300ms, true);
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "process " + std::to_string(pid) + " did not exit within the grace period");
  }
  // Waits for the killed child to end before its exit code and wait error are read.
  r.Wait();
  // A child ended by a signal has no exit status of its own and reports -1; the signal is named in
  // the wait error.
  EXPECT_EQ(r.GetExitCode(), -1);
  EXPECT_EQ(r.WaitError(), "signal: killed");
  // The log shows the grace period in whole seconds, so 300 ms appears as 0.
  EXPECT_NE(logText().find("Process " + std::to_string(pid) +
                           " did not exit within the 0 seconds grace period ... forcefully terminating it."),
            std::string::npos);

  // Without the kill flag the child keeps running after the same error.
  std::string marker2 = (dir_ / "started2").string();
  ProcessRunner keep({script("stubborn2", "trap '' INT; touch " + marker2 + "; while :; do sleep 0.02; done")});
  keep.Start();
  waitStarted(marker2);
  EXPECT_THROW(InterruptProcess(keep, 200ms, false), common::Error);
  EXPECT_TRUE(keep.IsRunning());
  // This child ignores interrupts and loops without end, so the test has to kill it itself.
  keep.Kill();
  keep.Wait();
}

TEST_F(ZindleRunner, ChildThatAlreadyEndedHasNoConsole) {
  ProcessRunner r({script("quick", "exit 4")});
  r.Start();
  r.Wait();
  EXPECT_EQ(r.GetExitCode(), 4);
  EXPECT_EQ(r.WaitError(), "exit status 4");
  int pid = r.GetPID();
  try {
    // Calls the function directly because InterruptOrKill returns early for a child that has ended
    // and would not reach the console step.
    InterruptProcess(r, 1s, true);
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed waiting for process " + std::to_string(pid) +
                                         " to receive a console: process " + std::to_string(pid) + " is not running");
  }
  // The helper is back at its own console.
  EXPECT_TRUE(platform::IsAccessDenied(platform::SystemConsole().Attach(platform::kAttachParentProcess)));
}

// The system console, except that re-attaching to the parent is refused the
// way an elevated helper sees it.
class DenyingConsole : public platform::Console {
public:
  std::error_code Free() override { return real.Free(); }
  std::error_code Attach(int pid) override {
    // The real attach is still carried out, so the test process gets its console back, and only
    // the reported result is changed to a refusal.
    if (pid == platform::kAttachParentProcess) {
      (void)real.Attach(pid);
      ++denied;
      return std::make_error_code(std::errc::permission_denied);
    }
    return real.Attach(pid);
  }
  std::error_code SetIgnoreCtrlC(bool ignore) override { return real.SetIgnoreCtrlC(ignore); }
  std::error_code GenerateCtrlC() override { return real.GenerateCtrlC(); }
  // Calls other than the parent attach go to the system console, so the interrupt really reaches
  // the child.
  platform::Console& real = platform::SystemConsole();
  int denied = 0;
};

TEST_F(ZindleRunner, DeniedReattachOnlyWarns) {
  std::string marker = (dir_ / "started").string();
  ProcessRunner r({script("child", "trap 'exit 0' INT; touch " + marker + "; while :; do sleep 0.02; done")});
  r.Start();
  waitStarted(marker);
  DenyingConsole console;
  // The interrupt itself worked, so a refused return to the parent console must not turn into an
  // exception.
  EXPECT_NO_THROW(InterruptProcess(r, 5s, true, console));
  EXPECT_FALSE(r.IsRunning());
  EXPECT_EQ(console.denied, 2);  // after the console wait and at the end
  EXPECT_NE(logText().find("warning Failed to attach to parent console due to access denied - avoid using sudo "
                           "under Windows"),
            std::string::npos);
  EXPECT_EQ(logText().find("error "), std::string::npos) << logText();
}

TEST_F(ZindleRunner, StartFailureLeavesTheRunnerNew) {
  // The path lies in the fresh directory and is never created, so the start itself fails.
  // Afterwards the runner must look as if Start() had not been called: no PID, and stopping or
  // killing it does nothing.
  ProcessRunner r({(dir_ / "missing").string()});
  EXPECT_THROW(r.Start(), std::system_error);
  EXPECT_FALSE(r.Started());
  EXPECT_EQ(r.GetPID(), -1);
  EXPECT_NO_THROW(r.InterruptOrKill(1s, true));
  EXPECT_NO_THROW(r.Kill());
}

TEST_F(ZindleRunner, CancellationKillsTheChild) {
  std::stop_source stop;
  // With exec the shell is replaced by sleep, so the kill hits the sleeping process itself and
  // leaves no orphan behind.
  ProcessRunner r({script("long", "exec sleep 30")});
  r.Start(stop.get_token());
  stop.request_stop();
  // The limit of 10 seconds is well below the 30 seconds of sleep, so success here can only come
  // from the cancellation.
  EXPECT_TRUE(r.WaitFor(10s));
  EXPECT_EQ(r.WaitError(), "signal: killed");
}

TEST_F(ZindleRunner, WorkloadCommandResolution) {
  script("app", "exit 0");
  std::ofstream(dir_ / "app.pdb") << "pdb";
  WorkloadConfig w;
  // The single quotes enclose the program path and the double quotes keep "2 GB" together as one
  // argument. Both kinds are gone from the resulting Command.
  w.ResolveCommand("'" + (dir_ / "app").string() + "' --size \"2 GB\"");
  // Resolving a command starts no process, so there is no PID yet.
  EXPECT_EQ(w.PID, -1);
  EXPECT_EQ(w.PE, (dir_ / "app").string());
  EXPECT_EQ(w.PDB, (dir_ / "app.pdb").string());
  EXPECT_EQ(w.Command, (std::vector<std::string>{(dir_ / "app").string(), "--size", "2 GB"}));

  // The exit codes separate the causes: 5 when a given path does not exist, 2 when the line is
  // empty or a bare name is not found in PATH.
  struct Case {
    std::string line;
    int code;
    std::string prefix;
  } cases[] = {
      {(dir_ / "nothere").string() + " -x", 5, "workload binary not found: file not found: " + (dir_ / "nothere").string()},
      {"no-such-program-zz -x", 2, "failed to resolve workload command: executable not found: no-such-program-zz"},
      {"   ", 2, "failed to resolve workload command: empty command"},
  };
  for (const auto& c : cases) {
    WorkloadConfig bad;
    try {
      bad.ResolveCommand(c.line);
      ADD_FAILURE() << c.line;
    } catch (const common::ExitError& e) {
      EXPECT_EQ(e.Code, c.code) << c.line;
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // rest of the message may hold system error text.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  // An executable without its .pdb.
  script("nopdb", "exit 0");
  WorkloadConfig noPdb;
  try {
    noPdb.ResolveCommand((dir_ / "nopdb").string());
    ADD_FAILURE();
  } catch (const common::ExitError& e) {
    // A missing .pdb has its own code, different from the 5 for a missing program.
    EXPECT_EQ(e.Code, 6);
  }
  // A failed resolution must not leave a half-filled command behind.
  EXPECT_TRUE(noPdb.Command.empty());
}

}  // namespace
}  // namespace zindle::runner
