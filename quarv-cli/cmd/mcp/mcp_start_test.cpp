// `quvex mcp start` through the real program: an MCP client on its standard
// streams, isolated user directories and fixture recipes in a temporary
// extension package. Every session starts a private engine daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/clitest/runstore/runstore.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-cli/service/mcpserver/mcp_fixtures_test_support.h"
#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::mcptest::Json;
using lumetra::mcptest::MCPProcess;
using lumetra::testsupport::WriteFile;

// The tests below rely on this recipe being named "rich" and having three parameters and the
// render parameter "depth".
constexpr const char* kRich = lumetra::mcptest::kRichRecipe;

// A recipe whose option function, run when a target is named, keeps the
// engine busy for a while.
constexpr const char* kSlow = R"JS(var recipe = {
  Name: "slow", Title: "Slow", Version: "1.0.0", api_version: "1.0", Description: "slow options",
  Parameters: [
    {ID: "cpu", Label: "", Description: "", Required: false,
     Config: {type: "single_select", options: function () {
       var end = Date.now() + 4000; while (Date.now() < end) {} return ["a"]; }}},
  ],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Only numeric entries of /proc are processes. The cast matters because isdigit is undefined
    // for a negative char.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = lumetra::util::ReadProcStat(pid);
    // A process may end between the listing and this read, so an entry without a readable stat is
    // skipped, as is a child that no longer runs.
    if (stat && stat->parent == parent && stat->Runs()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool Alive(pid_t pid) {
  return lumetra::util::ProcessRuns(pid);
}

// Polls instead of using waitpid, because the daemons watched here are children of the server, not
// of the test, and cannot be waited for.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The "server-port" the debug line of the configuration names; 0 when absent.
int ReservedPort(const std::string& log) {
  // The dot in the pattern does not match a newline, so the port must stand on the same line as
  // the message: "Engine daemon configuration complete ... server-port=40123" gives 40123. The
  // line is logged at debug level, so a test that needs the port first configures log-level:
  // debug.
  std::smatch m;
  if (std::regex_search(log, m, std::regex("Engine daemon configuration complete.* server-port=([0-9]+)"))) {
    return std::stoi(m[1]);
  }
  return 0;
}

// Runs the real program against a throwaway home directory. Start opens a session the test talks
// to through pipes, while Run waits for the program to end and collects its output. Configuration
// and recipes are files under the same directory, so a test writes them before it starts the
// program. GoogleTest builds a new fixture for each test, so nothing carries over.
class MCPStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that is gone must fail the test, not end it.
    ::signal(SIGPIPE, SIG_IGN);
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    // The map is the child's whole environment, so a sanitizer setting of the test run has to be
    // copied in by hand.
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    fs::create_directories(ConfigDir());
    // Recipes written below this extension directory are the ones list_recipes reports.
    pkg_ = dir_.Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg_ + sub);
    // Gives the isolated user one local target named "here", which is also the default; the tests
    // pass that name to recipe_info.
    WriteFile(ConfigDir() + "/targets.json",
              R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  }

  std::string ConfigDir() const { return dir_.Join("home/.config/quvexd"); }
  std::string StateDir() const { return dir_.Join("home/.local/state/quvexd"); }
  void Configure(const std::string& yaml) { WriteFile(ConfigDir() + "/quvex.yml", yaml); }

  // The tag names the file for standard error. That file is truncated when the process starts, so
  // two servers running at once need different tags.
  std::unique_ptr<MCPProcess> Start(std::vector<std::string> extra = {}, const std::string& tag = "a") {
    std::vector<std::string> args = {"mcp", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<MCPProcess>(QUVEX_BINARY, args, env_, dir_.Join("work"), dir_.Join("stderr-" + tag));
  }

  lumetra::clitest::Output Run(std::vector<std::string> args, bool close_stdin = true) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = close_stdin;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  }

  std::vector<std::string> LogFiles() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, and a program refused early may never have
    // created this one. No directory then means no logs.
    if (!fs::exists(StateDir())) return out;
    for (const auto& e : fs::directory_iterator(StateDir()))
      if (e.path().extension() == ".log") out.push_back(e.path());
    return out;
  }

  // Checks the text block against the structured content and returns the
  // structured content.
  static Json Structured(const Json& response) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(response.contains("result")) << response.dump();
    const Json& r = response["result"];
    EXPECT_TRUE(r.contains("structuredContent")) << r.dump();
    EXPECT_EQ(r["content"].size(), 1u) << r.dump();
    EXPECT_EQ(r["content"][0]["type"], "text");
    // Compares parsed values, not text, so spacing in the text block does not matter.
    EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
    return r["structuredContent"];
  }

  static void ExpectValidErrorTree(const Json& tree) {
    auto schema = lumetra::mcpproto::jsonschema::Schema::Compile(
        lumetra::mcpserver::toolimpl::toolErrorSchemaWithID(lumetra::mcpserver::toolimpl::kToolErrorSchemaID));
    // ASSERT leaves only this helper; the calling test goes on, already marked as failed.
    ASSERT_TRUE(schema.ok());
    // The tree passes through text to get from the test's Json to the one the schema validator
    // takes.
    lumetra::Error err = (*schema)->Validate(lumetra::mcpproto::Json::parse(tree.dump()));
    EXPECT_EQ(err, nullptr) << (err ? err->Text() : "") << tree.dump();
  }

  // The MCPProcess objects are locals of the test bodies, so a server still running is killed
  // before this directory object is destroyed.
  lumetra::clitest::TempDir dir_{"mcp-start"};
  std::map<std::string, std::string> env_;
  std::string pkg_;
};

TEST_F(MCPStart, HandshakeResourcesAndRecipeToolsOverTheRealProgram) {
  WriteFile(pkg_ + "/recipes/rich.js", kRich);
  // Cut off in the middle of the object, so it cannot be parsed. Next to the valid recipe it shows
  // that one bad file does not hide the others.
  WriteFile(pkg_ + "/recipes/broken.js", "var recipe = { Name: ");
  auto p = Start();

  Json init = p->Initialize("2025-06-18");
  ASSERT_TRUE(init.contains("result")) << init.dump() << p->Stderr();
  const Json& info = init["result"];
  // A protocol version the server knows comes back unchanged; the next test covers one it does not
  // know.
  EXPECT_EQ(info["protocolVersion"], "2025-06-18");
  EXPECT_EQ(info["serverInfo"]["name"], "orvane-lumetra-mcp-server");
  EXPECT_FALSE(info["serverInfo"]["version"].get<std::string>().empty());
  const std::string instructions = info["instructions"];
  for (const char* heading : {"Terminology & Core Concepts", "Capabilities", "Task Guides"})
    EXPECT_THAT(instructions, HasSubstr(heading));
  EXPECT_TRUE(info["capabilities"].contains("tools"));
  EXPECT_TRUE(info["capabilities"].contains("resources"));

  Json resources = p->Request("resources/list")["result"]["resources"];
  ASSERT_EQ(resources.size(), 4u) << resources.dump();
  // Compared index by index below, so the order of the listing is checked along with its content.
  const auto& names = lumetra::mcptest::ListedInstructionResources();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(resources[i]["uri"], "quvex://instructions/" + names[i].name);
    EXPECT_EQ(resources[i]["name"], names[i].name);
    EXPECT_EQ(resources[i]["title"], names[i].title);
    EXPECT_EQ(resources[i]["description"], names[i].description);
    EXPECT_EQ(resources[i]["mimeType"], "text/markdown");
  }
  Json jvm = p->Request("resources/read", {{"uri", "quvex://instructions/jvm-guidance"}})["result"]["contents"];
  ASSERT_EQ(jvm.size(), 1u);
  EXPECT_EQ(jvm[0]["uri"], "quvex://instructions/jvm-guidance");
  EXPECT_EQ(jvm[0]["mimeType"], "text/markdown");
  EXPECT_THAT(jvm[0]["text"].get<std::string>(), HasSubstr("Total Pause (ns)"));
  Json missing = p->Request("resources/read", {{"uri", "quvex://instructions/nope"}});
  EXPECT_EQ(missing["error"]["message"], "Resource not found") << missing.dump();

  Json listed_tools = p->Request("tools/list")["result"]["tools"];
  // Keeps only the two recipe tools, in the order they were listed, so that other tools can be
  // added without changing this test.
  Json tools = Json::array();
  for (const auto& t : listed_tools) {
    if (t["name"] == "list_recipes" || t["name"] == "recipe_info") tools.push_back(t);
  }
  ASSERT_EQ(tools.size(), 2u) << listed_tools.dump();
  EXPECT_EQ(tools[0]["name"], "list_recipes");
  EXPECT_EQ(tools[1]["name"], "recipe_info");
  for (const auto& t : tools) {
    EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", true}}));
    EXPECT_EQ(t["outputSchema"]["properties"]["error"]["$id"], "urn:orvane:lumetra:mcp:tool-error");
  }
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"recipe"}));

  // list_recipes: the loaded recipe and the broken file's catalogue detail.
  Json listed = p->CallTool("list_recipes", Json::object());
  // A broken recipe file does not fail the call: the result is not flagged and the problem is
  // reported under load_errors.
  EXPECT_FALSE(listed["result"].value("isError", false));
  Json l = Structured(listed);
  // The braces are, from the outside in, the array, one object and one key with its value:
  // [{"name":"rich"}].
  EXPECT_EQ(l["recipes"], Json::array({{{"name", "rich"}}})) << l.dump();
  ASSERT_EQ(l["load_errors"].size(), 1u) << l.dump();
  const Json& le = l["load_errors"][0];
  EXPECT_EQ(le["path"], pkg_ + "/recipes/broken.js");
  EXPECT_EQ(le["message_code"], "engine.recipeparser.recipe_reader.PARSE_RECIPE");
  EXPECT_EQ(le["severity"], "Error");
  for (const char* key : {"message", "explanation", "advice"}) EXPECT_FALSE(le[key].get<std::string>().empty());

  // recipe_info without a target: every platform that is not unsupported.
  Json all = Structured(p->CallTool("recipe_info", {{"recipe", "rich"}}));
  EXPECT_EQ(all["name"], "rich");
  EXPECT_EQ(all["status"], "preview");
  EXPECT_FALSE(all.contains("target_support"));
  ASSERT_FALSE(all["supported_platforms"].empty());
  for (const auto& sp : all["supported_platforms"]) EXPECT_NE(sp["result"], "unsupported");
  ASSERT_EQ(all["parameters"].size(), 3u);
  // A default of false must be sent as such. The next parameter declares no default, so its key
  // has to be absent rather than filled with an empty value.
  EXPECT_EQ(all["parameters"][1]["config"], Json::parse(R"({"type":"checkbox","defaultValue":false})"));
  EXPECT_FALSE(all["parameters"][2]["config"].contains("defaultValue")) << all.dump();
  EXPECT_FALSE(all["parameters"][0]["config"].contains("options"));
  EXPECT_EQ(all["render_parameters"], Json::parse(R"([{"id":"depth","type":"number","is_array":true}])"));

  // With a target: the verdict on it and no platform list.
  Json here = Structured(p->CallTool("recipe_info", {{"recipe", "rich"}, {"target", "here"}}));
  EXPECT_EQ(here["target_support"], Json::parse(R"({"result":"supported"})"));
  EXPECT_FALSE(here.contains("supported_platforms"));

  // Failures are flagged results whose "error" is a catalogue tree.
  struct Failure {
    Json arguments;
    std::string code;
  };
  // The first case pairs a valid recipe with an unknown target, the second names an unknown recipe
  // without a target, so each code has a single cause.
  for (const Failure& f : {Failure{{{"recipe", "rich"}, {"target", "nope"}}, "engine.target.config.DOES_NOT_EXIST"},
                           Failure{{{"recipe", "missing"}}, "engine.recipe.DOES_NOT_EXIST"}}) {
    Json r = p->CallTool("recipe_info", f.arguments);
    EXPECT_TRUE(r["result"].value("isError", false)) << r.dump();
    Json s = Structured(r);
    EXPECT_EQ(s["error"]["message_code"], f.code) << s.dump();
    ExpectValidErrorTree(s["error"]);
  }

  // Arguments that fail the input schema never reach the handler.
  Json refused = p->CallTool("recipe_info", Json::object());
  EXPECT_TRUE(refused["result"]["isError"].get<bool>());
  // Structured() cannot be used on this result: a refusal carries only a text block and no
  // structured content.
  EXPECT_FALSE(refused["result"].contains("structuredContent"));
  EXPECT_THAT(refused["result"]["content"][0]["text"].get<std::string>(),
              ::testing::StartsWith("validating \"arguments\": "));

  // End of input is the normal way to finish a session. Draining before the wait keeps the server
  // from blocking on a full pipe and puts its remaining output into Lines().
  p->CloseInput();
  p->Drain();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->Stderr();
  // Standard output must hold nothing but JSON-RPC. The non-throwing parse turns a stray log line
  // into a failed expectation that shows the line.
  for (const auto& line : p->Lines()) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["jsonrpc"] == "2.0") << line;
  }
}

TEST_F(MCPStart, VersionIsTheEngineVersionAndNoRecipesListsAnEmptyArray) {
  // The version command talks to an ordinary background daemon, which gets a free port here so
  // that it does not meet one already running on the machine.
  const int port = lumetra::testsupport::FreePort();
  auto version = Run({"-p", std::to_string(port), "--json", "version"});
  ASSERT_EQ(version.code, 0) << version.out << version.err;
  // Starts at the first brace, so text printed ahead of the JSON is ignored.
  Json v = Json::parse(version.out.substr(version.out.find('{')));
  // The background daemon outlives the command that started it, so it is stopped before the
  // session begins.
  Run({"-p", std::to_string(port), "daemon", "stop", "--force"});

  auto p = Start();
  Json init = p->Initialize("1999-01-01");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], v["data"]["daemon_version"]) << v.dump();
  // An unknown version is not an error: the server answers with one it supports, and the client
  // decides whether to go on.
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  Json l = Structured(p->CallTool("list_recipes", Json::object()));
  // Comparing the whole object proves two things: the list is an empty array and not null, and
  // load_errors is left out when there are none.
  EXPECT_EQ(l, Json::parse(R"({"recipes":[]})"));
  p->CloseInput();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The server's connection to its daemon takes a run listing larger than the
// 4 MiB a gRPC channel accepts by default.
TEST_F(MCPStart, ListRunsCountsAStoreWhoseListingIsLargerThanFourMiB) {
  constexpr int kRuns = 100;
  // 48 << 10 is 49,152, and 100 times that is 4,915,200, above the 4,194,304 of 4 MiB. The
  // assertion below checks the size actually written, so a changed fixture cannot quietly make the
  // test pointless.
  const auto stored = lumetra::clitest::WriteStoredRuns(dir_.Join("home/.local/share/quvexd/runs"), kRuns, 48 << 10);
  ASSERT_GT(stored.cmdline_bytes, size_t{4} << 20);

  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result")) << p->Stderr();
  // Offset 97 with limit 10 reaches past the end of 100 runs, so three rows come back while
  // total_runs still counts the whole store.
  Json page = Structured(p->CallTool("list_runs", {{"offset", kRuns - 3}, {"limit", 10}}));
  // Failure output is cut to 2000 characters because the stored runs are made very large on
  // purpose.
  EXPECT_FALSE(page.contains("error")) << page.dump().substr(0, 2000);
  EXPECT_EQ(page["total_runs"], kRuns) << page.dump().substr(0, 2000);
  ASSERT_EQ(page["runs"].size(), 3u) << page.dump().substr(0, 2000);
  for (const auto& r : page["runs"]) EXPECT_TRUE(stored.ids.count(r.value("id", ""))) << r.dump().substr(0, 500);
  p->CloseInput();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A run whose record is damaged is named among the warnings, with its
// reason; the other runs are listed as usual.
TEST_F(MCPStart, ListRunsNamesDamagedRunsAndListsTheOthers) {
  const std::string runs_dir = dir_.Join("home/.local/share/quvexd/runs");
  const auto stored = lumetra::clitest::WriteStoredRuns(runs_dir, 3, 0);
  auto it = stored.ids.begin();
  // Each declarator is evaluated completely before the next, so the three names take the three ids
  // in turn.
  const std::string corrupted = *it++, not_json = *it++, good = *it;
  // The two kinds of damage differ: this file is valid JSON without the expected fields, the next
  // one holds two JSON documents where one belongs. Each must give its own reason in the warnings.
  lumetra::testsupport::WriteFile(runs_dir + "/" + corrupted + "/metadata.json", "{\"corrupted\":42}\n");
  lumetra::testsupport::WriteFile(runs_dir + "/" + not_json + "/metadata.json", "{\"corrupted\":42}\n{\"corrupted\":42}\n");

  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result")) << p->Stderr();
  Json page = Structured(p->CallTool("list_runs", Json::object()));
  EXPECT_FALSE(page.contains("error")) << page.dump();
  // Damaged runs are left out of the total as well: three are stored, one is counted.
  EXPECT_EQ(page["total_runs"], 1) << page.dump();
  ASSERT_EQ(page["runs"].size(), 1u) << page.dump();
  EXPECT_EQ(page["runs"][0].value("id", ""), good);
  std::map<std::string, std::string> warned;
  // Keyed by run id, so the order of the warnings does not matter.
  for (const auto& w : page["warnings"]) warned[w.value("id", "")] = w.value("message", "");
  ASSERT_EQ(warned.size(), 2u) << page.dump();
  EXPECT_THAT(warned[corrupted], ::testing::HasSubstr("target is nil"));
  EXPECT_THAT(warned[not_json], ::testing::HasSubstr(not_json));
  EXPECT_THAT(warned[not_json], ::testing::HasSubstr("engine.run.READ_METADATA"));
  p->CloseInput();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(MCPStart, ClosedInputEndsCleanlyWithDebugTrailAndNothingLeftBehind) {
  // Both ports go into the user's configuration to show that the session takes neither of them.
  const int ignored_port = lumetra::testsupport::FreePort();
  const int ignored_http = lumetra::testsupport::FreePort();
  Configure("log-level: debug\nserver-port: " + std::to_string(ignored_port) +
            "\nhttp-port: " + std::to_string(ignored_http) + "\n");
  // A call refused by the input schema sends the engine nothing.
  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result")) << p->Stderr();
  // The required "recipe" argument is missing.
  Json refused = p->CallTool("recipe_info", {{"target", "here"}});
  EXPECT_TRUE(refused["result"]["isError"].get<bool>());
  p->CloseInput();
  p->Drain();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << p->Stderr();

  const std::string err = p->Stderr();
  // Each search starts at the previous hit, so the loop proves the order of the lines and not just
  // their presence.
  size_t at = 0;
  for (const char* line : {"Engine daemon configuration complete", "Engine daemon connection start",
                           "Engine daemon connected", "MCP protocol start", "MCP protocol complete",
                           "Engine daemon shutdown start", "Engine daemon shutdown complete"}) {
    size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    at = found;
  }
  EXPECT_THAT(err, HasSubstr("host=127.0.0.1"));
  const int port = ReservedPort(err);
  ASSERT_GT(port, 0) << err;
  EXPECT_NE(port, ignored_port);
  // Nothing may listen any more once the server has exited; the daemon must be gone by then, not
  // merely asked to stop.
  EXPECT_FALSE(lumetra::testsupport::PortAnswers(port));
  EXPECT_FALSE(lumetra::testsupport::PortAnswers(ignored_http));
  // This file records the shared background daemon. If the private one appeared there, other
  // commands could try to use it.
  EXPECT_FALSE(fs::exists(StateDir() + "/daemon.json"));

  auto logs = LogFiles();
  // Server and daemon write to the same log, so one file must contain the lines of both.
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = lumetra::testsupport::ReadFile(logs[0]);
  EXPECT_THAT(log, HasSubstr("Engine daemon shutdown complete"));
  EXPECT_THAT(log, HasSubstr("Starting gRPC engine API call"));  // the daemon's own lines
  // Shows that the refused call was stopped by the schema check and never became an engine
  // request.
  EXPECT_THAT(log, Not(HasSubstr("/quarv.Quarv/ParseRecipe")));
  // The client numbers its requests from 1, and the handshake is its first, so the first line must
  // answer id 1.
  EXPECT_TRUE(p->Lines().empty() || Json::parse(p->Lines()[0])["id"] == 1);
}

TEST_F(MCPStart, EmptyInputExitsZeroWithOnlyProtocolOnStandardOutput) {
  Configure("log-level: debug\n");
  // No client message is ever sent. The port found below proves that the program still got as far
  // as configuring its daemon, so the exit with 0 is not just an early return.
  auto r = Run({"mcp", "start"});
  EXPECT_EQ(r.code, 0) << r.err;
  const int port = ReservedPort(r.err);
  ASSERT_GT(port, 0) << r.err;
  EXPECT_FALSE(lumetra::testsupport::PortAnswers(port));
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
  }
  EXPECT_FALSE(fs::exists(StateDir() + "/daemon.json"));
}

TEST_F(MCPStart, StartFailuresStartNoDaemon) {
  auto extra = Run({"mcp", "start", "extra"});
  EXPECT_EQ(extra.code, 1);
  // Both streams are searched, since the test does not care which one carries the usage error.
  EXPECT_THAT(extra.out + extra.err, HasSubstr("accepts 0 arg(s), received 1"));
  // The argument count is checked before the command runs, so not even a log file exists.
  EXPECT_TRUE(LogFiles().empty());

  Configure("log-level: bogus\n");
  auto bogus = Run({"mcp", "start"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_THAT(bogus.err, HasSubstr("failed to start MCP server: unrecognized log level: bogus"));
  EXPECT_EQ(bogus.out, "");
  // The log is routed before the level is checked, so the file may exist;
  // no daemon wrote to it.
  for (const auto& f : LogFiles()) EXPECT_THAT(lumetra::testsupport::ReadFile(f), Not(HasSubstr("gRPC")));

  auto json = Run({"--json", "mcp", "start"});
  EXPECT_EQ(json.code, 1);
  // Even with --json the error envelope goes to standard error, because standard output is
  // reserved for the protocol.
  EXPECT_EQ(json.out, "");
  // Begins at the envelope itself, skipping whatever was printed before it. The code in it is a
  // string, not a number.
  Json envelope = Json::parse(json.err.substr(json.err.find("{\"code\"")), nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << json.err;
  EXPECT_EQ(envelope["code"], "-1");
  EXPECT_THAT(envelope["error"]["message"].get<std::string>(), HasSubstr("unrecognized log level: bogus"));
}

TEST_F(MCPStart, TwoServersRunSideBySideOnTheirOwnPorts) {
  Configure("log-level: debug\n");
  // Both are started before either is used and closed only at the end, so their lifetimes really
  // overlap.
  auto a = Start({}, "a");
  auto b = Start({}, "b");
  ASSERT_TRUE(a->Initialize().contains("result"));
  ASSERT_TRUE(b->Initialize().contains("result"));
  EXPECT_EQ(Structured(a->CallTool("list_recipes", Json::object()))["recipes"], Json::array());
  EXPECT_EQ(Structured(b->CallTool("list_recipes", Json::object()))["recipes"], Json::array());
  const int pa = ReservedPort(a->Stderr()), pb = ReservedPort(b->Stderr());
  EXPECT_GT(pa, 0);
  EXPECT_NE(pa, pb);
  // Checked while both sessions are open: each daemon must be listening on its own port at the
  // same time.
  EXPECT_TRUE(lumetra::testsupport::PortAnswers(pa));
  EXPECT_TRUE(lumetra::testsupport::PortAnswers(pb));
  EXPECT_FALSE(fs::exists(StateDir() + "/daemon.json"));
  a->CloseInput();
  b->CloseInput();
  EXPECT_EQ(WEXITSTATUS(*a->Wait()), 0);
  EXPECT_EQ(WEXITSTATUS(*b->Wait()), 0);
}

TEST_F(MCPStart, TerminationSignalDuringALongCallShutsTheDaemonDownAndExitsZero) {
  Configure("log-level: debug\n");
  WriteFile(pkg_ + "/recipes/slow.js", kSlow);
  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result"));
  // Taken while the server lives. Once it has exited, the daemon can no longer be found through
  // its parent.
  auto daemons = ChildrenOf(p->Pid());
  ASSERT_EQ(daemons.size(), 1u);
  // Send instead of CallTool, which would block until the answer arrives. Id 99 stays clear of the
  // numbers the client hands out itself.
  ASSERT_TRUE(p->Send({{"jsonrpc", "2.0"},
                       {"id", 99},
                       {"method", "tools/call"},
                       {"params", {{"name", "recipe_info"}, {"arguments", {{"recipe", "slow"}, {"target", "here"}}}}}}));
  // Wait until the engine works on the call.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The log naming this request is the sign that the engine has received it. The recipe's option
  // function then spins for 4000 ms, which leaves time for the signal to land during the call.
  auto engine_busy = [&] {
    for (const auto& f : LogFiles())
      if (lumetra::testsupport::ReadFile(f).find("/quarv.Quarv/ParseRecipe") != std::string::npos) return true;
    return false;
  };
  while (!engine_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(engine_busy());
  ASSERT_EQ(::kill(p->Pid(), SIGTERM), 0);
  const auto first_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the first signal has been handled. Two pending signals of the same kind can merge
  // into one, and then the second would test nothing.
  while (p->Stderr().find("MCP server received shutdown signal") == std::string::npos &&
         std::chrono::steady_clock::now() < first_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(p->Pid(), SIGTERM);  // the second one changes nothing
  auto status = p->Wait();
  ASSERT_TRUE(status);
  // The process must have ended by its own exit and not by the signal's default action, which
  // would also skip the daemon's shutdown.
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << p->Stderr();
  const std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr("signal=terminated"));
  EXPECT_THAT(err, HasSubstr("cause=\"MCP shutdown signal received\""));
  EXPECT_THAT(err, HasSubstr("Engine daemon shutdown complete"));
  EXPECT_TRUE(WaitGone(daemons[0], std::chrono::seconds(30)));
}

TEST_F(MCPStart, KilledServerTakesItsDaemonAlong) {
  // The private daemon sandboxes render databases whatever the user says,
  // serves loopback only and no HTTP query endpoint.
  // A host without an explicit port, which other commands refuse.
  Configure("enable-render-db-sandbox: false\nserver-hostname: 10.1.2.3\nhttp-port: 8123\n");
  // The sandbox is switched off in the file and in the environment, to show that neither reaches
  // the private daemon.
  env_["QUVEXD_ENABLE_RENDER_DB_SANDBOX"] = "false";
  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result")) << p->Stderr();
  auto daemons = ChildrenOf(p->Pid());
  ASSERT_EQ(daemons.size(), 1u);
  std::string environ = lumetra::testsupport::ReadFile("/proc/" + std::to_string(daemons[0]) + "/environ");
  std::string cmdline = lumetra::testsupport::ReadFile("/proc/" + std::to_string(daemons[0]) + "/cmdline");
  // Entries in both /proc files end in a null byte. As lines and spaces they can be matched whole,
  // with the separators in the patterns marking where an entry begins and ends.
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_THAT(environ, HasSubstr("\nQUVEXD_ENABLE_RENDER_DB_SANDBOX=true\n"));
  // The user's value must be replaced, not followed by a second entry, as it is unclear which of
  // two entries a program would read.
  EXPECT_THAT(environ, Not(HasSubstr("QUVEXD_ENABLE_RENDER_DB_SANDBOX=false")));
  EXPECT_THAT(cmdline, HasSubstr(" daemon start --block --server-hostname 127.0.0.1 --server-port "));
  // The configured 8123 is overridden with 0.
  EXPECT_THAT(cmdline, HasSubstr(" --http-port 0 "));
  // SIGKILL cannot be caught, so the server runs no shutdown code. Only the tie made when the
  // daemon was started can end it, which is why the limit below is just two seconds.
  ASSERT_EQ(::kill(p->Pid(), SIGKILL), 0);
  p->Wait();
  EXPECT_TRUE(WaitGone(daemons[0], std::chrono::seconds(2)));
}

TEST_F(MCPStart, AClientThatStopsReadingMakesTheNextWriteFailWithoutKillingTheProcess) {
  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result"));
  // With the reading end closed, the answer to the ping is the first write that fails.
  p->CloseOutput();
  p->Send({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}});
  auto status = p->Wait();
  ASSERT_TRUE(status);
  // Without the ignored SIGPIPE the process would end by that signal here instead of reporting an
  // error.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // The prefix also covers errors after a successful start, as here.
  EXPECT_THAT(p->Stderr(), HasSubstr("failed to start MCP server: writing message"));
}

}  // namespace

namespace {

TEST_F(MCPStart, ADaemonThatDiesTurnsCallsIntoToolErrorsAndFailsTheEnd) {
  auto p = Start();
  ASSERT_TRUE(p->Initialize().contains("result"));
  auto daemons = ChildrenOf(p->Pid());
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
  // Waits for the daemon to be gone, so that the next call cannot still be answered by it.
  ASSERT_TRUE(WaitGone(daemons[0], std::chrono::seconds(10)));

  Json r = p->CallTool("list_recipes", Json::object());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  Json s = Structured(r);
  // The list stays an empty array beside the error, so a client can read the same field in both
  // cases.
  EXPECT_EQ(s["recipes"], Json::array());
  EXPECT_EQ(s["error"]["severity"], "Error");
  ExpectValidErrorTree(s["error"]);
  // The session goes on.
  EXPECT_EQ(p->Request("ping")["result"], Json::object());

  p->CloseInput();
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  // The client closed its input normally, yet the status is 1 and not 0: the loss of the daemon
  // must show at the end even though the session itself kept answering.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("failed to start MCP server: "));
}

}  // namespace
