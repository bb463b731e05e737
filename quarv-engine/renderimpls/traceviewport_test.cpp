// Trace viewports on DuckDB: lanes read from results, the table function
// and the session macro over canonical spans of real render sessions, the
// registry across sessions, client queries cancelled through the engine's
// query execution, and an independent SQL oracle on random spans. (The lane
// index, the lane cache and the registry on their own are tested in
// viewportindex/.)
#include "quarv-engine/renderimpls/traceviewport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "quarv-engine/query/query.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/renderimpls/trace_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::Code;
using testing::Fragment;
using testing::json;
using testing::Table;
using testing::Trace;
using testing::Values;
using testing::Viewport;

// The prefix of the viewport error codes. Tests hand it to Code to compare the rest, or put it in
// front of the text they search for.
constexpr const char* kViewport = "engine.render.trace_viewport_renderer.";

// The lanes read from a DuckDB result, and the faults of its columns.
TEST(ViewportLanes, ReadFromDuckDBResults) {
  // A bare in-memory database without the engine around it, so readViewportLanes can be given
  // results that the real spans query would not produce.
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
  // Turns an outcome into one string: the size of each lane in brackets, or the error text.
  // Failures of the statement itself start with "query: ", so they cannot pass for faults found by
  // the reader.
  auto read = [&](const std::string& sql) -> std::string {
    duckdb_result res;
    if (duckdb_query(conn, sql.c_str(), &res) == DuckDBError) {
      // Copied before the result is destroyed, because the text belongs to the result.
      std::string e = duckdb_result_error(&res);
      duckdb_destroy_result(&res);
      return "query: " + e;
    }
    auto lanes = readViewportLanes(Context::Background(), 5, &res);
    // The lanes hold their own copies of the values, so the result can go before they are looked
    // at.
    duckdb_destroy_result(&res);
    if (!lanes.ok()) return errors::TextOf(lanes.error());
    std::string out;
    for (const auto& l : *lanes) out += "[" + std::to_string(l.size()) + "]";
    return out;
  };
  // Rows 0 and 3 (row 1 and 2 without spans) across several chunks.
  EXPECT_EQ(read("SELECT i AS e, i AS s, i + 1 AS f, (CASE WHEN i < 3000 THEN 0 ELSE 3 END)::UINTEGER AS r "
                 "FROM range(5000) t(i) ORDER BY r, s"),
            "[3000][2000]");
  // Just the start is NULL here; the message names the track, 5, which the lambda passes to the
  // reader.
  EXPECT_EQ(read("SELECT 1::BIGINT, NULL::BIGINT, 2::BIGINT, 0::UINTEGER"), "NULL trace index column on track 5");
  // Start and end are both 2, the smallest case of a span without duration; the message carries
  // the event id 7.
  EXPECT_EQ(read("SELECT 7::BIGINT, 2::BIGINT, 2::BIGINT, 0::UINTEGER"), "invalid span duration for event 7");
  // HUGEINT holds the value 7 as well, but with another layout, so the type check must refuse it
  // before the data is read.
  EXPECT_EQ(read("SELECT 7::HUGEINT, 1::BIGINT, 2::BIGINT, 0::UINTEGER"),
            "trace index column 0 on track 5 has an unexpected type");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the read begins, so the context check ahead of the first fetch answers
  // although a valid row is waiting.
  cancel();
  duckdb_result res;
  ASSERT_EQ(duckdb_query(conn, "SELECT 1::BIGINT, 1::BIGINT, 2::BIGINT, 0::UINTEGER", &res), DuckDBSuccess);
  auto lanes = readViewportLanes(ctx, 5, &res);
  duckdb_destroy_result(&res);
  ASSERT_FALSE(lanes.ok());
  EXPECT_EQ(errors::TextOf(lanes.error()), "context canceled");
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

TEST(ViewportRequest, Decoding) {
  // want is either the decoded request written as one line or the error text, so good and bad
  // input share one comparison.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"dataset":"d","start":0,"finish":5,"resolution":1,"tracks":[3,1,3]})", "d 0 5 1 [1,3]"},
      {R"({"dataset":"d","start":0,"finish":5,"resolution":1,"tracks":[]})", "d 0 5 1 []"},
      {R"({"dataset":"d","start":0,"end":5,"resolution":1,"tracks":[1]})", "NULL argument"},
      {R"({"dataset":"d","start":0,"finish":5,"resolution":1,"tracks":null})", "NULL argument"},
      {R"({"dataset":"d","start":5,"finish":5,"resolution":1,"tracks":[1]})",
       "end must exceed start and resolution must be positive"},
      {R"({"dataset":"d","start":0,"finish":5,"resolution":0,"tracks":[1]})",
       "end must exceed start and resolution must be positive"},
      {R"({"dataset":"d","start":0,"finish":5,"resolution":1,"tracks":[1,null]})", "NULL track ID"},
  };
  for (const auto& c : cases) {
    auto r = decodeViewportRequest(c.json);
    std::string got;
    if (!r.ok()) {
      got = errors::TextOf(r.error());
    } else {
      // Written as dataset, start, finish, resolution and the track list; the first case must show
      // [1,3] for the input [3,1,3].
      got = r->dataset + " " + std::to_string(r->start) + " " + std::to_string(r->finish) + " " +
            std::to_string(r->resolution) + " [";
      for (size_t i = 0; i < r->tracks.size(); ++i) got += (i ? "," : "") + std::to_string(r->tracks[i]);
      got += "]";
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
  // The wording for malformed JSON comes from the parser, so just the failure is checked.
  EXPECT_FALSE(decodeViewportRequest("not json").ok());
}

TEST(ViewportMacro, UnionsSourcesOrderedByTable) {
  // The source with table z is given first and must come out second. The quote in the other
  // dataset name has to be doubled in the SQL literal.
  const std::string sql = buildViewportMacro("s1", {{"b", "\"m\".\"s\".\"z\""}, {"a'x", "\"m\".\"s\".\"y\""}});
  const size_t y = sql.find("FROM \"m\".\"s\".\"y\""), z = sql.find("FROM \"m\".\"s\".\"z\"");
  ASSERT_NE(y, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(y, z);
  EXPECT_NE(sql.find("viewport_dataset = 'a''x'"), std::string::npos);
  EXPECT_NE(sql.find("trace_viewport_native('s1', "), std::string::npos);
  // rfind with position 0 can match just at the start, which makes this a prefix check.
  EXPECT_EQ(sql.rfind("CREATE OR REPLACE MACRO trace_viewport(viewport_dataset, viewport_start, viewport_end, "
                      "viewport_resolution, viewport_tracks) AS TABLE (",
                      0),
            0u);
}

class TraceViewportTest : public testing::RenderFixture {
 protected:
  // One group track (id 1) and span tracks "a" (id 2) and "b" (id 3) filled
  // from the fragments, and the viewport "d".
  render::RenderSessionStart Session(const std::string& a, const std::string& b,
                                     std::vector<render::RendererConfig> more = {}) {
    // The run is made once per test, so a second Session() call starts another session on the same
    // run.
    if (run_.Value.empty()) run_ = MakeRun({});
    // The order fixes the status indexes: fragments 0 and 1, trace 2, viewport 3, and renderers
    // passed in more from 4 on.
    std::vector<render::RendererConfig> rs = {
        Fragment("a", a), Fragment("b", b),
        Trace("td", {{"tracks", {{{"key", "g"}, {"name", "G"}, {"kind", "group"}},
                                 {{"key", "ta"}, {"name", "A"}, {"kind", "span"}, {"parent", "g"}},
                                 {{"key", "tb"}, {"name", "B"}, {"kind", "span"}}}},
                     {"spans", {{{"input", "a"}, {"track", "ta"}}, {{"input", "b"}, {"track", "tb"}}}}}),
        Viewport("d", "td")};
    for (auto& m : more) rs.push_back(std::move(m));
    auto s = Start({run_}, rs);
    // Covers the start of the session as a whole. Single renderers may have failed, which one test
    // expects; AllOK checks for that.
    EXPECT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    return s;
  }
  static void AllOK(const render::RenderSessionStart& s) {
    // ASSERT_EQ needs a function returning void and leaves just this helper on failure, so the
    // calling test goes on.
    for (size_t i = 0; i < s.Statuses.size(); ++i) ASSERT_EQ(s.Statuses[i], nullptr) << i << ": " << errors::TextOf(s.Statuses[i]);
  }
  // The error text of a query expected to fail.
  static std::string QueryError(render::Session& s, const std::string& sql) {
    auto rows = s.Database()->Conn()->Query(Context::Background(), sql);
    // A query that succeeds by mistake yields a text that matches none of the expected causes, so
    // the comparison fails and shows it.
    return rows.ok() ? "<no error>" : errors::TextOf(rows.error());
  }
  run::RunID run_;
};

TEST_F(TraceViewportTest, WindowsThroughTheMacro) {
  std::vector<std::tuple<std::string, int64_t, int64_t, int, std::string>> a;
  // Ten spans start at 110 to 119 and last 5 ns, except a4, which runs from 114 to 149. All start
  // in the first 50 ns of a window from 100, so they share one bucket and a4, the longest, stands
  // for the 10.
  for (int i = 0; i < 10; ++i) a.push_back({"a" + std::to_string(i), 110 + i, 115 + i + (i == 4 ? 30 : 0), 0, "x"});
  // Ends exactly where the window at 100 begins, so it does not overlap and must be missing from
  // the answer.
  a.push_back({"early", 50, 100, 0, "early"});
  // Overlaps the window by 1 ns. It starts before the window, so it is returned by itself with
  // count 1 and joins no bucket.
  a.push_back({"reach", 50, 101, 0, "reach"});
  // Starts in the same 50 ns as the ten spans but lies on row 1, and buckets are formed per row,
  // so it keeps a result of its own.
  a.push_back({"r1", 130, 140, 1, "other lane"});
  auto s = Session(Values(a), Values({{"b0", 0, 1000, 0, "b"}}));
  AllOK(s);
  auto& session = *s.Session;
  EXPECT_EQ(Query(session, "SELECT name, track_id, row, represented_count FROM trace_viewport('d', 100, 200, 50, [2])"),
            (Table{{"reach", "2", "0", "1"}, {"x", "2", "0", "10"}, {"other lane", "2", "1", "1"}}));
  // Start 114 identifies a4 as the span chosen for the bucket.
  EXPECT_EQ(Query(session, "SELECT start_ns, represented_count FROM trace_viewport('d', 100, 200, 50, [2]) "
                           "WHERE name = 'x'"),
            (Table{{"114", "10"}}));
  // Tracks: both, repeats once, none.
  EXPECT_EQ(Query(session, "SELECT count(*), count(DISTINCT track_id) FROM trace_viewport('d', 0, 1000, 2000, [3, 2, 3])"),
            (Table{{"3", "2"}}));
  // An empty list is a valid request with no rows, unlike a NULL list or a NULL inside the list.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM trace_viewport('d', 0, 1000, 10, []::BIGINT[])"), (Table{{"0"}}));

  // cause is the text expected after the error code. It is searched for inside the message, since
  // DuckDB may put its own words around it.
  struct Fault {
    std::string sql, cause;
  } faults[] = {
      {"SELECT * FROM trace_viewport('d', 0, 1000, 10, [1])", "unknown span track 1"},
      {"SELECT * FROM trace_viewport('d', 0, 1000, 10, [2, NULL])", "NULL track ID"},
      {"SELECT * FROM trace_viewport('d', 5, 5, 10, [2])", "end must exceed start and resolution must be positive"},
      {"SELECT * FROM trace_viewport('d', 0, 5, 0, [2])", "end must exceed start and resolution must be positive"},
      {"SELECT * FROM trace_viewport('nope', 0, 5, 1, [2])", "unknown dataset \"nope\""},
      {"SELECT * FROM trace_viewport_native('" + session.ID() +
           R"(', '{"dataset":"d","start":0,"end":5,"resolution":1,"tracks":[2]}'))",
       "NULL argument"},
      {"SELECT * FROM trace_viewport_native(NULL, 'x')", "NULL argument"},
  };
  // Track 1 is the group track and so no valid span track. The native call that spells the key
  // "end" leaves finish unset and fails as a NULL argument, and a NULL session is refused before
  // the text 'x' is decoded as JSON.
  for (const auto& f : faults) {
    const std::string text = QueryError(session, f.sql);
    EXPECT_NE(text.find(std::string(kViewport) + "QUERY_INVALID: " + f.cause), std::string::npos) << f.sql << "\n" << text;
  }
}

TEST_F(TraceViewportTest, ManyRowsInOrderAndTracksReadOnce) {
  // Starts are 10 ns apart, so with a resolution of 10 each span has a bucket to itself and all
  // 5000 come back with count 1. Odd and even numbers go to different rows, and the answer is
  // larger than one DuckDB chunk.
  const std::string many =
      "SELECT i::VARCHAR AS source_event_id, (i * 10)::BIGINT AS start_ns, (i * 10 + 5)::BIGINT AS end_ns, "
      "(i % 2)::UINTEGER AS row, 'n' AS name FROM range(5000) t(i)";
  auto s = Session(many, Values({{"b0", 0, 1000, 0, "b"}}));
  AllOK(s);
  auto& session = *s.Session;
  // The counter covers the whole process, so the test works with differences from this value.
  const int64_t before = viewportTrackReadsForTesting();
  // Without an ORDER BY, so the comparison below also checks the order in which the table function
  // itself hands out rows.
  const std::string native = "SELECT event_id, represented_count FROM trace_viewport_native('" + session.ID() +
                             R"(', '{"dataset":"d","start":0,"finish":50000,"resolution":10,"tracks":[2]}'))";
  auto got = Query(session, native);
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 1);
  // Row first and then start: the 2500 spans of row 0 come before those of row 1.
  auto want = Query(session, "SELECT event_id, 1 FROM trace_spans WHERE track_id = 2 ORDER BY row, start_ns");
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got, want);
  // The same track through the macro, answered from the cached lanes, so the read count below
  // stays at 1.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM trace_viewport('d', 0, 50000, 10, [2])"), (Table{{"5000"}}));
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 1);
  // The group-free track 3 is read once more, then cached as well.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM trace_viewport('d', 0, 50000, 10, [2, 3])"), (Table{{"5001"}}));
  EXPECT_EQ(Query(session, "SELECT count(*) FROM trace_viewport('d', 0, 50000, 10, [3])"), (Table{{"1"}}));
  // Two reads in total: track 2 by the first query and track 3 when it was first asked for. The
  // last query found track 3 cached.
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 2);
}

TEST_F(TraceViewportTest, RendererIdentityDatasetsAndSessions) {
  const std::string one = Values({{"1", 0, 10, 0, "one"}});
  // No explicit identifier.
  auto noID = Session(one, one, {{"TraceViewportRenderer", std::nullopt, Viewport("x", "td").ConfigJSON}});
  // Four renderers come from the fixture and the one without an ID is the fifth, at index 4.
  ASSERT_EQ(noID.Statuses.size(), 5u);
  EXPECT_NE(errors::TextOf(noID.Statuses[4]).find(std::string(kViewport) +
                                                  "CONFIG_INVALID: explicit renderer ID is required"),
            std::string::npos)
      << errors::TextOf(noID.Statuses[4]);

  // A second dataset "d" in one session fails; a second one named "e"
  // joins the macro. (A render request refuses repeated renderer IDs, so
  // the second renderers are initialised on the started session.)
  auto a = Session(one, one);
  AllOK(a);
  auto& sa = *a.Session;
  // Names the tables that the trace renderer of this session has made, so further viewports can be
  // set up on them by hand.
  const render::TableRefMap inputs = {{"tracks", {{"trace_tracks"}}}, {"spans", {{"trace_spans"}}}};
  TraceViewportRenderer dup, e;
  ASSERT_EQ(dup.Configure(render::Config{render::RendererIdentity{9, std::string("d"), "TraceViewportRenderer"}, "{}"}),
            nullptr);
  // The name is refused when it is added to the registry. The query further down shows that the
  // session's own "d" still answers after this failure.
  EXPECT_EQ(Code(dup.Initialize(sa, inputs), kViewport), "CONFIG_INVALID: duplicate dataset \"d\"");
  ASSERT_EQ(e.Configure(render::Config{render::RendererIdentity{10, std::string("e"), "TraceViewportRenderer"}, "{}"}),
            nullptr);
  // Initializing "e" replaces the macro by one built from both sources, so "d" must remain in it.
  ASSERT_EQ(e.Initialize(sa, inputs), nullptr);
  // Each dataset is asked once, on different tracks, to show that both branches of the union reach
  // their table function answer.
  EXPECT_EQ(Query(sa, "SELECT name FROM trace_viewport('e', 0, 100, 1, [2]) UNION ALL "
                      "SELECT name FROM trace_viewport('d', 0, 100, 1, [3])"),
            (Table{{"one"}, {"one"}}));
  // Reads the stored definition back from the catalog; the schema condition keeps out macros of
  // the same name in other schemas.
  const std::string macro = Query(sa, "SELECT macro_definition FROM duckdb_functions() WHERE function_name = "
                                      "'trace_viewport' AND schema_name = current_schema()")[0][0];
  EXPECT_NE(macro.find("'d'"), std::string::npos) << macro;
  EXPECT_NE(macro.find("'e'"), std::string::npos) << macro;
  // Two tables on one port: the check on the inputs must refuse this before anything is
  // registered.
  const render::TableRefMap twoTracks = {{"tracks", {{"trace_tracks"}, {"trace_tracks"}}}, {"spans", {{"trace_spans"}}}};
  TraceViewportRenderer bad;
  ASSERT_EQ(bad.Configure(render::Config{render::RendererIdentity{11, std::string("f"), "TraceViewportRenderer"}, "{}"}),
            nullptr);
  EXPECT_EQ(Code(bad.Initialize(sa, twoTracks), kViewport), "INPUT_INVALID: port tracks requires exactly one source");
  // The macro still contains the branch for "e", so the error shows that the registry lookup, not
  // the macro, refuses the closed dataset.
  e.Close();
  EXPECT_NE(QueryError(sa, "SELECT * FROM trace_viewport('e', 0, 100, 1, [2])").find("unknown dataset \"e\""),
            std::string::npos);

  // A second session on the same database has its own "d".
  auto b = Session(one, Values({{"1", 0, 10, 0, "two"}}));
  AllOK(b);
  auto& sb = *b.Session;
  // Both sessions share one database and with it one registry and one table function; the session
  // ID in the key keeps the two "d" datasets apart.
  EXPECT_EQ(sa.DatabaseKey(), sb.DatabaseKey());
  EXPECT_EQ(Query(sb, "SELECT name FROM trace_viewport('d', 0, 100, 1, [3])"), (Table{{"two"}}));

  // Closing the first session removes its datasets; the second goes on.
  const std::string first = sa.ID();
  storage_.CloseRenderSession(first);
  // Asked from the second session with the first one's ID, since the first has no connection left
  // to ask from.
  EXPECT_NE(QueryError(sb, "SELECT * FROM trace_viewport_native('" + first +
                               R"(', '{"dataset":"d","start":0,"finish":5,"resolution":1,"tracks":[2]}'))")
                .find("QUERY_INVALID: unknown dataset \"d\""),
            std::string::npos);
  EXPECT_EQ(Query(sb, "SELECT name FROM trace_viewport('d', 0, 100, 1, [3])"), (Table{{"two"}}));
}

TEST_F(TraceViewportTest, SelectionsWhileTheDatasetClosesAndCancelledCalls) {
  // 20000 spans of 3 ns, one starting at each nanosecond, spread over 7 rows. Spans on the same
  // row start 7 ns apart and do not overlap.
  auto s = Session("SELECT i::VARCHAR AS source_event_id, i::BIGINT AS start_ns, (i + 3)::BIGINT AS end_ns, "
                   "(i % 7)::UINTEGER AS row, 'n' AS name FROM range(20000) t(i)",
                   Values({{"b0", 0, 1000, 0, "b"}}));
  AllOK(s);
  auto& session = *s.Session;
  // Qualified with catalog and schema as Initialize does it, because the dataset reads on another
  // connection.
  const std::string source = "\"vek_memory\".\"" + Query(session, "SELECT current_schema()")[0][0] + "\".\"trace_spans\"";
  // Made directly and not registered, so the test alone decides when it closes and the session's
  // own "d" is left untouched.
  auto ds = newViewportDataset(session.Database()->DB(), source, {2, 3});

  // A cancelled caller ends the load.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The failed load must not stick to the dataset: the threads below ask for the same track and
  // have to succeed.
  auto gone = ds->selectEvents(cancelled, 0, 100, 10, {2});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(Code(gone.error(), kViewport), "QUERY_FAILED: context canceled");

  // Sorts the outcomes: a complete answer, a failure that closing explains, and whatever else,
  // which must not occur.
  std::atomic<int> ok{0}, closed{0}, other{0};
  auto work = [&] {
    for (int i = 0; i < 50; ++i) {
      auto r = ds->selectEvents(Context::Background(), 0, 20000, 100, {2, 3});
      if (r.ok()) {
        // A window of 20000 with resolution 100 has 200 buckets, and 100 consecutive starts reach
        // all 7 rows, which gives 1400 results on track 2. The one span of track 3 makes 1401, so
        // a partial answer would count as other.
        if (r->events.size() == 7 * 200 + 1) ++ok;
        else ++other;
      } else {
        const std::string text = errors::TextOf(r.error());
        // A selection that meets the closed dataset says "dataset closed"; one whose load is
        // broken off reports QUERY_FAILED. Both are allowed here.
        if (text.find("dataset closed") != std::string::npos || text.find("QUERY_FAILED") != std::string::npos) ++closed;
        else ++other;
      }
    }
  };
  std::thread t1(work), t2(work);
  while (ok.load() == 0 && other.load() == 0) std::this_thread::yield();
  // Reached after the first good answer, so the close falls among running selections and not
  // before them. An unexpected result ends the wait too, and the checks below then report it.
  ds->close();
  t1.join();
  t2.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ok.load(), 0);
  // Two threads with 50 calls each: all of them must have returned with a counted outcome, none
  // hanging or lost.
  EXPECT_EQ(ok.load() + closed.load(), 100);
  // Track 2 was loaded before the close, yet the closed dataset must refuse it as well.
  auto after = ds->selectEvents(Context::Background(), 0, 100, 10, {2});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(Code(after.error(), kViewport), "QUERY_INVALID: dataset closed");
}

// A client query run through the engine's query execution and cancelled
// while the viewport loads its track: the call returns soon with the
// cancellation, nothing of the load is kept, and the next query reads the
// track again and answers.
TEST_F(TraceViewportTest, AnInterruptedClientQueryStopsTheViewport) {
  // Three million spans on one track make the load long enough to be cancelled in the middle.
  auto s = Session("SELECT i::VARCHAR AS source_event_id, (i * 10)::BIGINT AS start_ns, (i * 10 + 5)::BIGINT AS end_ns, "
                   "0::UINTEGER AS row, 'n' AS name FROM range(3000000) t(i)",
                   Values({{"b0", 0, 1000, 0, "b"}}));
  AllOK(s);
  auto& session = *s.Session;
  // The window reaches far beyond the last span, which ends just below 30000000 ns, so the whole
  // track takes part.
  const std::string sql = "SELECT count(*) AS n FROM trace_viewport('d', 0, 1000000000000, 1000, [2])";
  // The count of the query's one row, or its error text.
  auto count = [&](const Context& ctx) -> std::string {
    // bindViewport finds the caller's context through the query module, so the statement is run by
    // query::Execute and not on the session's connection.
    auto table = query::Execute(ctx, *session.Database(), sql, query::kFormatNativeRows, query::NativeRowSettings{},
                                false);
    if (!table.ok()) return "error: " + errors::TextOf(table.error());
    auto* rows = dynamic_cast<query::NativeRowTableAccessor*>(table->get());
    if (rows == nullptr) return "not native rows";
    auto chunk = rows->NextChunk();
    (void)(*table)->Close();
    if (!chunk.ok()) return "error: " + errors::TextOf(chunk.error());
    // Checked before the value is taken out, so an unexpected shape gives a readable mismatch
    // instead of an exception from std::get.
    if (chunk->size() != 1 || !std::holds_alternative<int64_t>(chunk->front().at("n").v)) return "not one count";
    return std::to_string(std::get<int64_t>(chunk->front().at("n").v));
  };

  const int64_t before = viewportTrackReadsForTesting();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Runs on its own thread so that this one can cancel it; the init-capture gives the task its own
  // copy of the context.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return count(ctx); });
  // Time for the call to get into its read. Whether it got there is checked below through the read
  // counter, not assumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken before cancel(), so the measured time includes the cancellation itself.
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  const std::string interrupted = call.get();
  const auto after_cancel = std::chrono::steady_clock::now() - cancelled;
  EXPECT_EQ(interrupted.rfind("error: ", 0), 0u) << interrupted;
  EXPECT_NE(interrupted.find("context canceled"), std::string::npos) << interrupted;
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 1) << "the cancelled query began reading the track";

  // Nothing was cached: the next query reads the track again, the one after
  // it does not.
  const std::string want =
      Query(session, "SELECT count(DISTINCT start_ns // 1000) FROM trace_spans WHERE track_id = 2")[0][0];
  // Starts are 10 ns apart, so a bucket of 1000 ns holds 100 spans, and 3000000 spans fill 30000
  // buckets with one result each.
  EXPECT_EQ(want, "30000");
  const auto reading = std::chrono::steady_clock::now();
  // Has to load the full track, so its duration serves as the yardstick for how quickly the
  // cancelled call ended.
  EXPECT_EQ(count(Context::Background()), want);
  const auto whole_read = std::chrono::steady_clock::now() - reading;
  // The second read proves that the interrupted load left nothing behind that could pass for a
  // complete track.
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 2);
  // The cancelled query stopped its read: it ended in a small part of the
  // time a whole read of the track takes on this machine now.
  EXPECT_LT(after_cancel * 2, whole_read)
      << std::chrono::duration<double>(after_cancel).count() << " s after the cancel, a whole read "
      << std::chrono::duration<double>(whole_read).count() << " s";
  // Answered from the lanes of the successful read, so the counter below must not move.
  EXPECT_EQ(count(Context::Background()), want);
  EXPECT_EQ(viewportTrackReadsForTesting() - before, 2);
}

// trace_viewport against an independent SQL statement of the same
// selection on random spans over 8 tracks of 3 rows.
TEST_F(TraceViewportTest, AgreesWithAnSQLOracle) {
  // This test calls Start directly and not through Session(), which would otherwise have made the
  // run.
  run_ = MakeRun({});
  std::vector<render::RendererConfig> rs;
  json tracks = json::array(), spans = json::array();
  for (int k = 0; k < 8; ++k) {
    const std::string key = "f" + std::to_string(k);
    // Starts fall below 1000000000 ns. About one span in 50 may last up to 300000000 ns and the
    // others up to 3000000, so windows meet both long spans reaching in and crowded buckets. The
    // added 1 rules out spans of zero length.
    rs.push_back(Fragment(key, "SELECT i::VARCHAR AS source_event_id, st AS start_ns, st + du AS end_ns, "
                               "(hash(i, " + std::to_string(k) + ", 'r') % 3)::UINTEGER AS row, 'n' AS name FROM ("
                               "SELECT i, (hash(i, " + std::to_string(k) + ") % 1000000000)::BIGINT AS st, "
                               "CASE WHEN hash(i, " + std::to_string(k) + ", 'l') % 50 = 0 THEN "
                               "1 + (hash(i, 'd') % 300000000)::BIGINT ELSE 1 + (hash(i, 'd') % 3000000)::BIGINT "
                               "END AS du FROM range(12500) t(i))"));
    tracks.push_back({{"key", key}, {"name", key}, {"kind", "span"}});
    spans.push_back({{"input", key}, {"track", key}});
  }
  rs.push_back(Trace("td", {{"tracks", tracks}, {"spans", spans}}));
  rs.push_back(Viewport("d", "td"));
  auto s = Start({run_}, rs);
  AllOK(s);
  auto& session = *s.Session;
  // Eight tracks with 12500 spans each; a lost fragment would weaken the comparison unnoticed.
  ASSERT_EQ(Query(session, "SELECT count(*) FROM trace_spans"), (Table{{"100000"}}));
  // The windows, with the oracle's answer for all of them in one statement.
  struct Window {
    int64_t start, end, res;
    std::string tracks;
  };
  // The fixed seed gives the same windows on each run, so a failing window can be reproduced.
  std::mt19937_64 rng(42);
  std::vector<Window> windows;
  std::string values;
  for (int w = 0; w < 200; ++w) {
    // From -100000000 up to just under 1100000000, so some windows begin before the first possible
    // start and some after the last one.
    const int64_t start = static_cast<int64_t>(rng() % 1200000000) - 100000000;
    // At least 1 ns long, as the request demands. Each fourth window may be up to 1000000000 ns
    // long, the others up to 50000000.
    const int64_t end = start + 1 + static_cast<int64_t>(rng() % (w % 4 == 0 ? 1000000000 : 50000000));
    // Divides the window into about 1 to 300 buckets. For a very short window the division can
    // give 0, which the request refuses, so 1 is the least.
    const int64_t res = std::max<int64_t>(1, (end - start) / static_cast<int64_t>(1 + rng() % 300));
    // Each track is taken with a chance of one half, so the list can also stay empty; the typed
    // cast keeps it a BIGINT list even then.
    std::string list;
    for (int t = 1; t <= 8; ++t)
      if (rng() % 2 == 0) list += (list.empty() ? "" : ", ") + std::to_string(t);
    windows.push_back({start, end, res, "[" + list + "]::BIGINT[]"});
    values += (w ? ", (" : "(") + std::to_string(w) + ", " + std::to_string(start) + ", " + std::to_string(end) + ", " +
              std::to_string(res) + ", " + windows.back().tracks + ")";
  }
  Query(session, "CREATE TEMP TABLE oracle_windows AS SELECT * FROM (VALUES " + values + ") t(w, s, e, r, tracks)");
  // Spans that start before the window are kept singly with count 1. The others are numbered by
  // (start_ns - s) // r: with s = 100 and r = 50, a start of 114 falls in bucket 0 and 160 in
  // bucket 1. Per track, row and bucket the longest span wins, ties going to the earlier start,
  // then end, then event id, and it carries the size of the bucket.
  auto oracle = Query(session,
                      "WITH ws AS (SELECT w, s, e, r, unnest(tracks) AS track_id FROM oracle_windows), "
                      "sp AS (SELECT ws.w, ws.s, ws.e, ws.r, t.* FROM ws JOIN trace_spans t ON t.track_id = ws.track_id "
                      "AND t.start_ns < ws.e AND t.end_ns > ws.s), "
                      "ov AS (SELECT w, event_id, track_id, 1 AS c FROM sp WHERE start_ns < s), "
                      "bk AS (SELECT *, (start_ns - s) // r AS b FROM sp WHERE start_ns >= s), "
                      "win AS (SELECT w, event_id, track_id, count(*) OVER (PARTITION BY w, track_id, row, b) AS c, "
                      "row_number() OVER (PARTITION BY w, track_id, row, b ORDER BY end_ns - start_ns DESC, start_ns, "
                      "end_ns, event_id) AS rn FROM bk) "
                      "SELECT w, event_id, track_id, c FROM ov UNION ALL SELECT w, event_id, track_id, c FROM win "
                      "WHERE rn = 1 ORDER BY w, track_id, event_id");
  std::vector<Table> want(windows.size());
  // Column 0 is the window number. A window without results has no rows here and keeps its empty
  // table, which is then the expected answer.
  for (auto& r : oracle) want[std::stoul(r[0])].push_back({r[1], r[2], r[3]});
  // Guards against a comparison of mostly empty answers, which would agree without proving much.
  EXPECT_GT(oracle.size(), 20000u);

  for (size_t w = 0; w < windows.size(); ++w) {
    const auto& win = windows[w];
    const std::string args = std::to_string(win.start) + ", " + std::to_string(win.end) + ", " +
                             std::to_string(win.res) + ", " + win.tracks;
    // Every window through the macro would take long; every tenth goes
    // through it, the others call the table function the macro joins.
    const std::string sql =
        w % 10 == 0
            ? "SELECT event_id, track_id, represented_count FROM trace_viewport('d', " + args + ") ORDER BY 2, 1"
            : "SELECT event_id, track_id, represented_count FROM trace_viewport_native('" + session.ID() +
                  "', to_json(struct_pack(dataset := 'd', start := " + std::to_string(win.start) +
                  "::BIGINT, finish := " + std::to_string(win.end) + "::BIGINT, resolution := " +
                  std::to_string(win.res) + "::BIGINT, tracks := " + win.tracks + "))::VARCHAR) ORDER BY 2, 1";
    // Both sides are sorted by track and then event id, so the comparison does not depend on the
    // order of the selection. The test stops at the first window that differs and prints it.
    ASSERT_EQ(Query(session, sql), want[w]) << "window " << args;
  }
}

}  // namespace
}  // namespace lumetra::renderimpls
