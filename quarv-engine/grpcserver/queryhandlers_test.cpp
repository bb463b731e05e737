// Query, run extras, telemetry specifications, ListRenders and CloseRender
// of an in-process daemon over render sessions of real runs in real DuckDB;
// Arrow results are read by npm apache-arrow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/rpc/rpc.h"
#include "quarv-engine/grpcserver/queryhandlers.h"
#include "quarv-engine/grpcserver/render_testsupport.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::grpcserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::CauseTextOf;
using testsupport::CodeOf;

// What a Query call delivered: its messages and how it ended.
struct Streamed {
  // In arrival order. Messages received before an error are kept, so a test can check what got
  // through ahead of a failure.
  std::vector<::quarv::QueryResponse> messages;
  Error status;  // null for a normal end
  // False when the call itself returned an error instead of a stream; status then holds that error
  // and messages is empty.
  bool opened = true;

  // Joins the binary chunks in arrival order. The description is skipped because has_chunk() is
  // false for it.
  std::string Bytes() const {
    std::string out;
    for (const auto& m : messages)
      if (m.has_chunk()) out += m.chunk().binary_chunk().bytes();
    return out;
  }
  std::vector<size_t> PieceSizes() const {
    std::vector<size_t> out;
    for (const auto& m : messages)
      if (m.has_chunk() && m.chunk().has_binary_chunk()) out.push_back(m.chunk().binary_chunk().bytes().size());
    return out;
  }
  // One entry per Struct chunk, so the result shows where the chunk boundaries fall and not just
  // the total: 130 rows give 64, 64, 2.
  std::vector<int> RowCounts() const {
    std::vector<int> out;
    for (const auto& m : messages)
      if (m.has_chunk() && m.chunk().has_struct_chunk()) out.push_back(m.chunk().struct_chunk().rows_size());
    return out;
  }
};

// Sends queries through the daemon's client and offers two readings that bypass the Query call:
// Direct gives the rows as the session's connection returns them, ArrowSize the length of the
// query layer's stream. Tests compare the streamed result with these.
class QueryTest : public testing::RenderDaemonTest {
 protected:
  // Blocks until the stream ends. A refused call and a stream that breaks off both end up in
  // status; opened tells them apart.
  Streamed Run(const std::string& session, const std::string& sql, ::quarv::TableFormat format,
               bool read_only = false) {
    ::quarv::QueryRequest req;
    req.set_session_id(session);
    req.set_query_sql(sql);
    req.set_table_format(format);
    req.set_read_only(read_only);
    Streamed out;
    auto stream = Client().Query(Context::Background(), req);
    if (!stream.ok()) {
      out.opened = false;
      out.status = stream.error();
      return out;
    }
    for (;;) {
      auto m = (*stream)->Recv();
      if (!m.ok()) {
        // Recv reports the normal end as an error too. It is filtered out here so that a null
        // status means the whole result arrived.
        if (!rpc::IsEndOfStream(m.error())) out.status = m.error();
        return out;
      }
      out.messages.push_back(*m);
    }
  }

  // The rows of a statement on the session's own connection.
  std::vector<std::vector<std::optional<std::string>>> Direct(const std::string& session, const std::string& sql) {
    // The session comes back held, and Done() has to give the hold back: closing a session waits
    // for outstanding holds.
    auto held = server_->render_sessions()->GetSessionByID(session);
    EXPECT_TRUE(held.ok());
    std::vector<std::vector<std::optional<std::string>>> out;
    if (!held.ok()) return out;
    // The hold is returned right after the statement and before its result is checked, so a
    // failing statement cannot leave the session held.
    auto rows = (*held)->S->Database()->Conn()->Query(Context::Background(), sql);
    (*held)->Done();
    EXPECT_TRUE(rows.ok()) << errors::TextOf(rows.error());
    if (!rows.ok()) return out;
    for (size_t i = 0; i < rows->RowCount(); ++i) {
      std::vector<std::optional<std::string>> r;
      for (size_t j = 0; j < rows->Columns().size(); ++j) r.push_back(rows->At(i, j));
      out.push_back(std::move(r));
    }
    return out;
  }

  // The size of the Arrow IPC stream of a statement, as the query layer
  // writes it.
  size_t ArrowSize(const std::string& session, const std::string& sql) {
    // A failure yields 0 besides the failed expectation, so a caller looking for a certain size
    // sees a mismatch and not a crash.
    auto runner = query::StorageQueryRunner(server_->render_sessions());
    auto s = runner.QueryIPCStream(Context::Background(), session, sql);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return 0;
    // The stream is read to its end and then closed before the result is looked at, so a read
    // error does not skip the close.
    auto bytes = query::testing::ReadAll(**s);
    (*s)->Close();
    return bytes.ok() ? bytes->size() : 0;
  }
};

TEST_F(QueryTest, StructResultsInChunksOf64Rows) {
  const std::string sid = RowsSession(130);
  ASSERT_FALSE(sid.empty());
  // A result without rows is still a success: the description arrives alone, with the column names
  // and no empty chunk after it.
  auto none = Run(sid, "SELECT * FROM rows WHERE n < 0", ::quarv::PROTOBUF_STRUCT);
  ASSERT_EQ(none.status, nullptr) << errors::TextOf(none.status);
  ASSERT_EQ(none.messages.size(), 1u);
  const auto& d = none.messages[0].description();
  EXPECT_EQ(d.format(), ::quarv::PROTOBUF_STRUCT);
  ASSERT_EQ(d.columns().columns_size(), 2);
  EXPECT_EQ(d.columns().columns(0).name(), "n");
  EXPECT_EQ(d.columns().columns(1).name(), "s");

  auto all = Run(sid, "SELECT n, s FROM rows ORDER BY n", ::quarv::PROTOBUF_STRUCT);
  ASSERT_EQ(all.status, nullptr) << errors::TextOf(all.status);
  ASSERT_TRUE(all.messages[0].has_description());
  // 130 = 64 + 64 + 2: full chunks first, then the remainder.
  EXPECT_THAT(all.RowCounts(), ElementsAre(64, 64, 2));
  // The counter runs on across chunks, so a row lost, repeated or reordered at a chunk boundary
  // breaks the comparison, not just one inside a chunk.
  int expected = 0;
  for (const auto& m : all.messages) {
    if (!m.has_chunk()) continue;
    EXPECT_EQ(m.chunk().format(), ::quarv::PROTOBUF_STRUCT);
    for (const auto& row : m.chunk().struct_chunk().rows())
      EXPECT_EQ(row.fields().at("n").number_value(), expected++);
  }
  // Without this check the loop above would also pass if no rows had come at all.
  EXPECT_EQ(expected, 130);
}

TEST_F(QueryTest, TheCommandIsTheStatementByteForByte) {
  const std::string sid = RowsSession(1);
  // Non-ASCII text, a quoted non-ASCII column name, a trailing comment and a final newline:
  // trimming, re-encoding or normalising the statement would change at least one of them.
  const std::string sql = "SELECT 'caf\xc3\xa9' AS \"\xc3\xbc\"   -- trailing note\n";
  for (auto format : {::quarv::PROTOBUF_STRUCT, ::quarv::ARROW_IPC_STREAM}) {
    auto r = Run(sid, sql, format);
    ASSERT_EQ(r.status, nullptr) << errors::TextOf(r.status);
    ASSERT_FALSE(r.messages.empty());
    // Presence is checked apart from the value, since reading an unset field gives a default and
    // not an error.
    EXPECT_TRUE(r.messages[0].description().has_command());
    EXPECT_EQ(r.messages[0].description().command(), sql);
    EXPECT_EQ(r.messages[0].description().format(), format);
    EXPECT_EQ(r.messages[0].description().columns().columns(0).name(), "\xc3\xbc");
  }
  // An empty statement is refused by the database before any description.
  auto empty = Run(sid, "", ::quarv::PROTOBUF_STRUCT);
  // The error takes the place of the description, so the client never sees a half-started result.
  EXPECT_NE(empty.status, nullptr);
  EXPECT_TRUE(empty.messages.empty());
}

TEST_F(QueryTest, ArrowPiecesOfOneMebibyteReadByApacheArrow) {
  const std::string sid = RowsSession(3);
  // A statement whose Arrow stream is exactly 2,500,000 bytes: one row
  // count and a text whose length is tuned to the stream's framing.
  auto sql_of = [](size_t k) {
    return "SELECT n, CASE WHEN n = 0 THEN repeat('x', " + std::to_string(k) + ") ELSE 'y' END AS s FROM rows ORDER BY n";
  };
  // Two full pieces and a part of a third, so the test covers both the fixed size and the shorter
  // last piece.
  const size_t target = 2500000;
  size_t k = 2400000;
  // Corrects the first guess by the measured difference. If k = 2,400,000 gave a stream of
  // 2,400,600 bytes, k would grow by 99,400 to 2,499,400. The arithmetic is unsigned and wraps, so
  // a measured size above the target would lower k correctly as well.
  k += target - ArrowSize(sid, sql_of(k));
  // Arrow pads its buffers to an alignment boundary, so the stream size moves in steps and not
  // byte by byte with k. The walk tries up to 64 shorter texts to land on the target; if none
  // does, the assertion below stops the test.
  for (size_t step = 0; step < 64 && ArrowSize(sid, sql_of(k)) != target; ++step) --k;
  ASSERT_EQ(ArrowSize(sid, sql_of(k)), target) << "no text length gives the wanted stream size";

  auto r = Run(sid, sql_of(k), ::quarv::ARROW_IPC_STREAM);
  ASSERT_EQ(r.status, nullptr) << errors::TextOf(r.status);
  EXPECT_EQ(r.messages[0].description().format(), ::quarv::ARROW_IPC_STREAM);
  // 2 * 1,048,576 = 2,097,152, which leaves 402,848 of the 2,500,000 bytes for the last piece.
  EXPECT_THAT(r.PieceSizes(), ElementsAre(1048576, 1048576, 402848));
  for (const auto& m : r.messages)
    if (m.has_chunk()) { EXPECT_EQ(m.chunk().format(), ::quarv::ARROW_IPC_STREAM); }

  // Pieces are cut by byte count with no regard to Arrow's message borders, so they can be parsed
  // only after being joined in order.
  auto parsed = query::testing::ReadWithArrowJS(r.Bytes());
  ASSERT_FALSE(parsed.contains("error")) << parsed.dump().substr(0, 500);
  // The same statement read without Arrow serves as the reference for row count and values.
  auto direct = Direct(sid, sql_of(k));
  ASSERT_EQ(parsed["rows"], direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(parsed["values"][i]["n"], *direct[i][0]);
    // Compared inside EXPECT_TRUE so that a mismatch reports the row number and does not print a
    // text of more than two million letters.
    EXPECT_TRUE(parsed["values"][i]["s"] == *direct[i][1]) << "row " << i;
  }
}

TEST_F(QueryTest, ReadOnlyRefusesAnythingButOneSelect) {
  const std::string sid = RowsSession(1);
  // The first statement is a harmless SELECT; the second one writes. A check that looked at the
  // beginning of the text alone would let it pass.
  const std::string two = "SELECT 1; CREATE TABLE x AS SELECT 1";
  const std::string exists = "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'x'";
  auto refused = Run(sid, two, ::quarv::PROTOBUF_STRUCT, true);
  EXPECT_EQ(CodeOf(refused.status), "engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED");
  EXPECT_TRUE(refused.messages.empty());
  // The missing table shows that the refusal came before execution: the second statement left no
  // trace in the database.
  EXPECT_EQ(Direct(sid, exists)[0][0], "0");

  // The same text without the flag runs both statements. This has to come after the refused run,
  // because it creates the table whose absence was checked there.
  auto ran = Run(sid, two, ::quarv::PROTOBUF_STRUCT, false);
  EXPECT_EQ(ran.status, nullptr) << errors::TextOf(ran.status);
  EXPECT_EQ(Direct(sid, exists)[0][0], "1");
}

TEST_F(QueryTest, RefusedRequests) {
  const std::string sid = RowsSession(1);
  // The text is the expected part of the error and also picks the statement below: "Catalog Error"
  // selects a query on a table that does not exist, the others use a valid SELECT.
  struct Case {
    std::string session;
    int format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sid, 0, "unknown table format"},
      {sid, 7, "unrecognized table format"},
      {"sX", 1, "session with id 'sX' does not exist"},
      {sid, 1, "Catalog Error"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.session, c.text == "Catalog Error" ? "SELECT * FROM missing" : "SELECT 1",
                 static_cast<::quarv::TableFormat>(c.format));
    // The status must be set before its text is read, hence the assertion that ends the test and
    // not a mere expectation.
    ASSERT_NE(r.status, nullptr) << c.text;
    EXPECT_THAT(errors::TextOf(r.status), HasSubstr(c.text));
    EXPECT_TRUE(r.messages.empty()) << c.text;
    // Only the session that is not there is NOT_FOUND, with the storage's
    // text as the status message.
    auto status = rpc::StatusOf(r.status);
    EXPECT_EQ(status && status->Code() == grpc::StatusCode::NOT_FOUND, c.session == "sX") << c.text;
    // The loop's first check accepts the text anywhere in the error. For the missing session the
    // status message has to equal it exactly, with no prefix added on the way.
    if (status && c.session == "sX") {
      EXPECT_EQ(status->Message(), c.text);
    }
  }
}

TEST_F(QueryTest, TwoArrowQueriesOnOneSessionAtOnce) {
  const std::string sid = RowsSession(100000);
  // Each thread writes its own result, and both are joined before either is read, so no lock is
  // needed.
  Streamed a, b;
  std::thread t1([&] { a = Run(sid, "SELECT n FROM rows", ::quarv::ARROW_IPC_STREAM); });
  std::thread t2([&] { b = Run(sid, "SELECT n FROM rows", ::quarv::ARROW_IPC_STREAM); });
  t1.join();
  t2.join();
  for (const auto* r : {&a, &b}) {
    ASSERT_EQ(r->status, nullptr) << errors::TextOf(r->status);
    auto parsed = query::testing::ReadWithArrowJS(r->Bytes(), "sum");
    ASSERT_FALSE(parsed.contains("error")) << parsed.dump();
    EXPECT_EQ(parsed["rows"], 100000);
    // The rows hold 0 to 99,999, so the sum is 99,999 * 100,000 / 2 = 4,999,950,000. It exceeds 32
    // bits and is compared as text. Rows swapped between, or missing from, the two concurrent
    // streams would show up in the count or the sum.
    EXPECT_EQ(parsed["sum"], "4999950000");
  }
}

TEST_F(QueryTest, AClientThatGoesAwayReleasesTheSession) {
  // Three million rows make a result of many pieces, so the query still has data to send when its
  // client leaves after the first one.
  const std::string sid = RowsSession(3000000);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ::quarv::QueryRequest req;
  req.set_session_id(sid);
  req.set_query_sql("SELECT n, n * 2 AS m FROM rows");
  req.set_table_format(::quarv::ARROW_IPC_STREAM);
  auto stream = Client().Query(ctx, req);
  ASSERT_TRUE(stream.ok());
  // Reading the description and one piece before cancelling proves that the query is under way and
  // holds the session; cancelling earlier could end the call before it took the hold.
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first.ok() && first->has_description());
  auto piece = (*stream)->Recv();
  ASSERT_TRUE(piece.ok() && piece->has_chunk());
  cancel();

  // The close waits for the query's read hold; the query gives it back once
  // it sees its client gone.
  auto [close_ctx, close_cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  ::quarv::CloseRenderRequest close;
  close.set_session_id(sid);
  // The one-second limit turns a hold that is never given back into a failed close instead of a
  // test that hangs.
  auto closed = Client().CloseRender(close_ctx, close);
  close_cancel();
  EXPECT_TRUE(closed.ok()) << errors::TextOf(closed.error());
  EXPECT_FALSE(server_->render_sessions()->SessionRegistered(sid));
}

TEST_F(QueryTest, AStructChunkOverTheClientsLimitIsRefusedBeforeSending) {
  // 64 rows of 70,000 letters: one chunk of about 4.5 MB.
  const std::string sid = RowsSession(64, 70000);
  // 64 * 70,000 = 4,480,000 letters, above the limit of 4 * 1024 * 1024 = 4,194,304 bytes even
  // before field names and framing are added.
  auto r = Run(sid, "SELECT * FROM rows", ::quarv::PROTOBUF_STRUCT);
  EXPECT_EQ(CodeOf(r.status), "engine.grpcserver.api_quarv_query.MESSAGE_SIZE_EXCEEDED");
  // The description went out before the chunk was built and measured, so the client has it
  // although the call fails.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].has_description());
  // Fewer rows of the same width pass.
  auto fewer = Run(sid, "SELECT * FROM rows LIMIT 50", ::quarv::PROTOBUF_STRUCT);
  EXPECT_EQ(fewer.status, nullptr) << errors::TextOf(fewer.status);
  // 50 * 70,000 = 3,500,000 letters stay below the limit. The limit applies to the encoded size of
  // a chunk, not to its number of rows.
  EXPECT_THAT(fewer.RowCounts(), ElementsAre(50));
}

TEST_F(QueryTest, TelemetrySpecificationsByExactName) {
  // The shipped tables know no CPU: a catalog of the test's own is served.
  auto catalog = telemetry::TelemetryCatalog::FromTables(
      R"({"Fixture-1":{"product_configuration":{"product_name":"F 1"}}})", R"(["Generic-1"])", R"({"metrics":{}})");
  ASSERT_TRUE(catalog.ok());
  // The catalog is shared by the whole process, so it is replaced by null at the end of the test
  // to keep the fixture out of later ones.
  telemetry::InstallProcessCatalog(*catalog);
  // Expects the call to succeed for any name: an unknown CPU is a normal answer without a
  // specification, not an error.
  auto spec = [&](const std::string& name) {
    ::quarv::GetTelemetrySpecificationRequest req;
    req.set_cpu_name(name);
    auto r = Client().GetTelemetrySpecification(Context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ::quarv::GetTelemetrySpecificationResponse();
  };
  auto named = spec("Fixture-1");
  ASSERT_TRUE(named.has_specification());
  EXPECT_EQ(named.specification().cpu_model(), "Fixture-1");
  EXPECT_EQ(named.specification().json(), *telemetry::ProcessCatalog().SpecificationText("Fixture-1"));
  // A name from the second table has no entry of its own and is answered with the third table's
  // text, under the name that was asked for.
  auto generic = spec("Generic-1");
  ASSERT_TRUE(generic.has_specification());
  EXPECT_EQ(generic.specification().cpu_model(), "Generic-1");
  EXPECT_EQ(generic.specification().json(), R"({"metrics":{}})");
  // The last three differ from known names by letter case alone, which shows that the lookup does
  // not fold case.
  for (const std::string other : {"no such cpu", "", "fixture-1", "FIXTURE-1", "generic-1"}) {
    EXPECT_FALSE(spec(other).has_specification()) << other;
  }
  telemetry::InstallProcessCatalog(nullptr);
  // An absent request is an empty name.
  ::quarv::GetTelemetrySpecificationResponse none;
  EXPECT_EQ(server_->GetTelemetrySpecification(Context::Background(), {}, &none), nullptr);
  EXPECT_FALSE(none.has_specification());
}

// ---- the stream functions with a stream and a result of the test's own

// Collects what a handler sends; fails sends from `fail_from` on.
class CollectingStream final : public rpc::ServerStream {
 public:
  const Context& context() const override { return ctx_; }
  Error SendMsg(const rpc::ProtoMessage& msg) override {
    // Counts the messages accepted so far: with fail_from = 1 the description passes and the first
    // chunk fails. The default SIZE_MAX lets everything through.
    if (sent.size() >= fail_from) return fail;
    ::quarv::QueryResponse copy;
    // Copied because the reference belongs to the handler, which may reuse or destroy the message
    // once the call returns.
    copy.CopyFrom(msg);
    sent.push_back(copy);
    return nullptr;
  }
  Error RecvMsg(rpc::ProtoMessage*) override { return rpc::EndOfStream(); }
  Error SetHeader(const rpc::Metadata&) override { return nullptr; }
  Error SendHeader(const rpc::Metadata&) override { return nullptr; }
  void SetTrailer(const rpc::Metadata&) override {}

  std::vector<::quarv::QueryResponse> sent;
  size_t fail_from = SIZE_MAX;
  Error fail;

 private:
  Context ctx_ = Context::Background();
};

// Gives `size` bytes in reads of at most 300,000, then `end` (null: the end
// of the stream).
class ScriptedBytes final : public query::ByteStream {
 public:
  // The flag behind closed belongs to the caller and must outlive this reader, since Close writes
  // to it.
  ScriptedBytes(size_t size, Error end, bool* closed) : left_(size), end_(std::move(end)), closed_(closed) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      // The scripted error comes after the last byte and not along with it, so a handler has
      // received all the data by the time it learns of the failure.
      if (end_) return end_;
      return size_t{0};
    }
    // A piece of 1,048,576 bytes takes at least four such reads (three give 900,000), so a handler
    // that sent one piece per read would produce the wrong sizes.
    n = std::min({n, left_, size_t{300000}});
    std::fill(buf, buf + n, 'a');
    left_ -= n;
    return n;
  }
  Error Close() override {
    *closed_ = true;
    return nullptr;
  }

 private:
  size_t left_;
  Error end_;
  bool* closed_;
};

// A one-column result whose length and ending the test chooses, so that the stream function can be
// tried at exact piece boundaries without a database.
class ScriptedTable final : public query::ByteStreamTableAccessor {
 public:
  ScriptedTable(size_t size, Error end) : size_(size), end_(std::move(end)) {}
  size_t ColumnCount() const override { return 1; }
  query::ColumnDescription Column(size_t) const override { return {"c"}; }
  query::TableFormat Format() const override { return query::kFormatArrowStream; }
  Error Close() override { return nullptr; }
  Result<std::unique_ptr<query::ByteStream>> OpenReader() override {
    // The reader gets the address of this table's flag, so the table has to outlive it.
    return std::unique_ptr<query::ByteStream>(new ScriptedBytes(size_, end_, &reader_closed));
  }
  // Set by the reader's Close and not by the table's: the stream function must close the reader it
  // opened, while the accessor stays with its caller.
  bool reader_closed = false;

 private:
  size_t size_;
  Error end_;
};

TEST(StreamByteStreamTable, AReaderErrorEndsTheStreamAfterTheBytesBeforeIt) {
  ::quarv::QueryRequest req;
  req.set_query_sql("SELECT c");
  // The pieces are those expected after the description, which is sent in all cases, even when the
  // first read fails.
  struct Case {
    size_t size;
    Error end;
    std::vector<size_t> pieces;
  };
  const Error broken = errors::New("writer broke");
  // Zero bytes give no piece, and an exact multiple of the piece size gives no empty one at the
  // end. With an error after 1,500,000 bytes, the 1,500,000 - 1,048,576 = 451,424 left over are
  // still sent before the error is returned.
  const std::vector<Case> cases = {
      {0, nullptr, {}},
      {kArrowPieceBytes, nullptr, {kArrowPieceBytes}},
      {kArrowPieceBytes + 1, nullptr, {kArrowPieceBytes, 1}},
      {1500000, broken, {kArrowPieceBytes, 1500000 - kArrowPieceBytes}},
      {0, broken, {}},
  };
  for (const auto& c : cases) {
    CollectingStream raw;
    quarvproto::QueryServer stream(raw);
    ScriptedTable table(c.size, c.end);
    Error err = streamByteStreamTable(req, stream, table);
    // The reader's error has to come back as it is; for a normal end both sides are null.
    EXPECT_EQ(err, c.end) << c.size;
    EXPECT_TRUE(table.reader_closed);
    ASSERT_FALSE(raw.sent.empty());
    EXPECT_EQ(raw.sent[0].description().command(), "SELECT c");
    EXPECT_EQ(raw.sent[0].description().columns().columns(0).name(), "c");
    std::vector<size_t> pieces;
    // Starts at 1 because message 0 is the description.
    for (size_t i = 1; i < raw.sent.size(); ++i) pieces.push_back(raw.sent[i].chunk().binary_chunk().bytes().size());
    EXPECT_EQ(pieces, c.pieces) << c.size;
  }
}

TEST(StreamByteStreamTable, TheTransportsSizeRefusalIsOurMessage) {
  ::quarv::QueryRequest req;
  // A size refusal by the transport is turned into the engine's own message; another status, such
  // as UNAVAILABLE, passes through unchanged and has no message code.
  for (auto [code, want] : std::vector<std::pair<grpc::StatusCode, std::string>>{
           {grpc::StatusCode::RESOURCE_EXHAUSTED, "engine.grpcserver.api_quarv_query.MESSAGE_SIZE_EXCEEDED"},
           {grpc::StatusCode::UNAVAILABLE, "(no message: rpc error: code = Unavailable desc = gone)"}}) {
    CollectingStream raw;
    // Lets the description through, so the failure hits the piece of ten bytes.
    raw.fail_from = 1;
    raw.fail = rpc::NewStatus(code, code == grpc::StatusCode::UNAVAILABLE ? "gone" : "too large");
    quarvproto::QueryServer stream(raw);
    ScriptedTable table(10, nullptr);
    Error err = streamByteStreamTable(req, stream, table);
    EXPECT_EQ(CodeOf(err), want);
    // A failed send leaves the function early, and the reader must be closed on that path too.
    EXPECT_TRUE(table.reader_closed);
  }
}

// ---- run extras

class RunExtraTest : public testing::RenderDaemonTest {
 protected:
  ::quarv::RunExtraOrError Extra(const run::RunID& run, const std::string& renderer,
                                 const ManifestEntryFilter& filter = nullptr, InvokeRenderFunc invoke = nullptr) {
    // By default the render is invoked on the server directly, without the client. A test can pass
    // its own function to make this step fail.
    if (!invoke) {
      invoke = [this](const Context& c, const ::quarv::InvokeRenderRequest& r) -> Result<::quarv::InvokeRenderResponse> {
        ::quarv::InvokeRenderResponse out;
        if (Error err = server_->InvokeRender(c, r, &out)) return err;
        return out;
      };
    }
    ::quarv::RunId id;
    id.set_value(run.Value);
    return server_->QueryRunExtra(Context::Background(), {id}, renderer, filter, invoke);
  }
};

TEST_F(RunExtraTest, ATableOf1000RowsCarriesItsFirst256) {
  nlohmann::json cpus = nlohmann::json::array();
  // Core numbers follow the row order, so the last row carried over also tells which rows were
  // taken.
  for (int i = 0; i < 1000; ++i) cpus.push_back({{"core_number", i}, {"cluster_id", i % 4}, {"midr", "m"}, {"name", "A"}});
  auto run = MakeRun("demo", testing::TargetInfoFiles(R"({"os_description":"d","kernel_version":"k"})", cpus.dump()));
  auto extra = Extra(run, "TargetInfoRenderer");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  const auto& tables = extra.value().extra();
  ASSERT_TRUE(tables.contains("target_info_cpus"));
  const auto& t = tables.at("target_info_cpus");
  EXPECT_EQ(t.description().command(), "SELECT * FROM \"target_info_cpus\"");
  EXPECT_EQ(t.description().format(), ::quarv::PROTOBUF_STRUCT);
  EXPECT_EQ(t.description().columns().columns_size(), 4);
  ASSERT_EQ(t.chunk().rows_size(), 256);
  // Row 255 holding core 255 shows that the 256 rows are the first ones and not a sample.
  EXPECT_EQ(t.chunk().rows(255).fields().at("core_number").number_value(), 255);
  EXPECT_EQ(tables.at("target_info_os").chunk().rows_size(), 1);
  // Cutting the table to 256 rows is not reported as an error.
  EXPECT_EQ(extra.value().errors_size(), 0);
  // The session rendered for the extra is closed again before the call returns; the same is
  // expected below with a filter and after a failed render.
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);

  // A filter picks the tables.
  auto only = Extra(run, "TargetInfoRenderer",
                    [](const ::quarv::RenderManifestEntry& e) { return e.component_type() == "target-info-os"; });
  ASSERT_TRUE(only.has_value());
  // The filter sees the component type, "target-info-os", while the result is keyed by table name,
  // "target_info_os".
  EXPECT_EQ(only.value().extra_size(), 1);
  EXPECT_TRUE(only.value().extra().contains("target_info_os"));
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);
}

TEST_F(RunExtraTest, AFailedRenderIsAnErrorEntry) {
  auto run = MakeRun("demo");  // no target information recorded
  auto extra = Extra(run, "TargetInfoRenderer");
  // The failure is part of the returned value, and its message names the renderer ahead of the
  // cause.
  ASSERT_TRUE(extra.has_error());
  EXPECT_THAT(extra.error().message(),
              ::testing::StartsWith("failed to query run extra with renderer 'TargetInfoRenderer': failed to initialize "
                                    "renderer 'TargetInfoRenderer'"));
  EXPECT_THAT(extra.error().message(), HasSubstr("component not found"));
  EXPECT_EQ(server_->render_sessions()->SessionCount(), 0u);

  // Replaces the invocation alone, so the error text shows the prefixes that the query adds around
  // a failure from outside.
  auto failed_invoke = Extra(run, "Rows", nullptr, [](const Context&, const ::quarv::InvokeRenderRequest&)
                                                       -> Result<::quarv::InvokeRenderResponse> {
    return errors::New("boom");
  });
  ASSERT_TRUE(failed_invoke.has_error());
  EXPECT_EQ(failed_invoke.error().message(),
            "failed to query run extra with renderer 'Rows': failed to invoke renderer \"Rows\": boom");
}

// ---- listing and closing

class RenderSessionsTest : public testing::RenderDaemonTest {
 protected:
  Result<::quarv::RenderListing> List() { return Client().ListRenders(Context::Background(), {}); }
  Error Close(const std::string& id) {
    ::quarv::CloseRenderRequest req;
    req.set_session_id(id);
    auto r = Client().CloseRender(Context::Background(), req);
    return r.ok() ? nullptr : r.error();
  }
};

TEST_F(RenderSessionsTest, ListingBySessionAndDatabase) {
  auto none = List();
  ASSERT_TRUE(none.ok()) << errors::TextOf(none.error());
  EXPECT_EQ(none->sessions_size(), 0);
  EXPECT_EQ(none->db_instances_size(), 0);

  // Two sessions over the same run share one database.
  auto run = MakeRun();
  // The two configurations differ in their row count, which gives two sessions; the database is
  // shared because the run is the same.
  auto a = Invoke({run}, {Config("Rows", "r", R"({"rows":10})")});
  auto b = Invoke({run}, {Config("Rows", "r", R"({"rows":20})")});
  ASSERT_TRUE(a.ok() && b.ok());
  auto two = List();
  ASSERT_TRUE(two.ok()) << errors::TextOf(two.error());
  ASSERT_EQ(two->sessions_size(), 2);
  ASSERT_EQ(two->db_instances_size(), 1);
  EXPECT_EQ(two->sessions(0).db_key(), two->sessions(1).db_key());
  EXPECT_EQ(two->db_instances(0).db_key(), two->sessions(0).db_key());
  EXPECT_GT(two->db_instances(0).memory_usage_gib(), 0.0);
  // Both lists are sorted first, so the test does not depend on the order in which sessions are
  // listed.
  std::vector<std::string> ids = {two->sessions(0).session_id(), two->sessions(1).session_id()};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {a->session_id(), b->session_id()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // A session whose connection was closed is left out, and the listing
  // goes on.
  {
    auto held = server_->render_sessions()->GetSessionByID(a->session_id());
    ASSERT_TRUE(held.ok());
    (*held)->S->Database()->Conn()->Close();
    (*held)->Done();
  }
  auto one = List();
  ASSERT_TRUE(one.ok()) << errors::TextOf(one.error());
  ASSERT_EQ(one->sessions_size(), 1);
  EXPECT_EQ(one->sessions(0).session_id(), b->session_id());
  // The database stays listed because the second session still uses it.
  EXPECT_EQ(one->db_instances_size(), 1);
}

TEST_F(RenderSessionsTest, ClosingTwice) {
  const std::string sid = RowsSession(1);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(Close(sid), nullptr);
  EXPECT_FALSE(server_->render_sessions()->SessionRegistered(sid));
  // The second close is an error to the client and also leaves a warning in the log, which is
  // searched below.
  Error again = Close(sid);
  ASSERT_NE(again, nullptr);
  EXPECT_THAT(errors::TextOf(again), HasSubstr("session with id '" + sid + "' does not exist"));
  bool logged = false;
  // The log is shared by the process, so an entry counts only if its message, level and session id
  // all match; warnings about other sessions are passed over.
  for (const auto& e : testing::ProcessLog().Entries()) {
    if (e.message == "attempted to close render session that does not exist" && e.data.contains("Id") &&
        e.data.at("Id") == sid && e.level == logging::Level::Warn)
      logged = true;
  }
  EXPECT_TRUE(logged);
  // A query of the closed session finds nothing.
  auto list = List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->sessions_size(), 0);
}

}  // namespace
}  // namespace lumetra::grpcserver
