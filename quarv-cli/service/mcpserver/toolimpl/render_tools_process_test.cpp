// The render session, query and insight tools through the real `quvex mcp
// start`: a JSON-RPC client on its standard streams, isolated user
// directories, and runs recorded on this host by `quvex recipe run` of
// fixture recipes whose render stage declares the TargetInfoRenderer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lumetra::mcptest::Json;
using lumetra::mcptest::MCPProcess;
using lumetra::testsupport::WriteFile;

// A recipe of the given name that records nothing and renders the target
// information; `fail` makes its run stage throw.
std::string Recipe(const std::string& name, bool fail = false) {
  // The name is pasted unescaped into two JavaScript string literals, so it must hold no quote or
  // backslash. A failing recipe still declares its render stage, so its run differs from the
  // others in the run stage alone.
  return "var recipe = {\n  Name: \"" + name + "\", Title: \"" + name +
         "\", Version: \"1.0.0\", api_version: \"1.0\", Description: \"\",\n"
         "  Parameters: [],\n"
         "  RunStages: [{Name: \"Preparing\", Description: \"\", Exec: function (api) { " +
         (fail ? std::string("throw new Error(\"boom\");") : std::string("api.logInfo(\"preparing\");")) +
         " }}],\n"
         "  ReadyStages: [],\n"
         "  RenderStages: [{Name: \"Render\", Description: \"\", Exec: function (api) {\n"
         "    return {Renderers: [{Type: \"TargetInfoRenderer\", ID: \"t\", Config: {}}]};\n"
         "  }}],\n};\n";
}

// Parsing runs with exceptions off: a line that starts with a brace but is not valid JSON enters
// the result as a discarded value, on which contains() is false. Lines that start otherwise, such
// as plain log text, are skipped.
std::vector<Json> JSONLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '{') out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

// The messages of an error tree, depth first.
void Messages(const Json& tree, std::vector<std::string>& out) {
  // A null or otherwise non-object node adds nothing, so a response without an error tree gives an
  // empty list. A node without a message adds an empty string.
  if (!tree.is_object()) return;
  out.push_back(tree.value("message", ""));
  if (tree.contains("children"))
    for (const auto& c : tree["children"]) Messages(c, out);
}
std::string AllMessages(const Json& tree) {
  // Messages are joined with a newline after each, so a one-line substring searched for in the
  // result cannot match across the end of one message and the start of the next.
  std::vector<std::string> m;
  Messages(tree, m);
  std::string s;
  for (const auto& x : m) s += x + "\n";
  return s;
}
// Whether some node of the tree carries `code`.
bool HasCode(const Json& tree, const std::string& code) {
  // The node itself is tested before its children, and the search stops at the first match.
  if (!tree.is_object()) return false;
  if (tree.value("message_code", "") == code) return true;
  if (tree.contains("children"))
    for (const auto& c : tree["children"])
      if (HasCode(c, code)) return true;
  return false;
}

// Fixture whose data directory, environment and three recorded runs are shared by the whole suite,
// while a test starts its own server process on them. Because the server keeps the source-sharing
// marker in that shared directory, TearDown removes it; otherwise an acceptance in one test would
// silence the question in the next.
class RenderTools : public ::testing::Test {
 protected:
  // Runs are recorded once for the suite, by a daemon of their own that is
  // stopped before the MCP servers start theirs on the same data.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // The directory comes first, as the environment, the configuration path and the extension
    // package are all derived from it.
    dir_ = new lumetra::clitest::TempDir("mcp-render-tools");
    env_ = lumetra::clitest::IsolatedEnvironment(dir_->path());
    // The sanitizer options are copied over explicitly, so the programs started with env_ run
    // under the same settings as the test process.
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    fs::create_directories(ConfigDir());
    const std::string pkg = dir_->Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg + sub);
    // The three names choose three outcomes for generate_ai_insights: "rendered" is not among the
    // supported recipes, "code_hotspots" is, and "zorsk" is too but its run fails. The lists
    // expected in the tests below contain the last two names, so renaming a recipe here means
    // changing them as well.
    WriteFile(pkg + "/recipes/rendered.js", Recipe("rendered"));
    WriteFile(pkg + "/recipes/code_hotspots.js", Recipe("code_hotspots"));
    WriteFile(pkg + "/recipes/zorsk.js", Recipe("zorsk", true));
    // Record passes no target on the command line, so the recordings rely on this default, a local
    // target.
    WriteFile(ConfigDir() + "/targets.json", R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    // The recordings and the stop command below share this port, so the stop reaches the daemon
    // that the recordings used.
    const int port = lumetra::testsupport::FreePort();
    rendered_run_ = new std::string(Record(port, "rendered"));
    hotspots_run_ = new std::string(Record(port, "code_hotspots"));
    failed_run_ = new std::string(Record(port, "zorsk"));
    RunCLI({"-p", std::to_string(port), "daemon", "stop", "--force"});
    // Agents are ended apart from the daemon, by the process ID in the name of their port file.
    // The directory must exist, since this form of directory_iterator throws when it cannot open
    // it.
    for (const auto& e : fs::directory_iterator(dir_->Join("tmp"))) {
      const std::string n = e.path().filename();
      // The prefix has 12 characters and the suffix 5. For "quvex-agent_4711.port", 21 characters
      // long, the middle part has 21 - 12 - 5 = 4 characters and gives 4711.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
  }
  // A pointer that the set-up did not reach is still null, which delete accepts.
  static void TearDownTestSuite() {
    delete rendered_run_;
    delete hotspots_run_;
    delete failed_run_;
    delete dir_;
  }

  // Valid only once SetUpTestSuite has created dir_.
  static std::string ConfigDir() { return dir_->Join("home/.config/quvexd"); }
  // The path is spelled out here instead of coming from sourceSharingMarkerPath, so a changed
  // location makes the marker checks fail rather than move along with it.
  static std::string MarkerPath() { return ConfigDir() + "/mcp-acknowledgments/source-code-sharing"; }

  // Standard input is closed, so a command that tries to read an answer meets the end of input
  // instead of waiting.
  static lumetra::clitest::Output RunCLI(std::vector<std::string> args) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_->Join("work");
    options.scratch = dir_->path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  }
  // Records one run and returns its ID, read from data.run_id.value in the JSON lines; when
  // several lines carry one, the last wins. The command's exit status is not looked at, because
  // the recipe that throws must yield an ID too.
  static std::string Record(int port, const std::string& recipe) {
    auto r = RunCLI({"-p", std::to_string(port), "--json", "recipe", "run", recipe, "--system-wide", "--deploy-tools"});
    auto lines = JSONLines(r.out);
    std::string id;
    for (const auto& l : lines) {
      if (l.contains("data") && l["data"].contains("run_id")) id = l["data"]["run_id"].value("value", "");
    }
    // A non-fatal check, since a fatal assertion cannot be used in a function that returns a
    // value. The caller then gets an empty ID.
    EXPECT_FALSE(id.empty()) << recipe << ": " << r.out << r.err;
    return id;
  }

  // Most tests leave no such folder behind; remove_all treats a missing path as nothing to remove,
  // not as an error.
  void TearDown() override { fs::remove_all(ConfigDir() + "/mcp-acknowledgments"); }

  // Starts the server without a handshake, so that the acknowledgement tests can send an
  // initialize request with capabilities of their choice. The working directory and the
  // environment are the ones the runs were recorded with.
  std::unique_ptr<MCPProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"mcp", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The number keeps the error output of two servers within one test apart. It restarts at 1 in
    // the next test, because googletest builds a new fixture object for each, so the file names
    // repeat between tests.
    auto p = std::make_unique<MCPProcess>(QUVEX_BINARY, args, env_, dir_->Join("work"),
                                          dir_->Join("stderr-" + std::to_string(++starts_)));
    return p;
  }
  std::unique_ptr<MCPProcess> StartInitialized(std::vector<std::string> extra = {}) {
    auto p = Start(std::move(extra));
    Json init = p->Initialize();
    EXPECT_TRUE(init.contains("result")) << init.dump() << p->Stderr();
    return p;
  }

  // The structured output of a call, checked against its text block.
  static Json Structured(const Json& response) {
    // Checks the two forms of a tool's answer against each other: the single text block must parse
    // to the same JSON as structuredContent. This holds for failed calls as well, so it is also
    // used to read error trees.
    EXPECT_TRUE(response.contains("result")) << response.dump();
    const Json& r = response["result"];
    EXPECT_TRUE(r.contains("structuredContent")) << r.dump();
    // The expectation above does not end the function, and the lookup of a missing key in a const
    // JSON object is undefined, so it has to return before the reads below. The caller sees a null
    // value.
    if (!r.contains("structuredContent")) return Json();
    EXPECT_EQ(r["content"].size(), 1u) << r.dump();
    EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
    return r["structuredContent"];
  }
  // A response without the isError member counts as a success.
  static bool IsError(const Json& response) { return response["result"].value("isError", false); }

  static Json Sessions(MCPProcess& p) {
    Json out = Structured(p.CallTool("list_render_sessions", Json::object()));
    // If the output has no such list this gives null, which differs from the empty array the tests
    // compare with, so a missing list does not pass for "no sessions".
    return out["sessions"];
  }

  // A query on `session` that must succeed; its output.
  static Json Query(MCPProcess& p, const std::string& session, const std::string& sql) {
    // The nested braces become a JSON object, because each inner list is a pair that starts with a
    // string.
    Json r = p.CallTool("run_query", {{"session_id", session}, {"sql", sql}});
    Json out = Structured(r);
    EXPECT_FALSE(IsError(r)) << sql << ": " << r.dump();
    return out;
  }

  // Owned raw pointers, null until SetUpTestSuite fills them. They are static because googletest
  // creates a separate fixture object per test, while the recordings must outlive all of those.
  static lumetra::clitest::TempDir* dir_;
  static std::map<std::string, std::string> env_;
  static std::string* rendered_run_;
  static std::string* hotspots_run_;
  static std::string* failed_run_;
  // Counts the servers started by one test; see Start.
  int starts_ = 0;
};

lumetra::clitest::TempDir* RenderTools::dir_ = nullptr;
std::map<std::string, std::string> RenderTools::env_;
std::string* RenderTools::rendered_run_ = nullptr;
std::string* RenderTools::hotspots_run_ = nullptr;
std::string* RenderTools::failed_run_ = nullptr;

TEST_F(RenderTools, ToolListingHasTheFiveToolsFirstWithTheirAnnotations) {
  auto p = StartInitialized();
  Json list = p->Request("tools/list");
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> names;
  std::map<std::string, Json> by_name;
  for (const auto& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    by_name[t["name"]] = t;
  }
  // This one is fatal because the next check forms an iterator five elements in, which needs at
  // least that many names.
  ASSERT_GE(names.size(), 5u);
  // The order is part of the check, while tools listed after the fifth are left free.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"generate_ai_insights", "open_render_session", "list_render_sessions",
                                      "close_render_session", "run_query"}));
  EXPECT_EQ(by_name["list_render_sessions"]["annotations"], Json({{"readOnlyHint", true}}));
  for (const char* n : {"generate_ai_insights", "open_render_session", "close_render_session", "run_query"}) {
    // The annotations must be present as an empty object. A missing member would read as null here
    // and fail the comparison.
    EXPECT_EQ(by_name[n]["annotations"], Json::object()) << n;
  }
  EXPECT_THAT(by_name["run_query"]["description"].get<std::string>(),
              HasSubstr("Query results larger than 1 MiB are rejected."));
  // The recipe list sits inside the parameter's description, sorted by name. The
  // UNSUPPORTED_RECIPE error in the insights test below reports the same names in its metadata.
  EXPECT_THAT(by_name["generate_ai_insights"]["inputSchema"]["properties"]["run_id"]["description"].get<std::string>(),
              HasSubstr("(currently: cache_sharing, code_hotspots, cpu_microarchitecture, instruction_mix, "
                        "memory_access, syscall_trace_summary, system_utilization, zorsk); "));
}

TEST_F(RenderTools, OpenQueryListAndCloseARenderSession) {
  auto p = StartInitialized();
  Json none = p->CallTool("list_render_sessions", Json::object());
  EXPECT_FALSE(IsError(none));
  // Equality with the complete object also proves that empty lists are sent as arrays, not as null
  // or left out.
  EXPECT_EQ(Structured(none), Json({{"sessions", Json::array()}, {"db_instances", Json::array()}}));

  // The blanks around the run ID are there to show that the tool trims it before use.
  Json opened = p->CallTool("open_render_session", {{"run_id", "  " + *rendered_run_ + " "}});
  Json s = Structured(opened);
  ASSERT_FALSE(IsError(opened)) << opened.dump();
  const std::string session = s.value("session_id", "");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(s.contains("connection_string"));
  // Guidance is tied to JVM data, and this recipe records nothing.
  EXPECT_FALSE(s.contains("guidance"));
  EXPECT_FALSE(s.contains("table_schemas_query"));
  EXPECT_FALSE(s.contains("manifest"));
  // One status is expected because the recipe's render stage declares one renderer, and an empty
  // object under "success" is what a good outcome looks like.
  ASSERT_EQ(s["invocation_statuses"].size(), 1u);
  EXPECT_EQ(s["invocation_statuses"][0]["success"], Json::object()) << s.dump();
  ASSERT_FALSE(s["table_schemas"].empty());
  std::vector<std::string> tables;
  for (const auto& t : s["table_schemas"]) {
    tables.push_back(t["name"]);
    EXPECT_FALSE(t["columns"].empty()) << t.dump();
    // A table without visualization sources still carries the member, as an empty array.
    EXPECT_EQ(t["visualization_data_sources"], Json::array()) << t.dump();
    for (const auto& [col, type] : t["columns"].items()) EXPECT_TRUE(type.is_string()) << col;
  }
  EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end()));

  // The published columns are those DuckDB reports for the table.
  const Json& first = s["table_schemas"][0];
  // The double quotes make DuckDB take the table name literally, whatever characters or case it
  // holds. In a DESCRIBE row the first value is the column name and the second its type, so a row
  // starting "id", "INTEGER" becomes {"id": "INTEGER"} in the expected object.
  Json described = Query(*p, session, "DESCRIBE \"" + first["name"].get<std::string>() + "\"");
  Json want = Json::object();
  for (const auto& row : described["rows"]) want[row[0].get<std::string>()] = row[1];
  EXPECT_EQ(first["columns"], want);

  Json listed = Structured(p->CallTool("list_render_sessions", Json::object()));
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["session_id"], session);
  ASSERT_EQ(listed["db_instances"].size(), 1u);
  // The db_key links a session to the database instance that holds it.
  EXPECT_EQ(listed["db_instances"][0]["db_key"], listed["sessions"][0]["db_key"]);
  // The memory figure varies from run to run, so just its type is checked.
  EXPECT_TRUE(listed["db_instances"][0]["memory_usage_gib"].is_number());

  Json closed = p->CallTool("close_render_session", {{"session_id", session}});
  EXPECT_FALSE(IsError(closed)) << closed.dump();
  EXPECT_EQ(Structured(closed), Json::object());
  // The server must report no session here, so the failures that follow can be shown to leave none
  // behind either.
  EXPECT_EQ(Sessions(*p), Json::array());

  Json unknown = p->CallTool("close_render_session", {{"session_id", "sX"}});
  EXPECT_TRUE(IsError(unknown));
  Json err = Structured(unknown)["error"];
  // The outer message names the operation and the session; the engine's reason may sit deeper in
  // the tree, which is why the next check searches all messages.
  EXPECT_THAT(err.value("message", ""), StartsWith("close render \"sX\": "));
  EXPECT_THAT(AllMessages(err), HasSubstr("session with id 'sX' does not exist"));

  // Trimming leaves an empty string, so this is treated as a missing ID and not looked up.
  Json blank = p->CallTool("open_render_session", {{"run_id", "   "}});
  EXPECT_TRUE(IsError(blank));
  Json b = Structured(blank);
  EXPECT_EQ(b["error"]["message"], "run_id is required");
  EXPECT_FALSE(b.contains("session_id"));

  // Not a run ID: refused before the engine is asked.
  Json missing = p->CallTool("open_render_session", {{"run_id", "no-such-run"}});
  EXPECT_TRUE(IsError(missing));
  EXPECT_EQ(Structured(missing)["error"].value("message_code", ""), "engine.run.DOES_NOT_EXIST");
  // A run ID of no run: the engine's answer.
  Json no_run = p->CallTool("open_render_session", {{"run_id", "0000000000ff"}});
  EXPECT_TRUE(IsError(no_run));
  // The prefix shows that this ID got past the check that stopped "no-such-run" and failed in the
  // prepare step.
  EXPECT_THAT(Structured(no_run)["error"].value("message", ""), StartsWith("prepare render: "));
  EXPECT_EQ(Sessions(*p), Json::array());
}

TEST_F(RenderTools, QueryValuesAreMappedToJSON) {
  auto p = StartInitialized();
  Json opened = Structured(p->CallTool("open_render_session", {{"run_id", *rendered_run_}}));
  const std::string session = opened.value("session_id", "");
  ASSERT_FALSE(session.empty()) << opened.dump();

  // The SQL text is a single expression, placed after SELECT and given the alias v by the loop
  // below.
  struct Case {
    std::string sql;
    Json want;
  };
  // Integers turn into strings where a double no longer holds each whole number: 2^53 =
  // 9007199254740992 is a string, one less is still a number, and the same limit applies below
  // zero. NaN and the infinities have no JSON number and become strings. Decimals are strings in
  // short form, so 12.50 gives "12.5". An interval keeps months and days apart, as neither has a
  // fixed length, and 3 microseconds become 3000 nanoseconds. The blob's four bytes, "abc" and a
  // zero, give eight base64 characters. A map becomes a list of key and value objects.
  const std::vector<Case> cases = {
      {"9007199254740992::BIGINT", "9007199254740992"},
      {"9007199254740991::BIGINT", 9007199254740991},
      {"(-9007199254740992)::BIGINT", "-9007199254740992"},
      {"18446744073709551615::UBIGINT", "18446744073709551615"},
      {"42::INTEGER", 42},
      {"true", true},
      {"'NaN'::DOUBLE", "NaN"},
      {"'inf'::DOUBLE", "+Inf"},
      {"'-inf'::DOUBLE", "-Inf"},
      {"1.5::DOUBLE", 1.5},
      {"INTERVAL 1 MONTH + INTERVAL 2 DAYS + INTERVAL 3 MICROSECONDS",
       Json({{"months", 1}, {"days", 2}, {"nanoseconds", 3000}})},
      {"0.00001::DECIMAL(10,5)", "1e-05"},
      {"12.50::DECIMAL(10,2)", "12.5"},
      {"(-3.25)::DECIMAL(20,4)", "-3.25"},
      {"DATE '2024-02-29'", "2024-02-29"},
      {"TIME '12:34:56'", "12:34:56"},
      {"TIME '12:34:56.125'", "12:34:56.125"},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", "2024-01-02T03:04:05.5"},
      {"'abc\\x00'::BLOB", "YWJjAA=="},
      {"[1, 2, NULL]", Json::array({1, 2, nullptr})},
      {"{'b': 1, 'a': 'x'}", Json({{"a", "x"}, {"b", 1}})},
      {"MAP {'k': 1}", Json::array({Json({{"key", "k"}, {"value", 1}})})},
      {"'v'::ENUM('u', 'v')", "v"},
      {"NULL::VARCHAR", nullptr},
      {"'<&>'", "<&>"},
  };
  for (const auto& c : cases) {
    Json out = Query(*p, session, "SELECT " + c.sql + " AS v");
    ASSERT_EQ(out["rows"].size(), 1u) << c.sql << out.dump();
    EXPECT_EQ(out["rows"][0][0], c.want) << c.sql;
    // Json::array is spelled out because a bare brace list of this shape could be read as an
    // object; the inner braces are meant to become one.
    EXPECT_EQ(out["columns"], Json::array({{{"name", "v"}}})) << c.sql;
    EXPECT_EQ(out["returned_row_count"], 1) << c.sql;
  }
  // A zone-aware timestamp carries its offset.
  Json tz = Query(*p, session, "SELECT TIMESTAMPTZ '2024-01-02 03:04:05+00' AS v");
  // The time of day has to read 03:04:05, as in UTC, while the zone may be written either as Z or
  // as a numeric offset.
  EXPECT_THAT(tz["rows"][0][0].get<std::string>(), testing::MatchesRegex("2024-01-02T03:04:05(Z|[+-][0-9:]+)"));

  // A query without rows still describes its columns, and its rows are an empty array rather than
  // null.
  Json empty = Query(*p, session, "SELECT 1 AS a, 'x' AS b WHERE false");
  EXPECT_EQ(empty["columns"], Json::array({{{"name", "a"}}, {{"name", "b"}}}));
  EXPECT_EQ(empty["rows"], Json::array());
  EXPECT_EQ(empty["returned_row_count"], 0);

  p->CallTool("close_render_session", {{"session_id", session}});
}

TEST_F(RenderTools, QueryFailuresAndSessionHandling) {
  auto p = StartInitialized();
  // Runs a query that must fail and returns its error tree. It also checks that a failed output
  // keeps the members of a good one, with no columns, no rows and a count of zero, so a client can
  // read both in the same way.
  auto fail = [&](const Json& args) {
    Json r = p->CallTool("run_query", args);
    EXPECT_TRUE(IsError(r)) << args.dump() << r.dump();
    Json out = Structured(r);
    EXPECT_EQ(out["columns"], Json::array());
    EXPECT_EQ(out["rows"], Json::array());
    EXPECT_EQ(out["returned_row_count"], 0);
    return out["error"];
  };

  // Identifier checks in the handler, and the schema's refusals.
  EXPECT_EQ(fail({{"run_id", "   "}, {"sql", "SELECT 1"}})["message"], "exactly one of run_id or session_id is required");
  // close_session together with run_id is refused by the input schema before the handler runs.
  // Such an answer has a text block and no structured output, so the helper above cannot be used
  // for it.
  Json by_schema = p->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 1"}, {"close_session", true}});
  EXPECT_TRUE(IsError(by_schema));
  EXPECT_FALSE(by_schema["result"].contains("structuredContent"));
  EXPECT_THAT(by_schema["result"]["content"][0]["text"].get<std::string>(), StartsWith("validating \"arguments\""));
  Json neither = p->CallTool("run_query", {{"sql", "SELECT 1"}});
  EXPECT_TRUE(IsError(neither));
  EXPECT_FALSE(neither["result"].contains("structuredContent"));

  // A temporary session per run_id query, gone afterwards also on failure.
  Json ok = p->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 41 + 1 AS answer"}});
  ASSERT_FALSE(IsError(ok)) << ok.dump();
  Json okv = Structured(ok);
  EXPECT_EQ(okv["rows"], Json::array({Json::array({42})}));
  EXPECT_FALSE(okv.contains("cleanup_warning"));
  // The temporary session is closed before the tool answers, so a listing sent right after the
  // response must already be empty.
  EXPECT_EQ(Sessions(*p), Json::array());
  Json two = fail({{"run_id", *rendered_run_}, {"sql", "SELECT 1; SELECT 2"}});
  // The catalogue's answer is the error itself, not a child of a wrapper.
  EXPECT_EQ(two.value("message_code", ""), "engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED") << two.dump();
  EXPECT_FALSE(two.value("explanation", "").empty()) << two.dump();
  EXPECT_THAT(two.value("message", ""), Not(StartsWith("read query result: ")));
  EXPECT_EQ(Sessions(*p), Json::array());

  // The rest of the test shares this session, so it has to survive each of the failures below
  // until close_session ends it.
  Json opened = Structured(p->CallTool("open_render_session", {{"run_id", *rendered_run_}}));
  const std::string session = opened.value("session_id", "");
  ASSERT_FALSE(session.empty());

  // Statements that reach files are refused and write nothing.
  const std::string target = dir_->Join("tmp/x.csv");
  fail({{"session_id", session}, {"sql", "SELECT * FROM read_text('/etc/hostname')"}});
  fail({{"session_id", session}, {"sql", "COPY (SELECT 1) TO '" + target + "'"}});
  // The refusal alone would not show that nothing was written before it, so the file is looked for
  // as well.
  EXPECT_FALSE(fs::exists(target));

  // A refusal is the catalogue's answer, with its code and the reason, on a
  // session and on a run's temporary session alike; DuckDB's own failure too.
  struct Refusal {
    // The reason is a part of the expected explanation, not the whole text.
    std::string sql, code, reason;
  };
  // The quoted, upper-case "QUERY_TABLE" is reported as query_table(), so neither quoting nor case
  // hides a function's name. The last row differs in kind: the statement is allowed but DuckDB
  // cannot run it, hence the other code.
  const std::vector<Refusal> refusals = {
      {"SELECT * FROM duckdb_tables()", "engine.render.session_query.QUERY_REFUSED", "duckdb_tables()"},
      {"SELECT * FROM \"QUERY_TABLE\"('s9.t')", "engine.render.session_query.QUERY_REFUSED", "query_table()"},
      {"SELECT * FROM duckdb_table_sample('s9.t')", "engine.render.session_query.QUERY_REFUSED", "\"s9\""},
      {"SELECT * FROM read_text('/etc/hostname')", "engine.render.session_query.QUERY_REFUSED", "Permission Error"},
      {"SELECT * FROM no_such_table", "engine.render.session_query.QUERY_FAILED", "no_such_table"},
  };
  for (const auto& r : refusals) {
    // The same statement runs once on the open session and once on a temporary one, which gives
    // ten calls for the five rows.
    for (const Json& args : {Json{{"session_id", session}, {"sql", r.sql}}, Json{{"run_id", *rendered_run_}, {"sql", r.sql}}}) {
      Json e = fail(args);
      EXPECT_EQ(e.value("message_code", ""), r.code) << args.dump() << e.dump();
      EXPECT_THAT(e.value("explanation", ""), HasSubstr(r.reason)) << args.dump() << e.dump();
    }
  }
  // Exactly one session remains: the failures did not close the open one, and the five temporary
  // ones are gone.
  EXPECT_EQ(Sessions(*p).size(), 1u);

  // Too large: over 1 MiB of Arrow bytes.
  Json big = fail({{"session_id", session}, {"sql", "SELECT repeat('x', 1100000) AS v"}});
  EXPECT_EQ(big["message"],
            "query result exceeds the query limit (1 MiB); use aggregation, filters, or LIMIT to reduce the result");

  // Rows whose encoding is exactly 1,048,576 bytes pass decoding and fail
  // the whole-output check; one byte more fails while decoding. Each row is
  // [null,true x8] (46 bytes) except the first, whose string adds k+44.
  const int n = 22000;
  // The length that makes the rows array exactly as large as the limit. The brackets take 2 bytes,
  // the first row k + 44, and each of the other 21,999 rows 46 plus a comma. That is 1,033,999
  // bytes without the string, so k is 14,577. Booleans suit this because Arrow stores them as
  // single bits: the Arrow bytes stay far below the limit, and the checks on the JSON size are the
  // ones reached.
  const int k = 1048576 - (2 + 44 + 47 * (n - 1));
  // CASE without ELSE gives NULL, so just row 0 holds the string. Changing the columns or their
  // values changes the bytes per row and therefore the sum for k.
  auto rows_sql = [&](int len) {
    std::string sql = "SELECT CASE WHEN i = 0 THEN repeat('x', " + std::to_string(len) + ") END AS s";
    for (int c = 1; c <= 8; ++c) sql += ", true AS b" + std::to_string(c);
    return sql + " FROM range(" + std::to_string(n) + ") t(i) ORDER BY i";
  };
  // The rows alone use up the whole budget, which the decoder still accepts. The column names and
  // the count then push the complete output over the same limit.
  Json fits_rows = fail({{"session_id", session}, {"sql", rows_sql(k)}});
  EXPECT_THAT(AllMessages(fits_rows), HasSubstr("serialized response is "));
  EXPECT_THAT(AllMessages(fits_rows), HasSubstr(" bytes, maximum is 1048576 bytes"));
  // At 1,048,577 bytes the rows array no longer fits, and the decoder stops at the last row with
  // an error of its own.
  Json over_rows = fail({{"session_id", session}, {"sql", rows_sql(k + 1)}});
  EXPECT_THAT(AllMessages(over_rows), HasSubstr("serialized response exceeds the size limit while decoding rows"));
  // Just under the limit once columns and count are added: fits.
  Json under = Query(*p, session, rows_sql(k - 200));
  EXPECT_EQ(under["returned_row_count"], n);

  // close_session: a failed query leaves the session, a fitting one closes it.
  fail({{"session_id", session}, {"sql", "SELECT * FROM no_such_table"}, {"close_session", true}});
  EXPECT_EQ(Sessions(*p).size(), 1u);
  Json last = p->CallTool("run_query", {{"session_id", session}, {"sql", "SELECT 1 AS one"}, {"close_session", true}});
  EXPECT_FALSE(IsError(last)) << last.dump();
  // A failed close would show up as a cleanup warning beside the rows, so its absence means that
  // the session was closed without trouble.
  EXPECT_FALSE(Structured(last).contains("cleanup_warning"));
  EXPECT_EQ(Sessions(*p), Json::array());
}

TEST_F(RenderTools, GenerateAIInsights) {
  auto p = StartInitialized();
  // The run itself succeeded, so the refusal comes from its recipe alone.
  Json unsupported = p->CallTool("generate_ai_insights", {{"run_id", *rendered_run_}});
  EXPECT_TRUE(IsError(unsupported));
  Json u = Structured(unsupported);
  EXPECT_EQ(u["payloads"], Json::array());
  EXPECT_EQ(u["error"]["message_code"], "engine.insights.UNSUPPORTED_RECIPE") << u.dump();
  EXPECT_EQ(u["error"]["metadata"]["supportedRecipesList"],
            "cache_sharing, code_hotspots, cpu_microarchitecture, instruction_mix, memory_access, "
            "syscall_trace_summary, system_utilization, zorsk");
  EXPECT_EQ(u["error"]["metadata"]["unsupportedRecipe"], "rendered");
  // The refused call must not leave a render session behind.
  EXPECT_EQ(Sessions(*p), Json::array());

  // This recipe is on the supported list, so what is refused here is the state of the run. The
  // code may belong to a nested cause, hence the search through the tree.
  Json failed = p->CallTool("generate_ai_insights", {{"run_id", *failed_run_}});
  EXPECT_TRUE(IsError(failed));
  Json f = Structured(failed);
  EXPECT_EQ(f["payloads"], Json::array());
  EXPECT_TRUE(HasCode(f["error"], "engine.grpcserver.api_quarv_insights.RUN_NOT_SUCCESSFUL")) << f.dump();

  Json blank = Structured(p->CallTool("generate_ai_insights", {{"run_id", " "}}));
  EXPECT_EQ(blank["error"]["message"], "run_id is required");
  EXPECT_EQ(blank["payloads"], Json::array());

  // An empty render_parameters object must behave exactly like a missing one.
  for (const Json& args : {Json({{"run_id", *hotspots_run_}}),
                           Json({{"run_id", *hotspots_run_}, {"render_parameters", Json::object()}})}) {
    Json ok = p->CallTool("generate_ai_insights", args);
    ASSERT_FALSE(IsError(ok)) << ok.dump();
    Json r = Structured(ok);
    EXPECT_EQ(r["run_id"], *hotspots_run_);
    ASSERT_EQ(r["payloads"].size(), 1u);
    EXPECT_EQ(r["payloads"][0]["name"], "run_details");
    EXPECT_FALSE(r["payloads"][0]["content"].get<std::string>().empty());
    const std::string g = r["guidance"];
    EXPECT_THAT(g, StartsWith("# AI Insights Analysis Guide\n"));
    // Both headings are searched with the blank line before them, so they must start a section of
    // their own after the opening guide.
    const auto common = g.find("\n\n# Common `run_query` Guidance\n");
    const auto recipe = g.find("\n\n# Code Hotspots Query Guide\n");
    EXPECT_NE(common, std::string::npos);
    EXPECT_NE(recipe, std::string::npos);
    // The order check needs the two before it: find returns npos, the largest value, for a missing
    // recipe guide, and the comparison would then still hold.
    EXPECT_LT(common, recipe);
    const std::string session = r["render_session"].value("session_id", "");
    ASSERT_FALSE(session.empty()) << r.dump();
    EXPECT_FALSE(r["render_session"]["table_schemas"].empty());
    // The session is handed to the client open, which a query on it proves. The client has to
    // close it, and doing so in each round makes the empty listing after the loop possible.
    Json q = Query(*p, session, "SELECT 7 AS seven");
    EXPECT_EQ(q["rows"], Json::array({Json::array({7})}));
    EXPECT_FALSE(IsError(p->CallTool("close_render_session", {{"session_id", session}})));
  }
  EXPECT_EQ(Sessions(*p), Json::array());
}

// ---- the source-sharing acknowledgement

Json InitializeWith(MCPProcess& p, const Json& capabilities) {
  // Performs the handshake with the given capabilities: the request, its response, then the
  // notification, which has no ID and gets no answer.
  Json r = p.Request("initialize", {{"protocolVersion", "2025-11-25"},
                                    {"capabilities", capabilities},
                                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
  p.Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return r;
}

// The refusal word for word, including the blank at its end, because the tests compare the whole
// text for equality.
const char* kDenied =
    "permission denied: the user did not approve source code sharing. Tell the user that the request was not "
    "completed because permission was denied. ";

// Both ways of asking go through this check, so the form must be the same whether it arrives
// inside a result or as a request from the server.
void ExpectAcknowledgementForm(const Json& params) {
  EXPECT_EQ(params["mode"], "form");
  EXPECT_EQ(params["message"],
            "Some Orvane Lumetra MCP tools may add portions of your source code and related profiling data to your "
            "model's context. Do you allow this? If accepted, your acknowledgement will be saved locally and apply to "
            "future conversations, including with other MCP clients, language models, or model providers.");
  EXPECT_EQ(params["requestedSchema"]["type"], "object");
  EXPECT_EQ(params["requestedSchema"]["required"], Json::array({"acknowledged"}));
  EXPECT_EQ(params["requestedSchema"]["properties"]["acknowledged"],
            Json({{"type", "boolean"}, {"title", "I acknowledge that source code and profiling data may be shared"}}));
}

// A tools/call whose server requests "elicitation/create" are answered by
// `answer`; the call's response, and in `asked` the requests' params.
Json CallAnswering(MCPProcess& p, const std::string& name, const Json& args,
                   const std::function<Json(const Json&)>& answer, std::vector<Json>& asked) {
  // The counter lives across calls, so no two calls made through this helper share an ID, even on
  // the same server.
  static int next = 0;
  const Json id = "call-" + std::to_string(++next);
  p.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
  for (;;) {
    auto line = p.ReadLine();
    // No further line means that no response is coming; the caller gets null.
    if (!line) return nullptr;
    Json m = Json::parse(*line, nullptr, false);
    if (!m.is_object()) continue;
    // The server's request arrives while the call is still open and has an ID of its own, which
    // the reply must repeat. The call's result can follow only after that, so the loop reads on.
    if (m.value("method", "") == "elicitation/create" && m.contains("id")) {
      // Requests are appended and the list is not cleared, so a caller that passes the same vector
      // again sees the total over its calls.
      asked.push_back(m["params"]);
      p.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", answer(m["params"])}});
      continue;
    }
    // Other messages, such as notifications, are passed over.
    if (m.contains("id") && m["id"] == id && m.contains("result")) return m;
  }
}

TEST_F(RenderTools, AcknowledgementThroughResultCarriedInputRequests) {
  auto p = Start();
  // The handshake declares no capabilities, so the form support in the _meta of each request is
  // what makes the server ask.
  InitializeWith(*p, Json::object());
  const Json query = {{"run_id", *rendered_run_}, {"sql", "SELECT 1 AS one"}};
  const Json meta = {{"io.modelcontextprotocol/clientCapabilities", {{"elicitation", {{"form", Json::object()}}}}}};
  // Sends the same query each time, with or without an answer. The answer travels under the key of
  // the question, which is how the server matches the two.
  auto call = [&](std::optional<Json> response) {
    Json params = {{"name", "run_query"}, {"arguments", query}, {"_meta", meta}};
    if (response) params["inputResponses"] = {{"source_code_sharing", *response}};
    return p->Request("tools/call", params);
  };

  Json asked = call(std::nullopt);
  ASSERT_TRUE(asked.contains("result")) << asked.dump();
  // The question takes the place of the tool's output; the query has not produced a result at this
  // point.
  EXPECT_FALSE(asked["result"].contains("structuredContent")) << asked.dump();
  ASSERT_EQ(asked["result"]["inputRequests"].size(), 1u) << asked.dump();
  const Json req = asked["result"]["inputRequests"]["source_code_sharing"];
  EXPECT_EQ(req["method"], "elicitation/create");
  ExpectAcknowledgementForm(req["params"]);
  EXPECT_FALSE(fs::exists(MarkerPath()));

  // Five answers that do not count as consent: two other actions, a false value, the string "true"
  // instead of the boolean, and an acceptance without content.
  for (const Json& bad : {Json({{"action", "decline"}}), Json({{"action", "cancel"}}),
                          Json({{"action", "accept"}, {"content", {{"acknowledged", false}}}}),
                          Json({{"action", "accept"}, {"content", {{"acknowledged", "true"}}}}),
                          Json({{"action", "accept"}})}) {
    Json r = call(bad);
    EXPECT_TRUE(IsError(r)) << r.dump();
    EXPECT_FALSE(r["result"].contains("structuredContent"));
    EXPECT_EQ(r["result"]["content"], Json::array({{{"type", "text"}, {"text", kDenied}}})) << bad.dump();
  }
  EXPECT_FALSE(fs::exists(MarkerPath()));

  // The accepted call goes straight on to run the query, so the client gets its rows without a
  // further request.
  Json accepted = call(Json{{"action", "accept"}, {"content", {{"acknowledged", true}}}});
  EXPECT_FALSE(IsError(accepted)) << accepted.dump();
  EXPECT_EQ(Structured(accepted)["rows"], Json::array({Json::array({1})}));
  struct stat dir_st, file_st;
  // lstat does not follow links, so the modes belong to the entries themselves and not to
  // something they point to.
  ASSERT_EQ(::lstat((ConfigDir() + "/mcp-acknowledgments").c_str(), &dir_st), 0);
  ASSERT_EQ(::lstat(MarkerPath().c_str(), &file_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  // The file's existence is the whole record; nothing is written into it.
  EXPECT_EQ(file_st.st_size, 0);

  // Recorded: nothing asked any more; a refusal still refuses.
  Json again = call(std::nullopt);
  EXPECT_FALSE(IsError(again)) << again.dump();
  EXPECT_FALSE(again["result"].contains("inputRequests"));
  // An explicit refusal in the request outweighs the saved marker.
  EXPECT_EQ(call(Json{{"action", "decline"}})["result"]["content"][0]["text"], kDenied);
}

TEST_F(RenderTools, AcknowledgementThroughAServerRequestForHandshakeCapabilities) {
  auto p = Start();
  // Here the form support is declared in the handshake, so the server asks with a request of its
  // own in the middle of the call instead of returning the question as a result.
  InitializeWith(*p, {{"elicitation", {{"form", Json::object()}}}});
  const Json query = {{"run_id", *rendered_run_}, {"sql", "SELECT 5 AS five"}};
  std::vector<Json> asked;

  Json declined = CallAnswering(*p, "run_query", query, [](const Json&) { return Json{{"action", "decline"}}; }, asked);
  ASSERT_EQ(asked.size(), 1u);
  ExpectAcknowledgementForm(asked[0]);
  EXPECT_TRUE(IsError(declined)) << declined.dump();
  EXPECT_EQ(declined["result"]["content"][0]["text"], kDenied);
  EXPECT_FALSE(fs::exists(MarkerPath()));

  Json ran = CallAnswering(
      *p, "run_query", query,
      [](const Json&) { return Json{{"action", "accept"}, {"content", {{"acknowledged", true}}}}; }, asked);
  // One request from the declined call and one from this one: a refusal is not remembered, so the
  // question is put again.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(IsError(ran)) << ran.dump();
  EXPECT_EQ(Structured(ran)["rows"], Json::array({Json::array({5})}));
  EXPECT_TRUE(fs::exists(MarkerPath()));

  // The prepared answer would refuse, so the success below also shows that it was not used.
  Json next = CallAnswering(*p, "run_query", query, [](const Json&) { return Json{{"action", "decline"}}; }, asked);
  EXPECT_EQ(asked.size(), 2u);  // not asked again
  EXPECT_FALSE(IsError(next)) << next.dump();
}

TEST_F(RenderTools, AcknowledgementIsNotAskedWithoutFormsOrWithTheFlag) {
  {
    // The handshake declares nothing; the request's own capabilities do.
    auto p = Start();
    InitializeWith(*p, Json::object());
    // A client that has declared no form support cannot be asked, and the tool runs. This is not
    // recorded as consent, as the missing marker shows.
    Json plain = p->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 1 AS one"}});
    EXPECT_FALSE(IsError(plain)) << plain.dump();
    EXPECT_FALSE(fs::exists(MarkerPath()));
    // An empty elicitation object counts as support for forms. The call also shows that
    // generate_ai_insights is guarded like run_query.
    Json meta = {{"io.modelcontextprotocol/clientCapabilities", {{"elicitation", Json::object()}}}};
    Json asked = p->Request("tools/call", {{"name", "generate_ai_insights"},
                                           {"arguments", {{"run_id", *hotspots_run_}}},
                                           {"_meta", meta}});
    EXPECT_TRUE(asked["result"].contains("inputRequests")) << asked.dump();
    // Support for the url mode alone does not count, so the query runs unasked.
    Json url_only = {{"io.modelcontextprotocol/clientCapabilities", {{"elicitation", {{"url", Json::object()}}}}}};
    Json ran = p->Request("tools/call", {{"name", "run_query"},
                                         {"arguments", {{"run_id", *rendered_run_}, {"sql", "SELECT 2 AS two"}}},
                                         {"_meta", url_only}});
    EXPECT_FALSE(ran["result"].contains("inputRequests")) << ran.dump();
    EXPECT_EQ(Structured(ran)["rows"], Json::array({Json::array({2})}));
    EXPECT_FALSE(fs::exists(MarkerPath()));
  }
  {
    // The client could show the form, but the flag answers the question beforehand. It leaves no
    // marker, so it holds for this server process and not for later ones.
    auto p = Start({"--acknowledge-source-sharing"});
    InitializeWith(*p, {{"elicitation", {{"form", Json::object()}}}});
    Json r = p->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 3 AS three"}});
    EXPECT_FALSE(IsError(r)) << r.dump();
    EXPECT_EQ(Structured(r)["rows"], Json::array({Json::array({3})}));
    EXPECT_FALSE(fs::exists(MarkerPath()));
  }
}

}  // namespace
