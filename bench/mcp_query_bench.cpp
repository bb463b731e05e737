// The MCP tool run_query end to end: a JSON-RPC client on the standard
// streams of `quvex mcp start --acknowledge-source-sharing`, which queries a
// render session in its private daemon and returns about 1 MiB of JSON rows
// (20,000 rows of 5 mixed columns). Measured against the peers' own work on
// the same result: DuckDB executing the same SELECT in-process (all chunks
// fetched, every value read) plus npm apache-arrow decoding the same Arrow
// IPC bytes (every row materialised). A plain program: the median of a few
// runs of each.
//
// Then a long text that answers one row (a SELECT with an IN list of 30,000
// values, about 200 KB, the one bench_query uses): the daemon's Query call
// with the read-only test (what run_query asks for) against the same call
// without it (what `render query` asks for), alternating, and run_query
// end to end.
//
//   bench_mcp_query [rows]     (default 20000)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <duckdb.h>
#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/mcp/mcp_client_test_support.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

constexpr int kRepeats = 5;

constexpr const char* kRecipe = R"JS(var recipe = {
  Name: "bench", Title: "bench", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collecting", Description: "", Exec: function (api) { api.logInfo("collecting"); }}],
  ReadyStages: [],
  RenderStages: [{Name: "Render", Description: "", Exec: function (api) {
    return {Renderers: [{Type: "TargetInfoRenderer", ID: "t", Config: {}}]};
  }}],
};
)JS";

const char* kNodeDecode = R"JS(
const { tableFromIPC } = require('apache-arrow');
const bytes = require('fs').readFileSync(process.argv[2]);
const times = [];
for (let k = 0; k < 5; k++) {
  const t0 = process.hrtime.bigint();
  const t = tableFromIPC(bytes);
  let n = 0;
  for (const row of t) { row.toJSON(); n++; }
  times.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ seconds: times[2] }));
)JS";

std::string Select(long rows) {
  return "SELECT i AS id, i * 1.5 AS x, 'symbol_' || (i % 1000) AS name, i % 2 = 0 AS even, "
         "(i % 100)::INTEGER AS pct FROM range(" + std::to_string(rows) + ") t(i)";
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

std::function<void()> g_cleanup;
void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_query: %s\n", what.c_str());
  if (g_cleanup) g_cleanup();
  std::exit(1);
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string select = Select(rows);
  const std::string long_text = LongText();
  constexpr int kLongRepeats = 9;
  std::vector<double> long_read_only, long_plain, long_mcp;
  const clitest::PrivateQuvex q(QUVEX_BINARY,
                                fs::temp_directory_path() / ("bench-mcp-query-" + std::to_string(::getpid())));
  const std::string& root = q.root();
  const std::map<std::string, std::string>& env = q.env();
  for (const char* d : {"/home/.local/share/quvexd/extensions/bench/recipes",
                        "/home/.local/share/quvexd/extensions/bench/tools",
                        "/home/.local/share/quvexd/extensions/bench/tool-integrations"}) {
    fs::create_directories(root + d);
  }
  std::ofstream(root + "/home/.local/share/quvexd/extensions/bench/recipes/bench.js") << kRecipe;
  auto quvex = [&q](std::vector<std::string> args) { return q.Run(std::move(args)); };
  g_cleanup = [&q] { q.StopAndRemove(); };

  // A recorded run, and the Arrow bytes of the SELECT from a session of it.
  auto run = quvex({"--json", "recipe", "run", "bench", "--system-wide", "--deploy-tools"});
  if (run.code != 0) Fail("recipe run failed: " + run.out + run.err);
  const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  const std::string run_id = nlohmann::json::parse(last)["data"]["run_id"].value("value", "");
  std::string ipc;
  {
    auto client = client::Client().QuarvClient("127.0.0.1", q.port());
    if (!client.ok()) Fail(errors::TextOf(client.error()));
    auto opened = mcpserver::toolimpl::openRenderSession(Context::Background(), *client, run_id, nullptr);
    if (opened.err) Fail(opened.err->Text());
    ::quarv::QueryRequest q;
    q.set_session_id(opened.invoke->session_id());
    q.set_query_sql(select);
    q.set_table_format(::quarv::ARROW_IPC_STREAM);
    q.set_read_only(true);
    auto stream = client->Query(Context::Background(), q);
    if (!stream.ok()) Fail("Query failed");
    while (true) {
      auto m = (*stream)->Recv();
      if (!m.ok()) break;
      if (m->has_chunk()) ipc += m->chunk().binary_chunk().bytes();
    }
    // The long text with and without the read-only test, alternating.
    auto once = [&](bool read_only) {
      ::quarv::QueryRequest lq;
      lq.set_session_id(opened.invoke->session_id());
      lq.set_query_sql(long_text);
      lq.set_table_format(::quarv::ARROW_IPC_STREAM);
      lq.set_read_only(read_only);
      auto t0 = std::chrono::steady_clock::now();
      auto s = client->Query(Context::Background(), lq);
      if (!s.ok()) Fail("Query of the long text failed");
      while (true) {
        auto m = (*s)->Recv();
        if (!m.ok()) {
          if (!rpc::IsEndOfStream(m.error())) Fail("Query of the long text: " + errors::TextOf(m.error()).substr(0, 500));
          break;
        }
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    once(true);
    once(false);
    for (int k = 0; k < kLongRepeats; ++k) {
      long_read_only.push_back(once(true));
      long_plain.push_back(once(false));
    }
    (void)mcpserver::toolimpl::closeRenderSession(Context::Background(), *client, opened.invoke->session_id());
  }
  quvex({"daemon", "stop", "--force"});
  const std::string ipc_path = root + "/q.arrow";
  std::ofstream(ipc_path, std::ios::binary) << ipc;

  // run_query through `quvex mcp start` on an open session.
  std::vector<double> mcp_times;
  size_t output_bytes = 0;
  {
    mcptest::MCPProcess p(QUVEX_BINARY, {"mcp", "start", "--acknowledge-source-sharing"}, env, root,
                          root + "/mcp.err");
    if (!p.Initialize().contains("result")) Fail("initialize failed: " + p.Stderr());
    auto opened = p.CallTool("open_render_session", {{"run_id", run_id}});
    const std::string sid = opened["result"]["structuredContent"].value("session_id", "");
    if (sid.empty()) Fail("open_render_session failed: " + opened.dump());
    p.CallTool("run_query", {{"session_id", sid}, {"sql", select}});  // warm-up
    for (int k = 0; k < kRepeats; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = p.CallTool("run_query", {{"session_id", sid}, {"sql", select}});
      mcp_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (r["result"].value("isError", false)) Fail("run_query failed: " + r.dump().substr(0, 2000));
      output_bytes = r["result"]["content"][0]["text"].get<std::string>().size();
    }
    p.CallTool("run_query", {{"session_id", sid}, {"sql", long_text}});  // warm-up
    for (int k = 0; k < kLongRepeats; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = p.CallTool("run_query", {{"session_id", sid}, {"sql", long_text}});
      long_mcp.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (r["result"].value("isError", false)) Fail("run_query of the long text failed: " + r.dump().substr(0, 2000));
    }
    p.CallTool("close_render_session", {{"session_id", sid}});
    p.CloseInput();
    p.Wait();
  }

  // DuckDB in-process: the same SELECT, all chunks fetched, every value read.
  std::vector<double> duck_times;
  {
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) Fail("duckdb");
    for (int k = 0; k < kRepeats + 1; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      duckdb_result res;
      if (duckdb_query(con, select.c_str(), &res) != DuckDBSuccess) Fail("duckdb query");
      long checksum = 0;
      while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) {
        const idx_t n = duckdb_data_chunk_get_size(chunk);
        auto* ids = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
        auto* xs = static_cast<double*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
        auto* names = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 2)));
        auto* evens = static_cast<bool*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 3)));
        auto* pcts = static_cast<int32_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 4)));
        for (idx_t i = 0; i < n; ++i) {
          checksum += ids[i] + static_cast<long>(xs[i]) + duckdb_string_t_length(names[i]) + evens[i] + pcts[i];
        }
        duckdb_destroy_data_chunk(&chunk);
      }
      duckdb_destroy_result(&res);
      if (k > 0) duck_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (checksum == 42) std::fputs("", stdout);
    }
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }

  // npm apache-arrow decoding the same bytes.
  std::ofstream(root + "/decode.js") << kNodeDecode;
  const std::string cmd = std::string("NODE_PATH='") + NODE_MODULES + "' '" + NODE_BINARY + "' '" + root +
                          "/decode.js' '" + ipc_path + "' > '" + root + "/node.out'";
  if (std::system(cmd.c_str()) != 0) Fail("node failed");
  auto nj = nlohmann::json::parse(ReadFile(root + "/node.out"), nullptr, false);
  const double node_secs = nj.is_object() ? nj.value("seconds", 0.0) : 0.0;

  const double mcp = Median(mcp_times), duck = Median(duck_times);
  std::printf("run_query of %ld rows x 5 columns: %zu bytes of JSON output, %zu bytes of Arrow IPC\n", rows,
              output_bytes, ipc.size());
  std::printf("  quvex mcp start run_query (end to end):   %.4f s (median of %d)\n", mcp, kRepeats);
  std::printf("  DuckDB in-process SELECT:                 %.4f s (median of %d)\n", duck, kRepeats);
  std::printf("  apache-arrow decode of the same bytes:    %.4f s (median of 5)\n", node_secs);
  std::printf("  ratio run_query / (DuckDB + apache-arrow): %.2f\n", mcp / (duck + node_secs));
  const double ro = Median(long_read_only), plain = Median(long_plain), lm = Median(long_mcp);
  std::printf("long text of %zu bytes, one row (medians of %d, alternating):\n", long_text.size(), kLongRepeats);
  std::printf("  Query with the read-only test (run_query's): %.4f s\n", ro);
  std::printf("  Query without it (render query's):           %.4f s\n", plain);
  std::printf("  ratio read-only / without:                   %.2f\n", ro / plain);
  std::printf("  quvex mcp start run_query (end to end):      %.4f s\n", lm);
  g_cleanup();
  return 0;
}
