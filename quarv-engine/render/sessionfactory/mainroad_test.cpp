// The render half of a run's main road: a stored run with the target's CPU
// list is rendered into a session by a renderer that reads the run's JSON
// file, the session is queried through the query layer and the HTTP
// endpoint, the Arrow stream is read by the npm apache-arrow reader, and
// closing the session leaves the run directory as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarv-engine/query/httpquery.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/render/renderer_test_util.h"
#include "quarv-engine/render/run_fixture.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/render/start.h"
#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

using testing::TextOf;

// The path is relative to the run directory. The test writes the CPU list there, and the renderer
// appends the same path to the run's first access root, so both sides must go on using this one
// constant.
constexpr const char* kCpusPath = "collector/cr-collect-target-info/cr-collect-target-info-cpus.json";

// Reads the run's CPU list into a table with DuckDB's JSON reader; takes a
// scratch directory in the run's render area as renderers that write files
// do.
class CpuTableRenderer final : public testing::PortRenderer {
 public:
  CpuTableRenderer()
      : PortRenderer("CpuTable", {},
                     {testing::Port("cpus", "cr-collect-target-info-cpus", CardinalityPerRun)}) {
    // Makes one table for each run in the session's content. The first error ends the loop and is
    // returned; a null Error means success.
    init = [](Session& s, PortRenderer& self, const std::optional<TableRefMap>&) -> Error {
      for (const auto& entry : s.Content().Entries) {
        // Nothing is written to the scratch directory. It is made so that the run's render area
        // has an entry while the session is open, which the test looks for before and after
        // closing.
        if (auto scratch = s.Rerender()->CreateTempDirForRun(entry.ID); !scratch.ok()) return scratch.error();
        const std::string file = entry.ExternalAccessRoots.at(0) + "/" + kCpusPath;
        // The table is created under the name that AddEntry returns, so the test can find it again
        // through the manifest instead of guessing it.
        const std::string table = s.Manifest().AddEntry(self.Info("cr-collect-target-info-cpus", {entry.ID}));
        // The path goes into the statement as an SQL string literal, so a single quote in it has
        // to be doubled: /r/it's becomes '/r/it''s'. Left single, it would end the literal early.
        std::string literal = "'";
        for (char c : file) literal += c == '\'' ? std::string("''") : std::string(1, c);
        literal += "'";
        // The table name has no schema in front. It lands in the session's own schema because
        // createSessionSchema has already run USE on this connection.
        if (auto err = s.Database()->Conn()->Exec(
                Context::Background(),
                "CREATE TABLE " + sql::QuoteIdentifier(table) + " AS SELECT * FROM read_json(" + literal + ")"))
          return err;
      }
      return nullptr;
    };
  }
};

class OneRenderer final : public RendererFactory {
 public:
  Result<std::shared_ptr<Renderer>> NewRenderer(const std::string& name) override {
    if (name != "CpuTable") return errors::New("unrecognized renderer name '" + name + "'");
    return std::shared_ptr<Renderer>(std::make_shared<CpuTableRenderer>());
  }
};

// The names come in no particular order, so callers that compare two lists must sort them. A
// directory that does not exist gives an empty list, because the error goes into ec instead of
// being thrown.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class MainRoadRender : public testing::RunStoreFixture {};

TEST_F(MainRoadRender, ARunsCpuListIsRenderedQueriedAndReleased) {
  const run::RunID id = MakeRun({kCpusPath});
  const std::string run_dir = collection_->GetRunPath(id);
  // This array is both the content of the file and the expected answer. It is in ascending
  // core_number order, so row i of the sorted query can be compared with element i.
  const nlohmann::json cpus = nlohmann::json::array({
      {{"core_number", 0}, {"cluster_id", 0}, {"name", "Cortex-A55"}},
      {{"core_number", 1}, {"cluster_id", 0}, {"name", "Cortex-A55"}},
      {{"core_number", 2}, {"cluster_id", 1}, {"name", "Cortex-A78"}},
      {{"core_number", 3}, {"cluster_id", 1}, {"name", "Cortex-A78"}},
      {{"core_number", 4}, {"cluster_id", 2}, {"name", "Cortex-X1"}},
  });
  // The file has to be in place before the session starts, since the renderer reads it while the
  // session is being rendered.
  run::testing::WriteFile(run_dir + "/" + kCpusPath, cpus.dump());
  const auto before = Entries(run_dir);

  sessionfactory::Impl factory;
  factory.Flags = SessionFlags{true};
  auto storage = std::make_shared<SessionStorage>();
  OneRenderer renderers;
  RenderSessionParams params;
  params.RunIDs = {id};
  params.Renderers = {{"CpuTable", "cpus", ""}};
  params.DatabaseFactory = std::make_shared<DuckDBFactory>();
  auto started = StartRenderSession(Context::Background(), &factory, storage.get(), &renderers, provider_, params);
  ASSERT_EQ(started.Err, nullptr) << TextOf(started.Err);
  // There is one renderer, so one status is expected, and a null one means that it succeeded. Err
  // is checked apart from it.
  ASSERT_EQ(started.Statuses, std::vector<Error>{nullptr});
  ASSERT_NE(started.Session, nullptr);
  // The ID and the key are copied now because the checks after closing still need them.
  const std::string session_id = started.Session->ID();
  const std::string key = started.Session->DatabaseKey();
  EXPECT_TRUE(storage->SessionRegistered(session_id));
  EXPECT_EQ(DuckDBInstanceMap::Global().RunRootAllowlist(key), std::vector<std::string>{run_dir});
  EXPECT_FALSE(Entries(run_dir + "/render").empty());
  // The reference hub records its tables while the session is being made, before the renderer
  // runs, so the CPU table is the last entry.
  const std::string table = started.Session->Manifest().Entries().back().TableName();
  // Without ORDER BY the row order would not be fixed, and neither the row by row comparison nor
  // the byte comparison of the two answers could be relied on.
  const std::string sql = "SELECT * FROM " + table + " ORDER BY core_number";

  // The query layer's Arrow stream, read by the apache-arrow reader.
  std::string bytes;
  {
    // The hold taken here is given back with Done at the end of the block, before the session is
    // closed further down.
    auto held = storage->GetSessionByID(session_id);
    ASSERT_TRUE(held.ok()) << TextOf(held.error());
    auto accessor = query::Execute(Context::Background(), *(*held)->S->Database(), sql, query::kFormatArrowStream,
                                   query::ArrowIPCSettings{}, false, session_id);
    ASSERT_TRUE(accessor.ok()) << TextOf(accessor.error());
    // Execute returns the general accessor type. If the format did not yield a byte stream, the
    // cast would give null and the assertion would stop the test before the pointer is used.
    auto* stream_accessor = dynamic_cast<query::ByteStreamTableAccessor*>(accessor->get());
    ASSERT_NE(stream_accessor, nullptr);
    auto stream = stream_accessor->OpenReader();
    ASSERT_TRUE(stream.ok()) << TextOf(stream.error());
    auto read = query::testing::ReadAll(**stream);
    ASSERT_TRUE(read.ok()) << TextOf(read.error());
    bytes = *read;
    // The stream is closed before the accessor that opened it.
    EXPECT_EQ((*stream)->Close(), nullptr);
    EXPECT_EQ((*accessor)->Close(), nullptr);
    (*held)->Done();
  }
  auto parsed = query::testing::ReadWithArrowJS(bytes);
  ASSERT_FALSE(parsed.contains("error")) << parsed.dump();
  ASSERT_EQ(parsed["rows"], cpus.size());
  for (size_t i = 0; i < cpus.size(); ++i) {
    // BIGINT columns: the reader gives 64-bit integers, printed as text.
    EXPECT_EQ(parsed["values"][i]["core_number"], std::to_string(cpus[i]["core_number"].get<int>()))
        << parsed["values"][i].dump();
    EXPECT_EQ(parsed["values"][i]["cluster_id"], std::to_string(cpus[i]["cluster_id"].get<int>()));
    EXPECT_EQ(parsed["values"][i]["name"], cpus[i]["name"]);
  }

  // The same statement through the HTTP endpoint, fetched with curl.
  {
    query::HTTPQueryServerOptions o;
    // Port 0 lets the system pick a free port, so the real one is known after Start and is read
    // from server.Port() for the URL.
    o.Addr = "127.0.0.1:0";
    // The runner works on the same storage, so the session_id in the URL finds the session that
    // was queried directly above.
    o.Executor = std::make_shared<query::StorageQueryRunner>(storage);
    o.BearerToken = "main-road-token";
    query::HTTPQueryServer server(std::move(o));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_EQ(server.Start(ctx, cancel), nullptr);
    testsupport::TempDir out("lumetra-mainroad");
    const std::string file = out.Join("answer.arrow");
    // The body goes to the file and just the status code to standard output, so the text read back
    // can be compared with "200". The single quotes keep the shell from taking the & in the URL as
    // its own.
    const std::string cmd = "curl -sS --max-time 60 -o '" + file + "' -w '%{http_code}' -H 'Authorization: Bearer main-road-token' " +
                            "'http://127.0.0.1:" + std::to_string(server.Port()) + "/query?session_id=" + session_id +
                            "&sql=" + query::testing::Encode(sql) + "'";
    std::string status;
    // If curl cannot be started, status stays empty and the comparison with "200" fails.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) status.append(buf, n);
      ::pclose(p);
    }
    EXPECT_EQ(status, "200");
    std::ifstream in(file, std::ios::binary);
    std::string http_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(http_bytes, bytes);
    // Cancel has to come before Wait, since nothing else here tells the server to stop. The server
    // is finished before its session is closed.
    cancel();
    server.Wait();
  }

  storage->CloseRenderSession(session_id);
  EXPECT_FALSE(storage->SessionRegistered(session_id));
  // This session held the instance for its key, so closing it must also remove the instance.
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(key));
  EXPECT_TRUE(Entries(run_dir + "/render").empty()) << Entries(run_dir + "/render").size();
  // The render directory itself may stay behind, empty, so its name is taken out of both lists.
  // Sorting makes them comparable whatever order the directory was read in.
  auto without_render = [](std::vector<std::string> v) {
    std::erase(v, "render");
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(without_render(Entries(run_dir)), without_render(before));
}

}  // namespace
}  // namespace lumetra::render
