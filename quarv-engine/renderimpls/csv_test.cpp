// The registry and the CSV renderers over real runs and DuckDB: the
// analyser's call-path and function CSV files, zorsk measurement files, and
// the table import helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <unordered_map>

#include "analysis/report/call_stack.h"
#include "analysis/report/csv_printers.h"
#include "quarv-engine/renderimpls/csv.h"
#include "quarv-engine/renderimpls/import.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;
namespace report = corlith::analysis::report;
using corlith::analysis::profile::global_symbol_uid_t;

// A call tree under one root whose nodes carry one value each.
class Node final : public report::call_tree_node_view_t {
 public:
  explicit Node(int64_t value) : values_{value} {}
  std::span<const global_symbol_uid_t> child_keys() const override { return keys_; }
  std::optional<const report::call_tree_node_view_t*> find_child(global_symbol_uid_t key) const override {
    auto it = children_.find(key);
    if (it == children_.end()) return std::nullopt;
    return it->second.get();
  }
  std::span<const int64_t> total_values() const override { return values_; }
  std::span<const int64_t> self_values() const override { return values_; }
  Node& add(uint64_t key, int64_t value) {
    keys_.push_back(global_symbol_uid_t{key});
    auto& child = children_[global_symbol_uid_t{key}];
    child = std::make_unique<Node>(value);
    return *child;
  }

 private:
  std::vector<int64_t> values_;
  std::vector<global_symbol_uid_t> keys_;
  std::unordered_map<global_symbol_uid_t, std::unique_ptr<Node>> children_;
};

class ValueProvider final : public report::row_col_value_provider_t {
 public:
  report::cell_value_t get_value(uint64_t, std::span<const int64_t>, std::span<const int64_t> row) const override {
    return report::cell_value_t::make_integer(row.empty() ? 0 : row[0]);
  }
};

report::symbol_info_t Symbol(global_symbol_uid_t uid) {
  static const std::map<uint64_t, std::string> names = {{1, "main"}, {2, "we\"ird"}, {3, "leaf"}};
  auto it = names.find(static_cast<uint64_t>(uid));
  return report::symbol_info_t{0, uid, "app", it == names.end() ? std::string_view() : std::string_view(it->second),
                               ""};
}

// The call-path CSV the analyser writes: `groups` trees main -> we"ird ->
// leaf, keyed by core when `by_core`.
std::string CallPathCSV(bool by_core) {
  std::vector<report::column_properties_t> columns(1);
  columns[0].title = "Cycles";
  Node root0(0), root1(0);
  root0.add(1, 10).add(2, 7).add(3, 5);
  root1.add(1, 4).add(3, 2);
  std::ostringstream out;
  report::call_paths_csv_settings_t settings(out, [](uint64_t) { return true; }, false, true, true);
  std::vector<report::call_tree_group_t> groups;
  if (by_core) {
    groups.push_back({{corlith::core_no_t{0}, std::nullopt, std::nullopt}, &root0});
    groups.push_back({{corlith::core_no_t{3}, std::nullopt, std::nullopt}, &root1});
  } else {
    groups.push_back({{}, &root0});
  }
  report::print_call_paths_csv(settings, ValueProvider{}, columns, groups, Symbol, {});
  return out.str();
}

// The functions CSV the analyser writes for the symbols above.
std::string FunctionsCSV() {
  std::vector<report::column_properties_t> columns(2);
  columns[0].title = "Cycles";
  columns[1].title = "Instructions";
  std::vector<global_symbol_uid_t> uids{global_symbol_uid_t{1}, global_symbol_uid_t{2}, global_symbol_uid_t{3}};
  std::ostringstream out;
  report::csv_functions_printer_t printer(out, [](uint64_t) { return true; }, false);
  printer.print(report::functions_table_t{
      uids, columns,
      [](global_symbol_uid_t uid, uint64_t column) {
        return report::cell_value_t::make_integer(static_cast<int64_t>(uid) * (column == 0 ? 100 : 1));
      },
      Symbol});
  return out.str();
}

constexpr const char* kFunctionsPath = "tool/drevik/0/output/functions-capture-periodic_sampling.csv";
constexpr const char* kCallPathsPath = "tool/drevik/0/output/callpaths-capture-periodic_sampling.csv";

class RegistryTest : public testing::RenderFixture {};

TEST_F(RegistryTest, NamesAreExactAndRenderersIndependent) {
  auto miss = registry_->NewRenderer("csv");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(errors::TextOf(miss.error()), "unrecognized renderer name 'csv'");

  auto a = registry_->NewRenderer("CSV");
  auto b = registry_->NewRenderer("CSV");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
  ASSERT_EQ((*a)->Configure({{0, std::nullopt, "CSV"}, R"({"component":"a.csv"})"}), nullptr);
  ASSERT_EQ((*b)->Configure({{1, std::nullopt, "CSV"}, R"({"component":"b.csv"})"}), nullptr);
  // Each renderer reads its own component: "a.csv" only exists in the run.
  auto run = MakeRun({{"a.csv", "file", "1.0", "x,y\n1,2\n"}});
  auto s = Start({run}, {{"CSV", std::nullopt, R"({"component":"a.csv"})"},
                         {"CSV", std::nullopt, R"({"component":"b.csv"})"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_EQ(s.Statuses[0], nullptr);
  EXPECT_EQ(errors::TextOf(s.Statuses[1]), "failed to initialize renderer 'CSV': component not found: \"b.csv\"");

  auto names = registry_->AvailableRendererNames();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  EXPECT_EQ(unique, (std::set<std::string>{"CSV", "ZORSKCSV", "Log", "DummyRenderer", "ProcessesAndThreadsParser",
                                           "TargetInfoRenderer", "OstrelCsvAverage", "SupportedCoreTypes", "SQL",
                                           "CrVavuzizRenderer", "CorlithVavuzizSymbols",
                                           "SysutilTimelineCanonicalRenderer", "TraceDataRenderer",
                                           "TraceViewportRenderer",
                                           "CorlithVavuzizFunctionProfileRenderer", "CorlithVavuzizFunctionProfileRenderer2",
                                           "CorlithVavuzizFlatFunctions", "CorlithVavuzizFlatFunctions2", "TimeRangeParser",
                                           "LatencyBreakdown", "TLBWalkScore", "CacheSharing", "CompareDrilldownFlat",
                                           "CompareDrilldownCallStacks", "CompareFlatTable",
                                           "SourceCodeAttribution", "DisassemblyRenderer"}));
  for (const auto& n : names) {
    auto r = registry_->NewRenderer(n);
    ASSERT_TRUE(r.ok()) << n;
  }
}

TEST_F(RegistryTest, NamesAndVersionsOfTheRenderers) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"CSV", "CSV", "1.0"},
      {"ZORSKCSV", "ZORSKCSV", "1.0"},
      {"Log", "Log", "0.2"},
      {"DummyRenderer", "DummyRenderer", "0.1.0"},
      {"ProcessesAndThreadsParser", "ProcessesAndThreadsParser", "0.1.0"},
      {"TargetInfoRenderer", "TargetInfoRenderer", "0.2"},
      {"OstrelCsvAverage", "OstrelCsvAverage", "1.0"},
      {"SQL", "SQLRenderer", "1.0"},
      {"CrVavuzizRenderer", "CrVavuzizRenderer", "1.0"},
      {"CorlithVavuzizSymbols", "CorlithVavuzizSymbols", "1.0.0"},
  };
  for (const auto& [reg, name, version] : cases) {
    auto r = registry_->NewRenderer(reg);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Name(), name);
    EXPECT_EQ((*r)->Version(), version);
    EXPECT_TRUE((*r)->GetInputSpec().Ports.empty());
  }
}

TEST(SqlQuoting, QuotesAndDoubledQuotes) {
  EXPECT_EQ(sqlQuoteString("it's"), "'it''s'");
  EXPECT_EQ(sqlQuoteString(""), "''");
  EXPECT_EQ(sqlDoubleQuoteString("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(sqlDoubleQuoteString("x'y"), "\"x'y\"");
}

class CSVTest : public testing::RenderFixture {};

TEST_F(CSVTest, TwoRunsTwoTablesEachWithItsRun) {
  auto r1 = MakeRun({{kFunctionsPath, "file", "1.0", FunctionsCSV()}});
  auto r2 = MakeRun({{kFunctionsPath, "file", "1.0", "a,b\n7,8\n"}});
  auto s = StartOK({r1, r2}, "CSV", std::string(R"({"component":")") + kFunctionsPath + "\"}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"flat_table", "flat_table:1.0", r1.Value, "ready"},
                                {"flat_table_1", "flat_table:1.0", r2.Value, "ready"}}));
  EXPECT_EQ(Query(*s, "SELECT symbol, \"Cycles\", \"Instructions\" FROM flat_table ORDER BY \"Cycles\""),
            (Table{{"main", "100", "1"}, {"we\"ird", "200", "2"}, {"leaf", "300", "3"}}));
  EXPECT_EQ(Query(*s, "SELECT a, b FROM flat_table_1"), (Table{{"7", "8"}}));
}

TEST_F(CSVTest, CallPathFilesOfTheAnalyserKeepTheirRowsAndTypes) {
  const Table columns = {{"Cycles (Total)", "DOUBLE"}, {"Cycles (Self)", "DOUBLE"}, {"uid", "VARCHAR"},
                         {"image", "VARCHAR"},         {"symbol", "VARCHAR"},       {"inlined from", "VARCHAR"},
                         {"depth", "BIGINT"},          {"node id", "BIGINT"},       {"parent node id", "BIGINT"}};
  for (bool by_core : {true, false}) {
    SCOPED_TRACE(by_core ? "grouped by core" : "ungrouped");
    const std::string text = CallPathCSV(by_core);
    ASSERT_EQ(text.find("Core: 3\n") != std::string::npos, by_core) << text;
    auto run = MakeRun({{kCallPathsPath, "cr-collect", "1.0", text}});
    auto s = StartOK({run}, "CSV", std::string(R"({"component":")") + kCallPathsPath + "\"}");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Describe(*s, "flat_table"), columns);
    Table expected = {{"10", "main", "1"}, {"7", " \xE2\x94\x94 we\"ird", "2"}};
    expected.push_back({"5", " \xE2\x94\x82  \xE2\x94\x94 leaf", "3"});
    if (by_core) {
      expected[2][1] = "    \xE2\x94\x94 leaf";
      expected.push_back({"4", "main", "4"});
      expected.push_back({"2", " \xE2\x94\x94 leaf", "5"});
    }
    auto got = Query(*s, "SELECT CAST(\"Cycles (Total)\" AS BIGINT), symbol, \"node id\" FROM flat_table ORDER BY \"node id\"");
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i][0], expected[i][0]);
      EXPECT_TRUE(got[i][1].ends_with(expected[i][1].substr(expected[i][1].rfind(' ') + 1))) << got[i][1];
      EXPECT_EQ(got[i][2], expected[i][2]);
    }
    EXPECT_EQ(Query(*s, "SELECT count(*) FROM flat_table WHERE symbol IS NULL OR uid LIKE 'Core:%'"), (Table{{"0"}}));
    storage_.CloseAllRenderSessions();
  }
}

TEST_F(CSVTest, CallPathFileWithEmptyAndQuotedCells) {
  const std::string text =
      "\"Cycles (Total)\",\"Cycles (Self)\",\"uid\",\"image\",\"symbol\",\"inlined from\",\"depth\",\"node id\","
      "\"parent node id\"\n"
      "Process ID: 7\n"
      "5,\"\",0x1,\"lib,a.so\",\"we\"\"ird\",,0,1,\n"
      "Thread UID: 9\n"
      ",2,0x2,libb.so,\"multi\nline\",\"outer\",1,2,1\n";
  auto run = MakeRun({{kCallPathsPath, "cr-collect", "1.0", text}});
  auto s = StartOK({run}, "CSV", std::string(R"({"component":")") + kCallPathsPath + "\"}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT * FROM flat_table ORDER BY \"node id\""),
            (Table{{"5.0", "NULL", "0x1", "lib,a.so", "we\"ird", "NULL", "0", "1", "NULL"},
                   {"NULL", "2.0", "0x2", "libb.so", "multi\nline", "outer", "1", "2", "1"}}));
}

TEST_F(CSVTest, PendingComponentMakesTheRendererPending) {
  auto run = MakeRun({{kFunctionsPath, "file", "1.0", "", true}});
  auto s = Start({run}, {{"CSV", std::nullopt, std::string(R"({"component":")") + kFunctionsPath + "\"}"},
                         {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_TRUE(errors::Is(s.Statuses[0], cdf::ComponentPendingTransfer())) << errors::TextOf(s.Statuses[0]);
  ASSERT_NE(s.Session, nullptr);
  EXPECT_EQ(Entries(*s.Session), (Table{{"flat_table", "flat_table:1.0", run.Value, "pending"},
                                        {"custom_table", "custom_table:0.1.0", run.Value, "ready"}}));
}

TEST_F(CSVTest, ConfigurationAndMissingComponent) {
  auto run = MakeRun({});
  auto bad = Start({run}, {{"CSV", std::nullopt, R"({"component":5})"}});
  EXPECT_TRUE(StatusText(bad).starts_with("failed to configure renderer 'CSV': failed to parse config '{\"component\":5}': "))
      << StatusText(bad);
  auto missing = Start({run}, {{"CSV", std::nullopt, R"({"component":"x/y.csv"})"}});
  EXPECT_EQ(StatusText(missing), "failed to initialize renderer 'CSV': component not found: \"x/y.csv\"");
}

class ZORSKTest : public testing::RenderFixture {};

TEST_F(ZORSKTest, ColumnsStateTheirUnits) {
  struct Case {
    std::string path;
    std::string content;
    bool compressed;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"tool/zorsk/0/latency.csv",
       "Latency,LATENCY2,Peak BW,BWX,bw,% of Peak Theoretical BW,Lower Bound,Upper Bound,Optimum Datasize,Datasize "
       "Used,User override,BW per BW\n1,2,3,4,5,6,7,8,9,10,11,12\n",
       false,
       {"Latency [ns]", "LATENCY2", "Peak bandwidth", "BWX", "bw", "% of Peak Theoretical", "Lower bound [bytes]",
        "Upper bound [bytes]", "Optimum data size [bytes]", "Data size used [bytes]", "User override [bytes]",
        "bandwidth per bandwidth"}},
      {"tool/zorsk/0/idle-latency.csv.zst", "node,node1,node2 [us]\n0,1,2\n", true,
       {"column0", "node1 [ns]", "node2 [us]"}},
      {"tool/zorsk/0/cross-numa-bandwidth.csv", "from,node0,node1\n0,1.5,2.5\n", false,
       {"column0", "node0 [GB/s]", "node1 [GB/s]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = MakeRun({{c.path, "file", "1.0", c.compressed ? testing::Zstd(c.content) : c.content}});
    auto s = StartOK({run}, "ZORSKCSV", R"({"component":")" + c.path + "\"}");
    ASSERT_NE(s, nullptr);
    std::vector<std::string> got;
    for (const auto& r : Describe(*s, "flat_table")) got.push_back(r[0]);
    EXPECT_EQ(got, c.columns);
    storage_.CloseAllRenderSessions();
  }
  // "LATENCY" alone is in the table too.
  EXPECT_EQ(zorskColumnName("x.csv", 0, "LATENCY"), "Latency [ns]");
}

TEST_F(ZORSKTest, OnlyChangedColumnsAreRenamed) {
  // The session database logs its statements when it opens at debug level.
  const auto level = logging::ProcessLogger()->GetLevel();
  logging::ProcessLogger()->SetLevel(logging::Level::Debug);
  auto run = MakeRun({{"tool/zorsk/0/peak.csv", "file", "1.0", "Latency,BWX,bw,Peak BW\n1,2,3,4\n"}});
  auto s = StartOK({run}, "ZORSKCSV", R"({"component":"tool/zorsk/0/peak.csv"})");
  logging::ProcessLogger()->SetLevel(level);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> renames;
  for (const auto& e : testing::ProcessLog().Entries()) {
    auto q = e.data.find("query");
    if (q != e.data.end() && q->second.is_string() && q->second.get<std::string>().starts_with("ALTER TABLE"))
      renames.push_back(q->second.get<std::string>());
  }
  EXPECT_EQ(renames, (std::vector<std::string>{
                         R"(ALTER TABLE "flat_table" RENAME COLUMN "Latency" TO "Latency [ns]")",
                         R"(ALTER TABLE "flat_table" RENAME COLUMN "Peak BW" TO "Peak bandwidth")"}));
}

TEST_F(ZORSKTest, OutputPortDescribesTheUnits) {
  ZORSKCSVRenderer r;
  auto out = r.GetOutputSpec();
  ASSERT_EQ(out.Ports.size(), 1u);
  EXPECT_EQ(out.Ports[0].ComponentType, (cdf::ComponentType{"flat_table", "1.0"}));
  EXPECT_EQ(out.Ports[0].Cardinality, render::CardinalityPerRun);
  EXPECT_TRUE(out.Ports[0].Description.starts_with("ZORSK measurements with explicit units"));
}

class ImportTest : public testing::RenderFixture {};

TEST_F(ImportTest, VarcharDoubleTypesInFileOrder) {
  auto run = MakeRun({{kFunctionsPath, "file", "1.0", FunctionsCSV()}});
  auto s = StartOK({run}, "CSV", std::string(R"({"component":")") + kFunctionsPath + "\"}");
  ASSERT_NE(s, nullptr);
  const std::string path = RunPath(run) + "/" + kFunctionsPath;
  ASSERT_EQ(ReadVarcharDoubleCSVIntoDB(path, {"uid", "image", "symbol", "inlined from"}, *s->Database(), "typed"),
            nullptr);
  EXPECT_EQ(Describe(*s, "typed"), (Table{{"Cycles", "DOUBLE"},
                                          {"Instructions", "DOUBLE"},
                                          {"uid", "VARCHAR"},
                                          {"image", "VARCHAR"},
                                          {"symbol", "VARCHAR"},
                                          {"inlined from", "VARCHAR"}}));
  EXPECT_EQ(Query(*s, "SELECT symbol FROM typed ORDER BY \"Cycles\""), (Table{{"main"}, {"we\"ird"}, {"leaf"}}));
  // The table must not exist yet.
  EXPECT_NE(ReadVarcharDoubleCSVIntoDB(path, {"uid"}, *s->Database(), "typed"), nullptr);
}

TEST_F(ImportTest, JSONImportReplacesTheTable) {
  auto run = MakeRun({{"a.json", "file", "1.0", R"([{"x":1},{"x":2}])"}, {"b.json", "file", "1.0", R"([{"y":"z"}])"}});
  auto s = StartOK({run}, "CSV", R"({"component":"a.json"})");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ReadJSONAutoWithLargeObjectSize(RunPath(run) + "/a.json", *s->Database(), "scratch"), nullptr);
  EXPECT_EQ(Query(*s, "SELECT x FROM scratch ORDER BY x"), (Table{{"1"}, {"2"}}));
  ASSERT_EQ(ReadJSONAutoWithLargeObjectSize(RunPath(run) + "/b.json", *s->Database(), "scratch"), nullptr);
  EXPECT_EQ(Query(*s, "SELECT * FROM scratch"), (Table{{"z"}}));
  EXPECT_EQ(Describe(*s, "scratch"), (Table{{"y", "VARCHAR"}}));
}

}  // namespace
}  // namespace lumetra::renderimpls
