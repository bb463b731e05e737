// The `run` commands through the real program and the daemon it starts on a
// private port, over runs that the same program recorded on this host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/clitest/runstore/runstore.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using lumetra::testsupport::PortAnswers;
using lumetra::testsupport::WriteFile;

// A recipe that records nothing of its own and renders the target
// information the run collects.
constexpr const char* kRendered = R"JS(var recipe = {
  Name: "rendered", Title: "rendered", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("preparing"); }}],
  ReadyStages: [],
  RenderStages: [{Name: "Render", Description: "", Exec: function (api) {
    return {Renderers: [{Type: "TargetInfoRenderer", ID: "t", Config: {}}]};
  }}],
};
)JS";

// Keeps the lines that begin with '{' and drops the rest, so notes and tables mixed into the
// output are skipped. Parsing runs with exceptions off: a broken line becomes a discarded value
// that still counts, so it shows up in a caller's check of the number of lines.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

// Removes the note only when it is the very start of the text; rfind with position 0 tests for a
// prefix. Exact comparisons need this because a command that had to start the daemon prints the
// note first, and later commands do not.
std::string WithoutDaemonNote(std::string out) {
  const std::string note = "Daemon process started; to stop call `quvex daemon stop`.\n";
  if (out.rfind(note, 0) == 0) out = out.substr(note.size());
  return out;
}

// Fixture for the tests below. It installs the recipe into the test's own home folder, and its
// helpers run the program and read its JSON. Tests either record a real run with Record() or write
// files straight into RunsDir(), which must be the folder the daemon reads.
class RunCmd : public lumetra::clitest::LocalDaemonTest {
 protected:
  RunCmd() : LocalDaemonTest(QUVEX_BINARY, "run-cmd") {}

  // The base class is set up first, then the recipe goes into the test's home before a test body
  // runs its first command. Record() and the deploy test refer to the recipe by its name,
  // "rendered".
  void SetUp() override {
    LocalDaemonTest::SetUp();
    const std::string pkg = dir_.Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg + sub);
    WriteFile(pkg + "/recipes/rendered.js", kRendered);
  }
  void TearDown() override {
    LocalDaemonTest::TearDown();
    KillAgents();
  }

  // Puts --json in front, so callers pass just the command, and checks both the exit code and that
  // exactly one JSON line was printed. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value. Without any JSON line the result is null, and value() on a
  // member of it then throws, which also fails the test.
  nlohmann::json RunJSON(std::vector<std::string> args, int code = 0) {
    args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, code) << r.out << r.err;
    auto lines = JSONLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
    return lines.empty() ? nlohmann::json() : lines.back();
  }
  // A run of the fixture recipe, recorded system-wide on this host.
  std::string Record() {
    // --deploy-tools is needed because a new test home has no agent yet, and a run without the
    // flag fails, as the deploy test below shows.
    Output r = Run({"--json", "recipe", "run", "rendered", "--system-wide", "--deploy-tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto lines = JSONLines(r.out);
    // The command may print several JSON lines, and the run's ID is in the last one, as an object
    // with a "value" member. With no JSON line the ID is empty, which is why callers check it
    // before they build paths from it.
    return lines.empty() ? "" : lines.back()["data"]["run_id"].value("value", "");
  }
  // The store under the test's home. Tests edit manifests, metadata and logs here directly, behind
  // the daemon's back, and compare the files with what the commands print.
  std::string RunsDir() const { return dir_.Join("home/.local/share/quvexd/runs"); }
};

// Follows one run through its life: an empty list, the recorded run in both output forms, its
// info, a render session, queries on that session and its closing. The refusals at the end reuse
// the run's ID, so they are not caused by a missing run.
TEST_F(RunCmd, ListInfoRenderAndQueryARecordedRun) {
  Output empty = Run({"run", "list"});
  ASSERT_EQ(empty.code, 0) << empty.out << empty.err;
  // The first command of the test may have started the daemon, so its note is removed before the
  // exact comparison.
  EXPECT_EQ(WithoutDaemonNote(empty.out), "0 runs found\n");

  const std::string id = Record();
  ASSERT_FALSE(id.empty());

  Output list = Run({"run", "list"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_THAT(list.out, HasSubstr("┃ ID "));
  EXPECT_THAT(list.out, HasSubstr(id));
  EXPECT_THAT(list.out, HasSubstr(" success "));
  // The count must follow the table's closing border directly, and it is singular for one run,
  // where the empty store gave "0 runs found".
  EXPECT_TRUE(list.out.ends_with("┛\n1 run found\n")) << list.out;
  auto listed = RunJSON({"run", "list"});
  ASSERT_EQ(listed["data"]["runs"].size(), 1u) << listed.dump();
  // The store holds a single run here, so index 0 is the run recorded above and no search by ID is
  // needed.
  EXPECT_EQ(listed["data"]["runs"][0]["id"], id);
  EXPECT_EQ(listed["data"]["runs"][0]["run_result"], "success");

  Output info = Run({"run", "info", id});
  ASSERT_EQ(info.code, 0) << info.out << info.err;
  EXPECT_THAT(info.out, HasSubstr("Run\n  Name: "));
  EXPECT_THAT(info.out, HasSubstr("  Result: success\n"));
  EXPECT_THAT(info.out, HasSubstr("  Workload Type: System Wide\n  Scope: whole target\n"));
  EXPECT_THAT(info.out, HasSubstr("Target\n  Name: here\n  Host: localhost\n"));
  EXPECT_THAT(info.out, HasSubstr("\nCPU cores\n  ")) << info.out;
  Output two = Run({"run", "info", "a", "b"});
  EXPECT_EQ(two.code, 1);
  EXPECT_THAT(two.out + two.err, HasSubstr("accepts 1 arg(s), received 2"));

  // `run render` answers with two parts, the preparation and the invocation, so the session ID
  // lies under "invocation". `run invoke-render` in the tests below has it directly under "data".
  auto rendered = RunJSON({"run", "render", id});
  const auto& data = rendered["data"];
  const std::string session = data["invocation"].value("session_id", "");
  ASSERT_FALSE(session.empty()) << rendered.dump();
  ASSERT_EQ(data["invocation"]["invocation_statuses"].size(), 1u);
  // A status is an object keyed by its outcome. Success has an empty body, while a failure has an
  // "Error" with a message, which the analyser test reads.
  EXPECT_EQ(data["invocation"]["invocation_statuses"][0]["Status"], nlohmann::json::parse(R"({"Success":{}})"));
  EXPECT_EQ(data["preparation"]["renderers"][0]["renderer"], "TargetInfoRenderer");

  // The table is looked up in the session's own catalogue instead of being named here, so the test
  // depends on "cpus" being part of the name and not on the full name.
  auto tables = RunJSON({"render", "query", session, "SELECT name AS table_name FROM (SHOW TABLES)"});
  ASSERT_FALSE(tables["data"]["rows"].empty()) << tables.dump();
  std::string cpus;
  for (const auto& row : tables["data"]["rows"]) {
    const std::string name = row.value("table_name", "");
    if (name.find("cpus") != std::string::npos) cpus = name;
  }
  ASSERT_FALSE(cpus.empty()) << tables.dump();
  // The name came from the catalogue, so it is quoted as an identifier. The number of rows depends
  // on the host, hence the check for at least one.
  auto count = RunJSON({"render", "query", session, "SELECT count(*) AS n FROM \"" + cpus + "\""});
  ASSERT_EQ(count["data"]["rows"].size(), 1u) << count.dump();
  EXPECT_GE(count["data"]["rows"][0]["n"].get<int64_t>(), 1);

  Output closed = Run({"render", "close", session});
  EXPECT_EQ(closed.code, 0) << closed.out << closed.err;
  Output sessions = Run({"render", "list"});
  // Zero sessions after closing a single one also shows that the queries above left no session of
  // their own open.
  EXPECT_EQ(sessions.out, "0 render sessions found\n");

  // Failures of the render commands.
  Output none = Run({"run", "render"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out + none.err, HasSubstr("requires at least 1 arg(s), only received 0"));
  // The two values differ, so neither could be chosen without guessing; the repeated name alone
  // makes the command fail.
  Output dup = Run({"run", "render", id, "--param", "a=1", "--param", "a=2"});
  EXPECT_EQ(dup.code, 1);
  EXPECT_THAT(dup.out + dup.err, HasSubstr("duplicate parameter: a"));
  // "functions" has neither an equals sign nor a JSON part, so it is refused as a configuration,
  // before the question whether such a renderer exists.
  Output bad = Run({"run", "invoke-render", id, "--renderer", "functions"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.out + bad.err, HasSubstr("The renderer configuration is invalid."));
  EXPECT_THAT(bad.out + bad.err, HasSubstr("invalid renderer config: expected name[optional-id]=json"));
  // This argument is well formed: the name NoSuchRenderer, the ID x and the empty configuration
  // {}. It therefore gets past the parser and fails as a renderer, reported as NoSuchRenderer[0=x]
  // with its ID.
  auto failing = RunJSON({"run", "invoke-render", id, "--renderer", "NoSuchRenderer:x={}"}, 1);
  EXPECT_EQ(failing["code"], "-1");
  EXPECT_EQ(failing["error"].value("message_code", ""), "cli.cmd.run.render.RENDERER_FAILED") << failing.dump();
  EXPECT_THAT(failing["error"]["metadata"].value("failures", ""), HasSubstr("NoSuchRenderer[0=x]"));
  auto unknown_vis = RunJSON({"run", "prepare-render", id, "--visualization", "nope"}, 1);
  EXPECT_EQ(unknown_vis["error"].value("message_code", ""), "cli.cmd.run.render.VISUALIZATION_NOT_FOUND");
}

// The filtered re-analysis through the program: the real analyser, placed
// beside the program by the build, runs on the empty capture of a recorded
// run and its own failure reaches the command's output.
TEST_F(RunCmd, InvokeRenderRunsTheRealAnalyserOnAnEmptyCapture) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string run = RunsDir() + "/" + id;
  // The fixture recipe records no capture of its own, so the manifest gets an entry for one. The
  // rest of the manifest stays as the program wrote it.
  auto manifest = nlohmann::json::parse(lumetra::testsupport::ReadFile(run + "/manifest.json"));
  manifest["entries"].push_back(nlohmann::json::parse(
      R"({"path":"tool/drevik/0/capture.jubrel/**/*","component_type":{"name":"cr-collect-capture","schema_version":"1.0"}})"));
  WriteFile(run + "/manifest.json", manifest.dump());
  // The folder matches the part of the manifest path before the wildcards and stays empty, so
  // there is a capture to find but nothing in it to analyse.
  fs::create_directories(run + "/tool/drevik/0/capture.jubrel");

  Output r = Run({"run", "invoke-render", id, "--renderer", R"(CrVavuzizRenderer:a={"filter_pid":1})"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Both streams are joined because these checks concern what the user is told, not the stream it
  // arrives on.
  const std::string all = r.out + r.err;
  EXPECT_THAT(all, HasSubstr("CrVavuzizRenderer[0=a]"));
  EXPECT_THAT(all, HasSubstr("cr-analyze failed: exit status 1: Corlith Capture Vavuzizr"));
  EXPECT_THAT(all, HasSubstr("Total analysis time:"));
  // The renderer's status holds the analyser's own output, which shows that
  // it accepted every argument the renderer passed.
  auto lines = JSONLines(r.out);
  // The command was run without --json, yet its standard output has a JSON line with the statuses,
  // which JSONLines picks out from the other text.
  ASSERT_FALSE(lines.empty()) << r.out;
  const std::string status =
      lines[0]["data"]["invocation_statuses"][0]["Status"]["Error"].value("message", "");
  const std::string head = "failed to initialize renderer 'CrVavuzizRenderer': cr-analyze failed: exit status 1: ";
  // The status must begin with the renderer's own wording. Cutting that prefix off leaves the
  // analyser's output, so the checks below cannot be met by text the renderer added.
  ASSERT_EQ(status.rfind(head, 0), 0u) << status;
  const std::string output = status.substr(head.size());
  EXPECT_TRUE(output.starts_with("Corlith Capture Vavuzizr")) << output;
  EXPECT_THAT(output, HasSubstr("\nTotal analysis time:"));
  // The fragments lack their first letter where its case may vary: "sage" finds both "Usage" and
  // "usage", and "nvalid" finds both "Invalid" and "invalid". Any of them would mean that an
  // argument was not accepted.
  for (const char* refusal : {"Unexpected", "sage", "nvalid", "Unknown"}) EXPECT_THAT(output, Not(HasSubstr(refusal)));
}

// Canonical trace tables and a trace viewport made by invoke-render, read
// back by client SQL through the program.
TEST_F(RunCmd, TraceViewportThroughRenderQuery) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  // 100 000 spans of 500 ns, one every microsecond, on two rows.
  const std::string fragment =
      R"j(SQL:frag={"materialized":true,"sql":"SELECT i::VARCHAR AS source_event_id, (i * 1000)::BIGINT AS start_ns, )j"
      R"j((i * 1000 + 500)::BIGINT AS end_ns, (i % 2)::UINTEGER AS row, 'n' AS name FROM range(100000) t(i)",)j"
      R"j("output":{"name":"o","component_type":{"name":"trace_span_fragment","schema_version":"0.1"}},)j"
      R"j("inputs":[],"data_source":{"tables":{}}})j";
  // Binds the fragment's output "o" to the input name "s" and places it on the one declared track,
  // "t". Its outputs "tracks" and "spans" feed the viewport.
  const std::string trace =
      R"j(TraceDataRenderer:td={"tracks":[{"key":"t","name":"T","kind":"span"}],"spans":[{"input":"s","track":"t"}],)j"
      R"j("data_source":{"tables":{"s":[{"renderer_id":"frag","output":"o"}]}}})j";
  // The ID "d" given here is also the first argument of trace_viewport in the queries below, so
  // the two must stay the same.
  const std::string viewport =
      R"j(TraceViewportRenderer:d={"data_source":{"tables":{"tracks":[{"renderer_id":"td","output":"tracks"}],)j"
      R"j("spans":[{"renderer_id":"td","output":"spans"}]}}})j";
  // The three renderers form a chain, frag to td to d, joined by renderer_id. They go in one call
  // so that their results share one session.
  auto invoked = RunJSON({"run", "invoke-render", id, "--renderer", fragment, "--renderer", trace, "--renderer", viewport});
  const std::string session = invoked["data"].value("session_id", "");
  ASSERT_FALSE(session.empty()) << invoked.dump();
  ASSERT_EQ(invoked["data"]["invocation_statuses"].size(), 3u) << invoked.dump();
  for (const auto& status : invoked["data"]["invocation_statuses"])
    EXPECT_EQ(status["Status"], nlohmann::json::parse(R"({"Success":{}})")) << invoked.dump();

  // The one value of a query's one row.
  auto single = [&](const std::string& sql) -> nlohmann::json {
    auto answer = RunJSON({"render", "query", session, sql});
    const auto& rows = answer["data"]["rows"];
    // Reads the value through the row's first member, so queries need no column alias. Anything
    // but one row with one column is recorded as a failure, and the null returned then also
    // differs from the number the caller expects.
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << "\n" << answer.dump();
      return nullptr;
    }
    return rows[0].begin().value();
  };
  // One span per row and bucket of 1 ms, each standing for the 500 spans
  // that start in it.
  const auto shown = single("SELECT count(*) FROM trace_viewport('d', 0, 1000000000, 1000000, [1])");
  EXPECT_EQ(shown, 200) << shown.dump();
  // Counts the same buckets from the full span table, without the viewport: the // division turns
  // a start time into a bucket number, for example 1 500 000 ns into bucket 1.
  EXPECT_EQ(shown, single("SELECT count(DISTINCT (row, start_ns // 1000000)) FROM trace_spans WHERE track_id = 1"));
  // Nothing may be lost by thinning out: 200 shown spans that stand for 500 each must add up to
  // the 100 000 that went in.
  EXPECT_EQ(single("SELECT sum(represented_count)::BIGINT FROM trace_viewport('d', 0, 1000000000, 1000000, [1])"),
            100000);
  // One track was declared and the queries above address it as 1, so 2 names no track. The query
  // must fail instead of returning an empty result.
  Output unknown = Run({"render", "query", session, "SELECT * FROM trace_viewport('d', 0, 10, 1, [2])"});
  EXPECT_EQ(unknown.code, 1) << unknown.out << unknown.err;
  EXPECT_THAT(unknown.out + unknown.err,
              HasSubstr("engine.render.trace_viewport_renderer.QUERY_INVALID: unknown span track 2"));
}

// Flat functions of the analyser's report files in a recorded run, made by
// invoke-render with the symbols renderer, then joined to the symbols by
// client SQL through the program.
TEST_F(RunCmd, FlatFunctionsThroughRenderQuery) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string run = RunsDir() + "/" + id;
  // Relative to the run's folder and used twice: with the run's path in front to write the files,
  // and as it is in the manifest entries. The two must agree for the files to be found.
  const std::string out = "tool/drevik/0/output/";
  fs::create_directories(run + "/" + out);
  // The second name contains a quotation mark, to show that it survives both file formats. Here
  // JSON escapes it with a backslash; the IDs 10 and 11 are the uid values of the CSV rows below.
  WriteFile(run + "/" + out + "symbols.json",
            R"j([{"id":10,"name":"main","image_id":1,"image_name":"libapp.so","source_line_info":null},)j"
            R"j({"id":11,"name":"we\"ird","image_id":1,"image_name":"libapp.so","source_line_info":null}])j");
  // The same name in CSV form, where a quoted field doubles the quotation mark. Both files must
  // decode to the same name for the expected rows below to hold.
  WriteFile(run + "/" + out + "functions-capture-periodic_sampling.csv",
            "Samples,uid,image,symbol,inlined from\n6,10,libapp.so,main,\n4,11,libapp.so,\"we\"\"ird\",\n");
  auto manifest = nlohmann::json::parse(lumetra::testsupport::ReadFile(run + "/manifest.json"));
  manifest["entries"].push_back(
      {{"path", out + "symbols.json"}, {"component_type", {{"name", "cr-collect-symbols"}, {"schema_version", "1.1"}}}});
  // The component type, not just the path, tells the files apart: this one is a flat function
  // table, the entry before it a symbol list.
  manifest["entries"].push_back({{"path", out + "functions-capture-periodic_sampling.csv"},
                                 {"component_type", {{"name", "cr-collect-flat-functions-csv"}, {"schema_version", "1.1"}}}});
  WriteFile(run + "/manifest.json", manifest.dump());

  // "component" gives the CSV by its file name, without the folder. The tables come from two other
  // renderers, so the IDs "sym" and "ti" here must match those in the invocation below.
  const std::string flat =
      R"j(CorlithVavuzizFlatFunctions2:ff={"component":"functions-capture-periodic_sampling.csv",)j"
      R"j("compute-metrics":[{"type":"percentage","total-from":"Samples (self)","columns":["Samples (self)"]}],)j"
      R"j("data_source":{"tables":{"symbols":[{"renderer_id":"sym","output":"symbols"}],)j"
      R"j("images":[{"renderer_id":"sym","output":"images"}],)j"
      R"j("target_info_cpus":[{"renderer_id":"ti","output":"target_info_cpus"}]}}})j";
  // TargetInfoRenderer supplies the CPU table and CorlithVavuzizSymbols the symbols and images
  // that the flat functions read.
  auto invoked = RunJSON({"run", "invoke-render", id, "--renderer", "TargetInfoRenderer:ti={}", "--renderer",
                          "CorlithVavuzizSymbols:sym={}", "--renderer", flat});
  const std::string session = invoked["data"].value("session_id", "");
  ASSERT_FALSE(session.empty()) << invoked.dump();
  ASSERT_EQ(invoked["data"]["invocation_statuses"].size(), 3u) << invoked.dump();
  for (const auto& status : invoked["data"]["invocation_statuses"])
    EXPECT_EQ(status["Status"], nlohmann::json::parse(R"({"Success":{}})")) << invoked.dump();

  // The values are stored by symbol and measurement ID, so two joins bring back the readable
  // names. The explicit order matters because the result is compared as an array: "Samples (self)"
  // sorts before the longer name that begins with it.
  auto answer = RunJSON({"render", "query", session,
                         "SELECT s.name AS function, m.name AS measurement, d.measurement_value AS value FROM drilldown d "
                         "JOIN symbols s USING (symbol_id) JOIN drilldown_measurements m USING (measurement_id) "
                         "ORDER BY m.name, s.name"});
  // The samples are 6 and 4, 10 in total, so the computed percentages are 60 and 40. The
  // percentage is a second measurement beside the raw count, which gives four rows for two
  // functions.
  EXPECT_EQ(answer["data"]["rows"],
            nlohmann::json::parse(R"j([{"function":"main","measurement":"Samples (self)","value":6.0},)j"
                                  R"j({"function":"we\"ird","measurement":"Samples (self)","value":4.0},)j"
                                  R"j({"function":"main","measurement":"Samples (self) - percentage","value":60.0},)j"
                                  R"j({"function":"we\"ird","measurement":"Samples (self) - percentage","value":40.0}])j"))
      << answer.dump();
}

// The latency breakdown of an SPE run, made by invoke-render after the
// symbols renderer, and its flat view read back through the program in the
// view's own order.
TEST_F(RunCmd, LatencyBreakdownThroughRenderQuery) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  const std::string run = RunsDir() + "/" + id;
  const std::string out = "tool/drevik/0/output/";
  fs::create_directories(run + "/" + out);
  WriteFile(run + "/" + out + "symbols-spe.json",
            R"j([{"id":10,"name":"main","image_id":1,"image_name":"libapp.so","source_line_info":null},)j"
            R"j({"id":11,"name":"work","image_id":1,"image_name":"libapp.so","source_line_info":null}])j");
  // Builds the header from the same eight sources twice, first for the load counts and then for
  // their costs. With the three leading columns that makes 19 before uid, so each data row below
  // needs 18 commas before its uid, empty cells included.
  std::string header = "Basic: Samples,Load/Store: Load Operations,Load/Store: Store Operations";
  for (const char* l : {"L1C", "L2C", "LLC", "Peer", "Local Cluster", "Peer Cluster", "Remote", "DRAM"})
    header += std::string(",Load Source: Loads: ") + l;
  for (const char* l : {"L1C", "L2C", "LLC", "Peer", "Local Cluster", "Peer Cluster", "Remote", "DRAM"})
    header += std::string(",Load Source: Load Cost: ") + l;
  // main: 100 loads at the best level 1 cost; work: half of 1000 loads from
  // DRAM at 17 cycles, effective 10.5 against the ideal 4.
  WriteFile(run + "/" + out + "functions-capture-spe.csv",
            header + ",uid,image,symbol,inlined from\n"
                     "20,100,0,100,,,,,,,,4,,,,,,,,10,libapp.so,main,\n"
                     "90,1000,10,500,,,,,,,500,4,,,,,,,17,11,libapp.so,work,\n");
  auto manifest = nlohmann::json::parse(lumetra::testsupport::ReadFile(run + "/manifest.json"));
  manifest["entries"].push_back({{"path", out + "symbols-spe.json"},
                                 {"component_type", {{"name", "cr-collect-symbols"}, {"schema_version", "1.1"}}}});
  manifest["entries"].push_back({{"path", out + "functions-capture-spe.csv"},
                                 {"component_type", {{"name", "cr-collect-functions-spe-csv"}, {"schema_version", "1.1"}}}});
  WriteFile(run + "/manifest.json", manifest.dump());

  const std::string lb = R"j(LatencyBreakdown:lb={"data_source":{"tables":{)j"
                         R"j("symbols":[{"renderer_id":"sym","output":"symbols"}],)j"
                         R"j("images":[{"renderer_id":"sym","output":"images"}]}}})j";
  // The symbol file does not have the name used in the flat functions test, where the
  // configuration was empty, so it is named in the configuration here.
  auto invoked = RunJSON({"run", "invoke-render", id, "--renderer", R"j(CorlithVavuzizSymbols:sym={"symbols":"symbols-spe.json"})j",
                          "--renderer", lb});
  const std::string session = invoked["data"].value("session_id", "");
  ASSERT_FALSE(session.empty()) << invoked.dump();
  ASSERT_EQ(invoked["data"]["invocation_statuses"].size(), 2u) << invoked.dump();
  for (const auto& status : invoked["data"]["invocation_statuses"])
    EXPECT_EQ(status["Status"], nlohmann::json::parse(R"({"Success":{}})")) << invoked.dump();

  // There is no ORDER BY on purpose, since the order of flat_table itself is being checked: work
  // comes first although main comes first in both input files.
  auto answer = RunJSON({"render", "query", session,
                         "SELECT \"Function\" AS function, \"Avg. E Latency Load\" AS latency, "
                         "\"Potential Improvement (cyc)\" AS potential FROM flat_table"});
  // For work, (500 * 4 + 500 * 17) / 1000 gives 10.5 cycles per load, and (10.5 - 4) * 1000 loads
  // gives a potential of 6500. For main the average is already 4, so nothing can be gained. The
  // larger potential is listed first.
  EXPECT_EQ(answer["data"]["rows"],
            nlohmann::json::parse(R"j([{"function":"work","latency":10.5,"potential":6500.0},)j"
                                  R"j({"function":"main","latency":4.0,"potential":0.0}])j"))
      << answer.dump();
  // Selects the measurement by its identifier instead of its display name. The expected 20 and 90
  // are the first cells of the two CSV rows, and ORDER BY 1 sorts by function name.
  auto measured = RunJSON({"render", "query", session,
                           "SELECT s.name AS function, d.measurement_value AS value FROM drilldown d JOIN symbols s "
                           "USING (symbol_id) JOIN drilldown_measurements m USING (measurement_id) WHERE m.identifier = "
                           "'spe.samples.count' ORDER BY 1"});
  EXPECT_EQ(measured["data"]["rows"],
            nlohmann::json::parse(R"j([{"function":"main","value":20.0},{"function":"work","value":90.0}])j"))
      << measured.dump();
}

// The steps build on each other. The new name and source paths must be in place before the export
// so that the imported copy can be compared with them, and deletion comes last because it removes
// the run the other steps need.
TEST_F(RunCmd, MaintenanceCommands) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());

  // Rename and update.
  Output empty_name = Run({"run", "rename", id, ""});
  EXPECT_EQ(empty_name.code, 1);
  EXPECT_THAT(empty_name.out + empty_name.err, HasSubstr("cli.cmd.run.rename.EMPTY_NAME"));
  Output renamed = Run({"run", "rename", id, "Nightly"});
  EXPECT_EQ(renamed.code, 0) << renamed.out << renamed.err;
  // An update without any option succeeds and answers with an empty object, so a call that changes
  // nothing is not an error.
  auto untouched = RunJSON({"run", "update", id});
  EXPECT_EQ(untouched["data"], nlohmann::json::object());
  // The value is a list separated by colons, with empty parts at the start, in the middle and at
  // the end. They are dropped: the info below shows just /src and /inc.
  Output updated = Run({"run", "update", id, "--source", ":/src::/inc:"});
  EXPECT_EQ(updated.code, 0) << updated.out << updated.err;
  // Also kept for the comparison with the imported copy further down, so a change to the run
  // between here and there would break that check.
  Output info = Run({"run", "info", id});
  EXPECT_THAT(info.out, HasSubstr("  Name: Nightly\n"));
  EXPECT_THAT(info.out, HasSubstr("Source Code Paths\n  - /src\n  - /inc\n"));
  auto missing_update = RunJSON({"run", "update", "missing", "--source", "/x"}, 1);
  EXPECT_EQ(missing_update["code"], "-1");
  EXPECT_EQ(missing_update["error"].value("message_code", ""), "engine.run.DOES_NOT_EXIST");

  // Export and import.
  Output exported = Run({"run", "export", id, "out"});
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  EXPECT_THAT(exported.out, HasSubstr("Successfully exported run " + id + " to out\n"));
  // The relative folder "out" given on the command line is found under the test's "work" folder,
  // and the archive is named after the run's ID.
  ASSERT_TRUE(fs::exists(dir_.Join("work/out/" + id + ".zip")));
  EXPECT_THAT(exported.out, HasSubstr("/out/" + id + ".zip is readable only by its owner (mode 0600).\n"));
  EXPECT_EQ(fs::status(dir_.Join("work/out/" + id + ".zip")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The original is still in the store, so the import must give the copy an ID of its own and must
  // not replace it.
  Output imported = Run({"run", "import", "out/" + id + ".zip"});
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  const std::string prefix = "Successfully imported out/" + id + ".zip as run ";
  const auto at = imported.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << imported.out;
  // Takes the text between the end of the prefix and the next line break: the length is the
  // position of the line break minus the start of the prefix minus the prefix's length.
  const std::string copy = imported.out.substr(at + prefix.size(), imported.out.find('\n', at) - at - prefix.size());
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(copy, id);
  Output copy_info = Run({"run", "info", copy});
  std::string original = info.out, copied = copy_info.out;
  // The two texts should differ in nothing but the ID, so both IDs are replaced by one placeholder
  // in each text. The inner loop ends because the placeholder contains neither ID; an empty ID
  // would match forever, which the checks above rule out.
  for (auto* text : {&original, &copied}) {
    for (const std::string& run_id : {id, copy}) {
      for (size_t p; (p = text->find(run_id)) != std::string::npos;) text->replace(p, run_id.size(), "<id>");
    }
  }
  EXPECT_EQ(copied, original);

  // Logs.
  Output logs = Run({"run", "logs", id});
  ASSERT_EQ(logs.code, 0) << logs.out << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("] preparing"));
  auto raw = Run({"--json", "run", "logs", id});
  // With --json the log is passed on byte for byte, whereas the text form above formats each
  // entry.
  EXPECT_EQ(raw.out, lumetra::testsupport::ReadFile(RunsDir() + "/" + id + "/log.json"));
  // A path or a name of another form is no run, as for the other run
  // commands.
  Output escape = Run({"run", "logs", "../" + id});
  EXPECT_EQ(escape.code, 1);
  EXPECT_THAT(escape.out + escape.err, HasSubstr("engine.run.DOES_NOT_EXIST"));
  Output gone = Run({"run", "logs", "nope"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.out + gone.err, HasSubstr("engine.run.DOES_NOT_EXIST"));

  // Delete.
  Output none = Run({"run", "delete"});
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.out + none.err, HasSubstr("requires at least 1 arg(s), only received 0"));
  // An ID together with --all is ambiguous and is refused as a whole. The metadata names both
  // sides of the conflict so that a script can tell which arguments clashed.
  auto both = RunJSON({"run", "delete", "--all", "abc"}, 1);
  EXPECT_EQ(both["error"].value("message_code", ""), "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS");
  EXPECT_EQ(both["error"]["metadata"].value("flag1", ""), "--all") << both.dump();
  EXPECT_EQ(both["error"]["metadata"].value("flag2", ""), "run IDs") << both.dump();
  // One ID exists and the other does not. The existing run is still deleted, while the exit code
  // is 1 and the unknown ID is named, so a failed delete does not mean that nothing was removed.
  Output partly = Run({"run", "delete", copy, "missing"});
  EXPECT_EQ(partly.code, 1);
  EXPECT_THAT(partly.out, HasSubstr("missing:\n  [Error]: "));
  EXPECT_THAT(partly.out + partly.err, HasSubstr("cli.cmd.run.delete.DELETION_FAILED_SINGLE_SUCCESS"));
  EXPECT_FALSE(fs::exists(RunsDir() + "/" + copy));
  // Neither "y" nor an empty line counts as consent to delete everything. Declining is no error:
  // the exit code is 0, nothing is printed and the run stays.
  for (const std::string answer : {"y\n", "\n"}) {
    Output declined = Run({"run", "delete", "--all"}, answer);
    EXPECT_EQ(declined.code, 0) << declined.out << declined.err;
    EXPECT_EQ(declined.out, "") << ::testing::PrintToString(answer);
    EXPECT_EQ(declined.err, "") << ::testing::PrintToString(answer);
    EXPECT_TRUE(fs::exists(RunsDir() + "/" + id));
  }
  // The full word is accepted whatever its case and with spaces around it.
  Output confirmed = Run({"run", "delete", "--all"}, std::string(" YES \n"));
  EXPECT_EQ(confirmed.code, 0) << confirmed.out << confirmed.err;
  EXPECT_FALSE(fs::exists(RunsDir() + "/" + id));
  EXPECT_EQ(WithoutDaemonNote(Run({"run", "list"}).out), "0 runs found\n");
}

// `run export` writes the archive the user names as a file of theirs (a
// link there is written through and stays, the archive keeps its mode),
// and what killed exports and imports left under the shared temporary
// names goes with the next export and import.
TEST_F(RunCmd, ExportThroughALinkAndKilledWritersTemporariesGo) {
  // The run is written straight into the store, so this test needs neither a recipe nor an agent.
  const auto stored = lumetra::clitest::WriteStoredRuns(RunsDir(), 1, 16);
  const std::string id = *stored.ids.begin();
  const std::string out = dir_.Join("work/out");
  const std::string real = dir_.Join("work/dotfiles/run.zip");
  fs::create_directories(dir_.Join("work/dotfiles"));
  WriteFile(real, "an older archive");
  // A mode other than the 0600 that a newly made archive gets in the test above, so the later
  // check can tell a kept mode from a fresh one.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_directories(out);
  // The target is relative to the folder the link is in, so from work/out it leads to
  // work/dotfiles/run.zip.
  fs::create_symlink("../dotfiles/run.zip", out + "/" + id + ".zip");
  // A writer that is gone: the pid of a child already reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // The child leaves with _exit so that it does not run the test program's exit handlers or flush
  // its buffers a second time.
  if (gone == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, a finished child still holds its pid as a zombie and would look alive.
  // After this call the pid belongs to no process.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  // For the base run.zip and the pid 4242 this gives .run.zip.4242-1.tmp. The pid in the name is
  // what ties a temporary to its writer.
  auto temp_of = [&](const std::string& base) { return "." + base + "." + std::to_string(gone) + "-1.tmp"; };
  // An export's temporary is beside the file the archive's link names.
  const std::string dotfiles = dir_.Join("work/dotfiles");
  // Each leftover is a folder with a file in it, so removing it takes more than unlinking a single
  // name. The export's leftover is named after the link's target, run.zip, and not after the run's
  // ID.
  for (const auto& [folder, base] :
       {std::pair{dotfiles, std::string("run.zip")}, std::pair{RunsDir(), std::string("quvex-run-import")}}) {
    fs::create_directories(folder + "/" + temp_of(base));
    WriteFile(folder + "/" + temp_of(base) + "/half", "PK");
  }

  Output exported = Run({"run", "export", id, "out"});
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  EXPECT_TRUE(fs::is_symlink(out + "/" + id + ".zip"));
  // A zip archive begins with "PK" and the older content did not, so this shows that the export
  // reached the file behind the link.
  EXPECT_EQ(lumetra::testsupport::ReadFile(real).substr(0, 2), "PK");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, fs::perms(0640));
  // Each folder must hold exactly its one expected entry, which rules out the planted leftover as
  // well as a temporary of the export that just ran.
  for (const auto& [folder, name] : {std::pair{out, id + ".zip"}, std::pair{dotfiles, std::string("run.zip")}}) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{name}) << folder;
  }

  Output imported = Run({"run", "import", "out/" + id + ".zip"});
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_FALSE(fs::exists(RunsDir() + "/" + temp_of("quvex-run-import")));
  // Looks for the prefix instead of the exact planted name, so a temporary left by this import
  // would be noticed too.
  for (const auto& e : fs::directory_iterator(RunsDir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".quvex-run-import.", 0), std::string::npos) << e.path();
  }
}

// A store whose listing is larger than the 4 MiB a gRPC channel accepts by
// default is listed whole. The runs carry long command lines, so that a
// hundred of them weigh what some twelve thousand ordinary ones do.
TEST_F(RunCmd, ListsAStoreWhoseListingIsLargerThanFourMiB) {
  constexpr int kRuns = 100;
  const auto stored = lumetra::clitest::WriteStoredRuns(RunsDir(), kRuns, 48 << 10);
  // 100 runs at 48 KiB make 4 915 200 bytes, against a limit of 4 194 304. If the stored data ever
  // shrank below the limit, the test would pass without testing anything, so it stops here
  // instead.
  ASSERT_GT(stored.cmdline_bytes, size_t{4} << 20);

  auto listed = RunJSON({"run", "list"});
  const auto& runs = listed["data"]["runs"];
  // The message is cut to 2000 characters because the whole listing is several megabytes long.
  ASSERT_EQ(runs.size(), static_cast<size_t>(kRuns)) << listed.dump().substr(0, 2000);
  std::set<std::string> got;
  for (const auto& r : runs) {
    got.insert(r.value("id", ""));
    EXPECT_EQ(r.value("run_result", ""), "success") << r.dump().substr(0, 500);
  }
  // Together with the count above, the equal sets show that no run is missing and none is listed
  // twice.
  EXPECT_EQ(got, stored.ids);
}

// A first run on this host without --deploy-tools finds no agent: the
// message says that the agent is not deployed on the target and how to
// deploy it, in both output forms; with --deploy-tools the run then works.
TEST_F(RunCmd, FirstRecipeRunWithoutDeployToolsSaysTheAgentIsNotDeployed) {
  // Record() must not be called before this point, because it would deploy the agent and the
  // failure could not occur.
  Output text = Run({"recipe", "run", "rendered", "--system-wide"});
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("[Error]: The target does not have the `quvex-agent` tool."));
  EXPECT_THAT(text.out, HasSubstr("run the recipe with the `--deploy-tools` flag"));
  EXPECT_THAT(text.out, HasSubstr(dir_.Join("home/.local/share/quvex/tools/quvex-agent")));

  // The same failure a second time also shows that the first attempt deployed nothing on its own.
  auto lines = JSONLines(Run({"--json", "recipe", "run", "rendered", "--system-wide"}).out);
  ASSERT_FALSE(lines.empty());
  const auto& err = lines.back()["error"];
  EXPECT_EQ(err.value("message_code", ""), "tool_integrations.common.TOOL_NOT_DEPLOYED") << lines.back().dump();
  EXPECT_EQ(err["metadata"].value("locality", ""), "target") << err.dump();
  EXPECT_EQ(err["metadata"].value("tool", ""), "quvex-agent") << err.dump();
  // The launcher's own finding stays beneath it.
  EXPECT_THAT(err.dump(), HasSubstr("engine.agent.connection_creator.AGENT_NOT_DEPLOYED"));

  // Record() runs the same recipe with --deploy-tools, and a non-empty ID means that the run was
  // recorded.
  EXPECT_NE(Record(), "");
}

// Runs whose record is damaged (overwritten with JSON lines of another
// shape, or not JSON at all) do not hide the others: both output forms list
// the readable runs and name each damaged one, with its reason, in a
// warning; the other runs stay reachable one by one.
TEST_F(RunCmd, DamagedRunsAreNamedInAWarningAndTheOthersListed) {
  const auto stored = lumetra::clitest::WriteStoredRuns(RunsDir(), 4, 0);
  auto it = stored.ids.begin();
  // Walks through the four IDs: the first two runs are damaged below, and the remaining two form
  // the set that must still be listed.
  const std::string corrupted = *it++, not_json = *it++;
  const std::set<std::string> good = {*it, *std::next(it)};
  // This line is valid JSON but has none of the expected members, so it is read and then found to
  // lack a target.
  WriteFile(RunsDir() + "/" + corrupted + "/metadata.json", "{\"corrupted\":42}\n");
  // Two objects, one after the other, are not a single JSON document, so here the reading itself
  // fails. The two kinds of damage have different reasons in the warning.
  WriteFile(RunsDir() + "/" + not_json + "/metadata.json", "{\"corrupted\":42}\n{\"corrupted\":42}\n");

  auto listed = RunJSON({"run", "list"});
  std::set<std::string> ids;
  for (const auto& r : listed["data"]["runs"]) {
    // A damaged run may still appear in the list, marked by its list_error_message, so entries
    // with such a message are left out before comparing with the readable ones.
    if (r.value("list_error_message", "").empty()) ids.insert(r.value("id", ""));
  }
  EXPECT_EQ(ids, good) << listed.dump();
  // The warning is in the "error" member beside the data, and the command still exits with 0,
  // which RunJSON checks. A script has to look at the severity to tell it from a failure.
  EXPECT_EQ(listed["error"].value("message_code", ""), "cli.cmd.run.list.UNREADABLE_RUNS") << listed.dump();
  EXPECT_EQ(listed["error"].value("severity", ""), "Warning") << listed.dump();
  const std::string runs = listed["error"]["metadata"].value("runs", "");
  EXPECT_EQ(listed["error"]["metadata"].value("count", ""), "2") << listed.dump();
  EXPECT_THAT(runs, HasSubstr("failed to list run with ID " + corrupted + ": target is nil"));
  EXPECT_THAT(runs, HasSubstr("failed to list run with ID " + not_json + ": engine.run.READ_METADATA"));

  Output text = Run({"run", "list"});
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  const std::string shown = WithoutDaemonNote(text.out);
  for (const auto& id : good) EXPECT_THAT(shown, HasSubstr(id));
  EXPECT_THAT(shown, HasSubstr("2 runs found"));
  EXPECT_THAT(shown, HasSubstr("cannot read 2 of the stored runs"));
  EXPECT_THAT(shown, HasSubstr(corrupted + ": target is nil"));
  EXPECT_THAT(shown, HasSubstr(not_json + ": engine.run.READ_METADATA"));
  // The cause is damaged content, so the text must not send the user looking for an access
  // problem.
  EXPECT_THAT(shown, Not(HasSubstr("permission")));

  for (const auto& id : good) {
    auto info = RunJSON({"run", "info", id});
    EXPECT_EQ(info["data"].value("id", ""), id) << info.dump();
  }
  // Its info names the run, the file and the cause.
  Output damaged = Run({"run", "info", corrupted});
  EXPECT_EQ(damaged.code, 1) << damaged.out;
  EXPECT_THAT(damaged.out + damaged.err,
              HasSubstr("failed to read run with ID " + corrupted + ": its metadata.json is damaged: target is nil"));
}

// A run whose metadata nests deeper than the JSON reader goes is named as
// unreadable, with that reason, in both output forms; the other runs are
// listed and the daemon goes on serving.
TEST_F(RunCmd, ARunWithTooDeeplyNestedMetadataIsNamedAndTheOthersListed) {
  const auto stored = lumetra::clitest::WriteStoredRuns(RunsDir(), 2, 0);
  const std::string deep = *stored.ids.begin(), kept = *std::next(stored.ids.begin());
  // 513 arrays inside the object are just past the limit of 512 levels, and 100 000 are far past
  // it. Both rounds use the same store, so the second also shows that the daemon survived the
  // first.
  for (const size_t depth : {size_t{513}, size_t{100'000}}) {
    SCOPED_TRACE(depth);
    WriteFile(RunsDir() + "/" + deep + "/metadata.json",
              "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n");

    auto listed = RunJSON({"run", "list"});
    std::set<std::string> ids;
    for (const auto& r : listed["data"]["runs"]) {
      if (r.value("list_error_message", "").empty()) ids.insert(r.value("id", ""));
    }
    // Listing the other run in the same answer shows that the deep document did not end the whole
    // request.
    EXPECT_EQ(ids, std::set<std::string>{kept}) << listed.dump();
    EXPECT_EQ(listed["error"].value("message_code", ""), "cli.cmd.run.list.UNREADABLE_RUNS") << listed.dump();
    EXPECT_EQ(listed["error"]["metadata"].value("count", ""), "1") << listed.dump();
    const std::string runs = listed["error"]["metadata"].value("runs", "");
    EXPECT_THAT(runs, HasSubstr("failed to list run with ID " + deep)) << listed.dump();
    EXPECT_THAT(runs, HasSubstr("JSON nesting deeper than 512 levels")) << listed.dump();

    Output text = Run({"run", "list"});
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    const std::string shown = WithoutDaemonNote(text.out);
    EXPECT_THAT(shown, HasSubstr(kept));
    EXPECT_THAT(shown, HasSubstr("1 run found"));
    EXPECT_THAT(shown, HasSubstr("cannot read 1 of the stored runs"));
    EXPECT_THAT(shown, HasSubstr(deep + ": "));
    EXPECT_THAT(shown, HasSubstr("JSON nesting deeper than 512 levels"));
    EXPECT_THAT(shown, Not(HasSubstr("permission")));
  }
}

// A run ID of any other form than the run store's is no run, refused
// before the request, however long it is.
TEST_F(RunCmd, InfoOfAnIDOfAnotherFormIsNoRun) {
  // The values break the form in different ways: far too long with valid digits, far too long with
  // other letters, 13 characters instead of 12, and the right length in capitals.
  for (const std::string& id : {std::string(5000, 'a'), std::string(5000, 'x'), std::string("0123456789ab0"),
                                std::string("0123456789AB")}) {
    Output r = Run({"--json", "run", "info", id});
    EXPECT_EQ(r.code, 1) << id.substr(0, 20);
    EXPECT_THAT(r.out + r.err, HasSubstr("engine.run.DOES_NOT_EXIST")) << id.substr(0, 20) << ": " << r.out.substr(0, 300);
    // A very long ID sent along with a request could fail on a size limit instead. The text of
    // such an error must not appear, because the ID is to be refused earlier.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("metadata size"))) << id.substr(0, 20);
  }
}

TEST_F(RunCmd, LogsOfARunUnderTheConfiguredDataDirectory) {
  // No daemon is involved: the log is read where the daemon keeps the run.
  const std::string data = dir_.Join("other");
  dir_.Write("other/runs/0000000000ab/log.json",
             "{\"timestamp\":\"t1\",\"severity\":\"info\",\"message\":\"hello\",\"context\":null}\n");
  // The middle line has 1 048 577 characters, one more than 1 MiB. The short lines around it show
  // what is printed before the failure and that nothing after it is.
  dir_.Write("other/runs/0000000000bb/log.json",
             "{\"message\":\"first\"}\n" + std::string(1024 * 1024 + 1, 'x') + "\nafter\n");
  const std::string config = dir_.Write("quvex.yml", "data-dir: " + data + "\n");

  Output found = Run({"--config", config, "run", "logs", "0000000000ab"});
  EXPECT_EQ(found.code, 0) << found.out << found.err;
  // The text form is the timestamp, the severity in capitals and the message; the empty context
  // adds nothing.
  EXPECT_EQ(found.out, "[t1][INFO] hello\n");
  // Without the configuration the run is not where the daemon would look.
  Output elsewhere = Run({"--json", "run", "logs", "0000000000ab"});
  EXPECT_EQ(elsewhere.code, 1) << elsewhere.out;

  // A line over the 1 MiB limit fails after the lines before it.
  Output big = Run({"--config", config, "run", "logs", "0000000000bb"});
  EXPECT_EQ(big.code, 1);
  // An entry without a timestamp and severity is still printed, with UNKNOWN in both places.
  EXPECT_EQ(big.out.rfind("[UNKNOWN][UNKNOWN] first\n", 0), 0u) << big.out;
  EXPECT_THAT(big.out + big.err, HasSubstr("cli.cmd.run.logs.LOG_FILE_PRINT_ERROR"));
  EXPECT_THAT(big.out + big.err, Not(HasSubstr("after")));

  // A run without a log names the file it looked for.
  auto missing = RunJSON({"--config", config, "run", "logs", "0000000000ee"}, 1);
  EXPECT_EQ(missing["error"].value("message_code", ""), "cli.cmd.run.logs.LOG_FILE_OPEN_FAILED") << missing.dump();
  EXPECT_EQ(missing["error"]["metadata"].value("filepath", ""), data + "/runs/0000000000ee/log.json") << missing.dump();
  EXPECT_EQ(missing["error"]["metadata"].value("runId", ""), "0000000000ee");
  // Nothing may answer on the test's port, which shows that none of the commands above started the
  // daemon.
  EXPECT_FALSE(PortAnswers(port_));
}

// Root with a user's data folder (sudo -E) prints no run log through a link
// that user planted: the log is not opened, and nothing of the file the link
// names shows.
TEST_F(RunCmd, AsRootLogsThroughAnotherUsersLinkAreRefused) {
  // Handing files to another user needs root, so without it the test is skipped and does not fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  // The expected message further down contains this number as text, so both must be changed
  // together.
  constexpr uid_t kUser = 65534;
  const std::string id = "0000000000ab";
  const std::string secret = dir_.Write("root-only/log.json", "{\"message\":\"rootsecret\"}\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  dir_.Write("rootruns/" + id + "/log.json", "{\"message\":\"rootfolder\"}\n");
  const std::string data = dir_.Join("user");
  const std::string config = dir_.Write("quvex.yml", "data-dir: " + data + "\n");
  // lchown changes the owner of the link itself. With chown the link would be followed, and the
  // root-only file would end up belonging to the user.
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  // Creates the folders and gives the data folder and every part below it to the user: for
  // runs/<id> these are the data folder, runs and runs/<id>. A part left with root would change
  // whose folder the link is in.
  auto user_dir = [&](const std::string& rel) {
    std::filesystem::create_directories(data + "/" + rel);
    std::string p = data;
    give(p);
    for (const auto& part : std::filesystem::path(rel)) give(p += "/" + part.string());
  };
  auto user_link = [&](const std::string& target, const std::string& rel) {
    std::filesystem::create_symlink(target, data + "/" + rel);
    give(data + "/" + rel);
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"link at the log to a root-only file",
       [&] {
         user_dir("runs/" + id);
         user_link(secret, "runs/" + id + "/log.json");
       }},
      {"linked runs folder",
       [&] {
         user_dir(".");
         user_link(dir_.Join("rootruns"), "runs");
       }},
      {"relative link in a linked folder",
       [&] {
         // Here two links follow one another: runs/<id> leads to a folder under dotfiles, and the
         // log in it is again a link. From dotfiles/<id>, three steps up lead to the test's
         // folder, which contains root-only.
         user_dir("dotfiles/" + id);
         user_link("../../../root-only/log.json", "dotfiles/" + id + "/log.json");
         user_dir("runs");
         user_link(data + "/dotfiles/" + id, "runs/" + id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder. remove_all deletes links without following them,
    // so the files of root that they name are still there for the next case.
    std::filesystem::remove_all(data);
    c.arrange();
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {"--config", config, "run", "logs", id};
      if (json) args.insert(args.begin(), "--json");
      Output r = Run(args);
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, HasSubstr("cli.cmd.run.logs.LOG_FILE_OPEN_FAILED")) << r.out << r.err;
      // The reason is told in both forms.
      EXPECT_THAT(r.out + r.err, HasSubstr("is a symbolic link that user 65534 controls")) << r.out << r.err;
      // The two words come from the two files of root, one reached by the links at the log and the
      // other by the linked runs folder, so one check serves every case.
      for (const char* hint : {"rootsecret", "rootfolder"}) EXPECT_THAT(r.out + r.err, Not(HasSubstr(hint)));
    }
  }
}

// A run ID that is no run ID is refused like the other run commands refuse
// it, before any file is looked for: paths that lead to a real run's log, a
// folder outside the runs, other spellings of a real ID.
TEST_F(RunCmd, LogsRefusesIDsThatAreNoRunIDs) {
  const std::string data = dir_.Join("other");
  const std::string id = "0000000000ab";
  dir_.Write("other/runs/" + id + "/log.json", "{\"message\":\"line of the run\"}\n");
  dir_.Write("other/outside/log.json", "{\"message\":\"line from outside\"}\n");
  // A folder with a log really exists under this short name, so its refusal below cannot be
  // explained by a missing file.
  dir_.Write("other/runs/abc/log.json", "{\"message\":\"line of a short name\"}\n");
  const std::string config = dir_.Write("quvex.yml", "data-dir: " + data + "\n");
  // Several entries would reach an existing log if simply appended to the runs folder, such as
  // ../outside or <id>/../<id>. Others are near misses of a real ID: capitals, spaces around it,
  // or 11 and 13 digits instead of 12.
  const std::vector<std::string> hostile = {
      "../runs/" + id, id + "/../" + id, "./" + id, id + "/", data + "/runs/" + id, "../outside", "..", ".", "",
      "abc", "0000000000AB", " " + id, id + " ", "000000000ab", "0000000000abc", "..\\" + id,
  };
  for (const auto& bad : hostile) {
    auto out = RunJSON({"--config", config, "run", "logs", bad}, 1);
    EXPECT_EQ(out["error"].value("message_code", ""), "engine.run.DOES_NOT_EXIST") << "[" << bad << "] " << out.dump();
    // The ID comes back exactly as it was typed, neither trimmed nor shortened as a path, so that
    // the user recognises it.
    EXPECT_EQ(out["error"]["metadata"].value("runID", ""), bad) << out.dump();
    Output text = Run({"--config", config, "run", "logs", bad});
    EXPECT_EQ(text.code, 1) << bad;
    EXPECT_THAT(text.out + text.err, Not(HasSubstr("line of the run"))) << bad;
    EXPECT_THAT(text.out + text.err, Not(HasSubstr("line from outside"))) << bad;
    EXPECT_THAT(text.out + text.err, Not(HasSubstr("line of a short name"))) << bad;
  }
  // The run itself still answers.
  Output found = Run({"--config", config, "run", "logs", id});
  // Without this check the refusals above could also come from a wrong configuration or a missing
  // file.
  EXPECT_EQ(found.code, 0) << found.out << found.err;
  EXPECT_EQ(found.out, "[UNKNOWN][UNKNOWN] line of the run\n");
  // The refusals and the successful read both happen without a daemon, since the log is read
  // directly from the data folder.
  EXPECT_FALSE(PortAnswers(port_));
}

}  // namespace
