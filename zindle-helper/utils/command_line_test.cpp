/*
 * Feeds command lines to the parser and checks the split arguments, the resolved program path and
 * the error texts. The parser insists that the program exists, so the fixture creates small
 * executable files in a directory of its own and removes them afterwards.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zindle-helper/utils/utils.h"

namespace zindle::utils {
namespace {

namespace fs = std::filesystem;

class ParseCommandLineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process ID and test name together keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("zindle_cmdline_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string makeFile(const std::string& name) {
    auto p = dir_ / name;
    std::ofstream(p) << "x";
    // Includes the execute bit for the owner.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

// Gives the error text, or a marker no real message equals, so that an unexpected success shows up
// as a mismatch.
std::string errorOf(std::string_view line) {
  try {
    ParseCommandLine(line);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(ParseCommandLineTest, EmptyAndUnterminated) {
  EXPECT_EQ(errorOf(""), "empty command");
  // The no-break space and U+0085 count as white space too, so this line is empty after trimming.
  EXPECT_EQ(errorOf(" \t\n\xC2\xA0\xC2\x85 "), "empty command");
  EXPECT_EQ(errorOf("\"/bin/tool -x"), "unterminated quoted executable");
  EXPECT_EQ(errorOf("'/bin/tool -x"), "unterminated quoted executable");
}

TEST_F(ParseCommandLineTest, QuotedProgramAndArguments) {
  // The space in the name shows that the quotes hold the program path together.
  std::string prog = makeFile("my tool");
  for (char q : {'"', '\''}) {
    std::string line = std::string(1, q) + prog + q + " -x " + q + "an arg" + q;
    auto args = ParseCommandLine(line);
    ASSERT_EQ(args.size(), 3u) << line;
    EXPECT_EQ(args[0], prog);
    EXPECT_EQ(args[1], "-x");
    EXPECT_EQ(args[2], "an arg");
  }
}

TEST_F(ParseCommandLineTest, ArgumentSplittingRules) {
  std::string prog = makeFile("tool");
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  // The raw strings pass backslashes through unchanged. The case "a\nb" thus contains a backslash
  // and an n, and both survive because that pair is no escape.
  std::vector<Case> cases = {
      {R"("a\"b")", {"a\"b"}},
      {R"("a\\b")", {"a\\b"}},
      {R"("a\nb")", {"a\\nb"}},
      {R"('it\'s')", {"it's"}},
      {R"(bare\"x 'y)", {"bare\\\"x", "y"}},
      {R"("a"b)", {"a", "b"}},
      {R"("open ended)", {"open ended"}},
      {"x\tyy\xC2\xA0z", {"x", "yy", "z"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCommandLine(prog + " " + c.args);
    std::vector<std::string> want{prog};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want) << c.args;
  }
}

TEST_F(ParseCommandLineTest, MultiByteCharactersAreNeverSplit) {
  // U+0105 is C4 85 and U+0420 is D0 A0: their second bytes equal the second
  // bytes of the white-space characters U+0085 and U+00A0.
  std::string prog = makeFile("J\xC3\xBCrgen\xC4\x85\xD0\xA0");
  // The program is left unquoted so that its name runs through the character scan as well as the
  // argument. C4 and D0 each announce two bytes, so 85 and A0 are stepped over as part of their
  // character.
  auto args = ParseCommandLine(prog + " \xC4\x85\xD0\xA0x");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], prog);
  EXPECT_EQ(args[1], "\xC4\x85\xD0\xA0x");
}

TEST_F(ParseCommandLineTest, ResolvesRelativeAndSearchesPath) {
  makeFile("tool");
  auto cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the call and
  // before the checks.
  fs::current_path(dir_);
  auto rel = ParseCommandLine("./tool a");
  fs::current_path(cwd);
  EXPECT_EQ(rel[0], (dir_ / "tool").string());
  EXPECT_EQ(rel[1], "a");

  auto sh = ParseCommandLine("sh -c true");
  EXPECT_TRUE(fs::path(sh[0]).is_absolute());
  // The directory of sh differs between systems, so only the end of the path is compared.
  EXPECT_EQ(sh[0].substr(sh[0].size() - 3), "/sh");
  EXPECT_EQ(errorOf("no-such-program-zz1"),
            "executable not found: no-such-program-zz1: executable file not found in $PATH");
}

TEST_F(ParseCommandLineTest, MissingProgramIsNotExistError) {
  std::string missing = (dir_ / "absent.exe").string();
  try {
    ParseCommandLine(missing + " arg");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("file not found: " + missing + ": ", 0), 0u) << e.what();
    // A path that does not exist must be recognisable by its error code, not only by its text; the
    // workload exit code depends on this difference from a failed PATH lookup.
    EXPECT_TRUE(e.IsNotExist());
  }
}

}  // namespace
}  // namespace zindle::utils
