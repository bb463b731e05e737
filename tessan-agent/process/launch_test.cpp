// Launch commands: validation, affinity lists, environment merge, executable
// lookup, the per-launch temporary directory and starts with CPU affinity.
#include "tessan-agent/process/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::process {
namespace {

namespace fs = std::filesystem;

TEST(ValidateLaunchCommand, FirstViolationDecides) {
  auto with = [](std::function<void(LaunchCommand&)> edit) {
    LaunchCommand lc;
    lc.Command = {"prog", "arg"};
    edit(lc);
    return lc;
  };
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    LaunchCommand lc;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", with([](LaunchCommand&) {}), ""},
      {"only element empty", with([](LaunchCommand& l) { l.Command = {""}; }), "missing executable"},
      {"no elements", with([](LaunchCommand& l) { l.Command.clear(); }), "missing executable"},
      {"NUL in executable", with([&](LaunchCommand& l) { l.Command[0] = nul; }),
       "invalid executable: contains a NUL character"},
      {"NUL in argument 1", with([&](LaunchCommand& l) { l.Command[1] = nul; }),
       "invalid argument: contains a NUL character"},
      {"empty name", with([](LaunchCommand& l) { l.Environment[""] = "v"; }), "invalid environment name: is empty"},
      {"name with =", with([](LaunchCommand& l) { l.Environment["A=B"] = "v"; }),
       "invalid environment name: contains '='"},
      {"NUL in name", with([&](LaunchCommand& l) { l.Environment[nul] = "v"; }),
       "invalid environment name: contains a NUL character"},
      {"NUL in value", with([&](LaunchCommand& l) { l.Environment["A"] = nul; }),
       "invalid environment value: contains a NUL character"},
      {"empty value", with([](LaunchCommand& l) { l.Environment["A"] = ""; }), ""},
      {"temporary variable empty", with([](LaunchCommand& l) { l.TemporaryDirectory = TemporaryDirectory{"", ""}; }),
       "invalid temporary directory environment name: is invalid"},
      {"temporary variable with =",
       with([](LaunchCommand& l) { l.TemporaryDirectory = TemporaryDirectory{"A=B", ""}; }),
       "invalid temporary directory environment name: is invalid"},
      {"temporary parent with NUL",
       with([&](LaunchCommand& l) { l.TemporaryDirectory = TemporaryDirectory{"W", nul}; }),
       "invalid temporary directory parent: contains a NUL character"},
      {"working directory with NUL", with([&](LaunchCommand& l) { l.WorkingDirectory = nul; }),
       "invalid working directory: contains a NUL character"},
      {"missing working directory is not checked here",
       with([](LaunchCommand& l) { l.WorkingDirectory = "/no/such/dir"; }), ""},
  };
  for (const auto& c : cases) {
    Error err = ValidateLaunchCommand(c.lc);
    EXPECT_EQ(errors::TextOf(err), c.want.empty() ? "<nil>" : c.want) << c.name;
  }
  EXPECT_EQ(ValidateLaunchCommand(nullptr), ErrMissingLaunchCommand());
  EXPECT_EQ(ValidateLaunchCommand(with([](LaunchCommand& l) { l.Command = {""}; })), ErrMissingExecutable());
}

std::vector<int> Cpus(const CpuMask& mask) {
  std::vector<int> out;
  for (size_t w = 0; w < mask.size(); ++w) {
    for (int b = 0; b < 64; ++b) {
      if (mask[w] >> b & 1u) out.push_back(static_cast<int>(w * 64) + b);
    }
  }
  return out;
}

TEST(ParseAffinity, ListsRangesAndErrors) {
  struct Case {
    std::vector<std::string> list;
    std::vector<int> cpus;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"0-3,8"}, {0, 1, 2, 3, 8}, ""},
      {{" 2 , 5-6"}, {2, 5, 6}, ""},
      {{"1", "1-2"}, {1, 2}, ""},
      {{"65535"}, {65535}, ""},
      {{"3-"}, {}, "invalid CPU affinity specification"},
      {{"-3"}, {}, "invalid CPU affinity specification"},
      {{"1,,2"}, {}, "invalid CPU affinity specification"},
      {{"1 - 2"}, {}, "invalid CPU affinity specification"},
      {{"1-2-3"}, {}, "invalid CPU affinity specification"},
      {{"x"}, {}, "invalid CPU affinity specification"},
      {{""}, {}, "invalid CPU affinity specification"},
      {{"99999999999999999999"}, {}, "invalid CPU affinity specification"},
      {{"4-2"}, {}, "CPU affinity index is out of range"},
      {{"65536"}, {}, "CPU affinity index is out of range"},
      {{"70000"}, {}, "CPU affinity index is out of range"},
      {{}, {}, "empty CPU affinity specification"},
  };
  for (const auto& c : cases) {
    std::string label = c.list.empty() ? "<empty>" : c.list[0];
    auto mask = parseAffinity(c.list);
    if (c.err.empty()) {
      ASSERT_TRUE(mask.ok()) << label << ": " << errors::TextOf(mask.error());
      EXPECT_EQ(Cpus(*mask), c.cpus) << label;
    } else {
      EXPECT_EQ(errors::TextOf(mask.error()), c.err) << label;
    }
  }
  auto all = parseAffinity({"0-65535"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Cpus(*all).size(), 65536u);
}

TEST(MergeEnvForOS, OverridesKeepPlacesAndNewNamesComeLastSorted) {
  EXPECT_EQ(mergeEnvForOS({"A=1", "B=2", "A=3"}, {{"A", "9"}, {"C", "4"}, {"B2", "5"}}, "linux"),
            (std::vector<std::string>{"A=9", "B=2", "B2=5", "C=4"}));
  // Case matters except on Windows, where the override sorting last wins.
  EXPECT_EQ(mergeEnvForOS({"Path=/x", "=C:=C:\\"}, {{"PATH", "/y"}}, "linux"),
            (std::vector<std::string>{"Path=/x", "=C:=C:\\", "PATH=/y"}));
  EXPECT_EQ(mergeEnvForOS({"Path=/x", "=C:=C:\\", "PATH=/z"}, {{"PATH", "/y"}, {"path", "/w"}}, "windows"),
            (std::vector<std::string>{"path=/w", "=C:=C:\\"}));
  EXPECT_EQ(mergeEnvForOS({"NOEQUALS", "X=1"}, {}, "linux"), (std::vector<std::string>{"NOEQUALS", "X=1"}));
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3"}), (std::vector<std::string>{"B=2", "A=3"}));
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    Executable("bin/tool");
    Executable("other/tool");
    dir.Write("plain/tool", "#!/bin/sh\n");
    ::chmod((dir / "plain/tool").c_str(), 0644);
  }
  void Executable(const std::string& rel) {
    dir.Write(rel, "#!/bin/sh\necho from " + rel + "\n");
    ASSERT_EQ(::chmod((dir / rel).c_str(), 0755), 0);
  }
  testsupport::TempDir dir;
};

TEST_F(Tools, LookPathInEnvironment) {
  auto found = lookPathInEnvironment("tool", {"X=1", "PATH=" + (dir / "bin"), "PATH=/ignored"});
  ASSERT_TRUE(found.ok()) << errors::TextOf(found.error());
  EXPECT_EQ(*found, dir / "bin/tool");

  auto missing = lookPathInEnvironment("tool", {"PATH=" + (dir / "none")});
  EXPECT_EQ(errors::TextOf(missing.error()), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(FailureReasonForError(missing.error()), "not_found");
  EXPECT_EQ(errors::TextOf(lookPathInEnvironment("tool", {}).error()),
            "exec: \"tool\": executable file not found in $PATH");

  // A file that may not be executed is remembered, and the search goes on.
  auto later = lookPathInEnvironment("tool", {"PATH=" + (dir / "plain") + ":" + (dir / "other")});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, dir / "other/tool");
  auto denied = lookPathInEnvironment("tool", {"PATH=" + (dir / "plain")});
  EXPECT_EQ(errors::TextOf(denied.error()), "exec: \"tool\": permission denied");
  EXPECT_EQ(FailureReasonForError(denied.error()), "permission_denied");
}

TEST_F(Tools, RelativePathPiecesAreRefused) {
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto rel = lookPathInEnvironment("tool", {"PATH=bin:" + (dir / "other")});
  fs::current_path(dir / "bin");
  auto empty_piece = lookPathInEnvironment("tool", {"PATH=:" + (dir / "other")});
  auto dot = lookPathInEnvironment("tool", {"PATH=.:" + (dir / "other")});
  fs::current_path(old);
  for (const auto* r : {&rel, &empty_piece, &dot}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(errors::TextOf(r->error()), "exec: \"tool\": cannot run executable found relative to current directory");
    EXPECT_TRUE(errors::Is(r->error(), ErrDot()));
  }
}

// Runs `lc` through the launch steps with standard output into a file, and
// returns that output.
struct Ran {
  Error start_err;
  Error wait_err;
  std::string out;
  std::unique_ptr<launchCommand> launch;
};

Ran RunToFile(const LaunchCommand& lc, const std::string& out_path) {
  Ran r;
  r.launch = newLaunchCommand(lc);
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  r.launch->command->stdout_fd = fd;
  r.start_err = r.launch->start();
  if (!r.start_err) r.wait_err = r.launch->wait();
  ::close(fd);
  r.out = testsupport::ReadFile(out_path);
  return r;
}

std::vector<std::string> ScriptDirs(const std::string& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    if (e.path().filename().string().rfind("quvex-script-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST_F(Tools, OverridingPathIsTheOnlyPlaceSearched) {
  testsupport::ScopedEnv path("PATH", (dir / "other") + ":/usr/bin:/bin");
  LaunchCommand lc;
  lc.Command = {"tool"};
  lc.Environment = {{"PATH", dir / "bin"}};
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_EQ(r.start_err, nullptr) << errors::TextOf(r.start_err);
  EXPECT_EQ(r.wait_err, nullptr);
  EXPECT_EQ(r.out, "from bin/tool\n");
  EXPECT_EQ(r.launch->command->path, dir / "bin/tool");
  EXPECT_EQ(r.launch->command->args, std::vector<std::string>{"tool"});

  lc.Environment = {{"PATH", dir / "none"}};
  Ran missing = RunToFile(lc, dir / "out");
  ASSERT_TRUE(missing.start_err);
  EXPECT_EQ(errors::TextOf(missing.start_err), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(FailureReasonForError(missing.start_err), "not_found");
  EXPECT_EQ(missing.launch->command->Pid(), -1);

  // Without an override the process's own PATH is used.
  lc.Environment.clear();
  Ran own = RunToFile(lc, dir / "out");
  ASSERT_EQ(own.start_err, nullptr);
  EXPECT_EQ(own.out, "from other/tool\n");
}

TEST_F(Tools, FilesThatCannotRunAreClassified) {
  dir.Write("garbage", "\x7f\x01not a program\n");
  ::chmod((dir / "garbage").c_str(), 0755);
  LaunchCommand lc;
  lc.Command = {dir / "garbage"};
  Ran r = RunToFile(lc, dir / "out");
  EXPECT_EQ(FailureReasonForError(r.start_err), "invalid_executable_format") << errors::TextOf(r.start_err);
  lc.Command = {dir / "no-such-program"};
  EXPECT_EQ(FailureReasonForError(RunToFile(lc, dir / "out").start_err), "not_found");
  lc.Command = {"sh", "-c", "exit 3"};
  Ran exit3 = RunToFile(lc, dir / "out");
  ASSERT_EQ(exit3.start_err, nullptr);
  EXPECT_EQ(errors::TextOf(exit3.wait_err), "exit status 3");
  EXPECT_EQ(exit3.launch->command->State()->ExitCode(), 3);
  EXPECT_EQ(FailureReasonForError(exit3.wait_err), "helper_exit_failure");
}

TEST_F(Tools, InheritedEnvironmentGetsPwdOfTheWorkingDirectory) {
  LaunchCommand lc;
  lc.Command = {"sh", "-c", "echo \"$PWD|$(pwd)\""};
  lc.WorkingDirectory = dir / "bin";
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_EQ(r.start_err, nullptr) << errors::TextOf(r.start_err);
  EXPECT_EQ(r.out, (dir / "bin") + "|" + (dir / "bin") + "\n");
}

TEST_F(Tools, TemporaryDirectoryReplacesAnInheritedVariable) {
  testsupport::ScopedEnv work("WORK", "/x");
  std::string parent = dir.Mkdir("parent");
  LaunchCommand lc;
  lc.Command = {"sh", "-c", "env | grep -c '^WORK='; echo \"$WORK\"; stat -c %a \"$WORK\""};
  lc.TemporaryDirectory = TemporaryDirectory{"WORK", parent};
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_EQ(r.start_err, nullptr) << errors::TextOf(r.start_err);
  EXPECT_EQ(r.wait_err, nullptr);
  std::istringstream lines(r.out);
  std::string count, path, mode;
  std::getline(lines, count);
  std::getline(lines, path);
  std::getline(lines, mode);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(fs::path(path).parent_path(), parent);
  EXPECT_EQ(fs::path(path).filename().string().rfind("quvex-script-", 0), 0u) << path;
  EXPECT_EQ(mode, "700");
  EXPECT_EQ(r.launch->temporaryPath, "");
  EXPECT_EQ(r.launch->cleanupErr, nullptr);
  EXPECT_TRUE(ScriptDirs(parent).empty());

  // With overrides the variable is set in the merged list as well.
  lc.Environment = {{"WORK", "/y"}, {"OTHER", "1"}};
  Ran merged = RunToFile(lc, dir / "out");
  ASSERT_EQ(merged.start_err, nullptr);
  EXPECT_EQ(merged.out.substr(0, 2), "1\n");
  EXPECT_TRUE(ScriptDirs(parent).empty());
}

// The launch's directory is removed from the directory it was made in, even
// when the process moved that directory away and put a link to another one
// at its name; a link left inside is removed, never followed.
TEST_F(Tools, TemporaryDirectoryIsRemovedWhereItWasMade) {
  std::string parent = dir.Mkdir("parent");
  std::string other = dir.Mkdir("elsewhere");
  std::string kept = dir.Mkdir("kept");
  testsupport::WriteFile(kept + "/file", "kept");
  LaunchCommand lc;
  lc.Command = {"sh", "-c",
                "ln -s \"$KEPT\" \"$WORK/link\" && mkdir \"$WORK/sub\" && echo x > \"$WORK/sub/f\" && "
                "mv \"$PARENT\" \"$PARENT.moved\" && ln -s \"$OTHER\" \"$PARENT\""};
  lc.Environment = {{"PARENT", parent}, {"OTHER", other}, {"KEPT", kept}};
  lc.TemporaryDirectory = TemporaryDirectory{"WORK", parent};
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_EQ(r.start_err, nullptr) << errors::TextOf(r.start_err);
  EXPECT_EQ(r.wait_err, nullptr) << errors::TextOf(r.wait_err);
  EXPECT_EQ(r.launch->cleanupErr, nullptr) << errors::TextOf(r.launch->cleanupErr);
  EXPECT_EQ(r.launch->temporaryPath, "");
  EXPECT_TRUE(ScriptDirs(parent + ".moved").empty()) << "left in the directory it was made in";
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::exists(kept + "/file")) << "the removal followed a link";
}

TEST_F(Tools, FailedStartRemovesTheTemporaryDirectory) {
  std::string parent = dir.Mkdir("parent");
  LaunchCommand lc;
  lc.Command = {dir / "no-such-program"};
  lc.TemporaryDirectory = TemporaryDirectory{"WORK", parent};
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_TRUE(r.start_err);
  EXPECT_TRUE(ScriptDirs(parent).empty());
  // A bad affinity starts nothing and leaves nothing either.
  lc.Command = {"true"};
  lc.Affinity = {"4-2"};
  Ran bad = RunToFile(lc, dir / "out");
  EXPECT_EQ(bad.start_err, ErrAffinityOutOfRange());
  EXPECT_EQ(bad.launch->command->Pid(), -1);
  EXPECT_TRUE(ScriptDirs(parent).empty());
  // A parent that does not exist fails before anything starts.
  lc.Affinity.clear();
  lc.TemporaryDirectory = TemporaryDirectory{"WORK", dir / "missing"};
  Ran no_parent = RunToFile(lc, dir / "out");
  EXPECT_EQ(FailureReasonForError(no_parent.start_err), "not_found");
  EXPECT_EQ(no_parent.launch->command->Pid(), -1);
}

TEST_F(Tools, AffinityIsSetInTheChildOnly) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &before)) first = i;
  }
  ASSERT_GE(first, 0);
  LaunchCommand lc;
  lc.Command = {"sh", "-c", "grep Cpus_allowed_list /proc/self/status"};
  lc.Affinity = {std::to_string(first)};
  Ran r = RunToFile(lc, dir / "out");
  ASSERT_EQ(r.start_err, nullptr) << errors::TextOf(r.start_err);
  EXPECT_EQ(r.out, "Cpus_allowed_list:\t" + std::to_string(first) + "\n");
  cpu_set_t after;
  ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));

  // A CPU that does not exist cannot be set: nothing runs.
  lc.Affinity = {"65535"};
  Ran none = RunToFile(lc, dir / "out");
  EXPECT_EQ(errors::TextOf(none.start_err).rfind("set CPU affinity: ", 0), 0u) << errors::TextOf(none.start_err);
  EXPECT_EQ(none.launch->command->Pid(), -1);
}

}  // namespace
}  // namespace lumetra::process
