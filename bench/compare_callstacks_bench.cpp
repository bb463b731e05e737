// The call-stack comparison of two runs: CompareDrilldownCallStacks over two
// call-tree drilldowns against DuckDB's plain FULL OUTER JOIN of the same two
// tables on call_tree_id (the floor without any path building), and the same
// join on (call_tree_id, measurement_id), which gives as many rows as the
// comparison. A plain program:
//   bench_compare_callstacks [nodes] [measurements] [max depth]
// (defaults 200 000, 10, 1 000).
//
// Each pass runs in a child process: it fills an in-memory session database
// with two drilldowns of `nodes` nodes and `measurements` rows per node
// (chains of up to `max depth` nodes, a quarter of them with a second child,
// 0.1 % of the compared run's nodes under another symbol), their symbol and
// image tables, resets its peak RSS (VmHWM, through /proc/self/clear_refs)
// and times only the measured statement. Prints wall time, peak RSS, the RSS
// the step started with and the output rows, and the ratios
// comparison/floor.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_memory.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/comparedrilldown.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace lumetra;

using bench::ResetPeak;
using bench::StatusKiB;

// Just what a renderer's Initialize reaches: the database and the manifest.
class BenchSession final : public render::Session {
 public:
  // The bench session shares ownership of the database with whoever asks for it through
  // Database(), and Close() closes that same database, so no query may follow it.
  explicit BenchSession(std::shared_ptr<render::Database> db) : db_(std::move(db)) {}
  void Close() override { db_->Close(); }
  const render::ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "bench"; }
  std::string ID() const override { return "s0"; }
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

// With the defaults each drilldown table holds 200 000 * 10 = 2 000 000 rows.
struct Sizes {
  long nodes = 200000;
  long measurements = 10;
  long depth = 1000;
};

// Returns 1 so that callers can report and leave in one statement. The message goes to stderr
// because a child's stdout is the pipe in which RunChild looks for the RESULT line.
int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// One run's drilldown, symbols and images under the manifest's names.
Error Fill(render::Session& s, const Sizes& z, int run, std::string& drilldown, std::string& symbols,
           std::string& images) {
  render::RendererIdentity who;
  who.Name = "bench";
  auto& m = s.Manifest();
  // The strings AddEntry returns are used as table names and handed back through the reference
  // parameters. Both runs register the same three kinds of entry, and the plain CREATE TABLE
  // statements below rely on the second run getting other names than the first.
  drilldown = m.AddEntry(render::NewManifestEntryInfo({"drilldown", "0.2.4"}, who, {}, false));
  symbols = m.AddEntry(render::NewManifestEntryInfo({"symbols", "1.0.0"}, who, {}, false));
  images = m.AddEntry(render::NewManifestEntryInfo({"images", "1.0.0"}, who, {}, false));
  auto& conn = *s.Database()->Conn();
  const Context bg = Context::Background();
  const std::string n = std::to_string(z.nodes), k = std::to_string(z.measurements), d = std::to_string(z.depth);
  // Run 1 never moves a node. In run 2 about one node in 1 000 gets the next symbol id, wrapping
  // from 4999 to 0. The choice depends on the node alone and not on the measurement, so all rows
  // of a node move together.
  const std::string moved = run == 1 ? "FALSE" : "hash(i * 7) % 1000 = 0";
  if (Error err = conn.Exec(bg, "CREATE TABLE \"" + images + "\" AS SELECT i::INTEGER AS image_id, 'lib' || i || '.so' "
                                "AS image_name FROM range(20) t(i)"))
    return err;
  // Symbol ids run from 0 to 4999 and match the % 5000 of the drilldown below. Likewise i % 20
  // always hits one of the 20 images, so no lookup of a symbol or image stays empty.
  if (Error err = conn.Exec(bg, "CREATE TABLE \"" + symbols + "\" AS SELECT i::INTEGER AS symbol_id, "
                                "'namespace::function_' || i || '(int)' AS name, (i % 20)::INTEGER AS image_id FROM "
                                "range(5000) t(i)"))
    return err;
  // pos is the place of a node in its chain. At depth 1 000, node 1000 has pos 0 and is a root
  // with parent -1, node 1001 hangs under 1000, and node 1002 under 1001 or, for a quarter of the
  // hashes, under 1000. The test pos > 1 keeps i - 2 inside the chain. The end of range(1, k + 1)
  // is exclusive, so measurement ids are 1 to k. The tree's shape and the values depend only on i
  // and m, so both runs agree in them.
  return conn.Exec(
      bg, "CREATE TABLE \"" + drilldown + "\" AS WITH nodes AS (SELECT i, i % " + d + " AS pos FROM range(" + n +
              ") t(i)) SELECT i::INTEGER AS call_tree_id, (CASE WHEN pos = 0 THEN -1 WHEN pos > 1 AND hash(i) % 4 = 0 "
              "THEN i - 2 ELSE i - 1 END)::INTEGER AS call_tree_parent_id, 'function' AS node_type, (hash(i * m) % "
              "1000)::DOUBLE AS measurement_value, ((hash(i) + CASE WHEN " + moved +
              " THEN 1 ELSE 0 END) % 5000)::INTEGER AS symbol_id, m::INTEGER AS measurement_id FROM nodes, range(1, " +
              k + " + 1) r(m)");
}

// Returns -1 if the query fails or yields no value. The pass still counts as successful then and
// shows -1 rows.
long Count(render::Session& s, const std::string& table) {
  auto rows = s.Database()->Conn()->Query(Context::Background(), "SELECT count(*) FROM \"" + table + "\"");
  return rows.ok() && rows->Scalar() ? std::atol(rows->Scalar()->c_str()) : -1;
}

// Does one pass and prints a single RESULT line. Each failure before that line returns 1 instead,
// which RunChild turns into a failed pass.
int Child(const std::string& mode, const Sizes& z) {
  render::DuckDBFactory factory;
  auto db = factory.Connect("bench-" + mode);
  if (!db.ok()) return Fail("connect: " + errors::TextOf(db.error()));
  BenchSession session(*db);
  std::string d1, s1, i1, d2, s2, i2;
  if (Error err = Fill(session, z, 1, d1, s1, i1)) return Fail("fill: " + errors::TextOf(err));
  if (Error err = Fill(session, z, 2, d2, s2, i2)) return Fail("fill: " + errors::TextOf(err));
  // Read after both fills, so the start figure already contains the in-memory tables. The later
  // peak contains them too, which is why both are printed.
  const long start = StatusKiB("VmRSS");
  if (!ResetPeak()) return Fail("cannot reset the peak RSS");
  const auto t = clock_type::now();
  // Name of the table that the measured step creates, for counting its rows afterwards.
  std::string out = "floor";
  Error err;
  if (mode == "compare") {
    // The renderer and its configuration live only in this block, so building, configuring and
    // destroying them all fall within the measured time.
    renderimpls::CompareDrilldownCallStacks r;
    render::Config c;
    c.Identity.Name = r.Name();
    // Initialize runs only if Configure succeeded, and err keeps the error of whichever failed.
    // Each input lists the table of run 1 first and that of run 2 second.
    if ((err = r.Configure(c)) == nullptr)
      err = r.Initialize(session, render::TableRefMap{{"drilldown", {{d1}, {d2}}},
                                                      {"symbols", {{s1}, {s2}}},
                                                      {"images", {{i1}, {i2}}}});
    out = "callstack_drilldown_delta";
  } else {
    // Any mode other than "compare" and "floor" gets the join on both columns. Joining on
    // call_tree_id alone pairs every measurement of a node with every other: 10 * 10 rows for each
    // of 200 000 nodes make 20 000 000 rows, against 2 000 000 with measurement_id in the
    // condition.
    const std::string on = mode == "floor" ? "a.call_tree_id = b.call_tree_id"
                                           : "a.call_tree_id = b.call_tree_id AND a.measurement_id = b.measurement_id";
    // The result is stored as a table, so the floor pays for writing its rows as well as for
    // joining them.
    err = session.Database()->Conn()->Exec(Context::Background(), "CREATE TABLE floor AS SELECT * FROM \"" + d1 +
                                                                      "\" AS a FULL OUTER JOIN \"" + d2 +
                                                                      "\" AS b ON " + on);
  }
  // Time and peak are taken before the error check and before Count, so that neither the counting
  // query nor the printing shows in the figures.
  const double seconds = std::chrono::duration<double>(clock_type::now() - t).count();
  const long peak = StatusKiB("VmHWM");
  if (err) return Fail(mode + ": " + errors::TextOf(err));
  // The fields and their order must match the sscanf in RunChild: seconds, peak KiB, start KiB,
  // rows.
  std::printf("RESULT %.6f %ld %ld %ld\n", seconds, peak, start, Count(session, out));
  std::fflush(stdout);
  session.Close();
  return 0;
}

// ok starts as false, so every early return of RunChild reports a failed pass. The memory figures
// are in KiB.
struct PassResult {
  bool ok = false;
  double seconds = 0;
  long peak = 0, start = 0, rows = 0;
};

// Starts this program again with --child instead of only forking, so a pass begins in a fresh
// process image and inherits no memory from the parent.
PassResult RunChild(const char* self, const std::string& mode, const Sizes& z) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // From here on the child's stdout is the pipe, while its stderr stays the parent's, so error
    // messages still reach the terminal.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    const std::string n = std::to_string(z.nodes), k = std::to_string(z.measurements), d = std::to_string(z.depth);
    execl(self, self, "--child", mode.c_str(), n.c_str(), k.c_str(), d.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips flushing the stdio buffers copied by fork, which
    // would print the parent's pending output twice.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the input.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  PassResult r;
  // Searching for the marker lets other output on stdout come before the result. A missing marker,
  // a signal or a non-zero exit status leaves ok false.
  const size_t at = text.find("RESULT ");
  if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.ok = std::sscanf(text.c_str() + at, "RESULT %lf %ld %ld %ld", &r.seconds, &r.peak, &r.start, &r.rows) == 4;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Sizes z;
  int first = 1;
  std::string child;
  // In the child form the mode is argv[2] and the sizes start at argv[3]. In the plain form they
  // start at argv[1].
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
    child = argv[2];
    first = 3;
  }
  if (argc > first) z.nodes = std::atol(argv[first]);
  if (argc > first + 1) z.measurements = std::atol(argv[first + 1]);
  if (argc > first + 2) z.depth = std::atol(argv[first + 2]);
  if (!child.empty()) return Child(child, z);

  std::printf("%ld nodes per run, %ld measurements per node, chains of up to %ld nodes\n", z.nodes, z.measurements,
              z.depth);
  const PassResult cmp = RunChild(argv[0], "compare", z);
  const PassResult floor_join = RunChild(argv[0], "floor", z);
  const PassResult keyed = RunChild(argv[0], "floor-keyed", z);
  // Stops before the ratios, whose divisors would be zero for a failed pass.
  if (!cmp.ok || !floor_join.ok || !keyed.ok) return Fail("a pass failed");
  auto print = [](const char* name, const PassResult& r) {
    std::printf("%-44s %8.3f s  peak RSS %7.0f MiB (started at %6.0f MiB)  %ld rows\n", name, r.seconds,
                r.peak / 1024.0, r.start / 1024.0, r.rows);
  };
  print("CompareDrilldownCallStacks", cmp);
  print("FULL OUTER JOIN on call_tree_id", floor_join);
  print("FULL OUTER JOIN on call_tree_id, measurement", keyed);
  // Above 1 the comparison took more than the join. Both peaks include the filled tables, which
  // draws the memory ratio towards 1.
  std::printf("ratio to the join on call_tree_id:              time %.2f, peak RSS %.2f\n", cmp.seconds / floor_join.seconds,
              static_cast<double>(cmp.peak) / static_cast<double>(floor_join.peak));
  std::printf("ratio to the join on call_tree_id, measurement: time %.2f, peak RSS %.2f\n", cmp.seconds / keyed.seconds,
              static_cast<double>(cmp.peak) / static_cast<double>(keyed.peak));
  return 0;
}
