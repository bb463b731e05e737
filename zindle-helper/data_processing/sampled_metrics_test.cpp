/*
 * Checks metric evaluation, column naming, number formatting and the files written by an export.
 * The first three groups call the functions directly on small inputs. The export tests run a JSON
 * capture through ProcessZindleEvents and then ExportMetrics into a temporary directory, and
 * compare the files read back. SmallConfig supplies events a, b and c with scale 3 and period
 * 200000000, so one sample stands for 600000000 events.
 */
#include "zindle-helper/data_processing/sampled_metrics.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "zindle-helper/data_processing/metrics_fixtures.h"
#include "zindle-helper/data_processing/sampling_config.h"
#include "zindle-helper/data_processing/test_support.h"

namespace zindle::data_processing {
namespace {

using testing::SmallConfig;

// Separates three reasons for a missing value: a zero divisor, a result out of range and an event
// that has no count. In the first call b is present with count 0, while in the second it is
// absent.
TEST(Evaluate, EstimatesAndAbsentValues) {
  auto config = SmallConfig({{"est", "Estimate", "a", "events"},
                             {"div", "Division", "a / b", "x"},
                             {"neg", "Negation", "-(a - 2 * c) + +1", "x"},
                             {"big", "Big", "a * a * a * a * a * a * a * 1e300", "x"}});
  auto v = Evaluate(config, {{"a", 5}, {"b", 0}, {"c", 1}});
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 3000000000.0);  // 3 x 200000000 x 5
  EXPECT_FALSE(v[1].has_value());  // division by zero
  // a is 3e9 and c is 6e8, so this is -(1.8e9) + 1. It covers unary minus over parentheses as well
  // as unary plus.
  EXPECT_EQ(v[2], -(3e9 - 2 * 6e8) + 1);
  // Seven factors of 3e9 give about 2.2e66, and times 1e300 that is beyond the largest double.
  EXPECT_FALSE(v[3].has_value());  // overflow to infinity
  auto missing = Evaluate(config, {{"a", 5}});
  EXPECT_FALSE(missing[1].has_value());  // b never observed
  EXPECT_FALSE(missing[2].has_value());
}

// Title and unit are converted by separate rules, so the cases mix them: both apply to m2, only
// the title rule to m1 and only the unit rule to m3.
TEST(MakeMetricColumns, PercentConversions) {
  auto config = SmallConfig({{"m1", "Branch Mispredict Ratio", "a", "ratio"},
                             {"m2", "Other Ratio", "a", "Percent of branches"},
                             {"m3", "Share", "a", "PERCENTAGE"},
                             {"m4", "Spelled", "a", "per cent"}});
  auto mc = MakeMetricColumns(config);
  ASSERT_EQ(mc.columns.size(), 5u);
  EXPECT_EQ(mc.columns[0].Name, "Sample Count");
  EXPECT_EQ(mc.columns[0].Units, "sample_counter");
  EXPECT_EQ(mc.columns[1].Name, "Branch Mispredict Percentage");
  EXPECT_EQ(mc.columns[1].Units, "percent");
  EXPECT_EQ(mc.columns[2].Name, "Other Percentage");
  EXPECT_EQ(mc.columns[3].Units, "percent");
  EXPECT_EQ(mc.columns[4].Units, "per cent");
  // Only m1 needs scaling. m2 also ends in " Ratio", but its unit already says percent, so a
  // factor of 100 would be applied twice.
  EXPECT_EQ(mc.scaleToPercent, (std::vector<bool>{true, false, false, false}));
}

// The values sit around the points where the notation changes. For JSON these are 0.00001 against
// 1e-7 at the small end and 1e21 at the large end; for CSV they are 0.0001 against 0.00001, and
// 123456 against 1500000. 0.1 + 0.2 needs 17 digits to read back exactly.
TEST(NumberForms, JsonAndCsv) {
  struct Case {
    double v;
    const char* json;
    const char* csv;
  } cases[] = {
      {1234567.5, "1234567.5", "1.2345675e+06"},
      {1500000, "1500000", "1.5e+06"},
      {5, "5", "5"},
      {0.00001, "0.00001", "1e-05"},
      {0.0001, "0.0001", "0.0001"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e21, "1e+21", "1e+21"},
      {123456, "123456", "123456"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONNumber(c.v), c.json) << c.v;
    EXPECT_EQ(FormatCSVNumber(c.v), c.csv) << c.v;
  }
}

// Event a has 4 samples in f and 1 in "x,y", b has 2 in f, and c does not occur in the capture.
// This gives different ratios for the whole program and for f, plus a column that must stay empty.
TEST(ExportMetrics, TablesRowsAndMetadata) {
  auto config = SmallConfig({{"ratio", "Hit Ratio", "b / a", "ratio"}, {"cnt", "C Events", "c", "events"}});
  auto data = testing::Capture(R"({"sampling": {"pe_file": "app.exe", "samples_generated": 9, "samples_dropped": 2,
    "events": [
      {"type": "a", "samples": [{"count": 4, "symbol": "f"}, {"count": 1, "symbol": "x,y"}],
       "callchains": [{"symbol": "f", "chains": [{"count": 4, "frames": ["f", "main"]}]}]},
      {"type": "b", "samples": [{"count": 2, "symbol": "f"}],
       "callchains": [{"symbol": "f", "chains": [{"count": 2, "frames": ["f", "main"]}]}]}]}})");
  SampleCollection c(SampleCollectionConfig{true});
  // Must run before the export, which reads the call tree, symbols and observed events collected
  // here.
  c.ProcessZindleEvents(&data, config.EventNames(), config.PrimaryEvent);
  testing::TempDir dir;
  // Neither directory level exists yet, so the export has to create both.
  auto out = dir.path() / "nested" / "out";
  c.ExportMetrics(out.string(), config);
  auto read = [&](const std::string& n) {
    std::ifstream in(out / n);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto total = nlohmann::json::parse(read("callpath_total_metrics.json"));
  ASSERT_EQ(total["columns"].size(), 3u);
  EXPECT_EQ(total["columns"][1]["name"], "Hit Percentage");
  EXPECT_EQ(total["rows"][0]["call_frame_id"], 0);  // the root comes first
  EXPECT_EQ(total["rows"][0]["column_data"][0], 5);
  // Scale and period cancel in b / a, leaving 0.4, which the ratio column multiplies by 100.
  EXPECT_EQ(total["rows"][0]["column_data"][1], 40);  // 2/5 as percent
  EXPECT_TRUE(total["rows"][0]["column_data"][2].is_null());  // c never observed
  auto self = nlohmann::json::parse(read("callpath_self_metrics.json"));
  for (const auto& row : self["rows"]) EXPECT_NE(row["call_frame_id"], 0);
  // main has no self samples: observed a and b count 0, so the ratio divides by 0.
  EXPECT_EQ(self["rows"][0]["column_data"].dump(), "[0,null,null]");
  // Checks the raw text, since parsing would hide a change in the indentation.
  EXPECT_NE(read("callpath_self_metrics.json").find("\"column_data\": [\n        0,\n        null,\n        null\n      ]"),
            std::string::npos);
  std::string csv = read("functions-capture-metrics.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "Metrics: Sample Count,Hit Percentage,C Events,uid,image,symbol,inlined from");
  // The row for f: 4 samples of a, 2/4 as percent, and an empty cell for c before the uid.
  EXPECT_NE(csv.find("\n4,50,,"), std::string::npos) << csv;
  // A symbol name with a comma has to be quoted to stay one field. The comma after it leads to the
  // blank "inlined from" cell.
  EXPECT_NE(csv.find(",app.exe,\"x,y\",\n"), std::string::npos) << csv;
  auto meta = nlohmann::json::parse(read("sampling_metadata.json"));
  EXPECT_EQ(meta["driver_interrupts_generated"], 9);
  EXPECT_EQ(meta["driver_interrupts_dropped"], 2);
  EXPECT_EQ(meta["observed_events"].dump(), R"({"a":true,"b":true})");
  EXPECT_EQ(meta["nominal_groups"], 3);
  EXPECT_EQ(meta["version"], 1);
  EXPECT_TRUE(std::filesystem::exists(out / "call_tree.json"));
}

// An empty capture still produces well-formed files: an empty array, a CSV with just its header,
// and a total table holding the root row alone.
TEST(ExportMetrics, NoSymbols) {
  auto config = SmallConfig({{"m", "M", "a", "x"}});
  auto data = testing::Capture(R"({"sampling": {"pe_file": "app.exe", "events": []}})");
  SampleCollection c(SampleCollectionConfig{true});
  c.ProcessZindleEvents(&data, config.EventNames(), config.PrimaryEvent);
  testing::TempDir dir;
  c.ExportMetrics(dir.path().string(), config);
  EXPECT_EQ(dir.read("symbols.json"), "[]\n");
  EXPECT_EQ(dir.read("functions-capture-metrics.csv"), "Metrics: Sample Count,M,uid,image,symbol,inlined from\n");
  auto total = nlohmann::json::parse(dir.read("callpath_total_metrics.json"));
  ASSERT_EQ(total["rows"].size(), 1u);
  EXPECT_TRUE(total["rows"][0]["column_data"][0].is_null());  // the primary event was never observed
  // An empty object, not null, is expected when no event was observed.
  EXPECT_NE(dir.read("sampling_metadata.json").find("\"observed_events\": {},"), std::string::npos);
}

}  // namespace
}  // namespace zindle::data_processing
