// The injector program against real JVMs with the JVMTI agent, in a /tmp of
// the test's own: one JVM by pid, the flight-recording round trip with the
// conversion, the user-actions file, the shutdown of a JVM that is gone and
// the monitoring of new JVMs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent/src/testing/testing.h"
#include "injector/src/jfr_parser/chunk_builder.h"
#include "injector/src/main/attach.h"
#include "injector/src/main/testing_hostile_jvm.h"
#include "injector/src/main/testing_jvm.h"
#include "injector/src/main/testing_private_tmp.h"
#include "injector/src/main/text.h"
#include "injector/src/main/testing_program.h"
#include "injector/src/parquet/testing_tables.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = lumetra::agent::testing;
using testing::injector_program;
using testing::Jvm;
using testing::no_attach_trigger_in;
using testing::occurrences;

// Alive and not a zombie.
bool Running(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A memory group of the test's own (cgroup v2, or the v1 memory
// hierarchy), with a limit, into which the test moves a process; it tells
// the group's peak use and whether the kernel killed for lack of memory.
class MemoryGroup {
 public:
  MemoryGroup(const std::string& name, std::uint64_t limit) : limit_(limit) {
    std::ifstream mounts("/proc/self/mounts");
    std::string v1, v2;
    for (std::string device, point, type, options, rest; mounts >> device >> point >> type >> options;) {
      std::getline(mounts, rest);
      if (type == "cgroup2" && v2.empty()) v2 = point;
      if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) v1 = point;
    }
    if (!v2.empty() &&
        testsupport::ReadFile(v2 + "/cgroup.subtree_control").find("memory") != std::string::npos) {
      dir_ = v2 + "/" + name;
      if (Make() && Put("memory.max", std::to_string(limit)) && Put("memory.swap.max", "0")) {
        v2_ = true;
        return;
      }
    } else if (!v1.empty()) {
      dir_ = v1 + "/" + name;
      if (Make() && Put("memory.limit_in_bytes", std::to_string(limit))) {
        (void)Put("memory.memsw.limit_in_bytes", std::to_string(limit));
        return;
      }
    } else {
      failure_ = "no cgroup v2 with the memory controller and no v1 memory hierarchy";
    }
    if (failure_.empty()) failure_ = "cannot set up a memory group at " + dir_ + ": " + std::strerror(errno);
  }
  ~MemoryGroup() {
    if (made_) ::rmdir(dir_.c_str());
  }
  const std::string& failure() const { return failure_; }
  bool Add(pid_t pid) { return Put("cgroup.procs", std::to_string(pid)); }
  std::uint64_t Peak() const {
    const std::string text = testsupport::ReadFile(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text.empty() ? 0 : std::stoull(text);
  }
  std::uint64_t limit() const { return limit_; }
  // The group's use by kind ("memory.stat": "anon", "file", "sock" in
  // cgroup v2, "rss", "cache" in v1), absent for a kind it does not tell.
  std::optional<std::uint64_t> Stat(const std::string& key) const {
    std::istringstream in(testsupport::ReadFile(dir_ + "/memory.stat"));
    for (std::string k, value; in >> k >> value;) {
      if (k == key) return std::stoull(value);
    }
    return std::nullopt;
  }
  // The processes the kernel killed in the group for want of memory.
  int OomKills() const {
    std::istringstream in(testsupport::ReadFile(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control")));
    for (std::string key, value; in >> key >> value;) {
      if (key == "oom_kill") return std::stoi(value);
    }
    return 0;
  }

 private:
  bool Make() {
    if (::mkdir(dir_.c_str(), 0755) != 0) return false;
    made_ = true;
    return true;
  }
  bool Put(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value;
    out.close();
    return static_cast<bool>(out);
  }

  std::string dir_;
  std::string failure_;
  std::uint64_t limit_;
  bool made_ = false;
  bool v2_ = false;
};

class ProgramJvmTest : public ::testing::Test {
 protected:
  void SetUp() override { LUM_REQUIRE_PRIVATE_TMP(); }

  Jvm StartJvm(const std::vector<std::string>& flags, const std::string& tag, const std::string& warm_up = "200",
               bool wait = true) {
    Jvm jvm{std::make_unique<at::Child>(at::java_command(flags, {"serve", warm_up}), jvm_cwd_.path(), logs_.path(),
                                        tag)};
    if (wait) {
      EXPECT_TRUE(jvm->wait_for_out("hot done")) << jvm->err();
    }
    return jvm;
  }
  std::unique_ptr<at::Child> Start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv = {injector_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<at::Child>(argv, work_.path(), logs_.path(), tag);
  }
  // jcmd without a perf-data file of its own, so that no monitoring
  // injector takes it for a JVM to attach.
  at::RunResult Jcmd(const Jvm& jvm, const std::string& command) {
    return at::run_program({at::jcmd_path(), "-J-XX:-UsePerfData", jvm.pid(), command}, work_.path(), logs_.path(),
                           "jcmd");
  }

  testsupport::TempDir jvm_cwd_{"injector-jvm-cwd"};
  testsupport::TempDir logs_{"injector-jvm-logs"};
  testsupport::TempDir work_{"injector-jvm-work"};
};

TEST_F(ProgramJvmTest, OneJvmByPidRunsTheAgentUntilCtrlC) {
  // No warm-up: the methods the JVM compiles after the attach enlarge the file.
  auto jvm = StartJvm({}, "jvm", "0");
  const std::string p = jvm.pid();
  work_.Write("ua.jsonl", "earlier\n");
  auto injector = Start({"-a", at::agent_path(), "-p", p, "-o", "out/jit", "--user-actions-file", "ua.jsonl"}, "one");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 30s)) << injector->err();

  const std::string dump = fs::canonical(work_.Join("out/jit")).string() + "/jit-" + p + ".dump";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dump) && fs::file_size(dump) >= 40; }, 10s));
  const std::string head = testsupport::ReadFile(dump).substr(0, 4);
  EXPECT_EQ(head, std::string("\x44\x54\x69\x4A", 4));
  const auto before = fs::file_size(dump);
  jvm->write_line("spin 500");
  ASSERT_TRUE(jvm->wait_for_out("spun"));
  EXPECT_TRUE(WaitFor([&] { return fs::file_size(dump) > before; }, 10s)) << before;
  EXPECT_TRUE(no_attach_trigger_in(jvm_cwd_.path()));
  EXPECT_TRUE(no_attach_trigger_in("/tmp"));

  // Parked, with the agent kept alive past its watchdog's 1.5 s.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Running(injector->pid()));
  EXPECT_TRUE(at::process_has_open(jvm->pid(), dump));

  // The JVM's own arguments, as the agent properties give them.
  const auto props = Jcmd(jvm, "VM.command_line");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(props.out, m, std::regex("jvm_args: ([^\n]*)"))) << props.out;
  const std::string args = trim_white_space(m[1].str());
  const auto lines = testing::lines_of(testsupport::ReadFile(work_.Join("ua.jsonl")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier");
  std::smatch t;
  ASSERT_TRUE(std::regex_search(lines[1], t, std::regex(R"re(^\{"timestamp":"([0-9T:.\-]+Z)")re"))) << lines[1];
  const std::string ts = t[1].str();
  EXPECT_EQ(lines[1], R"({"timestamp":")" + ts + R"(","code":"MustAddPreserveFramePointerOption","payload":{"pid":)" +
                          p + R"(,"must_add":"-XX:+PreserveFramePointer","actual_jvm_args":")" + args + R"("}})");
  EXPECT_EQ(lines[2], R"({"timestamp":")" + ts + R"(","code":"ShouldAddEnableDynamicAgentLoading","payload":{"pid":)" +
                          p + R"(,"should_add":"-XX:+EnableDynamicAgentLoading","actual_jvm_args":")" + args +
                          R"("}})");

  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(30s), 0);
  EXPECT_EQ(injector->out(), "Attaching to JVM with pid " + p + "\n" +
                                 "Successfully attached to JVM with pid " + p + "\n" +
                                 "\n" +
                                 "Received Ctrl+C, shutting down all VMs...\n" +
                                 "Sending shutdown message to VM with pid " + p + "\n" +
                                 "Detaching from JVM and stopping keep-alive thread\n");
  EXPECT_EQ(injector->err(), "");
  EXPECT_TRUE(WaitFor([&] { return !at::process_has_open(jvm->pid(), dump); }, 10s));
  EXPECT_TRUE(Running(jvm->pid()));
  const auto version = Jcmd(jvm, "VM.version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("JDK"), std::string::npos) << version.out;
}

// The agent refuses its jitdump folder, being open to all: the injector
// takes the agent's word for it, says why and ends with 1, and does not
// claim the JVM attached. The JVM runs on.
TEST_F(ProgramJvmTest, AnAgentThatCannotOpenItsJitdumpFileFailsTheAttach) {
  auto jvm = StartJvm({}, "refused");
  const std::string p = jvm.pid();
  const std::string jit = work_.Mkdir("jit");
  ASSERT_EQ(::chmod(jit.c_str(), 0777), 0);
  auto injector = Start({"-a", at::agent_path(), "-p", p, "-o", "jit"}, "refused-injector");
  EXPECT_EQ(injector->wait(60s), 1) << injector->err();
  const std::string dump = fs::canonical(jit).string() + "/jit-" + p + ".dump";
  EXPECT_EQ(injector->out(),
            "Attaching to JVM with pid " + p + "\n" + "Detaching from JVM and stopping keep-alive thread\n");
  EXPECT_EQ(injector->err(), "Failed to handle JVM with pid " + p +
                                 ": failed to start requested capture paths: .so agent capture failed: the agent did "
                                 "not start: Error opening jitdump file " + dump +
                                 ": refusing a jitdump directory that everyone may write to\n");
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_TRUE(Running(jvm->pid()));
  // Once the folder is fit, the same JVM takes the agent.
  ASSERT_EQ(::chmod(jit.c_str(), 0755), 0);
  auto again = Start({"-a", at::agent_path(), "-p", p, "-o", "jit"}, "fit");
  ASSERT_TRUE(again->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 30s)) << again->err();
  EXPECT_TRUE(fs::exists(dump));
  ASSERT_EQ(::kill(again->pid(), SIGINT), 0);
  EXPECT_EQ(again->wait(30s), 0) << again->err();
  EXPECT_EQ(again->err(), "");
}

TEST_F(ProgramJvmTest, AJvmWithBothFlagsGetsAnEmptyUserActionsFile) {
  auto jvm = StartJvm({"-XX:+PreserveFramePointer", "-XX:+EnableDynamicAgentLoading"}, "flags");
  const std::string p = jvm.pid();
  auto injector = Start({"-a", at::agent_path(), "-p", p, "--user-actions-file", "ua.jsonl"}, "flags");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 30s)) << injector->err();
  EXPECT_TRUE(fs::exists(work_.Join("ua.jsonl")));
  EXPECT_EQ(testsupport::ReadFile(work_.Join("ua.jsonl")), "");
  EXPECT_TRUE(fs::exists(work_.Join("jit-" + p + ".dump")));
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(30s), 0);
  EXPECT_EQ(injector->err(), "");
}

// In a folder open to all, another user plants the user-actions file before
// the root injector gets to it: their own file, or a FIFO. The injector
// writes none of the JVM's arguments into it, never waits on it, and the
// capture goes on.
TEST_F(ProgramJvmTest, AUserActionsFilePlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant the file as another user";
  ASSERT_EQ(::chmod(work_.path().c_str(), 0711), 0);
  const std::string shared = work_.Mkdir("shared");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> plant;  // run as the other user
    std::string error;
  };
  const std::vector<Case> cases = {
      {"their file",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
       },
       "the file belongs to another user"},
      {"their fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; },
       "No such device or address (os error 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = shared + "/ua-" + std::to_string(&c - cases.data()) + ".jsonl";
    ASSERT_TRUE(testsupport::RunUnprivileged([&] { return c.plant(path); }));
    auto jvm = StartJvm({}, "planted");
    const std::string p = jvm.pid();
    auto injector = Start({"-a", at::agent_path(), "-p", p, "--user-actions-file", path}, "planted");
    ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 60s)) << injector->err();
    EXPECT_EQ(injector->err(), "problem occurred writing user actions could not open user actions file '" + path +
                                   "' due to " + c.error + "\n");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 0);
    }
    ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
    EXPECT_EQ(injector->wait(30s), 0);
  }
}

TEST_F(ProgramJvmTest, FlightRecordingRoundTripThroughTheProgram) {
  auto jvm = StartJvm({}, "jfr");
  const std::string p = jvm.pid();
  const std::string real = fs::canonical(work_.Mkdir("recordings")).string();
  fs::create_directory_symlink(real, work_.Join("rec"));
  auto injector =
      Start({"--jfr-output-dir", " rec ", "--jfr-name", "r", "--jfr-settings", "default", "-p", p}, "jfr");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 30s)) << injector->err();
  const auto running = Jcmd(jvm, "JFR.check");
  EXPECT_NE(running.out.find("name=r"), std::string::npos) << running.out;
  jvm->write_line("spin 1500");
  ASSERT_TRUE(jvm->wait_for_out("spun"));

  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(60s), 0);
  const std::string out = injector->out();
  EXPECT_NE(out.find("Sending JFR dump and stop commands to VM with pid " + p + "\n"), std::string::npos) << out;
  // The directory stored at the start, not the command line's text.
  EXPECT_NE(out.find("Sending JFR command to JVM with pid " + p + ": JFR.dump name=r filename=" + real + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Sending JFR command to JVM with pid " + p + ": JFR.stop name=r\n"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, "Detaching from JVM and stopping keep-alive thread\n"), 1);
  EXPECT_EQ(injector->err(), "");
  std::vector<fs::path> recordings;
  for (const auto& e : fs::directory_iterator(real)) {
    if (e.path().extension() == ".jfr") recordings.push_back(e.path());
  }
  ASSERT_EQ(recordings.size(), 1u);
  const auto stopped = Jcmd(jvm, "JFR.check");
  EXPECT_EQ(stopped.out.find("name=r"), std::string::npos) << stopped.out;

  const auto converted = at::run_program(
      {injector_program(), "--jfr-input-dir", real, "--jfr-parquet-output-dir", "o"}, work_.path(), logs_.path(),
      "convert");
  EXPECT_EQ(converted.status, 0) << converted.err;
  EXPECT_NE(converted.out.find("Parsed all 1 JFR recording(s)\n"), std::string::npos) << converted.out;
  EXPECT_NE(converted.out.find("Wrote parquet output to o\n"), std::string::npos) << converted.out;

  const fs::path o = work_.Join("o");
  using testing::query_lines;
  using testing::table_source;
  EXPECT_EQ(query_lines("SELECT jvm_pid FROM " + table_source(o, "jfr_recordings")),
            std::vector<std::string>{p});
  // The samples of the JVM's main thread name one of its threads.
  const auto samples = query_lines("SELECT DISTINCT sampled_thread_os_thread_id FROM " +
                                   table_source(o, "jfr_execution_sample") +
                                   " WHERE sampled_thread_java_name = 'main'");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(fs::exists("/proc/" + p + "/task/" + samples[0])) << samples[0];
  const auto count = query_lines("SELECT count(*) FROM " + table_source(o, "jfr_execution_sample"));
  ASSERT_EQ(count.size(), 1u);
  EXPECT_GE(std::stoll(count[0]), 10);
}

TEST_F(ProgramJvmTest, TheShutdownOfAJvmThatHasGoneReportsAndStillEndsWithZero) {
  auto jvm = StartJvm({}, "gone");
  const std::string p = jvm.pid();
  work_.Mkdir("rec");
  auto injector = Start({"-a", at::agent_path(), "--jfr-output-dir", "rec", "--jfr-name", "r", "--jfr-settings",
                         "default", "-p", p},
                        "gone");
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + p + "\n", 30s)) << injector->err();
  jvm.stop();
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(60s), 0);
  const std::string out = injector->out();
  const std::string shutdown = out.substr(out.find("\nReceived Ctrl+C"));
  EXPECT_EQ(occurrences(shutdown, "Sending shutdown message to VM with pid " + p + "\n"), 1) << out;
  EXPECT_EQ(occurrences(shutdown, "Sending JFR dump and stop commands to VM with pid " + p + "\n"), 1) << out;
  EXPECT_TRUE(shutdown.ends_with("Detaching from JVM and stopping keep-alive thread\n")) << out;
  const auto err = testing::lines_of(injector->err());
  ASSERT_EQ(err.size(), 2u) << injector->err();
  EXPECT_EQ(err[0].rfind("Failed to dump JFR recording for pid " + p + ": JFR command failed for pid " + p + ": ", 0),
            0u)
      << err[0];
  EXPECT_EQ(err[1].rfind("Failed to stop JFR recording for pid " + p + ": JFR command failed for pid " + p + ": ", 0),
            0u)
      << err[1];
}

TEST_F(ProgramJvmTest, MonitoringTakesNewJvmsAndWithAttachAllTheRunningOnes) {
  auto running = StartJvm({}, "running");
  const std::string r = running.pid();
  {
    auto injector = Start({"-a", at::agent_path(), "-o", "jit"}, "monitor");
    ASSERT_TRUE(injector->wait_for_out("Monitoring for new JVMs to attach the .so agent\n", 20s)) << injector->err();
    std::this_thread::sleep_for(1500ms);
    auto fresh = StartJvm({}, "fresh", "0", false);
    const std::string f = fresh.pid();
    // The injector sees a new JVM once its perf-data file is there.
    const std::string perf_file = "/tmp/hsperfdata_" + std::string(::getpwuid(::geteuid())->pw_name) + "/" + f;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(perf_file); }, 20s)) << fresh->err();
    ASSERT_TRUE(injector->wait_for_out("Found new JVM with pid " + f + "\n", 20s)) << injector->out();
    ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + f + "\n", 20s)) << injector->err();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(injector->out().find("pid " + r + "\n"), std::string::npos) << injector->out();
    EXPECT_TRUE(fs::exists(fs::canonical(work_.Join("jit")).string() + "/jit-" + f + ".dump"));
    ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
    EXPECT_EQ(injector->wait(30s), 0);
    EXPECT_NE(injector->out().find("Sending shutdown message to VM with pid " + f + "\n"), std::string::npos);
    fresh.stop();
  }
  work_.Mkdir("rec");
  auto injector = Start({"--attach-all", "--jfr-output-dir", "rec", "--jfr-name", "all", "--jfr-settings", "default"},
                        "all");
  ASSERT_TRUE(injector->wait_for_out("Monitoring JVMs for JFR capture\n", 20s)) << injector->err();
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + r + "\n", 20s)) << injector->err();
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(60s), 0);
  EXPECT_NE(injector->out().find("Sending JFR dump and stop commands to VM with pid " + r + "\n"), std::string::npos);
  EXPECT_EQ(injector->err(), "");
}

// Two processes of another user pass for JVMs: one floods every answer, the
// other answers the recording check and then drips its answers to the dump
// and the stop a byte at a time. The root injector keeps its memory, still
// takes a well-behaved JVM started after them, and on Ctrl+C dumps and
// stops that JVM's recording and ends, whatever the dripping one does.
TEST_F(ProgramJvmTest, HostileJvmsOfAnotherUserNeitherExhaustNorStallTheInjector) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hostile JVMs as another user";
  MemoryGroup group("lumetra-injector-hostile-" + std::to_string(::getpid()), std::uint64_t{768} << 20);
  if (!group.failure().empty()) GTEST_SKIP() << group.failure();
  work_.Mkdir("rec");
  const std::string rec = fs::canonical(work_.Join("rec")).string();
  auto injector = Start({"--jfr-output-dir", "rec", "--jfr-name", "r", "--jfr-settings", "default"}, "hostile");
  ASSERT_TRUE(group.Add(injector->pid())) << std::strerror(errno);
  ASSERT_TRUE(injector->wait_for_out("Monitoring JVMs for JFR capture\n", 20s)) << injector->err();

  using testing::HostileJvmProcess;
  using testing::Request;
  HostileJvmProcess flood("nobody", [](const Request&) { return testing::Flood(); });
  HostileJvmProcess drip("nobody", [](const Request& r) {
    if (r.command == "jcmd" && r.args[0] == "JFR.check") return testing::Text("0\nRecording 1: name=r (running)\n");
    return testing::Drip();
  });
  ASSERT_GT(flood.pid(), 0);
  ASSERT_GT(drip.pid(), 0);
  const std::string f = std::to_string(flood.pid()), d = std::to_string(drip.pid());
  auto jvm = StartJvm({}, "well-behaved");
  const std::string j = jvm.pid();

  // Generous bounds: past them the injector is hung, not slow.
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + j + "\n", 90s))
      << injector->out() << injector->err();
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + d + "\n", 90s)) << injector->out();
  ASSERT_TRUE(injector->wait_for_err("Failed to handle JVM with pid " + f +
                                         ": failed to start requested capture paths: JFR capture failed: the JVM's "
                                         "output is longer than " + std::to_string(kMaxAttachOutput) + " bytes\n",
                                     90s))
      << injector->err();
  // The flooding JVM is tried again after every scan.
  ASSERT_TRUE(injector->wait_for_out("Found new JVM with pid " + f + "\n", 30s, 3)) << injector->out();

  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  // The well-behaved JVM is not kept waiting behind the dripping one, whose
  // dump alone has 30 s to fail.
  ASSERT_TRUE(injector->wait_for_out("Sending JFR command to JVM with pid " + j + ": JFR.stop name=r\n", 180s))
      << injector->out();
  EXPECT_EQ(injector->err().find("Failed to dump JFR recording for pid " + d), std::string::npos) << injector->err();
  EXPECT_EQ(injector->wait(180s), 0) << "-1: still running minutes after Ctrl+C\n" << injector->err();
  const std::string out = injector->out(), err = injector->err();
  EXPECT_NE(out.find("Sending JFR command to JVM with pid " + j + ": JFR.dump name=r filename=" + rec + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Sending JFR command to JVM with pid " + j + ": JFR.stop name=r\n"), std::string::npos) << out;
  EXPECT_EQ(err.find("JFR recording for pid " + j + ":"), std::string::npos) << err;
  const std::string timed_out = "Resource temporarily unavailable (os error 11)\n";
  EXPECT_NE(err.find("Failed to dump JFR recording for pid " + d + ": JFR command failed for pid " + d + ": " +
                     timed_out),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to stop JFR recording for pid " + d + ": JFR command failed for pid " + d + ": " +
                     timed_out),
            std::string::npos)
      << err;
  bool dumped = false;
  for (const auto& e : fs::directory_iterator(rec)) dumped = dumped || e.path().extension() == ".jfr";
  EXPECT_TRUE(dumped);
  EXPECT_EQ(group.OomKills(), 0);
  EXPECT_LT(group.Peak(), group.limit());
  std::cout << "injector memory peak: " << (group.Peak() >> 20) << " MiB\n";
}

// Twenty processes of one user pass for JVMs, found before a real JVM of
// another user, and drip every answer so that each attach takes its whole
// time-out and fails. Served in pid order and tried again at every scan,
// they would take every freed place for good; served in turn, with places
// shared between owners, the real JVM is attached as if they were not there.
TEST_F(ProgramJvmTest, DrippingJvmsOfOneUserDoNotKeepAnotherUsersJvmFromBeingAttached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hostile JVMs as another user";
  work_.Mkdir("rec");
  auto injector = Start({"--jfr-output-dir", "rec", "--jfr-name", "r", "--jfr-settings", "default"}, "fair");
  ASSERT_TRUE(injector->wait_for_out("Monitoring JVMs for JFR capture\n", 20s)) << injector->err();
  std::vector<std::unique_ptr<testing::HostileJvmProcess>> fakes;
  for (int i = 0; i < 20; ++i) {
    fakes.push_back(std::make_unique<testing::HostileJvmProcess>("nobody", [](const testing::Request&) {
      return testing::Drip();
    }));
    ASSERT_GT(fakes.back()->pid(), 0);
  }
  // The fakes are all being tried before the JVM starts.
  ASSERT_TRUE(injector->wait_for_out("Found new JVM with pid " + std::to_string(fakes.back()->pid()) + "\n", 60s))
      << injector->out();
  auto jvm = StartJvm({}, "fair-jvm");
  const std::string j = jvm.pid();
  // Generous: past it the JVM is kept out, not slow.
  ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + j + "\n", 90s))
      << injector->out() << injector->err();
  // The fakes are still tried, in turn.
  for (const auto& fake : fakes) {
    EXPECT_NE(injector->out().find("Found new JVM with pid " + std::to_string(fake->pid()) + "\n"), std::string::npos);
  }
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(60s), 0) << injector->err();
  EXPECT_NE(injector->out().find("Sending JFR command to JVM with pid " + j + ": JFR.stop name=r\n"),
            std::string::npos)
      << injector->out();
}

// Processes of another user pass for JVMs whose agent loads, and answer
// every command, each "ACK" too, with the longest output allowed. However
// many are captured, the injector keeps them alive from one thread and
// keeps none of those answers: its threads stay fewer than the JVMs.
TEST_F(ProgramJvmTest, CapturedJvmsShareOneKeepAliveThreadWhateverTheyAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hostile JVMs as another user";
  std::string longest = "0\n";
  while (longest.size() + 1024 <= 2 + kMaxAttachOutput - 1) longest += std::string(1023, 'a') + "\n";
  longest += std::string(2 + kMaxAttachOutput - 1 - longest.size(), 'a');
  std::vector<std::unique_ptr<testing::HostileJvmProcess>> fakes;
  for (int i = 0; i < 24; ++i) {
    fakes.push_back(std::make_unique<testing::HostileJvmProcess>(
        "nobody", [&longest](const testing::Request&) { return testing::Text(longest); }));
    ASSERT_GT(fakes.back()->pid(), 0);
  }
  MemoryGroup group("lumetra-injector-keepalive-" + std::to_string(::getpid()), std::uint64_t{1} << 30);
  const std::string agent = work_.Write("agent.so", "");
  auto injector = Start({"--attach-all", "-a", agent, "-o", "jit"}, "keepalive");
  if (group.failure().empty()) {
    ASSERT_TRUE(group.Add(injector->pid())) << std::strerror(errno);
  }
  for (const auto& fake : fakes) {
    ASSERT_TRUE(injector->wait_for_out("Successfully attached to JVM with pid " + std::to_string(fake->pid()) + "\n",
                                       120s))
        << injector->out() << injector->err();
  }
  std::this_thread::sleep_for(2s);  // a few rounds of "ACK"s, each answered at length
  const auto threads = testing::threads_of(injector->pid());
  std::cout << "injector threads: " << threads.size() << " for " << fakes.size() << " JVMs\n";
  EXPECT_LT(threads.size(), fakes.size());
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(120s), 0) << injector->err();
  for (const auto& fake : fakes) {
    EXPECT_NE(injector->out().find("Sending shutdown message to VM with pid " + std::to_string(fake->pid()) + "\n"),
              std::string::npos);
  }
  if (group.failure().empty()) {
    std::cout << "injector memory peak: " << (group.Peak() >> 20) << " MiB\n";
    EXPECT_EQ(group.OomKills(), 0);
  }
}

// 300 processes of another user pass each for a JVM whose agent loads, and answer every command, each "ACK" too, with the longest
// output allowed. The injector registers 256 of them (one user's share)
// and never the 257th, keeps them alive from its one keep-alive thread
// (its threads: the main one, the Ctrl+C one, the keep-alive one and at
// most 16 attaching), and its memory stays under 256 MiB, its shutdown of
// all of them included (their answers to "SHUTDOWN" are not kept).
TEST_F(ProgramJvmTest, ThreeHundredFakeJvmsOfOneUserStayWithinTheInjectorsBounds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the hostile JVMs as another user";
  constexpr std::size_t kFakes = 300, kShare = 256, kThreadBound = 3 + 16;
  constexpr std::uint64_t kMemoryBound = std::uint64_t{256} << 20;
  testing::HostileJvmProcesses fakes("nobody", kFakes,
                                   [](const testing::Request&) { return testing::Sized("0", kMaxAttachOutput - 1); });
  ASSERT_EQ(fakes.pids().size(), kFakes);
  MemoryGroup group("lumetra-injector-share-" + std::to_string(::getpid()), std::uint64_t{1} << 30);
  const std::string agent = work_.Write("agent.so", "");
  // Under AddressSanitizer, freed memory is held back (up to 256 MiB by
  // default) to catch later uses: a small quarantine keeps that out of
  // the measure of what the injector itself holds. Other builds ignore it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto injector = std::make_unique<at::Child>(
      std::vector<std::string>{"/usr/bin/env",
                               "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=8",
                               injector_program(), "--attach-all", "-a", agent, "-o", "jit"},
      work_.path(), logs_.path(), "share");
  if (group.failure().empty()) {
    ASSERT_TRUE(group.Add(injector->pid())) << std::strerror(errno);
  }
  const std::string attached = "Successfully attached to JVM with pid ";
  std::size_t most_threads = 0;
  const auto sample_threads = [&] { most_threads = std::max(most_threads, testing::threads_of(injector->pid()).size()); };
  // Generous: one user's JVMs are taken 4 at a time, each answer at length.
  ASSERT_TRUE(WaitFor(
      [&] {
        sample_threads();
        return static_cast<std::size_t>(occurrences(injector->out(), attached)) >= kShare;
      },
      600s))
      << occurrences(injector->out(), attached) << " attached\n" << injector->err();
  // Scans go on, the share stays full: the others wait.
  for (int i = 0; i < 8; ++i) {
    sample_threads();
    std::this_thread::sleep_for(500ms);
  }
  const std::string out = injector->out();
  EXPECT_EQ(static_cast<std::size_t>(occurrences(out, attached)), kShare);
  std::size_t registered = 0;
  for (std::int32_t pid : fakes.pids()) {
    registered += out.find(attached + std::to_string(pid) + "\n") != std::string::npos;
  }
  EXPECT_EQ(registered, kShare);
  // A JVM the registry refused says why.
  std::istringstream err(injector->err());
  for (std::string line; std::getline(err, line);) {
    EXPECT_NE(line.find(": the injector captures 256 JVMs of user 65534 already"), std::string::npos) << line;
  }
  std::cout << "injector threads: at most " << most_threads << " for " << kShare << " JVMs\n";
  if (group.failure().empty()) {
    for (const char* kind : {"anon", "file", "sock", "rss", "cache"}) {
      if (const auto used = group.Stat(kind)) std::cout << "injector memory " << kind << ": " << (*used >> 20) << " MiB\n";
    }
  }
  EXPECT_LE(most_threads, kThreadBound);
  ASSERT_EQ(::kill(injector->pid(), SIGINT), 0);
  EXPECT_EQ(injector->wait(300s), 0) << injector->err();
  EXPECT_EQ(static_cast<std::size_t>(occurrences(injector->out(), "Sending shutdown message to VM with pid ")), kShare);
  if (group.failure().empty()) {
    std::cout << "injector memory peak: " << (group.Peak() >> 20) << " MiB\n";
    EXPECT_EQ(group.OomKills(), 0);
    EXPECT_LT(group.Peak(), kMemoryBound);
  } else {
    std::cout << "no memory group: " << group.failure() << "\n";
  }
}

// Recordings whose owner makes them claim memory: a sparse file of 3 GiB
// that one chunk spans (some bytes on disk), and a chunk whose pools hold
// millions of entries of a class without fields (each its index alone).
// The converter refuses both, naming each file, converts the sound one
// beside them, and stays well inside a memory group smaller than either
// claim.
TEST_F(ProgramJvmTest, RecordingsThatClaimMemoryAreRefusedWithinAMemoryGroup) {
  MemoryGroup group("lumetra-injector-jfr-" + std::to_string(::getpid()), std::uint64_t{512} << 20);
  if (!group.failure().empty()) GTEST_SKIP() << group.failure();
  namespace jt = jfr::testing;
  const fs::path in = work_.Mkdir("in");
  const std::uint64_t sparse_size = std::uint64_t{3} << 30;
  {
    jt::ChunkBuilder b;
    b.set_classes(jt::primitive_classes());
    b.set_declared_size(static_cast<std::int64_t>(sparse_size));
    const auto head = b.build();
    const int fd = ::open((in / "a-sparse.jfr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sparse_size)), 0);
    ::close(fd);
  }
  std::size_t pooled_size = 0;
  {
    jt::ChunkBuilder b(true);
    auto classes = jt::primitive_classes();
    classes.push_back({300, "test.Empty", {}, {}});
    b.set_classes(classes);
    jt::ChunkBuilder::Pool pool{300, {}};
    pool.entries.reserve(3'000'000);
    for (std::int64_t i = 0; i < 3'000'000; ++i) pool.entries.push_back({i, {}});
    b.add_checkpoint({std::move(pool)});
    const auto bytes = b.build();
    pooled_size = bytes.size();
    std::ofstream(in / "b-pools.jfr", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
  }
  {
    jt::ChunkBuilder b;
    b.set_classes(jt::primitive_classes());
    const auto bytes = b.build();
    std::ofstream(in / "c-sound.jfr", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
  }
  auto injector = Start({"--jfr-input-dir", in.string(), "--jfr-parquet-output-dir", work_.Join("pq")}, "claims");
  ASSERT_TRUE(group.Add(injector->pid())) << std::strerror(errno);
  EXPECT_EQ(injector->wait(120s), 0) << injector->err();
  const std::string err = injector->err();
  // The line about `file` (the files are taken in the listing's order).
  const auto line_of = [&err](const fs::path& file) {
    const std::string start = "Failed to parse JFR recording " + file.string() + " (recording_id=";
    const auto at = err.find(start);
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  EXPECT_NE(line_of(in / "a-sparse.jfr")
                .find("): Failed to deserialize: the chunk at offset 0 takes " + std::to_string(sparse_size) +
                      " bytes of the file"),
            std::string::npos)
      << err;
  EXPECT_NE(line_of(in / "b-pools.jfr")
                .find("): Failed to deserialize: the chunk's constant pools declare more than " +
                      std::to_string(pooled_size / jfr::kChunkBytesPerPoolEntry) + " entries"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Parsed 1 of 3 JFR recording(s); 2 recording(s) failed\n"), std::string::npos) << err;
  EXPECT_EQ(group.OomKills(), 0);
  std::cout << "converter memory peak: " << (group.Peak() >> 20) << " MiB\n";
}

}  // namespace
}  // namespace lumetra::injector
