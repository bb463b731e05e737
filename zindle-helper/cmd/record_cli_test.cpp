// Runs the real zindle-helper `record` and `setup` commands against a fake
// zindle.exe, fake system programs and real workload processes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zindle-helper/cmd/cli_test_support.h"
#include "zindle-helper/cmd_helpers/cmd_helpers.h"
#include "zindle-helper/common/test_support.h"
#include "zindle-helper/data_processing/metrics_fixtures.h"
#include "zindle-helper/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace zindle::cmd::testing;
using namespace std::chrono_literals;
namespace platform = zindle::platform;

// What one finished helper process left behind; code stays -1 until finish() fills it in.
struct HelperRun {
  int code = -1;
  std::string out, err;
};

// Gives each test its own tree: tools holds the fake zindle with its canned answers and the args
// files it writes, work holds the workloads, and capture is the usual output directory. A test
// changes the fake tool's behaviour by writing small files beside it, then runs the helper as a
// separate process and checks exit code, streams, log and files.
class ZindleRecordCli : public ::testing::Test {
protected:
  // The capture directory is deliberately not created here, so tests can tell whether the helper
  // made it.
  void SetUp() override {
    fs::create_directories(tools());
    writeScript(tools() / "zindle.exe", kFakeZindle);
    writeFile(tools() / "capture.json", kCapture);
    writeFile(tools() / "catalog.json", zindle::data_processing::testing::kCatalog);
    writeFile(tools() / "test.json", zindle::data_processing::testing::TestResults());
    writeScript(work() / "app", kWorkload);
    // A workload without a .pdb beside it is refused with code 6, so each workload meant to run
    // needs one.
    writeFile(work() / "app.pdb", "pdb");
    helper_ = ZINDLE_HELPER_BINARY;
  }
  // Targets would sleep on for up to a minute after a test, so they are terminated and their ends
  // collected.
  void TearDown() override {
    for (auto& c : running_) {
      (void)c->Terminate();
      c->Wait();
    }
  }

  fs::path tools() const { return dir_ / "tools"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path out() const { return dir_ / "capture"; }
  fs::path logFile() const { return dir_ / "helper.log"; }
  std::string log() const { return readFile(logFile()); }

  // Replaces PATH instead of adding to it, so a zindle.exe installed on the machine cannot be
  // picked up. The system directories stay because the fake programs are shell scripts that call
  // ordinary utilities. Entries in extra come last.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e;
    for (auto& entry : platform::Environment())
      if (entry.rfind("PATH=", 0) != 0) e.push_back(entry);
    e.push_back("PATH=" + tools().string() + ":/usr/bin:/bin");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::unique_ptr<platform::Child> start(const std::vector<std::string>& args,
                                         const std::vector<std::string>& extraEnv = {}) {
    // The log goes to a file because many tests compare standard error as a whole. Debug level is
    // required: interruptible() waits for a line that is logged at that level.
    std::vector<std::string> argv{helper_, "--log-level", "debug", "--log-file", logFile().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::StartOptions options;
    options.environment = env(extraEnv);
    return platform::StartChild(argv, options);
  }
  // Blocks until the child has ended, so a helper that waits for an interrupt must be sent one
  // first.
  static HelperRun finish(platform::Child& child) {
    HelperRun r;
    r.code = child.Wait().ExitCode();
    r.out = child.TakeStdout();
    r.err = child.TakeStderr();
    return r;
  }
  HelperRun run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    auto child = start(args, extraEnv);
    return finish(*child);
  }
  // Reads back the arguments the fake tool got for one sub-command, one per line, so "sample" is
  // read from args.sample. Comparing the whole list also checks the order.
  std::vector<std::string> argsOf(const fs::path& dir, const std::string& command) const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir / ("args." + command)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A running program of our own with a .pdb beside its image.
  int startTarget() {
    // A copy, because target.pdb has to lie beside the image of the running process, which is not
    // possible for /bin/sleep itself. The 60 seconds outlast the short recordings made against it.
    fs::copy_file("/bin/sleep", work() / "target.exe", fs::copy_options::overwrite_existing);
    writeFile(work() / "target.pdb", "pdb");
    running_.push_back(platform::StartChild({(work() / "target.exe").string(), "60"}, {}));
    return running_.back()->Pid();
  }
  // Polls every 10 ms and returns false once the limit has passed, so a helper that hangs fails
  // the test with its log instead of blocking it. The steady clock is not affected by changes to
  // the system time.
  static bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The helper routes interrupts, and tool and workload are ready for theirs.
  bool interruptible() const {
    // All three signs are needed, since each process gets ready in its own time. The log line is
    // written by run() right after the interrupt routing is set up; changing its text there makes
    // these tests time out.
    return log().find("Listening for interrupt signals") != std::string::npos && fs::exists(tools() / "sample.pid") &&
           fs::exists(work() / "app.started");
  }
  // Names only, subdirectories included. Comparing the full set also catches files that should not
  // be there.
  std::set<std::string> outFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
    return names;
  }
  // A copy of the helper in a directory of its own, for what is looked up
  // beside the helper executable.
  fs::path copyHelper(const std::string& name) {
    fs::path d = dir_ / name;
    fs::create_directories(d);
    fs::copy_file(ZINDLE_HELPER_BINARY, d / "zindle-helper");
    // Later calls of start() and run() use the copy. A name can be used once per test, as
    // copy_file throws when the destination exists.
    helper_ = (d / "zindle-helper").string();
    return d;
  }

  zindle::common::testing::TempDir tmp_;
  // Initialized from tmp_, which therefore has to be declared before it.
  fs::path dir_ = tmp_.path();
  std::string helper_;
  std::vector<std::unique_ptr<platform::Child>> running_;
};

// Each case breaks one rule and must end with code 2 and exactly one error line. Several cases
// give no output directory; that is harmless because validation comes before any directory is
// created.
TEST_F(ZindleRecordCli, ValidationFailsBeforeAnythingStarts) {
  std::string o = out().string(), cmd = (work() / "app").string();
  // An empty message means that only the exit code is checked, as for the unknown option.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"record", "samples", "--output-dir", o}, "either --pid or --cmd must be specified"},
      {{"record", "samples", "--output-dir", o, "--pid", "-5"}, "either --pid or --cmd must be specified"},
      {{"record", "samples", "--output-dir", o, "--pid", "7", "--cmd", cmd}, "--pid and --cmd cannot be specified together"},
      {{"record", "samples", "--pid", "7", "--metrics-group", "general"}, "--metrics-group requires metrics collection"},
      {{"record", "samples", "--pid", "7", "--dry-run"}, "--dry-run requires metrics collection"},
      {{"record", "samples", "--pid", "7", "--frequency", "fast"}, "invalid frequency string: fast"},
      {{"record", "samples", "--pid", "7", "--duration", "-1"}, "duration must not be negative"},
      {{"record", "Samples", "--pid", "7"}, "unsupported collection type: Samples"},
      {{"record", "samples", "metrics", "--pid", "7"}, "accepts 1 arg(s), received 2"},
      {{"record", "samples", "--pid", "7", "--bogus"}, ""},
  };
  for (const auto& c : cases) {
    HelperRun r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "zindle-helper error: " + c.message + "\n");
    }
  }
  // Validate runs before CreateDirs, so none of the cases may have left a directory.
  EXPECT_FALSE(fs::exists(out()));

  // Either file alone must block the directory. The second pass shows that a samples recording is
  // refused because of sampling_config.json too, although it writes no such file itself.
  for (const char* existing : {"zindle_data.json", "sampling_config.json"}) {
    fs::remove_all(out());
    writeFile(out() / existing, "{}");
    HelperRun r = run({"record", "samples", "--output-dir", o, "--cmd", cmd});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("zindle-helper error: output directory already contains ") + existing +
                         ". Select a new capture directory\n");
  }
  // The fake tool leaves an args file for each sub-command it is given, so their absence shows
  // that it was not started for these.
  EXPECT_FALSE(fs::exists(tools() / "args.sample"));
  EXPECT_FALSE(fs::exists(tools() / "args.list"));
}

// These arguments pass validation and fail while tool or target is being resolved, each kind with
// its own code: 5 for a PID or path that leads to no executable, 2 for a bare name that is not
// found, 6 for a missing .pdb and 4 for a missing tool.
TEST_F(ZindleRecordCli, ResolutionFailures) {
  std::string o = out().string();
  // Same script as the usual workload, but without a .pdb, so only that check can fail.
  writeScript(work() / "nopdb.exe", kWorkload);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string prefix;
  } cases[] = {
      {{"record", "samples", "--output-dir", o, "--pid", "0"}, 5, "failed to get executable path for PID 0: invalid pid: 0"},
      {{"record", "samples", "--output-dir", o, "--cmd", (work() / "gone").string()}, 5,
       "workload binary not found: file not found: " + (work() / "gone").string()},
      {{"record", "samples", "--output-dir", o, "--cmd", "no-such-workload-zz --x"}, 2,
       "failed to resolve workload command: executable not found: no-such-workload-zz"},
      {{"record", "samples", "--output-dir", o, "--cmd", (work() / "nopdb.exe").string()}, 6,
       "PDB file not found for executable " + (work() / "nopdb.exe").string() +
           ": expected path: " + (work() / "nopdb.pdb").string()},
  };
  // All cases share one output directory. A failed resolution leaves it created but without
  // capture files, so the next case is not refused for an existing capture.
  for (const auto& c : cases) {
    HelperRun r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.prefix;
    // rfind with position 0 matches only at the start, so text after the prefix may vary.
    EXPECT_EQ(r.err.rfind("zindle-helper error: " + c.prefix, 0), 0u) << r.err;
  }
  // Comes last because the cases above need the tool: processArgs looks for it before it looks at
  // the target. The workload here is a good one, so the missing tool is the only cause.
  fs::remove(tools() / "zindle.exe");
  HelperRun none = run({"record", "samples", "--output-dir", o, "--cmd", (work() / "app").string()});
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.err, "zindle-helper error: zindle.exe not found in PATH or next to this application\n");
  EXPECT_FALSE(fs::exists(tools() / "args.sample"));
}

// The attached case, in which the helper starts no timer and sends no interrupt: the tool ends
// after 0.3 seconds, long before the duration of 10, and the helper has to notice.
TEST_F(ZindleRecordCli, RunningProcessUntilTheToolEndsByItself) {
  int pid = startTarget();
  writeFile(tools() / "sample.seconds", "0.3");
  // The "/./" at the end must be cleaned away, which shows in the plain -o path below. Core 0
  // checks that zero is passed on and not taken for an unset option.
  HelperRun r = run({"record", "samples", "--output-dir", out().string() + "/./", "--pid", std::to_string(pid), "--duration",
               "10", "--frequency", "high", "--core", "0"});
  ASSERT_EQ(r.code, 0) << r.err << log();
  // The duration reaches the tool as --timeout, which is what limits a recording of an attached
  // process.
  EXPECT_EQ(argsOf(tools(), "sample"),
            (std::vector<std::string>{"sample", "-e", "inst_retired:500000", "-c", "0", "--timeout", "10", "--annotate",
                                      "--json", "--sample-display-row", "2147483647", "-o",
                                      (out() / "zindle_data.json").string(), "--pid", std::to_string(pid),
                                      "--pe_file", (work() / "target.exe").string(), "--pdb_file",
                                      (work() / "target.pdb").string()}));
  std::string toolPid = readFile(tools() / "sample.pid");
  // The file ends with a newline, which would keep the PID from matching inside the log line.
  toolPid.erase(toolPid.find_last_not_of("\n") + 1);
  std::string l = log();
  EXPECT_NE(l.find("Starting zindle for PID " + std::to_string(pid) + " ..."), std::string::npos) << l;
  EXPECT_NE(l.find("Zindle with PID " + toolPid + " is no longer running"), std::string::npos) << l;
  EXPECT_NE(l.find("Recording finished!"), std::string::npos);
  // stopZindle found the tool already gone, so it must not have logged a stop, and without a timer
  // there is no duration notice.
  EXPECT_EQ(l.find("Stopping zindle collection"), std::string::npos);
  EXPECT_EQ(r.out.find("Duration ("), std::string::npos);
  // No workload files, because an attached process is not a child whose output the helper could
  // collect.
  EXPECT_EQ(outFiles(), (std::set<std::string>{"zindle_data.json", "zindle_stdout.txt", "zindle_stderr.txt"}));
  EXPECT_EQ(readFile(out() / "zindle_stdout.txt"), "zindle sampling\n");
  EXPECT_EQ(readFile(out() / "zindle_stderr.txt"), "zindle warnings\n");
  EXPECT_EQ(readFile(out() / "zindle_data.json"), kCapture);
}

TEST_F(ZindleRecordCli, InterruptStopsTheToolThenTheWorkload) {
  // The quotes keep the path in one piece, while --rounds 3 is split off as arguments of the
  // workload.
  auto helper = start({"record", "samples", "--output-dir", out().string(), "--callstacks", "--cmd",
                       "\"" + (work() / "app").string() + "\" --rounds 3"});
  ASSERT_TRUE(waitFor([&] { return interruptible(); })) << log();
  // Only the helper is signalled, not its process group, so tool and workload can learn of the
  // interrupt only through the helper.
  ASSERT_EQ(::kill(helper->Pid(), SIGINT), 0);
  HelperRun r = finish(*helper);
  // An interrupt is a normal way to end a recording, so the exit code is 0.
  ASSERT_EQ(r.code, 0) << r.err << log();
  EXPECT_NE(r.out.find("Interrupt signal received, stopping recording...\n"), std::string::npos) << r.out;
  std::string l = log();
  auto tool = l.find("Stopping zindle collection (zindle PID: ");
  auto workload = l.find("Stopping workload process with PID ");
  ASSERT_NE(tool, std::string::npos) << l;
  ASSERT_NE(workload, std::string::npos) << l;
  // Both positions come from the same log, so the smaller one was written first: the tool is
  // stopped before the workload.
  EXPECT_LT(tool, workload);
  auto args = argsOf(tools(), "sample");
  // Guards the index and the iterator arithmetic below, which would otherwise run past a short
  // list.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[3], "--call-graph");
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--pe_file", (work() / "app").string(), "--pdb_file", (work() / "app.pdb").string()}));
  EXPECT_EQ(outFiles(), (std::set<std::string>{"zindle_data.json", "zindle_stdout.txt", "zindle_stderr.txt",
                                               "workload_stdout.txt", "workload_stderr.txt"}));
  // The second line is printed on the interrupt, so it proves both that the signal arrived and
  // that output written during the stop is still collected.
  EXPECT_EQ(readFile(out() / "zindle_stdout.txt"), "zindle sampling\nzindle interrupted\n");
  EXPECT_EQ(readFile(out() / "workload_stdout.txt"), "workload running\nworkload interrupted\n");
}

TEST_F(ZindleRecordCli, DurationOfALaunchedWorkloadArmsTheTimerAndReformats) {
  HelperRun r = run({"record", "samples", "--output-dir", out().string(), "--duration", "1", "--reformat", "--cmd",
               (work() / "app").string()});
  ASSERT_EQ(r.code, 0) << r.err << log();
  EXPECT_NE(r.out.find("Duration (1 seconds) reached, stopping recording...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out() / "workload_stdout.txt"));
  EXPECT_TRUE(fs::exists(out() / "processed_data" / "symbols.json"));
  EXPECT_TRUE(fs::exists(out() / "processed_data" / "functions-capture-periodic_sampling.csv"));
  auto args = argsOf(tools(), "sample");
  // For a launched workload the tool gets the duration as well, once, besides the helper's own
  // timer.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--timeout"), 1);

  // A conversion failure ends with the conversion's code; the raw files stay.
  writeFile(tools() / "capture.json", "not a capture");
  // A new directory is needed, since the first one now holds a capture and would be refused with
  // code 2.
  fs::path second = dir_ / "second";
  HelperRun bad = run({"record", "samples", "--output-dir", second.string(), "--duration", "1", "--reformat", "--cmd",
                 (work() / "app").string()});
  // The code of the conversion comes through unchanged instead of being turned into 10.
  EXPECT_EQ(bad.code, 23) << bad.err;
  EXPECT_EQ(readFile(second / "zindle_data.json"), "not a capture");
  EXPECT_TRUE(fs::exists(second / "zindle_stdout.txt"));
  EXPECT_TRUE(fs::exists(second / "workload_stdout.txt"));
}

// The end of the workload does not end the recording: the script exits at once, yet the tool runs
// on until the timer fires after one second.
TEST_F(ZindleRecordCli, WorkloadEndingFirstLeavesTheToolRunning) {
  writeScript(work() / "brief", "#!/bin/sh\necho done\n");
  writeFile(work() / "brief.pdb", "pdb");
  HelperRun r = run({"record", "samples", "--output-dir", out().string(), "--duration", "1", "--cmd",
                     (work() / "brief").string()});
  ASSERT_EQ(r.code, 0) << r.err << log();
  EXPECT_NE(r.out.find("Duration (1 seconds) reached"), std::string::npos);
  std::string l = log();
  EXPECT_NE(l.find("Stopping zindle collection"), std::string::npos) << l;
  // stopWorkloadProcess finds the process gone and logs this line instead of sending an interrupt.
  EXPECT_NE(l.find("Workload with PID "), std::string::npos) << l;
  EXPECT_NE(l.find(" is no longer running"), std::string::npos);
  EXPECT_EQ(readFile(out() / "zindle_stdout.txt"), "zindle sampling\nzindle interrupted\n");
  // The output of a workload that ended early must still be stored.
  EXPECT_EQ(readFile(out() / "workload_stdout.txt"), "done\n");
}

// The tool ends at once with status 3. That status becomes part of the message while the helper
// itself exits with 10.
TEST_F(ZindleRecordCli, FailingToolEndsWithExitTen) {
  int pid = startTarget();
  writeFile(tools() / "sample.seconds", "0");
  writeFile(tools() / "sample.exit", "3");
  HelperRun r = run({"record", "samples", "--output-dir", out().string(), "--pid", std::to_string(pid), "--reformat"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "zindle-helper error: error stopping zindle: exit status 3\n");
  EXPECT_TRUE(fs::exists(out() / "zindle_stdout.txt"));
  // Reformatting was asked for, but run() throws first, so its directory is not even created.
  EXPECT_FALSE(fs::exists(out() / "processed_data"));
}

TEST_F(ZindleRecordCli, MetricsRecordingPreparesTheConfiguration) {
  // The tool schedules the six requested events at the period of "high".
  writeFile(tools() / "test.json",
            zindle::data_processing::testing::TestResults("True", "0x11,0x8,0x22,0x21,0x3,0x4",
                                                          "50000000,50000000,50000000,50000000,50000000,50000000"));
  // Comma lists and repeated options are combined: "general,branch" followed by "l1d_miss" must
  // give three groups in that order.
  auto helper = start({"record", "metrics", "--output-dir", out().string(), "--core", "2", "--frequency", "high",
                       "--metrics-group", "general,branch", "--metrics-group", "l1d_miss", "--cmd",
                       (work() / "app").string()});
  ASSERT_TRUE(waitFor([&] { return interruptible(); })) << log();
  ::kill(helper->Pid(), SIGINT);
  HelperRun r = finish(*helper);
  ASSERT_EQ(r.code, 0) << r.err << log();
  auto config = nlohmann::json::parse(readFile(out() / "sampling_config.json"));
  EXPECT_EQ(config["core"], 2);
  EXPECT_EQ(config["groups"], (nlohmann::json{"general", "branch", "l1d_miss"}));
  // Rebuilds the event argument from the saved configuration, so the checks below prove that file,
  // test run and recording agree. Entries are joined as name:period with a comma before all but
  // the first; the entry with index 0xFFFFFFFF appears as cpu_cycles in the argument.
  std::string events;
  for (const auto& e : config["events"]) {
    EXPECT_EQ(e["period"], 50000000u);
    events += (events.empty() ? "" : ",") +
              std::string(e["index"] == 0xFFFFFFFFu ? "cpu_cycles" : e["name"].get<std::string>()) + ":50000000";
  }
  EXPECT_EQ(argsOf(tools(), "list"), (std::vector<std::string>{"list", "--verbose", "--json"}));
  // The test run has to use the same events and core as the recording, or its schedule would
  // describe something else.
  EXPECT_EQ(argsOf(tools(), "test"),
            (std::vector<std::string>{"test", "--sampling-events", "-e", events, "--json", "-c", "2"}));
  // --call-graph is expected although --callstacks was not given, since metrics recordings switch
  // it on.
  auto args = argsOf(tools(), "sample");
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"sample", "-e", events, "-c", "2", "--call-graph"}));
  EXPECT_NE(log().find("Metrics use estimated equal-rotation exposure"), std::string::npos);
}

TEST_F(ZindleRecordCli, DryRunAndDiscoveryFailures) {
  // A dry run goes through both discovery commands and prints nothing. Neither the output
  // directory nor the start message may appear, as it returns before both.
  HelperRun dry = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss", "--output-dir", out().string()});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(dry.err, "");
  EXPECT_TRUE(fs::exists(tools() / "args.list"));
  EXPECT_TRUE(fs::exists(tools() / "args.test"));
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(log().find("Starting to record"), std::string::npos);

  // Makes the fake tool's list command fail. Its standard error is trimmed and appended to the
  // exit status, and the whole is reported with code 10.
  writeFile(tools() / "list.fail", "");
  HelperRun failed = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss"});
  EXPECT_EQ(failed.code, 10);
  EXPECT_EQ(failed.err, "zindle-helper error: zindle discovery failed: exit status 1: oops\n");

  // Removed again so that the next failure comes from the unknown group. The tool works in that
  // case, so the code is 2 and not 10.
  fs::remove(tools() / "list.fail");
  HelperRun unknownGroup = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss", "--metrics-group", "nothing"});
  EXPECT_EQ(unknownGroup.code, 2);
  EXPECT_EQ(unknownGroup.err.rfind("zindle-helper error: cannot configure metric collection: ", 0), 0u);

  // Catalogue and groups are fine here; only the answer of the test run is unusable, which is
  // found in ApplySchedule.
  writeFile(tools() / "test.json", zindle::data_processing::testing::TestResults("False"));
  HelperRun schedule = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss"});
  EXPECT_EQ(schedule.code, 2);
  EXPECT_EQ(schedule.err.rfind("zindle-helper error: cannot determine sampling schedule: ", 0), 0u) << schedule.err;
}

TEST_F(ZindleRecordCli, ToolBesideTheHelperWinsOverPath) {
  fs::path own = copyHelper("helper");
  writeScript(own / "zindle.exe", kFakeZindle);
  // The fake tool needs its answers in its own directory, so the copy beside the helper gets a set
  // too.
  writeFile(own / "catalog.json", zindle::data_processing::testing::kCatalog);
  writeFile(own / "test.json", zindle::data_processing::testing::TestResults());
  HelperRun beside = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss"});
  EXPECT_EQ(beside.code, 0) << beside.err;
  EXPECT_TRUE(fs::exists(own / "args.list"));
  // The tool on PATH is present and working all the time, so the missing file shows that it was
  // passed over, not that it failed.
  EXPECT_FALSE(fs::exists(tools() / "args.list"));

  // A directory of that name beside the helper is passed over.
  fs::remove(own / "zindle.exe");
  fs::create_directories(own / "zindle.exe");
  HelperRun path = run({"record", "metrics", "--dry-run", "--metrics-group", "general,branch,l1d_miss"});
  EXPECT_EQ(path.code, 0) << path.err;
  EXPECT_TRUE(fs::exists(tools() / "args.list"));
}

// Adds what setup needs: a copy of the helper with fake system programs in a System32 directory
// beside it and a JSON file that plays the part of the registry's class table. The fakes append
// their arguments to calls files, so an exact comparison also shows that there was one call.
class ZindleSetupCli : public ZindleRecordCli {
protected:
  void SetUp() override {
    ZindleRecordCli::SetUp();
    // The space and the apostrophe in the name put the handling of awkward paths to the test in
    // each setup run.
    home_ = copyHelper("it's here");
    // powershell records its arguments and environment and answers with the
    // status in `status`; regsvr32 records its arguments, fails with the code
    // in `regsvr32.exit` or registers the library in the class table.
    writeScript(home_ / "System32" / "powershell", R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
printf '%s\n' "$@" >> "$here/calls.powershell"
env > "$here/env.powershell"
cat "$here/status"
)SH");
    // The second argument is the library path, after /s. Each group of four backslashes is written
    // by printf as two, which JSON reads as one, so the key has single backslashes.
    writeScript(home_ / "System32" / "regsvr32", R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
printf '%s\n' "$@" >> "$here/calls.regsvr32"
[ -e "$here/regsvr32.exit" ] && exit "$(cat "$here/regsvr32.exit")"
printf '{"CLSID\\\\{e6756135-1e65-4d17-8576-610761398c3c}\\\\InprocServer32": "%s"}' "$2" > "$here/../classes_root.json"
)SH");
    // Only the path is set; tests that want setup to find the library create the file themselves.
    library_ = home_ / "lib" / "msdia140.dll";
  }
  fs::path sys() const { return home_ / "System32"; }
  // Overwrites the table, so the given path is then its only entry.
  void registerPath(const fs::path& p) {
    nlohmann::json table;
    table[zindle::cmd_helpers::kDiaServerKey] = p.string();
    writeFile(home_ / "classes_root.json", table.dump());
  }
  fs::path home_, library_;
};

TEST_F(ZindleSetupCli, AlreadyRegisteredSkipsTheRegistration) {
  fs::path registered = dir_ / "reg" / "o'brien" / "msdia140.dll";
  writeFile(registered, "dll");
  registerPath(registered);
  // Blanks and a Windows line end around the word check that the answer is trimmed before it is
  // compared.
  writeFile(sys() / "status", "  Valid\r\n");
  // Three spellings of one variable: it must be kept from powershell whatever its case, while
  // KEEP_ME shows that the rest of the environment is passed on.
  HelperRun r = run({"setup"}, {"PSModulePath=a", "PSMODULEPATH=b", "psmodulepath=c", "KEEP_ME=1"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string l = log();
  auto skipped = l.find("msdia140.dll is already registered, skipping.");
  ASSERT_NE(skipped, std::string::npos) << l;
  // The search starts at the first message, so this also checks the order of the two.
  EXPECT_NE(l.find("Setup complete!", skipped), std::string::npos);
  EXPECT_FALSE(fs::exists(sys() / "calls.regsvr32"));
  std::string quoted = registered.string();
  // Doubles each apostrophe, as PowerShell wants inside single quotes: o'brien becomes o''brien.
  // The insertion moves the original one place on, so a step of 2 passes both; a step of 1 would
  // find it again without end.
  for (std::size_t p = 0; (p = quoted.find('\'', p)) != std::string::npos; p += 2) quoted.insert(p, "'");
  EXPECT_EQ(readFile(sys() / "calls.powershell"),
            "-NoProfile\n-Command\n(Get-AuthenticodeSignature -LiteralPath '" + quoted + "').Status\n");
  std::string env = readFile(sys() / "env.powershell");
  EXPECT_NE(env.find("KEEP_ME=1\n"), std::string::npos);
  // Lowered so that one search covers all spellings.
  std::string lower = env;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.find("psmodulepath"), std::string::npos) << env;
}

TEST_F(ZindleSetupCli, RegistersTheHelpersOwnLibrary) {
  writeFile(library_, "dll");
  writeFile(sys() / "status", "Valid\n");
  // A registered path that names a directory counts as not registered.
  fs::create_directories(dir_ / "dirdll");
  registerPath(dir_ / "dirdll");
  HelperRun r = run({"setup"});
  ASSERT_EQ(r.code, 0) << r.err << log();
  EXPECT_EQ(readFile(sys() / "calls.regsvr32"), "/s\n" + library_.string() + "\n");
  std::string l = log();
  EXPECT_NE(l.find("Registering " + library_.string() + " ..."), std::string::npos) << l;
  EXPECT_NE(l.find("msdia140.dll registered successfully."), std::string::npos);
  EXPECT_NE(l.find("Setup complete!"), std::string::npos);

  // The first run left the library in the class table. Without this reset the second run would
  // find it registered and skip regsvr32, so the failure would not happen.
  fs::remove(home_ / "classes_root.json");
  fs::remove(sys() / "calls.regsvr32");
  writeFile(sys() / "regsvr32.exit", "3");
  HelperRun failed = run({"setup"});
  // The status 3 of regsvr32 appears only in the message; the helper ends with its own code 30.
  EXPECT_EQ(failed.code, 30);
  EXPECT_EQ(failed.err, "zindle-helper error: regsvr32 failed: exit status 3 (you may need to run as Administrator)\n");
}

TEST_F(ZindleSetupCli, RefusesUnsignedOrMissingLibraries) {
  writeFile(sys() / "status", "Valid\n");
  // Nothing is registered and the library is not there yet, which has a code of its own, 31, apart
  // from the 30 of a bad signature.
  HelperRun missing = run({"setup"});
  EXPECT_EQ(missing.code, 31);
  EXPECT_EQ(missing.err, "zindle-helper error: msdia140.dll not found in expected path: " + library_.string() + "\n");

  // A registration whose file has a bad signature is redone, but only with a
  // signed library of our own.
  fs::path registered = dir_ / "reg" / "msdia140.dll";
  writeFile(registered, "dll");
  registerPath(registered);
  writeFile(library_, "dll");
  // The fake powershell gives this answer for any file, so the registered library and the helper's
  // own both count as unsigned.
  writeFile(sys() / "status", "NotSigned\n");
  HelperRun unsigned_ = run({"setup"});
  EXPECT_EQ(unsigned_.code, 30);
  EXPECT_EQ(unsigned_.err, "zindle-helper error: msdia140.dll at " + library_.string() +
                               " has an invalid or missing Authenticode signature\n");
  // The signature is checked before the registration, so regsvr32 must not have been called.
  EXPECT_FALSE(fs::exists(sys() / "calls.regsvr32"));
  EXPECT_NE(log().find("msdia140.dll registered in the registry has an invalid or missing Authenticode signature"),
            std::string::npos);

  // Surplus arguments are a usage error and end with code 2, like those of record.
  HelperRun args = run({"setup", "x"});
  EXPECT_EQ(args.code, 2);
  EXPECT_EQ(args.err, "zindle-helper error: accepts 0 arg(s), received 1\n");
}

}  // namespace
