// Source-line attribution tables, the source-content functions and macros,
// and the SourceCodeAttribution renderer over stored runs.
#include "quarv-engine/renderimpls/sourceattribution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "quarv-engine/renderimpls/source_fixture.h"
#include "quarv-engine/renderimpls/sourcecontentsql.h"
#include "quarv-engine/renderimpls/sourcelines.h"
#include "quarv-engine/message/message.h"

namespace lumetra::renderimpls {
namespace {

using testing::Cell;
using testing::File;
using testing::Sym;
using testing::Table;

// Runs the symbols renderer and then the attribution renderer over small made-up runs, and checks
// the DuckDB tables, SQL functions and errors that result. The first fixture writes CSV samples
// beside a run's component and queries the session; a fixture derived from it prepares one run
// with mapped, empty and unmapped sources and calls the source functions from SQL. A third fixture
// drives the functions' state and cache directly, without a session. Samples have to be written
// after MakeRun and before the session starts, because they live in the run's directory and are
// loaded during initialization.
constexpr const char* kSamplesBase = "tool/drevik/0/output/sources-capture-periodic_sampling";
// Columns are matched by these names, not by position: SampleFileVariants reorders them and leaves
// Inlined out, and the rows still load.
const std::string kHeader = "\"File\",\"Line No\",\"Inlined\",\"Periodic Samples\",\"Functions\"\n";

// The component's own file is empty. Tests put the rows in sibling files whose names are this base
// plus a suffix such as -1.csv.
File SamplesComponent(const std::string& base = kSamplesBase) {
  return File{base, "cr-collect-source-line-attribution", "1.0", ""};
}

// Tests that start several sessions in one body close them through storage_ between cases. The
// helpers differ in how they treat errors: Attribute reports them as test failures, while
// AttributionStatus hands the text back for comparison.
class SourceAttributionTest : public testing::RenderFixture {
 protected:
  // Symbols, then source attribution over the symbols' source files.
  render::RenderSessionStart StartAttribution(const std::vector<run::RunID>& runs, const std::string& extra = "") {
    // The symbols renderer comes first because it produces the source_files tables that the second
    // one takes as input, one per run. AttributionStatus relies on this order when it reads status
    // 1. The extra text is spliced into the second renderer's JSON, for example
    // "entity":"tool/other/1/".
    return Start(runs, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                        {"SourceCodeAttribution", std::string("sca"), testing::SymbolInputs({"source_files"}, runs.size(), extra)}});
  }
  // The expectations here are non-fatal, so a failed start still returns, possibly with a null
  // session. Callers therefore assert on the pointer before they query it.
  std::shared_ptr<render::Session> Attribute(const std::vector<run::RunID>& runs, const std::string& extra = "") {
    auto s = StartAttribution(runs, extra);
    EXPECT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    for (const auto& st : s.Statuses) EXPECT_EQ(st, nullptr) << errors::TextOf(st);
    return s.Session;
  }
  // A failure to start at all is told apart from a renderer failure by the "start: " prefix. An
  // empty string means the attribution renderer reported no error.
  std::string AttributionStatus(const std::vector<run::RunID>& runs, const std::string& extra = "") {
    auto s = StartAttribution(runs, extra);
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    return s.Statuses.size() == 2 && s.Statuses[1] ? errors::TextOf(s.Statuses[1]) : "";
  }
  // The path is relative to the run's directory, so a test can add sample files that are not
  // registered as components of their own.
  void Write(const run::RunID& run, const std::string& rel, const std::string& content) {
    run::testing::WriteFile(RunPath(run) + "/" + rel, content);
  }
  // A query's error text ("" when it succeeds).
  static std::string QueryError(render::Session& s, const std::string& sql) {
    auto rows = s.Database()->Conn()->Query(Context::Background(), sql);
    return rows.ok() ? "" : errors::TextOf(rows.error());
  }
  // The log belongs to the process and keeps entries from earlier tests, so callers compare a
  // count taken before the action with one taken after it.
  size_t Warnings(const std::string& needle) {
    size_t n = 0;
    for (const auto& e : testing::ProcessLog().Entries())
      if (e.level == logging::Level::Warn && e.message.find(needle) != std::string::npos) ++n;
    return n;
  }
  // A directory of host sources and the run's source-code.json naming it.
  std::string HostSources(const std::map<std::string, std::string>& files, File* source_code) {
    // The counter gives each call its own directory, and the space in the name, as in "host src
    // 1", takes such a path through the mapping as well.
    const std::string dir = dir_.Mkdir("host src " + std::to_string(++hostDirs_));
    for (const auto& [name, content] : files) run::testing::WriteFile(dir + "/" + name, content);
    *source_code = File{"source-code.json", "source-code", "1.0", nlohmann::json{{"paths", {dir}}}.dump()};
    return dir;
  }
  // Incremented before use, so the first directory of a test is number 1.
  int hostDirs_ = 0;
};

// Follows quoted paths, an unknown path, a row without a file and three spellings of the function
// column through one load.
TEST_F(SourceAttributionTest, SamplesAttachToTheirSourceFiles) {
  File source_code;
  const std::string host = HostSources({{"we\"ird.c", "int w;\n"}, {"a.c", "int a;\n"}}, &source_code);
  // Symbol ids do not decide source file ids. The quoted path is listed first here but gets id 2,
  // since the known paths are numbered in path order and /src/a.c sorts before it.
  auto run = MakeRun({testing::SymbolsFile({{1, "main", 3, "libapp.so", "/src/we\"ird.c"},
                                            {2, "helper", 3, "libapp.so", "/src/a.c"}}),
                      SamplesComponent(), source_code});
  // The function is the text before the parenthesis, with trailing space removed: "main
  // (libapp.so)" and "main(app)" both give main, and "plain", which has no parenthesis, gives an
  // empty string rather than NULL. An empty Inlined cell becomes NULL.
  Write(run, std::string(kSamplesBase) + "-1.csv",
        kHeader + Cell("/src/we\"ird.c") + ",10,B,5," + Cell("main (libapp.so)") + "\n" +  //
            Cell("/src/new, file.c") + ",3,,2," + Cell("main(app)") + "\n" +              //
            ",4\n" +                                                                       // no File
            Cell("/src/a.c") + ",7,,1," + Cell("plain") + "\n");
  auto s = Attribute({run});
  ASSERT_NE(s, nullptr);
  // The quoted path is one file; the new path takes the next id.
  EXPECT_EQ(Query(*s, "SELECT source_file_id, target_location, host_location FROM source_files ORDER BY 1"),
            (Table{{"1", "/src/a.c", host + "/a.c"},
                   {"2", "/src/we\"ird.c", host + "/we\"ird.c"},
                   {"3", "/src/new, file.c", "NULL"}}));
  // Four rows go in and three come out, as the one without a file is dropped. Ordered by line they
  // are 3, 7 and 10, which puts the newly added file 3 first.
  EXPECT_EQ(Query(*s, "SELECT source_file_id, line_no, periodic_samples, function, inlined FROM periodic_samples "
                      "ORDER BY line_no"),
            (Table{{"3", "3", "2", "main", "NULL"}, {"1", "7", "1", "", "NULL"}, {"2", "10", "5", "main", "B"}}));
  EXPECT_EQ(Describe(*s, "periodic_samples"), (Table{{"source_file_id", "INTEGER"},
                                                     {"line_no", "INTEGER"},
                                                     {"periodic_samples", "INTEGER"},
                                                     {"function", "VARCHAR"},
                                                     {"inlined", "VARCHAR"}}));
  // The view used while loading must not stay behind in the session's database.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM duckdb_views() WHERE view_name = 'raw_samples'"), (Table{{"0"}}));
  EXPECT_EQ(Query(*s, "SELECT run_id, source_file_id FROM source_files_union ORDER BY 2"),
            (Table{{run.Value, "1"}, {run.Value, "2"}, {run.Value, "3"}}));
  // File 2 is the path with the quote in it, so this also shows that its host mapping survives the
  // trip through SQL.
  EXPECT_EQ(Query(*s, "SELECT load_source_content('" + run.Value + "', 2)"), (Table{{"int w;\n"}}));
}

// Checks which sibling files are picked up as samples and how their columns are read.
TEST_F(SourceAttributionTest, SampleFileVariants) {
  struct Case {
    std::string name;
    bool compressed;
    std::vector<std::pair<std::string, std::string>> files;  // suffix after the base, content
    Table samples;
  };
  const std::string a = Cell("/src/a.c");
  // A suffix has to be a dash, a number and the extension directly after the base: "-1.txt" and
  // "x-1.csv" load nothing. In the last case two files with different column orders feed one
  // table, so columns are resolved for each file separately.
  const std::vector<Case> cases = {
      {"no files", false, {}, {}},
      {"other names only", false, {{"-1.txt", kHeader + a + ",1,,1,f(x)\n"}, {"x-1.csv", kHeader + a + ",1,,1,f(x)\n"}}, {}},
      {"compressed", true, {{"-1.csv.zst", kHeader + a + ",5,,2,f(x)\n"}}, {{"5", "2", "f"}}},
      {"swapped columns", false,
       {{"-1.csv", kHeader + a + ",1,,4,f(x)\n"},
        {"-2.csv", "\"Periodic Samples\",\"File\",\"Functions\",\"Line No\"\n9," + a + ",g(y),2\n"}},
       {{"1", "4", "f"}, {"2", "9", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}})}, "2026-01-02T03:04:05Z",
                       [&](run::RunBuilder& b) {
                         // The component is added by hand here because the compressed flag has to
                         // agree with the .zst names written below.
                         b.AddComponentWithFlags(cdf::ComponentType{"cr-collect-source-line-attribution", "1.0"},
                                                 kSamplesBase, run::ComponentFlags{false, c.compressed});
                       });
    // The base file holds no rows, compressed or not, so whatever the table contains came from the
    // suffixed files.
    Write(run, std::string(kSamplesBase) + (c.compressed ? ".zst" : ""), c.compressed ? testing::Zstd("") : "");
    for (const auto& [suffix, content] : c.files)
      Write(run, kSamplesBase + suffix, c.compressed ? testing::Zstd(content) : content);
    auto s = Attribute({run});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Query(*s, "SELECT line_no, periodic_samples, function FROM periodic_samples ORDER BY 1"), c.samples);
    // Each case starts a new session, so the previous one is closed before the next run is made.
    storage_.CloseAllRenderSessions();
  }
}

TEST_F(SourceAttributionTest, LoadFailuresAndMissingComponents) {
  // A known path without a line number violates the table's constraint.
  auto bad = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}}), SamplesComponent()});
  // The line number cell is empty while the path is known, so the row is not skipped like one
  // without a file. It reaches the table and breaks its constraint, which fails the renderer
  // instead of losing the sample silently.
  Write(bad, std::string(kSamplesBase) + "-1.csv", kHeader + Cell("/src/a.c") + ",,,3,f(x)\n");
  EXPECT_NE(AttributionStatus({bad}).find(": failed to create periodic samples table: Constraint Error"), std::string::npos)
      << AttributionStatus({bad});
  storage_.CloseAllRenderSessions();

  // A samples path the run does not have: one warning and an empty table.
  auto none = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}})});
  // Taken before the session starts, so that exactly one new warning can be required below.
  const size_t before = Warnings("component not found for ");
  auto s = Attribute({none});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM periodic_samples"), (Table{{"0"}}));
  EXPECT_EQ(Warnings("component not found for \"" + std::string(kSamplesBase) + "\""), before + 1);
  storage_.CloseAllRenderSessions();

  // Another entity's output directory, same base name.
  auto other = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}}),
                        SamplesComponent("tool/other/1/output/sources-capture-periodic_sampling")});
  Write(other, "tool/other/1/output/sources-capture-periodic_sampling-1.csv", kHeader + Cell("/src/a.c") + ",8,,1,f(x)\n");
  s = Attribute({other}, R"("entity":"tool/other/1/")");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT line_no FROM periodic_samples"), (Table{{"8"}}));
}

// Covers table naming for two runs, then the target configurations a run may have stored.
TEST_F(SourceAttributionTest, TwoRunsAndTheirTargets) {
  auto first = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/one.c"}}), SamplesComponent()});
  Write(first, std::string(kSamplesBase) + "-1.csv", kHeader + Cell("/src/one.c") + ",1,,1,f(x)\n");
  // Set after the first run was made, so only the second one stores a local target. One session
  // thus mixes a run without a target and a run with one.
  editMetadata = [](cdf::Metadata& md) { md.TargetConfig = nlohmann::ordered_json::parse(R"({"type":"local","value":{}})"); };
  auto second = MakeRun({testing::SymbolsFile({{1, "g", 3, "x", "/src/two.c"}})});
  auto s = Attribute({first, second});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT run_id, target_location FROM source_files_union ORDER BY 2"),
            (Table{{first.Value, "/src/one.c"}, {second.Value, "/src/two.c"}}));
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM periodic_samples"), (Table{{"1"}}));
  // The second run's table carries the suffix _1. That run has no samples component, yet its table
  // exists and is empty, so queries over it still work.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM periodic_samples_1"), (Table{{"0"}}));
  storage_.CloseAllRenderSessions();

  struct Case {
    std::string config;
    std::string status;
  };
  // An unknown type is an error that names the run. An empty type and a null configuration both
  // count as no target, and the renderer initializes normally.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"teleport","value":{}})", "failed to parse target for run RUN: unknown target type: teleport"},
           {R"({"type":"","value":null})", ""},
           {"null", ""}}) {
    SCOPED_TRACE(c.config);
    editMetadata = [&](cdf::Metadata& md) { md.TargetConfig = nlohmann::ordered_json::parse(c.config); };
    auto run = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}})});
    std::string want = c.status.empty() ? "" : "failed to initialize renderer 'SourceCodeAttribution': " + c.status;
    // Run ids are generated, so the expected text holds the marker RUN until the id is known. The
    // marker is three characters long, hence the 3.
    if (auto at = want.find("RUN"); at != std::string::npos) want.replace(at, 3, run.Value);
    EXPECT_EQ(AttributionStatus({run}), want);
    storage_.CloseAllRenderSessions();
  }
}

// Two runs need two source_files tables. The input lists one, and the renderer has to refuse
// rather than pair that table with the wrong run.
TEST_F(SourceAttributionTest, FewerSourceFileTablesThanRuns) {
  auto a = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/a.c"}})});
  auto b = MakeRun({testing::SymbolsFile({{1, "f", 3, "x", "/src/b.c"}})});
  auto s = Start({a, b}, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                          {"SourceCodeAttribution", std::string("sca"),
                           R"({"data_source":{"tables":{"source_files":[{"name":"source_files"}]}}})"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_EQ(errors::TextOf(s.Statuses[1]), "failed to initialize renderer 'SourceCodeAttribution': missing required "
                                           "input 'source_files' for SourceCodeAttribution renderer");
}

// The functions over one run: ids 1 to 5 with the locations below.
class SourceContentTest : public SourceAttributionTest {
 protected:
  void SetUp() override {
    SourceAttributionTest::SetUp();
    File source_code;
    host_ = HostSources({{"a.c", "int a;\n"}, {"empty.c", ""}}, &source_code);
    // Opening a FIFO for reading blocks until a writer appears, so a function that wrongly tried
    // this path would hang the test. No recorded source points to it.
    ASSERT_EQ(::mkfifo((host_ + "/fifo.c").c_str(), 0600), 0);
    // missing.c and gone.c have no file in the host directory, so their host location stays NULL.
    // Ids follow path order: gone.c, listed last, becomes 3 and missing.c becomes 4.
    run_ = MakeRun({testing::SymbolsFile({{1, "a", 3, "x", "/src/a.c"},
                                          {2, "e", 3, "x", "/src/empty.c"},
                                          {3, "m", 3, "x", "/src/missing.c"},
                                          {4, "g", 3, "x", "/src/gone.c"}}),
                    source_code});
    session_ = Attribute({run_});
    ASSERT_NE(session_, nullptr);
    // A host path that no longer reads.
    std::filesystem::remove(host_ + "/a.c.bak");
    auto conn = session_->Database()->Conn();
    ASSERT_EQ(conn->Exec(Context::Background(), "SELECT 1"), nullptr);
  }
  std::string R() const { return "'" + run_.Value + "'"; }
  std::string host_;
  run::RunID run_;
  std::shared_ptr<render::Session> session_;
};

// The batch function reports failures as reasons in each row instead of failing the query, and
// keeps duplicates and unknown ids in the order they were asked for.
TEST_F(SourceContentTest, BatchResultsInRequestOrder) {
  // source_files: 1 /src/a.c (host), 2 /src/empty.c (host, empty), 3 /src/gone.c, 4 /src/missing.c (no host).
  EXPECT_EQ(Query(*session_, "SELECT source_file_id, target_location, host_location IS NOT NULL FROM source_files ORDER BY 1"),
            (Table{{"1", "/src/a.c", "true"}, {"2", "/src/empty.c", "true"}, {"3", "/src/gone.c", "false"},
                   {"4", "/src/missing.c", "false"}}));
  // The counter is cumulative, so only the difference across the query means anything.
  const uint64_t before = sourceFilesReadForTesting();
  // Six ids give six rows. The duplicate 1 is served twice from one read, while 99 and NULL are
  // turned down without a read. The empty host file 2 counts as a failed host path here, so the
  // target is tried next and, with none stored, adds the second reason.
  EXPECT_EQ(Query(*session_, "SELECT source_file_id, content, CAST(failure_reasons AS VARCHAR) FROM load_source_contents(" + R() +
                                 ", [1, 1, 99, NULL, 2, 3])"),
            (Table{{"1", "int a;\n", "[]"},
                   {"1", "int a;\n", "[]"},
                   {"99", "NULL", "[source_file_not_found]"},
                   {"NULL", "NULL", "[invalid_source_file_id]"},
                   {"2", "NULL", "[host_source_path_failed, target_not_reachable]"},
                   {"3", "NULL", "[missing_host_mapping, target_not_reachable]"}}));
  // Files 1, 2 and 3 once each.
  EXPECT_EQ(sourceFilesReadForTesting() - before, 3u);
  // An empty list gives no rows and no error.
  EXPECT_EQ(Query(*session_, "SELECT count(*) FROM load_source_contents(" + R() + ", [])"), (Table{{"0"}}));
  // A list made up solely of unknown ids still gives one row per id, so callers can match rows to
  // requests.
  EXPECT_EQ(Query(*session_, "SELECT CAST(failure_reasons AS VARCHAR) FROM load_source_contents(" + R() + ", [7, 8])"),
            (Table{{"[source_file_not_found]"}, {"[source_file_not_found]"}}));
}

// Unlike the batch function, the single one returns an empty file as an empty string and an
// unknown id as NULL, and raises an error when a known file cannot be read.
TEST_F(SourceContentTest, SingleFileFunction) {
  const std::string sid = session_->ID();
  EXPECT_EQ(Query(*session_, "SELECT load_source_content(" + R() + ", 1)"), (Table{{"int a;\n"}}));
  EXPECT_EQ(Query(*session_, "SELECT load_source_content(" + R() + ", 2)"), (Table{{""}}));
  EXPECT_EQ(Query(*session_, "SELECT load_source_content(" + R() + ", 99)"), (Table{{"NULL"}}));
  // Without a stored target a target path cannot be read.
  EXPECT_NE(QueryError(*session_, "SELECT load_source_content(" + R() + ", 3)")
                .find("engine.render.source_content.TARGET_SESSION_REQUIRED"),
            std::string::npos);
  // Direct calls with paths other than the recorded ones read nothing.
  struct Case {
    std::string args;
    std::string field;
  };
  // These calls bypass the macro and pass id, host path, target path and run directly. A path has
  // to equal the one recorded for that run and id, so a correct host path does not excuse a wrong
  // target path, and an unrecorded id such as 77 cannot bring its own path.
  for (const Case& c : std::vector<Case>{{"1, '" + host_ + "/fifo.c', '/src/a.c'", "host_location"},
                                         {"1, '" + host_ + "/a.c', '/etc/passwd'", "target_location"},
                                         {"77, NULL, '/etc/passwd'", "target_location"},
                                         {"NULL, NULL, NULL", "source_file_id"}}) {
    SCOPED_TRACE(c.args);
    // A read of the FIFO would never end: the answer shows none was tried.
    const std::string err =
        QueryError(*session_, "SELECT load_source_content_udf_" + sid + "(" + c.args + ", " + R() + ")");
    EXPECT_NE(err.find("engine.render.source_content.INVALID_SOURCE_VALUE"), std::string::npos) << err;
  }
  // The batch function refuses a descriptor naming another file.
  const std::string err = QueryError(
      *session_, "SELECT load_source_contents_udf_" + sid + "(" + R() +
                     ", [{'source_file_id': 1, 'source_file_found': true, 'host_location': '" + host_ +
                     "/fifo.c', 'target_location': '/src/a.c'}])");
  EXPECT_NE(err.find("INVALID_SOURCE_VALUE"), std::string::npos) << err;
}

TEST_F(SourceContentTest, UnreadableHostFileAndMissingLocations) {
  // The recorded host path of file 1 stops being readable.
  std::filesystem::remove(host_ + "/a.c");
  // A directory under the same name keeps the path present but makes reading it fail, which is a
  // different failure from a file that was never mapped.
  std::filesystem::create_directory(host_ + "/a.c");
  // Cached contents would hide the failure; file 1 has not been read yet.
  const std::string err = QueryError(*session_, "SELECT load_source_content(" + R() + ", 1)");
  EXPECT_NE(err.find("engine.render.source_content.HOST_READ_ERROR: "), std::string::npos) << err;
  // A file with neither path.
  const std::string none =
      QueryError(*session_, "SELECT load_source_content_udf_" + session_->ID() + "(50, NULL, NULL, " + R() + ")");
  EXPECT_NE(none.find("engine.render.source_content.INVALID_SOURCE_VALUE"), std::string::npos) << none;
}

// Function names contain the session id, so both sessions' functions sit side by side in the
// shared database. Closing one must disable its own function and leave the other working.
TEST_F(SourceContentTest, ClosedSessionRefusesCalls) {
  const std::string sid = session_->ID();
  // A second session over the same run shares the database.
  auto other = Attribute({run_});
  ASSERT_NE(other, nullptr);
  // Without a shared database the first session's function would not be found through the second
  // one, and the check below would fail for another reason.
  ASSERT_EQ(other->DatabaseKey(), session_->DatabaseKey());
  storage_.CloseRenderSession(sid);
  const std::string err = QueryError(*other, "SELECT load_source_content_udf_" + sid + "(1, '" + host_ + "/a.c', '/src/a.c', " + R() + ")");
  EXPECT_NE(err.find("render session " + sid + " is closed"), std::string::npos) << err;
  // The macro has no session id in its name, and through the open session it still reads the file.
  EXPECT_EQ(Query(*other, "SELECT load_source_content(" + R() + ", 1)"), (Table{{"int a;\n"}}));
}

// The functions' state on its own, over host files.
class SourceFunctionsTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    run::testing::WriteFile(path, content);
    return path;
  }
  testsupport::TempDir dir_{"lumetra-source-functions"};
};

// Each refusal carries a message code and names the offending argument, so callers can tell the
// cases apart without parsing text.
TEST_F(SourceFunctionsTest, FailuresCarryTheirField) {
  sourceFetchContext fetch;
  fetch.cache = std::make_shared<lruCache>(kSourceCacheEntries, kSourceCacheBytes);
  SourceContentFunctions fns("s1", fetch);
  const std::string a = Host("a.c", "A");
  // Keys are run and file id, values are host and target path. File 2 is recorded with neither
  // path, which lets one case reach the check that at least one location exists.
  fns.SetRecordedSources({{{"r", 1}, {a, "/t/a.c"}}, {{"r", 2}, {std::nullopt, std::nullopt}}});
  struct Case {
    std::optional<int64_t> id;
    std::optional<std::string> host, target;
    std::string key, field;
  };
  const std::string invalid = "engine.render.source_content.INVALID_SOURCE_VALUE";
  // File 3 was never recorded, so its target path is what gets refused. File 2 matches its record
  // exactly, both paths being absent, and fails only because there is nothing to read.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, a, "/t/a.c", invalid, "source_file_id"},
           {1, "/etc/passwd", "/t/a.c", invalid, "host_location"},
           {1, a, "/etc/passwd", invalid, "target_location"},
           {2, std::nullopt, std::nullopt, invalid, "source_location"},
           {3, std::nullopt, "/t/x.c", invalid, "target_location"},
       }) {
    SCOPED_TRACE(c.field);
    auto got = fns.LoadOne(Context::Background(), c.id, c.host, c.target, std::string("r"));
    ASSERT_FALSE(got.ok());
    auto m = message::IsMessage(got.error());
    ASSERT_NE(m, nullptr) << errors::TextOf(got.error());
    EXPECT_EQ(m->Code(), c.key);
    EXPECT_EQ(m->GetMetadata().at("field"), c.field);
  }
  auto ok = fns.LoadOne(Context::Background(), 1, a, "/t/a.c", std::string("r"));
  ASSERT_TRUE(ok.ok()) << errors::TextOf(ok.error());
  EXPECT_EQ(**ok, "A");
  fns.Close();
  // Same arguments as the successful call above, so closing is the only difference. The cached
  // content is not handed out either.
  auto closed = fns.LoadOne(Context::Background(), 1, a, "/t/a.c", std::string("r"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(errors::TextOf(closed.error()), "render session s1 is closed");
}

// The cache is bounded by entry count as well as bytes; these files are tiny, so only the count
// matters here.
TEST_F(SourceFunctionsTest, CacheKeepsTheLast128Files) {
  sourceFetchContext fetch;
  fetch.cache = std::make_shared<lruCache>(kSourceCacheEntries, kSourceCacheBytes);
  SourceContentFunctions fns("s2", fetch);
  RecordedSources recorded;
  std::vector<std::string> paths;
  // One file more than the cache holds, so a single eviction can be observed.
  for (int i = 1; i <= 129; ++i) {
    paths.push_back(Host(std::to_string(i) + ".c", "file " + std::to_string(i)));
    recorded[{"r", i}] = recordedSource{paths.back(), std::nullopt};
  }
  fns.SetRecordedSources(recorded);
  // Ids start at 1 and the vector at 0, hence i - 1. The path passed has to be the recorded one or
  // LoadOne refuses it.
  auto load = [&](int i) {
    auto got = fns.LoadOne(Context::Background(), i, paths[i - 1], std::nullopt, std::string("r"));
    EXPECT_TRUE(got.ok()) << errors::TextOf(got.error());
    return got.ok() && *got ? **got : std::string();
  };
  for (int i = 1; i <= 128; ++i) load(i);
  uint64_t before = sourceFilesReadForTesting();
  EXPECT_EQ(load(1), "file 1");  // cached, and now the most recent
  EXPECT_EQ(sourceFilesReadForTesting(), before);
  EXPECT_EQ(load(129), "file 129");  // evicts file 2
  EXPECT_EQ(sourceFilesReadForTesting(), before + 1);
  EXPECT_EQ(load(1), "file 1");
  EXPECT_EQ(sourceFilesReadForTesting(), before + 1);
  // File 2 was the oldest once file 1 had been touched again, so it is read from disk a second
  // time, and the counter shows it.
  EXPECT_EQ(load(2), "file 2");
  EXPECT_EQ(sourceFilesReadForTesting(), before + 2);
}

TEST_F(SourceFunctionsTest, CacheBytesStayUnderTheirBound) {
  sourceFetchContext fetch;
  fetch.cache = std::make_shared<lruCache>(kSourceCacheEntries, kSourceCacheBytes);
  SourceContentFunctions fns("s3", fetch);
  // Five files of 60 MiB: 300 MiB read, at most four of them kept.
  RecordedSources recorded;
  std::vector<std::string> paths;
  // 60 shifted left by 20 is 62,914,560 bytes. Four such files make 240 MiB, which fits the bound;
  // a fifth makes 300 MiB, which does not.
  const std::string body(size_t{60} << 20, 'x');
  for (int i = 1; i <= 5; ++i) {
    paths.push_back(Host("big" + std::to_string(i) + ".c", body));
    recorded[{"r", i}] = recordedSource{paths.back(), std::nullopt};
  }
  fns.SetRecordedSources(recorded);
  for (int i = 1; i <= 5; ++i) {
    auto got = fns.LoadOne(Context::Background(), i, paths[i - 1], std::nullopt, std::string("r"));
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    EXPECT_EQ((*got)->size(), body.size());
    // Checked after each load, because the bound has to hold throughout and not just at the end.
    EXPECT_LE(fetch.cache->bytes(), kSourceCacheBytes);
  }
  EXPECT_EQ(fetch.cache->size(), 4u);
  // Keys are the run id, a colon and the file id. The first file loaded is the one evicted.
  EXPECT_FALSE(fetch.cache->get("r:1"));
  EXPECT_TRUE(fetch.cache->get("r:5"));
}

TEST(SourceContentCache, EvictsLeastRecentlyUsedByCountAndBytes) {
  // At most three entries and ten bytes of content.
  lruCache cache(3, 10);
  cache.add("a", "1");
  cache.add("b", "2");
  cache.add("c", "3");
  ASSERT_TRUE(cache.get("a"));  // a is now the most recent
  cache.add("d", "4");
  EXPECT_FALSE(cache.get("b"));
  // This lookup also refreshes a, which leaves c as the oldest entry for the next eviction.
  EXPECT_TRUE(cache.get("a"));
  EXPECT_EQ(cache.size(), 3u);
  // Bytes: 1 + 1 + 1 + 8 > 10 evicts the oldest until the bound holds.
  cache.add("e", "12345678");
  EXPECT_LE(cache.bytes(), 10);
  EXPECT_TRUE(cache.get("e"));
  EXPECT_FALSE(cache.get("c"));
  // Replacing an entry's content counts the new size.
  cache.add("e", "x");
  // The eight bytes counted for e are replaced by one. Each entry left now holds a single byte, so
  // the byte total equals the number of entries.
  EXPECT_EQ(cache.bytes(), static_cast<int64_t>(cache.size() - 1 + 1));
}

// Both the run id and the table name contain quote characters, which would end the SQL literal or
// identifier early if they were pasted in unescaped.
TEST(SourceFilesUnion, RunIdsAreQuoted) {
  auto db = render::sql::DB::OpenInMemory({}, false);
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Connect(Context::Background());
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ((*conn)->Exec(Context::Background(), "CREATE TABLE \"t\"\"x\" (source_file_id INTEGER, host_location "
                                                 "VARCHAR, target_location VARCHAR); INSERT INTO \"t\"\"x\" VALUES "
                                                 "(1, NULL, '/a')"),
            nullptr);
  // Two runs share one table here, so its single row shows up once under each run id.
  ASSERT_EQ(createSourceFilesUnionView(**conn, "u", {{"it's", "t\"x"}, {"b", "t\"x"}}), nullptr);
  auto rows = (*conn)->Query(Context::Background(), "SELECT run_id FROM u ORDER BY 1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->RowCount(), 2u);
  EXPECT_EQ(rows->At(0, 0), "b");
  EXPECT_EQ(rows->At(1, 0), "it's");
}

}  // namespace
}  // namespace lumetra::renderimpls
