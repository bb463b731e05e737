// The long-form drilldowns of a large profile: CorlithVavuzizFunctionProfileRenderer2
// over a call tree and its two call-path files, and CorlithVavuzizFlatFunctions2
// over a flat function table, each with one percentage and one cpu-time
// metric, against DuckDB alone reading the same files (read_json_auto with the
// renderers' 250 MiB object limit on the call-path files, read_csv on the
// flat file). A plain program:
//   bench_function_profile [nodes] [metrics] [symbols] [columns per call-path file] [rounds]
// (defaults 1 000 000, 100, 200 000, metrics / 2, 1).
//
// The analyser's own export writer makes the symbols file, the call tree and
// the call-path files of a run in the run store; the flat table has one row
// per symbol and `metrics` metric columns. The function profile registers a
// measurement per column of each call-path file (" (total)" and " (self)"),
// so by default it registers `metrics` measurements too. Every pass runs in
// a child process (this program again) that prints its wall time and its
// peak RSS during the measured step (VmHWM, reset before the step through
// /proc/self/clear_refs) and the RSS it started the step with; the renderer
// passes first start a session with the target-information and symbols
// renderers, whose tables the renderers take as inputs, and measure only the
// renderer's Initialize. Prints the figures and the ratios renderer/DuckDB.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <duckdb.h>

#include "bench/process_memory.h"
#include "analysis/report/engine_export.h"
#include "analysis/report/profile_report.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/render/start.h"
#include "quarv-engine/render/storage.h"
#include "quarv-engine/renderimpls/flatfunctions.h"
#include "quarv-engine/renderimpls/functionprofile.h"
#include "quarv-engine/renderimpls/registry.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/collection.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Joined to file names by plain string concatenation in the component list, so the trailing slash
// has to stay. The same text is also appended to the run directory when the files are written,
// which keeps the declared and the real paths equal.
constexpr const char* kOut = "tool/drevik/0/output/";
constexpr int64_t kStopTimeNs = 10'000'000'000;  // a 10 s capture
constexpr int64_t kMaxObjectSize = 262144000;    // 250 MiB, as the renderers read

double Seconds(clock_type::time_point a) { return std::chrono::duration<double>(clock_type::now() - a).count(); }

// A stateless splitmix64 step: the same input gives the same output, so equal arguments produce
// equal trees and tables on every run. The arithmetic relies on unsigned 64-bit wraparound.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

using lumetra::bench::ResetPeak;
using lumetra::bench::StatusKiB;

// The call-path columns and the flat table share these titles. The metric configuration, the check
// query and the printed expectation all refer to column 0 by the text "Metric 0", so a change here
// must be made there too.
std::string MetricName(int c) { return "Metric " + std::to_string(c); }

// ---- the export ----

struct ExportSizes {
  // Counts the root as well, and is therefore 1 even when 0 nodes are asked for.
  uint64_t nodes = 0;
  std::vector<int64_t> rootTotal;  // per column
  // Equal to rootTotal by construction, since the root has no samples of its own and every other
  // node's self value is summed up to it.
  std::vector<int64_t> selfSum;    // per column
};

// One value per cell; the row's own value as an integer.
class IntegerCells final : public corlith::analysis::report::row_col_value_provider_t {
 public:
  corlith::analysis::report::cell_value_t get_value(uint64_t column, std::span<const int64_t>,
                                                    std::span<const int64_t> row) const override {
    return corlith::analysis::report::cell_value_t(row[column]);
  }
};

// The symbols file, call tree and both call-path files, written by the
// analyser's export writer: a tree of `nodes` nodes (1 to 8 children each,
// breadth first, so a few levels deep like a wide profile), leaves and
// about a third of the inner nodes with self samples, totals summed upwards.
ExportSizes WriteCallTreeExport(const fs::path& dir, uint64_t nodes, int columns, uint64_t symbols) {
  namespace report = corlith::analysis::report;
  namespace profile = corlith::analysis::profile;
  report::report_profile_metadata_t metadata;
  // Uids run from 1 to `symbols`, the same range the tree nodes draw from below, so each node's
  // uid has an entry in the symbols file.
  for (uint64_t i = 1; i <= symbols; ++i)
    report::add_report_symbol(metadata, profile::global_symbol_uid_t{i}, profile::global_symbol_uid_t::unknown,
                              "/usr/lib/libexample-" + std::to_string(i % 50) + ".so",
                              "namespace::function_" + std::to_string(i) + "(int, char const*)");
  report::write_symbols_json(dir / "symbols.json", metadata.symbols);
  // Nothing below reads the symbol table again; emptying it here means it is not held in memory
  // together with the tree.
  metadata = {};

  const size_t cols = static_cast<size_t>(columns);
  auto root = std::make_unique<report::callpath_tree_node_t>(std::vector<int64_t>(cols, 0), std::vector<int64_t>(cols, 0));
  // `order` and `parent` run in parallel: order[i] is a node and parent[i] the index of its parent
  // within `order`. The pointers do not own anything, the tree under `root` does, and they rely on
  // a node staying at its address while siblings are added. parent[0] is a placeholder that is not
  // read.
  std::vector<report::callpath_tree_node_t*> order{root.get()};
  std::vector<uint32_t> parent{0};
  order.reserve(nodes);
  parent.reserve(nodes);
  // `order` serves as the breadth-first queue while it grows: `at` is the next node to receive
  // children. Each visited node gets at least one child, so the queue cannot run dry before the
  // wanted size is reached.
  for (size_t at = 0; at < order.size() && order.size() < nodes; ++at) {
    const uint64_t kids = 1 + Mix(at) % 8;
    // Hashes a different input than the child count, so the two choices do not move together.
    // Siblings then step by 977 from this base; with 200 000 symbols the eight offsets 0 to 6839
    // are all distinct, which gives siblings different uids.
    const uint64_t base = Mix(at * 31 + 7) % symbols;
    for (uint64_t k = 0; k < kids && order.size() < nodes; ++k) {
      auto& child = order[at]->child(profile::global_symbol_uid_t{1 + (base + k * 977) % symbols});
      // Both vectors must have one entry per column before the summing loop below indexes them.
      child.self.assign(cols, 0);
      child.total.assign(cols, 0);
      order.push_back(&child);
      // Stored in 32 bits, so the tree has to stay below 2^32 nodes.
      parent.push_back(static_cast<uint32_t>(at));
    }
  }
  ExportSizes out;
  out.nodes = order.size();
  out.selfSum.assign(cols, 0);
  // Walks from the last node down to index 1 and leaves the root out. A child always has a higher
  // index than its parent, so by the time a node is reached all its children have already added
  // their totals to it. Going upwards instead would pass on incomplete totals.
  for (size_t i = order.size(); i-- > 1;) {
    auto& n = *order[i];
    const bool leaf = n.child_order.empty();
    // Column 0 draws values from 0 to 9 and the other columns from 0 to 3, so even a chosen node
    // can hold zeros. Inner nodes that are not chosen keep the zeros assigned at creation.
    if (leaf || Mix(i) % 3 == 0)
      for (size_t c = 0; c < cols; ++c) n.self[c] = static_cast<int64_t>(Mix(i * 131 + c) % (c == 0 ? 10 : 4));
    for (size_t c = 0; c < cols; ++c) {
      // The node's own samples must join its total before that total goes to the parent. For
      // example, leaves with 3 and 4 under a node with self value 2 first bring its total to 7; on
      // its own turn it becomes 9, and 9 is what its parent receives.
      n.total[c] += n.self[c];
      out.selfSum[c] += n.self[c];
      order[parent[i]]->total[c] += n.total[c];
    }
  }
  // Copied now because `root` is moved into `roots` below and is null afterwards.
  out.rootTotal = root->total;

  std::vector<report::column_properties_t> props(cols);
  for (size_t c = 0; c < cols; ++c) {
    props[c].title = MetricName(static_cast<int>(c));
    props[c].type = report::column_type_t::sample_counter;
  }
  report::call_path_roots_t roots;
  roots.emplace(report::call_path_root_key_t{}, std::move(root));
  const IntegerCells provider;
  // The self file is passed before the total file. All three paths have the same type, so the
  // compiler would not notice a swap.
  report::write_group_engine_export(dir / "call_tree.json", dir / "callpath_self_metrics.json",
                                    dir / "callpath_total_metrics.json", provider, props, out.rootTotal, roots);
  return out;
}

// Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes inside.
// The generated names need it: namespace::function_7(int, char const*) has a comma and would
// otherwise split into two fields and shift the rest of the row.
std::string CSVField(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

// The flat function table: one row per symbol, `metrics` columns, about 5 %
// empty cells, the analyser's trailing uid/image/symbol/inlined-from columns.
void WriteFlatCSV(const fs::path& path, int metrics, uint64_t symbols) {
  std::ofstream out(path);
  std::string line;
  for (int c = 0; c < metrics; ++c) line += MetricName(c) + ",";
  out << line << "uid,image,symbol,inlined from\n";
  for (uint64_t i = 1; i <= symbols; ++i) {
    line.clear();
    for (int c = 0; c < metrics; ++c) {
      // One hash decides both whether the cell is empty and what it holds. A hash ending in 040 is
      // divisible by 20 and leaves the cell empty, one ending in 041 writes 41. As 1000 is a
      // multiple of 20, a written value is never 0 or another multiple of 20, so zeros do not
      // occur in the table.
      const uint64_t h = Mix(i * 1009 + static_cast<uint64_t>(c));
      if (h % 20 != 0) line += std::to_string(h % 1000);
      line += ',';
    }
    // The uid, image and name follow the same formulas as the symbols file, so row i describes
    // symbol i in both. The comma before the newline leaves the "inlined from" field empty.
    line += std::to_string(i) + ",/usr/lib/libexample-" + std::to_string(i % 50) + ".so," +
            CSVField("namespace::function_" + std::to_string(i) + "(int, char const*)") + ",\n";
    out << line;
  }
}

void WriteText(const fs::path& path, const std::string& text) {
  // An output stream does not create missing directories, so they have to exist before the file is
  // opened.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// ---- the child passes ----

struct Pass {
  // The figures of one measured step. A child fills it and prints it, and the parent rebuilds it
  // from that line; the peak belongs to the measured step, while startKiB is the resident size
  // just before it.
  double seconds = 0;
  long peakKiB = 0;
  long startKiB = 0;
  std::string detail;
};

void PrintPass(const Pass& p) {
  // RunChild parses this exact layout, so the two formats must change together. The detail comes
  // last because it contains spaces, and it must stay on one line.
  std::printf("RESULT %.6f %ld %ld %s\n", p.seconds, p.peakKiB, p.startKiB, p.detail.c_str());
  std::fflush(stdout);
}

// Writes to stderr, which for a child is the log file, and leaves stdout to the RESULT line. The
// returned 1 is meant to be passed on as the exit code.
int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// DuckDB alone: the files read into tables of an in-memory database.
int PeerPass(const std::string& mode, const std::vector<std::string>& files) {
  duckdb_database db;
  duckdb_connection conn;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &conn) == DuckDBError) return Fail("duckdb open");
  Pass p;
  // Taken once the database is open, so the cost of opening it counts as starting size and not as
  // growth during the reads.
  p.startKiB = StatusKiB("VmRSS");
  if (!ResetPeak()) return Fail("cannot reset the peak RSS");
  const auto t = clock_type::now();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string source = mode == "duckdb-json"
                                   ? "read_json_auto('" + files[i] + "', maximum_object_size=" + std::to_string(kMaxObjectSize) + ")"
                                   : "read_csv('" + files[i] + "')";
    const std::string sql = "CREATE TABLE t" + std::to_string(i) + " AS SELECT * FROM " + source;
    duckdb_result res;
    if (duckdb_query(conn, sql.c_str(), &res) == DuckDBError) {
      // The message belongs to the result, so it is copied before the result is destroyed. DuckDB
      // wants a result destroyed after a failed query too.
      std::string err = duckdb_result_error(&res);
      duckdb_destroy_result(&res);
      return Fail(mode + ": " + err);
    }
    duckdb_destroy_result(&res);
  }
  // Time and peak are read before the connection and database are closed, which keeps the teardown
  // out of both.
  p.seconds = Seconds(t);
  p.peakKiB = StatusKiB("VmHWM");
  p.detail = std::to_string(files.size()) + " tables";
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  PrintPass(p);
  return 0;
}

// Reopens the run store that the parent process filled and finds the run by its id. Everything up
// to the reset of the peak is preparation; the check query after Initialize is not measured
// either.
int RendererPass(const std::string& mode, const std::string& primary, const std::string& run_id) {
  using namespace lumetra;
  auto collection = run::RunCollection::NewRunCollectionWithSecondaryPaths(primary, {});
  if (!collection.ok()) return Fail("collection: " + errors::TextOf(collection.error()));
  auto provider = std::make_shared<render::RunCollectionProvider>(*collection);
  render::sessionfactory::Impl factory;
  factory.Flags = render::SessionFlags{true};
  render::SessionStorage storage;
  auto registry = renderimpls::NewRegistry();
  render::RenderSessionParams params;
  params.RunIDs = {run::RunID{run_id}};
  params.Renderers = {{"TargetInfoRenderer", std::string("ti"), "{}"}, {"CorlithVavuzizSymbols", std::string("sym"), "{}"}};
  params.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
  auto start = render::StartRenderSession(Context::Background(), &factory, &storage, registry.get(), provider, params);
  if (start.Err) return Fail("start: " + errors::TextOf(start.Err));
  // A session can start without an error of its own while one of its renderers failed, so each
  // status is checked. The measured renderer reads the tables these two make.
  for (const auto& s : start.Statuses)
    if (s) return Fail("input renderer: " + errors::TextOf(s));
  render::Session& session = *start.Session;

  // The raw strings need the j delimiter because the JSON contains a closing parenthesis followed
  // by a quote, in "Metric 0 (self)", which would end an undelimited raw string early.
  const std::string metrics =
      R"j({"compute-metrics":[{"type":"percentage","total-from":"Metric 0 (self)","columns":["Metric 0 (self)"]},)j"
      R"j({"type":"cpu-time","total-from":"Metric 0 (self)","columns":["Metric 0 (self)"]}]})j";
  std::unique_ptr<render::Renderer> renderer;
  if (mode == "function-profile")
    renderer = std::make_unique<renderimpls::CorlithVavuzizFunctionProfileRenderer2>();
  else
    renderer = std::make_unique<renderimpls::CorlithVavuzizFlatFunctionProfileRenderer2>();
  const render::RendererIdentity who{2, std::string("p"), renderer->Name()};
  if (Error err = renderer->Configure({who, metrics})) return Fail("configure: " + errors::TextOf(err));
  const render::TableRefMap inputs{{"symbols", {{"symbols"}}},
                                   {"images", {{"images"}}},
                                   {"target_info_cpus", {{"target_info_cpus"}}}};
  Pass p;
  p.startKiB = StatusKiB("VmRSS");
  if (!ResetPeak()) return Fail("cannot reset the peak RSS");
  const auto t = clock_type::now();
  // The error is looked at only after the clock and the peak have been read, so nothing but
  // Initialize lies between the two clock readings.
  Error err = renderer->Initialize(session, inputs);
  p.seconds = Seconds(t);
  p.peakKiB = StatusKiB("VmHWM");
  if (err) return Fail(mode + ": " + errors::TextOf(err));

  // What was made: rows, measurements, and the derived metrics' rows.
  auto rows = session.Database()->Conn()->Query(
      Context::Background(),
      "SELECT (SELECT count(*) FROM drilldown), (SELECT count(*) FROM drilldown_measurements), "
      "(SELECT count(*) FROM drilldown d JOIN drilldown_measurements m USING (measurement_id) WHERE m.name LIKE "
      "'% - percentage'), (SELECT count(*) FROM drilldown d JOIN drilldown_measurements m USING (measurement_id) "
      "WHERE m.name LIKE '% - CPU Time'), (SELECT sum(d.measurement_value) FROM drilldown d JOIN "
      "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Metric 0 (self)')");
  if (!rows.ok()) return Fail("check: " + errors::TextOf(rows.error()));
  // A sum over no rows is NULL and shows as "?", so a missing "Metric 0 (self)" can be told from a
  // sum of 0. The sum can be compared by eye with the expected figure main prints; no code
  // compares them.
  p.detail = "rows=" + rows->At(0, 0).value_or("?") + " measurements=" + rows->At(0, 1).value_or("?") +
             " percentage_rows=" + rows->At(0, 2).value_or("?") + " cpu_time_rows=" + rows->At(0, 3).value_or("?") +
             " metric0_self_sum=" + rows->At(0, 4).value_or("?");
  // Comes after the check query, which still uses the session's database.
  storage.CloseAllRenderSessions();
  PrintPass(p);
  return 0;
}

// Runs this program as a child pass and reads its RESULT line.
// Its log goes to `log`, printed when the pass fails.
bool RunChild(const std::string& self, const std::vector<std::string>& args, const fs::path& log, Pass& out) {
  std::string cmd = "'" + self + "' --child";
  for (const auto& a : args) cmd += " '" + a + "'";
  // Each pass truncates the log, so after a failure it holds that pass's output alone.
  cmd += " 2> '" + log.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return false;
  char buf[4096];
  bool got = false;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    char detail[4000] = "";
    // Three converted fields are enough, because an empty detail makes the last conversion fail.
    // The width 3999 leaves room for the terminating zero. Other lines on the child's stdout are
    // skipped.
    if (std::sscanf(buf, "RESULT %lf %ld %ld %3999[^\n]", &out.seconds, &out.peakKiB, &out.startKiB, detail) >= 3) {
      out.detail = detail;
      got = true;
    }
  }
  const int status = ::pclose(pipe);
  // A RESULT line alone is not enough: a child that prints its figures and then crashes on the way
  // out counts as failed.
  if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Shows the last five lines: with 12 lines it starts at index 7. The size test keeps the
  // unsigned subtraction from wrapping when the log is shorter.
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  | %s\n", lines[i].c_str());
  if (WIFSIGNALED(status)) std::fprintf(stderr, "  | killed by signal %d\n", WTERMSIG(status));
  return false;
}

// Takes time, starting size and detail from the fastest pass but the highest peak of all passes.
// Passes of 2.0 s with 900 MiB and 1.8 s with 850 MiB give 1.8 s with 900 MiB. The vector must not
// be empty.
Pass Best(const std::vector<Pass>& v) {
  Pass best = v.front();
  for (const auto& p : v)
    if (p.seconds < best.seconds) best = p;
  long peak = 0;
  for (const auto& p : v) peak = std::max(peak, p.peakKiB);
  best.peakKiB = peak;
  return best;
}

std::string Size(const fs::path& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(fs::file_size(p)) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    const std::string mode = argc > 2 ? argv[2] : "";
    // The lower of argc and 3 keeps the start of the range from passing its end when --child comes
    // without a mode.
    std::vector<std::string> rest(argv + std::min(argc, 3), argv + argc);
    if (mode == "duckdb-json" || mode == "duckdb-csv") return PeerPass(mode, rest);
    if ((mode == "function-profile" || mode == "flat-functions") && rest.size() == 2)
      return RendererPass(mode, rest[0], rest[1]);
    return Fail("unknown child pass " + mode);
  }
  using namespace lumetra;
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int metrics = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  // At least 1, because the generators take remainders by this number.
  const uint64_t symbols = argc > 3 ? std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10)) : 200'000;
  // At least 1, since the derived metrics need column 0; with one metric the halving alone would
  // give 0. By default 100 metrics give 50 columns, and the total and self files together make 100
  // measurements.
  const int columns = argc > 4 ? std::max(1, std::atoi(argv[4])) : std::max(1, metrics / 2);
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  // Resolved here to a real path, because the command runs through a shell, where /proc/self would
  // refer to the shell instead of this program.
  const std::string self = fs::canonical("/proc/self/exe").string();

  const fs::path root = fs::temp_directory_path() / ("lumetra-function-profile-bench-" + std::to_string(::getpid()));
  const std::string primary = (root / "runs").string();
  fs::create_directories(primary);
  auto collection = run::RunCollection::NewRunCollectionWithSecondaryPaths(primary, {});
  if (!collection.ok()) return Fail("collection: " + errors::TextOf(collection.error()));

  struct Component {
    std::string path, type, version;
  };
  // These paths are relative to the run directory and must match the files written further down.
  // The run is created from this list first and its files are filled in afterwards.
  const std::vector<Component> components = {
      {std::string(kOut) + "symbols.json", "cr-collect-symbols", "1.1"},
      {std::string(kOut) + "call_tree.json", "cr-collect-call-tree", "1.0"},
      {std::string(kOut) + "callpath_total_metrics.json", "cr-collect-metrics", "1.0"},
      {std::string(kOut) + "callpath_self_metrics.json", "cr-collect-metrics", "1.0"},
      {std::string(kOut) + "functions-capture-metrics.csv", "cr-collect-flat-functions-csv", "1.1"},
      {"tool/drevik/0/state.xml", "state", "1.0"},
      {"collector/cr-collect-target-info/cr-collect-target-info-os.json", "cr-collect-target-info-os", "1.1.0"},
      {"collector/cr-collect-target-info/cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster", "1.0"},
      {"collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "cr-collect-target-info-cpus", "1.0"},
  };
  auto builder = (*collection)->RunBuilder();
  if (!builder.ok()) return Fail("builder: " + errors::TextOf(builder.error()));
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion}, cdf::kMetadataFileName);
  for (const auto& c : components) builder->AddComponent(cdf::ComponentType{c.type, c.version}, c.path);
  cdf::Metadata md;
  md.EngineVersion = "1.2.3";
  md.Name = "bench";
  md.RecipeName = "recipe";
  md.WorkloadType = "Launch";
  md.RunResult = "success";
  md.TargetName = "local";
  auto [id, created] = (*collection)->CreateRun(*builder, md);
  // Despite its name, `created` is the error of CreateRun and is set when the call failed.
  if (created) return Fail("run: " + errors::TextOf(created));
  const fs::path run_dir = (*collection)->GetRunPath(id);
  const fs::path out_dir = run_dir / kOut;
  fs::create_directories(out_dir);

  const auto t = clock_type::now();
  const ExportSizes sizes = WriteCallTreeExport(out_dir, nodes, columns, symbols);
  WriteFlatCSV(out_dir / "functions-capture-metrics.csv", metrics, symbols);
  WriteText(run_dir / "tool/drevik/0/state.xml",
            "<profiling_state version=\"1\" name=\"p\" created=\"1700000000000000\" stop_time=\"" +
                std::to_string(kStopTimeNs) + "\" application_mode=\"system\" time_unit=\"nanoseconds\"/>");
  WriteText(run_dir / "collector/cr-collect-target-info/cr-collect-target-info-os.json",
            R"j({"os_family":1,"os_description":"d","kernel_version":"k"})j");
  WriteText(run_dir / "collector/cr-collect-target-info/cr-collect-target-info-cluster.json", R"j([{"id":0,"name":"c0"}])j");
  WriteText(run_dir / "collector/cr-collect-target-info/cr-collect-target-info-cpus.json",
            R"j([{"core_number":0,"cluster_id":0,"midr":"0x41","name":"Unknown CPU"}])j");
  std::printf("export: %llu nodes, %d columns per call-path file, %d flat metrics, %llu symbols (written in %.1f s)\n",
              static_cast<unsigned long long>(sizes.nodes), columns, metrics, static_cast<unsigned long long>(symbols),
              Seconds(t));
  for (const char* f : {"symbols.json", "call_tree.json", "callpath_total_metrics.json", "callpath_self_metrics.json",
                        "functions-capture-metrics.csv"})
    std::printf("  %-32s %s\n", f, Size(out_dir / f).c_str());
  std::printf("  expected: function profile %d measurements + 2 derived, Metric 0 self sum %lld\n", 2 * columns,
              static_cast<long long>(sizes.selfSum[0]));
  std::fflush(stdout);

  const std::vector<std::string> json_files = {(out_dir / "callpath_total_metrics.json").string(),
                                               (out_dir / "callpath_self_metrics.json").string()};
  const std::string csv_file = (out_dir / "functions-capture-metrics.csv").string();
  struct Compare {
    std::string name, peer;
    std::vector<std::string> rendererArgs, peerArgs;
    std::vector<Pass> r, p;
  };
  std::vector<Compare> compares = {
      {"function profile v2", "read_json_auto x2", {"function-profile", primary, id.Value},
       {"duckdb-json", json_files[0], json_files[1]}, {}, {}},
      {"flat functions v2", "read_csv", {"flat-functions", primary, id.Value}, {"duckdb-csv", csv_file}, {}, {}},
  };
  int failed = 0;
  // The two sides take turns within each round, so a slow change in the machine's load falls on
  // both. A failed pass is counted and left out, and the remaining passes still run.
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : compares) {
      Pass peer, mine;
      if (RunChild(self, c.peerArgs, root / "pass.log", peer))
        c.p.push_back(peer);
      else
        std::printf("%s: the DuckDB pass failed (the end of its log is above)\n", c.name.c_str()), ++failed;
      if (RunChild(self, c.rendererArgs, root / "pass.log", mine))
        c.r.push_back(mine);
      else
        std::printf("%s: the renderer pass failed (the end of its log is above)\n", c.name.c_str()), ++failed;
    }
  }
  for (const auto& c : compares) {
    // Best needs at least one pass, and a ratio needs both sides.
    if (c.r.empty() || c.p.empty()) continue;
    const Pass r = Best(c.r), p = Best(c.p);
    std::printf("%s: %.3f s, peak RSS %.0f MiB (started at %.0f MiB)   %s\n", c.name.c_str(), r.seconds,
                r.peakKiB / 1024.0, r.startKiB / 1024.0, r.detail.c_str());
    std::printf("  DuckDB %s: %.3f s, peak RSS %.0f MiB (started at %.0f MiB)\n", c.peer.c_str(), p.seconds,
                p.peakKiB / 1024.0, p.startKiB / 1024.0);
    // The last ratio compares growth during the measured step. Its divisor is kept at 1 KiB or
    // more, so a DuckDB pass that did not grow cannot cause a division by zero.
    std::printf("  ratio renderer/DuckDB: time %.2f, peak RSS %.2f, peak RSS above start %.2f\n", r.seconds / p.seconds,
                static_cast<double>(r.peakKiB) / static_cast<double>(p.peakKiB),
                static_cast<double>(r.peakKiB - r.startKiB) / static_cast<double>(std::max(1L, p.peakKiB - p.startKiB)));
  }
  std::fflush(stdout);
  // Deletes the run store and the pass log together, so it has to wait until the last child has
  // finished.
  fs::remove_all(root);
  return failed == 0 ? 0 : 1;
}
