// The injector program through its executable: the command line, the
// option rules, and the capture modes against fake JVMs (a process of the
// test with a perf-data file and a fake attach listener) in a /tmp of the
// test's own.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/src/testing/testing.h"
#include "injector/src/main/testing_fake_jvm.h"
#include "injector/src/main/testing_private_tmp.h"
#include "injector/src/main/testing_program.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = lumetra::agent::testing;
using testing::FakeJvm;
using testing::injector_program;
using testing::occurrences;
using testing::PerfDataDir;
using testing::Request;

const std::string kHelp =
    "Usage: injector [-a <agent-path>] [-p <pid>] [-o <output-dir>] [--attach-all] [-V] [--user-actions-file "
    "<user-actions-file>] [--jfr-output-dir <jfr-output-dir>] [--jfr-name <jfr-name>] [--jfr-settings "
    "<jfr-settings>] [--jfr-input-dir <jfr-input-dir>] [--jfr-parquet-output-dir <jfr-parquet-output-dir>]\n"
    "\n"
    "Attaches to JVMs for jitdump agent or JFR capture, or parses JFR files\n"
    "\n"
    "Options:\n"
    "  -a, --agent-path  path to the profiler agent library\n"
    "  -p, --pid         pid of the JVM to attach to\n"
    "  -o, --output-dir  output directory for the jitdump files. Default is current\n"
    "                    directory\n"
    "  --attach-all      attach to all existing JVMs instead of just new ones\n"
    "  -V, --version     show version information and exit\n"
    "  --user-actions-file\n"
    "                    output file for required user actions\n"
    "  --jfr-output-dir  existing directory for generated JFR files\n"
    "  --jfr-name        JFR recording name used to identify the recording in the JVM\n"
    "  --jfr-settings    JFR profiling settings used to configure the recording in\n"
    "                    the JVM\n"
    "  --jfr-input-dir   directory containing JFR files to parse\n"
    "  --jfr-parquet-output-dir\n"
    "                    directory for parquet files generated from JFR input\n"
    "  --help, help      display usage information\n";

const std::string kHint = "Run injector --help for more information.\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { LUM_REQUIRE_PRIVATE_TMP(); }
  clitest::Output Run(const std::vector<std::string>& args) {
    clitest::RunOptions o;
    o.workdir = work_.path();
    o.env = clitest::IsolatedEnvironment(root_.path());
    o.close_stdin = true;
    o.scratch = root_.path();
    return clitest::RunProgram(injector_program(), args, o);
  }
  // The injector as a child that runs until the test ends it.
  std::unique_ptr<at::Child> Start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv = {injector_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<at::Child>(argv, work_.path(), root_.path(), tag);
  }
  // A process that is no JVM: it catches no SIGQUIT.
  std::unique_ptr<at::Child> Sleeper(const std::string& tag) {
    return std::make_unique<at::Child>(std::vector<std::string>{"/bin/sleep", "120"}, work_.path(), root_.path(),
                                       tag);
  }
  std::string Agent() { return work_.Write("agent.so", ""); }

  testsupport::TempDir root_{"injector-program"};
  testsupport::TempDir work_{"injector-program-work"};
};

TEST_F(ProgramTest, CommandLineMessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string jfr_required =
      "--jfr-output-dir, --jfr-name, and --jfr-settings are required when using JFR options\n";
  const std::vector<Case> cases = {
      {{"-V", "--jfr-name", "n"}, 0, "1.1.0\n", ""},
      {{"--version", "--jfr-input-dir", "d", "-V"}, 0, "1.1.0\n", ""},
      {{"--help"}, 0, kHelp + "\n", ""},
      {{"-p", "1", "help"}, 0, kHelp + "\n", ""},
      {{"help", "x"}, 1, "", "Trailing arguments are not allowed after `help`.\n" + kHint},
      {{"--help", "--help"}, 1, "", "Trailing arguments are not allowed after `help`.\n" + kHint},
      {{"-h"}, 1, "", "Unrecognized argument: -h\n\n" + kHint},
      {{}, 1, "", "--agent-path or complete JFR options must be provided\n"},
      {{"--attach-all", "--attach-all", "-p", "4"}, 1, "", "--agent-path or complete JFR options must be provided\n"},
      {{"--jfr-name", "n"}, 1, "", jfr_required},
      {{"--jfr-output-dir", "d", "--jfr-name", "n", "-a", "x"}, 1, "", jfr_required},
      {{"--jfr-settings", "s", "-a", "x"}, 1, "", jfr_required},
      {{"--jfr-input-dir", "d"}, 1, "", "--jfr-input-dir requires --jfr-parquet-output-dir to be specified\n"},
      {{"--jfr-parquet-output-dir", "o"}, 1, "",
       "--jfr-parquet-output-dir requires --jfr-input-dir to be specified\n"},
      {{"--pid", "abc"}, 1, "",
       "Error parsing option '--pid' with value 'abc': invalid digit found in string\n\n" + kHint},
      {{"-p", ""}, 1, "",
       "Error parsing option '-p' with value '': cannot parse integer from empty string\n\n" + kHint},
      {{"-p", "2147483648"}, 1, "",
       "Error parsing option '-p' with value '2147483648': number too large to fit in target type\n\n" + kHint},
      {{"-p", "-2147483649"}, 1, "",
       "Error parsing option '-p' with value '-2147483649': number too small to fit in target type\n\n" + kHint},
      {{"--pid", "1", "--pid", "2"}, 1, "",
       "Error parsing option '--pid' with value '2': duplicate values provided\n\n" + kHint},
      {{"-o", "a", "--output-dir", "b"}, 1, "",
       "Error parsing option '--output-dir' with value 'b': duplicate values provided\n\n" + kHint},
      {{"-a", "x", "-p"}, 1, "", "No value provided for option '-p'.\n\n" + kHint},
      {{"-a", "x", "stray"}, 1, "", "Unrecognized argument: stray\n\n" + kHint},
      {{"--pid=3"}, 1, "", "Unrecognized argument: --pid=3\n\n" + kHint},
      {{"-a", "a\xff"}, 1, "", "Error: InvalidInput: Invalid utf8: a\xEF\xBF\xBD\n"},
      {{"--help", "\xff"}, 1, "", "Error: InvalidInput: Invalid utf8: \xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST_F(ProgramTest, BadPathsEndWithAnErrorBeforeAnyJvmIsTouched) {
  testing::FakeJvmProcess process([](const Request&) { return std::string("0\n"); });
  FakeJvm& jvm = process.jvm();
  const std::string pid = std::to_string(process.pid());
  PerfDataDir perf("badpaths");
  perf.add(process.pid());

  auto missing = Run({"-a", work_.Join("none.so"), "-p", pid, "-o", work_.Join("out")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error: NotFound: agent library " + work_.Join("none.so") + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(work_.Join("out")));

  auto jfr_dir =
      Run({"--jfr-output-dir", work_.Join("none"), "--jfr-name", "r", "--jfr-settings", "default", "-p", pid});
  EXPECT_EQ(jfr_dir.code, 1);
  EXPECT_EQ(jfr_dir.err, "Error: NotFound: No such file or directory (os error 2)\n");
  auto jfr_name = Run({"--jfr-output-dir", work_.path(), "--jfr-name", " ", "--jfr-settings", "default", "-p", pid});
  EXPECT_EQ(jfr_name.code, 1);
  EXPECT_EQ(jfr_name.err, "Error: InvalidInput: JFR recording name must not be empty\n");
  auto comma = Run({"-a", Agent(), "-o", work_.Join("a,b"), "-p", pid});
  EXPECT_EQ(comma.code, 1);
  EXPECT_EQ(comma.err, "Error: InvalidInput: the jitdump output directory must not contain ','\n");
  EXPECT_TRUE(jvm.Requests().empty());

  // Conversion mode ignores every capture option.
  auto convert = Run({"--jfr-input-dir", Agent(), "--jfr-parquet-output-dir", work_.Join("pq"), "-a", "none.so"});
  EXPECT_EQ(convert.code, 1);
  EXPECT_EQ(convert.err, "Error: InvalidInput: JFR input path must be a directory\n") << convert.err;
}

// The conversion's output folder belongs to another user, who has put a
// link to a root folder at "events": the program refuses it and writes
// nothing there.
TEST_F(ProgramTest, AConversionIntoAnOutputFolderWithAPlantedEventsLinkIsRefused) {
  const std::string in = work_.Mkdir("in"), out = work_.Mkdir("out"), victim = work_.Mkdir("victim");
  work_.Write("victim/jfr_thread_end.parquet", "victim's");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(work_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  }
  const auto plant = [&] { return ::symlink(victim.c_str(), (out + "/events").c_str()) == 0; };
  ASSERT_TRUE(root ? testsupport::RunUnprivileged(plant) : plant());
  const auto r = Run({"--jfr-input-dir", in, "--jfr-parquet-output-dir", out});
  EXPECT_EQ(r.code, 1);
  // As root the folder itself is refused, being another user's; else the
  // link in it.
  EXPECT_EQ(r.err, root ? "Error: InvalidInput: the output folder " + out + " belongs to another user\n"
                        : "Error: InvalidInput: the output folder " + out + "/events is not a folder but a link or file\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(victim)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"jfr_thread_end.parquet"});
  EXPECT_EQ(testsupport::ReadFile(victim + "/jfr_thread_end.parquet"), "victim's");
}

// Ctrl+C while the injector waits for a JVM to open its attach socket: the
// trigger file it made in the JVM's working folder goes with it.
TEST_F(ProgramTest, AnInterruptDuringTheAttachLeavesNoTriggerFile) {
  auto quiet = std::make_unique<at::Child>(
      std::vector<std::string>{"/bin/sh", "-c", "trap 'echo quit' QUIT; while :; do sleep 0.05; done"}, work_.path(),
      root_.path(), "quiet");
  const std::string pid = std::to_string(quiet->pid());
  // Its SIGQUIT handler is set once the shell has run the trap.
  const auto end = std::chrono::steady_clock::now() + 20s;
  const auto catches_quit = [&] {
    const std::string status = testsupport::ReadFile("/proc/" + pid + "/status");
    const auto at = status.find("SigCgt:");
    return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << (SIGQUIT - 1))) != 0;
  };
  while (!catches_quit() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(catches_quit());
  PerfDataDir perf("interrupt");
  perf.add(quiet->pid());
  const std::string trigger = work_.Join(".attach_pid" + pid);
  auto injector = Start({"-a", Agent(), "-p", pid}, "interrupt");
  const auto seen_by = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(fs::symlink_status(trigger)) && std::chrono::steady_clock::now() < seen_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(trigger))) << injector->out() << injector->err();
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(20s), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(trigger)));
}

TEST_F(ProgramTest, APidWithoutPerfDataIsNoJvmAndTheOutputDirectoryIsMadeFirst) {
  auto sleeper = Sleeper("sleeper");
  const std::string out = work_.Join("new/jit");
  auto r = Run({"-a", Agent(), "-o", out, "-p", std::to_string(sleeper->pid())});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Process " + std::to_string(sleeper->pid()) + " is not detected as a JVM, exiting\n");
  EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(ProgramTest, TheBannerFollowsTheCapturePathsAndAnInterruptWithoutJvmsOnlyPrintsItsLines) {
  const std::string jfr_dir = work_.Mkdir("jfr");
  struct Case {
    std::vector<std::string> args;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {{"-a", Agent(), "--jfr-output-dir", jfr_dir, "--jfr-name", "r", "--jfr-settings", "default"},
       "Monitoring for new JVMs to attach the .so agent and start JFR capture"},
      {{"-a", Agent()}, "Monitoring for new JVMs to attach the .so agent"},
      {{"--jfr-output-dir", jfr_dir, "--jfr-name", "r", "--jfr-settings", "default", "--attach-all"},
       "Monitoring JVMs for JFR capture"},
  };
  for (const auto& c : cases) {
    auto injector = Start(c.args, "banner");
    ASSERT_TRUE(injector->wait_for_out(c.banner + "\n", 20s)) << injector->err();
    ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
    EXPECT_EQ(injector->wait(20s), 0) << c.banner;
    EXPECT_EQ(injector->out(), c.banner + "\n\nReceived Ctrl+C, shutting down all VMs...\n");
    EXPECT_EQ(injector->err(), "");
  }
}

TEST_F(ProgramTest, MonitorRetriesAFailingJvmEverySecondAndShutsDownOnce) {
  auto bad = Sleeper("bad");
  std::atomic<int> dumps{0};
  testing::FakeJvmProcess good([&](const Request& r) -> std::optional<std::string> {
    if (r.command == "jcmd" && r.args[0] == "JFR.check") return "0\nRecording 1: name=r (running)\n";
    if (r.command == "jcmd" && r.args[0].rfind("JFR.dump", 0) == 0) {
      ++dumps;
      std::this_thread::sleep_for(1500ms);  // long enough for a second interrupt
      return "0\nDumped recording \"r\"\n";
    }
    if (r.command == "agentProperties") return "0\nsun.jvm.args=-Xint\n";
    return "0\n";
  });
  FakeJvm& jvm = good.jvm();
  const std::string g = std::to_string(good.pid()), b = std::to_string(bad->pid());
  PerfDataDir perf("monitor");
  perf.add(good.pid());
  perf.add(bad->pid());
  const std::string jfr_dir = fs::canonical(work_.Mkdir("jfr")).string();
  auto injector = Start({"--attach-all", "-a", Agent(), "-o", "jit", "--jfr-output-dir", "jfr", "--jfr-name", "r",
                         "--jfr-settings", "default"},
                        "monitor");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + g + "\n", 20s)) << injector->err();
  const std::string failure = "Failed to handle JVM with pid " + b + ": process " + b +
                              " does not catch SIGQUIT and cannot be attached\n";
  ASSERT_TRUE(injector->wait_for_out("Found new JVM with pid " + b + "\n", 20s, 3));
  EXPECT_GE(occurrences(injector->err(), failure), 2) << injector->err();
  EXPECT_EQ(occurrences(injector->out(), "Found new JVM with pid " + g + "\n"), 1);

  // Every thread, the keep-alive thread of the loaded agent included,
  // leaves SIGINT to the "ctrl-c" thread (whose mask shows it open while it
  // waits in sigwait).
  const auto threads = testing::threads_of(injector->pid());
  int ctrl_c = 0;
  for (const auto& t : threads) {
    if (t.name == "ctrl-c") {
      ++ctrl_c;
    } else {
      EXPECT_TRUE(t.blocks_sigint) << t.name;
    }
  }
  EXPECT_EQ(ctrl_c, 1);
  EXPECT_GE(threads.size(), 3u);
  EXPECT_GE(jvm.Count("ACK"), 1u);
  EXPECT_EQ(jvm.Count("filename=" + fs::canonical(work_.Join("jit")).string() + "/jit-" + g + ".dump"), 1u);

  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  ASSERT_TRUE(injector->wait_for_out("JFR.dump", 10s));
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(20s), 0);
  const std::string out = injector->out();
  EXPECT_EQ(occurrences(out, "Received Ctrl+C, shutting down all VMs...\n"), 1);
  // The monitoring loop goes on meanwhile; its lines about the failing
  // JVM are left out.
  std::string tail;
  for (const auto& line : testing::lines_of(out.substr(out.find("\nReceived Ctrl+C")))) {
    if (line != "Found new JVM with pid " + b) tail += line + "\n";
  }
  EXPECT_EQ(tail,
            "\nReceived Ctrl+C, shutting down all VMs...\n"
            "Sending shutdown message to VM with pid " + g + "\n"
            "Sending JFR dump and stop commands to VM with pid " + g + "\n"
            "Sending JFR command to JVM with pid " + g + ": JFR.dump name=r filename=" + jfr_dir + "\n"
            "Dumped recording \"r\"\n"
            "Sending JFR command to JVM with pid " + g + ": JFR.stop name=r\n"
            "Detaching from JVM and stopping keep-alive thread\n");
  EXPECT_EQ(dumps.load(), 1);
  EXPECT_EQ(jvm.Count("SHUTDOWN"), 1u);
  std::size_t stops = 0;
  for (const auto& r : jvm.Requests()) stops += r.command == "jcmd" && r.args[0] == "JFR.stop name=r";
  EXPECT_EQ(stops, 1u);
}

TEST_F(ProgramTest, WithoutAttachAllOnlyPidsNewSinceTheLastScanAreTaken) {
  const auto healthy = [](const Request& r) -> std::optional<std::string> {
    if (r.command == "jcmd" && r.args[0] == "JFR.check") return "0\nRecording 1: name=r (running)\n";
    return "0\n";
  };
  testing::FakeJvmProcess first(healthy);
  testing::FakeJvmProcess second(healthy);
  FakeJvm& jvm1 = first.jvm();
  const std::string p1 = std::to_string(first.pid()), p2 = std::to_string(second.pid());
  PerfDataDir perf("known");
  perf.add(first.pid());
  work_.Mkdir("jfr");
  auto injector =
      Start({"--jfr-output-dir", "jfr", "--jfr-name", "r", "--jfr-settings", "default"}, "known");
  ASSERT_TRUE(injector->wait_for_out("Monitoring JVMs for JFR capture\n", 20s)) << injector->err();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(injector->out().find("Found new JVM"), std::string::npos) << injector->out();
  EXPECT_TRUE(jvm1.Requests().empty());

  perf.add(second.pid());
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p2 + "\n", 10s)) << injector->err();
  // A pid that leaves the scan and comes back is new again.
  perf.remove(first.pid());
  std::this_thread::sleep_for(2500ms);
  perf.add(first.pid());
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p1 + "\n", 10s)) << injector->err();
  EXPECT_EQ(occurrences(injector->out(), "Found new JVM with pid " + p2 + "\n"), 1);
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(20s), 0);
  EXPECT_EQ(occurrences(injector->out(), "Sending JFR dump and stop commands to VM with pid "), 2);
  EXPECT_EQ(injector->err(), "");
}

// A captured JVM that ends is let go at the next scan: its entry and its
// keep-alive go, and the shutdown sends nothing to its pid, whoever may
// have it by then. The JVM that runs on is shut down as ever.
TEST_F(ProgramTest, AJvmThatEndsIsLetGoAndNotShutDown) {
  const auto healthy = [](const Request&) -> std::optional<std::string> { return "0\n"; };
  testing::FakeJvmProcess ending(healthy);
  testing::FakeJvmProcess staying(healthy);
  const std::string e = std::to_string(ending.pid()), s = std::to_string(staying.pid());
  PerfDataDir perf("ending");
  perf.add(ending.pid());
  perf.add(staying.pid());
  auto injector = Start({"--attach-all", "-a", Agent(), "-o", "jit"}, "ending");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + e + "\n", 20s)) << injector->err();
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + s + "\n", 20s)) << injector->err();
  EXPECT_EQ(injector->out().find("Detaching from JVM"), std::string::npos);
  ending.End();  // its perf-data file stays, as a crashed JVM's does
  ASSERT_TRUE(injector->wait_for_out("Detaching from JVM and stopping keep-alive thread\n", 20s)) << injector->out();
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(20s), 0) << injector->err();
  const std::string out = injector->out();
  EXPECT_NE(out.find("Sending shutdown message to VM with pid " + s + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sending shutdown message to VM with pid " + e + "\n"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "Detaching from JVM and stopping keep-alive thread\n"), 2) << out;
  EXPECT_EQ(staying.jvm().Count("SHUTDOWN"), 1u);
}

}  // namespace
}  // namespace lumetra::injector
