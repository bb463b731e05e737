// The HTTP query endpoint over real render sessions in a session storage.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "quarv-engine/query/httpquery.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/storage.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using testing::Encode;
using testing::ReadWithArrowJS;
using testing::TestSession;

// Runs a real HTTP query server on a loopback port and checks both what a client receives and the
// state in which a query leaves its session. The fixture puts one SessionStorage behind a
// StorageQueryRunner and hands that to the server, so a session added to the storage is at once
// reachable through the session_id of a request. Tests prepare or inspect data directly on the
// session and send the queries under test over HTTP. Closing a session afterwards doubles as the
// check that the finished or aborted query no longer holds it.
constexpr const char* kToken = "session-query-token";

class SessionQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<render::SessionStorage>();
    HTTPQueryServerOptions o;
    // Port 0 lets the system pick a free port, so Client() has to ask the server for it, and only
    // after Start.
    o.Addr = "127.0.0.1:0";
    o.Executor = std::make_shared<StorageQueryRunner>(storage_);
    o.BearerToken = kToken;
    server_ = std::make_unique<HTTPQueryServer>(std::move(o));
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(server_->Start(ctx_, cancel_), nullptr);
  }
  // The sessions close while the server still exists; then the context given to Start is
  // cancelled, and the server goes last.
  void TearDown() override {
    storage_->CloseAllRenderSessions();
    cancel_();
    server_.reset();
  }

  // Opens a session and registers it under `id`, the value a request must name. The returned
  // pointer lets a test run statements on the session without going through HTTP.
  std::shared_ptr<TestSession> AddSession(const std::string& id, const std::string& key = "") {
    auto s = TestSession::Open(id, key);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(storage_->AddRenderSession(s), nullptr);
    return s;
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(60, 0);
    return c;
  }
  static httplib::Headers Bearer() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

  std::shared_ptr<render::SessionStorage> storage_;
  std::unique_ptr<HTTPQueryServer> server_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
};

TEST_F(SessionQueryTest, GetAndPostStreamTheSameArrowResult) {
  auto s = AddSession("s1");
  s->Exec("CREATE TABLE kernels AS SELECT i::BIGINT AS id, 'k' || i AS name FROM range(5000) t(i)");
  // ORDER BY fixes the row order, without which the two bodies could not be compared byte for
  // byte.
  const std::string sql = "SELECT id, name FROM kernels WHERE id % 2 = 0 ORDER BY id";
  auto cli = Client();
  auto get = cli.Get(("/query?session_id=s1&sql=" + Encode(sql)).c_str(), Bearer());
  // The blank space around the posted text must not change the result.
  auto post = cli.Post("/query?session_id=s1", Bearer(), "  \n" + sql + "\n ", "text/plain");
  ASSERT_TRUE(get);
  ASSERT_TRUE(post);
  ASSERT_EQ(get->status, 200) << get->body;
  ASSERT_EQ(post->status, 200) << post->body;
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/vnd.apache.arrow.stream");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(get->body, post->body);
  auto got = ReadWithArrowJS(get->body);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  // range(5000) gives 0 to 4999, of which 2500 are even. The last row, at index 2499, therefore
  // has id 4998 and the name k4998.
  ASSERT_EQ(got["rows"], 2500);
  EXPECT_EQ(got["values"][0]["id"], "0");
  EXPECT_EQ(got["values"][2499]["name"], "k4998");
}

// An unknown session is the engine's failure (500); a failing statement
// is the client's (400), named by its catalogue code.
TEST_F(SessionQueryTest, UnknownSessionAnswers500AndFailingStatements400) {
  AddSession("s1");
  auto cli = Client();
  auto res = cli.Get("/query?session_id=sX&sql=select%201", Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["error"]["message_code"], "engine.render.session.UNKNOWN_SESSION");
  EXPECT_EQ(j["error"]["children"][0]["message"], "session with id 'sX' does not exist");

  res = cli.Get("/query?session_id=s1&sql=" + Encode("SELECT * FROM missing_table"), Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["error"]["message_code"], "engine.render.session_query.QUERY_FAILED");
  // DuckDB's own text has to reach the client, so that it learns which table is missing.
  EXPECT_THAT(j["error"]["explanation"].get<std::string>(), HasSubstr("Catalog Error: "));
  EXPECT_THAT(j["error"]["explanation"].get<std::string>(), HasSubstr("missing_table"));
  // The failed query gave its hold back: the session closes.
  storage_->CloseRenderSession("s1");
  EXPECT_FALSE(storage_->SessionRegistered("s1"));
}

TEST_F(SessionQueryTest, DataChangingStatementsRunAndEmptyResultsStream) {
  auto s = AddSession("s1");
  s->Exec("CREATE TABLE notes (v VARCHAR)");
  auto cli = Client();
  auto res = cli.Post("/query?session_id=s1", Bearer(), "INSERT INTO notes VALUES ('a'), ('b')", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Read on the session's own connection, so the insert made over HTTP must be visible outside the
  // request that ran it.
  auto rows = s->Database()->Conn()->Query(Context::Background(), "SELECT count(*) FROM notes");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Scalar(), "2");

  res = cli.Get("/query?session_id=s1&sql=" + Encode("SELECT v FROM notes WHERE false"), Bearer());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Below 8 bytes the unsigned subtraction in the next check would wrap around.
  ASSERT_GE(res->body.size(), 8u);
  // An Arrow stream ends with a continuation marker and a zero length. The explicit 8 is needed
  // because the literal contains zero bytes, at the first of which a plain string would end.
  EXPECT_EQ(res->body.substr(res->body.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  auto got = ReadWithArrowJS(res->body);
  EXPECT_EQ(got["rows"], 0) << got.dump();
  // Even without rows the stream carries its schema, so the column is still named.
  EXPECT_EQ(got["fields"][0]["name"], "v");
}

TEST_F(SessionQueryTest, ClientLeavingReleasesTheSession) {
  AddSession("s1");
  auto cli = Client();
  size_t received = 0;
  // A hundred million 8-byte integers come to about 800 MB, so the result is far from finished
  // when the client stops.
  auto res = cli.Get("/query?session_id=s1&sql=" + Encode("SELECT * FROM range(100000000)"), Bearer(),
                     [&](const char*, size_t n) {
                       received += n;
                       // Returning false makes httplib abort the transfer, which happens with the
                       // first piece that brings the total to 1 MiB.
                       return received < (1u << 20);
                     });
  EXPECT_FALSE(res) << "the client stopped reading";
  EXPECT_GE(received, 1u << 20);
  // The export stops and the hold is given back, so the close completes
  // (bounded here only so that a fault fails instead of hanging the suite).
  auto closed = std::async(std::launch::async, [&] { storage_->CloseRenderSession("s1"); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(storage_->SessionRegistered("s1"));
}

TEST_F(SessionQueryTest, HostileDetachIsRefusedAndTheSessionGoesOn) {
  // A key of its own makes the HasInstance check below speak of this test's instance alone.
  const std::string key = testing::UniqueKey("detach");
  AddSession("s1", key);
  auto cli = Client();
  // Detaching the session's catalogue would end every session of the key,
  // directly or once the client moved its own connection away.
  for (const char* sql : {"DETACH vek_memory", "USE memory; DETACH vek_memory"}) {
    auto res = cli.Post("/query?session_id=s1", Bearer(), sql, "text/plain");
    ASSERT_TRUE(res) << sql;
    // 403 marks a refused statement, as opposed to the 400 of one that ran into an error.
    EXPECT_EQ(res->status, 403) << sql;
    EXPECT_THAT(res->body, HasSubstr("engine.render.session_query.QUERY_REFUSED")) << sql;
    EXPECT_THAT(res->body, HasSubstr("session query refused: ")) << sql;
    EXPECT_THAT(res->body, HasSubstr(" is not allowed in a render session's queries")) << sql;
  }
  auto res = cli.Get("/query?session_id=s1&sql=select%201", Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // s1 is the key's only session, so the instance must go with it.
  storage_->CloseRenderSession("s1");
  EXPECT_FALSE(render::DuckDBInstanceMap::Global().HasInstance(key));
  // A new session on the same key starts clean.
  auto again = AddSession("s2", key);
  auto rows = again->Database()->Conn()->Query(Context::Background(), "SELECT current_schema()");
  ASSERT_TRUE(rows.ok()) << errors::TextOf(rows.error());
  // A session works in a schema named after its id.
  EXPECT_EQ(rows->Scalar(), "s2");
}

TEST_F(SessionQueryTest, ClientQueriesLeaveARendererReadOnTheSessionConnectionAlone) {
  auto s = AddSession("s1");
  s->Exec("CREATE TABLE t AS SELECT 1 AS v");
  // DuckDB gives up an open streaming result when its connection runs another statement. A client
  // query on this same connection would therefore cut the reader short.
  auto reader = QueryViaArrow(Context::Background(), *s->Database(), "SELECT * FROM range(1000000)");
  ASSERT_TRUE(reader.ok()) << errors::TextOf(reader.error());
  int64_t rows = 0;
  ArrowArray batch;
  auto more = (*reader)->Next(&batch);
  // One batch is taken first, so that the read is really under way when the client query arrives.
  ASSERT_TRUE(more.ok() && *more);
  rows += batch.length;
  // The receiver owns each batch and must release it before Next fills the same struct again, or
  // its buffers leak.
  batch.release(&batch);
  // A client query in the middle of the renderer's read.
  auto res = Client().Get("/query?session_id=s1&sql=" + Encode("SELECT v FROM t"), Bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  while (true) {
    more = (*reader)->Next(&batch);
    ASSERT_TRUE(more.ok()) << errors::TextOf(more.error());
    if (!*more) break;
    rows += batch.length;
    batch.release(&batch);
  }
  EXPECT_EQ(rows, 1000000) << "the renderer's result was cut";
  reader->reset();
}

}  // namespace
}  // namespace lumetra::query
