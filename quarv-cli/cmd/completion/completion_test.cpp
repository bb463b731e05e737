#include "quarv-cli/cmd/completion/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/configstore/configstore.h"

namespace lumetra::completion {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs `script` in a non-interactive bash and returns its standard output.
std::string RunBash(const clitest::TempDir& dir, const std::string& script) {
  std::string path = dir.Write("run.sh", script);
  // Changing into the directory first makes file name completion see the files of the test.
  // Startup files are skipped to keep the user's settings out, and error output is merged in, so
  // that a shell error shows up in the failed comparison.
  std::string cmd = "cd '" + dir.path() + "' && bash --norc --noprofile '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text matches none of the expected replies, so the calling test fails with a readable
  // reason.
  if (!p) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A final line break adds no element, but an empty line does: "a\n" gives one string, "\n" gives
// one empty string. The tests for empty arguments and empty replies depend on that.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A stand-in program: records its arguments (one per line) and prints the
// answer held in the file `answer`.
struct FakeProgram {
  clitest::TempDir dir;
  std::string path;
  FakeProgram() {
    // The script finds its files through $0, which works because it is called by its full path. It
    // needs the execute permission set below, since the completion function runs it as a command.
    path = dir.Write("fakeprog",
                     "#!/bin/bash\n"
                     "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                     "cat \"$(dirname \"$0\")/answer\"\n");
    ::chmod(path.c_str(), 0755);
  }
  // Completes the words (the last one being completed) and returns COMPREPLY.
  std::vector<std::string> Complete(const std::string& answer, const std::vector<std::string>& words) {
    // Replaced on each call, so one FakeProgram can serve several answers in a row.
    dir.Write("answer", answer);
    std::ostringstream script;
    GenBashCompletion("fakeprog", script);
    // Sets by hand the variables bash fills in during completion. Words are put in single quotes
    // and so must not contain one.
    script << "COMP_WORDS=("
           << "'" << path << "'";
    for (const auto& w : words) script << " '" << w << "'";
    // Index 0 is the program, so the index of the last word equals the number of words: {"config",
    // "pr"} gives COMP_CWORD=2. The function is then called directly, without a completion in
    // progress; the script discards the messages compopt prints in that situation.
    script << ")\nCOMP_CWORD=" << words.size() << "\n"
           << "__fakeprog_complete\n"
           << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    return Lines(RunBash(dir, script.str()));
  }
  std::vector<std::string> Args() {
    std::ifstream in(dir.Join("args"));
    std::stringstream ss;
    ss << in.rdbuf();
    return Lines(ss.str());
  }
};

TEST(BashScript, PassesTheWordsAndTakesTheCandidates) {
  FakeProgram prog;
  // One candidate with a description and one without: the reply must hold the bare names in both
  // cases.
  auto reply = prog.Complete("print\tPrint the configuration.\nprune\n:4\n", {"config", "pr"});
  EXPECT_THAT(reply, ElementsAre("print", "prune"));
  EXPECT_THAT(prog.Args(), ElementsAre("__complete", "config", "pr"));
}

TEST(BashScript, PassesAnEmptyWordToComplete) {
  FakeProgram prog;
  // The empty word has to reach the program as an argument of its own, or the program could not
  // tell a new word from the end of the previous one.
  auto reply = prog.Complete("config\n:4\n", {""});
  EXPECT_THAT(reply, ElementsAre("config"));
  EXPECT_THAT(prog.Args(), ElementsAre("__complete", ""));
}

TEST(BashScript, DirectivesDecideAboutFileNames) {
  FakeProgram prog;
  prog.dir.Write("zeta-file.txt", "");
  // With no candidates and bit 4 clear the script falls back to file names, and only the file
  // written above begins with "zeta".
  EXPECT_THAT(prog.Complete(":0\n", {"zeta"}), ElementsAre("zeta-file.txt"));
  EXPECT_THAT(prog.Complete(":4\n", {"zeta"}), ElementsAre(""));  // printf of no element prints an empty line
  // The error bit discards a candidate that was printed; in the next case the last line has no
  // colon and the whole answer is dropped.
  EXPECT_THAT(prog.Complete("ignored\n:1\n", {"zeta"}), ElementsAre(""));
  EXPECT_THAT(prog.Complete("garbage without directive\n", {"zeta"}), ElementsAre(""));
}

TEST(Scripts, ZshAndPowerShellNameTheProgramAndUseDescriptions) {
  std::ostringstream zsh, ps;
  GenZshCompletion("quvex", zsh);
  GenPowerShellCompletion("quvex", ps);
  EXPECT_THAT(zsh.str(), ::testing::StartsWith("#compdef quvex\n"));
  EXPECT_THAT(zsh.str(), HasSubstr("compdef _quvex quvex"));
  EXPECT_THAT(zsh.str(), HasSubstr("_describe"));
  EXPECT_THAT(zsh.str(), HasSubstr("__complete"));
  EXPECT_THAT(ps.str(), HasSubstr("Register-ArgumentCompleter -Native -CommandName 'quvex'"));
  EXPECT_THAT(ps.str(), HasSubstr("CompletionResult]::new($text, $name, 'ParameterValue', $description)"));
  std::ostringstream bash;
  GenBashCompletion("quvex", bash);
  // The program name is quoted as a shell word, while the function name is built from identifier
  // characters and needs no quotes.
  EXPECT_THAT(bash.str(), HasSubstr("complete -F __quvex_complete 'quvex'\n"));
}

TEST(CompletionCmd, LongTextNamesTheProgram) {
  std::string text = CompletionLongText("quvex");
  EXPECT_THAT(text, HasSubstr("$ source <(quvex completion bash)\n"));
  EXPECT_THAT(text, HasSubstr("$ quvex completion zsh > \"${fpath[1]}/_quvex\"\n"));
  EXPECT_THAT(text, HasSubstr("PS> quvex completion powershell > quvex.ps1\n"));
  EXPECT_THAT(text, HasSubstr("Bash:\n"));
  EXPECT_THAT(text, HasSubstr("\n\nZsh:\n"));
  EXPECT_THAT(text, HasSubstr("\n\nPowerShell:\n"));
  EXPECT_EQ(text.find("__PRODUCT_BINARY_NAME__"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// A small tree with both completion commands and a `run info` command that completes run IDs. The
// commands write to `out` of this same object, so the object has to stay in place while they are
// used.
struct Root {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("quvex");
  std::ostringstream out;
  Root() {
    root->AddCommand(NewCompletionCmd());
    root->AddCommand(NewCompleteRequestCmd());
    auto run = std::make_unique<cli::Command>("run");
    auto info = std::make_unique<cli::Command>("info");
    info->run = [](cli::Command&, const std::vector<std::string>&) -> Error { return nullptr; };
    info->valid_args_function = CompleteRunIDs;
    run->AddCommand(std::move(info));
    root->AddCommand(std::move(run));
    root->SetOut(&out);
  }
};

TEST(CompletionCmd, WritesTheScriptOfTheNamedShellOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string start;  // empty: nothing written
    std::string error;
  };
  // "fish" passes the argument count check and matches no generator, hence neither output nor
  // error; the wrong counts are refused before the handler runs.
  std::vector<Case> cases = {
      {{"completion", "bash"}, "# bash completion for quvex", ""},
      {{"completion", "zsh"}, "#compdef quvex", ""},
      {{"completion", "powershell"}, "# powershell completion for quvex", ""},
      {{"completion", "fish"}, "", ""},
      {{"completion"}, "", "accepts 1 arg(s), received 0"},
      {{"completion", "bash", "zsh"}, "", "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so no output is carried over from the case before.
    Root r;
    Error err = r.root->ExecuteWithArgs(c.args);
    EXPECT_EQ(errors::TextOf(err), c.error.empty() ? "<nil>" : c.error) << ::testing::PrintToString(c.args);
    if (c.start.empty())
      EXPECT_EQ(r.out.str(), "") << ::testing::PrintToString(c.args);
    else
      EXPECT_THAT(r.out.str(), ::testing::StartsWith(c.start)) << ::testing::PrintToString(c.args);
  }
}

TEST(CompleteRequest, PrintsCandidatesThenTheDirective) {
  Root r;
  ASSERT_EQ(r.root->ExecuteWithArgs({"__complete", "completion", "b"}), nullptr);
  // Comes from valid_args, which hold no descriptions, so there is no tab. The command name
  // completed next keeps its tab although its short text is empty.
  EXPECT_EQ(r.out.str(), "bash\n:4\n");
  r.out.str("");
  ASSERT_EQ(r.root->ExecuteWithArgs({"__complete", "r"}), nullptr);
  EXPECT_EQ(r.out.str(), "run\t\n:4\n");
  r.out.str("");
  // Both words look like flags and must not be parsed by the request command itself; the unknown
  // one does not keep "-" from being completed to flag names.
  ASSERT_EQ(r.root->ExecuteWithArgs({"__complete", "--nope", "-"}), nullptr);
  EXPECT_THAT(r.out.str(), HasSubstr("--help\thelp for quvex\n"));
}

TEST(CompleteRunIDs, OffersRunDirectoriesOnly) {
  clitest::TempDir dir;
  dir.Write("runs/r1/metadata.json", "{}");
  dir.Write("runs/r2/metadata.json", "{}");
  dir.Write("runs/other/metadata.json", "{}");
  // Begins with "r" but is a plain file, so it must not be offered; "other" is a directory that
  // fails the prefix test.
  dir.Write("runs/r3", "a file");
  configstore::Global().Reset();
  configstore::Global().SetDefault("data-dir", dir.path());
  Root r;
  ASSERT_EQ(r.root->ExecuteWithArgs({"__complete", "run", "info", "r"}), nullptr);
  EXPECT_EQ(r.out.str(), "r1\nr2\n:4\n");
  r.out.str("");
  ASSERT_EQ(r.root->ExecuteWithArgs({"__complete", "run", "info", "r1", ""}), nullptr);
  EXPECT_EQ(r.out.str(), "other\nr1\nr2\n:4\n");  // IDs already given are still offered

  // A data directory without `runs` must give the error directive. The function is called directly
  // here to look at its result before it is printed.
  configstore::Global().SetDefault("data-dir", dir.Join("nothing-here"));
  cli::Command c("x");
  cli::Completions none = CompleteRunIDs(c, {}, "");
  EXPECT_THAT(none.candidates, IsEmpty());
  EXPECT_EQ(none.directive, cli::kCompError);
  configstore::Global().Reset();
}

}  // namespace
}  // namespace lumetra::completion
