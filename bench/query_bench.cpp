// Arrow results of a render session: the in-process loop of DuckDB's chunk
// fetch plus its Arrow conversion (no IPC), against Execute with the Arrow
// IPC stream read to its end, and against the daemon's HTTP /query endpoint
// read to its end. Each way runs in a child process of its own, at two row
// counts, so that its peak RSS is its own and shows whether it grows with
// the rows. A plain program: one run of each.
//
// Then a long text that answers one row (a SELECT with an IN list of
// 30,000 values, about 200 KB), the way each client path checks it: HTTP
// /query (the session's statement check) against Execute with the
// read-only test that MCP's run_query asks for, alternating, the median of
// each and their ratio.
//
//   bench_query [rows]     (default 10000000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/query/httpquery.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/storage.h"

using namespace lumetra;

namespace {

std::string SQL(long rows) {
  return "SELECT a, a * 2 AS b, a::DOUBLE / 3 AS c, 'row-' || (a % 1000) AS d FROM range(" + std::to_string(rows) +
         ") t(a)";
}

class BenchSession final : public render::Session {
 public:
  explicit BenchSession(std::shared_ptr<render::Database> db) : db_(std::move(db)) {}
  void Close() override { db_->Close(); }
  const render::ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "bench"; }
  std::string ID() const override { return "s1"; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<render::Hub> Reference() const override { return nullptr; }
  std::shared_ptr<render::SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

 private:
  std::shared_ptr<render::Database> db_;
  render::ContentMap content_;
  render::Manifest manifest_;
};

std::shared_ptr<render::Database> OpenSession() {
  render::DuckDBFactory f;
  auto db = f.Connect("bench-query");
  if (!db.ok()) {
    std::fprintf(stderr, "connect: %s\n", errors::TextOf(db.error()).c_str());
    std::exit(1);
  }
  (void)(*db)->Conn()->Exec(Context::Background(), "CREATE SCHEMA vek_memory.s1; USE vek_memory.s1");
  return *db;
}

// Rows read by DuckDB's own fetch-and-convert loop.
long RawArrow(long rows) {
  auto db = OpenSession();
  auto conn = db->DB()->Connect(Context::Background());
  duckdb_connection c = (*conn)->Native();
  duckdb_prepared_statement st;
  duckdb_prepare(c, SQL(rows).c_str(), &st);
  duckdb_result res;
  duckdb_execute_prepared_streaming(st, &res);
  duckdb_arrow_options opts = duckdb_result_get_arrow_options(&res);
  long n = 0;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
    ArrowArray arr;
    std::memset(&arr, 0, sizeof arr);
    duckdb_error_data e = duckdb_data_chunk_to_arrow(opts, chunk, &arr);
    duckdb_destroy_error_data(&e);
    n += arr.length;
    if (arr.release != nullptr) arr.release(&arr);
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_arrow_options(&opts);
  duckdb_destroy_result(&res);
  duckdb_destroy_prepare(&st);
  (*conn)->Close();
  db->Close();
  return n;
}

// Bytes of the Arrow IPC stream from Execute.
long ExecuteArrow(long rows) {
  auto db = OpenSession();
  auto t = query::Execute(Context::Background(), *db, SQL(rows), query::kFormatArrowStream,
                          query::ArrowIPCSettings{}, false);
  if (!t.ok()) std::exit(2);
  auto r = dynamic_cast<query::ByteStreamTableAccessor&>(**t).OpenReader();
  std::string buf(1 << 20, '\0');
  long bytes = 0;
  while (true) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    bytes += static_cast<long>(*n);
  }
  (*r)->Close();
  (*t)->Close();
  db->Close();
  return bytes;
}

// Bytes of the HTTP answer of /query.
long HTTPArrow(long rows) {
  auto storage = std::make_shared<render::SessionStorage>();
  (void)storage->AddRenderSession(std::make_shared<BenchSession>(OpenSession()));
  query::HTTPQueryServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Executor = std::make_shared<query::StorageQueryRunner>(storage);
  o.BearerToken = "bench";
  query::HTTPQueryServer server(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  if (server.Start(ctx, cancel)) std::exit(3);
  httplib::Client cli("127.0.0.1", server.Port());
  cli.set_read_timeout(600, 0);
  long bytes = 0;
  httplib::Params p{{"session_id", "s1"}, {"sql", SQL(rows)}};
  auto res = cli.Get("/query?" + httplib::detail::params_to_query_str(p), {{"Authorization", "Bearer bench"}},
                     [&](const char*, size_t n) {
                       bytes += static_cast<long>(n);
                       return true;
                     });
  if (!res || res->status != 200) std::exit(4);
  storage->CloseAllRenderSessions();
  cancel();
  return bytes;
}

// A read-only text of about 200 KB whose answer is one row.
std::string LongText() {
  std::string sql = "SELECT count(*) AS n FROM range(10) t(a) WHERE a IN (0";
  for (int i = 1; i < 30000; ++i) sql += ", " + std::to_string(i);
  return sql + ")";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The long text through HTTP /query and through Execute with the read-only
// test, on one session, alternating.
void LongTextChecks() {
  constexpr int kRounds = 9;
  const std::string sql = LongText();
  auto storage = std::make_shared<render::SessionStorage>();
  auto db = OpenSession();
  (void)storage->AddRenderSession(std::make_shared<BenchSession>(db));
  query::HTTPQueryServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Executor = std::make_shared<query::StorageQueryRunner>(storage);
  o.BearerToken = "bench";
  query::HTTPQueryServer server(std::move(o));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  if (server.Start(ctx, cancel)) std::exit(3);
  httplib::Client cli("127.0.0.1", server.Port());
  cli.set_read_timeout(600, 0);
  auto http = [&] {
    auto res = cli.Post("/query?session_id=s1", {{"Authorization", "Bearer bench"}}, sql, "text/plain");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "HTTP /query of the long text: %d %s\n", res ? res->status : -1,
                   res ? res->body.substr(0, 500).c_str() : "no answer");
      std::exit(4);
    }
  };
  auto read_only = [&] {
    auto t = query::Execute(Context::Background(), *db, sql, query::kFormatArrowStream, query::ArrowIPCSettings{},
                            true, "s1");
    if (!t.ok()) {
      std::fprintf(stderr, "read-only Execute of the long text: %s\n", errors::TextOf(t.error()).substr(0, 500).c_str());
      std::exit(6);
    }
    auto r = dynamic_cast<query::ByteStreamTableAccessor&>(**t).OpenReader();
    std::string buf(1 << 16, '\0');
    while (true) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
    }
    (*r)->Close();
    (*t)->Close();
  };
  auto timed = [](const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  http();
  read_only();
  std::vector<double> http_times, read_only_times;
  for (int k = 0; k < kRounds; ++k) {
    http_times.push_back(timed(http));
    read_only_times.push_back(timed(read_only));
  }
  const double h = Median(http_times), r = Median(read_only_times);
  std::printf("long text of %zu bytes, one row: HTTP /query %.4f s, read-only Execute (as run_query) %.4f s "
              "(medians of %d, alternating); ratio read-only / HTTP %.2f\n",
              sql.size(), h, r, kRounds, r / h);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("  peak RSS of the process that ran both: %ld MiB\n", ru.ru_maxrss / 1024);
  storage->CloseAllRenderSessions();
  cancel();
}

struct Outcome {
  double seconds = 0;
  long peak_rss_kb = 0;
  long amount = 0;
};

// Runs `fn` in a child process and gives its time and peak RSS.
Outcome InChild(const std::function<long(long)>& fn, long rows) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(5);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.amount = fn(rows);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    o.peak_rss_kb = ru.ru_maxrss;
    (void)!::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  (void)!::read(fds[0], &o, sizeof o);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 10000000;
  struct Way {
    const char* name;
    std::function<long(long)> fn;
  };
  const Way ways[] = {{"duckdb fetch + arrow convert", RawArrow},
                      {"Execute, Arrow IPC stream", ExecuteArrow},
                      {"HTTP /query", HTTPArrow}};
  double base = 0;
  for (const auto& w : ways) {
    Outcome half = InChild(w.fn, rows / 2);
    Outcome full = InChild(w.fn, rows);
    if (base == 0) base = full.seconds;
    std::printf("%-30s rows %ld: %.3f s (x%.2f of the raw loop), amount %ld, peak RSS %ld MiB (%ld MiB at %ld rows)\n",
                w.name, rows, full.seconds, full.seconds / base, full.amount, full.peak_rss_kb / 1024,
                half.peak_rss_kb / 1024, rows / 2);
  }
  LongTextChecks();
  return 0;
}
