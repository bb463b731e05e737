/*
 * Tests the path lookups against real files in a temporary directory and, for process ids, against
 * a real child process. The ExitError codes and messages are checked together, since callers see
 * both. Of the signature check, the script text alone is tested, so no PowerShell is needed.
 */
#include "zindle-helper/cmd_helpers/cmd_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zindle-helper/common/test_support.h"
#include "zindle-helper/platform/platform.h"

namespace zindle::cmd_helpers {
namespace {

namespace fs = std::filesystem;

// Provides a temporary directory and puts PATH back after each test, because the variable belongs
// to the whole process and would leak into later tests.
class ZindleCmdHelpers : public ::testing::Test {
protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  // Creates a small shell script at a path below dir_, including missing parent directories. The
  // executable bit matters for files that are to be found through PATH.
  fs::path touch(const fs::path& rel, bool executable = false) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode changes.
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }
  // Runs f and returns a copy of the ExitError it throws. Without one the test is marked as failed
  // and code -1 comes back, so the caller's checks can still run. Other exceptions are not caught.
  template <class F>
  static common::ExitError exitError(F f) {
    try {
      f();
    } catch (const common::ExitError& e) {
      return e;
    }
    ADD_FAILURE() << "no ExitError";
    return common::ExitError(-1, "");
  }
  common::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string savedPath_;
};

TEST_F(ZindleCmdHelpers, PdbPathReplacesTheLastExtension) {
  // In "/a/.hidden" the leading dot counts as the start of an extension: the cut at index 3 leaves
  // "/a/", which gives "/a/.pdb".
  struct Case {
    std::string exe, pdb;
  } cases[] = {
      {"C:\\work\\app.exe", "C:\\work\\app.pdb"},
      {"/opt/v1.2/tool", "/opt/v1.2/tool.pdb"},
      {"C:\\v1.2\\tool", "C:\\v1.2\\tool.pdb"},
      {"/a/b.tar.gz", "/a/b.tar.pdb"},
      {"app", "app.pdb"},
      {"/a/.hidden", "/a/.pdb"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdbPathFor(c.exe), c.pdb) << c.exe;
}

TEST_F(ZindleCmdHelpers, TargetPathsNeedTheExecutableAndItsPdb) {
  fs::path exe = touch("bin/app.exe");
  // The .pdb does not exist yet, so the executable passes and the second check fails.
  auto e6 = exitError([&] { resolveAndCheckTargetPaths(exe.string()); });
  EXPECT_EQ(e6.Code, 6);
  EXPECT_EQ(std::string(e6.what()), "PDB file not found for executable " + exe.string() +
                                        ": expected path: " + (dir_ / "bin/app.pdb").string());
  touch("bin/app.pdb");
  EXPECT_EQ(resolveAndCheckTargetPaths(exe.string()),
            std::make_pair(exe.string(), (dir_ / "bin/app.pdb").string()));

  // No extension, but a dot in the directory name: the whole path gets ".pdb".
  fs::path bare = touch("v1.2/tool");
  touch("v1.2/tool.pdb");
  EXPECT_EQ(resolveAndCheckTargetPaths(bare.string()).second, bare.string() + ".pdb");

  auto e5 = exitError([&] { resolveAndCheckTargetPaths((dir_ / "missing.exe").string()); });
  EXPECT_EQ(e5.Code, 5);
  EXPECT_EQ(std::string(e5.what()).rfind("executable path not found " + (dir_ / "missing.exe").string() + ": ", 0), 0u)
      << e5.what();
  // A directory exists but is not accepted as an executable, and gives the same code as a missing
  // file.
  auto dirAsExe = exitError([&] { resolveAndCheckTargetPaths((dir_ / "bin").string()); });
  EXPECT_EQ(dirAsExe.Code, 5);

  auto empty = exitError([&] { ResolveTargetPathsFromCommand({}); });
  EXPECT_EQ(empty.Code, 2);
  EXPECT_EQ(std::string(empty.what()), "command cannot be empty");
  EXPECT_EQ(ResolveTargetPathsFromCommand({exe.string(), "--flag"}).first, exe.string());
}

TEST_F(ZindleCmdHelpers, TargetPathsOfAProcessId) {
  auto zero = exitError([] { ResolveTargetPathsFromPID(0); });
  EXPECT_EQ(zero.Code, 5);
  EXPECT_EQ(std::string(zero.what()), "failed to get executable path for PID 0: invalid pid: 0");

  // A running copy of a real program with a .pdb beside it.
  fs::copy_file("/bin/sleep", dir_ / "app.exe");
  touch("app.pdb");
  auto child = platform::StartChild({(dir_ / "app.exe").string(), "10"}, {});
  auto [exe, pdb] = ResolveTargetPathsFromPID(child->Pid());
  EXPECT_EQ(exe, (dir_ / "app.exe").string());
  EXPECT_EQ(pdb, (dir_ / "app.pdb").string());
  (void)child->Terminate();
  // The child must be waited for first: until then the ended process still holds its id.
  child->Wait();
  auto gone = exitError([&] { ResolveTargetPathsFromPID(child->Pid()); });
  EXPECT_EQ(gone.Code, 5);
}

// The helper's own directory is searched before PATH, so this test relies on no zindle.exe lying
// beside the test program.
TEST_F(ZindleCmdHelpers, ZindleFromPathSkipsDirectoriesAndReportsAbsence) {
  ::setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  auto none = exitError([] { ResolveZindlePath(); });
  EXPECT_EQ(none.Code, 4);
  EXPECT_EQ(std::string(none.what()), "zindle.exe not found in PATH or next to this application");

  // The first PATH entry holds a directory with the right name; the lookup must pass over it and
  // take the file in the second.
  fs::create_directories(dir_ / "first/zindle.exe");
  fs::path tool = touch("second/zindle.exe", true);
  ::setenv("PATH", ((dir_ / "first").string() + ":" + (dir_ / "second").string()).c_str(), 1);
  EXPECT_EQ(ResolveZindlePath(), tool.string());
}

// In a PowerShell single-quoted string a quote is written twice, so a path containing quotes stays
// one literal and cannot end the string early.
TEST_F(ZindleCmdHelpers, AuthenticodeScriptDoublesSingleQuotes) {
  EXPECT_EQ(authenticodeStatusScript("C:\\lib\\msdia140.dll"),
            "(Get-AuthenticodeSignature -LiteralPath 'C:\\lib\\msdia140.dll').Status");
  EXPECT_EQ(authenticodeStatusScript("C:\\it's\\a'b.dll"),
            "(Get-AuthenticodeSignature -LiteralPath 'C:\\it''s\\a''b.dll').Status");
}

}  // namespace
}  // namespace zindle::cmd_helpers
