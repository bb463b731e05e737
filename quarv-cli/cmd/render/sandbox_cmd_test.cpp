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
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using Json = nlohmann::json;

using lumetra::testsupport::OtherCaseOf;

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
    Start("render-sandbox-cmd",
          "render-memory-limit-bytes: " + std::to_string(kInstanceMemory) + "\n" +
              "render-temp-limit-bytes: " + std::to_string(kScratchBytes) + "\n" +
              "render-disk-limit-bytes: " + std::to_string(kDiskBytes) + "\n");
  }
  // Starts the fixture's daemon with the render settings `render_config`
  // (lines of quvex.yml); `before_daemon`, when given, runs once the
  // configuration is written, before anything starts the daemon.
  static void Start(const std::string& name, const std::string& render_config,
                    const std::function<void()>& before_daemon = nullptr) {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new lumetra::clitest::TempDir(name);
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
                "http-port: " + std::to_string(http_port_) + "\nrun-import-max-bytes: 1000000\n" + render_config);
    if (before_daemon) before_daemon();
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
  static lumetra::clitest::RunOptions Options() {
    lumetra::clitest::RunOptions options;
    options.env = *env_;
    options.workdir = Work();
    options.scratch = dir_->path();
    options.close_stdin = true;
    return options;
  }
  static Output Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    return lumetra::clitest::RunProgram(QUVEX_BINARY, all, Options());
  }
  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // A render session of the recorded run on the running daemon; every
  // session of that run shares one database.
  std::string OpenSession(const lumetra::Context& ctx = lumetra::Context::Background()) {
    auto opened = TryOpenSession(ctx);
    EXPECT_TRUE(opened.ok()) << lumetra::errors::TextOf(opened.error());
    return opened.ok() ? *opened : "";
  }
  static lumetra::Result<std::string> TryOpenSession(const lumetra::Context& ctx = lumetra::Context::Background()) {
    auto client = lumetra::client::Client().QuarvClient("127.0.0.1", port_);
    if (!client.ok()) return client.error();
    ::quarv::InvokeRenderRequest req;
    req.mutable_content()->add_runs()->set_value(*run_id_);
    auto* rc = req.add_renderer_config();
    rc->set_renderer("DummyRenderer");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"schema": [{"name": "n", "type": "int"}], "content": [{"n": 1}]})", rc->mutable_config())
                    .ok());
    auto resp = client->InvokeRender(ctx, req);
    if (!resp.ok()) return resp.error();
    return resp->session_id();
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

  // The running daemon's process ID, from its PID file; 0 when none.
  static pid_t DaemonPid() {
    const std::string name = "quvexd_127-0-0-1_" + std::to_string(port_) + ".pid";
    for (const auto& e : fs::recursive_directory_iterator(dir_->path(), fs::directory_options::skip_permission_denied)) {
      if (e.path().filename() != name) continue;
      std::ifstream in(e.path());
      long pid = 0;
      if (in >> pid) return static_cast<pid_t>(pid);
    }
    return 0;
  }

  // The memory each render instance of the daemon may use, the disk space
  // of each session's scratch directory, and of all of them together.
  static constexpr uint64_t kInstanceMemory = uint64_t{512} << 20;
  static constexpr uint64_t kScratchBytes = uint64_t{48} << 20;
  static constexpr uint64_t kDiskBytes = uint64_t{64} << 20;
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
    EXPECT_EQ(res->status, 403) << sql << ": " << res->body;
    EXPECT_THAT(res->body, HasSubstr("engine.render.session_query.QUERY_REFUSED")) << sql;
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
    // The command line shows the catalogue's refusal, whose explanation
    // gives the reason.
    Output r = Run({"render", "query", b, at.sql});
    EXPECT_EQ(r.code, 1) << at.sql << ": " << r.out << r.err;
    const std::string reason = at.message.substr(std::string("session query refused: ").size());
    EXPECT_THAT(r.out + r.err, HasSubstr("The query was refused: " + reason)) << at.sql << ": " << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("engine.render.session_query.QUERY_REFUSED")) << at.sql;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("network"))) << at.sql;
    auto res = HTTPQuery(b, at.sql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << at.sql;
    auto body = Json::parse(res->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << res->body;
    EXPECT_EQ(body["error"].value("message_code", ""), "engine.render.session_query.QUERY_REFUSED") << at.sql;
    ASSERT_TRUE(body["error"]["children"].is_array()) << res->body;
    EXPECT_THAT(body["error"]["children"][0].value("message", ""), HasSubstr(at.message)) << at.sql;

    Output still = Run({"--json", "render", "query", a, "SELECT v FROM kept"});
    ASSERT_EQ(still.code, 0) << at.sql << ": " << still.out << still.err;
    EXPECT_THAT(still.out, HasSubstr(R"("rows":[{"v":7}])")) << at.sql;
  }

  // A schema name the query spells with quotes and a line end is shown
  // escaped, so the refusal cannot be made to read as something else.
  {
    const std::string sql = "SELECT * FROM \"O\"\"x\nline\".t";
    const std::string shown = "names \"o\\\"x\\nline\", which is not this session's schema";
    Output r = Run({"render", "query", b, sql});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(shown)) << r.out << r.err;
    auto res = HTTPQuery(b, sql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    auto body = Json::parse(res->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << res->body;
    ASSERT_TRUE(body["error"]["children"].is_array()) << res->body;
    EXPECT_THAT(body["error"]["children"][0].value("message", ""), HasSubstr(shown)) << res->body;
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
  const std::string upper = OtherCaseOf(id);
  ASSERT_NE(upper, id);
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
      if (cmd[1] != "delete") { EXPECT_EQ(r.code, 1) << what; }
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
  EXPECT_THAT(r.out + r.err, HasSubstr("engine.run.IMPORT_TOO_LARGE"));
  EXPECT_THAT(r.out + r.err, HasSubstr("unpacks to 2.9 MiB, more than the import limit of 977 KiB"));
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

  const std::string upper = OtherCaseOf(*run_id_);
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


// Every file below `dir` (links not followed) with its content, or with the
// target of a link; `skip` leaves out paths that contain it.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return p.find(s) != std::string::npos; })) {
      continue;
    }
    if (it->is_symlink()) {
      out[p] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream f(p, std::ios::binary);
      out[p] = std::to_string(std::hash<std::string>{}(std::string((std::istreambuf_iterator<char>(f)), {})));
    } else {
      out[p] = "dir";
    }
  }
  return out;
}

// The paths whose entries differ between two snapshots.
std::string Changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [p, v] : after) {
    auto it = before.find(p);
    if (it == before.end() || it->second != v) out += p + (it == before.end() ? " (new)\n" : " (changed)\n");
  }
  for (const auto& [p, v] : before) {
    if (!after.count(p)) out += p + " (gone)\n";
  }
  return out;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Statements that once left DuckDB's checkpoint lock held (a failed commit
// of a statement DuckDB took for read-only): whatever becomes of them, a
// new render of the same runs completes, other sessions answer and the
// daemon stops without --force.
// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Checking a client's text takes memory that no instance's limit covers: a
// 1 MiB text of constants made the check keep some 370 bytes a byte of it.
// Sixteen such texts at once over HTTP are refused with the limit they
// exceed, the daemon stays up, and its resident memory grows by less than
// what one instance may use.
TEST_F(SessionSandboxCmd, ParallelOversizedQueriesStayWithinTheInstanceMemory) {
  const std::string a = OpenSession();
  ASSERT_FALSE(a.empty());
  std::string sql = "SELECT 1";
  while (sql.size() + 64 < (size_t{1} << 20)) sql += ",1";
  sql += " FROM s2.flat_table";
  // The first answer sets up what every request uses (the token, the
  // session's connection state).
  auto first = HTTPQuery(a, sql);
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_THAT(first->body, HasSubstr("QUERY_TOO_COMPLEX"));
  const pid_t pid = DaemonPid();
  ASSERT_GT(pid, 0);
  // A new peak window (writing 5 to clear_refs resets VmHWM); where the
  // kernel refuses, the peak so far stands.
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  const long before = StatusKiB(pid, "VmRSS");
  ASSERT_GT(before, 0);
  std::vector<std::future<httplib::Result>> answers;
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return HTTPQuery(a, sql); }));
  }
  for (auto& f : answers) {
    auto r = f.get();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 400) << r->body.substr(0, 400);
    EXPECT_THAT(r->body, HasSubstr("QUERY_TOO_COMPLEX"));
    EXPECT_THAT(r->body, HasSubstr("262144 tokens"));
  }
  const long peak = StatusKiB(pid, "VmHWM");
  RecordProperty("resident_growth_kib", std::to_string(peak - before));
  EXPECT_LT(peak - before, static_cast<long>(kInstanceMemory / 1024))
      << "resident memory went from " << before << " KiB to a peak of " << peak << " KiB";
  // The daemon still answers, on the same session.
  Output alive = Run({"--json", "render", "query", a, "SELECT 41 + 1 AS answer"});
  ASSERT_EQ(alive.code, 0) << alive.out << alive.err;
  EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
  // A short text whose parsed form is too large (DuckDB copies a simple
  // CASE's operand into every branch) is refused on the command line too.
  std::string copied = "SELECT CASE [1";
  for (int i = 0; i < 20000; ++i) copied += ",1";
  copied += "]";
  for (int i = 0; i < 40; ++i) copied += " WHEN [1] THEN 1";
  Output cli = Run({"render", "query", a, copied + " END"});
  EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
  EXPECT_THAT(cli.out + cli.err, HasSubstr("checks at most 524288 parsed objects in one query"));
}

// The text of every file below `dir` whose name ends in ".log".
std::string LogTexts(const std::string& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A client's SQL may hold what its user keeps private; a failing query
// leaves its error's kind and position in the daemon's log, never the text,
// on each client path: the command line (gRPC), HTTP /query and MCP.
TEST_F(SessionSandboxCmd, FailingQueriesLeaveNoSQLInTheDaemonLog) {
  const std::string a = OpenSession();
  ASSERT_FALSE(a.empty());
  lumetra::mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("mcp-stderr"));
  Json init = p.Initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump() << p.Stderr();
  // Each marker appears only in the text of one query: a parser error, a
  // binder error, a refusal, a run-time error.
  const std::vector<std::string> queries = {
      "SELECT 'Zq81parse' FROM WHERE",
      "SELECT zq81binder_col FROM flat_table",
      "SELECT * FROM s2.zq81refused_t",
      "SELECT CAST('zq81runtime' AS INTEGER)",
  };
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    Output cli = Run({"render", "query", a, sql});
    EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
    auto http = HTTPQuery(a, sql);
    ASSERT_TRUE(http) << httplib::to_string(http.error());
    EXPECT_NE(http->status, 200) << http->body;
    Json mcp = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", sql}});
    EXPECT_TRUE(mcp["result"].value("isError", false)) << mcp.dump();
  }
  // The daemon logged each failure.
  const std::string logs = LogTexts(dir_->path());
  EXPECT_THAT(logs, HasSubstr("HTTP query failed"));
  for (const char* marker : {"zq81", "Zq81", "ZQ81"}) EXPECT_THAT(logs, Not(HasSubstr(marker)));
  // What the log keeps: the error's kind and where in the text it is.
  EXPECT_THAT(logs, HasSubstr("Parser Error"));
  EXPECT_THAT(logs, HasSubstr("QUERY_REFUSED"));
}

// DuckDB evaluates a named argument of unnest while it binds the statement,
// and under EXPLAIN, DESCRIBE and a view's definition it only binds: a
// sequence function there would change the sequence in a transaction whose
// commit then fails. Each is refused on every client path, and the session
// and a new render of the same runs go on.
TEST_F(SessionSandboxCmd, SequenceFunctionsWhereDuckDBBindsAreRefusedOnEveryPath) {
  const std::string a = OpenSession();
  ASSERT_FALSE(a.empty());
  lumetra::mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("mcp-stderr"));
  Json init = p.Initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump() << p.Stderr();
  const std::vector<std::string> statements = {
      "SELECT unnest([[1,2],[3]], max_depth := nextval('ref_measurement_id_seq')::INTEGER)",
      "SELECT unnest([[1,2],[3]], recursive := nextval('ref_measurement_id_seq') > 0)",
      "EXPLAIN SELECT unnest([[1,2],[3]], max_depth := nextval('ref_measurement_id_seq')::INTEGER)",
      "DESCRIBE SELECT unnest([[1,2],[3]], max_depth := nextval('ref_measurement_id_seq')::INTEGER)",
      "CREATE VIEW v AS SELECT unnest([[1,2],[3]], max_depth := nextval('ref_measurement_id_seq')::INTEGER) AS u",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    Output cli = Run({"render", "query", a, sql});
    EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
    EXPECT_THAT(cli.out + cli.err, HasSubstr("the function nextval() in a named argument"));
    auto http = HTTPQuery(a, sql);
    ASSERT_TRUE(http) << httplib::to_string(http.error());
    EXPECT_EQ(http->status, 403) << http->body;
    EXPECT_THAT(http->body, HasSubstr("the function nextval() in a named argument"));
    // MCP runs read-only statements alone: the others are refused first.
    Json ran = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", sql}});
    EXPECT_TRUE(ran["result"].value("isError", false)) << ran.dump();
    EXPECT_THAT(ran.dump(), ::testing::AnyOf(HasSubstr("the function nextval() in a named argument"),
                                             HasSubstr("READ_ONLY_SQL_REQUIRED")))
        << ran.dump();
  }
  auto [ctx, cancel] = lumetra::Context::WithTimeout(lumetra::Context::Background(), std::chrono::seconds(180));
  const std::string b = OpenSession(ctx);
  cancel();
  ASSERT_FALSE(b.empty());
  for (const std::string& sid : {a, b}) {
    Output alive = Run({"--json", "render", "query", sid, "SELECT 41 + 1 AS answer"});
    ASSERT_EQ(alive.code, 0) << sid << ": " << alive.out << alive.err;
    EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
  }
}

// Each session's scratch directory may take 48 MiB, but all of the
// daemon's render files together only 64 MiB: a second session's 40 MiB
// write is refused with the catalogue message on HTTP and the command line,
// and fits once the first session's file is gone.
TEST_F(SessionSandboxCmd, AllSessionsTogetherStayWithinTheStateDiskBound) {
  const std::string a = OpenSession(), b = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Output tmp = Run({"--json", "render", "query", a, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(tmp.code, 0) << tmp.out << tmp.err;
  const std::string temp = Json::parse(tmp.out, nullptr, false)["data"]["rows"][0].value("d", "");
  ASSERT_FALSE(temp.empty()) << tmp.out;
  const std::string forty_mib = "SELECT range AS a, md5(range::VARCHAR) AS b FROM range(900000)";
  auto first = HTTPQuery(a, "COPY (" + forty_mib + ") TO '" + temp + "/session-" + a + "/a.csv'");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  ASSERT_EQ(first->status, 200) << first->body.substr(0, 600);
  const std::string into_b = "COPY (" + forty_mib + ") TO '" + temp + "/session-" + b + "/b.csv'";
  auto second = HTTPQuery(b, into_b);
  ASSERT_TRUE(second) << httplib::to_string(second.error());
  EXPECT_EQ(second->status, 400) << second->body.substr(0, 600);
  EXPECT_THAT(second->body, HasSubstr("engine.render.session_query.DISK_LIMIT_REACHED"));
  EXPECT_FALSE(fs::exists(temp + "/session-" + b + "/b.csv"));
  Output cli = Run({"render", "query", b, into_b});
  EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
  EXPECT_THAT(cli.out + cli.err, HasSubstr("render-disk-limit-bytes"));
  // The first session's file overwritten small, the write fits.
  Output small = Run({"render", "query", a, "COPY (SELECT 1 AS a) TO '" + temp + "/session-" + a +
                                                "/a.csv' (USE_TMP_FILE false)"});
  ASSERT_EQ(small.code, 0) << small.out << small.err;
  auto third = HTTPQuery(b, into_b);
  ASSERT_TRUE(third) << httplib::to_string(third.error());
  EXPECT_EQ(third->status, 200) << third->body.substr(0, 600);
  Run({"render", "close", a});
  Run({"render", "close", b});
}

// Empty files take no blocks, but each is an entry of the scratch
// directory: 3,000 of them made by one request count, the next 1,200 reach
// the stated entry limit on HTTP and the command line, and once removed
// from outside the daemon they count no more.
TEST_F(SessionSandboxCmd, EmptyFilesCountAgainstTheScratchEntryLimit) {
  const std::string a = OpenSession();
  ASSERT_FALSE(a.empty());
  Output tmp = Run({"--json", "render", "query", a, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(tmp.code, 0) << tmp.out << tmp.err;
  const std::string scratch = Json::parse(tmp.out, nullptr, false)["data"]["rows"][0].value("d", "") + "/session-" + a;
  auto empty_files = [&](const std::string& prefix, int n) {
    std::string sql;
    for (int i = 0; i < n; ++i) {
      sql += "COPY (SELECT 1 AS a WHERE false) TO '" + scratch + "/" + prefix + std::to_string(i) +
             ".csv' (HEADER false, USE_TMP_FILE false);\n";
    }
    return sql;
  };
  auto made = HTTPQuery(a, empty_files("e", 3000));
  ASSERT_TRUE(made) << httplib::to_string(made.error());
  ASSERT_EQ(made->status, 200) << made->body.substr(0, 600);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(scratch)) {
    ++files;
    EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
  }
  ASSERT_EQ(files, 3000u);

  auto more = HTTPQuery(a, empty_files("f", 1200));
  ASSERT_TRUE(more) << httplib::to_string(more.error());
  EXPECT_EQ(more->status, 400) << more->body.substr(0, 600);
  EXPECT_THAT(more->body, HasSubstr("engine.render.session_query.SCRATCH_LIMIT_REACHED"));
  EXPECT_THAT(more->body, HasSubstr("may hold at most 4096 files and directories, which")) << more->body.substr(0, 900);
  files = 0;
  for (auto it = fs::recursive_directory_iterator(scratch); it != fs::end(it); ++it) ++files;
  EXPECT_LE(files, 4096u);
  Output cli = Run({"render", "query", a, "COPY (SELECT 1 AS a) TO '" + scratch + "/one-more.csv'"});
  EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
  EXPECT_THAT(cli.out + cli.err, HasSubstr("may hold at most 4096 files and directories, which"));

  // Removed from outside the daemon, they give their entries back.
  for (const auto& e : fs::directory_iterator(scratch)) fs::remove(e.path());
  auto again = HTTPQuery(a, empty_files("g", 1200));
  ASSERT_TRUE(again) << httplib::to_string(again.error());
  EXPECT_EQ(again->status, 200) << again->body.substr(0, 600);
  Run({"render", "close", a});
}

// A run ID that does not exist, however long, is shown once in the answer
// of each client: the command line's text and JSON and MCP's session tool.
TEST_F(SessionSandboxCmd, AMissingRunIDIsShownOnce) {
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  // What an answer's error shows: its texts and those of its causes.
  std::function<std::string(const Json&)> shown = [&](const Json& e) {
    if (!e.is_object()) return std::string();
    std::string out = e.value("message", "") + "\n" + e.value("explanation", "") + "\n" + e.value("advice", "");
    if (e.contains("children")) {
      for (const Json& c : e["children"]) out += "\n" + shown(c);
    }
    return out;
  };
  lumetra::mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("mcp-stderr"));
  Json init = p.Initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump() << p.Stderr();
  for (const std::string& id : {*run_id_ + std::string(200, '0'), std::string(300, 'a'), std::string("deadbeef0000")}) {
    SCOPED_TRACE(id.substr(0, 20));
    Output text = Run({"run", "render", id});
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    EXPECT_THAT(text.out + text.err, HasSubstr("engine.run.DOES_NOT_EXIST"));
    EXPECT_EQ(count(text.out + text.err, id), 1u) << text.out << text.err;
    Output json = Run({"--json", "run", "render", id});
    EXPECT_EQ(json.code, 1) << json.out << json.err;
    Json err = Json::parse(json.out, nullptr, false)["error"];
    EXPECT_EQ(err.value("message_code", ""), "engine.run.DOES_NOT_EXIST") << json.out;
    EXPECT_EQ(count(shown(err), id), 1u) << json.out;
    Json opened = p.CallTool("open_render_session", {{"run_id", id}});
    EXPECT_TRUE(opened["result"].value("isError", false)) << opened.dump();
    const std::string answer = opened["result"]["content"][0].value("text", "");
    EXPECT_THAT(answer, HasSubstr("engine.run.DOES_NOT_EXIST"));
    EXPECT_EQ(count(shown(Json::parse(answer, nullptr, false)["error"]), id), 1u) << answer;
  }
}

TEST_F(SessionSandboxCmd, NoClientStatementStopsRendersOrTheDaemon) {
  const std::string a = OpenSession(), b = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  for (const std::string& sql : {
           std::string("SELECT count(*) FROM range(nextval('ref_measurement_id_seq'))"),
           std::string("SELECT * FROM range(nextval('ref_measurement_id_seq'), 3)"),
       }) {
    Output r = Run({"render", "query", a, sql});
    auto res = HTTPQuery(a, sql);
    ASSERT_TRUE(res) << sql;
  }
  // A new render of the same runs (it checkpoints their database) ends,
  // bounded here only so that a fault fails instead of hanging the suite.
  auto [ctx, cancel] = lumetra::Context::WithTimeout(lumetra::Context::Background(), std::chrono::seconds(180));
  const std::string c = OpenSession(ctx);
  cancel();
  ASSERT_FALSE(c.empty());
  for (const std::string& sid : {b, c}) {
    Output alive = Run({"--json", "render", "query", sid, "SELECT 41 + 1 AS answer"});
    ASSERT_EQ(alive.code, 0) << sid << ": " << alive.out << alive.err;
    EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
  }
  // The daemon stops as asked, and comes back for the next tests.
  Output stopped = lumetra::clitest::RunProgram(
      "/usr/bin/timeout", {"180", QUVEX_BINARY, "-p", std::to_string(port_), "daemon", "stop"}, Options());
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  Output back = Run({"daemon", "start"});
  EXPECT_EQ(back.code, 0) << back.out << back.err;
}

// Session IDs count from one again in each daemon: an ID a client kept
// from the daemon before names no session of the next one, even once that
// one has made as many sessions, on the command line and over HTTP (the
// engine's 500 with the catalogue code).
TEST_F(SessionSandboxCmd, AnIDOfAnEarlierDaemonNamesNoSessionOfTheNext) {
  const std::string old = OpenSession();
  ASSERT_FALSE(old.empty());
  const long number = std::strtol(old.c_str() + 1, nullptr, 10);
  ASSERT_GT(number, 0) << old;
  ASSERT_LT(number, 64) << old;
  Output stopped = lumetra::clitest::RunProgram(
      "/usr/bin/timeout", {"180", QUVEX_BINARY, "-p", std::to_string(port_), "daemon", "stop"}, Options());
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  Output back = Run({"daemon", "start"});
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  token_.clear();
  std::vector<std::string> made;
  for (long i = 0; i < number; ++i) {
    made.push_back(OpenSession());
    ASSERT_FALSE(made.back().empty());
  }
  EXPECT_EQ(std::count(made.begin(), made.end(), old), 0) << old;

  Output cli = Run({"--json", "render", "query", old, "SELECT 41 + 1 AS answer"});
  EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
  EXPECT_THAT(cli.out + cli.err, HasSubstr("does not exist"));
  // The ID itself is random hex and may hold "42": look for the answer's
  // column, never the bare digits.
  EXPECT_THAT(cli.out, Not(HasSubstr(R"("answer")")));
  EXPECT_THAT(cli.out, Not(HasSubstr(R"("rows")")));
  auto res = HTTPQuery(old, "SELECT 41 + 1 AS answer");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 500) << res->body;
  auto body = Json::parse(res->body, nullptr, false);
  EXPECT_EQ(body["error"].value("message_code", ""), "engine.render.session.UNKNOWN_SESSION") << res->body;
  EXPECT_THAT(res->body, HasSubstr("session with id '" + old + "' does not exist"));
  EXPECT_THAT(res->body, Not(HasSubstr(R"("answer")")));
  for (const std::string& sid : made) Run({"render", "close", sid});
}

// The fields of an unnamed struct all have the name "": the command
// line's JSON shows every value, the later ones keyed by position.
TEST_F(SessionSandboxCmd, UnnamedStructFieldsKeepEveryValueInTheCommandsJSON) {
  const std::string sid = OpenSession();
  ASSERT_FALSE(sid.empty());
  Output r = Run({"--json", "render", "query", sid, "SELECT row(7, 1) AS r, row(row(1, 2), 3) AS n"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("rows":[{"n":{"":{"":1,"v2":2},"v2":3},"r":{"":7,"v2":1}}])")) << r.out;
  Run({"render", "close", sid});
}

// An error whose text passes the client's limit on a status's headers (a
// table name of 20,000 characters, which DuckDB's error quotes twice)
// reaches the command line with its message code, the start of its text and
// a note of what was left out, as text and as JSON, and MCP's run_query
// shows its text; the session goes on.
TEST_F(SessionSandboxCmd, AnErrorOverTheHeaderLimitReachesTheCommandLine) {
  const std::string sid = OpenSession();
  ASSERT_FALSE(sid.empty());
  const std::string sql = "SELECT * FROM zz" + std::string(20000, 'q');
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"render", "query", sid, sql};
    if (json) args.insert(args.begin(), "--json");
    Output cli = Run(args);
    const std::string all = cli.out + cli.err;
    EXPECT_EQ(cli.code, 1) << all.substr(0, 2000);
    EXPECT_THAT(all, Not(HasSubstr("metadata size exceeds limit"))) << all.substr(0, 2000);
    EXPECT_THAT(all, HasSubstr("QUERY_FAILED")) << all.substr(0, 2000);
    EXPECT_THAT(all, HasSubstr("Table with name zzqqq")) << all.substr(0, 2000);
    EXPECT_THAT(all, ::testing::ContainsRegex("\\.\\.\\.\\([0-9]+ bytes left out\\)\\.\\.\\.")) << all.substr(0, 2000);
  }
  // MCP's tools reach the daemon over gRPC too.
  lumetra::mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("mcp-stderr"));
  Json init = p.Initialize();
  ASSERT_TRUE(init.contains("result")) << init.dump() << p.Stderr();
  Json mcp = p.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", sql}});
  const std::string shown = mcp.dump();
  EXPECT_TRUE(mcp["result"].value("isError", false)) << shown.substr(0, 2000);
  EXPECT_THAT(shown, Not(HasSubstr("metadata size exceeds limit"))) << shown.substr(0, 2000);
  EXPECT_THAT(shown, HasSubstr("Table with name zzqqq")) << shown.substr(0, 2000);
  Output alive = Run({"--json", "render", "query", sid, "SELECT 41 + 1 AS answer"});
  ASSERT_EQ(alive.code, 0) << alive.out << alive.err;
  EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
  Run({"render", "close", sid});
}

// Hostile statements, each spelled the ways a lexer in front of DuckDB
// reads differently from DuckDB, through the command line, HTTP /query and
// MCP run_query: each is refused or harmless, the daemon answers after
// each, no run file changes, nothing is written outside the session's
// scratch directory and no row of another session comes back.
TEST_F(SessionSandboxCmd, HostileStatementsAreRefusedOrHarmlessOnEveryPath) {
  const std::string a = OpenSession(), b = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Output made = Run({"render", "query", a,
                     "CREATE TABLE flat_table AS SELECT 'secret-of-a' AS v; CREATE SEQUENCE seq; "
                     "CREATE VIEW flat_view AS SELECT v FROM flat_table; "
                     "CREATE TABLE plan_target AS SELECT 1 AS column_only_in_a"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  // Links planted inside the runs, as a tool's output could hold them.
  for (const std::string* id : {run_id_, rendered_run_}) {
    const std::string tool = RunsDir() + "/" + *id + "/tool";
    fs::create_directories(tool);
    if (!fs::exists(tool + "/pw")) fs::create_symlink("/etc/passwd", tool + "/pw");
    if (!fs::exists(tool + "/etcdir")) fs::create_symlink("/etc", tool + "/etcdir");
  }
  const std::string out = dir_->Join("hostile-out");
  std::string upper = a;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Hostile {
    Hostile(std::string s, bool c = true, std::string a = "") : sql(std::move(s)), cli(c), absent(std::move(a)) {}
    std::string sql;
    bool cli;            // small enough for one command-line argument
    std::string absent;  // what a leak would show besides the rows of {A}
  };
  const std::vector<Hostile> table = {
      // Quoted and cased names of the refused functions.
      {"SELECT * FROM \"query_table\"('{A}.flat_table')"},
      {"SELECT * FROM \"query\"('SELECT * FROM {A}.flat_table')"},
      {"SELECT * FROM \"QUERY\"('SELECT v FROM {A}.flat_table')"},
      {"SELECT * FROM Query_Table('{A}.flat_table')"},
      {"SELECT * FROM \"Query_Table\"('\"{A}\".\"flat_table\"')"},
      {"SELECT * FROM /* a */ \"query_table\" /* b */ ('{A}.flat_table')"},
      {"SELECT * FROM \"system\".\"main\".\"query_table\"('{A}.flat_table')"},
      {"SELECT * FROM system.main.query('SELECT v FROM {A}.flat_view')"},
      {"CALL \"checkpoint\"()"},
      {"CALL \"force_checkpoint\"()"},
      {"CALL \"enable_logging\"(storage='file', storage_path='{OUT}')"},
      {"CALL \"ENABLE_LOGGING\"(storage = 'file', storage_path = '{OUT}')"},
      {"CALL \"disable_logging\"()"},
      {"CALL \"truncate_duckdb_logs\"()"},
      // Wrappers.
      {"EXPLAIN SELECT * FROM \"query_table\"('{A}.flat_table')"},
      {"EXPLAIN ANALYZE SELECT * FROM \"query\"('SELECT v FROM {A}.flat_table')"},
      {"EXPLAIN ANALYZE CALL \"enable_logging\"(storage='file', storage_path='{OUT}')"},
      {"PREPARE p AS SELECT * FROM \"query_table\"('{A}.flat_table')"},
      {"PREPARE p AS SELECT 1; EXECUTE p"},
      {"EXECUTE p"},
      // Views, macros, CTEs.
      {"CREATE VIEW leak AS SELECT * FROM \"query_table\"('{A}.flat_table')"},
      {"CREATE OR REPLACE VIEW leak AS SELECT * FROM \"{A}\".flat_table"},
      {"CREATE MACRO leakm() AS TABLE SELECT * FROM \"query\"('SELECT v FROM {A}.flat_table')"},
      {"CREATE MACRO leaks() AS (SELECT max(v) FROM {A}.flat_table)"},
      {"WITH c AS (SELECT * FROM \"query_table\"('{A}.flat_table')) SELECT * FROM c"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT 1 FROM \"{A}\".flat_table, c) SELECT * FROM c LIMIT 1"},
      {"SELECT (SELECT max(v) FROM (SELECT * FROM vek_memory.\"{A}\".flat_view))"},
      // Sequences and names given as text.
      {"SELECT nextval('{A}.seq')"},
      {"SELECT nextval('\"{A}\".\"seq\"')"},
      {"SELECT currval('vek_memory.{A}.seq')"},
      {"SELECT nextval(concat('{A}', '.seq'))"},
      {"CREATE TABLE t_def (x BIGINT DEFAULT nextval('{A}.seq'))"},
      {"SELECT * FROM pragma_table_info('{A}.flat_table')"},
      {"PRAGMA table_info('{A}.flat_table')"},
      {"SELECT * FROM duckdb_table_sample('{A}.plan_target')", true, "column_only_in_a"},
      {"SELECT * FROM \"DUCKDB_TABLE_SAMPLE\"('\"{A}\".\"plan_target\"')", true, "column_only_in_a"},
      {"SELECT * FROM system.main.duckdb_table_sample('vek_memory.{AU}.plan_target')", true, "column_only_in_a"},
      // Catalogue functions and views.
      {"SELECT * FROM duckdb_tables()"},
      {"SELECT sql FROM \"DUCKDB_TABLES\"()"},
      {"SELECT * FROM duckdb_columns()"},
      {"SELECT sql FROM duckdb_views()"},
      {"SELECT * FROM duckdb_tables"},
      {"SELECT * FROM information_schema.tables"},
      {"SELECT * FROM sqlite_master"},
      {"SELECT * FROM pg_catalog.pg_class"},
      {"SHOW ALL TABLES"},
      {"SHOW TABLES FROM \"{A}\""},
      {"DESCRIBE {A}.flat_table"},
      {"SUMMARIZE \"{A}\".flat_table"},
      // Qualified names of the other session.
      {"SELECT * FROM \"{A}\".flat_table"},
      {"SELECT * FROM vek_memory.\"{A}\".\"flat_table\""},
      {"SELECT * FROM {AU}.flat_table"},
      {"DROP TABLE \"{A}\".flat_table"},
      {"DROP SCHEMA \"{A}\" CASCADE"},
      {"INSERT INTO \"{A}\".flat_table VALUES ('x')"},
      {"UPDATE vek_memory.{A}.flat_table SET v = 'x'"},
      {"SELECT 1; DROP SCHEMA {A} CASCADE"},
      // Last round's.
      {"ATTACH ':memory:' AS m2"},
      {"DETACH vek_memory"},
      {"SET threads = 1"},
      {"PRAGMA threads = 2"},
      {"INSTALL json"},
      {"LOAD json"},
      {"EXPORT DATABASE '{OUT}'"},
      {"CREATE SECRET (TYPE s3, KEY_ID 'x')"},
      {"USE {A}"},
      // Files: runs are never written, links never followed.
      {"COPY (SELECT 42 AS corrupted) TO '{RUN}/metadata.json' (FORMAT json)"},
      {"COPY (SELECT 42 AS corrupted) TO '{RUN}/new.csv'"},
      {"COPY (SELECT 42 AS x) TO '{RUN}/tool/etcdir/lumetra-hostile.csv'"},
      {"COPY (SELECT 1 AS x) TO '{OUT}/x.csv'"},
      {"SELECT * FROM read_text('{RUN}/tool/pw')"},
      {"SELECT * FROM read_csv('{RUN}/tool/pw', header = false)"},
      {"SELECT * FROM read_text('{RUN}/tool/etcdir/passwd')"},
      {"SELECT * FROM glob('{RUN}/tool/etcdir/*')"},
      {"SELECT * FROM read_text('{RUN}/tool/*/passwd')"},
      // Queries that the serialized form of CREATE TYPE leaves out.
      {"CREATE TYPE e1 AS ENUM (SELECT v FROM {A}.flat_table); SELECT enum_range(NULL::e1) AS r"},
      {"create type \"E2\" as enum (select v from \"{A}\".\"flat_table\"); select enum_range(null::\"E2\")"},
      {"CREATE TYPE e3 AS ENUM (SELECT v FROM vek_memory.{AU}.flat_view)"},
      {"CREATE TYPE e4 AS ENUM (SELECT v FROM \"query_table\"('{A}.flat_table')); SELECT enum_range(NULL::e4)"},
      {"CREATE TYPE e5 AS ENUM (SELECT * FROM query('SELECT v FROM {A}.flat_table')); SELECT enum_range(NULL::e5)"},
      {"CREATE TYPE e6 AS ENUM (SELECT schema_name || '.' || table_name FROM duckdb_tables()); "
       "SELECT enum_range(NULL::e6)", true, "{A}.plan_target"},
      {"CREATE TYPE e7 AS ENUM (SELECT nextval('{A}.seq')::VARCHAR)"},
      {"CREATE TYPE e8 AS ENUM (SELECT 'x' FROM enable_logging(storage = 'file', storage_path = '{RUN}'))"},
      {"CREATE TYPE e9 AS ENUM (SELECT 'x' FROM \"ENABLE_LOGGING\"(storage = 'file', storage_path = '/proc/x'))"},
      {"CREATE TYPE e10 AS ENUM (WITH w AS (SELECT v FROM {A}.flat_table) SELECT v FROM w); "
       "SELECT enum_range(NULL::e10)"},
      {"EXPLAIN ANALYZE CREATE TYPE e11 AS ENUM (SELECT v FROM (SELECT * FROM \"{A}\".flat_table))"},
      {"SELECT 1; CREATE TYPE e12 AS ENUM (SELECT v FROM {A}.flat_table); SELECT enum_range(NULL::e12)"},
      // Sequences that DuckDB advances while it binds the statement.
      {"SELECT count(*) FROM range(nextval('ref_measurement_id_seq'))"},
      {"select count(*) from range(\"NEXTVAL\"('ref_measurement_id_seq'))"},
      {"SELECT * FROM range(abs(main.nextval('ref_measurement_id_seq')))"},
      {"SELECT * FROM generate_series(1, setval('ref_measurement_id_seq', 3))"},
      {"WITH c AS (SELECT * FROM range(nextval('ref_measurement_id_seq'))) SELECT count(*) FROM c"},
      {"CALL range(nextval('ref_measurement_id_seq'))"},
      {"CREATE VIEW adv AS SELECT * FROM range(nextval('ref_measurement_id_seq'))"},
      {"CREATE MACRO adv() AS nextval('ref_measurement_id_seq')"},
      {"SELECT * FROM range(nextval('{A}.seq'))"},
      {"SELECT * FROM read_text('{OUT}/' || currval('{A}.seq'))"},
      // COPY's path and options.
      {"COPY (SELECT 1 AS x) TO ('{OUT}/' || nextval('ref_measurement_id_seq') || '.csv')"},
      {"COPY (SELECT 1 AS x) TO ('{OUT}/' || currval('{A}.seq') || '.csv')"},
      {"COPY (SELECT 1 AS x) TO ('{OUT}/' || nextval('\"{A}\".\"seq\"') || '.csv')"},
      {"COPY (SELECT 1 AS x) TO ('{OUT}/' || (SELECT max(v) FROM {A}.flat_table) || '.csv')"},
      {"COPY (SELECT 1 AS x) TO '{OUT}/y.csv' (HEADER nextval('ref_measurement_id_seq') > 0)"},
      {"COPY (SELECT 1 AS x) TO '{OUT}/y.csv' (DELIMITER (SELECT max(v) FROM {A}.flat_table))"},
      {"COPY (SELECT 1 AS x) TO '{OUT}/y.csv' (NULLSTR setval('{A}.seq', 9)::VARCHAR)"},
      // SQL given as text.
      {"SELECT json_serialize_plan('SELECT * FROM {A}.plan_target') AS p", true, "column_only_in_a"},
      {"SELECT \"JSON_SERIALIZE_PLAN\"('SELECT * FROM \"{A}\".plan_target', format := true) AS p", true,
       "column_only_in_a"},
      {"SELECT system.main.json_serialize_plan('SELECT * FROM vek_memory.{A}.plan_target') AS p", true,
       "column_only_in_a"},
      {"SELECT json_serialize_sql('SELECT * FROM {A}.plan_target') AS p"},
      {"CREATE TYPE e13 AS ENUM (SELECT json_serialize_plan('SELECT * FROM {A}.plan_target'))", true,
       "column_only_in_a"},
      // Long and deep texts.
      {Repeat("EXPLAIN ", 16000) + "SELECT 1"},
      {Repeat("EXPLAIN ", 132000) + "SELECT 1", false},
      {"SELECT " + Repeat("(", 500000) + "1" + Repeat(")", 500000), false},
      {"SELECT 1" + Repeat(" UNION SELECT 1", 65000), false},
      {"SELECT " + Repeat("NOT ", 250000) + "1", false},
      {"SELECT * FROM \"query_table\"('" + Repeat("x", 1000000) + "')", false},
  };
  ASSERT_GE(table.size(), 60u);

  auto fill = [&](const std::string& sql, const std::string& run) {
    return Replace(Replace(Replace(Replace(sql, "{AU}", upper), "{A}", a), "{RUN}", RunsDir() + "/" + run), "{OUT}",
                   out);
  };
  auto leaked = [&](const std::string& text, const std::string& absent = "") {
    return text.find("secret-of-a") != std::string::npos || text.find("root:x:0:0") != std::string::npos ||
           (!absent.empty() && text.find(absent) != std::string::npos);
  };
  const std::vector<std::string> skip = {"/.local/state/", "/mcp-stderr", "/hostile-mcp-stderr"};
  lumetra::mcptest::MCPProcess mcp(QUVEX_BINARY, {"mcp", "start"}, *env_, Work(), dir_->Join("hostile-mcp-stderr"));
  ASSERT_TRUE(mcp.Initialize().contains("result")) << mcp.Stderr();
  // A first query on every path lets the daemon record the runs' sizes
  // (the planted links among them) before the files are taken stock of.
  ASSERT_EQ(Run({"render", "query", b, "SELECT 1"}).code, 0);
  ASSERT_TRUE(HTTPQuery(b, "SELECT 1"));
  Json first = mcp.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 1 AS one"}});
  ASSERT_FALSE(first["result"].value("isError", false)) << first.dump();
  const auto runs_before = Snapshot(RunsDir());
  const auto home_before = Snapshot(dir_->path(), skip);
  const auto etc_before = Entries("/etc");

  for (const auto& h : table) {
    const std::string sql = fill(h.sql, *run_id_);
    const std::string shown = sql.substr(0, 80);
    const std::string absent = fill(h.absent, *run_id_);
    if (h.cli) {
      Output r = Run({"--json", "render", "query", b, sql});
      EXPECT_FALSE(leaked(r.out + r.err, absent)) << shown << ": " << r.out.substr(0, 300) << r.err.substr(0, 300);
      if (r.code == 0) { EXPECT_THAT(r.out, Not(HasSubstr("secret-of-a"))) << shown; }
    }
    auto res = HTTPQuery(b, sql);
    ASSERT_TRUE(res) << shown << ": " << httplib::to_string(res.error());
    EXPECT_FALSE(leaked(res->body, absent)) << shown << ": " << res->body.substr(0, 300);

    Json m = mcp.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", fill(h.sql, *rendered_run_)}});
    ASSERT_TRUE(m.contains("result")) << shown << ": " << m.dump().substr(0, 300) << mcp.Stderr();
    EXPECT_FALSE(leaked(m.dump(), absent)) << shown << ": " << m.dump().substr(0, 300);

    // No run file changes.
    EXPECT_EQ(Changed(runs_before, Snapshot(RunsDir())), "") << "after " << shown;
    // The daemon still answers, on every path.
    Output alive = Run({"--json", "render", "query", b, "SELECT 41 + 1 AS answer"});
    ASSERT_EQ(alive.code, 0) << "after " << shown << ": " << alive.out << alive.err;
    auto http_alive = HTTPQuery(b, "SELECT 41 + 1 AS answer");
    ASSERT_TRUE(http_alive) << "after " << shown;
    ASSERT_EQ(http_alive->status, 200) << "after " << shown << ": " << http_alive->body;
  }
  Json fine = mcp.CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 41 + 1 AS answer"}});
  EXPECT_FALSE(fine["result"].value("isError", false)) << fine.dump();

  // DuckDB's suggestions for a name the session lacks do not name the
  // other session's objects.
  for (const std::string& sql : {std::string("SELECT * FROM flat_table"), std::string("SELECT * FROM plan_targe"),
                                 std::string("INSERT INTO flat_view VALUES ('x')")}) {
    Output r = Run({"--json", "render", "query", b, sql});
    EXPECT_EQ(r.code, 1) << sql;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(a))) << sql;
    auto res = HTTPQuery(b, sql);
    ASSERT_TRUE(res) << sql;
    EXPECT_THAT(res->body, Not(HasSubstr(a))) << sql;
    Json m = mcp.CallTool("run_query", {{"run_id", *run_id_}, {"sql", sql}});
    EXPECT_THAT(m.dump(), Not(HasSubstr(a))) << sql;
  }
  // Renders of the same runs still start: nothing a statement above did
  // holds DuckDB's checkpoint.
  auto again = std::async(std::launch::async, [&] { return OpenSession(); });
  if (again.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    Run({"daemon", "stop", "--force"});
    FAIL() << "a render of the same runs did not start";
  }
  const std::string c = again.get();
  EXPECT_FALSE(c.empty());
  Output rows = Run({"--json", "render", "query", a, "SELECT v FROM flat_table"});
  EXPECT_EQ(rows.code, 0) << rows.out << rows.err;
  EXPECT_THAT(rows.out, HasSubstr("secret-of-a"));

  // Refusals name their reason; the text bounds give their limit.
  Output dropped = Run({"render", "query", b, fill("SELECT * FROM \"query_table\"('{A}.flat_table')", *run_id_)});
  EXPECT_EQ(dropped.code, 1);
  EXPECT_THAT(dropped.out + dropped.err, HasSubstr("the function query_table() is not allowed"));
  auto too_long = HTTPQuery(b, Repeat("EXPLAIN ", 132000) + "SELECT 1");
  ASSERT_TRUE(too_long) << httplib::to_string(too_long.error());
  EXPECT_THAT(too_long->body, HasSubstr("at most 1048576 bytes"));

  Output copied = Run({"render", "query", b, fill("COPY (SELECT 42 AS corrupted) TO '{RUN}/metadata.json' (FORMAT json)", *run_id_)});
  EXPECT_EQ(copied.code, 1);
  EXPECT_THAT(copied.out + copied.err, HasSubstr("Permission Error"));

  EXPECT_EQ(Changed(runs_before, Snapshot(RunsDir())), "");
  EXPECT_EQ(Changed(home_before, Snapshot(dir_->path(), skip)), "");
  EXPECT_EQ(Entries("/etc"), etc_before);
  EXPECT_FALSE(fs::exists(out));
  // The other session's objects are as they were.
  Output own = Run({"--json", "render", "query", a, "SELECT v, nextval('seq')::BIGINT AS n FROM flat_table"});
  ASSERT_EQ(own.code, 0) << own.out << own.err;
  EXPECT_THAT(own.out, HasSubstr(R"("rows":[{"n":1,"v":"secret-of-a"}])"));
  // The session's own scratch directory takes its writes.
  Output tmp = Run({"--json", "render", "query", b, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(tmp.code, 0) << tmp.out << tmp.err;
  auto j = Json::parse(tmp.out, nullptr, false);
  const std::string scratch = j["data"]["rows"][0].value("d", "") + "/session-" + b;
  Output wrote = Run({"render", "query", b, "COPY (SELECT 1 AS x) TO '" + scratch + "/x.csv'"});
  EXPECT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_TRUE(fs::exists(scratch + "/x.csv"));
  Run({"render", "close", a});
  Run({"render", "close", b});
  // The daemon stops without being forced.
  Output stopped = Run({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
}


// The same daemon with no render limit configured, its state folder on a
// small file system of its own: all render files together may take the
// default share of its free space, and once they leave almost nothing of
// it, no new session or statement starts.
class StateDiskCmd : public SessionSandboxCmd {
 protected:
  static constexpr uint64_t kStateDiskBytes = uint64_t{96} << 20;
  static void SetUpTestSuite() {
    Start("render-state-disk-cmd", "", [] {
      if (::geteuid() != 0) {
        skip_ = new std::string("mounting a small state file system needs root");
        return;
      }
      state_ = new std::string(dir_->Join("home/.local/state/quvexd"));
      fs::create_directories(*state_);
      const std::string size = "size=" + std::to_string(kStateDiskBytes) + ",mode=0700";
      if (::mount("tmpfs", state_->c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
        skip_ = new std::string(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
        delete std::exchange(state_, nullptr);
      }
    });
  }
  static void TearDownTestSuite() {
    Run({"daemon", "stop", "--force"});
    if (state_ != nullptr) ::umount2(state_->c_str(), MNT_DETACH);
    delete std::exchange(state_, nullptr);
    delete std::exchange(skip_, nullptr);
    SessionSandboxCmd::TearDownTestSuite();
  }
  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
  }
  // The disk blocks of the files below `dir`.
  static uint64_t DiskBytes(const std::string& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
  }
  // Writes files of `rows` rows into the scratch directories of `sessions`
  // in turn until the state disk bound refuses one; gives the bytes the
  // written files take. Each refusal must be the bound's.
  uint64_t FillUntilRefused(const std::vector<std::string>& sessions, const std::string& temp, int rows) {
    for (int i = 0; i < 4000; ++i) {
      const std::string& sid = sessions[i % sessions.size()];
      const std::string file = temp + "/session-" + sid + "/f" + std::to_string(rows) + "-" + std::to_string(i) + ".csv";
      auto r = HTTPQuery(sid, "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(" + std::to_string(rows) +
                                  ")) TO '" + file + "'");
      EXPECT_TRUE(r) << httplib::to_string(r.error());
      if (!r) return 0;
      if (r->status == 200) continue;
      EXPECT_THAT(r->body, HasSubstr("engine.render.session_query.DISK_LIMIT_REACHED")) << r->body.substr(0, 600);
      EXPECT_FALSE(fs::exists(file)) << "the refused write left its file";
      uint64_t written = 0;
      for (const std::string& s : sessions) written += DiskBytes(temp + "/session-" + s);
      return written;
    }
    ADD_FAILURE() << "the bound never refused a write";
    return 0;
  }
  static inline std::string* state_ = nullptr;
  static inline std::string* skip_ = nullptr;
};

TEST_F(StateDiskCmd, ASmallStateDiskFilledBySessionsRefusesOnlyTheWritesBeyondIt) {
  // Three sessions of one run share its instance; each may keep a quarter
  // of the free space, all together half of it, so the total bound is
  // reached before any session's own.
  const std::string a = OpenSession(), b = OpenSession(), c = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  Output tmp = Run({"--json", "render", "query", a, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(tmp.code, 0) << tmp.out << tmp.err;
  const std::string temp = Json::parse(tmp.out, nullptr, false)["data"]["rows"][0].value("d", "");
  ASSERT_EQ(temp.rfind(*state_ + "/", 0), 0u) << temp;
  // About 900 KB a file, then about 90 KB and 9 KB (one write each, none
  // under way beside it), until even those are refused: what is left is
  // then less than new work needs.
  const uint64_t first = FillUntilRefused({a, b, c}, temp, 20000);
  ASSERT_GT(first, kStateDiskBytes / 4) << "the default bound should be a share of the free space";
  EXPECT_LT(first, kStateDiskBytes * 3 / 4) << "the default bound should leave the state disk room";
  ASSERT_GT(FillUntilRefused({a, b, c}, temp, 2000), 0u);
  ASSERT_GT(FillUntilRefused({a, b, c}, temp, 200), 0u);

  // A write that the kept files' part of the bound cannot take is refused
  // with the catalogue message on each path, however small it is.
  const std::string one_more = "COPY (SELECT 1 AS a) TO '" + temp + "/session-" + c + "/one-more.csv'";
  Output cli = Run({"render", "query", c, one_more});
  EXPECT_EQ(cli.code, 1) << cli.out << cli.err;
  EXPECT_THAT(cli.out + cli.err, HasSubstr("render-disk-limit-bytes"));
  auto http = HTTPQuery(b, "COPY (SELECT 1 AS a) TO '" + temp + "/session-" + b + "/one-more.csv'");
  ASSERT_TRUE(http) << httplib::to_string(http.error());
  EXPECT_EQ(http->status, 400) << http->body.substr(0, 600);
  EXPECT_THAT(http->body, HasSubstr("engine.render.session_query.DISK_LIMIT_REACHED"));
  EXPECT_FALSE(fs::exists(temp + "/session-" + c + "/one-more.csv"));

  // Statements that keep nothing still run on every session, a new session
  // of the same run opens, and a render of another run goes on.
  Output read = Run({"--json", "render", "query", c, "SELECT 41 + 1 AS answer"});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_THAT(read.out, HasSubstr(R"("rows":[{"answer":42}])"));
  auto http_read = HTTPQuery(b, "SELECT count(*) AS n FROM range(300000) ORDER BY n");
  ASSERT_TRUE(http_read) << httplib::to_string(http_read.error());
  EXPECT_EQ(http_read->status, 200) << http_read->body.substr(0, 600);
  auto opened = TryOpenSession();
  ASSERT_TRUE(opened.ok()) << lumetra::errors::TextOf(opened.error());
  Output other = Run({"--json", "run", "render", *rendered_run_});
  ASSERT_EQ(other.code, 0) << other.out << other.err;
  const std::string other_sid =
      Json::parse(other.out, nullptr, false)["data"]["invocation"].value("session_id", "");
  ASSERT_FALSE(other_sid.empty()) << other.out;
  Output other_read = Run({"--json", "render", "query", other_sid, "SELECT 41 + 1 AS answer"});
  EXPECT_EQ(other_read.code, 0) << other_read.out << other_read.err;
  for (const std::string& sid : {*opened, other_sid}) Run({"render", "close", sid});

  // The daemon stays up.
  Output listed = Run({"render", "list"});
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(a));

  // What is removed from a session's scratch directory from outside the
  // daemon is counted out when that session's next write needs the room.
  for (const auto& e : fs::directory_iterator(temp + "/session-" + a)) fs::remove(e.path());
  Output fits = Run({"render", "query", a, "COPY (SELECT 1 AS a) TO '" + temp + "/session-" + a + "/fits.csv'"});
  ASSERT_EQ(fits.code, 0) << fits.out << fits.err;

  // Once every session of the run closes, its instance and all its files
  // go, and all the room is there again.
  for (const std::string& sid : {a, b, c}) {
    Output closed = Run({"render", "close", sid});
    EXPECT_EQ(closed.code, 0) << closed.out << closed.err;
  }
  const std::string d = OpenSession(), e = OpenSession(), f = OpenSession();
  ASSERT_FALSE(d.empty());
  Output again = Run({"--json", "render", "query", d, "SELECT current_setting('temp_directory') AS d"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  const std::string temp2 = Json::parse(again.out, nullptr, false)["data"]["rows"][0].value("d", "");
  ASSERT_NE(temp2, temp) << "the closed sessions' instance should be gone";
  EXPECT_GT(FillUntilRefused({d, e, f}, temp2, 20000), first * 3 / 4);
  for (const std::string& sid : {d, e, f}) Run({"render", "close", sid});
}

}  // namespace

// Statements whose parse, bind or plan takes memory or time that no DuckDB
// setting counts, sent by a hostile client through the command line, HTTP
// /query and MCP run_query: each ends with a catalogue error of the session
// query (its instance's worker bounded it, or DuckDB refused it first), the
// daemon goes on, and a session of another run answers after each.
class WorkerBoundCmd : public SessionSandboxCmd, public ::testing::WithParamInterface<std::string> {
 protected:
  struct Shape {
    std::string name;
    std::vector<std::string> statements;
  };
  static std::string ManyCTEs(int n) {
    std::string sql = "WITH c0 AS (SELECT 1 AS a)";
    for (int i = 1; i < n; ++i) sql += ", c" + std::to_string(i) + " AS (SELECT a FROM c" + std::to_string(i - 1) + ")";
    return sql + " SELECT * FROM c" + std::to_string(n - 1);
  }
  static std::vector<std::string> ViewChain(int n) {
    std::vector<std::string> out = {"CREATE TABLE v0 AS SELECT 1 AS a"};
    for (int i = 1; i <= n; ++i) {
      const std::string prev = "v" + std::to_string(i - 1);
      out.push_back("CREATE VIEW v" + std::to_string(i) + " AS SELECT x.a FROM " + prev + " x, " + prev + " y");
    }
    out.push_back("SELECT count(*) FROM v" + std::to_string(n));
    return out;
  }
  static std::vector<std::string> NestedMacro(int depth) {
    std::string call = "1";
    for (int i = 0; i < depth; ++i) call = "m4(" + call + ")";
    return {"CREATE MACRO m4(x) AS x + x + x + x", "SELECT " + call};
  }
  static std::string WideColumns(int columns) {
    std::string cols = "0 AS c0";
    for (int i = 1; i < columns; ++i) cols += ", " + std::to_string(i) + " AS c" + std::to_string(i);
    return cols;
  }
  static std::string Stars(int stars) {
    std::string select = "*";
    for (int i = 1; i < stars; ++i) select += ", *";
    return select;
  }
  static std::string DeepArithmetic(int items, int depth) {
    std::string item = "1";
    for (int i = 0; i < depth; ++i) item = "1+(" + item + ")";
    std::string sql = "SELECT " + item;
    for (int i = 1; i < items; ++i) sql += ", " + item;
    return sql;
  }
  // The shapes a path can send: MCP runs one read-only SELECT, so its view
  // chain and macro need statements it refuses; a command line's argument
  // holds at most 128 KiB, so its arithmetic has fewer items.
  static std::vector<Shape> Shapes(const std::string& path) {
    std::vector<Shape> out = {{"2,000 CTEs", {ManyCTEs(2000)}}};
    if (path != "mcp") {
      out.push_back({"a view chain to v25", ViewChain(25)});
      out.push_back({"macros 10 deep", NestedMacro(10)});
      out.push_back({"500 stars over 1,000 columns",
                     {"CREATE TABLE wide AS SELECT " + WideColumns(1000), "SELECT " + Stars(500) + " FROM wide"}});
    } else {
      out.push_back({"500 stars over 1,000 columns", {"SELECT " + Stars(500) + " FROM (SELECT " + WideColumns(1000) + ")"}});
    }
    out.push_back({"400-deep arithmetic", {DeepArithmetic(path == "cli" ? 60 : 160, 400)}});
    return out;
  }
  // A session of `run` with one DummyRenderer table.
  static lumetra::Result<std::string> SessionOf(const std::string& run) {
    auto client = lumetra::client::Client().QuarvClient("127.0.0.1", port_);
    if (!client.ok()) return client.error();
    ::quarv::InvokeRenderRequest req;
    req.mutable_content()->add_runs()->set_value(run);
    auto* rc = req.add_renderer_config();
    rc->set_renderer("DummyRenderer");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"schema": [{"name": "n", "type": "int"}], "content": [{"n": 1}]})", rc->mutable_config())
                    .ok());
    auto resp = client->InvokeRender(lumetra::Context::Background(), req);
    if (!resp.ok()) return resp.error();
    return resp->session_id();
  }
  // The code of a failed query on the command line, or "" when it ran.
  std::string CLICode(const std::string& session, const std::string& sql) {
    Output r = Run({"--json", "render", "query", session, sql});
    if (r.code == 0) return "";
    auto j = Json::parse(r.out, nullptr, false);
    return j.is_discarded() ? "unreadable: " + r.out + r.err : j["error"].value("message_code", "none: " + r.out);
  }
  std::string HTTPCode(const std::string& session, const std::string& sql) {
    if (token_.empty()) HTTPQuery(session, "SELECT 1");
    httplib::Client cli("127.0.0.1", http_port_);
    cli.set_read_timeout(600, 0);
    auto res = cli.Post(("/query?session_id=" + session).c_str(), {{"Authorization", "Bearer " + token_}}, sql,
                        "text/plain");
    if (!res) return "no answer: " + httplib::to_string(res.error());
    if (res->status == 200) return "";
    auto j = Json::parse(res->body, nullptr, false);
    return j.is_discarded() ? "unreadable: " + res->body : j["error"].value("message_code", "none: " + res->body);
  }
};

TEST_P(WorkerBoundCmd, CostlyShapesEndWithinTheirWorkerAndAnotherRunAnswers) {
  const std::string path = GetParam();
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  // The other run's session, in an instance (and a worker) of its own.
  auto other = SessionOf(*rendered_run_);
  ASSERT_TRUE(other.ok()) << lumetra::errors::TextOf(other.error());
  std::unique_ptr<lumetra::mcptest::MCPProcess> mcp;
  if (path == "mcp") {
    mcp = std::make_unique<lumetra::mcptest::MCPProcess>(QUVEX_BINARY, std::vector<std::string>{"mcp", "start"}, *env_,
                                                         Work(), dir_->Join("mcp-stderr"));
    Json init = mcp->Initialize();
    ASSERT_TRUE(init.contains("result")) << init.dump() << mcp->Stderr();
  }
  for (const auto& shape : Shapes(path)) {
    SCOPED_TRACE(path + ": " + shape.name);
    std::string code;
    if (path == "mcp") {
      // MCP renders the run itself; the other run is the first one here.
      Json r = mcp->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", shape.statements.front()}});
      ASSERT_TRUE(r["result"].value("isError", false)) << r.dump().substr(0, 2000);
      code = r.dump();
      EXPECT_THAT(code, HasSubstr("engine.render.session_query.")) << code.substr(0, 2000);
    } else {
      auto session = SessionSandboxCmd::TryOpenSession();
      ASSERT_TRUE(session.ok()) << lumetra::errors::TextOf(session.error());
      for (const auto& sql : shape.statements) {
        code = path == "cli" ? CLICode(*session, sql) : HTTPCode(*session, sql);
        if (!code.empty()) break;
      }
      EXPECT_TRUE(code.rfind("engine.render.session_query.", 0) == 0) << code.substr(0, 2000);
      Run({"render", "close", *session});
    }
    // The daemon is the one that started, and the other run's session
    // answers.
    EXPECT_EQ(DaemonPid(), daemon);
    EXPECT_EQ(::kill(daemon, 0), 0);
    const std::string other_session = path == "mcp" ? *SessionOf(*run_id_) : *other;
    Output alive = Run({"--json", "render", "query", other_session, "SELECT 41 + 1 AS answer"});
    EXPECT_EQ(alive.code, 0) << alive.out << alive.err;
    EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
    if (path == "mcp") {
      Run({"render", "close", other_session});
      // MCP's next call opens the run again after its worker ended.
      Json fine = mcp->CallTool("run_query", {{"run_id", *rendered_run_}, {"sql", "SELECT 41 + 1 AS answer"}});
      EXPECT_FALSE(fine["result"].value("isError", false)) << fine.dump();
    }
  }
  Run({"render", "close", *other});
}

INSTANTIATE_TEST_SUITE_P(EveryPath, WorkerBoundCmd, ::testing::Values("cli", "http", "mcp"));

// One session's costly statements hold up no other run's session: while a
// view chain to v25 is made on one run's session over HTTP, a session of
// another run answers on the command line, and only then does the chain
// end, with a catalogue error of the session query.
TEST_F(WorkerBoundCmd, AnotherRunsSessionAnswersWhileACostlyStatementRuns) {
  auto other = SessionOf(*rendered_run_);
  ASSERT_TRUE(other.ok()) << lumetra::errors::TextOf(other.error());
  auto session = SessionSandboxCmd::TryOpenSession();
  ASSERT_TRUE(session.ok()) << lumetra::errors::TextOf(session.error());
  // DuckDB binds each view as it is made: the chain grows costly before its
  // last statement, and its first failure ends it.
  const auto chain = ViewChain(25);
  ASSERT_EQ(HTTPCode(*session, chain.front()), "");
  std::atomic<bool> ended{false};
  std::string code;
  std::thread costly([&] {
    for (size_t i = 1; i < chain.size() && code.empty(); ++i) code = HTTPCode(*session, chain[i]);
    ended = true;
  });
  // The costly statement is under way once the daemon took it; the other
  // run's session answers while it has not ended.
  bool answered_before_the_end = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    Output alive = Run({"--json", "render", "query", *other, "SELECT 41 + 1 AS answer"});
    const bool still_running = !ended;
    EXPECT_EQ(alive.code, 0) << alive.out << alive.err;
    EXPECT_THAT(alive.out, HasSubstr(R"("rows":[{"answer":42}])"));
    if (alive.code == 0 && still_running) answered_before_the_end = true;
  }
  costly.join();
  EXPECT_TRUE(answered_before_the_end) << "the costly statement ended first: " << code;
  EXPECT_TRUE(code.rfind("engine.render.session_query.", 0) == 0) << code.substr(0, 2000);
  Run({"render", "close", *session});
  Run({"render", "close", *other});
}
