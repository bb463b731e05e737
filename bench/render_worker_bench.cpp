// Client queries through a render worker process against the same queries
// in this process: the start of a worker (spawn, bounds, its instance and
// the first answer), a one-row query and a million-row Arrow stream, as the
// median of alternating runs, with the ratio; then the statements that pass
// a worker's memory bound, each with the answer and how the worker was
// bounded. A plain program.
//
//   bench_render_worker [runs]     (default 15)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/worker.h"
#include "quarv-engine/render/database.h"

using namespace lumetra;

namespace {

using Clock = std::chrono::steady_clock;
// 268,435,456 bytes, used both for the sessions in this process and for each worker, so that the
// two sides are compared under the same figure. The ull suffix makes the shift a 64-bit one.
constexpr uint64_t kMemory = 256ull << 20;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy, so sorting leaves the caller's samples in the order they were measured.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the statement and drains its whole Arrow stream, so the time covers producing every byte
// and not just opening the result. Only the lengths are added up; each Read overwrites the buffer.
size_t InProcess(render::Database& db, const std::string& sql) {
  auto t = query::Execute(Context::Background(), db, sql, query::kFormatArrowStream, query::ArrowIPCSettings{}, false,
                          "s1");
  if (!t.ok()) {
    std::fprintf(stderr, "in process: %s\n", errors::TextOf(t.error()).c_str());
    std::exit(1);
  }
  auto r = dynamic_cast<query::ByteStreamTableAccessor&>(**t).OpenReader();
  size_t total = 0;
  // The same 1 MiB buffer size as in Remote, so neither side gains from larger reads.
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  (*r)->Close();
  (*t)->Close();
  return total;
}

// Returns a worker that already has schema s1, which the queries sent to it name. A failure ends
// the program, so callers need no check.
std::unique_ptr<query::RenderWorker> Start() {
  auto w = query::RenderWorker::Start(RENDER_WORKER_PROGRAM, query::WorkerBounds{kMemory, std::chrono::minutes(2)});
  if (!w.ok()) {
    std::fprintf(stderr, "worker: %s\n", errors::TextOf(w.error()).c_str());
    std::exit(1);
  }
  if (Error err = (*w)->CreateSchema(Context::Background(), "s1")) {
    std::fprintf(stderr, "worker schema: %s\n", errors::TextOf(err).c_str());
    std::exit(1);
  }
  return std::move(*w);
}

size_t Remote(query::RenderWorker& w, const std::string& sql) {
  auto s = w.OpenArrowIPC(Context::Background(), "s1", sql);
  size_t total = 0;
  // A failure to open the stream and one in the middle of reading both end up here, so they share
  // the report below, after the stream has been closed.
  Error failed = s.ok() ? nullptr : s.error();
  if (s.ok()) {
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = (*s)->Read(buf.data(), buf.size());
      if (!n.ok()) failed = n.error();
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    (void)(*s)->Close();
  }
  if (!failed) return total;
  auto m = message::IsMessage(failed);
  std::fprintf(stderr, "worker: %s %s\n", errors::TextOf(failed).c_str(),
               m && m->GetMetadata().count("reason") ? m->GetMetadata().at("reason").c_str() : "");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  render::SetSessionResourceLimits({kMemory, 0, 0});
  auto db = render::DuckDBFactory().Connect("bench");
  if (!db.ok()) return 1;
  (void)(*db)->Conn()->Exec(Context::Background(), "CREATE SCHEMA vek_memory.s1");

  std::vector<double> starts, first_local;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    auto w = Start();
    Remote(*w, "SELECT 1");
    // The sample is taken while the worker still exists; it is destroyed at the end of the
    // iteration, so its shutdown is not counted.
    starts.push_back(Seconds(a, Clock::now()));
  }
  std::printf("worker start to its first answer: median %.4f s\n", Median(starts));

  // One worker serves all the queries below, which keeps the start cost out of their times.
  auto w = Start();
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"one row", "SELECT 1 AS x"},
      {"1M rows", "SELECT a, a * 2 AS b, 'row-' || (a % 1000) AS d FROM range(1000000) t(a)"}};
  for (const auto& [name, sql] : queries) {
    std::vector<double> local, remote;
    size_t lb = 0, rb = 0;
    for (int i = 0; i < runs; ++i) {
      auto a = Clock::now();
      lb = InProcess(**db, sql);
      // This reading ends the local run and starts the remote one. The samples are stored only
      // after the third reading.
      auto b = Clock::now();
      rb = Remote(*w, sql);
      auto c = Clock::now();
      local.push_back(Seconds(a, b));
      remote.push_back(Seconds(b, c));
    }
    std::printf("%-8s in process %.5f s (%zu B), worker %.5f s (%zu B), ratio %.3f\n", name.c_str(), Median(local), lb,
                Median(remote), rb, Median(remote) / Median(local));
  }

  std::string ctes = "WITH c0 AS (SELECT 1 AS a)";
  // Each CTE reads the one before it, starting with c1 reading c0. The last is c1999, which the
  // final SELECT names, so the loop bound and that name must change together.
  for (int i = 1; i < 2000; ++i) ctes += ", c" + std::to_string(i) + " AS (SELECT a FROM c" + std::to_string(i - 1) + ")";
  ctes += " SELECT * FROM c1999";
  std::string macro = "1";
  // Two rounds give m4(m4(1)). As m4 uses its argument four times, ten levels written out hold
  // 4^10 = 1,048,576 ones.
  for (int i = 0; i < 10; ++i) macro = "m4(" + macro + ")";
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
      {"2,000 CTEs", {ctes}},
      {"macros 10 deep", {"CREATE MACRO m4(x) AS x + x + x + x", "SELECT " + macro}}};
  for (const auto& [name, statements] : shapes) {
    // A fresh worker for each shape, so the peak printed belongs to that shape alone. It starts
    // before the clock does.
    auto sw = Start();
    auto a = Clock::now();
    Error last;
    for (const auto& sql : statements) {
      // Not sent through Remote, which would exit on an error; here an error is a result to print.
      auto r = sw->QueryArrowIPC(Context::Background(), "s1", sql);
      last = r.ok() ? nullptr : r.error();
      // Stopping here keeps a later statement from overwriting the error.
      if (last) break;
    }
    auto m = message::IsMessage(last);
    // Prints answered, the message's code, or the first 120 characters of any other error.
    std::printf("%-14s %.2f s: %s%s (rlimits %d, group %d, group peak %llu B, bound %llu B)\n", name.c_str(),
                Seconds(a, Clock::now()), last ? (m ? m->Code().c_str() : "error: ") : "answered",
                last && !m ? errors::TextOf(last).substr(0, 120).c_str() : "", sw->rlimited(), sw->in_memory_group(),
                static_cast<unsigned long long>(sw->PeakMemoryBytes()),
                static_cast<unsigned long long>(kMemory + query::WorkerMemoryMargin(kMemory)));
  }
  (*db)->Close();
  return 0;
}
