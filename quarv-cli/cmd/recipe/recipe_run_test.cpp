// `quvex recipe run` through the real program: flag checks that fail before
// any daemon exists, and runs on this host (a local target) through the
// daemon that the command starts on a private port, with fixture recipes
// and a tool integration of a temporary extension package.

#include <fcntl.h>
#include <pty.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/fixtures.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::WriteFile;

// The plain successful recipe: two stages that each log one line and need no tool. The tests look
// for the stage names `Preparing` and `Collecting` in the output, so renaming a stage here breaks
// them.
constexpr const char* kFixture = R"JS(var recipe = {
  Name: "fixture", Title: "fixture", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("preparing"); }},
    {Name: "Collecting", Description: "", Exec: function (api) { api.logInfo("collecting"); }},
  ],
  ReadyStages: [], RenderStages: [],
};
)JS";

// Its only stage throws, and the text of the error is searched for in the final JSON envelope.
constexpr const char* kFailing = R"JS(var recipe = {
  Name: "failing", Title: "failing", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [
    {Name: "Breaking", Description: "", Exec: function (api) { throw new Error("the fixture stage broke"); }},
  ],
  ReadyStages: [], RenderStages: [],
};
)JS";

// Holds two text inputs, a checkbox and a secret input. When `api_key` has a value, the stage
// writes it to two log levels and to a user message, so the tests that search logs and stored
// files for the value have real places where it could show up.
constexpr const char* kWithParameters = R"JS(var recipe = {
  Name: "withparams", Title: "withparams", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "n", Label: "", Description: "", Required: false, Config: {type: "input"}},
    {ID: "x", Label: "", Description: "", Required: false, Config: {type: "input"}},
    {ID: "on", Label: "", Description: "", Required: false, Config: {type: "checkbox", defaultValue: false}},
    {ID: "api_key", Label: "", Description: "", Required: false,
     Config: {type: "input", custom: {secret: "true", type: "password"}}},
  ],
  RunStages: [
    {Name: "Preparing", Description: "", Exec: function (api) {
      api.logInfo("preparing");
      var key = api.getParameter("api_key");
      if (key) { api.logInfo("the key is " + key); api.logWarn(key); api.writeUserMessage("info", "using " + key); }
    }},
  ],
  ReadyStages: [], RenderStages: [],
};
)JS";

// Parses output that holds one JSON document per line and skips blank lines. A line that is not
// JSON does not throw but is kept as a discarded value, so the count of entries still matches the
// lines, and a caller can find the bad one with `is_discarded()`.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

using lumetra::testsupport::PortAnswers;

// Gives each test its own home directory, environment and port, so that the daemon a command
// starts sees the fixture package and nothing from the user's real home. Commands in one test
// share the daemon through `port_`; `TearDown` ends it.
class RecipeRunCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    // Must come after the assignment above, which replaces the whole map.
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    fs::create_directories(dir_.Join("home/.config/quvexd"));
    // The recipes are found as an extension package under the isolated home. These files have to
    // exist before the first command, because that command may start the daemon that reads them.
    const std::string pkg = dir_.Join("home/.local/share/quvexd/extensions/fx");
    fs::create_directories(pkg + "/recipes");
    fs::create_directories(pkg + "/tool-integrations");
    fs::create_directories(pkg + "/tools");
    WriteFile(pkg + "/recipes/fixture.js", kFixture);
    WriteFile(pkg + "/recipes/failing.js", kFailing);
    WriteFile(pkg + "/recipes/waiting.js", lumetra::clitest::kWaitingRecipe);
    WriteFile(pkg + "/recipes/withparams.js", kWithParameters);
    WriteFile(pkg + "/tool-integrations/waittool.js", lumetra::clitest::kWaitToolIntegration);
    // Makes this host the default target, so runs without `--target` work locally. `here` is the
    // one target defined, which is why `--target nope` fails in the flag checks.
    WriteFile(dir_.Join("home/.config/quvexd/targets.json"),
              R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    // Chosen once per test and passed to every command, so a later command reaches the daemon an
    // earlier one started.
    port_ = lumetra::testsupport::FreePort();
  }
  // Stops the daemon first and then the agents, which are processes of their own and are killed
  // directly. The daemon is asked to stop only if the port answers, since a test may never have
  // started one or may have killed it.
  void TearDown() override {
    if (PortAnswers(port_)) Run({"-p", std::to_string(port_), "daemon", "stop", "--force"});
    // Agents that the runs started on this host.
    for (const auto& e : fs::directory_iterator(dir_.Join("tmp"))) {
      // The process ID is part of the file name. For `quvex-agent_4321.port`, 21 characters long,
      // the prefix takes 12 and `.port` takes 5, so `substr(12, 4)` gives `4321`.
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
  }

  // Runs the program to its end with the isolated environment. Standard input is closed, so a test
  // that has to feed it must build its own options or use a spawned child.
  Output Run(std::vector<std::string> args) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  }
  // Puts the port before the given arguments. It is a global option, so it stands ahead of the
  // subcommand, and callers may begin with another global option such as `--json`.
  Output RunRecipe(std::vector<std::string> args) {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }

  lumetra::clitest::TempDir dir_{"recipe-run-cmd"};
  // The environment for each way a test starts the program: `Run`, the tmux script and `Spawn`.
  std::map<std::string, std::string> env_;
  int port_ = 0;
};

TEST_F(RecipeRunCmd, FlagChecksFailBeforeAnyDaemon) {
  // `meta` lists only the metadata entries worth checking in that case; other entries in the
  // answer are ignored.
  struct Case {
    std::vector<std::string> flags;
    std::string code;
    std::map<std::string, std::string> meta;
  };
  // Some cases fix which check wins. A repeated `--pid` is reported even though `--system-wide`
  // conflicts with it, and `--env-file` with `--pid` is refused for not launching anything, not
  // for the file that does not exist. 4294967297 is 2^32 + 1, which would turn into process 1 if
  // it were cut to 32 bits. The last case passes all flag checks and fails at the target lookup.
  std::vector<Case> cases = {
      {{"--pid", "0"}, "cli.cmd.recipe.common.INVALID_PID", {{"value", "0"}, {"minPid", "1"}, {"maxPid", "2147483647"}}},
      {{"--pid", "-5"}, "cli.cmd.recipe.common.INVALID_PID", {{"value", "-5"}, {"cmd", "recipe run"}}},
      {{"--pid", "4294967297"}, "cli.cmd.recipe.common.INVALID_PID", {{"value", "4294967297"}}},
      {{"--pid", "1", "--system-wide", "--pid", "2"}, "cli.cmd.recipe.common.DUPLICATE_SINGULAR_FLAGS",
       {{"flag", "--pid"}}},
      {{"--pid", "3", "--system-wide"}, "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
       {{"flag1", "--pid"}, {"flag2", "--system-wide"}, {"cmd", "recipe run"}}},
      {{"--workload", "ls", "--android-package", "p", "--android-activity", "a"},
       "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
       {{"flag1", "--workload"}, {"flag2", "--android-package/--android-activity"}}},
      {{"--android-activity-arguments", "x"}, "cli.cmd.validation.FLAG_REQUIRES_FLAG",
       {{"flag", "--android-activity-arguments"}, {"requiredFlag", "--android-package --android-activity"}}},
      {{"--android-package", "p"}, "cli.cmd.validation.FLAG_REQUIRES_FLAG",
       {{"flag", "--android-package"}, {"requiredFlag", "--android-activity"}}},
      {{}, "cli.cmd.recipe.run.NO_WORKLOAD_SPECIFIED", {}},
      {{"--deploy-tools", "--deploy-tools-force"}, "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
       {{"flag1", "--deploy-tools"}, {"flag2", "--deploy-tools-force"}}},
      {{"--pid", "3", "--env", "A=1"}, "cli.cmd.recipe.run.NON_LAUNCH_ENV_VARS", {}},
      {{"--pid", "3", "--use-shell"}, "cli.cmd.recipe.common.NON_LAUNCH_USE_SHELL", {}},
      {{"--system-wide", "--working-dir", "/"}, "cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR", {}},
      {{"--workload", "ls", "--env", "=1"}, "cli.cmd.validation.INVALID_ENV_VAR", {{"envVarString", "=1"}}},
      {{"--workload", "ls", "--param", "n=1", "--param", "bare"}, "cli.cmd.recipe.common.PARAM_WITHOUT_VALUE",
       {{"param", "bare"}}},
      {{"--workload", "ls", "--env-file", "-", "--param-file", "-"}, "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
       {{"flag1", "--param-file -"}, {"flag2", "--env-file -"}}},
      {{"--pid", "3", "--env-file", "/nonexistent"}, "cli.cmd.recipe.run.NON_LAUNCH_ENV_VARS", {}},
      {{"--system-wide=false", "--target", "nope"}, "engine.target.config.DOES_NOT_EXIST", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "recipe", "run", "fixture"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    Output r = RunRecipe(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The whole output is parsed as one document, so this also checks that a refused command
    // prints its envelope and nothing else.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["error"].value("message_code", ""), c.code) << r.out;
    for (const auto& [k, v] : c.meta) EXPECT_EQ(j["error"]["metadata"].value(k, ""), v) << k;
  }
  // A non-decimal process ID is the parser's business.
  Output hex = RunRecipe({"recipe", "run", "fixture", "--pid", "0x10"});
  // The value is rejected while the flags are parsed, so the text is the parser's own message and
  // not one of the coded errors above.
  EXPECT_EQ(hex.code, 1);
  EXPECT_THAT(hex.out + hex.err, HasSubstr("invalid argument \"0x10\" for \"--pid\" flag"));
  Output args = RunRecipe({"recipe", "run", "--system-wide"});
  EXPECT_THAT(args.out + args.err, HasSubstr("accepts 1 arg(s), received 0"));

  // None of the checks started a daemon.
  EXPECT_FALSE(PortAnswers(port_));
  // A daemon that had started and already ended would not answer on the port, so the home
  // directory is searched as well for the file `daemon.json`.
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    EXPECT_NE(e.path().filename(), "daemon.json") << e.path();
  }
}

TEST_F(RecipeRunCmd, JSONLinesOfASuccessfulAFailedAndAMissingRecipe) {
  // Given explicitly as false, --system-wide still chooses the system-wide
  // workload.
  Output ok = RunRecipe({"--json", "recipe", "run", "fixture", "--system-wide=false", "--deploy-tools"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  auto lines = JSONLines(ok.out);
  // Checked before `front()` and `back()` are used, which are undefined on an empty vector.
  ASSERT_GE(lines.size(), 6u) << ok.out;
  std::vector<std::string> stages;
  for (const auto& l : lines) {
    ASSERT_FALSE(l.is_discarded()) << ok.out;
    EXPECT_EQ(l["code"], "0");
    stages.push_back(l["data"].value("stage", ""));
  }
  // The first line already carries the run's ID. The last line must name the same one, and the ID
  // is also the name of the run's directory in the store.
  const std::string id = lines.front()["data"]["run_id"].value("value", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stages.front(), "Recipe started: fixture value:\"" + id + "\"");
  // A successful run ends with its completion line at progress 100; no separate envelope follows.
  // A failed run, below, has one more line after its last stage.
  EXPECT_EQ(stages.back(), "Recipe completed: fixture");
  EXPECT_EQ(lines.back()["data"]["progress"], 100);
  EXPECT_EQ(lines.back()["data"]["run_id"]["value"], id);
  EXPECT_THAT(stages, ::testing::Contains("Preparing"));
  EXPECT_THAT(stages, ::testing::Contains("Collecting"));
  // The run is stored with its result.
  auto md = nlohmann::json::parse(ReadFile(dir_.Join("home/.local/share/quvexd/runs/" + id + "/metadata.json")),
                                  nullptr, false);
  // The keys contain dots as plain characters: `run.result` is one flat key, not a path into
  // nested objects.
  EXPECT_EQ(md.value("run.result", ""), "success");
  EXPECT_EQ(md.value("run.workload.type", ""), "System Wide");

  Output bad = RunRecipe({"--json", "recipe", "run", "failing", "--system-wide"});
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  auto blines = JSONLines(bad.out);
  ASSERT_GE(blines.size(), 3u) << bad.out;
  // The last line of a failed run is the error envelope, so the final progress line is the one
  // before it. That line still has code `0` and progress 100; only the envelope carries `-1`.
  const auto& failed = blines[blines.size() - 2];
  EXPECT_EQ(failed["code"], "0");
  EXPECT_EQ(failed["data"]["stage"], "Recipe failed: failing");
  EXPECT_EQ(failed["data"]["progress"], 100);
  const auto& envelope = blines.back();
  EXPECT_EQ(envelope["code"], "-1");
  EXPECT_THAT(envelope["error"].dump(), HasSubstr("the fixture stage broke"));

  // The recipe does not exist, so no run begins in either output mode: neither a run ID nor a
  // stage line may be printed. Both output streams are joined for the error code because the test
  // does not fix which one carries it.
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"recipe", "run", "nope", "--system-wide"};
    if (json) args.insert(args.begin(), "--json");
    Output missing = RunRecipe(args);
    EXPECT_EQ(missing.code, 1);
    EXPECT_THAT(missing.out + missing.err, HasSubstr("engine.recipe.DOES_NOT_EXIST"));
    EXPECT_THAT(missing.out, Not(HasSubstr("Run ID: ")));
    EXPECT_THAT(missing.out, Not(HasSubstr("\"stage\"")));
  }
}

// What the flags send arrives in the stored run: parameter values and host
// source paths.
TEST_F(RecipeRunCmd, ParametersAndSourcePathsReachTheRun) {
  struct Case {
    std::vector<std::string> flags;
    // The shape of the initializer decides the JSON type. A list made only of pairs that begin
    // with a text becomes an object, while `{"/src", "/inc"}` becomes an array. An empty list has
    // to be written as `array()`, since empty braces would give null.
    nlohmann::json params, paths;
  };
  // The declared input type decides how a value is stored: `n=5` stays the text `5` because `n` is
  // a text input, while `on=true` becomes a JSON boolean because `on` is a checkbox.
  // `:/src::/inc:` yields two paths, since the empty pieces between colons are dropped. Without
  // flags the parameters are still stored, with empty texts and `false`.
  std::vector<Case> cases = {
      {{"--param", "n=5", "--param", "on=true", "--param", "x=", "--source", ":/src::/inc:"},
       {{"n", "5"}, {"on", true}, {"x", ""}, {"api_key", ""}},
       {"/src", "/inc"}},
      {{}, {{"n", ""}, {"on", false}, {"x", ""}, {"api_key", ""}}, nlohmann::json::array()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    std::vector<std::string> args = {"--json", "recipe", "run", "withparams", "--system-wide", "--deploy-tools"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Output r = RunRecipe(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto lines = JSONLines(r.out);
    // Both runs of this test go into the same store, so the ID from the output is what picks the
    // right directory.
    const std::string id = lines.back()["data"]["run_id"].value("value", "");
    const std::string run = dir_.Join("home/.local/share/quvexd/runs/" + id);
    auto md = nlohmann::json::parse(ReadFile(run + "/metadata.json"), nullptr, false);
    EXPECT_EQ(md["run.parameters"], c.params) << md.dump();
    auto sources = nlohmann::json::parse(ReadFile(run + "/source-code.json"), nullptr, false);
    EXPECT_EQ(sources["paths"], c.paths) << sources.dump();
  }
}

// The terminal display, read from a tmux pane.
TEST_F(RecipeRunCmd, TerminalDisplayShowsOneTrackerPerStageThenTheRunID) {
  // The name also selects a tmux server of its own through `-L`, so `kill-server` below ends this
  // session and no other on the host.
  const std::string session = "quvex-recipe-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
  std::string envs;
  // Writes the isolated environment as shell assignments. With `env -i` in the script, the command
  // receives these variables and none that the tmux server inherited.
  for (const auto& [k, v] : env_) envs += k + "='" + v + "' ";
  const std::string script = dir_.Join("run.sh");
  // `EXIT=` is both the end marker for the polling loop and the way the exit code reaches the
  // test. The long sleep keeps the pane open after the command has ended, so its last screen can
  // still be captured.
  WriteFile(script, "cd '" + dir_.Join("work") + "' && env -i " + envs + "'" + QUVEX_BINARY + "' -p " +
                        std::to_string(port_) + " recipe run fixture --system-wide --deploy-tools; echo EXIT=$?; sleep 600\n");
  // The size is fixed, so that the layout does not depend on a real terminal; 200 columns leave
  // room for a stage line without wrapping.
  ASSERT_EQ(std::system(("tmux -L " + session + " new-session -d -x 200 -y 60 -s s 'sh " + script + "'").c_str()), 0);
  std::string pane;
  // Polls every 100 ms for at most 1200 rounds, about two minutes, and stops as soon as the marker
  // is on the screen. On a timeout the loop simply ends, and the check for `EXIT=0` reports the
  // failure with the last screen.
  for (int i = 0; i < 1200 && pane.find("EXIT=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::string capture = dir_.Join("pane");
    std::system(("tmux -L " + session + " capture-pane -p -t s > '" + capture + "'").c_str());
    pane = ReadFile(capture);
  }
  // Comes before the checks so that the server is gone even when an assertion returns early.
  std::system(("tmux -L " + session + " kill-server").c_str());
  EXPECT_THAT(pane, HasSubstr("EXIT=0")) << pane;
  EXPECT_THAT(pane, HasSubstr("Preparing - [")) << pane;
  EXPECT_THAT(pane, HasSubstr("Collecting - [")) << pane;
  EXPECT_THAT(pane, ::testing::ContainsRegex("Collecting - \\[#+\\] 100\\.00% \\([0-9.]+s\\) done")) << pane;
  // One tracker per stage: each stage's line appears once.
  EXPECT_EQ(pane.find("Preparing - ["), pane.rfind("Preparing - [")) << pane;
  // The last stage line must stand above the run ID, so the ID is compared with the last
  // occurrence of `Collecting` and not the first.
  const size_t run_id = pane.find("Run ID: ");
  ASSERT_NE(run_id, std::string::npos) << pane;
  EXPECT_GT(run_id, pane.rfind("Collecting - [")) << pane;
  EXPECT_THAT(pane, Not(HasSubstr("Recipe completed"))) << pane;
}

// Standard output is a file here: the display writes each stage once, when
// it ends, and moves no cursor.
TEST_F(RecipeRunCmd, DisplayIntoAFileWritesEachStageOnceWithoutEscapes) {
  Output r = RunRecipe({"recipe", "run", "fixture", "--system-wide", "--deploy-tools"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << ::testing::PrintToString(r.out);
  // The first and last occurrence being equal proves a single one only if there is any: both
  // searches give `npos` when the text is missing. The assertion on the first search rules that
  // out.
  for (const std::string stage : {"Preparing", "Collecting"}) {
    const std::string line = stage + " - [";
    ASSERT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line), r.out.rfind(line)) << r.out;
  }
  // One pattern covers both lines with nothing between them, which fixes their order as well as
  // their form. The bar's length and the seconds vary, so they are matched loosely.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Preparing - \\[#+\\] 100\\.00% \\([0-9.]+s\\) done\n"
                                              "Collecting - \\[#+\\] 100\\.00% \\([0-9.]+s\\) done\n"))
      << r.out;
  // The run ID has to follow the last stage directly and end the output, with nothing after its
  // newline.
  EXPECT_THAT(r.out, ::testing::ContainsRegex(" done\nRun ID: [0-9a-f]+\n$")) << r.out;
}

// A `quvex` child whose standard input and output are pipes of the test.
struct Child {
  pid_t pid = -1;
  // The test's own ends: `in` is written to reach the child's standard input, `out` is read for
  // its standard output. `Finish` closes both.
  int in = -1, out = -1;
  // Everything read so far. It is never cleared, so after `Finish` it holds the child's whole
  // output.
  std::string text;

  // Reads output until `needle` appears or the output ends.
  bool ReadUntil(const std::string& needle) {
    char buf[4096];
    // Searches all collected text and not just the newest piece, so a needle split over two reads
    // is found, and one that has already arrived returns without reading. The read blocks while
    // the child is alive and silent; there is no time limit here.
    while (text.find(needle) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      // End of output and a read error both give `false`, so `false` means that the needle did not
      // come.
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end and waits for the exit; the exit code.
  int Finish() {
    // Searches for a NUL, which the JSON output does not contain, so the loop runs to the end of
    // the output. An empty needle would be found at once and read nothing. Reading comes before
    // waiting because a child that fills the pipe would block and never exit.
    ReadUntil(std::string(1, '\0'));
    int status = 0;
    // A child that was never started, or that cannot be waited for, is marked with -1 rather than
    // treated as exit status 0.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) status = -1;
    ::close(in);
    ::close(out);
    // A child ended by a signal has no exit code and also gives -1, so the tests that expect 0 or
    // 1 fail on a crash.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Adds children that keep running while the test acts on them, for cases that type keys, send
// signals or kill another process in the middle of a run. The usual order is `DeployAgent`,
// `Spawn`, `ReadUntil` for the stage, the action, then `Finish`.
class RecipeRunWithPipes : public RecipeRunCmd {
 protected:
  // Standard input is a pipe, or with `terminal` a pseudo-terminal (in its
  // line mode: the command is not in its foreground) whose other end `in`
  // types on.
  Child Spawn(const std::vector<std::string>& args, bool terminal = false) {
    int in[2], out[2];
    if (terminal) {
      // `openpty` gives the controlling end first and the terminal end second. They are stored in
      // reverse, so that `in[0]` is the child's side and `in[1]` the test's, just as with `pipe`,
      // and the code below need not tell the two apart.
      EXPECT_EQ(::openpty(&in[1], &in[0], nullptr, nullptr, nullptr), 0);
    } else {
      EXPECT_EQ(::pipe(in), 0);
    }
    EXPECT_EQ(::pipe(out), 0);
    // Started by posix_spawn: the test process has threads.
    lumetra::testsupport::SpawnSpec spec;
    spec.argv = {QUVEX_BINARY, "-p", std::to_string(port_)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Creates an empty list first and then fills it from `env_`, so the child gets the same
    // isolated variables as commands started through `Run`.
    spec.env.emplace();
    for (const auto& [k, v] : env_) spec.env->push_back(k + "=" + v);
    spec.workdir = dir_.Join("work");
    spec.Dup(in[0], STDIN_FILENO).Dup(out[1], STDOUT_FILENO);
    // Errors go to a file and not into `text`, where they would disturb the parsing of JSON lines.
    // The tests print this file when the expected stage does not appear.
    spec.Open(STDERR_FILENO, dir_.path() / fs::path("stderr"), O_WRONLY | O_CREAT | O_TRUNC);
    // The child must not keep the test's ends, or it would itself hold open the other side of its
    // own input.
    spec.Close(in[1]).Close(out[0]);
    Child c;
    c.pid = lumetra::testsupport::Spawn(spec);
    if (c.pid <= 0) {
      // The cases signal the pid: none is no process of theirs.
      std::fprintf(stderr, "cannot start %s: %s\n", QUVEX_BINARY, std::strerror(errno));
      std::abort();
    }
    ::close(in[0]);
    ::close(out[1]);
    // The test's copies of the child's ends have just been closed. As long as the test held
    // `out[1]`, reading `out` would never reach an end, even after the child had exited.
    c.in = in[1];
    c.out = out[0];
    return c;
  }
  // The agent is deployed by a first run; the waiting recipe's own tool
  // declaration is not a deployment.
  void DeployAgent() {
    // `fixture` is used because it finishes by itself. The deployed agent stays for the later run,
    // which is therefore started without `--deploy-tools`.
    Output first = RunRecipe({"--json", "recipe", "run", "fixture", "--system-wide", "--deploy-tools"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
  }
  // The run ID from the first JSON line, which is there as soon as the run has started, so this
  // works on partial output too. Text without any line gives an empty ID.
  static std::string RunIDIn(const std::string& text) {
    auto lines = JSONLines(text);
    return lines.empty() ? "" : lines.front()["data"]["run_id"].value("value", "");
  }
  // Reads the file again on every call, so a loop that waits for the daemon to change the result
  // sees the new value.
  nlohmann::json Metadata(const std::string& id) {
    return nlohmann::json::parse(ReadFile(dir_.Join("home/.local/share/quvexd/runs/" + id + "/metadata.json")),
                                 nullptr, false);
  }
};

// `c` typed on the terminal cancels the run.
TEST_F(RecipeRunWithPipes, CancelKeyEndsTheRun) {
  DeployAgent();
  Child c = Spawn({"--json", "recipe", "run", "waiting", "--system-wide"}, /*terminal=*/true);
  // The stage line shows that the run has got past its start. Without this wait the key could
  // arrive before there is a run to cancel.
  ASSERT_TRUE(c.ReadUntil("\"stage\":\"Capturing\"")) << c.text << ReadFile(dir_.Join("stderr"));
  std::this_thread::sleep_for(300ms);  // the tool is running
  // The newline is needed: a terminal in line mode hands over typed characters only when the line
  // is complete.
  ASSERT_EQ(::write(c.in, "c\n", 2), 2);
  // The tool would run until it is told to stop, so any end shows the key
  // worked.
  c.Finish();
  auto lines = JSONLines(c.text);
  ASSERT_GE(lines.size(), 2u) << c.text;
  // As with any failed run, the envelope is last and the failed stage line stands just before it.
  EXPECT_EQ(lines[lines.size() - 2]["data"]["stage"], "Recipe failed: waiting") << c.text;
  EXPECT_THAT(lines.back()["error"].dump(), HasSubstr("engine.common.USER_CANCELED")) << c.text;
  EXPECT_NE(Metadata(RunIDIn(c.text)).value("run.result", ""), "success");
}

// The envelope of a cancelled run and the exit status tell the same story:
// the user's cancel is information, not a failure of the command.
TEST_F(RecipeRunWithPipes, CancelledRunEnvelopeAndExitStatusAgree) {
  DeployAgent();
  Child c = Spawn({"--json", "recipe", "run", "waiting", "--system-wide"}, /*terminal=*/true);
  ASSERT_TRUE(c.ReadUntil("\"stage\":\"Capturing\"")) << c.text << ReadFile(dir_.Join("stderr"));
  std::this_thread::sleep_for(300ms);  // the tool is running
  ASSERT_EQ(::write(c.in, "c\n", 2), 2);
  const int code = c.Finish();
  auto lines = JSONLines(c.text);
  ASSERT_GE(lines.size(), 2u) << c.text;
  const auto& envelope = lines.back();
  // The envelope still has code `-1`, because the run did not finish, but its severity is `Info`,
  // and the exit status follows the severity: 0 and not 1.
  EXPECT_EQ(envelope["code"], "-1") << c.text;
  EXPECT_EQ(envelope["error"]["message_code"], "engine.common.USER_CANCELED") << c.text;
  EXPECT_EQ(envelope["error"]["severity"], "Info") << c.text;
  EXPECT_EQ(code, 0) << c.text;
}

// Piped input is no keyboard: a line that holds the stop and cancel keys
// (a password piped for a login that did not ask) leaves the run alone,
// which then ends by Ctrl-C's stop as a success.
TEST_F(RecipeRunWithPipes, PipedInputIsNoKeys) {
  DeployAgent();
  Child c = Spawn({"--json", "recipe", "run", "waiting", "--system-wide"});
  ASSERT_TRUE(c.ReadUntil("\"stage\":\"Capturing\"")) << c.text << ReadFile(dir_.Join("stderr"));
  // The text contains the letter `c`, which cancels a run when typed on a terminal, followed by a
  // newline. If the pipe were read for keys, this line would have an effect.
  const std::string line = "secret-sqc\n";
  ASSERT_EQ(::write(c.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // A key taken from the pipe would cancel the run within milliseconds.
  std::this_thread::sleep_for(3s);
  int status = 0;
  // With `WNOHANG` the result is 0 while the child is still running, which is the proof wanted
  // here. The child's process ID would come back if it had already ended.
  ASSERT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "the run ended:\n" << c.text;
  ASSERT_EQ(::kill(c.pid, SIGINT), 0);  // the first Ctrl-C stops the run
  EXPECT_EQ(c.Finish(), 0) << c.text;
  auto lines = JSONLines(c.text);
  ASSERT_GE(lines.size(), 2u) << c.text;
  // A stopped run counts as complete: its last line has code `0`, unlike a cancelled one, which
  // ends in an envelope with `-1`.
  EXPECT_EQ(lines.back()["code"], "0") << c.text;
  EXPECT_EQ(lines.back()["error"].value("message_code", ""), "") << c.text;
  EXPECT_THAT(c.text, Not(HasSubstr("USER_CANCELED")));
  // The output alone could miss a cancel that was received but had no effect, so the log files are
  // searched for the request as well.
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home/.local/state"))) {
    if (e.is_regular_file() && e.path().extension() == ".log") {
      EXPECT_THAT(ReadFile(e.path()), Not(HasSubstr("Cancel request received"))) << e.path();
    }
  }
}

// An agent killed in the middle of a run fails it; the envelope's error tree
// holds no node that only repeats the one below it.
TEST_F(RecipeRunWithPipes, AgentKilledMidRunGivesAnErrorTreeWithoutRepeats) {
  DeployAgent();
  Child c = Spawn({"--json", "recipe", "run", "waiting", "--system-wide"});
  ASSERT_TRUE(c.ReadUntil("\"stage\":\"Capturing\"")) << c.text << ReadFile(dir_.Join("stderr"));
  std::this_thread::sleep_for(300ms);  // the tool is running
  // Counts the signals that were delivered, not the files found, since a port file may outlive its
  // process.
  int killed = 0;
  for (const auto& e : fs::directory_iterator(dir_.Join("tmp"))) {
    const std::string n = e.path().filename();
    if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
      killed += ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL) == 0 ? 1 : 0;
    }
  }
  // Without a killed agent the waiting tool would go on and `Finish` would block, so the test
  // stops here first.
  ASSERT_GT(killed, 0);
  EXPECT_EQ(c.Finish(), 1) << c.text;
  auto lines = JSONLines(c.text);
  ASSERT_FALSE(lines.empty()) << c.text;
  const auto& envelope = lines.back();
  EXPECT_EQ(envelope["code"], "-1") << c.text;
  EXPECT_FALSE(envelope["error"].value("message_code", "").empty()) << envelope.dump(2);
  // Walks the error tree from the top. It is a `std::function` because the lambda has to call
  // itself by name.
  std::function<void(const nlohmann::json&)> check = [&](const nlohmann::json& node) {
    if (!node.contains("children")) return;
    const auto& children = node["children"];
    // Only a node without a code and with exactly one child can be a mere repeat. A node with its
    // own code, or one that groups several children, adds something even if a message matches.
    if (node.value("message_code", "").empty() && children.size() == 1) {
      EXPECT_NE(node.value("message", ""), children[0].value("message", "")) << envelope.dump(2);
    }
    for (const auto& child : children) check(child);
  };
  check(envelope["error"]);
}

// A daemon killed in the middle of a run leaves the run in progress; the
// next daemon start records it as incomplete.
TEST_F(RecipeRunWithPipes, RunOfAKilledDaemonIsRecoveredAtTheNextStart) {
  DeployAgent();
  Child c = Spawn({"--json", "recipe", "run", "waiting", "--system-wide"});
  ASSERT_TRUE(c.ReadUntil("\"stage\":\"Capturing\"")) << c.text << ReadFile(dir_.Join("stderr"));
  const std::string id = RunIDIn(c.text);
  ASSERT_FALSE(id.empty());
  // The file name is built from the daemon's address, with dashes in place of dots, and the port,
  // so it names the daemon of this test and no other.
  const std::string pidfile =
      dir_.Join("home/.local/state/quvexd/quvexd_127-0-0-1_" + std::to_string(port_) + ".pid");
  ASSERT_TRUE(fs::exists(pidfile));
  const pid_t daemon = std::stoi(ReadFile(pidfile));
  ASSERT_GT(daemon, 0);
  // SIGKILL cannot be caught, so the daemon has no chance to write a result for the run. That is
  // what leaves the stored state at `in_progress`.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  // The command does not report the broken stream as a success, and says
  // that the daemon ended.
  EXPECT_EQ(c.Finish(), 1) << c.text;
  auto lines = JSONLines(c.text);
  ASSERT_FALSE(lines.empty()) << c.text;
  const auto& envelope = lines.back();
  EXPECT_EQ(envelope["code"], "-1") << c.text;
  const std::string said = envelope["error"].value("message", "");
  EXPECT_THAT(said, HasSubstr("daemon ended before the run finished")) << c.text;
  EXPECT_THAT(said, Not(HasSubstr("gRPC Message"))) << c.text;
  // The loss of the daemon is told in one plain message: no transport error text and no nested
  // causes.
  EXPECT_FALSE(envelope["error"].contains("children")) << c.text;
  // Waits up to 500 times 20 ms, about ten seconds, until the port is silent. Otherwise the next
  // command could still meet the old daemon instead of starting a new one.
  for (int i = 0; i < 500 && PortAnswers(port_); ++i) std::this_thread::sleep_for(20ms);
  // Read before another daemon starts, because the next start is what changes this value.
  EXPECT_EQ(Metadata(id).value("run.result", ""), "in_progress");

  Output next = RunRecipe({"--json", "recipe", "run", "fixture", "--system-wide"});
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  // The daemon repairs the run on a task of its own once it serves.
  for (int i = 0; i < 500 && Metadata(id).value("run.result", "") == "in_progress"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Metadata(id).value("run.result", ""), "failure_incomplete_run");
}

// The workload's environment values reach no log of the command or the
// daemon.
// Parameters and environment values read from a file or standard input
// reach the run as the flags would, and so never show on a command line:
// the run's own process list holds none of them. Unreadable and oversized
// files are refused before any daemon is asked.
// Repeating `--param` gives several values, which only a multi-select
// takes; a value with a NUL, which only a file can hold, would reach the
// script cut short. Each is refused with its own message and no run.
TEST_F(RecipeRunCmd, OneValueInputsRefuseRepeatsAndValuesWithNul) {
  // The length is given because the text contains a NUL, where a plain C string would end. `x=` is
  // 2 characters, `before` 6, the NUL 1, `after` 5 and the newline 1, which makes 15.
  WriteFile(dir_.Join("nul.txt"), std::string("x=before\0after\n", 15));
  WriteFile(dir_.Join("twice.txt"), "x=1\nx=2\n");
  struct Case {
    std::vector<std::string> flags;
    std::string code, param, value;
  };
  // Repeats are refused alike from flags and from a file, and the message shows all values given,
  // in order. For the secret input the mask stands in place of the whole list, so not even the
  // number of values is shown. The NUL case reports the parameter's name with an empty value.
  const std::vector<Case> cases = {
      {{"--param", "n=1", "--param", "n=2"}, "engine.parameters.INPUT_VALUE_REPEATED", "n", "[1 2]"},
      {{"--param", "x=a", "--param", "x=b", "--param", "x=c"}, "engine.parameters.INPUT_VALUE_REPEATED", "x",
       "[a b c]"},
      {{"--param-file", dir_.Join("twice.txt")}, "engine.parameters.INPUT_VALUE_REPEATED", "x", "[1 2]"},
      {{"--param", "api_key=k1", "--param", "api_key=k2"}, "engine.parameters.INPUT_VALUE_REPEATED", "api_key",
       "********"},
      {{"--param-file", dir_.Join("nul.txt")}, "engine.parameters.VALUE_HOLDS_NUL", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"--json", "recipe", "run", "withparams", "--system-wide", "--deploy-tools"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Output r = RunRecipe(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    auto lines = JSONLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    const nlohmann::json& j = lines.back();
    EXPECT_EQ(j["error"].value("message_code", ""), c.code) << r.out;
    EXPECT_EQ(j["error"]["metadata"].value("paramName", ""), c.param) << r.out;
    EXPECT_EQ(j["error"]["metadata"].value("value", ""), c.value) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("no value was provided")));
    // `k1` is the first value given for the secret input, and it must not appear in any output,
    // including the text of the error.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("k1")));
  }
  // In text mode the explanation says what is wrong.
  Output text = RunRecipe({"recipe", "run", "withparams", "--system-wide", "--param", "n=1", "--param", "n=2"});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.out + text.err, HasSubstr("The parameter `n` takes one value, but several were given: [1 2]."));
  // The directory may not exist at all when no run was ever made, and that is as good as an empty
  // one.
  const std::string runs = dir_.Join("home/.local/share/quvexd/runs");
  if (fs::exists(runs)) { EXPECT_TRUE(fs::is_empty(runs)) << "no run was made"; }
}

TEST_F(RecipeRunCmd, ParameterAndEnvironmentFilesKeepValuesOffTheCommandLine) {
  // Process ID and port make the marks unique to this test, so finding one in a process list can
  // only mean that this command leaked it.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(port_);
  const std::string x = "filemark-" + tag, key = "filekey-" + tag, token = "fileenv-" + tag;
  // The file mixes a Windows line end, a blank line and plain lines. The stored `x` is later
  // compared exactly, so a carriage return left at its end would fail the test.
  WriteFile(dir_.Join("params.txt"), "x=" + x + "\r\n\napi_key=" + key + "\non=true\n");
  lumetra::clitest::RunOptions options;
  options.env = env_;
  options.workdir = dir_.Join("work");
  options.scratch = dir_.path();
  // `--env-file -` reads this from standard input. `Run` closes that stream, so this test fills in
  // the options itself.
  options.stdin_data = "TOKEN=" + token + "\n";
  Output r = lumetra::clitest::RunProgram(
      QUVEX_BINARY,
      {"-p", std::to_string(port_), "--json", "recipe", "run", "withparams", "--workload", "/bin/true", "--deploy-tools",
       "--param-file", dir_.Join("params.txt"), "--env-file", "-", "--param", "n=7"},
      options);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string id = JSONLines(r.out).back()["data"]["run_id"].value("value", "");
  const std::string run = dir_.Join("home/.local/share/quvexd/runs/" + id);
  auto md = nlohmann::json::parse(ReadFile(run + "/metadata.json"), nullptr, false);
  EXPECT_EQ(md["run.parameters"]["x"], x);
  // A value from `--param` and values from `--param-file` are merged into one set, with the types
  // applied as for flags: `on` is stored as a boolean.
  EXPECT_EQ(md["run.parameters"]["n"], "7");
  EXPECT_EQ(md["run.parameters"]["on"], true);
  EXPECT_EQ(md["run.parameters"]["api_key"], "********");
  EXPECT_EQ(md["run.workload.env"]["TOKEN"], token);
  const std::string pids = ReadFile(run + "/collector/cr-collect-target-pids/cr-collect-target-pids-pids.json");
  // Proves that the list really includes the command itself. If it did not, the search for the
  // values on the next line would pass without showing anything.
  EXPECT_THAT(pids, HasSubstr("--param-file")) << "the run's own command is listed";
  for (const std::string& value : {x, key, token}) EXPECT_THAT(pids, Not(HasSubstr(value)));

  struct Refusal {
    std::vector<std::string> flags;
    std::string path;
    std::string code;
  };
  // 1,048,577 bytes, one more than 1 MiB. The content has no `=`, yet the error must be about the
  // size and not about a bad line.
  WriteFile(dir_.Join("big.txt"), std::string((1 << 20) + 1, 'a'));
  // The second line is a bare value without a name, as when a key is pasted alone into the file.
  // The error must not quote it, which the last check of the loop verifies with `key`.
  WriteFile(dir_.Join("bare.txt"), "n=1\n" + key + "\n");
  const std::string common = "cli.cmd.recipe.common.";
  const std::vector<Refusal> refusals = {
      {{"--param-file", dir_.Join("none.txt")}, dir_.Join("none.txt"), common + "ASSIGNMENTS_FILE"},
      {{"--param-file", dir_.Join("big.txt")}, dir_.Join("big.txt"), common + "ASSIGNMENTS_FILE_TOO_LARGE"},
      {{"--env-file", dir_.Join("none.txt")}, dir_.Join("none.txt"), common + "ASSIGNMENTS_FILE"},
      {{"--env-file", dir_.Join("bare.txt")}, dir_.Join("bare.txt"), common + "ASSIGNMENTS_FILE_LINE"},
  };
  // These commands are refused before a run starts, so each prints a single JSON document that is
  // parsed whole.
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"--json", "recipe", "run", "withparams", "--workload", "/bin/true"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Output refused = RunRecipe(args);
    EXPECT_EQ(refused.code, 1) << refused.out;
    auto j = nlohmann::json::parse(refused.out, nullptr, false);
    EXPECT_EQ(j["error"].value("message_code", ""), c.code) << refused.out;
    EXPECT_EQ(j["error"]["metadata"].value("path", ""), c.path) << refused.out;
    EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(key))) << "a bad line is named by its number";
  }
}

TEST_F(RecipeRunCmd, EnvironmentValuesStayOutOfTheLogs) {
  const std::string secret = "s3cr3t-" + std::to_string(::getpid()) + "-value";
  Output r = RunRecipe({"--json", "recipe", "run", "fixture", "--workload", "true", "--env", "TOKEN=" + secret,
                        "--deploy-tools"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  int logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    const std::string name = e.path().filename();
    // Matches both kinds of log: files ending in `.log` and the `log.json` file. Other files, such
    // as the run's metadata, may hold the value.
    if (!e.is_regular_file() || !(name.ends_with(".log") || name == "log.json")) continue;
    ++logs;
    EXPECT_THAT(ReadFile(e.path()), Not(HasSubstr(secret))) << e.path();
  }
  // Guards the loop above: with no log files found, it would pass without having checked anything.
  EXPECT_GE(logs, 2) << "the daemon's log and the run's log";
}

// Environment and parameter values given to `recipe run`, `recipe ready`
// and `recipe validate-parameters` reach no log file of the command, the
// daemon or the run; a support package with the run carries no environment
// value either, though its names stay.
TEST_F(RecipeRunCmd, SecretValuesStayOutOfEveryLogAndOfTheSupportPackage) {
  // Each kind of value has its own mark, because the rules differ. A workload's environment value
  // and a plain parameter are kept in the stored run, while the secret input is masked even there.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(port_);
  const std::string env_secret = "envmark-" + tag;
  const std::string param_secret = "parammark-" + tag;
  const std::string key_secret = "keymark-" + tag;
  const std::vector<std::string> workload = {"--workload", "/bin/true", "--env", "TOKEN=" + env_secret,
                                             "--param", "x=" + param_secret, "--param", "api_key=" + key_secret};
  // Appends the same workload and values to each command line, so `run` and `ready` are tested
  // with identical input.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), workload.begin(), workload.end());
    return RunRecipe(args);
  };
  Output ran = with({"--json", "recipe", "run", "withparams", "--deploy-tools"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  const std::string id = JSONLines(ran.out).back()["data"]["run_id"].value("value", "");
  ASSERT_FALSE(id.empty()) << ran.out;
  auto md = nlohmann::json::parse(ReadFile(dir_.Join("home/.local/share/quvexd/runs/" + id + "/metadata.json")),
                                  nullptr, false);
  EXPECT_EQ(md["run.workload.env"]["TOKEN"], env_secret);  // the run itself keeps them
  // ... but not the secret input's value, and none of it is open to others.
  EXPECT_EQ(md["run.parameters"]["api_key"], "********");
  EXPECT_EQ(md["run.parameters"]["x"], param_secret);
  const std::string store = dir_.Join("home/.local/share/quvexd/runs");
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    // On Linux a symbolic link itself reports mode 0777, which would fail the check below whatever
    // it points to.
    if (e.is_symlink()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // The mask keeps the permission bits of group and others. Mode 0600 gives 0 and passes; 0644
    // gives 044 and fails. Directories are checked as well as files.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " is open to others";
    if (e.is_regular_file()) { EXPECT_THAT(ReadFile(e.path()), Not(HasSubstr(key_secret))) << e.path(); }
  }
  // Checks the same rule by real access, which root can do by acting as an unprivileged user. The
  // two outer directories are opened first, so that a refusal comes from the store and not from a
  // parent directory.
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(dir_.Join("home"), fs::perms(0755));
    const std::string metadata = store + "/" + id + "/metadata.json";
    EXPECT_FALSE(lumetra::testsupport::RunUnprivileged([&] { return ::access(metadata.c_str(), R_OK) == 0; }));
    EXPECT_FALSE(lumetra::testsupport::RunUnprivileged([&] { return ::access(store.c_str(), R_OK) == 0; }));
  }
  Output ready = with({"--json", "recipe", "ready", "withparams"});
  // Whether the host counts as ready is not the point, so the exit code is left out. The envelope
  // shows that the command ran and had its chance to log the values.
  EXPECT_NE(ready.out.find("\"code\""), std::string::npos) << ready.out << ready.err;
  // Parameter validation takes a workload but no environment.
  Output validated = RunRecipe({"--json", "recipe", "validate-parameters", "withparams", "--workload", "/bin/true",
                                "--param", "x=" + param_secret});
  EXPECT_EQ(validated.code, 0) << validated.out << validated.err;
  Output collected = RunRecipe({"--json", "support", "collect", id});
  // Comes after all commands that received the values, so the package gathers whatever they left
  // behind.
  ASSERT_EQ(collected.code, 0) << collected.out << collected.err;
  const std::string package =
      nlohmann::json::parse(collected.out, nullptr, false)["data"].value("package_path", "");
  ASSERT_TRUE(fs::exists(package)) << collected.out;

  int logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    const std::string name = e.path().filename();
    // Looks for `.log` anywhere in the name, so that a file with a further suffix, such as
    // `x.log.1`, is searched too.
    if (!e.is_regular_file() || !(name.find(".log") != std::string::npos || name == "log.json")) continue;
    ++logs;
    const std::string text = ReadFile(e.path());
    EXPECT_THAT(text, Not(HasSubstr(env_secret))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr(param_secret))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr(key_secret))) << e.path();
  }
  EXPECT_GE(logs, 2) << "the daemon's log and the run's log";

  // Every file of the package, the run's archive inside it unpacked too.
  const std::string unpacked = dir_.Join("unpacked");
  fs::create_directories(unpacked);
  ASSERT_EQ(std::system(("unzip -q -o '" + package + "' -d '" + unpacked + "'").c_str()), 0);
  int runs = 0;
  for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
    // The archive of the run is unpacked next to itself, into a directory with `.d` added to its
    // name. `-o` lets `unzip` overwrite without asking, since a question would hang the test.
    if (e.is_regular_file() && e.path().extension() == ".zip") {
      ++runs;
      ASSERT_EQ(std::system(("unzip -q -o '" + e.path().string() + "' -d '" + e.path().string() + ".d'").c_str()), 0);
    }
  }
  // Exactly one inner archive is expected: the run whose ID was passed to `support collect`.
  EXPECT_EQ(runs, 1);
  int files = 0;
  bool named = false;
  for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
    // Compressed content would hide a value from a text search, so the archives are skipped and
    // their unpacked files are read.
    if (!e.is_regular_file() || e.path().extension() == ".zip") continue;
    ++files;
    // The host's process list holds the command line of the `recipe run`
    // above, which was given every value as an argument: masked there too.
    const std::string text = ReadFile(e.path());
    EXPECT_THAT(text, Not(HasSubstr(env_secret))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr(key_secret))) << e.path();
    // The name `TOKEN` has to remain with a masked value. Dropping the variable altogether would
    // also hide the value, but it would lose the fact that it was set.
    if (e.path().filename() == "metadata.json" && text.find("\"TOKEN\":\"********\"") != std::string::npos) named = true;
  }
  // Makes sure that the loop had a real package to search and not a nearly empty one.
  EXPECT_GT(files, 5);
  EXPECT_TRUE(named) << "the packaged run's metadata keeps the variable's name";
}

}  // namespace
