// A run killed with SIGKILL at random moments while it retrieves files: after
// recovery every manifest entry names a complete file, none is pending and no
// temporary file is left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "quarv-engine/recipe/transfer/transfer_testsupport.h"
#include "quarv-engine/recovery/recovery.h"

extern char** environ;

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one program with its stdout on a pipe and owns both the process and the read end. Output
// gathers in got_ across WaitLine calls, and destruction kills the process, so a test that stops
// at a failed assertion leaves no child running.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    // Both pipe ends close on exec, so the child keeps only the copy that dup2 puts on its stdout.
    // The parent then closes its own write end; while that stayed open, a read would never see end
    // of file after the child's death.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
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
  // Gives the first finished line that starts with `prefix`, or an empty string on timeout, end of
  // output or a read error. The whole of got_ is searched each time, so a line found once is found
  // again by a later call.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream lines(got_);
      // getline also returns an unfinished tail, such as "run /tm" when a read ended in the middle
      // of a path. Looking for the line with its newline rejects that tail until the rest has
      // arrived.
      for (std::string l; std::getline(lines, l);)
        if (l.rfind(prefix, 0) == 0 && got_.find(l + "\n") != std::string::npos) return l;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      struct pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting for the process means it is gone before the caller looks at its files. Setting pid_
    // to -1 makes the destructor's second Kill do nothing.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string got_;
};

TEST(TransferCrash, KilledRunsLeaveOnlyCompleteRecordedFiles) {
  std::mt19937 rng(std::random_device{}());
  int killedMidway = 0;
  // A kill that came after the last file arrived tests nothing: the next
  // rounds kill sooner, and rounds go on (up to 12) until one came midway.
  int killWithinMs = 1500;
  // At least four rounds run. When files arrive too fast the kill window halves each time, 1500 to
  // 750 to 375 ms, and never falls below 1.
  for (int round = 0; round < 12 && (round < 4 || killedMidway == 0); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child({TRANSFER_CRASH_CHILD, std::to_string(24 << 20), "200"});
    std::string line = child.WaitLine("run ", 120s);
    ASSERT_FALSE(line.empty());
    std::istringstream parts(line.substr(4));
    std::string runDir, runDir2, targetDir;
    parts >> runDir >> runDir2 >> targetDir;
    // The child dies without running destructors, so its temporary tree stays behind. The target
    // directory's parent is the root of that tree, which the round removes at its end.
    const fs::path root = fs::path(targetDir).parent_path();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, killWithinMs)(rng)));
    child.Kill();
    // The large file is queued first and the small file 199 last. If either is absent, the kill
    // came before everything had arrived.
    if (!fs::exists(fs::path(runDir) / "out/big.bin") || !fs::exists(fs::path(runDir) / "out/s/199")) {
      ++killedMidway;
    } else {
      killWithinMs = std::max(1, killWithinMs / 2);
    }
    auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(fs::path(runDir).parent_path().string(), {});
    ASSERT_TRUE(runs.ok());
    ASSERT_EQ(recovery::NewRecoveryManager(recovery::RecoveryDeps{*runs})->Run(Context::Background()), nullptr);
    (void)recovery::RemoveTransferLeftovers(runDir);
    auto entries = testing::ManifestEntries(runDir);
    for (const auto& [path, e] : entries) {
      EXPECT_FALSE(e.value("pending", false)) << path;
      if (path.rfind("out/", 0) != 0) continue;
      const fs::path local = fs::path(runDir) / path;
      ASSERT_TRUE(fs::exists(local)) << path;
      // Dropping the four characters of "out/" gives the source name: "out/s/7" is compared with
      // "s/7" under the target directory.
      EXPECT_EQ(testing::ReadFile(local), testing::ReadFile(fs::path(targetDir) / path.substr(4))) << path;
    }
    for (const auto& e : fs::recursive_directory_iterator(runDir)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind(".tmp-", 0), std::string::npos) << e.path();
      // Nor a temporary file under the writers' shared names.
      EXPECT_FALSE(name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) << e.path();
    }
    fs::remove_all(root);
  }
  // Kills landed while files were still arriving.
  EXPECT_GT(killedMidway, 0);
}

}  // namespace
}  // namespace lumetra::recipe
