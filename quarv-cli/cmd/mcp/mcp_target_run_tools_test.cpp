// The target and run tools of `quvex mcp start` through the real program and
// its private engine daemon, over an isolated home: targets in the user's
// store, runs that `run_recipe` records on this host with a fixture recipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/fixtures.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lumetra::mcptest::Json;
using lumetra::mcptest::MCPProcess;
using lumetra::testsupport::WriteFile;

// Logs a line and runs no tool, so the workload is never started and a run
// ends within about a second.
constexpr const char* kPlain = R"JS(var recipe = {
  Name: "plain", Title: "Plain", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [{ID: "mode", Label: "", Description: "", Required: false,
                Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}}],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

// Each test gets a fresh home below dir_, fills its target store and recipes, and then starts the
// MCP server on it. The server and every command-line call share env_, so runs recorded by one can
// be read back through the other.
class MCPTargetRunTools : public ::testing::Test {
 protected:
  // Lays out the config and extension directories with the fixture recipes before a test body
  // runs, so a test adds only the files special to it. SIGPIPE is ignored because a write to a
  // server that has already exited would otherwise kill the test program instead of returning an
  // error.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    // The child gets env_ as its environment, so sanitizer options set for the test run have to be
    // copied in by hand to reach it.
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    fs::create_directories(dir_.Join("home/.config/quvexd"));
    pkg_ = dir_.Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg_ + sub);
    WriteFile(pkg_ + "/recipes/plain.js", kPlain);
    // The text stops in the middle of the object, so this recipe cannot be parsed. The refusal
    // cases for run_recipe use it to show that such a file is answered like a recipe that is not
    // there.
    WriteFile(pkg_ + "/recipes/broken.js", "var recipe = { Name: ");
    WriteFile(pkg_ + "/recipes/waiting.js", lumetra::clitest::kWaitingRecipe);
    WriteFile(pkg_ + "/tool-integrations/waittool.js", lumetra::clitest::kWaitToolIntegration);
  }
  // Runs after a failed assertion too, so helper processes that a test could not stop itself are
  // ended here.
  void TearDown() override {
    // The guard matters: kill with -1, the value when no sleeper was started or fork failed, would
    // signal every process this user may signal. waitpid then reaps the child so that no zombie
    // stays.
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
    // Ends daemons that are still alive by the process ID in the names of their port files. In
    // quvex-agent_4321.port the prefix has 12 characters and the suffix 5, so substr(12, 21 - 12 -
    // 5) yields 4321. The tmp directory may not exist when a test started nothing.
    if (fs::exists(dir_.Join("tmp"))) {
      for (const auto& e : fs::directory_iterator(dir_.Join("tmp"))) {
        const std::string n = e.path().filename();
        if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
          ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
        }
      }
    }
  }

  std::string TargetsFile() const { return dir_.Join("home/.config/quvexd/targets.json"); }
  void StoreTargets(const std::string& json) { WriteFile(TargetsFile(), json); }
  // Reads the file anew on each call, so a test sees what the server has written to disk, not what
  // it answered. Exceptions are off, so malformed text gives a discarded value instead of
  // throwing.
  Json StoredTargets() const {
    std::ifstream in(TargetsFile());
    return Json::parse(in, nullptr, false);
  }

  // Starts the server and completes the initialize handshake, so the caller can send tool calls at
  // once. A failed handshake is recorded as a test failure, but the process is still returned.
  // Files the server should find at startup have to be written before this call.
  std::unique_ptr<MCPProcess> Start() {
    auto p = std::make_unique<MCPProcess>(QUVEX_BINARY, std::vector<std::string>{"mcp", "start"}, env_,
                                          dir_.Join("work"), dir_.Join("stderr"));
    Json init = p->Initialize();
    EXPECT_TRUE(init.contains("result")) << init.dump() << p->Stderr();
    return p;
  }

  // Closing the input ends the session. The remaining output is drained before waiting, because a
  // child blocked on a full pipe would never exit. An ASSERT in here returns from this helper
  // only, so the calling test goes on after it.
  void Stop(MCPProcess& p) {
    p.CloseInput();
    p.Drain();
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.Stderr();
  }

  // The structured content, checked against the text block.
  static Json Out(const Json& response) {
    // Handles successful and flagged tool results alike, since a handler's own failure also
    // carries structured content. A refusal by the input schema does not, and belongs to
    // SchemaRefusal.
    EXPECT_TRUE(response.contains("result")) << response.dump();
    const Json& r = response["result"];
    EXPECT_TRUE(r.contains("structuredContent")) << r.dump();
    if (!r.contains("structuredContent")) return Json();
    // The text is parsed before the comparison, so both forms must hold the same data while
    // whitespace may differ.
    EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
    return r["structuredContent"];
  }
  // A result without isError counts as a success.
  static bool Flagged(const Json& response) { return response["result"].value("isError", false); }
  // Returns the message of a call that was turned away by its input schema. Such an answer is
  // flagged and has text only. The missing structured content is what tells it apart from an error
  // that the tool's handler reports.
  static std::string SchemaRefusal(const Json& response) {
    EXPECT_TRUE(Flagged(response)) << response.dump();
    EXPECT_FALSE(response["result"].contains("structuredContent")) << response.dump();
    return response["result"]["content"][0].value("text", "");
  }
  // Compiles the error schema for the given ID and checks an error tree from a real answer against
  // it, so an answer that drifts from the declared shape fails here with the validator's text.
  static void ExpectValidTree(const Json& tree, const char* id) {
    auto schema = lumetra::mcpproto::jsonschema::Schema::Compile(lumetra::mcpserver::toolimpl::toolErrorSchemaWithID(id));
    ASSERT_TRUE(schema.ok());
    lumetra::Error err = (*schema)->Validate(tree);
    EXPECT_EQ(err, nullptr) << (err ? err->Text() : "") << tree.dump();
  }

  // Runs one command of the same program to its end in the same isolated home, with stdin closed
  // so that it cannot wait for input. Tests use it to read or package what the MCP server
  // recorded.
  lumetra::clitest::Output Quvex(std::vector<std::string> args) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  }

  lumetra::clitest::TempDir dir_{"mcp-target-run"};
  std::map<std::string, std::string> env_;
  std::string pkg_;
  // Child process that TearDown must kill and reap; -1 while there is none.
  pid_t sleeper_ = -1;
};

// The four names are stored out of order and in mixed case to pin the sorting: by byte value the
// capitals B (0x42) and Z (0x5A) come before a (0x61) and h (0x68). The same store is then used
// for paging, for schema refusals and for adding targets.
TEST_F(MCPTargetRunTools, ListTargetsPagesInByteOrderAndAddTargetStoresEvenWhenTheConnectionFails) {
  StoreTargets(R"({"default":"Beta","targets":{
      "Zeta":{"type":"ssh","value":{"jumps":[{"host":"z.example","port":2222,"username":"zed"}]}},
      "alpha":{"type":"android","value":{"serial_number":"SER123"}},
      "Beta":{"type":"ssh","value":{"jumps":[{"host":"b.example","port":22,"username":"bee"}]}},
      "here":{"type":"local","value":{}}}})");
  auto p = Start();

  // The tools in registration order with their annotations.
  Json listed_tools = p->Request("tools/list")["result"]["tools"];
  // The value distinguishes two cases that look alike: null means the tool must have no
  // annotations member at all, while an empty object means the member must be present and empty.
  const std::vector<std::pair<std::string, Json>> annotated = {
      {"list_runs", {{"readOnlyHint", true}}},
      {"update_runs", {{"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", false}}},
      {"import_run", {{"destructiveHint", false}}},
      {"export_run", nullptr},
      {"list_targets", {{"readOnlyHint", true}}},
      {"search_target_processes", {{"destructiveHint", false}}},
      {"add_target", Json::object()},
      {"run_recipe", Json::object()},
      {"search_android_packages", {{"destructiveHint", false}}}};
  std::vector<std::string> order;
  // Collects only the names in the table, in the order in which the server lists them. Other tools
  // may stand in between without breaking the check, but a missing, repeated or moved one changes
  // order and fails the comparison below.
  for (const auto& t : listed_tools) {
    for (const auto& [name, annotations] : annotated) {
      if (t["name"] != name) continue;
      order.push_back(name);
      EXPECT_EQ(t.contains("annotations"), !annotations.is_null()) << t.dump();
      if (!annotations.is_null()) {
        EXPECT_EQ(t["annotations"], annotations) << name;
      }
    }
  }
  std::vector<std::string> want_order;
  for (const auto& a : annotated) want_order.push_back(a.first);
  EXPECT_EQ(order, want_order);

  Json all = Out(p->CallTool("list_targets", Json::object()));
  EXPECT_EQ(all["total_targets"], 4);
  EXPECT_EQ(all["offset"], 0);
  EXPECT_EQ(all["limit"], 100);
  ASSERT_EQ(all["targets"].size(), 4u) << all.dump();
  // The display host depends on the type: user and host for ssh, with the port added only when it
  // is not 22, the serial number for android, and localhost for a local target. Beta's port 22 is
  // therefore left out while Zeta shows 2222.
  const std::vector<std::array<std::string, 3>> want = {{"Beta", "ssh", "bee@b.example"},
                                                        {"Zeta", "ssh", "zed@z.example:2222"},
                                                        {"alpha", "android", "SER123"},
                                                        {"here", "local", "localhost"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all["targets"][i]["name"], want[i][0]);
    EXPECT_EQ(all["targets"][i]["type"], want[i][1]);
    EXPECT_EQ(all["targets"][i]["display_host"], want[i][2]) << all["targets"][i].dump();
    EXPECT_EQ(all["targets"][i]["is_default"], i == 0);
  }
  struct Page {
    int offset, limit;
    std::vector<std::string> names;
  };
  // With the order Beta, Zeta, alpha, here, offset 1 and limit 2 give Zeta and alpha. An offset
  // past the end gives an empty page, not an error, and limit 0 is taken literally instead of
  // falling back to 100. The total stays 4 whichever page is asked for.
  for (const Page& pg : {Page{1, 2, {"Zeta", "alpha"}}, Page{9, 5, {}}, Page{0, 0, {}}, Page{3, 100, {"here"}}}) {
    Json r = Out(p->CallTool("list_targets", {{"offset", pg.offset}, {"limit", pg.limit}}));
    EXPECT_EQ(r["total_targets"], 4);
    EXPECT_EQ(r["offset"], pg.offset);
    EXPECT_EQ(r["limit"], pg.limit);
    std::vector<std::string> names;
    for (const auto& t : r["targets"]) names.push_back(t["name"]);
    EXPECT_EQ(names, pg.names) << r.dump();
  }

  // Refused by the input schema before the handler runs.
  for (const Json& args :
       {Json{{"ssh", {{"host", "h"}, {"user", "u"}, {"port", 70000}}}}, Json{{"name", "x"}},
        Json{{"ssh", {{"host", "h"}, {"user", "u"}}}, {"android", {{"serial_number", "S1"}}}},
        Json{{"ssh", {{"host", "h"}, {"user", "u"}, {"jumps", {{{"host", "j"}, {"port", 0}}}}}}}}) {
    // The four arguments break different rules: a port above 65535, neither an ssh nor an android
    // part, both parts at once, and a port of 0 inside a jump.
    EXPECT_THAT(SchemaRefusal(p->CallTool("add_target", args)), StartsWith("validating \"arguments\": "))
        << args.dump();
  }
  EXPECT_THAT(SchemaRefusal(p->CallTool("list_targets", {{"limit", -1}})), StartsWith("validating \"arguments\": "));

  // A closed port: stored all the same, flagged, with the connection's error.
  const int closed = lumetra::testsupport::FreePort();
  // The target itself and its one jump both point at the closed port. The jump names no user,
  // which leaves the server to fill one in.
  Json added = p->CallTool(
      "add_target", {{"name", "box"},
                     {"ssh", {{"host", "127.0.0.1"}, {"user", "nobody"}, {"port", closed},
                              {"jumps", {{{"host", "127.0.0.1"}, {"port", closed}}}}}}});
  EXPECT_TRUE(Flagged(added)) << added.dump();
  Json a = Out(added);
  EXPECT_EQ(a["target_name"], "box");
  EXPECT_EQ(a["host"], "127.0.0.1");
  EXPECT_EQ(a["is_default"], false);
  EXPECT_EQ(a["connectivity_ok"], false);
  ASSERT_TRUE(a.contains("error")) << a.dump();
  ExpectValidTree(a["error"], lumetra::mcpserver::toolimpl::kToolErrorSchemaID);
  Json stored = StoredTargets();
  ASSERT_TRUE(stored["targets"].contains("box")) << stored.dump();
  const Json& hops = stored["targets"]["box"]["value"]["jumps"];
  // The store keeps one flat list of hops in connection order: the jump comes first and the
  // target's own host last, so one jump gives two entries.
  ASSERT_EQ(hops.size(), 2u) << stored.dump();
  auto me = lumetra::target::CurrentUserName();
  ASSERT_TRUE(me.ok());
  // A jump without a user is stored with the name of the user who runs the server, here the same
  // one that runs the test.
  EXPECT_EQ(hops[0]["username"], *me) << hops.dump();
  EXPECT_EQ(hops[1]["username"], "nobody");
  for (const auto& hop : hops) {
    EXPECT_EQ(hop["port"], closed);
    // The request names neither setting, so these are the defaults that add_target writes for each
    // hop. Using value with a null fallback makes a missing key fail the comparison and print the
    // hop.
    EXPECT_EQ(hop.value("host_key_policy", Json()), Json("strict")) << hop.dump();
    EXPECT_EQ(hop.value("authentication_method", Json()), Json("key")) << hop.dump();
  }

  // No port stores 22; set_default moves the default.
  Json defaulted = Out(p->CallTool(
      "add_target", {{"name", "gate"}, {"set_default", true}, {"ssh", {{"host", "127.0.0.1"}, {"user", "nobody"}}}}));
  // Whether the connection works is left unchecked on purpose, because the machine running the
  // test may or may not have a server on port 22. Only what is stored is compared.
  EXPECT_EQ(defaulted["is_default"], true) << defaulted.dump();
  EXPECT_EQ(StoredTargets()["targets"]["gate"]["value"]["jumps"][0]["port"], 22) << StoredTargets().dump();
  EXPECT_EQ(StoredTargets()["default"], "gate");

  // Refused by the store: nothing stored, no connectivity reported.
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", "engine.target.config.NAME_RESERVED"}, {"box", "engine.target.config.ALREADY_EXISTS"}}) {
    // The name box is taken because the earlier call stored it although its connection failed.
    // Both refusals come before anything is stored, so the answer has an error but neither a
    // target name nor a connectivity result.
    Json r = p->CallTool("add_target", {{"name", name}, {"android", {{"serial_number", "SER9"}}}});
    EXPECT_TRUE(Flagged(r));
    Json o = Out(r);
    EXPECT_EQ(o["error"]["message_code"], code) << o.dump();
    EXPECT_FALSE(o.contains("target_name"));
    EXPECT_FALSE(o.contains("connectivity_ok"));
  }
  EXPECT_FALSE(StoredTargets()["targets"].contains("localhost"));
  Stop(*p);
}

// Guards an existing default of type local: adding an ssh target must neither drop the local entry
// from the store nor take over the default. Both the file and the list_targets answer are checked,
// since a default naming a lost target would show in only one of them.
TEST_F(MCPTargetRunTools, AddTargetKeepsAStoredLocalDefaultTarget) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  auto p = Start();
  const int closed = lumetra::testsupport::FreePort();
  Json added = p->CallTool("add_target", {{"name", "x"}, {"ssh", {{"host", "127.0.0.1"}, {"user", "u"}, {"port", closed}}}});
  Json a = Out(added);
  EXPECT_EQ(a["target_name"], "x") << a.dump();
  EXPECT_EQ(a["is_default"], false) << a.dump();
  Json stored = StoredTargets();
  EXPECT_EQ(stored["default"], "here") << stored.dump();
  ASSERT_TRUE(stored["targets"].contains("here")) << stored.dump();
  EXPECT_EQ(stored["targets"]["here"]["type"], "local");
  ASSERT_TRUE(stored["targets"].contains("x")) << stored.dump();

  // The default still names a target that the tools find.
  Json listed = Out(p->CallTool("list_targets", Json::object()));
  bool here_default = false;
  for (const auto& t : listed["targets"]) {
    // The flag is taken from the entry named here alone, so it stays false both when the target is
    // missing from the list and when it is listed without being the default.
    if (t.value("name", "") == "here") here_default = t.value("is_default", false);
  }
  EXPECT_TRUE(here_default) << listed.dump();
  Stop(*p);
}

// Makes the same connection twice and changes only known_hosts in between, so the different
// outcomes can come only from the host key check.
TEST_F(MCPTargetRunTools, AddTargetChecksHostKeysStrictlyAgainstARealSshd) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  lumetra::ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  const std::string ssh_dir = dir_.Join("home/.ssh");
  fs::create_directories(ssh_dir);
  // The empty passphrase keeps ssh-keygen from prompting. The key goes to a default file name in
  // the isolated home's .ssh directory, since the add_target call names no key.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + ssh_dir + "/id_ed25519").c_str()), 0);
  sshd.Authorize(ssh_dir + "/id_ed25519.pub");
  auto me = lumetra::target::CurrentUserName();
  ASSERT_TRUE(me.ok());
  auto p = Start();
  const Json ssh = {{"host", "127.0.0.1"}, {"user", *me}, {"port", sshd.port()}};

  // The host key is unknown: strict checking refuses it, and the store's
  // first target becomes the default all the same.
  Json unknown = p->CallTool("add_target", {{"name", "first"}, {"ssh", ssh}});
  Json u = Out(unknown);
  EXPECT_TRUE(Flagged(unknown)) << unknown.dump();
  EXPECT_EQ(u["connectivity_ok"], false);
  EXPECT_EQ(u["is_default"], true) << u.dump();
  // The file may be absent or present without this key; both are fine. What must not happen is
  // that the refused connection left the server's key behind, because the next attempt would then
  // succeed unasked.
  EXPECT_FALSE(fs::exists(ssh_dir + "/known_hosts") &&
               lumetra::testsupport::ReadFile(ssh_dir + "/known_hosts").find(sshd.HostKeyLine()) != std::string::npos)
      << "the tool must never add a host key";

  WriteFile(ssh_dir + "/known_hosts", "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.HostKeyLine() + "\n");
  Json known = p->CallTool("add_target", {{"name", "second"}, {"ssh", ssh}});
  EXPECT_FALSE(Flagged(known)) << known.dump() << sshd.Log();
  Json k = Out(known);
  EXPECT_EQ(k["connectivity_ok"], true) << k.dump();
  // The target named first already became the default although its connection failed, so a later
  // one that connects does not replace it.
  EXPECT_EQ(k["is_default"], false);
  EXPECT_FALSE(k.contains("error"));
  Stop(*p);
}

// Walks runs through their whole life in one server session. The steps build on each other: two
// recorded runs are listed, the first is exported, its archive is imported as a third run, and
// then runs are updated. Each refusal in between must leave the run counts unchanged.
TEST_F(MCPTargetRunTools, RecordsListsExportsImportsAndUpdatesRuns) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  auto p = Start();

  Json empty = Out(p->CallTool("list_runs", Json::object()));
  // The whole answer is compared, so an empty store must give an empty array with the default
  // offset and limit, not missing members.
  EXPECT_EQ(empty, Json::parse(R"({"runs":[],"total_runs":0,"offset":0,"limit":100})"));

  // A recorded run, on the default target named by an empty string.
  Json ran = p->CallTool("run_recipe", {{"recipe", "plain"},
                                        {"target", ""},
                                        {"launch", {{"command", "/bin/true"}, {"env", {{"TOKEN", "s3cr3t-7781"}}}}}});
  EXPECT_FALSE(Flagged(ran)) << ran.dump() << p->Stderr();
  Json r1 = Out(ran);
  EXPECT_EQ(r1["run_status"], "completed") << r1.dump();
  const std::string id1 = r1.value("run_id", "");
  ASSERT_FALSE(id1.empty());
  EXPECT_THAT(r1["target_status"].get<std::string>(), ::testing::AnyOf("DEPLOYED", "NO_ACTION"));
  EXPECT_FALSE(r1.contains("error"));

  // Start times are kept to the whole second and runs sort by them, so the
  // second run must start in a later second to be listed first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Differs from the first run in what is checked later: an explicit timeout of 0, a group and a
  // chosen parameter. The first run gives no timeout and is expected to have 10 recorded, while
  // this one must keep its 0.
  Json ran0 = Out(p->CallTool("run_recipe", {{"recipe", "plain"},
                                             {"target", "here"},
                                             {"timeout", 0},
                                             {"parameters", {{"mode", "b"}}},
                                             {"group_name", "g1"},
                                             {"launch", {{"command", "/bin/true"}}}}));
  EXPECT_EQ(ran0["run_status"], "completed") << ran0.dump();
  const std::string id0 = ran0.value("run_id", "");
  ASSERT_FALSE(id0.empty());

  // Failures before any run exists.
  struct Refused {
    // prepared tells whether the answer must have a target_status, which shows how far the call
    // got before it failed.
    Json args;
    std::string status, code;
    bool prepared;
  };
  const Json launch = {{"command", "/bin/true"}};
  // A recipe is found by name only, so the full path of an existing file is refused like an
  // unknown name. Recipe and target lookups fail before there is a target status. The unknown
  // parameter and the run name of two dots fail after it, and the bad run name is reported as
  // failed instead of error. None of them may return a run ID.
  for (const Refused& f : {
           Refused{{{"recipe", "nope"}, {"target", "here"}, {"launch", launch}}, "error",
                   "engine.recipe.DOES_NOT_EXIST", false},
           Refused{{{"recipe", pkg_ + "/recipes/plain.js"}, {"target", "here"}, {"launch", launch}}, "error",
                   "engine.recipe.DOES_NOT_EXIST", false},
           Refused{{{"recipe", "broken"}, {"target", "here"}, {"launch", launch}}, "error",
                   "engine.recipe.DOES_NOT_EXIST", false},
           Refused{{{"recipe", "plain"}, {"target", "gone"}, {"launch", launch}}, "error",
                   "engine.target.config.DOES_NOT_EXIST", false},
           Refused{{{"recipe", "plain"}, {"target", "here"}, {"parameters", {{"bogus", 1}}}, {"launch", launch}},
                   "error", "engine.parameters.INVALID_PARAM", true},
           Refused{{{"recipe", "plain"}, {"target", "here"}, {"run_name", ".."}, {"launch", launch}}, "failed",
                   "engine.run.INVALID_NAME", true},
       }) {
    Json r = p->CallTool("run_recipe", f.args);
    EXPECT_TRUE(Flagged(r)) << r.dump();
    Json o = Out(r);
    EXPECT_EQ(o["run_status"], f.status) << o.dump();
    EXPECT_FALSE(o.contains("run_id")) << o.dump();
    EXPECT_EQ(o.contains("target_status"), f.prepared) << o.dump();
    EXPECT_THAT(o["error"].dump(), HasSubstr(f.code)) << f.args.dump();
  }
  for (const Json& args : {Json{{"recipe", "plain"}, {"target", "here"}, {"attach_to_pid", {{"pid", 0}}}},
                           Json{{"recipe", "plain"}, {"target", "here"}, {"launch", launch}, {"system", Json::object()}},
                           Json{{"recipe", "plain"}, {"target", "here"}}}) {
    // Exactly one workload is required: the cases are a process ID of 0, a launch together with
    // system, and no workload at all.
    EXPECT_THAT(SchemaRefusal(p->CallTool("run_recipe", args)), StartsWith("validating \"arguments\": "));
  }

  // list_runs: both runs, newest first, with their timeouts recorded.
  Json listed = Out(p->CallTool("list_runs", Json::object()));
  // A total of 2 also proves that none of the refused calls above left a run behind. id0 belongs
  // to the later run and therefore comes first.
  ASSERT_EQ(listed["total_runs"], 2) << listed.dump();
  EXPECT_EQ(listed["runs"][0]["id"], id0);
  EXPECT_EQ(listed["runs"][1]["id"], id1);
  EXPECT_EQ(listed["runs"][0]["group"], "g1");
  EXPECT_EQ(listed["runs"][0]["recipe_name"], "plain");
  EXPECT_EQ(listed["runs"][0]["cmdline"], "/bin/true");
  // The run records the host of the target, not the name here under which the store keeps it.
  EXPECT_EQ(listed["runs"][0]["target"], "localhost");
  Json page = Out(p->CallTool("list_runs", {{"offset", 1}, {"limit", 5}}));
  ASSERT_EQ(page["runs"].size(), 1u);
  EXPECT_EQ(page["runs"][0]["id"], id1);
  EXPECT_EQ(Out(p->CallTool("list_runs", {{"offset", 5}}))["runs"], Json::array());
  // The command line uses a port of its own, so its daemon stays apart from the private one of the
  // MCP server while both work on the same home.
  const int port = lumetra::testsupport::FreePort();
  for (const auto& [id, timeout] : std::vector<std::pair<std::string, int>>{{id1, 10}, {id0, 0}}) {
    auto info = Quvex({"-p", std::to_string(port), "--json", "run", "info", id});
    ASSERT_EQ(info.code, 0) << info.out << info.err;
    // Parsing starts at the first brace, because the output may have other text before the JSON.
    Json j = Json::parse(info.out.substr(info.out.find('{')));
    EXPECT_EQ(j["data"]["timeout"], timeout) << j.dump();
  }
  Quvex({"-p", std::to_string(port), "daemon", "stop", "--force"});

  // export_run: path checks, then a cleaned directory and a valid archive.
  for (const auto& [dir, msg] : std::vector<std::pair<std::string, std::string>>{
           {" /tmp", "target_directory must be an absolute path"},
           {"out", "target_directory must be an absolute path"},
           {"  ", "target_directory is required"}}) {
    // A directory is not trimmed before the check for an absolute path, so a leading space makes
    // /tmp a refused path, while a value of blanks only counts as missing.
    Json r = p->CallTool("export_run", {{"run_id", id1}, {"target_directory", dir}});
    EXPECT_TRUE(Flagged(r));
    EXPECT_EQ(Out(r)["error"]["message"], msg);
  }
  const std::string out_dir = dir_.Join("exp/out");
  // The run ID is trimmed and the directory is cleaned, so exp//./out/ becomes exp/out in the
  // returned path. The test does not create that directory, so the export has to.
  Json exported = Out(p->CallTool("export_run", {{"run_id", " " + id1 + " "},
                                                 {"target_directory", dir_.Join("exp") + "//./out/"}}));
  EXPECT_EQ(exported["archive_path"], out_dir + "/" + id1 + ".zip") << exported.dump();
  ASSERT_TRUE(fs::exists(out_dir + "/" + id1 + ".zip"));
  EXPECT_EQ(std::system(("unzip -tq " + out_dir + "/" + id1 + ".zip >/dev/null").c_str()), 0);
  Json missing_run = p->CallTool("export_run", {{"run_id", "nosuchrun"}, {"target_directory", out_dir}});
  EXPECT_EQ(Out(missing_run)["error"]["message_code"], "engine.run.DOES_NOT_EXIST") << missing_run.dump();

  // import_run: the archive of a run that still exists comes in under a new ID.
  EXPECT_EQ(Out(p->CallTool("import_run", {{"path", "rel/x.zip"}}))["error"]["message"],
            "path must be an absolute path");
  // The path has a needless dot segment, which must not keep the archive from being found.
  Json imported = Out(p->CallTool("import_run", {{"path", out_dir + "/./" + id1 + ".zip"}}));
  const std::string id2 = imported.value("run_id", "");
  EXPECT_FALSE(id2.empty()) << imported.dump();
  EXPECT_NE(id2, id1);
  EXPECT_EQ(Out(p->CallTool("list_runs", Json::object()))["total_runs"], 3);

  // update_runs: handler checks, one missing run among three, engine writes.
  struct Invalid {
    Json args;
    std::string message;
  };
  // IDs are trimmed before they are compared, so a with and without a leading space are
  // duplicates, and the message shows the trimmed form. The check comes before any lookup: no run
  // is called a, yet the error is about the duplicate. Since the call is refused as a whole, there
  // are no statuses.
  for (const Invalid& v : {
           Invalid{{{"run_ids", {" a", "a"}}, {"updates", {{"group", {{"operation", "clear"}}}}}}, "duplicate run_id \"a\""},
           Invalid{{{"run_ids", {id1, id1 + " "}}, {"updates", {{"host_source_paths", {{"operation", "clear"}}}}}},
                   "duplicate run_id \"" + id1 + "\""},
       }) {
    Json r = p->CallTool("update_runs", v.args);
    EXPECT_TRUE(Flagged(r)) << r.dump();
    Json o = Out(r);
    EXPECT_EQ(o["statuses"], Json::array());
    EXPECT_EQ(o["error"]["message"], v.message) << o.dump();
    ExpectValidTree(o["error"], lumetra::mcpserver::toolimpl::kUpdateRunsErrorSchemaID);
  }
  for (const Json& group : {Json{{"operation", "clear"}, {"value", ""}}, Json{{"operation", "set"}, {"value", "  "}},
                           Json{{"operation", "set"}}}) {
    // The three groups break the rule that set needs a value that is not blank and clear takes
    // none. They are refused by the schema, unlike the duplicates above, which reach the handler.
    EXPECT_THAT(SchemaRefusal(p->CallTool("update_runs", {{"run_ids", {id1}}, {"updates", {{"group", group}}}})),
                StartsWith("validating \"arguments\": "));
  }
  // One missing run does not undo the others: each ID gets its own status in the order asked for,
  // with the ID trimmed. The answer is flagged because one of them failed, but it has no error for
  // the call as a whole.
  Json upd = p->CallTool("update_runs", {{"run_ids", {id1, "nosuchrun", " " + id2}},
                                         {"updates",
                                          {{"group", {{"operation", "set"}, {"value", " team "}}},
                                           {"host_source_paths", {{"operation", "set"}, {"paths", {" /src "}}}}}}});
  EXPECT_TRUE(Flagged(upd)) << upd.dump();
  Json u = Out(upd);
  EXPECT_FALSE(u.contains("error"));
  ASSERT_EQ(u["statuses"].size(), 3u) << u.dump();
  EXPECT_EQ(u["statuses"][0], Json({{"run_id", id1}, {"success", true}}));
  EXPECT_EQ(u["statuses"][1]["run_id"], "nosuchrun");
  EXPECT_EQ(u["statuses"][1]["success"], false);
  EXPECT_EQ(u["statuses"][1]["error"]["message_code"], "engine.run.DOES_NOT_EXIST");
  ExpectValidTree(u["statuses"][1]["error"], lumetra::mcpserver::toolimpl::kUpdateRunsStatusErrorSchemaID);
  EXPECT_EQ(u["statuses"][2], Json({{"run_id", id2}, {"success", true}}));
  auto info = Quvex({"-p", std::to_string(port), "--json", "run", "info", id1});
  Json j = Json::parse(info.out.substr(info.out.find('{')));
  EXPECT_EQ(j["data"]["group"], "team") << j.dump();
  // The two updates treat blanks differently: the group is trimmed from " team " to team, while a
  // source path is kept exactly as given, with its spaces.
  EXPECT_THAT(j["data"].dump(), HasSubstr("\" /src \"")) << j.dump();
  Quvex({"-p", std::to_string(port), "daemon", "stop", "--force"});
  Json cleared = p->CallTool("update_runs", {{"run_ids", {id1}}, {"updates", {{"group", {{"operation", "clear"}}}}}});
  EXPECT_FALSE(Flagged(cleared)) << cleared.dump();
  Json relisted = Out(p->CallTool("list_runs", Json::object()));
  for (const auto& row : relisted["runs"]) {
    if (row["id"] == id1) {
      // A cleared group reads back as an empty string in the listing.
      EXPECT_EQ(row["group"], "");
    }
  }
  Stop(*p);
  // The workload's environment reaches no log line of the MCP process.
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("s3cr3t-7781")));
  const std::string state = dir_.Join("home/.local/state/quvexd");
  int logs = 0;
  if (fs::exists(state)) {
    for (const auto& e : fs::recursive_directory_iterator(state)) {
      if (e.is_regular_file() && e.path().extension() == ".log") {
        ++logs;
        EXPECT_THAT(lumetra::testsupport::ReadFile(e.path()), Not(HasSubstr("s3cr3t-7781"))) << e.path();
      }
    }
  }
  // Without this count the loop would pass when it found no log at all.
  EXPECT_GT(logs, 0);
}

// The launch environment and the parameter values of `run_recipe` reach no
// log file of the MCP process, the daemon or the run.
TEST_F(MCPTargetRunTools, RunRecipeKeepsEnvironmentAndParameterValuesOutOfEveryLog) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  // The parameter is a plain input with nothing that marks it as secret, so its value has to stay
  // out of the logs even when the recipe does not declare it sensitive.
  WriteFile(pkg_ + "/recipes/keyed.js", R"JS(var recipe = {
  Name: "keyed", Title: "Keyed", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [{ID: "api_key", Label: "", Description: "", Required: false, Config: {type: "input"}}],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS");
  // The process ID makes the marks specific to this test run, so a match in a file can only be a
  // value that was passed in here.
  const std::string tag = std::to_string(::getpid());
  const std::string env_secret = "mcpenvmark-" + tag;
  const std::string param_secret = "mcpparammark-" + tag;
  auto p = Start();
  Json ran = Out(p->CallTool("run_recipe", {{"recipe", "keyed"},
                                            {"target", "here"},
                                            {"parameters", {{"api_key", param_secret}}},
                                            {"launch", {{"command", "/bin/true"}, {"env", {{"TOKEN", env_secret}}}}}}));
  EXPECT_EQ(ran["run_status"], "completed") << ran.dump() << p->Stderr();
  Stop(*p);
  EXPECT_THAT(p->Stderr(), Not(HasSubstr(env_secret)));
  EXPECT_THAT(p->Stderr(), Not(HasSubstr(param_secret)));
  int logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    const std::string name = e.path().filename();
    // Searching for .log anywhere in the name also takes in files with a further ending, such as
    // x.log.1. The run's own log is called log.json and has to be named separately.
    if (!e.is_regular_file() || !(name.find(".log") != std::string::npos || name == "log.json")) continue;
    ++logs;
    const std::string text = lumetra::testsupport::ReadFile(e.path());
    EXPECT_THAT(text, Not(HasSubstr(env_secret))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr(param_secret))) << e.path();
  }
  EXPECT_GE(logs, 2) << "the daemon's log and the run's log";
}

// The secret and environment values of a run asked for through MCP, thrown
// in a stage, in the parameter check and in a tool, and printed by a
// failing workload: the answers keep the failure with the values masked,
// and no log, run file or support package holds them.
TEST_F(MCPTargetRunTools, ThrownAndPrintedSecretsReachNoAnswerLogOrPackage) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  WriteFile(pkg_ + "/recipes/leaky.js", lumetra::clitest::kLeakyRecipe);
  WriteFile(pkg_ + "/tool-integrations/leaktool.js", lumetra::clitest::kLeakToolIntegration);
  const std::string tag = std::to_string(::getpid());
  const std::string key = "mcpkeymark-" + tag, token = "mcpenvmark-" + tag;
  struct Case {
    std::string where;
    std::string command;
    std::string says;
  };
  // Each case passes its where value to the recipe to choose the place of the failure, and says is
  // the part of the message that must survive with only the value masked. The workload case prints
  // the token to both output streams and exits with 3, so the answer quotes its output with the
  // token replaced.
  const std::vector<Case> cases = {
      {"stage", "/bin/true", "stage throws with key ********"},
      {"validation", "/bin/true", "validation throws with key ********"},
      {"tool", "/bin/true", "tool throws with key ********"},
      {"workload", "/bin/sh -c 'echo token $TOKEN; echo $TOKEN >&2; exit 3'", "the workload failed with 3: token ********"},
  };
  auto p = Start();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Json r = p->CallTool("run_recipe", {{"recipe", "leaky"},
                                        {"target", "here"},
                                        {"parameters", {{"api_key", key}, {"where", c.where}}},
                                        {"launch", {{"command", c.command}, {"env", {{"TOKEN", token}}}}}});
    const std::string answer = r.dump();
    // The checks run on the whole response, so the text block and the structured content are both
    // covered. Requiring the masked sentence first keeps an answer that merely dropped the failure
    // from passing.
    EXPECT_THAT(answer, HasSubstr(c.says)) << answer;
    EXPECT_THAT(answer, Not(HasSubstr(key))) << answer;
    EXPECT_THAT(answer, Not(HasSubstr(token))) << answer;
    Json o = Out(r);
    if (o.contains("run_id") && o["run_id"].is_string()) ids.push_back(o["run_id"]);
  }
  // Every case but the parameter check's failure is answered with its run.
  EXPECT_EQ(ids.size(), cases.size() - 1);
  Stop(*p);
  EXPECT_THAT(p->Stderr(), Not(HasSubstr(key)));
  EXPECT_THAT(p->Stderr(), Not(HasSubstr(token)));
  // A package of every run, with the logs of the daemon MCP started.
  std::vector<std::string> collect = {"support", "collect", "--output-dir", dir_.Join("packages")};
  // The IDs follow as plain arguments, so one package command covers the three runs that exist;
  // the parameter check failed before a fourth was made.
  collect.insert(collect.end(), ids.begin(), ids.end());
  auto collected = Quvex(collect);
  ASSERT_EQ(collected.code, 0) << collected.out << collected.err;
  Quvex({"daemon", "stop", "--force"});
  // Compressed data would hide a value from a text search, so the packages are unpacked first. The
  // loop extracts each outer archive into a directory ending in .d, and find then extracts the
  // archives nested inside those directories.
  ASSERT_EQ(std::system(("cd '" + dir_.Join("packages") + "' && for z in *.zip; do unzip -q -o \"$z\" -d \"$z.d\"; done && " +
                         "find . -path '*.d/*' -name '*.zip' -exec sh -c 'unzip -q -o \"$1\" -d \"$1.d\"' _ {} \\;")
                            .c_str()),
            0);
  int files = 0;
  for (const char* root : {"home", "tmp", "packages"}) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join(root))) {
      // Archives are skipped because searching their compressed bytes proves nothing; the unpacked
      // copies below packages are read instead.
      if (!e.is_regular_file() || e.path().extension() == ".zip") continue;
      ++files;
      std::string text = lumetra::testsupport::ReadFile(e.path());
      if (e.path().filename() == "metadata.json") {
        // The run itself keeps the environment it was given.
        Json md = Json::parse(text, nullptr, false);
        // The metadata is a flat object, so run.workload.env is one key with dots in it, not a
        // path. Only that entry is removed, and the values must still be absent from the rest of
        // the file.
        if (md.is_object()) md.erase("run.workload.env");
        text = md.dump();
      }
      EXPECT_THAT(text, Not(HasSubstr(key))) << e.path();
      EXPECT_THAT(text, Not(HasSubstr(token))) << e.path();
    }
  }
  // A lower bound on the files read, so that the search cannot pass by walking nearly empty
  // directories.
  EXPECT_GT(files, 20);
}

// An input takes one text: a number, a boolean, a list or a text holding a
// NUL from an MCP client is refused with a message of its own, and no run
// starts.
TEST_F(MCPTargetRunTools, RunRecipeRefusesInputValuesThatAreNotOneText) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  WriteFile(pkg_ + "/recipes/texted.js", R"JS(var recipe = {
  Name: "texted", Title: "Texted", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [{ID: "name", Label: "", Description: "", Required: false, Config: {type: "input"}}],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("got " + api.getParameter("name").length); }}],
  ReadyStages: [], RenderStages: [],
};
)JS");
  auto p = Start();
  const Json launch = {{"command", "/bin/true"}};
  struct Case {
    Json value;
    std::string explanation;
  };
  // A list is refused even with one element, and with several it gets its own message, unless an
  // element holds a NUL, which is reported first. The strings with a NUL are built with an
  // explicit length, 8 for cut, NUL and here, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {5, "takes a text value, but `5` is not text"},
      {2.5, "is not text"},
      {true, "takes a text value, but `true` is not text"},
      {Json::array({"only"}), "is not text"},
      {Json::array({"a", "b"}), "takes one value, but several were given"},
      {std::string("cut\0here", 8), "holds a NUL character"},
      {Json::array({"a", std::string("\0", 1)}), "holds a NUL character"},
      {Json::object({{"k", "v"}}), "takes a text value"},
      {Json::object(), "takes a text value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json r = p->CallTool("run_recipe", {{"recipe", "texted"}, {"target", "here"}, {"parameters", {{"name", c.value}}},
                                        {"launch", launch}});
    EXPECT_TRUE(Flagged(r)) << r.dump();
    Json o = Out(r);
    EXPECT_FALSE(o.contains("run_id")) << o.dump();
    EXPECT_THAT(o["error"].dump(), HasSubstr(c.explanation)) << o.dump();
    // A value of the wrong kind must be described as such and not be reported as if the client had
    // sent nothing.
    EXPECT_THAT(o["error"].dump(), Not(HasSubstr("no value was provided"))) << o.dump();
  }
  // One text binds and runs, whole.
  Json ran = Out(p->CallTool("run_recipe", {{"recipe", "texted"}, {"target", "here"},
                                            {"parameters", {{"name", "whole"}}}, {"launch", launch}}));
  EXPECT_EQ(ran["run_status"], "completed") << ran.dump() << p->Stderr();
  Stop(*p);
}

// Parameter values an MCP client may send that are not what a parameter
// takes: each is refused with the catalogue message of that parameter and
// kind, a secret's value never shown, and no run starts. Null stands for an
// optional parameter's default and is refused for a required one; too many
// or too large parameters are refused before the request leaves the server.
TEST_F(MCPTargetRunTools, RunRecipeRefusesObjectNullAndUnboundedParameterValuesByName) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  // name and on are required and still have defaults, so refusing null for them shows that the
  // default does not stand in for a required value. note is the optional counterpart, and api_key
  // is declared secret.
  WriteFile(pkg_ + "/recipes/kinds.js", R"JS(var recipe = {
  Name: "kinds", Title: "Kinds", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [
    {ID: "name", Label: "", Description: "", Required: true, Config: {type: "input", defaultValue: "d"}},
    {ID: "note", Label: "", Description: "", Required: false, Config: {type: "input", defaultValue: "n"}},
    {ID: "on", Label: "", Description: "", Required: true, Config: {type: "checkbox", defaultValue: false}},
    {ID: "api_key", Label: "", Description: "", Required: false,
     Config: {type: "input", custom: {secret: "true", type: "password"}}},
  ],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS");
  auto p = Start();
  const Json launch = {{"command", "/bin/true"}};
  const std::string secret = "objmark-" + std::to_string(::getpid());
  Json many = Json::object();
  // None of these 10000 names exists in the recipe, yet the expected error is about their number,
  // so the count is checked before the names are.
  for (int i = 0; i < 10000; ++i) many["p" + std::to_string(i)] = "v";
  struct Case {
    Json parameters;
    std::string code, names;
  };
  const std::string P = "engine.parameters.";
  // The last case is one value of 2 << 20, that is 2097152 characters, which is too large by
  // itself although it is valid text. Its error names the parameter, while the error for too many
  // names the count.
  const std::vector<Case> cases = {
      {{{"name", Json::object({{"k", "v"}})}}, P + "INPUT_VALUE_NOT_TEXT", "`name`"},
      {{{"api_key", Json::object({{"k", secret}})}}, P + "INPUT_VALUE_NOT_TEXT", "`api_key`"},
      {{{"on", Json::object()}}, P + "INVALID_CHECKBOX_VALUE", "`on`"},
      {{{"name", nullptr}}, P + "INVALID_INPUT_VALUE", "`name`"},
      {{{"on", nullptr}}, P + "INVALID_CHECKBOX_VALUE", "`on`"},
      {many, P + "TOO_MANY_PARAMETERS", "10000"},
      {{{"name", std::string(2 << 20, 'x')}}, P + "PARAMETERS_TOO_LARGE", "`name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.names);
    Json r = p->CallTool("run_recipe",
                         {{"recipe", "kinds"}, {"target", "here"}, {"parameters", c.parameters}, {"launch", launch}});
    EXPECT_TRUE(Flagged(r)) << r.dump().substr(0, 2000);
    Json o = Out(r);
    EXPECT_FALSE(o.contains("run_id")) << o.dump().substr(0, 2000);
    EXPECT_EQ(o["error"].value("message_code", ""), c.code) << o.dump().substr(0, 2000);
    EXPECT_THAT(o["error"].dump(), HasSubstr(c.names)) << o.dump().substr(0, 2000);
    EXPECT_THAT(r.dump(), Not(HasSubstr(secret)));
    // The limit is 65536 bytes, far below the 2 MiB value and the 10000 names sent, so an answer
    // that repeated its input would fail here. The failure messages above are cut to 2000
    // characters for the same kind of reason.
    EXPECT_LT(r.dump().size(), 64u << 10) << "the answer names, it does not echo";
  }
  // Null for an optional parameter is its default.
  Json ran = Out(p->CallTool("run_recipe", {{"recipe", "kinds"},
                                            {"target", "here"},
                                            {"parameters", {{"note", nullptr}, {"name", "x"}, {"on", true}}},
                                            {"launch", launch}}));
  EXPECT_EQ(ran["run_status"], "completed") << ran.dump() << p->Stderr();
  Stop(*p);
}

// Runs the same recipe file in two server sessions that differ only in the setting file, so the
// setting alone must decide the outcome.
TEST_F(MCPTargetRunTools, AnExperimentalRecipeRunsOnlyWithTheFeatureFlagOn) {
  std::string trial = kPlain;
  // Only the name changes and a status is added; the rest stays the recipe that other tests run
  // successfully. A refusal can therefore come only from the status.
  trial.replace(trial.find("Name: \"plain\""), std::string("Name: \"plain\"").size(),
                "Name: \"trial\", Status: \"experimental\"");
  WriteFile(pkg_ + "/recipes/trial.js", trial);
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  const Json args = {{"recipe", "trial"}, {"target", "here"}, {"launch", {{"command", "/bin/true"}}}};

  // Off by default: the recipe is not offered and cannot run.
  {
    auto p = Start();
    Json listed = Out(p->CallTool("list_recipes", Json::object()));
    EXPECT_THAT(listed["recipes"].dump(), Not(HasSubstr("trial"))) << listed.dump();
    Json r = p->CallTool("run_recipe", args);
    EXPECT_TRUE(Flagged(r)) << r.dump();
    Json o = Out(r);
    EXPECT_EQ(o["run_status"], "error") << o.dump();
    EXPECT_FALSE(o.contains("run_id")) << o.dump();
    EXPECT_FALSE(o.contains("target_status")) << o.dump();
    // A recipe that is switched off is answered exactly like one that does not exist, and without
    // a target status, so the call ended before any target was prepared.
    EXPECT_EQ(o["error"]["message_code"], "engine.recipe.DOES_NOT_EXIST") << o.dump();
    ExpectValidTree(o["error"], lumetra::mcpserver::toolimpl::kToolErrorSchemaID);
    EXPECT_EQ(Out(p->CallTool("list_runs", Json::object()))["total_runs"], 0);
    Stop(*p);
  }

  // The same file runs once the flag is on.
  WriteFile(dir_.Join("home/.config/quvexd/quvex.yml"), "enable-experimental-recipes: true\n");
  auto p = Start();
  Json ran = p->CallTool("run_recipe", args);
  EXPECT_FALSE(Flagged(ran)) << ran.dump() << p->Stderr();
  Json o = Out(ran);
  EXPECT_EQ(o["run_status"], "completed") << o.dump();
  EXPECT_FALSE(o.value("run_id", "").empty()) << o.dump();
  EXPECT_EQ(Out(p->CallTool("list_runs", Json::object()))["total_runs"], 1);
  Stop(*p);
}

TEST_F(MCPTargetRunTools, SearchesProcessesAndRefusesAndroidSearchOnOtherTargets) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  // Starts a process with a known ID to search for. The ID is kept in the fixture, so TearDown
  // ends the process even when an assertion leaves the test early. If exec fails, the child leaves
  // through _exit and so never runs the rest of the test.
  sleeper_ = ::fork();
  if (sleeper_ == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto p = Start();
  // The running command is written in lower case, so the capitals show that the search ignores
  // case.
  Json found = p->CallTool("search_target_processes", {{"target", "here"}, {"contains", "SLEEP 60"}});
  EXPECT_FALSE(Flagged(found)) << found.dump();
  Json f = Out(found);
  bool seen = false;
  // Other processes on the machine may match the text too, so the test looks for its own child's
  // ID instead of expecting a single result.
  for (const auto& proc : f["processes"]) seen = seen || proc["pid"] == sleeper_;
  EXPECT_TRUE(seen) << f.dump();
  EXPECT_EQ(f["total_matches"], f["processes"].size());
  EXPECT_EQ(f["results_truncated"], false);

  Json android = p->CallTool("search_android_packages", {{"target", "here"}});
  EXPECT_TRUE(Flagged(android));
  Json a = Out(android);
  // An answer with an error still has its list, its total and its truncation mark, all empty, so a
  // client can read the same members in both cases.
  EXPECT_EQ(a["packages"], Json::array());
  EXPECT_EQ(a["total_matches"], 0);
  EXPECT_EQ(a["results_truncated"], false);
  EXPECT_EQ(a["error"]["message_code"], "engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_NOT_ANDROID");
  EXPECT_EQ(a["error"]["metadata"]["targetType"], "local");
  Json gone = Out(p->CallTool("search_target_processes", {{"target", "gone"}}));
  EXPECT_EQ(gone["error"]["message_code"], "engine.target.config.DOES_NOT_EXIST");
  EXPECT_EQ(gone["processes"], Json::array());
  Stop(*p);
}

TEST_F(MCPTargetRunTools, CancellingARunningRecipeCallCancelsTheRun) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  auto p = Start();
  // Sent as a raw message with a fixed ID, because CallTool would wait for the answer and this
  // call has to stay open. The ID is needed again to cancel the request and to look for an answer
  // to it.
  const Json call = {{"jsonrpc", "2.0"},
                     {"id", 900},
                     {"method", "tools/call"},
                     {"params",
                      {{"name", "run_recipe"},
                       {"arguments",
                        {{"recipe", "waiting"}, {"target", "here"}, {"timeout", 0}, {"launch", {{"command", "sleep 60"}}}}}}}};
  ASSERT_TRUE(p->Send(call));
  // Wait until the run exists and its tool runs, then cancel the request.
  // The tool runs until it is stopped or cancelled, so the run cannot end
  // as a success before the cancel reaches it.
  std::string id;
  // Polls for up to 600 times 50 ms, about 30 seconds. The listing goes over the same connection
  // as the open call, so the server has to answer it while the recipe is still running.
  for (int i = 0; i < 600 && id.empty(); ++i) {
    Json l = Out(p->CallTool("list_runs", Json::object()));
    if (!l["runs"].empty()) id = l["runs"][0]["id"];
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty());
  const std::string run_log = dir_.Join("home/.local/share/quvexd/runs/" + id + "/log.json");
  bool capturing = false;
  for (int i = 0; i < 600 && !capturing; ++i) {
    capturing = lumetra::testsupport::ReadFile(run_log).find("\"stageName\":\"Capturing\"") != std::string::npos;
    if (!capturing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(capturing) << lumetra::testsupport::ReadFile(run_log);
  // The log line marks the stage, not the moment its tool is up, so a short wait follows before
  // the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A notification has no ID of its own; requestId names the call to be cancelled.
  ASSERT_TRUE(p->Send({{"jsonrpc", "2.0"},
                       {"method", "notifications/cancelled"},
                       {"params", {{"requestId", 900}, {"reason", "test"}}}}));
  std::string result;
  // The run ends some time after the cancel, so its result is polled for up to 60 seconds. An
  // empty result and in_progress both mean that it has not ended yet.
  for (int i = 0; i < 1200 && (result.empty() || result == "in_progress"); ++i) {
    Json l = Out(p->CallTool("list_runs", Json::object()));
    for (const auto& row : l["runs"]) {
      if (row["id"] == id) result = row["run_result"];
    }
    if (result.empty() || result == "in_progress") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The engine stopped the job in the stage that ran the tool, not in a
  // later one, and recorded the run as cancelled by the user.
  EXPECT_EQ(result, "failure_recipe_stage");
  const int port = lumetra::testsupport::FreePort();
  auto info = Quvex({"-p", std::to_string(port), "--json", "run", "info", id});
  Quvex({"-p", std::to_string(port), "daemon", "stop", "--force"});
  ASSERT_EQ(info.code, 0) << info.out << info.err;
  Json j = Json::parse(info.out.substr(info.out.find('{')));
  EXPECT_FALSE(j["data"].value("end_time", "").empty()) << j.dump();
  EXPECT_EQ(j["data"].value("run_error", ""), "The operation was canceled.") << j.dump();
  Stop(*p);
  // Read after Stop, so the complete output of the server is at hand. Lines that are not JSON
  // become discarded values, which contain no id.
  for (const auto& line : p->Lines()) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.contains("id") && j["id"] == 900) << "a cancelled request is not answered: " << line;
  }
}

// Stopping the daemon while a run's tool runs ends the run with the daemon's
// own reason, not as a lost agent. The run is started by `recipe run` of the
// command line against a daemon on its own port.
TEST_F(MCPTargetRunTools, StoppingTheDaemonDuringARunRecordsItAsCancelled) {
  StoreTargets(R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  const std::string port = std::to_string(lumetra::testsupport::FreePort());
  // MCPProcess serves here only as a way to run a program in the background; no MCP handshake is
  // made. The error output goes to a file of its own so that a failure can print it.
  MCPProcess running(QUVEX_BINARY,
                     {"-p", port, "--json", "recipe", "run", "waiting", "--target", "here", "--workload", "sleep 60",
                      "--deploy-tools"},
                     env_, dir_.Join("work"), dir_.Join("run-stderr"));
  const std::string runs = dir_.Join("home/.local/share/quvexd/runs");
  std::string run_dir;
  bool capturing = false;
  for (int i = 0; i < 1200 && !capturing; ++i) {
    // The runs directory may not exist until the first run is made. The home is new and this test
    // starts one run only, so whatever entry appears is that run.
    if (run_dir.empty() && fs::exists(runs)) {
      for (const auto& e : fs::directory_iterator(runs)) run_dir = e.path().string();
    }
    capturing = !run_dir.empty() &&
                lumetra::testsupport::ReadFile(run_dir + "/log.json").find("\"stageName\":\"Capturing\"") !=
                    std::string::npos;
    if (!capturing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(capturing) << run_dir << lumetra::testsupport::ReadFile(dir_.Join("run-stderr"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Stopped without force, unlike the clean-up calls in other tests, because here the stop itself
  // is under test and has to end a run in progress.
  auto stopped = Quvex({"-p", port, "daemon", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  // The run's end is written before the daemon is gone; looked for a while
  // all the same, so that a slow write is not taken for a missing one.
  Json md;
  for (int i = 0; i < 600; ++i) {
    // A missing or half-written file parses to a discarded value, for which is_object is false, so
    // the loop tries again for up to 30 seconds. The keys are flat names with dots, as in
    // run.result.
    md = Json::parse(lumetra::testsupport::ReadFile(run_dir + "/metadata.json"), nullptr, false);
    if (md.is_object() && md.value("run.result", "") != "in_progress") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(md.is_object()) << lumetra::testsupport::ReadFile(run_dir + "/metadata.json");
  EXPECT_EQ(md.value("run.result", ""), "failure_recipe_stage") << md.dump();
  // The daemon's own reason ended the run, not a user's cancel.
  EXPECT_THAT(md.value("run.error", ""), HasSubstr("The run was ended because the daemon stopped.")) << md.dump();
  EXPECT_NE(md.value("run.end_time", ""), "0001-01-01T00:00:00Z") << md.dump();
  // The command-line client has lost its daemon, so it is only waited for and its exit status is
  // not judged.
  running.CloseInput();
  running.Wait();
}

}  // namespace
