// The text forms of `run list`, `run info` and `run logs` over hand-made
// records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/run/run.h"
#include "quarv-engine/target/target.h"

namespace lumetra::runcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Feeds hand-made records to printRun, printRuns and printFormattedLog, compares the text they
// write, and checks which run IDs RunLogPath refuses. MakeRun fills the fields the info tests
// share, each test adds those of its workload, and Info renders the record to a string. Full-text
// comparisons pin section order and blank lines, while substring checks look at one section and
// leave the rest free to change.
clijson::CLIRunDescription MakeRun(const std::string& workload) {
  clijson::CLIRunDescription d;
  d.ID = "r1";
  d.Name = "n";
  d.RunResult = "success";
  d.EngineVersion = "1.0.0";
  d.RecipeName = "rec";
  d.WorkloadType = workload;
  d.TargetName = "here";
  EXPECT_EQ(d.Target.UnmarshalJSONValue(util::OrderedJSON::parse(R"({"type":"local","value":{}})")), nullptr);
  return d;
}

std::string Info(const clijson::CLIRunDescription& d) {
  std::ostringstream out;
  printRun(d, out);
  return out.str();
}

TEST(RunInfoText, SectionsByWorkload) {
  auto attach = MakeRun("Attach");
  attach.Pid = 42;
  // The whole text is compared here: sections are parted by one blank line, no blank line follows
  // the last, and the unset error, start time, size and source paths leave no trace.
  EXPECT_EQ(Info(attach),
            "Run\n  Name: n\n  ID: r1\n  Result: success\n  Engine Version: 1.0.0\n\n"
            "Recipe\n  Name: rec\n  Workload Type: Attach\n  PID: 42\n\n"
            "Target\n  Name: here\n  Host: localhost\n");

  auto wide = MakeRun("System Wide");
  EXPECT_THAT(Info(wide), HasSubstr("  Scope: whole target\n"));

  auto launch = MakeRun("Launch");
  launch.Cmdline = "/bin/true";
  launch.WorkingDir = "/w";
  // Unset optional fields drop their lines altogether instead of printing an empty value.
  EXPECT_THAT(Info(launch), Not(HasSubstr("Environment Variables")));
  EXPECT_THAT(Info(launch), Not(HasSubstr("Timeout")));
  launch.Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  launch.Timeout = 30;
  // Parameter values print as JSON, so the strings inside the list keep their quotes. The names
  // come out in sorted order (f, list, n, on), not in the order written here.
  launch.Parameters = std::map<std::string, util::OrderedJSON>{
      {"list", util::OrderedJSON::parse(R"(["a","b"])")}, {"n", 3}, {"f", 2.5}, {"on", true}};
  EXPECT_THAT(Info(launch), HasSubstr("  Command: /bin/true\n  Working Directory: /w\n"
                                      "  Environment Variables: \n  - A: 1\n  - B: 2\n  Timeout: 30s\n"
                                      "  Recipe Parameters: \n  - f: 2.5\n  - list: [\"a\",\"b\"]\n  - n: 3\n"
                                      "  - on: true\n"));

  auto android = MakeRun("Android Launch");
  android.AndroidPackageName = "p";
  android.AndroidActivityName = "a";
  // The Target heading follows right after the activity, so no command or working directory line
  // may appear for this workload.
  EXPECT_THAT(Info(android), HasSubstr("  Package: p\n  Activity: a\n\nTarget"));

  auto failed = MakeRun("Custom");
  failed.Cmdline = "x";
  // The error text gets a section of its own between Run and Recipe, and the Result line still
  // shows the stored "success".
  failed.RunError = "it broke";
  failed.StartTime = "2026-01-01T00:00:00Z";
  // 1536 / 1024 = 1.5, printed as "1.5 KiB".
  failed.SizeBytes = 1536;
  failed.HostSourceCodePaths.Paths = std::vector<std::string>{"/src", "/inc"};
  EXPECT_EQ(Info(failed),
            "Run\n  Name: n\n  ID: r1\n  Result: success\n  Engine Version: 1.0.0\n"
            "  Start Time: 2026-01-01T00:00:00Z\n  Run size: 1.5 KiB\n\n"
            "Error\n  Run Error: it broke\n\n"
            "Recipe\n  Name: rec\n  Workload Type: Custom\n  Command: x\n\n"
            "Target\n  Name: here\n  Host: localhost\n\n"
            "Source Code Paths\n  - /src\n  - /inc\n");
}

TEST(RunInfoText, TargetRouteAndUnreadableTarget) {
  auto ssh = MakeRun("Launch");
  // Jumps are listed in the order they are passed through, so the last one is the host itself and
  // the earlier ones form the "via" part. Port 2222 is shown for the board, while the jump with
  // port 22 appears as plain u@jump.
  ASSERT_EQ(ssh.Target.UnmarshalJSONValue(util::OrderedJSON::parse(
                R"({"type":"ssh","value":{"jumps":[{"host":"jump","username":"u","port":22},)"
                R"({"host":"board","username":"me","port":2222}]}})")),
            nullptr);
  EXPECT_THAT(Info(ssh), HasSubstr("  Host: me@board:2222\n  Route: me@board:2222 (via u@jump)\n"));
  // A single hop is the target itself, so a Route line would add nothing and must be absent.
  auto direct = MakeRun("Launch");
  ASSERT_EQ(direct.Target.UnmarshalJSONValue(util::OrderedJSON::parse(
                R"({"type":"ssh","value":{"jumps":[{"host":"board","username":"me","port":2222}]}})")),
            nullptr);
  EXPECT_THAT(Info(direct), HasSubstr("  Host: me@board:2222\n"));
  EXPECT_THAT(Info(direct), Not(HasSubstr("Route")));

  auto none = MakeRun("Launch");
  // A default-constructed target has no type; printRun has no error to return, so the problem
  // shows up as a line in the text.
  none.Target = clijson::CLITarget{};
  EXPECT_THAT(Info(none), HasSubstr("  Error: <ERROR: unknown target type: nil>\n"));
}

TEST(RunInfoText, RendererTables) {
  auto d = MakeRun("Attach");
  clijson::CLITableWithDescription cpus;
  const auto row = [](const char* cluster, const char* midr, const char* name) {
    return std::map<std::string, util::OrderedJSON>{{"cluster_id", cluster}, {"midr", midr}, {"name", name}};
  };
  // Equal rows are merged and counted: the two A rows become "2 cores", the B row "1 core".
  // Cluster 0 is printed before cluster 1 although the row for cluster 1 comes first.
  cpus.Chunk = {row("1", "0x2", "B"), row("0", "0x1", "A"), row("0", "0x1", "A")};
  clijson::CLITableWithDescription os;
  // A JSON null in a cell prints as <nil>, and the line is kept.
  os.Chunk = {{{"os_description", "Debian"}, {"kernel_version", nullptr}}};
  d.RendererOutput = {{"target_info_cpus", cpus}, {"target_info_os", os}};
  EXPECT_THAT(Info(d), HasSubstr("\nCPU cores\n  A: 2 cores, MIDR 0x1, clusterID 0\n  B: 1 core, MIDR 0x2, clusterID 1\n"
                                 "\nOperating System\n  Name: Debian\n  Kernel Version: <nil>\n"));
  // The operating system section is printed for a table with one row; with a second row it is left
  // out, even though both rows are equal.
  os.Chunk.push_back(os.Chunk[0]);
  d.RendererOutput = {{"target_info_os", os}};
  EXPECT_THAT(Info(d), Not(HasSubstr("Operating System")));
  clijson::CLITableWithDescription err;
  err.Chunk = {{{"message", "renderer broke"}}};
  // The error table replaces the other tables here, and its message is shown under a heading of
  // its own.
  d.RendererOutput = {{"run_extra_error", err}};
  EXPECT_THAT(Info(d), HasSubstr("\nRenderer fetch error\n  Error message: renderer broke\n"));
}

TEST(RunListText, TableSortedByStartTimeWithLowerCasedCells) {
  std::ostringstream none;
  printRuns({}, none);
  // An empty list gives the count line alone, without table borders.
  EXPECT_EQ(none.str(), "0 runs found\n");

  // The fields are filled by position, the third being the start time, so a change to the order of
  // the struct's members changes what this test checks.
  clijson::CLIRunSummary a{"ID-B", "My Run", "2026-02-01", "", "Rec", "", "SUCCESS", "LocalHost", "Team A"};
  clijson::CLIRunSummary b{"id-a", "failed to list", "", "", "", "", "", "", ""};
  std::ostringstream out;
  printRuns({a, b}, out);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("┏"));
  EXPECT_THAT(text, HasSubstr("┃ ID "));
  EXPECT_THAT(text, HasSubstr("TARGET HOST"));
  // Name and target host are lower-cased for display, but the last field keeps its case: "Team A"
  // stays as it is.
  EXPECT_THAT(text, HasSubstr("my run"));
  EXPECT_THAT(text, HasSubstr("Team A"));
  EXPECT_THAT(text, HasSubstr("localhost"));
  // The runs are passed as a, b, so this order can only come from sorting. Finding "id-b" also
  // shows that the ID "ID-B" was lower-cased.
  EXPECT_LT(text.find("id-a"), text.find("id-b"));  // empty start time first
  EXPECT_TRUE(text.ends_with("┛\n2 runs found\n")) << text;
  std::ostringstream one;
  printRuns({a}, one);
  EXPECT_TRUE(one.str().ends_with("1 run found\n"));
}

TEST(RunLogText, RecordsPlainLinesAndLongLines) {
  // One input line per rule: a trailing carriage return is stripped, an empty line vanishes, text
  // that isn't JSON passes through, a null context is left out, and field names match in any
  // letter case. A message that isn't a string makes the whole line print unchanged.
  std::istringstream in(
      "{\"timestamp\":\"t1\",\"severity\":\"info\",\"message\":\"started\",\"context\":{\"b\":1, \"a\":2}}\r\n"
      "\n"
      "not json\n"
      "{\"message\":\"bare\",\"context\":null}\n"
      "{\"TIMESTAMP\":\"t2\",\"Severity\":\"warning\"}\n"
      "{\"message\":7}\n");
  std::ostringstream out;
  ASSERT_EQ(printFormattedLog(in, out), nullptr);
  // The context keeps its key order and spacing from the input, so it must be copied from the line
  // and not written anew from parsed JSON. Missing time and severity read UNKNOWN, and severities
  // are upper-cased.
  EXPECT_EQ(out.str(),
            "[t1][INFO] started {\"b\":1, \"a\":2}\n"
            "not json\n"
            "[UNKNOWN][UNKNOWN] bare\n"
            "[t2][WARNING] (no message)\n"
            "{\"message\":7}\n");

  // 1048577 is 1 MiB plus one byte. Such a line ends the call with an error; the record before it
  // is already written, and "after" is not reached.
  std::istringstream big("{\"message\":\"first\"}\n" + std::string(1048577, 'x') + "\nafter\n");
  std::ostringstream partial;
  Error err = printFormattedLog(big, partial);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(partial.str(), "[UNKNOWN][UNKNOWN] first\n");
}

// Lines the JSON reader refuses are shown as they were written, and a field
// named twice in different letter cases takes the value said last in the
// line, as the context does.
TEST(RunLogText, LinesTheReaderRefusesAreShownAsWritten) {
  const std::string deep = "{\"message\":\"deep\",\"context\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NUL after the record", std::string("{\"message\":\"a\"}\0{\"message\":\"b\"}", 31),
       std::string("{\"message\":\"a\"}\0{\"message\":\"b\"}", 31) + "\n"},
      {"NUL inside a name", std::string("{\"mess\0age\":\"a\"}", 17), std::string("{\"mess\0age\":\"a\"}", 17) + "\n"},
      {"100,000 levels", deep, deep + "\n"},
      {"512 levels", "{\"message\":\"m\",\"context\":" + std::string(511, '[') + std::string(511, ']') + "}",
       "[UNKNOWN][UNKNOWN] m " + std::string(511, '[') + std::string(511, ']') + "\n"},
      {"last spelling counts", R"({"message":"first","MESSAGE":"second","Context":1,"context":2})",
       "[UNKNOWN][UNKNOWN] second 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.line + "\n");
    std::ostringstream out;
    ASSERT_EQ(printFormattedLog(in, out), nullptr);
    EXPECT_EQ(out.str(), c.want);
  }
}

// The empty ID and "." would name the containing directory itself, ".." and "../x" lead out of it,
// and a separator of either kind adds a level. Each must give an error instead of a path.
TEST(RunLogPath, RunIDsThatNameOtherPathsAreRefused) {
  for (const std::string id : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto p = RunLogPath(id);
    EXPECT_FALSE(p.ok()) << id;
  }
}

}  // namespace
}  // namespace lumetra::runcmd
