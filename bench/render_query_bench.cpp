// `quvex render query <session> "SELECT * FROM t"` over a table of
// 1,000,000 rows and 10 columns in a render session of a real daemon,
// against the same SELECT through the DuckDB C API in-process (all chunks
// fetched and every value read), against npm apache-arrow decoding the
// same Arrow IPC bytes (every row materialised), and against our own Arrow
// reader turning those bytes into rows. Each way runs in a process of its
// own, so its peak RSS is its own. A plain program: one run of each.
//
//   bench_render_query [rows]     (default 1000000)
//
// With BENCH_RENDER_QUERY_KEEP set to a folder, the table and the JSON
// printed by the measured runs are copied there (table.txt, json.txt), so
// the outputs of two builds can be compared byte for byte.
//
// It builds its own world below a temporary folder: a home with a local
// target and a recipe, a daemon that `quvex` starts on a free port, one run
// of the recipe, and a render session opened by InvokeRender.

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <duckdb.h>
#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/query/arrowipc/jsonform.h"
#include "quarv-engine/query/arrowipc/reader.h"
#include "quarv-engine/testsupport/net.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

constexpr const char* kRecipe = R"JS(var recipe = {
  Name: "bench", Title: "bench", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collecting", Description: "", Exec: function (api) { api.logInfo("collecting"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

// Ten columns of several types.
std::string CreateTable(long rows) {
  return "CREATE TABLE t AS SELECT i AS c0, i * 3 AS c1, i::DOUBLE / 7 AS c2, 'name-' || (i % 1000) AS c3, "
         "(i % 100)::INTEGER AS c4, i % 2 = 0 AS c5, (i * 1.5)::DOUBLE AS c6, 'v' || (i % 17) AS c7, "
         "(i % 32768)::SMALLINT AS c8, i - 500000 AS c9 FROM range(" +
         std::to_string(rows) + ") r(i)";
}

struct Measure {
  double seconds = 0;
  long max_rss_kib = 0;
  double cpu_seconds = 0;  // user and system time
  int status = -1;
};

// Runs `fn` in a child process: its wall time and peak RSS.
Measure InChild(const std::function<int()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kib = ru.ru_maxrss;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  m.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// Runs a program with `env` as its whole environment, output to `out_path`.
int Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         const std::string& out_path) {
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::execve(argv[0].c_str(), a.data(), e.data());
  return 127;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run before a failure ends the program: stops the daemon, removes the folder.
std::function<void()> g_cleanup;

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_render_query: %s\n", what.c_str());
  if (g_cleanup) g_cleanup();
  std::exit(1);
}

const char* kNodeDecode = R"JS(
const { tableFromIPC } = require('apache-arrow');
const bytes = require('fs').readFileSync(process.argv[2]);
const t0 = process.hrtime.bigint();
const t = tableFromIPC(bytes);
let n = 0;
for (const row of t) { row.toJSON(); n++; }
const t1 = process.hrtime.bigint();
process.stdout.write(JSON.stringify({ rows: n, seconds: Number(t1 - t0) / 1e9 }));
)JS";

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string root = fs::temp_directory_path() / ("bench-render-query-" + std::to_string(::getpid()));
  std::map<std::string, std::string> env = clitest::IsolatedEnvironment(root);
  for (const char* d : {"/home/.config/quvexd", "/home/.local/share/quvexd/extensions/bench/recipes", "/tmp"}) {
    fs::create_directories(root + d);
  }
  std::ofstream(root + "/home/.local/share/quvexd/extensions/bench/recipes/bench.js") << kRecipe;
  std::ofstream(root + "/home/.config/quvexd/targets.json")
      << R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})";
  for (const auto& [k, v] : env) {
    if (k == "HOME" || k.rfind("XDG_", 0) == 0) ::setenv(k.c_str(), v.c_str(), 1);
  }
  const std::string port = std::to_string(testsupport::FreePort());
  const std::string out = root + "/out";
  auto quvex = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {QUVEX_BINARY, "-p", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return InChild([&] { return Exec(argv, env, out); });
  };

  g_cleanup = [&] {
    quvex({"daemon", "stop", "--force"});
    std::error_code ec;
    fs::remove_all(root, ec);
  };

  // A run, a session, and the table in it.
  Measure run = quvex({"--json", "recipe", "run", "bench", "--system-wide", "--deploy-tools"});
  if (run.status != 0) Fail("recipe run failed: " + ReadFile(out));
  const std::string run_out = ReadFile(out);
  const std::string last = run_out.substr(run_out.rfind('\n', run_out.size() - 2) + 1);
  const std::string run_id = nlohmann::json::parse(last)["data"]["run_id"].value("value", "");
  auto client = client::Client().QuarvClient("127.0.0.1", std::stoi(port));
  if (!client.ok()) Fail(errors::TextOf(client.error()));
  ::quarv::InvokeRenderRequest req;
  req.mutable_content()->add_runs()->set_value(run_id);
  auto* rc = req.add_renderer_config();
  rc->set_renderer("DummyRenderer");
  (void)google::protobuf::util::JsonStringToMessage(R"({"schema": [{"name": "x", "type": "int"}], "content": []})",
                                                    rc->mutable_config());
  auto session = client->InvokeRender(Context::Background(), req);
  if (!session.ok() || session->session_id().empty()) Fail("InvokeRender failed");
  const std::string sid = session->session_id();
  if (quvex({"render", "query", sid, CreateTable(rows)}).status != 0) Fail("CREATE TABLE failed: " + ReadFile(out));

  const std::string select = "SELECT * FROM t";
  // The same bytes the command reads, for the other readers.
  std::string ipc;
  {
    ::quarv::QueryRequest q;
    q.set_session_id(sid);
    q.set_query_sql(select);
    q.set_table_format(::quarv::ARROW_IPC_STREAM);
    auto stream = client->Query(Context::Background(), q);
    if (!stream.ok()) Fail("Query failed");
    while (true) {
      auto m = (*stream)->Recv();
      if (!m.ok()) break;
      if (m->has_chunk()) ipc += m->chunk().binary_chunk().bytes();
    }
  }
  const std::string ipc_path = root + "/t.arrow";
  std::ofstream(ipc_path, std::ios::binary) << ipc;

  // The CLI, twice each (the first warms the daemon's caches).
  quvex({"render", "query", sid, select});
  Measure table = quvex({"render", "query", sid, select});
  const char* keep = std::getenv("BENCH_RENDER_QUERY_KEEP");
  auto keep_output = [&](const char* name) {
    if (keep != nullptr && *keep != '\0') fs::copy_file(out, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  };
  keep_output("table.txt");
  const size_t table_bytes = ReadFile(out).size();
  quvex({"--json", "render", "query", sid, select});
  Measure json = quvex({"--json", "render", "query", sid, select});
  keep_output("json.txt");
  const size_t json_bytes = ReadFile(out).size();

  // DuckDB in-process: the same table, the same SELECT, every value read.
  Measure duck = InChild([&] {
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) return 1;
    duckdb_result r;
    if (duckdb_query(con, CreateTable(rows).c_str(), &r) != DuckDBSuccess) return 2;
    duckdb_destroy_result(&r);
    auto start = std::chrono::steady_clock::now();
    if (duckdb_query(con, select.c_str(), &r) != DuckDBSuccess) return 3;
    long seen = 0;
    uint64_t sum = 0;
    while (duckdb_data_chunk c = duckdb_fetch_chunk(r)) {
      const idx_t n = duckdb_data_chunk_get_size(c);
      const idx_t cols = duckdb_data_chunk_get_column_count(c);
      for (idx_t k = 0; k < cols; ++k) {
        auto* data = static_cast<const uint8_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(c, k)));
        for (idx_t i = 0; i < n; ++i) sum += data[i];
      }
      seen += static_cast<long>(n);
      duckdb_destroy_data_chunk(&c);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    duckdb_destroy_result(&r);
    duckdb_disconnect(&con);
    duckdb_close(&db);
    std::ofstream(root + "/duck.secs") << secs << " " << sum;
    return seen == rows ? 0 : 4;
  });

  // Our reader over the same bytes, rows in their JSON form.
  Measure ours = InChild([&] {
    auto start = std::chrono::steady_clock::now();
    auto batches = query::arrowipc::ReadAllBatches(ipc);
    if (!batches.ok()) return 1;
    long n = 0;
    for (const auto& b : *batches) n += static_cast<long>(query::arrowipc::RowsJSON(*b).size());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(root + "/ours.secs") << secs;
    return n == rows ? 0 : 2;
  });

  // npm apache-arrow over the same bytes.
  std::ofstream(root + "/decode.js") << kNodeDecode;
  const std::string node_out = root + "/node.out";
  Measure node = InChild([&] {
    std::map<std::string, std::string> nenv = {{"NODE_PATH", NODE_MODULES}, {"PATH", "/usr/bin:/bin"}};
    return Exec({NODE_BINARY, root + "/decode.js", ipc_path}, nenv, node_out);
  });
  auto nj = nlohmann::json::parse(ReadFile(node_out), nullptr, false);

  const double duck_secs = std::atof(ReadFile(root + "/duck.secs").c_str());
  const double ours_secs = std::atof(ReadFile(root + "/ours.secs").c_str());
  g_cleanup();

  std::printf("render query of %ld rows x 10 columns (%zu Arrow IPC bytes)\n", rows, ipc.size());
  std::printf("  quvex render query (table):  %.3f s (cpu %.3f s), peak RSS %ld MiB, %zu bytes printed\n",
              table.seconds, table.cpu_seconds, table.max_rss_kib / 1024, table_bytes);
  std::printf("  quvex render query (--json): %.3f s (cpu %.3f s), peak RSS %ld MiB, %zu bytes printed\n",
              json.seconds, json.cpu_seconds, json.max_rss_kib / 1024, json_bytes);
  std::printf("  duckdb C API SELECT:          %.3f s (process %.3f s with the table's creation, peak RSS %ld MiB, status %d)\n",
              duck_secs, duck.seconds, duck.max_rss_kib / 1024, duck.status);
  std::printf("  our reader, rows as JSON:     %.3f s (process %.3f s, peak RSS %ld MiB, status %d)\n", ours_secs,
              ours.seconds, ours.max_rss_kib / 1024, ours.status);
  const double node_secs = nj.is_object() ? nj.value("seconds", 0.0) : 0.0;
  std::printf("  apache-arrow decode:          %.3f s (process %.3f s, peak RSS %ld MiB)\n", node_secs, node.seconds,
              node.max_rss_kib / 1024);
  std::printf("ratios: table/duckdb %.2f, json/duckdb %.2f, table/apache-arrow %.2f, our reader/apache-arrow %.2f\n",
              table.seconds / duck_secs, json.seconds / duck_secs, node_secs > 0 ? table.seconds / node_secs : 0.0,
              node_secs > 0 ? ours_secs / node_secs : 0.0);
  return 0;
}
