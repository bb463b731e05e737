// A recipe job killed with SIGKILL at random moments while it receives a
// large file from a real quvex-agent into a pending component; recovery
// afterwards must leave a finished, consistent run every time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/recovery/recovery.h"
#include "quarv-engine/testsupport/testsupport.h"

// Starts one agent and one large file, then runs twenty rounds against the same run store. In each
// round a Child process reports its run ID over a pipe, is killed after a random delay and is
// reaped; recovery then runs in the test's own process, and the run's metadata, manifest and
// folder are checked on disk. The kill has to come before the recovery, because a run leased by a
// live job is skipped. The fixture points TMPDIR at a folder of its own, through which TearDown
// finds the agents to stop.
extern char** environ;

namespace lumetra::recovery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the JSON parser rejects with an
// exception, so a missing file fails the test.
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The child job: its output lines, and SIGKILL.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    // Both ends close on exec, while the copy made by dup2 does not carry the flag. The child thus
    // holds the write end as its stdout alone, and once the parent has closed its own copy, the
    // child's death shows up as end of file.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The pointers refer to the strings in args, which live until the spawn has returned; the list
    // must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    Kill();
    ::close(out_);
  }
  // The first line that starts with `prefix`, or "" when the child ended or
  // the time ran out first.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in does not extend the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each pass scans from the start of the kept output, so a line read during an earlier call
      // is still found. Text without its newline is left until the rest arrives: "receiving 12" is
      // not returned as a shortened ID.
      size_t pos = 0;
      while (true) {
        size_t nl = got_.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string line = got_.substr(pos, nl - pos);
        if (line.rfind(prefix, 0) == 0) return line;
        pos = nl + 1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      struct pollfd p {
        out_, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Output() const { return got_; }
  // SIGKILL and reap; true when the child was still running.
  bool Kill() {
    // Guards the destructor's call after an explicit Kill: kill with pid -1 would signal every
    // process the user may signal.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child that had already exited still accepts the signal as a zombie, but its wait status
    // shows a normal exit, so the result is false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string got_;
};

class RecoveryCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty stands for unset when TearDown restores the variable.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    auto p = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner_, &fs_);
    ASSERT_TRUE(p.ok());
    platform_ = *p;
    agent_dir_ = agent::GetAgentPath(tools_.path(), "host", platform_);
    ASSERT_FALSE(agent_dir_.empty());
    fs::create_directories(agent_dir_);
    fs::create_symlink(QUVEX_AGENT_BINARY, agent_dir_ + "/quvex-agent");
    fs::copy_file(LAUNCH_SCRIPT, agent_dir_ + "/verify-and-launch.sh");
  }
  void TearDown() override {
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      // The process ID is what lies between the 12 characters of the prefix and the 5 of the
      // suffix: "quvex-agent_4242.port" has 21 characters, so 4 are taken, giving 4242.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  testsupport::TempDir tools_{"recovery-crash-tools"};
  testsupport::TempDir ports_{"recovery-crash-ports"};
  std::string old_tmpdir_;
  // The platform is built with pointers to the runner and the file system, so both are declared
  // before it and destroyed after it.
  conductor::LocalCommandRunner runner_;
  conductor::genericTargetFilesystem fs_{cdf::HostFileSystem(), cdf::HostFileSystem()};
  conductor::TargetPlatform platform_;
  std::string agent_dir_;
};

TEST_F(RecoveryCrashTest, KilledReceivingJobIsRecoveredEveryTime) {
  auto launched = agent::LaunchAgent(platform_, agent_dir_, "host");
  ASSERT_TRUE(launched.ok()) << launched.error()->Text();
  testsupport::TempDir data{"recovery-crash-data"};
  const std::string remote = data / "capture.bin";
  {
    // The inner scope closes the stream, so the file is complete on disk before a child asks for
    // it. It holds 48 blocks of 1 MiB, filled eight bytes at a time from a fixed seed, so the
    // content is the same in each test run.
    std::ofstream out(remote, std::ios::binary);
    std::mt19937_64 gen(7);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 48; ++i) {
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        uint64_t v = gen();
        std::memcpy(&block[k], &v, 8);
      }
      out << block;
    }
  }
  const std::string recipe = data / "recipe.js";
  std::ofstream(recipe) << "export default {};\n";
  const std::string primary = data / "runs";
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(primary, {});
  ASSERT_TRUE(runs.ok());

  // The kill delays differ between test runs; the trace prints the seed with a failure so that the
  // same delays can be drawn again.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1000);
  int killed_receiving = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child({CRASH_CHILD, primary, recipe, std::to_string(launched->port), launched->token, remote});
    const std::string line = child.WaitLine("receiving ", 60s);
    ASSERT_FALSE(line.empty()) << child.Output();
    // Drops the 10 characters of "receiving " and keeps the run ID.
    const run::RunID id{line.substr(std::string("receiving ").size())};
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    const bool done = child.Output().find("received") != std::string::npos;
    // A child whose transfer is finished is still waiting, so a false result means that the job
    // ended by itself, and its output tells why.
    ASSERT_TRUE(child.Kill()) << child.Output();
    if (!done) ++killed_receiving;

    // A null error says only that the runs could be listed. A run that could not be repaired is
    // merely logged, which is why the files are checked below.
    ASSERT_EQ(NewRecoveryManager(RecoveryDeps{*runs})->Run(Context::Background()), nullptr);
    const std::string dir = (*runs)->GetRunPath(id);
    auto md = nlohmann::json::parse(Read(dir + "/metadata.json"));
    EXPECT_EQ(md["run.result"], "failure_incomplete_run");
    // This is the zero time, which a run keeps until an end time is set.
    EXPECT_NE(md["run.end_time"], "0001-01-01T00:00:00Z");
    auto manifest = nlohmann::json::parse(Read(dir + "/manifest.json"));
    // An entry without the key counts as not pending.
    for (const auto& e : manifest["entries"]) EXPECT_FALSE(e.value("pending", false)) << e.dump();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // rfind with position 0 matches at the start of the name alone, so 0 means a leftover
      // temporary file and any other name gives npos.
      EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
    }
  }
  // Most kills land in the middle of the transfer.
  EXPECT_GT(killed_receiving, 0);
}

}  // namespace
}  // namespace lumetra::recovery
