// Call-tree files, the measurement order tables, the function-profile
// renderers of both versions and the time-range renderer over real runs.
#include <gtest/gtest.h>

#include "quarv-engine/renderimpls/calltree.h"
#include "quarv-engine/renderimpls/measurementorder.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/renderimpls/profile_fixture.h"
#include "quarv-engine/telemetry/telemetry.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// The children argument is spliced in as raw JSON, so several children have to arrive already
// joined with commas. An empty string gives an empty array, which marks a leaf.
std::string Node(int64_t id, int64_t sym, const std::string& children = "") {
  return R"j({"id":)j" + std::to_string(id) + R"j(,"symbol_id":)j" + std::to_string(sym) + R"j(,"children":[)j" + children + "]}";
}

// Both arguments are raw JSON fragments. Metrics("", "") therefore makes a valid file with no
// columns and no rows, which the tests use when only one of the two files matters.
std::string Metrics(const std::string& columns, const std::string& rows) {
  return R"j({"columns":[)j" + columns + R"j(],"rows":[)j" + rows + "]}";
}
// The name goes in without escaping, so it must not hold quotes or backslashes. An empty name is
// allowed and makes an unnamed column.
std::string Col(const std::string& name, const std::string& units = "sample_counter") {
  return R"j({"name":")j" + name + R"j(","units":")j" + units + R"j("})j";
}
// Values are matched to columns by position. They are passed as text rather than numbers so that a
// case can write null, or give more values than there are columns.
std::string Row(int64_t id, const std::string& values) {
  return R"j({"call_frame_id":)j" + std::to_string(id) + R"j(,"column_data":[)j" + values + "]}";
}

// main (1) calls work (2); 0 is the root; 3 has a symbol nobody knows.
const std::string kTree = Node(0, 0, Node(1, 1, Node(2, 2)) + "," + Node(3, 9));
// Symbol 9 is left out on purpose while node 3 of the tree uses it. The renderers have to keep
// that node: version 2 stores the bare id 9, and version 1 shows a NULL label.
const std::string kSymbols =
    "[" + testing::Symbol(0, "[root]", 0, "") + "," + testing::Symbol(1, "main", 7, "app") + "," +
    testing::Symbol(2, "work", 7, "app") + "]";

// Builds the files of one run from the two metric texts. With state set to false the profiling
// state file is absent, which makes a cpu-time metric fail because it has no duration to scale by.
std::vector<File> ProfileRun(const std::string& total, const std::string& self, const std::string& tree = kTree,
                             bool state = true) {
  std::vector<File> files = testing::TargetInfo();
  files.push_back(testing::CallTreeJSON(tree));
  files.push_back(testing::SymbolsJSON(kSymbols));
  files.push_back(testing::MetricsJSON("callpath_total_metrics.json", total));
  files.push_back(testing::MetricsJSON("callpath_self_metrics.json", self));
  // The duration is 2500000000 ns, or 2500 ms. The CPU time values expected further down are
  // shares of this number.
  if (state) files.push_back(testing::StateXML(2500000000));
  return files;
}

// Node 3 has a null for Misses, to tell a missing value from a zero. Version 2 stores no row for
// it, while version 1 keeps a NULL in its list.
const std::string kTotal = Metrics(Col("Ticks") + "," + Col("Misses") + "," + Col("Loads"),
                                   Row(0, "10,4,1") + "," + Row(1, "8,3,1") + "," + Row(2, "5,2,1") + "," + Row(3, "2,null,1"));
// There is no row for the root and no Loads column, so the two files differ in both nodes and
// columns. The root gets no self values, and Misses of node 3 is a real 0 that must be kept.
const std::string kSelf = Metrics(Col("Ticks") + "," + Col("Misses"), Row(1, "3,1") + "," + Row(2, "5,2") + "," + Row(3, "2,0"));

class ProfileTest : public testing::ProfileFixture {};

// ---- call trees ----

TEST(CallTree, ReadAndFlatten) {
  // An empty error means that both steps succeed and the rows equal want. An asterisk accepts any
  // error text, for failures whose wording comes from the JSON library.
  struct Case {
    std::string name;
    std::string text;
    std::vector<CallTreeNode> want;
    std::string error;
  };
  // Expected rows are id, parent id and symbol id, with -1 as the parent of a root. Rows come out
  // ordered by id and not by position in the text: the root whose children are listed as 2, 1
  // still yields 0, 1, 2. Ids must fill 0 to n-1 across the whole text without gaps or repeats,
  // but a root may have a higher id than its child. Text without any node still gives a single
  // root with symbol 0.
  for (const Case& c : std::vector<Case>{
           {"zero bytes", "", {{0, -1, 0}}, ""},
           {"empty object", "{}", {{0, -1, 0}}, ""},
           {"rows by id", Node(0, 5, Node(2, 7) + "," + Node(1, 6)), {{0, -1, 5}, {1, 0, 6}, {2, 0, 7}}, ""},
           {"leaf without children key, other keys", R"j({"id":1,"x":{"children":[1]},"symbol_id":3,"children":[{"id":0,"symbol_id":4,"y":[[]]}]})j",
            {{0, 1, 4}, {1, -1, 3}}, ""},
           {"grouped roots", Node(0, 0, Node(1, 21, Node(2, 22)) + "," + Node(3, 23)) + "\n" + Node(4, 0, Node(5, 1) + "," + Node(6, 2)) + "\n",
            {{0, -1, 0}, {1, 0, 21}, {2, 1, 22}, {3, 0, 23}, {4, -1, 0}, {5, 4, 1}, {6, 4, 2}}, ""},
           {"gap", Node(0, 0, Node(1, 0) + "," + Node(3, 0)), {}, "flattened call tree node ID must match array index"},
           {"repeat", Node(0, 0, Node(1, 0) + "," + Node(1, 0)), {}, "flattened call tree node ID must match array index"},
           {"repeat across roots", Node(0, 0) + Node(0, 1), {}, "flattened call tree node ID must match array index"},
           {"string id", R"j({"id":"0"})j", {}, "call tree field 'id' is not an integer"},
           {"not json", "{\"id\":", {}, "*"},
           // A NUL byte ends the text for the library's reader: refused
           // wherever it is, not read as the end of the document.
           {"NUL after a root", Node(0, 0) + std::string(1, '\0') + Node(1, 0), {}, "*"},
           {"NUL inside a root", std::string("{\"id\":0,\0\"symbol_id\":1}", 23), {}, "*"},
           {"NUL at the end", Node(0, 0) + std::string(1, '\0'), {}, "*"},
       }) {
    SCOPED_TRACE(c.name);
    auto tree = parseCallTree(c.text);
    // A parse error is carried over into the result of flattening, so the checks below handle a
    // failure of either step in the same way.
    Result<std::vector<CallTreeNode>> rows = tree.ok() ? flattenCallTree(*tree) : Result<std::vector<CallTreeNode>>(tree.error());
    if (c.error.empty()) {
      ASSERT_TRUE(rows.ok()) << errors::TextOf(rows.error());
      EXPECT_EQ(*rows, c.want);
    } else {
      ASSERT_FALSE(rows.ok());
      if (c.error != "*") { EXPECT_EQ(errors::TextOf(rows.error()), c.error); }
    }
  }
}

// A million levels on a 256 KiB stack leave less than one byte per level, so parsing or flattening
// with one call per level would overflow. The thread exists only to fix that stack size, whatever
// the main thread has.
TEST(CallTree, MillionDeepChainOnASmallStack) {
  constexpr int kDepth = 1'000'000;
  std::string text;
  text.reserve(kDepth * 40);
  for (int i = 0; i < kDepth; ++i) text += "{\n\"id\": " + std::to_string(i) + ",\n\"symbol_id\": 1,\n\"children\": [\n";
  text += "{\"id\": " + std::to_string(kDepth) + ", \"symbol_id\": 2, \"children\": []}";
  for (int i = 0; i < kDepth; ++i) text += "\n]\n}";
  // Carries the outcome back to the test thread. The thread function returns a pointer, so the
  // fatal assertions, which return nothing, can't be used inside it; errors are stored as text
  // instead.
  struct Job {
    const std::string* text;
    size_t rows = 0;
    int64_t last_parent = 0;
    std::string error;
  } job{&text, 0, 0, ""};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  // The parsed tree is a local of this thread, so it is also destroyed on the
                  // small stack. Its cleanup has to cope with the depth just as reading does.
                  auto tree = parseCallTree(*j->text);
                  if (!tree.ok()) {
                    j->error = errors::TextOf(tree.error());
                    return nullptr;
                  }
                  auto rows = flattenCallTree(*tree);
                  if (!rows.ok()) {
                    j->error = errors::TextOf(rows.error());
                    return nullptr;
                  }
                  j->rows = rows->size();
                  // The last row is the innermost node, id 1000000, whose parent is 999999. This
                  // value shows that the parent links held down to the bottom of the chain.
                  j->last_parent = rows->back().ParentID;
                  return nullptr;
                },
                &job),
            0);
  // The join must come before job is read, and before the function ends, since the thread writes
  // to job and reads text, both of which live on this stack frame.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.rows, static_cast<size_t>(kDepth) + 1);
  EXPECT_EQ(job.last_parent, kDepth - 1);
}

// ---- measurement order ----

TEST_F(ProfileTest, MeasurementOrderTables) {
  // The time-range renderer serves here only to get a working session cheaply; the order tables
  // are then created in it by direct calls.
  auto run = MakeRun({testing::StateXML(1)});
  auto s = StartOK({run}, "TimeRangeParser", "{}");
  ASSERT_NE(s, nullptr);
  render::RendererIdentity who{0, std::string("p"), "X"};
  // An empty list still creates the table, and reading it back gives an empty list rather than an
  // error.
  auto empty = createMeasurementOrderComponent(*s, who, {run}, {});
  ASSERT_TRUE(empty.ok()) << errors::TextOf(empty.error());
  EXPECT_EQ(*empty, "measurement_order");
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM measurement_order"), (Table{{"0"}}));
  auto got = getMeasurementsInOrder(*s, *empty);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // The base name is taken by now, so this table gets the suffix _1. The id 4 given twice is
  // stored twice, at positions 0 and 1: the function does not remove duplicates.
  auto second = createMeasurementOrderComponent(*s, who, {run}, {4, 4, 5});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "measurement_order_1");
  EXPECT_EQ(Query(*s, "SELECT * FROM measurement_order_1 ORDER BY order_index"), (Table{{"4", "0"}, {"4", "1"}, {"5", "2"}}));
  // Replacing drops the old rows and numbers the new ones by their place in the argument: 7 gets
  // 0, 3 gets 1 and 9 gets 2. Sorting the query by id shows that the index does not follow the id.
  ASSERT_EQ(replaceAllMeasurements(*s, *second, {7, 3, 9}), nullptr);
  EXPECT_EQ(Query(*s, "SELECT * FROM measurement_order_1 ORDER BY measurement_id"), (Table{{"3", "1"}, {"7", "0"}, {"9", "2"}}));
  ASSERT_EQ(replaceAllMeasurements(*s, *second, {}), nullptr);
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM measurement_order_1"), (Table{{"0"}}));

  // Rows are inserted out of order so that the result can't be right by accident of storage:
  // reading has to sort by order_index to give 10, 20, 30.
  Query(*s, "INSERT INTO measurement_order VALUES (30, 2), (10, 0), (20, 1)");
  got = getMeasurementsInOrder(*s, *empty);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(Entries(*s).back(), (std::vector<std::string>{"measurement_order_1", "measurement_order:1.0", run.Value, "ready"}));

  // The name with an apostrophe checks that the lookup quotes its argument correctly for SQL. The
  // repeated name checks that more than one match still counts as valid.
  Query(*s, "CREATE TABLE names AS SELECT * FROM (VALUES ('it''s'), ('a'), ('a')) t(name)");
  DrilldownProcessorContext ctx;
  ctx.Session = s.get();
  ctx.MeasurementsTable = render::ManifestEntry({}, "names", render::TableType::Visible);
  EXPECT_TRUE(IsColumnValid("it's", ctx));
  EXPECT_TRUE(IsColumnValid("a", ctx));
  EXPECT_FALSE(IsColumnValid("b", ctx));
  // When the lookup query itself fails, here for want of the table, the answer is false and no
  // error reaches the caller.
  ctx.MeasurementsTable = render::ManifestEntry({}, "no_such_table", render::TableType::Visible);
  EXPECT_FALSE(IsColumnValid("a", ctx));
}

// ---- function profile, version 2 ----

TEST_F(ProfileTest, Version2DrilldownOfTwoRuns) {
  auto a = MakeRun(ProfileRun(kTotal, kSelf));
  auto b = MakeRun(ProfileRun(kTotal, kSelf));
  // The entity is given without its closing slash, unlike the default, and must still lead to the
  // same files.
  auto s = StartProfile({a, b}, "CorlithVavuzizFunctionProfileRenderer2", R"j("entity":"tool/drevik/0")j");
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  EXPECT_EQ(Query(session, "SELECT name FROM drilldown_measurements ORDER BY name"),
            (Table{{"Loads (total)"}, {"Misses (self)"}, {"Misses (total)"}, {"Ticks (self)"}, {"Ticks (total)"}}));
  // Two runs with five measurements each give five entries and not ten: the order is kept once per
  // session, over ids that the runs share.
  EXPECT_EQ(Query(session, "SELECT count(*), count(DISTINCT measurement_id) FROM measurement_order"), (Table{{"5", "5"}}));
  // Totals after the self measurements.
  EXPECT_EQ(Query(session, "SELECT bool_and(m.name LIKE '%(total)' = (o.order_index >= 2)) FROM measurement_order o "
                           "JOIN drilldown_measurements m USING (measurement_id)"),
            (Table{{"true"}}));
  // Both runs hold the same data, so one expectation fits both tables. Listing whatever node 3 has
  // shows that its null Misses (total) left no row, while its 0 for Misses (self) did.
  for (const std::string t : {"drilldown", "drilldown_1"}) {
    EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.call_tree_parent_id, d.symbol_id, m.name, d.measurement_value "
                             "FROM " + t + " d LEFT JOIN drilldown_measurements m USING (measurement_id) WHERE m.name LIKE 'Ticks%' "
                             "OR m.name IS NULL OR d.call_tree_id = 3 ORDER BY 1, 4"),
              (Table{{"0", "-1", "0", "Ticks (total)", "10.0"},
                     {"1", "0", "1", "Ticks (self)", "3.0"},
                     {"1", "0", "1", "Ticks (total)", "8.0"},
                     {"2", "1", "2", "Ticks (self)", "5.0"},
                     {"2", "1", "2", "Ticks (total)", "5.0"},
                     {"3", "0", "9", "Loads (total)", "1.0"},
                     {"3", "0", "9", "Misses (self)", "0.0"},
                     {"3", "0", "9", "Ticks (self)", "2.0"},
                     {"3", "0", "9", "Ticks (total)", "2.0"}}))
        << t;
  }
  // Equal names must resolve to the same ids in both runs; otherwise a comparison across the two
  // drilldowns by measurement_id would find nothing.
  EXPECT_EQ(Query(session, "SELECT (SELECT list(DISTINCT measurement_id ORDER BY measurement_id) FROM drilldown) = "
                           "(SELECT list(DISTINCT measurement_id ORDER BY measurement_id) FROM drilldown_1)"),
            (Table{{"true"}}));
  EXPECT_EQ(Query(session, "SELECT s.name FROM drilldown d JOIN symbols s USING (symbol_id) WHERE d.call_tree_id = 2 LIMIT 1"),
            (Table{{"work"}}));
  EXPECT_EQ(Query(session, "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'call_tree%' ORDER BY 1"),
            (Table{{"call_tree"}, {"call_tree_1"}}));
}

TEST_F(ProfileTest, Version2ColumnsRowsAndConflicts) {
  struct Case {
    std::string name;
    std::string total;
    std::string self;
    std::string want_error;
    Table want;  // call_tree_id, name, value
  };
  // Four columns, the third unnamed, meet six values. The 3 is dropped with its unnamed column,
  // and 5 and 6 are dropped because no column stands at their positions; 4 still belongs to D.
  const std::string unnamed = Metrics(Col("A") + "," + Col("B") + "," + Col("") + "," + Col("D"),
                                      Row(1, "1,2,3,4,5,6"));
  // Node 0 stays in the drilldown even without values: it gets a row with no measurement when it
  // has no data, and keeps its name with a NULL value when its only value is null. Other nodes
  // vanish in these situations. Two columns of one name share a measurement, so equal values merge
  // into one row and differing values stop the renderer.
  for (const Case& c : std::vector<Case>{
           {"empty rows", Metrics(Col("A"), ""), Metrics(Col("B"), ""), "", {{"0", "NULL", "NULL"}}},
           {"unnamed column and a long list", unnamed, Metrics("", ""), "",
            {{"0", "NULL", "NULL"}, {"1", "A (total)", "1.0"}, {"1", "B (total)", "2.0"}, {"1", "D (total)", "4.0"}}},
           {"null values", Metrics(Col("A"), Row(0, "null") + "," + Row(1, "null") + "," + Row(2, "2")), Metrics("", ""), "",
            {{"0", "A (total)", "NULL"}, {"2", "A (total)", "2.0"}}},
           {"same name twice, equal", Metrics(Col("A") + "," + Col("A"), Row(1, "1,1")), Metrics("", ""), "",
            {{"0", "NULL", "NULL"}, {"1", "A (total)", "1.0"}}},
           {"same name twice, differing", Metrics(Col("A") + "," + Col("A"), Row(1, "1,2")), Metrics("", ""),
            "conflicting call-path values for a registered measurement", {}},
       }) {
    SCOPED_TRACE(c.name);
    auto run = MakeRun(ProfileRun(c.total, c.self));
    auto s = StartProfile({run}, "CorlithVavuzizFunctionProfileRenderer2", "");
    const std::string status = ProfileStatus(s);
    if (!c.want_error.empty()) {
      EXPECT_NE(status.find(c.want_error), std::string::npos) << status;
      continue;
    }
    ASSERT_EQ(status, "");
    EXPECT_EQ(Query(*s.Session, "SELECT d.call_tree_id, m.name, d.measurement_value FROM drilldown d LEFT JOIN "
                                "drilldown_measurements m USING (measurement_id) ORDER BY 1, 2"),
              c.want);
  }
}

TEST_F(ProfileTest, Version2InputsAndProcessors) {
  auto a = MakeRun(ProfileRun(kTotal, kSelf));
  auto b = MakeRun(ProfileRun(kTotal, kSelf));
  {
    // Tables are matched to runs one for one. Two runs with a single symbols table count as a
    // missing input, although the other tables are there for both.
    auto s = StartProfile({a, b}, "CorlithVavuzizFunctionProfileRenderer2", "",
                          R"j("data_source":{"tables":{"symbols":[{"name":"symbols"}],"images":[{"name":"images"},{"name":"images_1"}],"target_info_cpus":[{"name":"target_info_cpus"},{"name":"target_info_cpus_1"}]}})j");
    EXPECT_EQ(ProfileStatus(s), "missing required input 'symbols' for CorlithVavuzizFunctionProfileRenderer2 renderer");
  }
  {
    // The generated text ends in two closing braces. Cutting them off lets the next line append
    // another table list and close the object again.
    const std::string sym = testing::ProfileInputs(2, false);
    auto s = StartProfile({a, b}, "CorlithVavuzizFunctionProfileRenderer2", "",
                          sym.substr(0, sym.size() - 2) + R"j(,"target_info_cpus":[{"name":"target_info_cpus"}]}})j");
    EXPECT_EQ(ProfileStatus(s), "missing required input 'target_info_cpus' for CorlithVavuzizFunctionProfileRenderer2 renderer");
  }
  {
    // With a configured CPU the tables are not needed: one for two runs does.
    auto s = StartProfile({a, b}, "CorlithVavuzizFunctionProfileRenderer2",
                          R"j("cpu_name":"Some CPU","compute-metrics":[{"type":"percentage","total-from":"Ticks (self)","columns":["Ticks (self)"]},)j"
                          R"j({"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"]}])j",
                          testing::ProfileInputs(2, false).substr(0, testing::ProfileInputs(2, false).size() - 2) +
                              R"j(,"target_info_cpus":[{"name":"target_info_cpus"}]}})j");
    ASSERT_EQ(ProfileStatus(s), "");
    // Each value is a share of the summed self ticks, 3 + 5 + 2 = 10, so node 1 gets 3 / 10 = 30
    // percent. These rows keep the symbol id of their node.
    EXPECT_EQ(Query(*s.Session, "SELECT d.call_tree_id, d.symbol_id, round(d.measurement_value, 3) FROM drilldown_1 d JOIN "
                                "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self) - percentage' ORDER BY 1"),
              (Table{{"1", "1", "30.0"}, {"2", "2", "50.0"}, {"3", "9", "20.0"}}));
    // The same shares are applied to the 2500 ms duration: node 1 gets 3 / 10 * 2500 = 750. Unlike
    // the percentage rows, these carry no symbol id.
    EXPECT_EQ(Query(*s.Session, "SELECT d.call_tree_id, d.symbol_id, d.measurement_value FROM drilldown d JOIN "
                                "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self) - CPU Time' ORDER BY 1"),
              (Table{{"1", "NULL", "750.0"}, {"2", "NULL", "1250.0"}, {"3", "NULL", "500.0"}}));
  }
  {
    auto c = MakeRun(ProfileRun(kTotal, kSelf, kTree, false));
    auto s = StartProfile({c}, "CorlithVavuzizFunctionProfileRenderer2",
                          R"j("compute-metrics":[{"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"]}])j");
    EXPECT_EQ(ProfileStatus(s), "no profiling state data available");
  }
}

TEST_F(ProfileTest, Version2GroupedTree) {
  // Each root stands on its own line instead of in an enclosing array, and the ids run on from one
  // root to the next, so the second one starts at 4.
  const std::string tree = Node(0, 0, Node(1, 1, Node(2, 2)) + "," + Node(3, 1)) + "\n" + Node(4, 0, Node(5, 1) + "," + Node(6, 2)) + "\n";
  const std::string total = Metrics(Col("Ticks"), Row(0, "3") + "," + Row(1, "2") + "," + Row(4, "7") + "," + Row(6, "7"));
  auto run = MakeRun(ProfileRun(total, Metrics("", ""), tree));
  auto s = StartProfile({run}, "CorlithVavuzizFunctionProfileRenderer2", "");
  ASSERT_EQ(ProfileStatus(s), "");
  // Seven nodes go into one table and both roots keep -1 as parent; no common root is added above
  // them.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*), count(*) FILTER (WHERE call_tree_parent_id = -1) FROM call_tree"),
            (Table{{"7", "2"}}));
  EXPECT_EQ(Query(*s.Session, "SELECT call_tree_id, measurement_value FROM drilldown WHERE call_tree_parent_id = -1 ORDER BY 1"),
            (Table{{"0", "3.0"}, {"4", "7.0"}}));
}

// The CPU of the target has a telemetry document: a catalogued column that
// is one of its metrics carries the metric's tags and its group's link.
TEST_F(ProfileTest, Version2TelemetryTagsAndGroups) {
  // The outer key is what the run's CPU name is looked up by, so it must equal the name written to
  // the CPU file below.
  auto catalog = telemetry::TelemetryCatalog::FromTables(
      R"j({"Fixture CPU":{"product_configuration":{"product_name":"Fixture Core"},)j"
      R"j("metrics":{"fe":{"title":"Frontend Bound","formula":"a / b","description":"Stalled slots.","units":"percent"}},)j"
      R"j("groups":{"metrics":{"topdown":{"description":"Level 1.","metrics":["fe"]}}}}})j",
      "[]", "");
  ASSERT_TRUE(catalog.ok()) << errors::TextOf(catalog.error());
  // The catalogue is shared by the whole process, so it has to be in place before the session
  // starts and renders.
  telemetry::InstallProcessCatalog(*catalog);
  // Frontend Bound is the title of the metric, not its key fe. Ticks matches nothing in the
  // catalogue and shows what an unmatched column gets.
  std::vector<File> files = ProfileRun(Metrics(Col("Frontend Bound", "percent") + "," + Col("Ticks"), Row(0, "5,1")),
                                       Metrics("", ""));
  // The default CPU file has to go first, otherwise the run would hold two files for the same
  // purpose.
  files.erase(std::remove_if(files.begin(), files.end(), [](const File& f) { return f.path.find("cpus.json") != std::string::npos; }),
              files.end());
  files.push_back(testing::CPUsJSON("Fixture CPU"));
  auto run = MakeRun(files);
  auto s = StartProfile({run}, "CorlithVavuzizFunctionProfileRenderer2", "");
  // Removed before the first assertion, because a failed one leaves the test at once and the
  // catalogue would then leak into later tests.
  telemetry::InstallProcessCatalog(nullptr);
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  EXPECT_EQ(Query(session, "SELECT m.name, '[' || string_agg(t.tag, ', ' ORDER BY t.tag) || ']' FROM drilldown_measurements m JOIN "
                           "ref_measurement_tags t USING (measurement_id) GROUP BY m.name ORDER BY m.name"),
            (Table{{"Frontend Bound (total)",
                    "[affiliation:total, group:topdown, kind:metric, source:corlith-analyze, telemetry:fe]"},
                   {"Ticks (total)", "[affiliation:total, kind:unknown, source:corlith-analyze]"}}));
  // The inner joins leave out columns without a group, so the single row also proves that Ticks
  // got no link.
  EXPECT_EQ(Query(session, "SELECT m.name, g.group_name FROM drilldown_measurements m JOIN ref_measurement_group_links l "
                           "USING (measurement_id) JOIN ref_measurement_groups g USING (group_id)"),
            (Table{{"Frontend Bound (total)", "topdown"}}));
}

// ---- function profile, version 1 ----

TEST_F(ProfileTest, Version1ListsAndMeasurements) {
  auto a = MakeRun(ProfileRun(kTotal, kSelf));
  auto b = MakeRun(ProfileRun(kTotal, kSelf));
  // The runs hold no nothing.json, yet the lists below carry the values of the usual files, so
  // this entry with its capitalised suffix does not replace the default choice.
  auto s = StartOK({a, b}, "CorlithVavuzizFunctionProfileRenderer",
                   R"j({"measurements":[{"component":"nothing.json","column-suffix":"Total"}]})j");
  ASSERT_NE(s, nullptr);
  // Each list holds the three totals, then the two self values. The root has no self row, so its
  // list is padded with NULL to the same length; positions must agree for every node. The query
  // has no ordering clause, so it also relies on rows being stored by node id.
  EXPECT_EQ(Query(*s, "SELECT label, image_name, node_type, parent_index, measurements::VARCHAR FROM drilldown_1"),
            (Table{{"[root]", "", "function", "-1", "[10, 4, 1, NULL, NULL]"},
                   {"main", "app", "function", "0", "[8, 3, 1, 3, 1]"},
                   {"work", "app", "function", "1", "[5, 2, 1, 5, 2]"},
                   {"NULL", "NULL", "function", "0", "[2, NULL, 1, 2, 0]"}}));
  // The order of these rows is the key to the lists: the first name describes the first value, and
  // so on.
  EXPECT_EQ(Query(*s, "SELECT name, units FROM drilldown_measurements"),
            (Table{{"Ticks (total)", "sample_counter"},
                   {"Misses (total)", "sample_counter"},
                   {"Loads (total)", "sample_counter"},
                   {"Ticks (self)", "sample_counter"},
                   {"Misses (self)", "sample_counter"}}));
  // Two drilldown tables share one table of names, which is why the runs must agree on their
  // columns.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'drilldown_measurements%'"),
            (Table{{"1"}}));

  // An unnamed last column drops out.
  auto c = MakeRun(ProfileRun(Metrics(Col("Ticks") + "," + Col(""), Row(0, "1,9")), Metrics(Col("Ticks"), Row(0, "1"))));
  auto u = StartOK({c}, "CorlithVavuzizFunctionProfileRenderer", "{}");
  ASSERT_NE(u, nullptr);
  // The 9 belongs to the unnamed column and is dropped, so the self value moves up to second
  // place: one total, one self.
  EXPECT_EQ(Query(*u, "SELECT measurements::VARCHAR FROM drilldown LIMIT 1"), (Table{{"[1, 1]"}}));

  // Run c has other columns than a, so its list positions would not fit the shared names. The
  // first run sets the standard and the later one is reported against it.
  EXPECT_EQ(testing::WithoutPrefix(StatusText(Start({a, c}, {{"CorlithVavuzizFunctionProfileRenderer", std::nullopt, "{}"}}))), "measurement columns of run " + c.Value + " differ from those of run " + a.Value);
}

// ---- time range ----

TEST_F(ProfileTest, TimeRange) {
  auto a = MakeRun({testing::StateXML(2500000000)});
  auto b = MakeRun({testing::StateXML(7, "nanoseconds", 9)});
  // No entity, one without a closing slash and an empty one must all find the same state file.
  for (const std::string config : {"{}", R"j({"entity":"tool/drevik/0"})j", R"j({"entity":""})j"}) {
    auto s = StartOK({a, b}, "TimeRangeParser", config);
    ASSERT_NE(s, nullptr);
    // The start is fixed at 0 and the duration becomes the end; the absolute start is kept apart,
    // in microseconds.
    EXPECT_EQ(Query(*s, "SELECT * FROM time_limits"), (Table{{"0", "2500000000", "1700000000000000"}}));
    EXPECT_EQ(Query(*s, "SELECT * FROM time_limits_1"), (Table{{"0", "7", "9"}}));
    EXPECT_EQ(Describe(*s, "time_limits"),
              (Table{{"start_time_ns", "BIGINT"}, {"end_time_ns", "BIGINT"}, {"abs_start_time_us", "BIGINT"}}));
    EXPECT_EQ(Entries(*s)[1], (std::vector<std::string>{"time_limits_1", "time_limits:0.1.0", b.Value, "ready"}));
  }
  // Unit names are compared with regard to case, so the capital N alone makes the unit unknown.
  auto bad = MakeRun({testing::StateXML(1, "Nanoseconds")});
  auto s = Start({bad}, {{"TimeRangeParser", std::nullopt, "{}"}});
  EXPECT_EQ(testing::WithoutPrefix(StatusText(s)), "unable to convert time unit to ns: unsupported time unit Nanoseconds");
  // A run without a state file fails instead of giving an empty table, and the message names the
  // file.
  auto none = MakeRun({});
  EXPECT_NE(StatusText(Start({none}, {{"TimeRangeParser", std::nullopt, "{}"}})).find("state.xml"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::renderimpls
