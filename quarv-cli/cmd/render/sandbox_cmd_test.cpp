// The limits of what a render session's SQL and a client's run IDs can
// reach, through the real program: `render query`, the HTTP /query endpoint
// and the MCP tools of `quvex mcp start`, each over a daemon that was
// started in a working directory with a planted link, and `run` commands
// with malformed run IDs and an import over the configured size limit.

#include <httplib.h>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using Json = nlohmann::json;

constexpr const char* kFixture = R"JS(var recipe = {
  Name: "fixture", Title: "fixture", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collecting", Description: "", Exec: function (api) { api.logInfo("collecting"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

// A recipe whose render stage declares the TargetInfoRenderer, for the MCP
// tools that render a run themselves.
constexpr const char* kRendered = R"JS(var recipe = {
  Name: "rendered", Title: "rendered", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("preparing"); }}],
  ReadyStages: [],
  RenderStages: [{Name: "Render", Description: "", Exec: function (api) {
    return {Renderers: [{Type: "TargetInfoRenderer", ID: "t", Config: {}}]};
  }}],
};
)JS";

// What /etc/passwd begins with on every Linux host.
constexpr const char* kPasswdStart = "root:";

class SessionSandboxCmd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new lumetra::clitest::TempDir("render-sandbox-cmd");
    env_ = new std::map<std::string, std::string>(lumetra::clitest::IsolatedEnvironment(dir_->path()));
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) (*env_)["UBSAN_OPTIONS"] = ubsan;
    lumetra::clitest::AdoptUserDirectories(*env_);
    dir_->Write("home/.local/share/quvexd/extensions/fx/recipes/fixture.js", kFixture);
    dir_->Write("home/.local/share/quvexd/extensions/fx/recipes/rendered.js", kRendered);
    dir_->Write("home/.config/quvexd/targets.json",
                R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    port_ = lumetra::testsupport::FreePort();
    do http_port_ = lumetra::testsupport::FreePort();
    while (http_port_ == port_);
    dir_->Write("home/.config/quvexd/quvex.yml",
                "http-port: " + std::to_string(http_port_) + "\nrun-import-max-bytes: 1000000\n");
    // The daemon starts in the working directory of the command that
    // starts it; the link is planted there before.
    fs::create_directories(Work() + "/.tmp");
    fs::create_symlink("/etc/passwd", Work() + "/.tmp/pw");
    run_id_ = new std::string(Record("fixture"));
    rendered_run_ = new std::string(Record("rendered"));
  }
  static std::string Record(const std::string& recipe) {
    Output r = Run({"--json", "recipe", "run", recipe, "--system-wide", "--deploy-tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    auto j = Json::parse(last, nullptr, false);
    std::string id = j.is_discarded() ? "" : j["data"]["run_id"].value("value", "");
    EXPECT_EQ(id.size(), 12u) << r.out;
    return id;
  }
  static void TearDownTestSuite() {
    Run({"daemon", "stop", "--force"});
    delete run_id_;
    delete rendered_run_;
    delete env_;
    delete dir_;
  }

  static std::string Work() { return dir_->Join("work"); }
  static std::string RunsDir() { return dir_->Join("home/.local/share/quvexd/runs"); }
  static Output Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    lumetra::clitest::RunOptions options;
    options.env = *env_;
    options.workdir = Work();
    options.scratch = dir_->path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, all, options);
  }
  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // A render session of the recorded run on the running daemon; every
  // session of that run shares one database.
  std::string OpenSession() {
    auto client = lumetra::client::Client().QuarvClient("127.0.0.1", port_);
    EXPECT_TRUE(client.ok()) << lumetra::errors::TextOf(client.error());
    if (!client.ok()) return "";
    ::quarv::InvokeRenderRequest req;
    req.mutable_content()->add_runs()->set_value(*run_id_);
    auto* rc = req.add_renderer_config();
    rc->set_renderer("DummyRenderer");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"schema": [{"name": "n", "type": "int"}], "content": [{"n": 1}]})", rc->mutable_config())
                    .ok());
    auto resp = client->InvokeRender(lumetra::Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << lumetra::errors::TextOf(resp.error());
    return resp.ok() ? resp->session_id() : "";
  }

  // An HTTP /query answer for `sql` on `session`.
  httplib::Result HTTPQuery(const std::string& session, const std::string& sql) {
    if (token_.empty()) {
      auto auth = lumetra::client::AuthenticateWithAuthService("127.0.0.1", port_);
      EXPECT_TRUE(auth.ok()) << lumetra::errors::TextOf(auth.error());
      if (auth.ok()) {
        auto t = auth->auth.GetArrowToken(lumetra::Context::Background(), {});
        EXPECT_TRUE(t.ok()) << lumetra::errors::TextOf(t.error());
        if (t.ok()) token_ = t->value();
      }
    }
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_read_timeout(60, 0);
    return cli.Post(("/query?session_id=" + session).c_str(), {{"Authorization", "Bearer " + token_}}, sql,
                    "text/plain");
  }

  static inline lumetra::clitest::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::string>* env_ = nullptr;
  static inline std::string* run_id_ = nullptr;
  static inline std::string* rendered_run_ = nullptr;
  static inline int port_ = 0, http_port_ = 0;
  std::string token_;
};

TEST_F(SessionSandboxCmd, TheDaemonsWorkingDirectoryIsOutOfReach) {
  const std::string sid = OpenSession();
  ASSERT_FALSE(sid.empty());
  const std::string read_link = "SELECT * FROM read_text('.tmp/pw')";
  const std::string copy_out = "COPY (SELECT 1 AS x) TO '.tmp/x.csv'";
  for (const auto& sql : {read_link, copy_out}) {
    Output r = Run({"render", "query", sid, sql});
    EXPECT_EQ(r.code, 1) << sql << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Permission Error")) << sql;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPasswdStart))) << sql;

    auto res = HTTPQuery(sid, sql);
    ASSERT_TRUE(res) << sql;
    EXPECT_EQ(res->status, 500) << sql << ": " << res->body;
    EXPECT_THAT(res->body, HasSubstr("Permission Error")) << sql;
    EXPECT_THAT(res->body, Not(HasSubstr(kPasswdStart))) << sql;
  }
  EXPECT_EQ(Entries(Work() + "/.tmp"), std::set<std::string>{"pw"});

  // The instance's temporary directory (where it spills) is its own,
  // below the daemon's state directory.
  Output where = Run({"--json", "render", "query", sid, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(where.code, 0) << where.out << where.err;
  auto j = Json::parse(where.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << where.out;
  const std::string tmp = j["data"]["rows"][0].value("d", "");
  EXPECT_EQ(tmp.rfind(dir_->Join("home/.local/state/quvexd/duckdb-tmp/"), 0), 0u) << tmp;
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0) << tmp;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // It goes with the database.
  ASSERT_EQ(Run({"render", "close", sid}).code, 0);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(SessionSandboxCmd, ASessionCannotTouchAnotherSessionsSchema) {
  const std::string a = OpenSession(), b = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  Output made = Run({"render", "query", a, "CREATE TABLE kept AS SELECT 7 AS v"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;

  struct Attack {
    std::string sql, message;
  };
  const std::vector<Attack> attacks = {
      {"DROP SCHEMA " + a + " CASCADE",
       "session query refused: DROP SCHEMA is not allowed in a render session's queries: a render session works only "
       "in its own schema"},
      {"DETACH vek_memory",
       "session query refused: DETACH is not allowed in a render session's queries: a render session works only in "
       "its own schema"},
      {"DROP TABLE " + a + ".kept",
       "session query refused: " + a + ".kept names the schema \"" + a +
           "\" of another render session; a render session's queries can use only the session's own schema \"" + b +
           "\""},
      {"USE " + a + "; DROP TABLE kept", "session query refused: statement 1: USE is not allowed"},
      {"SET threads = 1", "session query refused: SET is not allowed"},
  };
  for (const auto& at : attacks) {
    Output r = Run({"render", "query", b, at.sql});
    EXPECT_EQ(r.code, 1) << at.sql << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(at.message)) << at.sql;
    auto res = HTTPQuery(b, at.sql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << at.sql;
    auto body = Json::parse(res->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << res->body;
    EXPECT_THAT(body["error"].value("message", ""), HasSubstr(at.message)) << at.sql;

    Output still = Run({"--json", "render", "query", a, "SELECT v FROM kept"});
    ASSERT_EQ(still.code, 0) << at.sql << ": " << still.out << still.err;
    EXPECT_THAT(still.out, HasSubstr(R"("rows":[{"v":7}])")) << at.sql;
  }

  // Inside its own schema a session still writes.
  Output own = Run({"--json", "render", "query", b,
                    "CREATE TABLE mine (n INTEGER); INSERT INTO mine VALUES (1), (2); "
                    "SELECT sum(n)::BIGINT AS total FROM " + b + ".mine"});
  ASSERT_EQ(own.code, 0) << own.out << own.err;
  EXPECT_THAT(own.out, HasSubstr(R"("rows":[{"total":3}])"));
  Run({"render", "close", a});
  Run({"render", "close", b});
}

TEST_F(SessionSandboxCmd, MalformedRunIDsAreRefusedAndNothingIsWritten) {
  const std::string& id = *run_id_;
  ASSERT_EQ(id.size(), 12u);
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id) << "the ID has a letter";
  const std::set<std::string> runs_before = Entries(RunsDir());
  const std::string out = dir_->Join("exports");
  const std::vector<std::string> malformed = {"../runs/" + id, id + "/../" + id, upper, id.substr(0, 11), id + "0",
                                              RunsDir() + "/" + id};
  for (const auto& bad : malformed) {
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"run", "info", bad}, {"run", "rename", bad, "renamed"}, {"run", "export", bad, out}, {"run", "delete", bad}}) {
      std::vector<std::string> args = {"--json"};
      args.insert(args.end(), cmd.begin(), cmd.end());
      Output r = Run(args);
      const std::string what = cmd[1] + " " + bad;
      EXPECT_THAT(r.out + r.err, HasSubstr("engine.run.DOES_NOT_EXIST")) << what << ": " << r.out << r.err;
      EXPECT_THAT(r.out + r.err, HasSubstr("does not exist")) << what;
      if (cmd[1] != "delete") EXPECT_EQ(r.code, 1) << what;
    }
  }
  Output empty = Run({"--json", "run", "info", ""});
  EXPECT_NE(empty.code, 0) << empty.out;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(Work() + "/runs"));
  EXPECT_EQ(Entries(RunsDir()), runs_before);
  Output info = Run({"--json", "run", "info", id});
  ASSERT_EQ(info.code, 0) << info.out << info.err;
  EXPECT_THAT(info.out, Not(HasSubstr("renamed")));
}

TEST_F(SessionSandboxCmd, ImportStopsAtTheConfiguredSizeLimit) {
  // A small archive of a run whose one file unpacks to 3 MB of zeros, over
  // the 1000000 bytes that quvex.yml allows.
  const std::string root = "0000000000aa";
  const std::string zip = dir_->Join("zeros.zip");
  dir_->Write("zeros.py", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                          "z.writestr('" + root + "/', '')\nz.writestr('" + root + "/metadata.json', '{}')\n"
                          "z.writestr('" + root + "/manifest.json', '{}')\n"
                          "z.writestr('" + root + "/zeros.bin', bytes(3000000))\nz.close()\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + dir_->Join("zeros.py") + " " + zip).c_str()), 0);
  ASSERT_LT(fs::file_size(zip), 100000u);
  const std::set<std::string> runs_before = Entries(RunsDir());

  Output r = Run({"--json", "run", "import", zip});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("engine.run.ZIP_FILE_INVALID"));
  EXPECT_THAT(r.out + r.err,
              HasSubstr("the archive unpacks to 2.9 MiB, more than the import limit of 977 KiB (configuration key "
                        "run-import-max-bytes)"));
  EXPECT_EQ(Entries(RunsDir()), runs_before);

  // An archive within the limit imports as before.
  const std::string out = dir_->Join("exported");
  Output exported = Run({"run", "export", *run_id_, out});
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  Output imported = Run({"run", "import", out + "/" + *run_id_ + ".zip"});
  EXPECT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_THAT(imported.out, HasSubstr("Successfully imported"));
  EXPECT_EQ(Entries(RunsDir()).size(), runs_before.size() + 1);
}

// The MCP server's own daemon starts in the server's working directory.
TEST_F(SessionSandboxCmd, MCPToolsKeepToTheSandboxAndToRunIDs) {
  lumetra::mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("mcp-stderr"));
  Json init = p.Initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump() << p.Stderr();
  auto text = [](const Json& r) { return r.dump(); };

  Json leak = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT * FROM read_text('.tmp/pw')"}});
  EXPECT_TRUE(leak["result"].value("isError", false)) << text(leak);
  EXPECT_THAT(text(leak), HasSubstr("Permission Error"));
  EXPECT_THAT(text(leak), Not(HasSubstr(kPasswdStart)));
  Json copy = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "COPY (SELECT 1 AS x) TO '.tmp/x.csv'"}});
  // The tool's own sessions work as before.
  Json fine = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 41 + 1 AS answer"}});
  EXPECT_FALSE(fine["result"].value("isError", false)) << text(fine);
  EXPECT_TRUE(copy["result"].value("isError", false)) << text(copy);
  EXPECT_EQ(Entries(Work() + "/.tmp"), std::set<std::string>{"pw"});

  std::string upper = *run_id_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string exports = dir_->Join("mcp-exports");
  for (const std::string& bad : {"../runs/" + *run_id_, *run_id_ + "/../" + *run_id_, upper, run_id_->substr(0, 11)}) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"export_run", {{"run_id", bad}, {"target_directory", exports}}},
        {"run_query", {{"run_id", bad}, {"sql", "SELECT 1"}}},
        {"open_render_session", {{"run_id", bad}}},
        {"generate_ai_insights", {{"run_id", bad}}},
        {"update_runs", {{"run_ids", Json::array({bad})}, {"updates", {{"group", {{"operation", "set"}, {"value", "g"}}}}}}},
    };
    for (const auto& [tool, args] : calls) {
      Json r = p.CallTool(tool, args);
      EXPECT_TRUE(r["result"].value("isError", false)) << tool << " " << bad << ": " << text(r);
      EXPECT_THAT(text(r), HasSubstr("engine.run.DOES_NOT_EXIST")) << tool << " " << bad << ": " << text(r);
    }
  }
  EXPECT_FALSE(fs::exists(exports));
  EXPECT_FALSE(fs::exists(dir_->Join("runs")));
  EXPECT_FALSE(fs::exists(Work() + "/runs"));
}

}  // namespace
