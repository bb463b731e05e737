// The quvex-agent program, run as a real process.

#include "tessan-agent/cmd/cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessan-agent/process/supervision/cgroup.h"
#include "tessan-agent/process/supervision/controllerlog.h"
#include "tessan-agent/process/supervision/supervision_test_util.h"

namespace lumetra::agentcmd {
namespace {

using namespace std::chrono_literals;
using process::testing::GoneWithin;
using process::testing::ReadAll;
using process::testing::Start;

constexpr const char* kAgent = QUVEX_AGENT_BINARY;
constexpr const char* kController = QUVEX_AGENT_GC_BINARY;

class AgentProgram : public ::testing::Test {
 protected:
  std::string dir_ = [] {
    char tmpl[] = "/tmp/lumetra-agentcmd-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  ~AgentProgram() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("quvex-agent_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
        out.push_back(e.path().string());
      }
    }
    return out;
  }
};

// `start-group-controller` behaves the same in the agent and in the
// controller program that the process manager runs in its place.
class ControllerProgram : public AgentProgram, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(BothPrograms, ControllerProgram, ::testing::Values(kAgent, kController),
                         [](const auto& info) { return info.index == 0 ? "Agent" : "ControllerProgram"; });

TEST_P(ControllerProgram, ControllerExitCodeIsTheChildsAndNothingIsPrinted) {
  struct Case {
    std::string script;
    int status;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", 137}}) {
    SCOPED_TRACE(c.script);
    auto r = Start({GetParam(), "start-group-controller", "--wait-for-child", "--", "sh", "-c", c.script}, dir_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Wait(), c.status);
    EXPECT_EQ(r->Out(), "");
    EXPECT_EQ(r->Err(), "");
  }
  // Without --log-fd the controller logs to a file in its working directory.
  auto files = LogFiles();
  ASSERT_FALSE(files.empty());
  std::string log;
  for (const auto& f : files) log += process::testing::Slurp(f);
  EXPECT_NE(log.find("Spawned process: [sh -c exit 3]"), std::string::npos) << log;
}

TEST_P(ControllerProgram, NoCommandAfterTheSeparator) {
  auto r = Start({GetParam(), "start-group-controller", "--wait-for-child", "--"}, dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wait(), 1);
  EXPECT_EQ(r->Err(), "failed to spawn process: no command provided\n");
  EXPECT_EQ(r->Out(), "");
}

TEST_P(ControllerProgram, SigtermWhileTheChildRuns) {
  int pp[2];
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  auto r = Start({GetParam(), "start-group-controller", "--wait-for-child", "--child-pid-fd=3", "--", "sleep", "100"},
                 dir_, {pp[1]});
  ASSERT_TRUE(r);
  ::close(pp[1]);
  std::string pid_text = ReadAll(pp[0]);
  ::close(pp[0]);
  ASSERT_FALSE(pid_text.empty());
  pid_t child = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_EQ(::kill(r->cmd->Pid(), SIGTERM), 0);
  EXPECT_EQ(r->Wait(), 143);
  EXPECT_TRUE(GoneWithin(child, 5s));
  EXPECT_EQ(r->Err(), "");
}

TEST_P(ControllerProgram, LogDescriptorCarriesJSONAndIsNotInherited) {
  int pp[2], lp[2];
  ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(lp, O_CLOEXEC), 0);
  // The child fails when it inherited either descriptor.
  auto r = Start({GetParam(), "start-group-controller", "--wait-for-child", "--log-fd=4", "--child-pid-fd=3", "--", "sh",
                  "-c", "[ -e /proc/$$/fd/4 ] && exit 9; [ -e /proc/$$/fd/3 ] && exit 8; exit 0"},
                 dir_, {pp[1], lp[1]});
  ASSERT_TRUE(r);
  ::close(pp[1]);
  ::close(lp[1]);
  std::string pid_text = ReadAll(pp[0]);
  ::close(pp[0]);
  std::string log = ReadAll(lp[0]);
  ::close(lp[0]);
  EXPECT_EQ(r->Wait(), 0) << log;
  EXPECT_EQ(r->Err(), "");
  EXPECT_TRUE(LogFiles().empty());
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.back(), '\n');

  std::istringstream lines(log);
  std::string line;
  size_t records = 0, cgroup_warnings = 0;
  // Record numbers of the pid's, the cgroup warning's and the spawn's lines.
  size_t pid_at = 0, cgroup_at = 0, spawned_at = 0;
  while (std::getline(lines, line)) {
    auto rec = nlohmann::json::parse(line);
    ++records;
    ASSERT_TRUE(rec.contains("level") && rec.contains("msg") && rec.contains("time")) << line;
    EXPECT_TRUE(rec["time"].is_string());
    const std::string msg = rec["msg"].get<std::string>();
    if (msg == "cgroup manager not initialized") {
      ++cgroup_warnings;
      cgroup_at = records;
      EXPECT_EQ(rec["level"], "warning");
    }
    if (msg.rfind("writing child pid ", 0) == 0) pid_at = records;
    if (msg.rfind("Spawned process: ", 0) == 0) spawned_at = records;
  }
  EXPECT_GT(records, 2u);
  EXPECT_GT(pid_at, 0u) << log;
  EXPECT_GT(spawned_at, pid_at) << log;
  struct statfs st {};
  bool cgroup2 = ::statfs("/sys/fs/cgroup", &st) == 0 && st.f_type == 0x63677270;
  if (!cgroup2) {
    EXPECT_EQ(cgroup_warnings, 1u) << log;
    // The warning waits until the pid is on its way, which the start waits for.
    EXPECT_GT(cgroup_at, pid_at) << log;
    EXPECT_LT(cgroup_at, spawned_at) << log;
  }
}

// The agent's side of the diagnostics pipe re-logs what a real controller writes.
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

TEST_P(ControllerProgram, ControllerDiagnosticsAreReloggedWithTheControllersPid) {
  auto hook = std::make_shared<Recorder>();
  auto log = logging::Logger::Create(std::make_shared<ControllerJSONFormatter>(), logging::Level::Info,
                                     nullptr);
  log->AddHook(hook);
  auto p = process::newControllerLogPipe(log);
  ASSERT_TRUE(p.ok());
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto r = Start({GetParam(), "start-group-controller", "--wait-for-child", "--log-fd=4", "--child-pid-fd=3", "--",
                  "true"},
                 dir_, {devnull, (*p)->writerFd()});
  ::close(devnull);
  ASSERT_TRUE(r);
  (*p)->start(r->cmd->Pid());
  EXPECT_EQ(r->Wait(), 0);
  (*p)->waitDone();
  (*p)->close();
  std::lock_guard<std::mutex> lock(hook->mu);
  ASSERT_FALSE(hook->entries.empty());
  bool spawned = false;
  for (const auto& e : hook->entries) {
    EXPECT_EQ(e.data.at("controller_pid"), r->cmd->Pid());
    EXPECT_TRUE(e.data.at("controller_time").is_string());
    if (e.message == "Spawned process: [true]") spawned = true;
  }
  EXPECT_TRUE(spawned);
}

TEST_F(AgentProgram, RootCommandPrintsItsHelp) {
  for (std::vector<std::string> args : {std::vector<std::string>{kAgent}, std::vector<std::string>{kAgent, "--port", "1"}}) {
    auto r = Start(args, dir_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Wait(), 0);
    EXPECT_NE(r->Out().find("agent on the selected port"), std::string::npos) << r->Out();
    EXPECT_NE(r->Out().find("start-group-controller"), std::string::npos);
  }
  auto r = Start({kAgent, "--no-such-flag"}, dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wait(), 1);
  EXPECT_EQ(r->Err().rfind("Error: ", 0), 0u) << r->Err();
}

TEST(ControllerJSONFormatter, WritesTheThreeKeysAndTheFields) {
  logging::Entry e;
  e.time = std::chrono::system_clock::from_time_t(0);
  e.level = logging::Level::Warn;
  e.message = "hello";
  e.data["pgid"] = 12;
  e.data["msg"] = "clash";
  std::string out;
  ASSERT_FALSE(ControllerJSONFormatter().Format(e, out));
  ASSERT_EQ(out.back(), '\n');
  auto obj = nlohmann::json::parse(out);
  EXPECT_EQ(obj["level"], "warning");
  EXPECT_EQ(obj["msg"], "hello");
  EXPECT_EQ(obj["pgid"], 12);
  EXPECT_EQ(obj["fields.msg"], "clash");
  EXPECT_TRUE(obj["time"].is_string());
}

TEST(ControllerJSONFormatter, TimeIsLocalWithItsZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // Whole seconds: the 0.5 s is not written.
  auto t = std::chrono::system_clock::from_time_t(86400 + 3600 + 61) + std::chrono::milliseconds(500);
  for (const auto& [zone, want] : {std::pair{"UTC0", "1970-01-02T01:01:01Z"},
                                   std::pair{"XST+5:30", "1970-01-01T19:31:01-05:30"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::string out;
    ASSERT_EQ(ControllerJSONFormatter().Format(logging::Entry{t, logging::Level::Info, "m", {}}, out), nullptr);
    EXPECT_EQ(nlohmann::json::parse(out)["time"], want) << zone;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace lumetra::agentcmd
