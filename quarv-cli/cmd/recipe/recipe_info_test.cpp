// `quvex recipe list`, `info`, `ready` and `validate-parameters` through the real program and the daemon it starts on
// a private port, over fixture recipes of a temporary extension package.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using lumetra::testsupport::WriteFile;

// Builds the text of a recipe script. `name` is spliced unchanged into three JavaScript string
// literals, so it must already be spelled the way a script would write it: a backslash followed by
// n in `name` becomes a line break once the script is evaluated. `extra` lands between other
// properties, so it has to be whole properties ending in a comma.
std::string Recipe(const std::string& name, const std::string& extra = "") {
  return "var recipe = {\n  Name: \"" + name + "\", Title: \"" + name +
         " title\", Version: \"1.0.0\", api_version: \"1.0\", Description: \"about " + name + "\",\n" + extra +
         "  Parameters: [],\n"
         "  RunStages: [{Name: \"Preparing\", Description: \"\", Exec: function (api) { api.logInfo(\"x\"); }}],\n"
         "  ReadyStages: [], RenderStages: [],\n};\n";
}

using lumetra::testsupport::PortAnswers;

// Fixture that gives a test an extension package under the temporary home, where the daemon
// started by the commands finds its recipes. A test writes script files below pkg_ and then runs
// the program; the tests that check flags leave the package empty on purpose.
class RecipeInfoCmd : public lumetra::clitest::LocalDaemonTest {
 protected:
  RecipeInfoCmd() : LocalDaemonTest(QUVEX_BINARY, "recipe-info-cmd") {}

  void SetUp() override {
    LocalDaemonTest::SetUp();
    pkg_ = dir_.Join("home/.local/share/quvexd/extensions/fx");
    // create_directories also makes the missing parents, so this builds the package itself along
    // with its three subdirectories, and tests can write into recipes/ without further
    // preparation.
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg_ + sub);
  }
  void TearDown() override {
    LocalDaemonTest::TearDown();
    // Agents that readiness checks started on this host.
    KillAgents();
  }

  // Runs the program with --json in front of the arguments and returns its parsed standard output.
  // `args` is a copy, so the caller's list stays as it was. Standard output must be one JSON
  // document and nothing else, so the note about a started daemon, which text mode prints there,
  // may not appear. Wrong exit codes and unparsable output are recorded as test failures, but the
  // value is returned all the same.
  nlohmann::json RunJSON(std::vector<std::string> args, int code = 0) {
    args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, code) << r.out << r.err;
    // With exceptions turned off, bad input gives a discarded value instead of throwing, so the
    // next check can report the failure together with the output that caused it.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  // Root of the extension package; recipe scripts belong in its recipes/ subdirectory.
  std::string pkg_;
};

// A name holding a line break, an escape sequence or a NUL is printed the
// way the JSON output writes it, on one line; a plain name as it is.
TEST_F(RecipeInfoCmd, ListPrintsNamesWithControlCharactersEscaped) {
  WriteFile(pkg_ + "/recipes/a.js", Recipe("plain"));
  // The doubled backslash puts the two characters \n into the script, which keeps the string
  // literal valid there. The real line break comes into being when the script is evaluated, and
  // the same goes for the ESC and the NUL below.
  WriteFile(pkg_ + "/recipes/b.js", Recipe("line\\nbreak"));
  WriteFile(pkg_ + "/recipes/c.js", Recipe("esc\\u001b[2Jname"));
  WriteFile(pkg_ + "/recipes/d.js", Recipe("nul\\u0000cut"));
  Output text = Run({"recipe", "list"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  std::vector<std::string> lines;
  std::istringstream in(text.out);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. Dropping the daemon's note here keeps it out of the
    // line count at the end.
    if (line.rfind("Daemon process started", 0) != 0) lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::Contains("plain"));
  // The surrounding quotes and the backslash are part of the expected line: a name that needs
  // escaping is printed quoted, while "plain" above has no quotes.
  EXPECT_THAT(lines, ::testing::Contains("\"line\\nbreak\""));
  EXPECT_THAT(lines, ::testing::Contains("\"esc\\u001b[2Jname\""));
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find('\0'), std::string::npos) << text.out;
  // Four recipes must give exactly four lines; if the line break in the second name were printed
  // raw, there would be five.
  EXPECT_EQ(lines.size(), 4u) << text.out;
  // The JSON output holds the names themselves.
  auto j = RunJSON({"recipe", "list"});
  std::vector<std::string> names;
  for (const auto& r : j["data"]["recipes"]) {
    // Converting a JSON null to a string throws, and an entry for a file that failed to load has a
    // null name, so the type is checked first.
    if (r["name"].is_string()) names.push_back(r["name"]);
  }
  // Here the line break and the ESC are real characters: parsing the JSON has undone the escapes,
  // which shows that the escaping belongs to the output and the names are unchanged.
  EXPECT_THAT(names, ::testing::Contains("line\nbreak"));
  EXPECT_THAT(names, ::testing::Contains("esc\x1b[2Jname"));
}

// Texts of a recipe file reach the terminal escaped: the name of a file
// that fails to load and the error it threw in `recipe list`, and the
// title, description and parameter texts in `recipe info`; escape sequences
// in every spelling (ESC, OSC ended by BEL, C1 CSI, line breaks) never do.
TEST_F(RecipeInfoCmd, RecipeTextsReachTheTerminalEscaped) {
  // Kept in JavaScript escape spelling so that the scripts stay valid. Once evaluated it holds ESC
  // [2J, an OSC sequence ended by BEL, the single character U+009B and a line break.
  const std::string hostile = "\\u001b[2J \\u001b]0;title\\u0007 \\u009b31m line\\nbreak";
  // Unlike the script texts, this file name contains the raw ESC and line break bytes. The script
  // throws while loading, so both its path and the thrown message end up in the listing.
  WriteFile(pkg_ + "/recipes/bad\x1b[2J\nname.js", "throw new Error('" + hostile + "');\n");
  WriteFile(pkg_ + "/recipes/shown.js",
            "var recipe = {\n  Name: \"shown\", Title: \"T" + hostile + "\", Version: \"1.0.0\", api_version: \"1.0\","
            " Description: \"D" + hostile + "\",\n"
            "  Parameters: [{ID: \"p" + hostile + "\", Label: \"L" + hostile + "\", Description: \"PD" + hostile +
            "\", Required: false, Config: {type: \"input\", defaultValue: \"V" + hostile + "\"}}],\n"
            "  RunStages: [], ReadyStages: [], RenderStages: [],\n};\n");
  // Tells whether a control character other than a line break got through; line breaks are left
  // out because normal output is full of them. The cast to unsigned char matters where char is
  // signed: there the byte 0xC2 would be a negative number and would never compare equal to 0xc2.
  const auto raw = [](const std::string& out) {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      if (c == 0x1b || c == 0x07 || c == 0x00) return true;
      // In UTF-8 the C1 characters U+0080 to U+009F are the byte C2 followed by 80 to 9F, so
      // U+009B arrives as C2 9B. C2 alone proves nothing, as printable characters such as U+00A9
      // (C2 A9) start with it too. The bounds test comes first so that a C2 at the very end is not
      // read past.
      if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
        return true;
      }
    }
    return false;
  };
  Output list = Run({"recipe", "list"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_FALSE(raw(list.out)) << list.out;
  EXPECT_THAT(list.out, HasSubstr("bad\\u001b[2J\\nname.js")) << list.out;

  Output info = Run({"recipe", "info", "shown"});
  ASSERT_EQ(info.code, 0) << info.out << info.err;
  EXPECT_FALSE(raw(info.out)) << info.out;
  // The first entry is a whole value and shows the spelling of every escape. The others stop after
  // the first sequence; their opening quote right behind the label shows that the value alone is
  // quoted, not the line.
  for (const char* line : {"Title: \"T\\u001b[2J \\u001b]0;title\\u0007 \\u009b31m line\\nbreak\"",
                           "Description: \"D\\u001b[2J", "  - \"p\\u001b[2J", "      - Label: \"L\\u001b[2J",
                           "      - Description: \"PD\\u001b[2J", "      - Default: \"V\\u001b[2J"}) {
    EXPECT_THAT(info.out, HasSubstr(line)) << info.out;
  }
}

// The files are written out of order, b before a and x2 before x1, so the sorted output cannot
// come from the order of creation. The two broken scripts fail differently, x2.js by its syntax
// and x1.js by a `recipe` that is a number, yet both are reported under the same message code.
TEST_F(RecipeInfoCmd, ListNamesRecipesThenFailedFilesAndExitsZero) {
  WriteFile(pkg_ + "/recipes/b.js", Recipe("bravo"));
  WriteFile(pkg_ + "/recipes/a.js", Recipe("alpha"));
  WriteFile(pkg_ + "/recipes/x2.js", "var recipe = { Name: ");
  WriteFile(pkg_ + "/recipes/x1.js", "var recipe = 5;\n");
  WriteFile(pkg_ + "/recipes/exp.js", Recipe("trial", "  Status: \"experimental\",\n"));

  Output text = Run({"recipe", "list"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  const std::string daemon_note = "Daemon process started; to stop call `quvex daemon stop`.\n";
  std::string out = text.out;
  // The note appears when the command had to start the daemon; it is cut off so that the listing
  // can be compared from its first character.
  if (out.rfind(daemon_note, 0) == 0) out = out.substr(daemon_note.size());
  // The names come first in sorted order, followed by a single heading for all failed files. The
  // experimental recipe is not among them.
  const std::string head =
      "alpha\nbravo\n[Info]: Orvane Lumetra cannot process one or more of these recipe files:\n  [Error]: ";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  // The failures follow in path order, each indented and ending its line,
  // the last one too.
  const size_t first = out.find(pkg_ + "/recipes/x1.js");
  const size_t second = out.find(pkg_ + "/recipes/x2.js");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_THAT(out, HasSubstr("\n  [Code]: engine.recipeparser.recipe_reader.PARSE_RECIPE\n  [Error]: "));
  EXPECT_TRUE(out.ends_with("  [Code]: engine.recipeparser.recipe_reader.PARSE_RECIPE\n")) << out;
  EXPECT_FALSE(out.ends_with("\n\n")) << out;
  EXPECT_THAT(out, Not(HasSubstr("trial")));

  auto j = RunJSON({"recipe", "list"});
  EXPECT_EQ(j["code"], "0");
  const auto& recipes = j["data"]["recipes"];
  ASSERT_TRUE(recipes.is_array()) << j.dump();
  // Two names and two failures; the experimental recipe is missing here as well.
  ASSERT_EQ(recipes.size(), 4u) << j.dump();
  // Comparing the whole object also fixes its shape: the fields that do not apply are present as
  // null instead of being left out.
  EXPECT_EQ(recipes[0], nlohmann::json({{"name", "alpha"}, {"path", nullptr}, {"load_error", nullptr}}));
  EXPECT_EQ(recipes[1], nlohmann::json({{"name", "bravo"}, {"path", nullptr}, {"load_error", nullptr}}));
  EXPECT_EQ(recipes[2]["name"], nullptr);
  EXPECT_EQ(recipes[2]["path"], pkg_ + "/recipes/x1.js");
  EXPECT_EQ(recipes[3]["path"], pkg_ + "/recipes/x2.js");
  for (int i : {2, 3}) {
    EXPECT_EQ(recipes[i]["load_error"]["message_code"], "engine.recipeparser.recipe_reader.PARSE_RECIPE");
    // The error repeats the path of its own entry, so a message cannot be attached to the wrong
    // file unnoticed.
    EXPECT_EQ(recipes[i]["load_error"]["metadata"]["path"], recipes[i]["path"]);
  }

  // Experimental recipes are listed once the daemon runs with them enabled.
  ASSERT_EQ(Run({"daemon", "stop", "--force"}).code, 0);
  // The stopped daemon warned about the files it could not parse, in path
  // order, in the newest of its logs.
  std::string log_file;
  // Finds the log written last. The empty() test must come before the time comparison:
  // last_write_time throws for a path that does not exist, and log_file is empty until the first
  // match.
  for (const auto& e : fs::directory_iterator(dir_.Join("home/.local/state/quvexd"))) {
    if (e.path().extension() == ".log" &&
        (log_file.empty() || fs::last_write_time(e.path()) > fs::last_write_time(log_file))) {
      log_file = e.path();
    }
  }
  ASSERT_FALSE(log_file.empty());
  std::string warning;
  {
    std::istringstream lines(lumetra::testsupport::ReadFile(log_file));
    for (std::string line; std::getline(lines, line);) {
      // A later match replaces an earlier one. The recipes were listed twice, so more than one
      // line may match, and the last one is examined.
      if (line.find("failed to parse recipe files: map[") != std::string::npos) warning = line;
    }
  }
  ASSERT_FALSE(warning.empty()) << lumetra::testsupport::ReadFile(log_file);
  // The colon belongs to the search text: inside map[...] each path is a key followed by its
  // error. The comparisons below check that both keys stand inside the map and in path order.
  const size_t logged_first = warning.find(pkg_ + "/recipes/x1.js:");
  const size_t logged_second = warning.find(pkg_ + "/recipes/x2.js:");
  ASSERT_NE(logged_first, std::string::npos) << warning;
  ASSERT_NE(logged_second, std::string::npos) << warning;
  EXPECT_LT(warning.find("map["), logged_first);
  EXPECT_LT(logged_first, logged_second);
  // A running process keeps the environment it was started with, so this setting takes effect only
  // because the daemon was stopped above and the next command starts a new one.
  env_["QUVEXD_ENABLE_EXPERIMENTAL_RECIPES"] = "true";
  auto with = RunJSON({"recipe", "list"});
  ASSERT_EQ(with["data"]["recipes"].size(), 5u) << with.dump();
  // Names sort before failed files, so the order is now alpha, bravo, trial, x1.js, x2.js and the
  // new recipe takes index 2.
  EXPECT_EQ(with["data"]["recipes"][2]["name"], "trial");
}

TEST_F(RecipeInfoCmd, EmptyListingPrintsNothingAndNullRecipes) {
  Output text = Run({"recipe", "list"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_THAT(text.out, Not(HasSubstr("[Info]")));
  // Either nothing at all or just the daemon's note; an empty listing adds no heading and no blank
  // line.
  EXPECT_TRUE(text.out.empty() || text.out == "Daemon process started; to stop call `quvex daemon stop`.\n")
      << text.out;
  auto j = RunJSON({"recipe", "list"});
  // This has to come before the null check: on a JSON value that is not const, operator[] creates
  // a missing key with a null value, so is_null() alone would also pass if "recipes" were absent.
  EXPECT_TRUE(j["data"].contains("recipes"));
  EXPECT_TRUE(j["data"]["recipes"].is_null()) << j.dump();
  Output extra = Run({"recipe", "list", "x"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_THAT(extra.out + extra.err, HasSubstr("unknown command \"x\" for \"quvex recipe list\""));
}

// One parameter for each way a default is shown: a text, a checkbox's false, none at all, and a
// number written as text. In RenderParameters a type given as a list, ["number"], marks an array,
// while the plain "string" does not.
constexpr const char* kRich = R"JS(var recipe = {
  Name: "rich", Title: "Rich title", Version: "2.0.0", api_version: "1.0", Description: "about rich",
  Parameters: [
    {ID: "mode", Label: "Mode", Description: "the mode", Required: true,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
    {ID: "on", Label: "On", Description: "", Required: false, Config: {type: "checkbox", defaultValue: false}},
    {ID: "many", Label: "", Description: "", Required: false, Config: {type: "multi_select", options: ["x", "y"]}},
    {ID: "n", Label: "", Description: "", Required: false, Config: {type: "input", defaultValue: "5"}},
  ],
  RenderParameters: [{ID: "depth", Config: {type: ["number"]}}, {ID: "label", Config: {type: "string"}}],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

// The part of the text output that is the same with and without a target. Empty labels and
// descriptions keep their lines, trailing space included; the missing default of "many" is shown
// as []; and an option given as plain text appears as value and label, both the same.
constexpr const char* kRichParameters =
    "Parameters:\n"
    "  - mode - single_select\n"
    "      - Label: Mode\n"
    "      - Description: the mode\n"
    "      - Default: a\n"
    "      - Options:\n"
    "          - a (a)\n"
    "          - b (b)\n"
    "  - on - checkbox\n"
    "      - Label: On\n"
    "      - Description: \n"
    "      - Default: false\n"
    "  - many - multi_select\n"
    "      - Label: \n"
    "      - Description: \n"
    "      - Default: []\n"
    "      - Options:\n"
    "          - x (x)\n"
    "          - y (y)\n"
    "  - n - input\n"
    "      - Label: \n"
    "      - Description: \n"
    "      - Default: 5\n"
    "Render Parameters:\n"
    "  - depth - number\n"
    "      - Array: true\n"
    "  - label - string\n"
    "      - Array: false\n";

// Removes the note at the start of a text output if it is there and returns other text unchanged.
// Tests can thus compare whole outputs without knowing whether their command was the one that
// started the daemon.
std::string WithoutDaemonNote(std::string out) {
  const std::string note = "Daemon process started; to stop call `quvex daemon stop`.\n";
  if (out.rfind(note, 0) == 0) out = out.substr(note.size());
  return out;
}

TEST_F(RecipeInfoCmd, InfoWithoutTargetListsEveryPlatformDespiteTheDefaultTarget) {
  WriteFile(pkg_ + "/recipes/rich.js", kRich);
  // "here" is the default target, but without --target none is sent: the
  // answer lists all known platforms instead of one verdict.
  Output text = Run({"recipe", "info", "rich"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_EQ(WithoutDaemonNote(text.out),
            std::string("Name: rich\nTitle: Rich title\nDescription: about rich\nVersion: 2.0.0\n") +
                kRichParameters +
                "Supported Platforms:\n"
                "    - os:\"Linux\"  arch:\"aarch64\"\n"
                "    - os:\"Linux\"  arch:\"x86_64\"\n"
                "    - os:\"Windows\"  arch:\"aarch64\"\n"
                "    - os:\"Windows\"  arch:\"x86_64\"\n"
                "    - os:\"Darwin\"  arch:\"aarch64\"\n"
                "    - os:\"Darwin\"  arch:\"x86_64\"\n"
                "    - os:\"Android\"  arch:\"aarch64\"\n");

  auto j = RunJSON({"recipe", "info", "rich"});
  const auto& d = j["data"];
  EXPECT_EQ(d["name"], "rich");
  EXPECT_FALSE(d.contains("mcp_guidance"));
  ASSERT_EQ(d["parameters"].size(), 4u) << d.dump();
  // Options given as plain texts are reported twice: as they are in "options", and as value and
  // label pairs in "optionItems", with the label equal to the value.
  EXPECT_EQ(d["parameters"][0],
            nlohmann::json::parse(R"({"id":"mode","required":true,"label":"Mode","description":"the mode",
              "config":{"type":"single_select","options":["a","b"],
              "optionItems":[{"value":"a","label":"a"},{"value":"b","label":"b"}],"defaultValue":"a"}})"));
  // A default of false is still written out, so it can be told apart from a missing default.
  EXPECT_EQ(d["parameters"][1]["config"], nlohmann::json::parse(R"({"type":"checkbox","defaultValue":false})"));
  // "many" declares no default. In JSON that is a key with the value null, whereas the text output
  // shows [].
  EXPECT_TRUE(d["parameters"][2]["config"].contains("defaultValue"));
  EXPECT_TRUE(d["parameters"][2]["config"]["defaultValue"].is_null());
  EXPECT_EQ(d["parameters"][3]["config"], nlohmann::json::parse(R"({"type":"input","defaultValue":"5"})"));
  EXPECT_EQ(d["render_parameters"], nlohmann::json::parse(R"([{"id":"depth","type":"number","is_array":true},
            {"id":"label","type":"string","is_array":false}])"));
  ASSERT_EQ(d["supported_platforms"].size(), 7u);
  // The platforms come in the same order as in the text output above, where Linux on x86_64 is the
  // second line.
  EXPECT_EQ(d["supported_platforms"][1],
            nlohmann::json::parse(R"({"platform":{"architecture":"x86_64","os":"Linux"},"result":"supported"})"));
  // Without a target there is no verdict, but the object stays, with an empty result.
  EXPECT_EQ(d["target_support"], nlohmann::json::parse(R"({"result":""})"));
}

// The counterpart of the test without a target: one verdict replaces the list of platforms in the
// text, and in JSON "supported_platforms" disappears while "target_support" gets its result.
TEST_F(RecipeInfoCmd, InfoWithTargetShowsTheVerdictOnThatTarget) {
  WriteFile(pkg_ + "/recipes/rich.js", kRich);
  Output text = Run({"recipe", "info", "rich", "--target", "here"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  EXPECT_EQ(WithoutDaemonNote(text.out),
            std::string("Name: rich\nTitle: Rich title\nDescription: about rich\nVersion: 2.0.0\n") +
                kRichParameters + "Target Platform: Supported\n");
  auto j = RunJSON({"recipe", "info", "rich", "--target", "here"});
  EXPECT_FALSE(j["data"].contains("supported_platforms")) << j.dump();
  EXPECT_EQ(j["data"]["target_support"], nlohmann::json::parse(R"({"result":"supported"})"));
}

TEST_F(RecipeInfoCmd, InfoFailuresExitOne) {
  WriteFile(pkg_ + "/recipes/rich.js", kRich);
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The cases fail at different points: the first two on the number of arguments, the third
  // because the target is not configured, the last because no such recipe exists. For that last
  // one just the start of the message code is fixed.
  std::vector<Case> cases = {
      {{"recipe", "info", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"recipe", "info"}, "accepts 1 arg(s), received 0"},
      {{"recipe", "info", "rich", "--target", "nope"}, "engine.target.config.DOES_NOT_EXIST"},
      {{"recipe", "info", "missing"}, "[Code]: engine."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Output r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Both streams are searched together, so the test does not depend on which of them carries the
    // error.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
  }
}

TEST_F(RecipeInfoCmd, ReadyFlagChecksFailBeforeAnyDaemon) {
  struct Case {
    std::vector<std::string> flags;
    std::string code;
  };
  // No recipe named "warn" is installed in this test, so each expected code also shows that the
  // flags are judged before the recipe is looked up.
  std::vector<Case> cases = {
      {{"--pid", "1", "--pid", "2"}, "cli.cmd.recipe.common.DUPLICATE_SINGULAR_FLAGS"},
      {{}, "cli.cmd.recipe.ready.NO_WORKLOAD_SPECIFIED"},
      {{"--pid", "3", "--system-wide"}, "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS"},
      {{"--pid", "3", "--use-shell"}, "cli.cmd.recipe.common.NON_LAUNCH_USE_SHELL"},
      {{"--system-wide", "--working-dir", "/"}, "cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"recipe", "ready", "warn"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto j = RunJSON(args, 1);
    EXPECT_EQ(j["error"].value("message_code", ""), c.code) << j.dump();
  }
  auto wide = RunJSON({"recipe", "ready", "warn", "--pid", "3", "--system-wide"}, 1);
  EXPECT_EQ(wide["error"]["metadata"].value("cmd", ""), "recipe ready");
  for (const char* flag : {"--env=A=1", "--timeout=3"}) {
    Output r = Run({"recipe", "ready", "warn", "--workload", "/bin/true", flag});
    EXPECT_EQ(r.code, 1);
    // Cuts the flag at its first equals sign: "--env=A=1" has it at index 5, which leaves "--env",
    // and the second one plays no part.
    EXPECT_THAT(r.out + r.err, HasSubstr("unknown flag: " + std::string(flag).substr(0, std::string(flag).find('='))));
  }
  // Placed last so that it covers all the calls above: if one of them had started a daemon, the
  // port would answer.
  EXPECT_FALSE(PortAnswers(port_));
}

TEST_F(RecipeInfoCmd, ReadyReportsAMissingAgentThenReadinessOnceItIsDeployed) {
  WriteFile(pkg_ + "/recipes/warn.js", Recipe("warn"));
  // Before the target is prepared the agent is missing: an error verdict,
  // which is a report and not a failure of the command.
  Output missing = Run({"recipe", "ready", "warn", "--workload", "/bin/true", "--target", "here"});
  ASSERT_EQ(missing.code, 0) << missing.out << missing.err;
  const std::string out = WithoutDaemonNote(missing.out);
  EXPECT_THAT(out, ::testing::StartsWith(
                       "[Info]: The recipe is not ready to be run on your target machine, due to the following "
                       "problems:\n  Tool: agent (Severity: Error)\n    - Message: \"Orvane Lumetra could not find "));
  // An advice without actions prints "None" in the text, while the JSON below leaves the "actions"
  // key out.
  EXPECT_TRUE(out.ends_with("\"\n    - Actions: None\n")) << out;
  // No --target is given here, so the default target "here" is checked; the result is the same
  // missing agent.
  auto j = RunJSON({"recipe", "ready", "warn", "--system-wide"});
  EXPECT_EQ(j["data"]["ready_status"], 3);
  ASSERT_EQ(j["data"]["advice_messages"].size(), 1u) << j.dump();
  const auto& advice = j["data"]["advice_messages"][0];
  EXPECT_EQ(advice["tool_name"], "agent");
  EXPECT_EQ(advice["advice_severity"], 3);
  EXPECT_EQ(advice["advice_message"]["message_code"], "engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
  EXPECT_FALSE(advice.contains("actions"));

  Output prepare = Run({"target", "prepare", "--target", "here"});
  ASSERT_EQ(prepare.code, 0) << prepare.out << prepare.err;
  Output ready = Run({"recipe", "ready", "warn", "--workload", "/bin/true"});
  ASSERT_EQ(ready.code, 0) << ready.out << ready.err;
  EXPECT_EQ(ready.out, "");
  auto rj = RunJSON({"recipe", "ready", "warn", "--pid", "1"});
  // With the agent deployed there is nothing to advise: the text output is empty, and the JSON has
  // an empty list, not the null that an empty `recipe list` gives.
  EXPECT_EQ(rj["data"], nlohmann::json::parse(R"({"ready_status":1,"advice_messages":[]})")) << rj.dump();

  // Lookups still fail the command.
  auto nope = RunJSON({"recipe", "ready", "nosuch", "--system-wide"}, 1);
  // An unknown recipe makes the command exit with 1, unlike the missing agent above, which was
  // reported with exit code 0.
  EXPECT_NE(nope["error"].value("message_code", ""), "");
}

// Talks to the daemon directly, because the request has to carry a deployment type that asks for a
// deployment. The daemon must still do no more than report that the agent is missing.
TEST_F(RecipeInfoCmd, ReadyNeverDeploysWhateverTheRequestAsks) {
  WriteFile(pkg_ + "/recipes/warn.js", Recipe("warn"));
  // Starts the daemon that the client below connects to.
  Output started = Run({"recipe", "ready", "warn", "--system-wide"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  // This process talks to the daemon as the user of that environment.
  lumetra::clitest::AdoptUserDirectories(env_);
  auto client = lumetra::client::Client().QuarvClient("127.0.0.1", port_);
  ASSERT_TRUE(client.ok()) << lumetra::errors::TextOf(client.error());
  ::quarv::RecipeReadyRequest req;
  auto* info = req.mutable_recipe_info();
  info->set_name("warn");
  // Calling the mutable accessor is what sets a message field in protobuf, so this line chooses
  // the local target and the one for the workload chooses the whole system, although both messages
  // stay empty.
  info->mutable_target()->mutable_local_config();
  info->set_target_name("here");
  info->mutable_workload()->mutable_system_wide_workload();
  info->set_deployment_type(::quarv::AUTO_FORCE);
  auto resp = client->RecipeReady(lumetra::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << lumetra::errors::TextOf(resp.error());
  EXPECT_EQ(resp->ready_status(), ::quarv::READY_STATUS_ERROR) << resp->DebugString();
  ASSERT_EQ(resp->advice_messages_size(), 1) << resp->DebugString();
  EXPECT_EQ(resp->advice_messages(0).advice_message().root().message().code(),
            "engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
  const std::string agent = dir_.Join("home/.local/share/quvex/tools/quvex-agent");
  EXPECT_FALSE(fs::exists(agent));

  // A deployment puts the agent in that very directory.
  Output prepare = Run({"target", "prepare", "--target", "here"});
  ASSERT_EQ(prepare.code, 0) << prepare.out << prepare.err;
  // Gives the earlier absence check its meaning: the same path exists after a real deployment, so
  // the test was looking in the right place.
  EXPECT_TRUE(fs::exists(agent));
}

// All options are fixed lists and no parameter is required, so values can be validated without a
// target, and a test may pass any subset of them.
constexpr const char* kValidated = R"JS(var recipe = {
  Name: "vp", Title: "vp", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "n", Label: "", Description: "", Required: false, Config: {type: "input"}},
    {ID: "on", Label: "", Description: "", Required: false, Config: {type: "checkbox", defaultValue: false}},
    {ID: "kind", Label: "", Description: "", Required: false,
     Config: {type: "radio", defaultValue: "x", options: ["x", "y"]}},
    {ID: "mode", Label: "", Description: "", Required: false,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
  ],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

TEST_F(RecipeInfoCmd, ValidateParametersChecksFailBeforeAnyDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The recipe is not installed, so these errors must come from the command line alone. The last
  // two cases use flags that `recipe ready` accepts but this command does not have.
  std::vector<Case> cases = {
      {{"vp", "--param", "a=1", "--param", "a=2"}, "duplicate parameter: a"},
      {{"vp", "x", "y", "z"}, "accepts between 1 and 3 arg(s), received 4"},
      {{}, "accepts between 1 and 3 arg(s), received 0"},
      {{"vp", "--workload", "/bin/true", "--android-package", "p", "--android-activity", "a"},
       "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS"},
      {{"vp", "--use-shell"}, "cli.cmd.recipe.common.NON_LAUNCH_USE_SHELL"},
      {{"vp", "--working-dir", "/"}, "cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR"},
      {{"vp", "--pid", "1"}, "unknown flag: --pid"},
      {{"vp", "--system-wide"}, "unknown flag: --system-wide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"recipe", "validate-parameters"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
  }
  auto j = RunJSON({"recipe", "validate-parameters", "vp", "--workload", "w", "--android-package", "p",
                    "--android-activity", "a"},
                   1);
  EXPECT_EQ(j["error"]["metadata"].value("cmd", ""), "recipe validate-parameters");
  EXPECT_FALSE(PortAnswers(port_));
}

TEST_F(RecipeInfoCmd, ValidateParametersReportsFindingsAndExitsZero) {
  WriteFile(pkg_ + "/recipes/vp.js", kValidated);
  // Valid values, with extra arguments that are accepted and ignored: no
  // output at all. "true" reaches the checkbox as text and is accepted.
  Output ok = Run({"recipe", "validate-parameters", "vp", "extra", "more", "--param", "n=1", "--param", "on=true",
                   "--param", "mode=b"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(WithoutDaemonNote(ok.out), "");
  auto okj = RunJSON({"recipe", "validate-parameters", "vp", "--param", "n=1"});
  // Valid parameters give an empty object: there is no "messages" key, not even with an empty
  // list.
  EXPECT_EQ(okj["data"], nlohmann::json::object()) << okj.dump();

  Output two = Run({"recipe", "validate-parameters", "vp", "--param", "mode=zzz", "--param", "kind=q"});
  ASSERT_EQ(two.code, 0) << two.out << two.err;
  // The daemon has been running since the first command of this test, so no note precedes the
  // heading and the output is used as it is.
  const std::string out = two.out;
  EXPECT_THAT(out, ::testing::StartsWith(
                       "[Info]: The provided recipe parameters are invalid. Validation issues:\n\n  [Error]: "));
  const size_t second = out.find("\n\n  [Error]: ", 10);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("\n  [Code]: ", 0), std::string::npos);
  EXPECT_THAT(out, HasSubstr("  [Code]: engine.recipeparser.js_recipe_stage.INVALID_SINGLE_SELECT_VALUE_NO_TARGET\n"));
  EXPECT_THAT(out, HasSubstr("  [Code]: engine.recipeparser.js_recipe_stage.INVALID_RADIO_VALUE_NO_TARGET\n"));
  // The output ends with the code of the last finding and its line break. The codes end in
  // _NO_TARGET because this call names no target.
  EXPECT_TRUE(out.ends_with("_NO_TARGET\n")) << out;

  // With a target the validation runs through its agent.
  Output prepare = Run({"target", "prepare", "--target", "here"});
  ASSERT_EQ(prepare.code, 0) << prepare.out << prepare.err;
  auto j = RunJSON({"recipe", "validate-parameters", "vp", "--param", "mode=zzz", "--target", "here"});
  ASSERT_EQ(j["data"]["messages"].size(), 1u) << j.dump();
  EXPECT_EQ(j["data"]["messages"][0]["parameter_id"], "mode");
  EXPECT_EQ(j["data"]["messages"][0]["message"]["metadata"]["value"], "zzz");

  // An undeclared parameter or a value the checkbox cannot take fails the
  // binding: a failure of the command, not a finding.
  auto bogus = RunJSON({"recipe", "validate-parameters", "vp", "--param", "bogus=1"}, 1);
  EXPECT_EQ(bogus["error"].value("message_code", ""), "engine.parameters.INVALID_PARAM");
  auto maybe = RunJSON({"recipe", "validate-parameters", "vp", "--param", "on=maybe"}, 1);
  EXPECT_EQ(maybe["error"].value("message_code", ""), "engine.parameters.INVALID_CHECKBOX_VALUE");
}

// The check copies the secret into each place it can reach: a log line, and then either a thrown
// message or the value, metadata and cause of a finding. The parameter "how" chooses between the
// two endings, so one recipe serves both.
constexpr const char* kSecretValidation = R"JS(var recipe = {
  Name: "vsecret", Title: "vsecret", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "how", Label: "", Description: "", Required: false, Config: {type: "input"}},
    {ID: "api_key", Label: "", Description: "", Required: false,
     Config: {type: "input", custom: {secret: "true", type: "password"}}},
  ],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
  ParameterValidation: function (api) {
    var key = api.getParameter("api_key");
    api.logInfo("checking " + key);
    if (api.getParameter("how") === "throw") throw new Error("validation throws with key " + key);
    return {errors: [{parameterId: "api_key", value: key, messageCode: "engine.recipe.DOES_NOT_EXIST",
                      metadata: {recipe: "key " + key}, cause: "cause " + key}]};
  },
};
)JS";

// What a recipe's parameter check reports or throws about a secret value
// reaches neither the answer nor a log.
TEST_F(RecipeInfoCmd, ValidationFindingsAndFailuresShowNoSecretValue) {
  WriteFile(pkg_ + "/recipes/vsecret.js", kSecretValidation);
  // A distinctive text, so that finding it in an output or a log can only mean that the secret got
  // there. It is not in the recipe file, which just passes on what it receives.
  const std::string key = "keymark-" + std::to_string(::getpid());
  for (const std::string how : {"report", "throw"}) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(how + (json ? " json" : " text"));
      std::vector<std::string> args = {"recipe", "validate-parameters", "vsecret", "--param", "how=" + how,
                                       "--param", "api_key=" + key};
      if (json) args.insert(args.begin(), "--json");
      Output r = Run(args);
      // A reported finding leaves the exit code at 0; a check that throws fails the command.
      EXPECT_EQ(r.code, how == "report" ? 0 : 1) << r.out << r.err;
      // Proves that the intended path was taken. Without it, an unrelated error would also contain
      // no secret and the next check would pass for the wrong reason.
      EXPECT_THAT(r.out + r.err, HasSubstr(how == "report" ? "engine.recipe.DOES_NOT_EXIST" : "SCRIPTED_STAGE_ERROR"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(key))) << r.out << r.err;
    }
  }
  int logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    // Looks for ".log" anywhere in the path instead of comparing the extension, so a file named
    // like x.log.1 is searched too.
    if (!e.is_regular_file() || e.path().string().find(".log") == std::string::npos) continue;
    ++logs;
    EXPECT_THAT(lumetra::testsupport::ReadFile(e.path()), Not(HasSubstr(key))) << e.path();
  }
  // Had no log been found, the loop would have checked nothing and passed; at least one is
  // therefore required.
  EXPECT_GE(logs, 1) << "the daemon's log";
}

// Here the options are functions, not lists, so they have to be run before they are known. The
// second returns an empty list to cover the case of no options.
constexpr const char* kOptions = R"JS(var recipe = {
  Name: "opts", Title: "opts", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "cpu", Label: "", Description: "", Required: false,
     Config: {type: "single_select", options: function () { return ["p", "q"]; }}},
    {ID: "events", Label: "", Description: "", Required: false,
     Config: {type: "multi_select", options: function () { return []; }}},
  ],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

TEST_F(RecipeInfoCmd, OptionFunctionsRunOnTheTargetAndNeedOne) {
  WriteFile(pkg_ + "/recipes/opts.js", kOptions);
  // The option functions are run through the agent on the target, so it has to be deployed before
  // `recipe info` is called.
  Output prepare = Run({"target", "prepare", "--target", "here"});
  ASSERT_EQ(prepare.code, 0) << prepare.out << prepare.err;
  // With a target the option functions run there: one platform verdict and
  // the computed options (two plain texts: value and label equal; an empty
  // list: no options at all).
  auto j = RunJSON({"recipe", "info", "opts", "--target", "here"});
  const auto& d = j["data"];
  EXPECT_FALSE(d.contains("supported_platforms")) << j.dump();
  EXPECT_EQ(d["target_support"], nlohmann::json::parse(R"({"result":"supported"})"));
  ASSERT_EQ(d["parameters"].size(), 2u) << j.dump();
  EXPECT_EQ(d["parameters"][0]["config"]["optionItems"],
            nlohmann::json::parse(R"([{"value":"p","label":"p"},{"value":"q","label":"q"}])"));
  EXPECT_FALSE(d["parameters"][1]["config"].contains("optionItems")) << d["parameters"][1].dump();

  // Validation without a target cannot compute the options.
  auto none = RunJSON({"recipe", "validate-parameters", "opts", "--param", "cpu=p"}, 1);
  EXPECT_EQ(none["error"].value("message_code", ""), "engine.grpcserver.api_quarv.TARGET_REQUIRED") << none.dump();
  EXPECT_EQ(none["error"]["metadata"].value("recipeName", ""), "opts");
  Output text = Run({"recipe", "validate-parameters", "opts", "--param", "cpu=p"});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.out + text.err, HasSubstr("engine.grpcserver.api_quarv.TARGET_REQUIRED"));
}

}  // namespace
