// trace_viewport on one track of 10 000 000 spans in one lane, windowed into
// 2 000 buckets. The first call (which reads and indexes the track) is
// measured against DuckDB's plain ordered scan of the same columns, the
// least any first call must do; a warm call against the equivalent DuckDB
// GROUP BY with arg_max over the buckets. Both in the same run; a plain
// program that prints the times and ratios.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/traceviewport.h"

using namespace lumetra;

namespace {

// What TraceViewportRenderer uses of a session: its id, database and manifest.
class BenchSession final : public render::Session {
 public:
  // Shares ownership of the database, so it lives at least as long as the session that main hands
  // to the renderer.
  explicit BenchSession(std::shared_ptr<render::Database> db) : db_(std::move(db)) {}
  void Close() override {}
  const render::ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "bench"; }
  // This id must match the first argument of trace_viewport_native in main; the two literals have
  // to change together.
  std::string ID() const override { return "s1"; }
  render::Manifest& Manifest() override { return manifest_; }
  // Null here and in the accessors below: a renderer that begins to use one of them needs a real
  // object from this class first.
  std::shared_ptr<render::Hub> Reference() const override { return nullptr; }
  std::shared_ptr<render::SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

 private:
  std::shared_ptr<render::Database> db_;
  render::ContentMap content_;
  render::Manifest manifest_;
};

// The steady clock keeps differences right even if the system time is adjusted during a run.
double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the statement and reads every chunk of its result; the row count.
int64_t drain(duckdb_connection conn, const std::string& sql) {
  duckdb_result res;
  if (duckdb_query(conn, sql.c_str(), &res) == DuckDBError) {
    std::fprintf(stderr, "query failed: %s\n", duckdb_result_error(&res));
    std::exit(1);
  }
  int64_t rows = 0;
  // DuckDB returns null after the last chunk, which ends the loop. The caller owns each fetched
  // chunk and has to destroy it before the variable takes the next one.
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
    rows += static_cast<int64_t>(duckdb_data_chunk_get_size(chunk));
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_result(&res);
  return rows;
}

}  // namespace

int main() {
  constexpr int64_t kSpans = 10000000, kStep = 100, kBuckets = 2000;
  // The range is 10 000 000 * 100 = 1 000 000 000 ns, so a bucket is 1 000 000 000 / 2 000 = 500
  // 000 ns wide and 5 000 spans start in each. Keep the range divisible by kBuckets, or the
  // integer division would leave a partial bucket at the end.
  constexpr int64_t kStart = 0, kEnd = kSpans * kStep, kRes = (kEnd - kStart) / kBuckets;
  render::DuckDBFactory factory;
  auto db = factory.Connect("trace-viewport-bench");
  if (!db.ok()) return std::fprintf(stderr, "%s\n", errors::TextOf(db.error()).c_str()), 1;
  BenchSession session(*db);
  auto& conn = *(*db)->Conn();
  const Context bg = Context::Background();
  // Span i starts at 100 * i and lasts 1 to 500 ns, depending on its hash: span 3 starts at 300
  // and ends between 301 and 800. Spans can therefore overlap although all of them are in row 0.
  // The hash varies the lengths without random numbers, which gives the search for the longest
  // span per bucket real work.
  for (const std::string& sql : std::vector<std::string>{
           "CREATE TABLE tracks (track_id BIGINT PRIMARY KEY, parent_track_id BIGINT, name VARCHAR NOT NULL, "
           "track_kind VARCHAR NOT NULL, sort_order INTEGER NOT NULL, row_count UINTEGER)",
           "INSERT INTO tracks VALUES (1, NULL, 't', 'span', 0, 1)",
           "CREATE TABLE spans AS SELECT i AS event_id, 1::BIGINT AS track_id, i * " + std::to_string(kStep) +
               " AS start_ns, i * " + std::to_string(kStep) + " + 1 + (hash(i) % 500)::BIGINT AS end_ns, 0::UINTEGER AS row, "
               "'n' AS name, NULL::BIGINT AS parent_event_id, NULL::VARCHAR AS color_key, NULL::VARCHAR AS color, "
               "NULL::UINTEGER AS flags FROM range(" + std::to_string(kSpans) + ") t(i)",
       }) {
    if (Error err = conn.Exec(bg, sql)) return std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str()), 1;
  }
  renderimpls::TraceViewportRenderer renderer;
  // The dataset name "d" set here is the one that the JSON request and the macro call below refer
  // to.
  if (Error err = renderer.Configure({render::RendererIdentity{0, std::string("d"), "TraceViewportRenderer"}, "{}"}))
    return std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str()), 1;
  // Maps the renderer's table names to the tables created above.
  if (Error err = renderer.Initialize(session, render::TableRefMap{{"tracks", {{"tracks"}}}, {"spans", {{"spans"}}}}))
    return std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str()), 1;

  // The JSON is wrapped in single quotes to form one SQL string literal, so its double quotes need
  // no escaping in SQL.
  const std::string request = "'{\"dataset\":\"d\",\"start\":" + std::to_string(kStart) + ",\"finish\":" +
                              std::to_string(kEnd) + ",\"resolution\":" + std::to_string(kRes) + ",\"tracks\":[1]}'";
  const std::string viewport = "SELECT * FROM trace_viewport_native('s1', " + request + ")";
  const std::string macro = "SELECT * FROM trace_viewport('d', " + std::to_string(kStart) + ", " +
                            std::to_string(kEnd) + ", " + std::to_string(kRes) + ", [1])";
  // Only the track's rows are read, sorted by lane and time, with the event id settling ties.
  const std::string scan = "SELECT event_id, start_ns, end_ns, row FROM spans WHERE track_id = 1 "
                           "ORDER BY row, start_ns, end_ns, event_id";
  // GROUP BY ALL groups by the two columns without an aggregate, row and bucket. A span starting
  // at 1 234 500 gives floor(2.469) = bucket 2. The start bound is inclusive and the end
  // exclusive, so the last span, starting at 999 999 900, falls in bucket 1 999 and the result has
  // 2 000 rows.
  const std::string groupBy =
      "SELECT row, floor((start_ns - " + std::to_string(kStart) + ") / " + std::to_string(kRes) +
      ") AS bucket, arg_max(event_id, end_ns - start_ns) AS event_id, count(*) AS represented_count FROM spans "
      "WHERE track_id = 1 AND start_ns >= " + std::to_string(kStart) + " AND start_ns < " + std::to_string(kEnd) +
      " GROUP BY ALL";

  // All statements run one after another on the same native connection, so none competes with
  // another for the machine.
  Error err = conn.WithNative([&](duckdb_connection native) -> Error {
    auto t = std::chrono::steady_clock::now();
    const int64_t scanned = drain(native, scan);
    const double scanTime = seconds(t);
    t = std::chrono::steady_clock::now();
    // This has to be the first viewport query of the program: any earlier one would already have
    // built the index, and the time would be that of a warm call.
    const int64_t first = drain(native, viewport);
    const double firstTime = seconds(t);
    constexpr int kWarm = 20;
    t = std::chrono::steady_clock::now();
    // Averaging over 20 calls evens out the noise of a single short one.
    for (int i = 0; i < kWarm; ++i) drain(native, viewport);
    const double warmTime = seconds(t) / kWarm;
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < kWarm; ++i) drain(native, macro);
    const double macroTime = seconds(t) / kWarm;
    t = std::chrono::steady_clock::now();
    int64_t grouped = 0;
    // Keeps the row count of the last repetition; the data does not change, so every repetition
    // gives the same count.
    for (int i = 0; i < kWarm; ++i) grouped = drain(native, groupBy);
    const double groupTime = seconds(t) / kWarm;
    std::printf("spans %lld, viewport rows %lld, GROUP BY rows %lld\n", static_cast<long long>(scanned),
                static_cast<long long>(first), static_cast<long long>(grouped));
    // Here the viewport time is on top, so a ratio above 1 means that the first call is slower
    // than the scan.
    std::printf("first call      %8.3f ms   ordered scan %8.3f ms   ratio (first/scan) %.2f\n", firstTime * 1e3,
                scanTime * 1e3, firstTime / scanTime);
    // The ratio is the other way round from the line above: 50 ms for GROUP BY and 0.5 ms warm
    // print as 100.0x.
    std::printf("warm call       %8.3f ms   GROUP BY     %8.3f ms   speed-up (GROUP BY/warm) %.1fx\n",
                warmTime * 1e3, groupTime * 1e3, groupTime / warmTime);
    std::printf("warm macro call %8.3f ms   (joins the rows' columns from the spans table)   speed-up %.1fx\n",
                macroTime * 1e3, groupTime / macroTime);
    return nullptr;
  });
  // The renderer is closed before the database it works on, and the error is looked at only
  // afterwards, so both are closed on either outcome.
  renderer.Close();
  (*db)->Close();
  if (err) return std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str()), 1;
  return 0;
}
