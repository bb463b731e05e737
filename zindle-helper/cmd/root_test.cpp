/*
 * Drives the command layer inside the test process: setupLogging is called directly, and Execute
 * gets an argument list and two string streams in place of a terminal. Each check then compares
 * the returned exit code and the text left on either stream. Failures come in two forms here:
 * setupLogging throws ExitError, while Execute turns a failure into a code and one line on err.
 */
#include "zindle-helper/cmd/root.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zindle::cmd {
namespace {

// setupLogging throws on a bad argument, so the accepted names need no more than the absence of an
// exception.
TEST(ZindleSetupLogging, AcceptsLevelNamesInAnyCase) {
  for (const char* level : {"trace", "DEBUG", "Info", "warn", "WARNING", "error", "fatal", "PANIC"})
    EXPECT_NO_THROW(setupLogging(level, "")) << level;
  // Matching is on the whole name: "warnings" fails although "warning" passes, and an empty name
  // is an error instead of a default level.
  for (const char* level : {"verbose", "", "warnings", "critical"}) {
    try {
      setupLogging(level, "");
      ADD_FAILURE() << level;
    } catch (const common::ExitError& e) {
      EXPECT_EQ(e.Code, 2);
      EXPECT_EQ(std::string(e.what()).rfind("invalid log level: ", 0), 0u);
    }
  }
  // The level is valid here, so the failure must come from the log file, whose parent directory
  // does not exist.
  try {
    setupLogging("info", "/nonexistent-dir-zz/log.txt");
    FAIL();
  } catch (const common::ExitError& e) {
    EXPECT_EQ(e.Code, 2);
    EXPECT_EQ(std::string(e.what()).rfind("failed to open log file: ", 0), 0u);
  }
}

TEST(ZindleExecute, ReportsErrorsWithTheirCodes) {
  // The row with "--log-level nope" and three arguments pins the order of checks: the argument
  // count is reported, not the bad level. A mistyped command gives code 1, the other usage errors
  // give 2.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, "0.4.0\n", ""},
      {{"reformat", "x", "--input-dir", "i", "--output-dir", "o"}, 2, "", "zindle-helper error: unsupported collection type: x\n"},
      {{"reformat", "samples", "--output-dir", "o"}, 2, "", "zindle-helper error: input directory not specified\n"},
      {{"--log-level", "nope", "reformat", "a", "b", "c"}, 2, "", "zindle-helper error: accepts 1 arg(s), received 3\n"},
      {{"completion"}, 2, "", "zindle-helper error: accepts 1 arg(s), received 0\n"},
      {{"completion", "bash", "zsh"}, 2, "", "zindle-helper error: accepts 1 arg(s), received 2\n"},
      {{"completion", "tcsh"}, 2, "",
       "zindle-helper error: unsupported shell \"tcsh\": use one of bash, zsh, powershell\n"},
      {{"completions"}, 1, "", "zindle-helper error: unknown command \"completions\" for \"zindle-helper.exe\"\n"},
  };
  // Each case gets fresh streams, since the comparisons are on the complete text.
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Execute(c.args, out, err), c.code) << c.args[0];
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  std::ostringstream out, err;
  EXPECT_EQ(Execute({"help", "reformat"}, out, err), 0);
  EXPECT_NE(out.str().find("--keep-unknown-symbols"), std::string::npos);
  EXPECT_NE(out.str().find("Keep unknown symbols during reformatting"), std::string::npos);
  EXPECT_EQ(exactArgsExitError(1, 0).Code, 2);
}

// Every shell's script names both program names and the words of every
// command, from the parser's own tree.
TEST(ZindleExecute, CompletionScriptsCoverEveryCommand) {
  for (const char* shell : {"bash", "zsh", "powershell"}) {
    std::ostringstream out, err;
    // ASSERT ends the test on a failure, as the word checks below mean nothing without a script.
    ASSERT_EQ(Execute({"completion", shell}, out, err), 0) << shell << err.str();
    EXPECT_EQ(err.str(), "") << shell;
    const std::string script = out.str();
    for (const char* word : {"zindle-helper", "zindle-helper.exe", "record", "reformat", "setup", "completion",
                             "--output-dir", "--input-dir", "--metrics-group", "--keep-unknown-symbols",
                             "--log-level", "samples", "metrics", "normal", "panic"}) {
      EXPECT_NE(script.find(word), std::string::npos) << shell << ": " << word;
    }
  }
  std::ostringstream out, err;
  EXPECT_EQ(Execute({"help", "completion"}, out, err), 0);
  EXPECT_NE(out.str().find("bash, zsh or powershell"), std::string::npos) << out.str();
  std::ostringstream root_help, root_err;
  EXPECT_EQ(Execute({"--help"}, root_help, root_err), 0);
  EXPECT_NE(root_help.str().find("completion"), std::string::npos) << root_help.str();
}

}  // namespace
}  // namespace zindle::cmd
