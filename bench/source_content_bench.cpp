// The source-content functions against reading the same files without
// them.
//   bench_source_content [core_package_dir] [rounds]
// Writes 1 000 host files of 20 KB and times, per round (default 3),
// `load_source_contents` of all of them in a session database against
// `cat` of the same files into /dev/null. With the directory of a core
// package (the one beside quvex), the agent of that package is deployed
// into a private tools directory and started on this machine; 200 of the
// files are then read as target files through load_source_contents against
// the agent's own file retrieval of the same files over the same
// connection. Prints the medians and both ratios.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/runtime/mandatory.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/renderimpls/sourcecontentsql.h"
#include "quarv-engine/sourcecontent/sourcecontent.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace {

namespace fs = std::filesystem;
using namespace lumetra;
using clock_type = std::chrono::steady_clock;

constexpr int kHostFiles = 1000;
// Must not exceed kHostFiles, because the target files are the first kTargetFiles paths of the
// host set.
constexpr int kTargetFiles = 200;
constexpr size_t kFileBytes = 20 * 1024;

// Takes a copy, so sorting leaves the caller's timings in round order. An even count gives the
// upper of the two middle values: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and v[2] is 3. The vector
// must not be empty; main keeps the rounds at 1 or more.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Seconds(clock_type::time_point a) { return std::chrono::duration<double>(clock_type::now() - a).count(); }

// Ends the process with status 1, so code after a failed check never runs and callers may use the
// result directly below it.
void Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), errors::TextOf(err).c_str());
  std::exit(1);
}

// A session database with one source-files table and the functions over it.
struct Session {
  // Members are destroyed in reverse order, so this struct lets go of the functions first, then
  // the database they were registered on, then the DB.
  std::shared_ptr<render::sql::DB> db;
  std::shared_ptr<render::Database> database;
  std::shared_ptr<renderimpls::SourceContentFunctions> fns;
};

// Builds the session in dependency order: table, rows, view, then the functions over the view.
// on_host decides which column carries the real path, and so where the contents have to come from.
// The host case passes a null provider and target.
Session Open(const std::vector<std::string>& paths, bool on_host,
             const std::shared_ptr<targetsession::TargetSessionProvider>& provider, const target::TargetPtr& target,
             const std::string& sid) {
  Session s;
  auto db = render::sql::DB::OpenInMemory({}, false);
  if (!db.ok()) Fail("open", db.error());
  s.db = *db;
  auto conn = s.db->Connect(Context::Background());
  if (!conn.ok()) Fail("connect", conn.error());
  s.database = std::make_shared<render::Database>(s.db, *conn, [] {}, std::make_shared<render::InstanceState>());
  auto& c = *s.database->Conn();
  if (Error err = c.Exec(Context::Background(), "CREATE TABLE source_files (source_file_id INTEGER PRIMARY KEY, "
                                               "target_location VARCHAR UNIQUE, host_location VARCHAR)"))
    Fail("table", err);
  auto appender = c.NewAppender("", "", "source_files");
  if (!appender.ok()) Fail("appender", appender.error());
  renderimpls::RecordedSources recorded;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Ids start at 1 and have no gaps, which is what lets LoadAll ask for them as a plain range.
    const int64_t id = static_cast<int64_t>(i) + 1;
    // In the host case the target location is a made-up path such as /build/1.c, distinct per id
    // because the column is UNIQUE. In the target case it is the real path and the host location
    // stays NULL.
    const std::string target_path = on_host ? "/build/" + std::to_string(id) + ".c" : paths[i];
    std::optional<std::string> host;
    if (on_host) host = paths[i];
    (*appender)->Append({render::sql::Value{id}, render::sql::Value{target_path},
                         host ? render::sql::Value{*host} : render::sql::Value{}});
    // Repeats the table row under the run key "r", the same key that the view, the target map and
    // the query in LoadAll use.
    recorded[{"r", id}] = renderimpls::recordedSource{host, target_path};
  }
  // The appender is closed and its error checked before the view is created and anything queries
  // the rows.
  if (Error err = (*appender)->Close()) Fail("append", err);
  if (Error err = renderimpls::createSourceFilesUnionView(c, renderimpls::kSourceFilesUnionView, {{"r", "source_files"}}))
    Fail("view", err);
  auto targets = std::make_shared<renderimpls::RunTargets>();
  // Without a target the map stays empty, so run "r" has no target to read from.
  if (target) (*targets)["r"] = target;
  auto fns = renderimpls::registerLoadSourceContentFunction(*s.database, renderimpls::kSourceFilesUnionView, provider,
                                                            targets, sid);
  if (!fns.ok()) Fail("register", fns.error());
  s.fns = *fns;
  s.fns->SetRecordedSources(std::move(recorded));
  return s;
}

// Seconds of one load_source_contents call over ids 1..n; checks the bytes.
double LoadAll(Session& s, int n) {
  // The clock covers only the query. Counts and lengths are aggregated inside it, so a single row
  // comes back and moving the contents out of the database is not part of the time.
  const auto start = clock_type::now();
  auto rows = s.database->Conn()->Query(
      Context::Background(), "SELECT count(content), sum(length(content)), count(*) FILTER (WHERE len(failure_reasons) "
                             "> 0) FROM load_source_contents('r', range(1, " + std::to_string(n + 1) + "))");
  const double took = Seconds(start);
  if (!rows.ok()) Fail("load_source_contents", rows.error());
  // Values come back as optional text, hence the comparison with strings. The files are plain
  // ASCII, so length in characters equals length in bytes: for n = 200 the row must read "200" and
  // "4096000". A NULL becomes an empty string and fails the check.
  if (rows->At(0, 0).value_or("") != std::to_string(n) ||
      rows->At(0, 1).value_or("") != std::to_string(n * kFileBytes))
    Fail("load_source_contents", errors::New("unexpected result " + rows->At(0, 0).value_or("NULL") + " files, " +
                                             rows->At(0, 1).value_or("NULL") + " bytes"));
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string core = argc > 1 ? argv[1] : "";
  // atoi yields 0 for text that is not a number, and max turns that and negative values into 1, so
  // Median always has a value.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The process id keeps runs at the same time in separate directories.
  const fs::path root = fs::temp_directory_path() / ("lumetra-source-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "src");
  std::vector<std::string> paths;
  for (int i = 0; i < kHostFiles; ++i) {
    const fs::path p = root / "src" / ("f" + std::to_string(i) + ".c");
    std::string body(kFileBytes, 'x');
    // Puts a newline at indexes 79, 159 and so on up to 20479, which makes 256 full lines of 80
    // bytes with the last byte a newline.
    for (size_t k = 79; k < body.size(); k += 80) body[k] = '\n';
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(p) << body;
    paths.push_back(p.string());
  }

  Session host = Open(paths, true, nullptr, nullptr, "s1");
  std::vector<double> load, cat;
  // Only the directory is quoted; the wildcard stands outside the quotes so that the shell expands
  // it. The measured time includes starting the shell and cat.
  const std::string cat_cmd = "cat '" + (root / "src").string() + "'/*.c > /dev/null";
  // Both ways run once in each round, so a slow spell of the machine tends to affect both medians.
  for (int r = 0; r < rounds; ++r) {
    load.push_back(LoadAll(host, kHostFiles));
    const auto start = clock_type::now();
    if (std::system(cat_cmd.c_str()) != 0) Fail("cat", errors::New("cat failed"));
    cat.push_back(Seconds(start));
  }
  std::printf("host: %d files of %zu bytes\n", kHostFiles, kFileBytes);
  std::printf("  load_source_contents  %.4f s\n  cat                   %.4f s\n  ratio                 %.2f\n",
              Median(load), Median(cat), Median(load) / Median(cat));
  host.fns->Close();

  if (!core.empty()) {
    // TMPDIR is changed before the provider and the agent are created, so the port files looked up
    // at the end come from this run and not from other agents on the machine.
    const fs::path ports = root / "ports";
    fs::create_directories(ports);
    ::setenv("TMPDIR", ports.c_str(), 1);
    targetsession::ProviderOptions o;
    o.ToolsDir = (root / "tools").string();
    fs::create_directories(o.ToolsDir);
    // The connection creator and the provider must be given the same tools directory.
    o.AgentConnectionCreator = agent::NewConnectionCreator(o.ToolsDir);
    auto provider = targetsession::NewTargetSessionProvider(o);
    auto local = std::make_shared<target::LocalTarget>();
    auto pm = std::make_shared<const packages::PackageManager>(core, "");
    auto [result, err] = recipe::runtime::DeployMandatoryTools(Context::Background(), local,
                                                               tool::deployer::kToolDeployNone, pm, provider);
    if (err) Fail("deploy", err);
    std::vector<std::string> target_paths(paths.begin(), paths.begin() + kTargetFiles);
    Session t = Open(target_paths, false, provider, local, "s2");
    // Asks the provider that the functions in `t` also hold, for the same target object, so both
    // ways are measured over one session. Connecting and getting the agent happen ahead of the
    // loop and stay out of the timings.
    auto session = provider->TargetSession(local);
    if (!session.ok()) Fail("session", session.error());
    if (auto c = (*session)->Connect(Context::Background()); !c.ok()) Fail("connect", c.error());
    auto agent_conn = (*session)->TargetAgent(Context::Background());
    if (!agent_conn.ok()) Fail("agent", agent_conn.error());
    auto client = (*agent_conn)->Client();
    std::vector<double> via, own;
    for (int r = 0; r < rounds; ++r) {
      via.push_back(LoadAll(t, kTargetFiles));
      const auto start = clock_type::now();
      size_t bytes = 0;
      for (const auto& p : target_paths) {
        // Files are fetched one after another, each wholly into memory, and only their sizes are
        // added up.
        auto got = agent::RetrieveFileToMemory(Context::Background(), *client, p, false, 0, nullptr);
        if (!got.ok()) Fail("retrieve", got.error());
        bytes += got->size();
      }
      own.push_back(Seconds(start));
      // The expected sum is 200 * 20480 = 4096000 bytes, so a truncated file cannot pass as a fast
      // read.
      if (bytes != kTargetFiles * kFileBytes) Fail("retrieve", errors::New("short read"));
    }
    std::printf("target (local agent): %d files of %zu bytes\n", kTargetFiles, kFileBytes);
    std::printf("  load_source_contents  %.4f s\n  agent retrieval       %.4f s\n  ratio                 %.2f\n",
                Median(via), Median(own), Median(via) / Median(own));
    // The functions hold the provider, so they are closed before it is shut down.
    t.fns->Close();
    provider->Shutdown();
    for (const auto& e : fs::directory_iterator(ports)) {
      const std::string n = e.path().filename();
      // The process id stands between the 12-character prefix and the 5-character suffix, hence
      // size minus 17: "quvex-agent_4321.port" has 21 characters and gives the 4 characters
      // "4321".
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) ::kill(std::stoi(n.substr(12, n.size() - 17)), SIGKILL);
    }
  }
  // Comes after the agents are killed, since their tools and port directories lie under root.
  fs::remove_all(root);
  return 0;
}
