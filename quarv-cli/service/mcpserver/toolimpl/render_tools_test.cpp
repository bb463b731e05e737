// The render session operations against a fake engine behind a real gRPC
// connection whose queries run on a real DuckDB session: renderer outcome
// checks and the closing of sessions on failure, the published table
// schemas, the JVM guidance, and the 24 KiB fitting of outputs.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>
#include <mutex>

#include "quarv-cli/service/mcpserver/protocol/session_test_support.h"
#include "quarv-cli/service/mcpserver/protocol/transport.h"
#include "quarv-cli/service/mcpserver/insights/insights.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpserver::toolimpl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The rendered session's data: a real DuckDB schema.
class FakeEngine final : public quarvproto::UnimplementedQuarvServer {
 public:
  // Shares ownership of the session with the fixture, which opens and closes it; queries sent over
  // gRPC therefore see tables that a test creates directly on the same database.
  explicit FakeEngine(std::shared_ptr<query::testing::TestSession> db) : db_(std::move(db)) {}

  // Canned answers, copied whole into the response on each call. A test changes them between
  // calls, and the next open sees the change. They are read without the mutex in InvokeRender, so
  // they must not be written while a call is running.
  quarv::PrepareRenderResponse prepare;
  quarv::InvokeRenderResponse invoke;
  // Guards prepare_calls and closed, which the handlers change on gRPC threads.
  std::mutex mu;
  int prepare_calls = 0;
  // Session IDs exactly as the close requests carried them, in order of arrival. This shows both
  // how often a session was closed and whether its ID was trimmed first.
  std::vector<std::string> closed;

  Error PrepareRender(const Context&, const quarv::PrepareRenderRequest&, quarv::PrepareRenderResponse* resp) override {
    std::lock_guard lk(mu);
    ++prepare_calls;
    *resp = prepare;
    return nullptr;
  }
  Error InvokeRender(const Context&, const quarv::InvokeRenderRequest&, quarv::InvokeRenderResponse* resp) override {
    *resp = invoke;
    return nullptr;
  }
  quarv::RunDescription description;
  quarv::RunSummaryBundleResponse bundle;
  Error GetRunDescription(const Context&, const quarv::GetRunDescriptionRequest&, quarv::RunDescription* resp) override {
    *resp = description;
    return nullptr;
  }
  Error GetRunSummaryBundle(const Context&, const quarv::RunSummaryBundleRequest&,
                            quarv::RunSummaryBundleResponse* resp) override {
    *resp = bundle;
    return nullptr;
  }
  Error CloseRender(const Context&, const quarv::CloseRenderRequest& req, google::protobuf::Empty*) override {
    std::lock_guard lk(mu);
    closed.push_back(req.session_id());
    return nullptr;
  }
  // Runs the SQL on the real session and streams the Arrow IPC bytes back. The session ID of the
  // request is not looked at, so any ID reaches the same database; read_only is passed on and
  // decides how the statement is executed.
  Error Query(const quarv::QueryRequest& req, quarvproto::QueryServer& stream) override {
    auto t = query::Execute(Context::Background(), *db_->Database(), req.query_sql(), query::kFormatArrowStream,
                            query::ArrowIPCSettings{}, req.read_only());
    if (!t.ok()) return t.error();
    auto* bs = dynamic_cast<query::ByteStreamTableAccessor*>(t->get());
    auto r = bs->OpenReader();
    if (!r.ok()) return r.error();
    // The whole result is read into memory first, and its outcome is checked after both closes, so
    // a failed read still releases the reader and the accessor.
    auto all = query::testing::ReadAll(**r);
    (*r)->Close();
    (*t)->Close();
    if (!all.ok()) return all.error();
    // The description with the format goes out before any chunk, so the client knows the format
    // before the first bytes arrive.
    quarv::QueryResponse d;
    d.mutable_description()->set_format(quarv::ARROW_IPC_STREAM);
    if (Error err = stream.Send(d)) return err;
    // Splits the bytes into pieces of at most 4096, so a larger result makes the client join
    // several messages. A result of 10000 bytes goes out as 4096, 4096 and 1808; substr shortens
    // the last piece by itself.
    for (size_t off = 0; off < all->size(); off += 4096) {
      quarv::QueryResponse c;
      c.mutable_chunk()->set_format(quarv::ARROW_IPC_STREAM);
      c.mutable_chunk()->mutable_binary_chunk()->set_bytes(all->substr(off, 4096));
      if (Error err = stream.Send(c)) return err;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<query::testing::TestSession> db_;
};

// Gives each test its own database, fake engine, gRPC server and client, with a default answer
// that opens successfully. Tests then alter the fake's canned answers to reach the case they need.
class RenderSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::TestSession::Open("s1");
    ASSERT_NE(db_, nullptr);
    auto ctx = Context::Background();
    // b_table is created before a_table so that sorted output cannot come from creation order.
    // h_table exists in the database but is not in the manifest below, so it must not show up
    // among the published schemas.
    for (const char* sql : {"CREATE TABLE b_table (x INTEGER)", "CREATE TABLE a_table (y VARCHAR, z DOUBLE)",
                            "CREATE TABLE h_table (secret INTEGER)"}) {
      ASSERT_EQ(db_->Database()->Conn()->Exec(ctx, sql), nullptr) << sql;
    }
    fake_ = std::make_shared<FakeEngine>(db_);
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written here during BuildAndStart,
    // which is why the client channel can be made only after that call.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service_ = quarvproto::RegisterQuarvServer(builder, fake_);
    grpc_ = builder.BuildAndStart();
    engine_ = std::make_shared<const quarvproto::QuarvClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));

    // Four renderers, all successful, publishing a_table and b_table.
    for (int i = 0; i < 4; ++i) {
      auto* r = fake_->prepare.add_renderers();
      r->set_renderer("R");
      // Renderer 3 alone has an ID, which gives both label forms in error texts: "R[3=I]" with an
      // ID and "R[1]" without one.
      if (i == 3) r->mutable_id()->set_value("I");
      fake_->invoke.add_invocation_statuses()->mutable_success();
    }
    // The blanks around the ID are deliberate: results are expected to return it unchanged as " s1
    // ", while the close request is expected to carry the trimmed "s1".
    fake_->invoke.set_session_id(" s1 ");
    for (const char* t : {"b_table", "a_table"}) fake_->invoke.mutable_manifest()->add_entry()->set_table_name(t);
  }
  // The server goes first: Shutdown waits for running handlers, so no Query handler is still using
  // the database when it closes.
  void TearDown() override {
    grpc_->Shutdown();
    db_->Close();
  }

  // One generate_ai_insights call (source sharing acknowledged) in a new
  // MCP session over the fake engine.
  Json CallInsights(const std::string& run_id) {
    // Server, tool and session are local, so every call starts a fresh MCP session, while the fake
    // engine keeps its answers and its list of closed sessions from one call to the next.
    mcpproto::Server server({"s", "1"}, {});
    ToolDependencies deps;
    deps.Engine = engine_;
    GenerateAIInsightsTool tool;
    tool.SourceSharingAcknowledged = true;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns Json.
    EXPECT_EQ(tool.Register(server, deps), nullptr);
    mcpproto::testsession::Session s(server);
    s.Initialize();
    return s.Request(1, "tools/call", Json{{"name", "generate_ai_insights"}, {"arguments", {{"run_id", run_id}}}});
  }

  // Members are destroyed in reverse order: the client, then the server, then the service and the
  // fake behind it, and the database last. The service must stay alive as long as the server it is
  // registered with, so keep service_ above grpc_.
  std::shared_ptr<query::testing::TestSession> db_;
  std::shared_ptr<FakeEngine> fake_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::shared_ptr<const quarvproto::QuarvClient> engine_;
};

// Every outcome other than success for all four renderers must fail the open with a precise text
// and close the session that the engine had already created.
TEST_F(RenderSessions, RendererOutcomesFailTheOpenAndCloseTheSession) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the good answer in place, so a case states nothing but its difference
    // from success.
    std::function<void(quarv::InvokeRenderResponse&)> change;
    std::string want;
  };
  // In "error_among_pending" renderer 3 is pending and renderer 1 failed, and the text names the
  // failure alone. "count" drops one of four statuses, giving 3 against 4 renderers. "unknown"
  // keeps four entries but leaves the one at index 2 without any status set, so the count check
  // passes and the status check has to catch it.
  const std::vector<Case> cases = {
      {"pending", [](auto& r) { r.mutable_invocation_statuses(3)->mutable_pending(); },
       "render remained pending: R[3=I]"},
      {"error_among_pending",
       [](auto& r) {
         r.mutable_invocation_statuses(3)->mutable_pending();
         r.mutable_invocation_statuses(1)->mutable_error()->set_message("broke");
       },
       "render failed: R[1] broke"},
      {"count", [](auto& r) { r.mutable_invocation_statuses()->RemoveLast(); },
       "render returned 3 invocation statuses for 4 renderers"},
      {"unknown", [](auto& r) { r.mutable_invocation_statuses(2)->clear_status(); },
       "render returned an unknown status for renderer 2"},
  };
  const quarv::InvokeRenderResponse good = fake_->invoke;
  for (const auto& c : cases) {
    // Restores the answer first; otherwise the changes of earlier cases would add up, and the list
    // of closed IDs would hold their sessions too.
    fake_->invoke = good;
    c.change(fake_->invoke);
    fake_->closed.clear();
    auto opened = openRenderSession(Context::Background(), *engine_, "run", nullptr);
    ASSERT_NE(opened.err, nullptr) << c.name;
    EXPECT_EQ(opened.err->Text(), c.want) << c.name;
    // Comparing the whole list proves exactly one close, sent with the trimmed ID.
    EXPECT_EQ(fake_->closed, std::vector<std::string>{"s1"}) << c.name;
  }

  // An ID of nothing but blanks names no session, so the open fails and no close request may be
  // sent.
  fake_->invoke = good;
  fake_->invoke.set_session_id("  ");
  fake_->closed.clear();
  auto blank = openRenderSession(Context::Background(), *engine_, "run", nullptr);
  ASSERT_NE(blank.err, nullptr);
  EXPECT_EQ(blank.err->Text(), "invoke render returned no session ID");
  EXPECT_TRUE(fake_->closed.empty());
}

TEST_F(RenderSessions, PublishedTablesWithDataSourcesAndGuidance) {
  // Entries are added out of order on purpose: v2 before v1, and source "z" before "a". The
  // expected list is sorted by visualization ID and then by data source. The pointer is used again
  // further down; protobuf keeps pointers to repeated messages valid when more are added.
  auto* vis = fake_->invoke.mutable_visualization_resolved_tables()->add_entries();
  vis->mutable_id()->set_value("v2");
  (*vis->mutable_tables())["d"].add_values("a_table");
  auto* vis1 = fake_->invoke.mutable_visualization_resolved_tables()->add_entries();
  vis1->mutable_id()->set_value("v1");
  (*vis1->mutable_tables())["z"].add_values("a_table");
  (*vis1->mutable_tables())["a"].add_values("a_table");
  (*vis1->mutable_tables())["a"].add_values("");
  // Source "a" resolves to a_table and to an empty name. The empty one is expected to be skipped,
  // so "a" appears once and does not fail as a missing table.
  auto opened = openRenderSessionResult(Context::Background(), *engine_, "run", nullptr);
  // The streamed text is evaluated only when the assertion fails, so a null err is not
  // dereferenced on success.
  ASSERT_EQ(opened.err, nullptr) << opened.err->Text();
  const Json& r = opened.result;
  EXPECT_EQ(r["session_id"], " s1 ");
  EXPECT_FALSE(r.contains("guidance"));
  // The manifest and the resolved tables are folded into table_schemas and are not repeated in the
  // result. b_table, which no source refers to, still gets an empty source list.
  EXPECT_FALSE(r.contains("manifest"));
  EXPECT_FALSE(r.contains("visualization_resolved_tables"));
  EXPECT_EQ(r["table_schemas"], Json::parse(R"([
    {"columns":{"y":"VARCHAR","z":"DOUBLE"},"name":"a_table","visualization_data_sources":[
      {"data_source":"a","visualization_id":"v1"},{"data_source":"z","visualization_id":"v1"},
      {"data_source":"d","visualization_id":"v2"}]},
    {"columns":{"x":"INTEGER"},"name":"b_table","visualization_data_sources":[]}])"));
  // Keys of the generic map in sorted order, as the encoder would write them.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A successful open leaves the session running for the caller, who then has to close it.
  EXPECT_TRUE(fake_->closed.empty());

  // JVM data adds the guidance line.
  fake_->invoke.mutable_manifest()->mutable_entry(0)->mutable_renderer_id()->set_value("jfr_recordings");
  // The renderer ID of the first manifest entry is all that changed since the previous open, so it
  // alone brings in the guidance.
  auto jvm = openRenderSessionResult(Context::Background(), *engine_, "run", nullptr);
  ASSERT_EQ(jvm.err, nullptr);
  EXPECT_EQ(jvm.result["guidance"],
            "This run contains JVM data. Read the MCP resource quvex://instructions/jvm-guidance before interpreting "
            "it.");

  // A data source resolving to a table the schema lacks fails and closes.
  (*vis->mutable_tables())["gone"].add_values("missing_table");
  auto bad = openRenderSessionResult(Context::Background(), *engine_, "run", nullptr);
  ASSERT_NE(bad.err, nullptr);
  EXPECT_EQ(bad.err->Text(),
            "visualization \"v2\" data source \"gone\" resolved to table \"missing_table\", which is absent from the "
            "active schema");
  // The two earlier opens closed nothing, so this single entry belongs to the failed one.
  EXPECT_EQ(fake_->closed, std::vector<std::string>{"s1"});
}

// A run ID of blanks and tabs counts as missing. The failure comes back as a tool result with
// isError set, and it must be found before the first request to the engine.
TEST_F(RenderSessions, BlankRunIDReachesNoEngineCall) {
  mcpproto::Server server({"s", "1"}, {});
  ToolDependencies deps;
  deps.Engine = engine_;
  ASSERT_EQ(OpenRenderSessionTool().Register(server, deps), nullptr);
  mcpproto::testsession::Session s(server);
  s.Initialize();
  Json r = s.Request(1, "tools/call", Json{{"name", "open_render_session"}, {"arguments", {{"run_id", " \t "}}}});
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  EXPECT_EQ(r["result"]["structuredContent"]["error"]["message"], "run_id is required");
  EXPECT_EQ(fake_->prepare_calls, 0);
}

TEST_F(RenderSessions, InsightsTakeTheFirstRunDetailsAndCloseTheSessionWhenTooLarge) {
  fake_->description.mutable_metadata()->set_recipe_name("code_hotspots");
  // Appends in call order, which matters here: index 0 is "other" and index 1 is the first
  // "run_details", the one that later steps overwrite through mutable_payloads(1).
  auto add = [&](const std::string& name, const std::string& content) {
    auto* p = fake_->bundle.add_payloads();
    p->set_name(name);
    p->set_prompt_fragment("about " + name);
    p->set_payload(content);
  };
  add("other", "{}");
  add("run_details", R"({"first":true})");
  add("run_details", R"({"second":true})");

  Json ok = CallInsights(" 00000000000a ")["result"];
  ASSERT_FALSE(ok.contains("isError")) << ok.dump();
  const Json& out = ok["structuredContent"];
  // The run ID was passed with blanks around it and comes back trimmed. Of the three payloads just
  // one is returned: "other" is left out, and so is the second "run_details".
  EXPECT_EQ(out["run_id"], "00000000000a");
  EXPECT_EQ(out["payloads"], Json::parse(R"([{"name":"run_details","prompt_fragment":"about run_details",
      "content":"{\"first\":true}"}])"));
  EXPECT_EQ(out["render_session"]["session_id"], " s1 ");
  EXPECT_TRUE(fake_->closed.empty());

  // Run details too large for the budget even without table schemas.
  fake_->bundle.mutable_payloads(1)->set_payload(std::string(30000, 'x'));
  // The payload alone has 30000 bytes against a limit of 24576, so emptying the table schemas
  // cannot make the result fit.
  Json big = CallInsights(" 00000000000a ")["result"];
  EXPECT_TRUE(big["isError"].get<bool>());
  EXPECT_EQ(big["structuredContent"]["payloads"], Json::array());
  // The caller gets no session ID here and could not close the session, so the tool has to close
  // it, as the list of closed IDs confirms.
  EXPECT_FALSE(big["structuredContent"].contains("render_session"));
  EXPECT_THAT(big["structuredContent"]["error"]["message"].get<std::string>(),
              StartsWith("AI Insights run details exceed maximum response size: serialized response is "));
  EXPECT_EQ(fake_->closed, std::vector<std::string>{"s1"});

  // A render that fails after the open: failure form of the session.
  fake_->bundle.mutable_payloads(1)->set_payload("{}");
  // Drops the "s1" recorded by the oversized call, so the check at the end counts this call alone.
  fake_->closed.clear();
  fake_->invoke.mutable_invocation_statuses(3)->mutable_pending();
  Json pending = CallInsights(" 00000000000a ")["result"];
  EXPECT_TRUE(pending["isError"].get<bool>());
  EXPECT_EQ(pending["structuredContent"]["payloads"], Json::array());
  EXPECT_EQ(pending["structuredContent"]["render_session"]["error"]["message"], "render remained pending: R[3=I]");
  // All four statuses are reported so that the caller can see which renderer held up the render.
  // The session ID is left out because that session is already closed.
  EXPECT_EQ(pending["structuredContent"]["render_session"]["invocation_statuses"].size(), 4u);
  EXPECT_FALSE(pending["structuredContent"]["render_session"].contains("session_id"));
  EXPECT_EQ(fake_->closed, std::vector<std::string>{"s1"});
}

// The guidance is measured with the session: a schema list that fits on its
// own loses its column maps next to a long recipe guide.
TEST_F(RenderSessions, TheRecipeGuideCountsAgainstTheBudgetOfTheInsightsResult) {
  // Numbering from 1000 to 1599 gives all names the same length. In compact JSON a column such as
  // "column_1000":"VARCHAR", takes 24 bytes, so 600 of them take about 14400: below the limit of
  // 24576 alone, but with too little room left for a long guide.
  std::string ddl = "CREATE TABLE wide_table (";
  for (int i = 0; i < 600; ++i) ddl += (i ? ", column_" : "column_") + std::to_string(1000 + i) + " VARCHAR";
  ASSERT_EQ(db_->Database()->Conn()->Exec(Context::Background(), ddl + ")"), nullptr);
  fake_->invoke.mutable_manifest()->add_entry()->set_table_name("wide_table");

  // First opens the session without the insights tool to show that all 600 columns fit when
  // nothing else shares the budget.
  auto alone = openRenderSessionResult(Context::Background(), *engine_, "run", nullptr);
  ASSERT_EQ(alone.err, nullptr) << alone.err->Text();
  EXPECT_FALSE(alone.result.contains("table_schemas_query"));
  ASSERT_EQ(alone.result["table_schemas"].size(), 3u);
  EXPECT_EQ(alone.result["table_schemas"][2]["columns"].size(), 600u);
  const size_t schemas = encodedSize(alone.result);
  ASSERT_LT(schemas, kRenderSessionResponseLimit);

  // The recipe name selects the guide that is appended to the guidance.
  fake_->description.mutable_metadata()->set_recipe_name("memory_access");
  auto* p = fake_->bundle.add_payloads();
  p->set_name("run_details");
  p->set_prompt_fragment("about the run");
  p->set_payload("{}");
  fake_->closed.clear();
  Json r = CallInsights("00000000000a")["result"];
  ASSERT_FALSE(r.contains("isError")) << r.dump().substr(0, 2000);
  const Json& out = r["structuredContent"];
  const std::string guide = insights::recipeQueryGuides().at("memory_access");
  EXPECT_EQ(out["guidance"], insights::analysisGuide() + "\n\n" + insights::commonRunQueryGuidance() + "\n\n" + guide);
  // Confirms the premise of the test: session and guidance together pass the limit. If the guide
  // texts were shortened, this would fail and show that the test no longer covers the case.
  EXPECT_GT(schemas + encodedSize(out["guidance"]), kRenderSessionResponseLimit);
  EXPECT_TRUE(out["render_session"].contains("table_schemas_query"));
  ASSERT_EQ(out["render_session"]["table_schemas"].size(), 3u);
  // Table names stay in the list; the column maps are emptied for all three tables, including the
  // two small ones.
  for (const auto& t : out["render_session"]["table_schemas"]) EXPECT_EQ(t["columns"], Json::object()) << t["name"];
  EXPECT_LE(encodedSize(out), kRenderSessionResponseLimit);
  EXPECT_TRUE(fake_->closed.empty());  // the client keeps the session
}

// The queries handed to the client when the column maps do not fit pass
// the session's statement check and answer from the session's own tables
// alone: the paged column query with the published names, the name query
// when not even those fit. A table name with quotes of both kinds stays one
// name.
TEST_F(RenderSessions, FallbackSchemaQueriesRunOnTheSessionAndListOnlyItsTables) {
  auto ctx = Context::Background();
  // A single quote ends an SQL text literal and a double quote ends a quoted identifier unless it
  // is doubled. This name, it's "q", holds both, so a query that escapes just one kind would
  // break.
  ASSERT_EQ(db_->Database()->Conn()->Exec(ctx, "CREATE TABLE \"it's \"\"q\"\"\" (w BIGINT)"), nullptr);
  // Column maps that take the output past the budget, a session part that
  // fits once they are emptied.
  Json columns = Json::object();
  // These columns do not exist in the real tables. Rows that show y, z, x and w therefore prove
  // that the answer was read from the session and not from this list. Each map takes about 9 KB,
  // so three of them exceed the limit together with the padding.
  for (int c = 0; c < 400; ++c) columns["column_" + std::to_string(c)] = "INTEGER";
  Json out = Json::object();
  // Half the limit, 12288 bytes, stays in the output after the maps are emptied and still leaves
  // room for the names and the query.
  out["connection_string"] = std::string(kRenderSessionResponseLimit / 2, 'p');
  out["table_schemas"] = Json::array();
  for (const char* t : {"b_table", "a_table", "it's \"q\""}) {
    out["table_schemas"].push_back(Json{{"columns", columns}, {"name", t}, {"visualization_data_sources", Json::array()}});
  }
  Json outer = Json::object();
  outer["render_session"] = out;
  ASSERT_GT(encodedSize(outer), kRenderSessionResponseLimit);
  ASSERT_EQ(fitRenderTableSchemas(outer, Json::json_pointer("/render_session")), nullptr);
  ASSERT_EQ(outer["render_session"]["table_schemas"].size(), 3u);
  const std::string paged = outer["render_session"]["table_schemas_query"];
  // Runs the generated text unchanged through the same function that serves client queries.
  // h_table must be absent, because the query covers the listed tables alone.
  auto rows = queryRenderSession(ctx, *engine_, "s1", paged);
  ASSERT_TRUE(rows.ok()) << rows.error()->Text() << "\n" << paged;
  EXPECT_EQ(rows->rows, Json::parse(R"([["a_table","y","VARCHAR"],["a_table","z","DOUBLE"],["b_table","x","INTEGER"],)"
                                     R"(["it's \"q\"","w","BIGINT"]])"));

  // The same text that fitRenderTableSchemas hands out when the names do not fit. SHOW TABLES
  // reads the whole session, so h_table does appear here, unlike in the paged query.
  const std::string by_name = "SELECT name AS table_name\nFROM (SHOW TABLES)\nORDER BY table_name\nLIMIT 50 OFFSET 0";
  auto names = queryRenderSession(ctx, *engine_, "s1", by_name);
  ASSERT_TRUE(names.ok()) << names.error()->Text();
  EXPECT_EQ(names->rows, Json::parse(R"([["a_table"],["b_table"],["h_table"],["it's \"q\""]])"));
}

// A session result of `tables` tables with `columns` columns each, padded
// by `pad` bytes of connection string.
Json SessionResult(int tables, int columns, size_t pad) {
  Json r = Json::object();
  // The letter needs no escaping in JSON, so each byte of pad adds exactly one byte to the encoded
  // size. The tests rely on this to hit the limit to the byte.
  r["connection_string"] = std::string(pad, 'p');
  r["invocation_statuses"] = Json::array();
  r["session_id"] = "s";
  Json list = Json::array();
  for (int t = 0; t < tables; ++t) {
    Json cols = Json::object();
    for (int c = 0; c < columns; ++c) cols["column_" + std::to_string(c)] = "BIGINT";
    list.push_back(Json{{"columns", cols}, {"name", "table_" + std::to_string(t)}, {"visualization_data_sources", Json::array()}});
  }
  r["table_schemas"] = list;
  return r;
}

// Goes through the steps of the fitting in order: unchanged at the limit, column maps emptied
// above it, then no table list at all, and finally an error.
TEST(FitRenderTableSchemas, KeepsThinsEmptiesOrFailsAtTheBudget) {
  const Json base = SessionResult(10, 20, 0);
  const size_t base_size = encodedSize(base);
  ASSERT_LT(base_size, kRenderSessionResponseLimit);

  // Fills the gap to the limit exactly. If the base took 6000 bytes, the padding would be 18576
  // and the total 24576.
  Json exact = SessionResult(10, 20, kRenderSessionResponseLimit - base_size);
  ASSERT_EQ(encodedSize(exact), kRenderSessionResponseLimit);
  const Json before = exact;
  EXPECT_EQ(fitRenderTableSchemas(exact, Json::json_pointer("")), nullptr);
  // The limit is inclusive: an output of exactly that size is left as it was, with no query added.
  EXPECT_EQ(exact, before);

  Json over = SessionResult(10, 20, kRenderSessionResponseLimit - base_size + 1);
  EXPECT_EQ(fitRenderTableSchemas(over, Json::json_pointer("")), nullptr);
  ASSERT_EQ(over["table_schemas"].size(), 10u);
  // One byte too many empties the maps of all ten tables, not just as many as would be needed to
  // fit.
  for (const auto& t : over["table_schemas"]) EXPECT_EQ(t["columns"], Json::object());
  EXPECT_EQ(over["table_schemas"][3]["name"], "table_3");
  const std::string paged = over["table_schemas_query"];
  EXPECT_THAT(paged, StartsWith("SELECT table_name, column_name, data_type\nFROM ("));
  EXPECT_THAT(paged, HasSubstr("FROM (DESCRIBE \"table_3\")"));
  // Ordering by table and column position gives the pages a fixed order; without it, LIMIT and
  // OFFSET could repeat or skip rows between pages.
  EXPECT_THAT(paged, EndsWith("\nORDER BY table_name, cid\nLIMIT 50 OFFSET 0"));
  EXPECT_THAT(paged, Not(HasSubstr("duckdb_columns")));
  EXPECT_LE(encodedSize(over), kRenderSessionResponseLimit);

  // Even the names do not fit: an empty list with the query.
  Json names = SessionResult(2000, 1, 0);
  // Even with an empty column map an entry takes more than 60 bytes, so 2000 tables need over
  // 120000 bytes and the names cannot stay either.
  EXPECT_EQ(fitRenderTableSchemas(names, Json::json_pointer("")), nullptr);
  EXPECT_EQ(names["table_schemas"], Json::array());
  EXPECT_EQ(names["table_schemas_query"], "SELECT name AS table_name\nFROM (SHOW TABLES)\nORDER BY table_name\nLIMIT 50 OFFSET 0");

  // Too large without any table: the size error.
  Json huge = SessionResult(1, 1, 30000);
  Error err = fitRenderTableSchemas(huge, Json::json_pointer(""));
  // The expected size is measured after the call, so the text must report the size of the output
  // as the call left it.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "serialized response is " + std::to_string(encodedSize(huge)) + " bytes, maximum is 24576 bytes");

  // Inside a larger output, the whole output is measured.
  Json outer = Json::object();
  // The empty text is set first so that the key, quotes and comma are already counted. Filling in
  // n letters then adds exactly n bytes, which puts the whole output one byte over the limit
  // although the session part alone is far below it.
  outer["guidance"] = "";
  outer["render_session"] = SessionResult(3, 20, 0);
  outer["guidance"] = std::string(kRenderSessionResponseLimit + 1 - encodedSize(outer), 'g');
  ASSERT_EQ(encodedSize(outer), kRenderSessionResponseLimit + 1);
  // The pointer says where the table schemas are; the size is taken from the whole document.
  EXPECT_EQ(fitRenderTableSchemas(outer, Json::json_pointer("/render_session")), nullptr);
  EXPECT_TRUE(outer["render_session"].contains("table_schemas_query"));
}

TEST(RunQueryRows, TheBudgetCountsBracketsAndCommasAndStopsAtTheFirstRowPast) {
  auto db = query::testing::TestSession::Open("rows");
  ASSERT_NE(db, nullptr);
  auto t = query::Execute(Context::Background(), *db->Database(),
                          "SELECT i, 'r' || i::VARCHAR AS s FROM range(5000) t(i) ORDER BY i",
                          query::kFormatArrowStream, query::ArrowIPCSettings{}, true);
  ASSERT_TRUE(t.ok());
  auto r = dynamic_cast<query::ByteStreamTableAccessor*>(t->get())->OpenReader();
  ASSERT_TRUE(r.ok());
  auto bytes = query::testing::ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  ASSERT_TRUE(bytes.ok());

  auto all = runQueryRowsFromArrowIPC(*bytes, kRunQueryLimit);
  ASSERT_TRUE(all.ok()) << all.error()->Text();
  ASSERT_EQ(all->size(), 5000u);  // several record batches
  EXPECT_EQ((*all)[4999], Json::array({4999, "r4999"}));
  // The exact size of the encoded rows, including outer brackets and separating commas. Two rows
  // [[0,"r0"],[1,"r1"]] take 8 + 8 for the rows, 1 for the comma and 2 for the brackets, 19 in
  // all. A limit of that size passes and one byte less fails, which would not hold if brackets or
  // commas were left out of the count.
  const size_t size = mcpproto::Encode(*all).size();
  EXPECT_TRUE(runQueryRowsFromArrowIPC(*bytes, size).ok());
  auto short_by_one = runQueryRowsFromArrowIPC(*bytes, size - 1);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_TRUE(errors::Is(short_by_one.error(), errRunQueryRowsTooLarge()));

  // Bytes that are no Arrow stream give an error and not an empty list of rows.
  auto garbage = runQueryRowsFromArrowIPC("not arrow", kRunQueryLimit);
  EXPECT_FALSE(garbage.ok());
  db->Close();

  // Without a cause the text ends after the advice; with one, the cause follows after a colon.
  EXPECT_EQ(runQueryResultTooLargeError(nullptr)->Text(),
            "query result exceeds the query limit (1 MiB); use aggregation, filters, or LIMIT to reduce the result");
  EXPECT_EQ(runQueryResultTooLargeError(errRunQueryRowsTooLarge())->Text(),
            "query result exceeds the query limit (1 MiB); use aggregation, filters, or LIMIT to reduce the result: "
            "serialized response exceeds the size limit while decoding rows");
}


// The JSON form of a value as read by the npm apache-arrow reader (the
// script's normalisation: 64-bit integers as digits, non-finite numbers as
// their JavaScript text), mapped by the query tool's rules.
Json MappedFromArrowJS(const nlohmann::json& v) {
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    // The JavaScript names of non-finite numbers become the query tool's spelling. A text cell
    // with the same content would be mapped too, so the test data must not contain such texts.
    if (t == "NaN") return "NaN";
    if (t == "Infinity") return "+Inf";
    if (t == "-Infinity") return "-Inf";
    // Accepts whole numbers sent as digits. Ordinary text such as "a<b" fails the first test and
    // is returned unchanged. The cast is needed because isdigit is undefined for negative char
    // values.
    if (!t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-') &&
        t.find_first_not_of("-0123456789") == std::string::npos) {
      const long double x = std::stold(t);
      // The bounds are 2^53 - 1 on either side, the range in which JavaScript numbers hold every
      // integer exactly. "9007199254740991" becomes a number, while "9007199254740992" stays text.
      if (x >= -9007199254740991.0L && x <= 9007199254740991.0L) return std::stoll(t);
    }
    return t;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(MappedFromArrowJS(x));
    return a;
  }
  if (v.is_object()) {
    // Passing the fields through a std::map puts them back in ascending key order, so a struct
    // built as b, a comes out as a, b.
    std::map<std::string, Json> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = MappedFromArrowJS(*it);
    Json o = Json::object();
    for (auto& [k, x] : sorted) o[k] = std::move(x);
    return o;
  }
  // Finite numbers, booleans and null need no mapping; they go through their text form to get from
  // nlohmann::json to Json.
  return Json::parse(v.dump());
}

TEST(RunQueryRows, ValuesEqualTheApacheArrowReadingOfTheSameBytes) {
  auto db = query::testing::TestSession::Open("js");
  ASSERT_NE(db, nullptr);
  // The integers lie on both sides of the limit for exact JavaScript numbers. The other columns
  // cover NaN and both infinities, empty text, an empty list, and NULL as a whole cell, inside a
  // list and inside a struct.
  const char* sql = R"SQL(
    SELECT * FROM (VALUES
      (9007199254740992::BIGINT, 'NaN'::DOUBLE, 'a<b', true, [1, 2]::INTEGER[], {'b': 'x', 'a': 1}),
      (9007199254740991::BIGINT, 'inf'::DOUBLE, '', false, []::INTEGER[], {'b': NULL, 'a': 2}),
      ((-9007199254740992)::BIGINT, '-inf'::DOUBLE, NULL, NULL, NULL, NULL),
      (-5::BIGINT, 2.25::DOUBLE, 'z', true, [NULL, 3]::INTEGER[], {'b': 'y', 'a': -1})
    ) t(i, d, s, b, l, st))SQL";
  auto t = query::Execute(Context::Background(), *db->Database(), sql, query::kFormatArrowStream,
                          query::ArrowIPCSettings{}, true);
  ASSERT_TRUE(t.ok()) << t.error()->Text();
  auto r = dynamic_cast<query::ByteStreamTableAccessor*>(t->get())->OpenReader();
  ASSERT_TRUE(r.ok());
  auto bytes = query::testing::ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  // The bytes were copied out of the reader, so both decoders can work after the database is
  // closed.
  db->Close();
  ASSERT_TRUE(bytes.ok());

  auto ours = runQueryRowsFromArrowIPC(*bytes, kRunQueryLimit);
  ASSERT_TRUE(ours.ok()) << ours.error()->Text();
  nlohmann::json js = query::testing::ReadWithArrowJS(*bytes);
  ASSERT_FALSE(js.contains("error")) << js.dump();
  // Must hold before the loop, which uses the row index for both results.
  ASSERT_EQ(js["values"].size(), ours->size());
  const std::vector<std::string> cols = {"i", "d", "s", "b", "l", "st"};
  for (size_t row = 0; row < ours->size(); ++row) {
    for (size_t c = 0; c < cols.size(); ++c) {
      // Our rows are addressed by position and those of the JavaScript reader by column name, so
      // cols has to follow the column order of the query.
      EXPECT_EQ((*ours)[row][c], MappedFromArrowJS(js["values"][row][cols[c]])) << "row " << row << " " << cols[c];
    }
  }
  // Written out by hand so that these values do not depend on MappedFromArrowJS: beyond the limit
  // they are text, and exactly on it a number.
  EXPECT_EQ((*ours)[0][0], "9007199254740992");
  EXPECT_EQ((*ours)[1][0], 9007199254740991);
  EXPECT_EQ((*ours)[2][0], "-9007199254740992");
}


// Requests from the server to the client within a tool call: the answer
// reaches the tool; an error answer and an input that ends unanswered are
// errors, and the session still ends.
TEST(ClientRequests, AnswersErrorsAndAnEndedInputReachTheTool) {
  mcpproto::Server server({"s", "1"}, {});
  mcpproto::ToolDefinition def;
  def.name = "ask";
  def.input_schema = Json{{"type", "object"}};
  def.output_schema = Json{{"type", "object"}};
  ASSERT_EQ(server.AddTool(def,
                           [](const Context& ctx, const mcpproto::CallToolRequest& req) {
                             // The handler waits here while the client's answer comes in over the
                             // same session, so the server has to keep reading input during a tool
                             // call.
                             auto answer = req.request_client(ctx, "elicitation/create", Json{{"mode", "form"}});
                             mcpproto::ToolResponse r;
                             // The error is returned as ordinary output so that the test can
                             // compare its text.
                             if (!answer.ok()) r.output = Json{{"error", answer.error()->Text()}};
                             else r.output = Json{{"answer", *answer}};
                             return r;
                           }),
            nullptr);
  mcpproto::testsession::Session s(server);
  s.Initialize();
  // Makes one full exchange: sends the tool call, reads the request that the server sends back,
  // lets reply answer it and then reads the tool's result. The reply has to be sent before the
  // second read, because the tool does not finish without it.
  auto call = [&](int id, const std::function<void(const Json&)>& reply) {
    s.Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "ask"}}}});
    Json asked = s.Read();
    EXPECT_EQ(asked["method"], "elicitation/create") << asked.dump();
    EXPECT_EQ(asked["params"], Json({{"mode", "form"}}));
    reply(asked);
    return reply ? s.Read() : Json();
  };
  Json ok = call(1, [&](const Json& m) {
    // Answers with the ID of the server's own request, not that of the tool call; this is how the
    // answer finds the waiting tool.
    s.Send(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"action", "accept"}}}});
  });
  EXPECT_EQ(ok["id"], 1);
  EXPECT_EQ(ok["result"]["structuredContent"], Json({{"answer", {{"action", "accept"}}}}));
  Json refused = call(2, [&](const Json& m) {
    s.Send(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", "nope"}}}});
  });
  EXPECT_EQ(refused["result"]["structuredContent"],
            Json({{"error", "the client answered elicitation/create with an error: nope"}}));
  // Unanswered: the input ends, the tool gets its error and the call is
  // still answered before the session ends.
  s.Send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", "ask"}}}});
  // Reading the request before closing the input makes sure that the tool is already waiting when
  // the input ends.
  EXPECT_EQ(s.Read()["method"], "elicitation/create");
  s.CloseInput();
  Json last = s.Read();
  EXPECT_EQ(last["result"]["structuredContent"], Json({{"error", "the client did not answer elicitation/create"}}));
}

// Root saving the acknowledgement in another user's configuration folder
// follows no link that user planted on the way, and gives what it makes to
// the user.
TEST(SourceSharingMarker, RootInAUsersFolderTakesNoLinkOfTheUser) {
  // Changing the owner of files to another user needs root, so the test is skipped for everyone
  // else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's folder";
  constexpr uid_t kUser = 65534;
  testsupport::TempDir tmp("lumetra-ack");
  // Lets users other than the owner pass through to the folders inside.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string link;  // relative to the user's folder; empty: none
  };
  // The link sits one level deeper in each case after the first: at the configuration folder, at
  // the marker folder and at the marker itself. The first case has no link and shows that saving
  // works at all.
  for (const Case& c : {Case{"none", ""}, Case{"config folder", "quvexd"},
                        Case{"marker folder", "quvexd/mcp-acknowledgments"},
                        Case{"marker", "quvexd/mcp-acknowledgments/source-code-sharing"}}) {
    SCOPED_TRACE(c.name);
    const std::string user = tmp / (std::string("user-") + c.name);
    const std::string root_only = tmp / (std::string("root-") + c.name);
    // The target of the planted links. It starts empty, so anything written through a link can be
    // found by looking for content here.
    ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
    for (const std::string folder : {"quvexd", "quvexd/mcp-acknowledgments"}) {
      // Makes real folders down to the level where the link goes. For "marker folder" quvexd is
      // created and the loop stops before the second folder, leaving that name free for the link.
      // With an empty link both folders are made.
      if (folder == c.link) break;
      const std::string at = user + "/" + folder;
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
      ASSERT_EQ(::chown(at.c_str(), kUser, kUser), 0);
    }
    if (!c.link.empty()) {
      const std::string at = user + "/" + c.link;
      // A link in place of the marker points to a file that does not exist, so opening it for
      // creation through the link would make "planted" in the root-only folder. The folder links
      // point to the root-only folder itself.
      const std::string to = c.link.ends_with("sharing") ? root_only + "/planted" : root_only;
      ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
      // lchown changes the link itself; chown would follow it to the root-only folder or to the
      // missing file.
      ASSERT_EQ(::lchown(at.c_str(), kUser, kUser), 0);
    }
    const std::string marker = sourceSharingMarkerPath(user + "/quvexd");
    // No result is checked here; the outcome is judged by what is on disk afterwards.
    saveSourceSharingAcknowledgement(marker);
    EXPECT_TRUE(std::filesystem::is_empty(root_only)) << "root wrote through the user's link";
    struct stat st{};
    if (c.link.empty()) {
      // lstat does not follow links, so a link cannot pass as the regular file. The owner must be
      // the user although root did the writing.
      ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kUser);
    } else {
      // stat follows links on purpose: in the "marker" case the planted link itself is still
      // there, and lstat would find it. Failure means that nothing exists at the far end.
      EXPECT_EQ(::stat(marker.c_str(), &st), -1) << "a marker was made through the link";
    }
  }
}

}  // namespace
}  // namespace lumetra::mcpserver::toolimpl
