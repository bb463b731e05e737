// The flat-function renderers and the metric processors over real runs:
// the analyser's flat function table, its symbols, the target's CPU table
// and the profiling state, rendered through a session.
#include <gtest/gtest.h>

#include "quarv-engine/renderimpls/profile_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// f (uid 1) and g (uid 2) in libf.so, a second g (uid 3) the symbols do not
// know, and a function without uid.
const std::string kCSV =
    "Ticks,Ticks Percent,Stalls,uid,image,symbol,inlined from\n"
    "6,60,1,1,libf.so,f,\n"
    "3,30,,2,libf.so,g,\n"
    "1,10,2,3,libf.so,g,\n"
    "5,50,4,unknown,[unknown],h,\n";
const std::string kSymbols = "[" + testing::Symbol(1, "f", 7, "libf.so") + "," + testing::Symbol(2, "g", 7, "libf.so") + "]";

// Builds the input files of one run. The symbols stay kSymbols whatever CSV is passed, so a custom
// table must use uid 1 or 2 for a row to be linked to a symbol. The default stop value gives the
// 2500 ms on which the expected CPU times rest.
std::vector<File> FlatRun(const std::string& csv = kCSV, bool state = true, int64_t stop = 2500000000) {
  std::vector<File> files = testing::TargetInfo();
  files.push_back(testing::FlatCSV(csv));
  files.push_back(testing::SymbolsJSON(kSymbols));
  // Leaving the state out serves two kinds of test: those that check what happens without it, and
  // those that push a state file of their own, which would otherwise be a second one in the same
  // run.
  if (state) files.push_back(testing::StateXML(stop));
  return files;
}

class FlatFunctionsTest : public testing::ProfileFixture {};

// One run without extra configuration: checks the table's shape, its values, the measurement
// catalogue, the display order and the manifest entries in turn.
TEST_F(FlatFunctionsTest, Version2LinksSymbolsAndRegistersMeasurements) {
  auto run = MakeRun(FlatRun());
  auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2", "");
  // A fatal assertion, because the next line dereferences the session, which a failed start need
  // not provide.
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  // The whole description is compared, so a renamed, added, moved or retyped column fails here.
  // The DOUBLE type is also why the whole-number CSV cells read back as "6.0" rather than "6"
  // below.
  EXPECT_EQ(Describe(session, "drilldown"), (Table{{"call_tree_id", "INTEGER"},
                                                   {"call_tree_parent_id", "INTEGER"},
                                                   {"node_type", "VARCHAR"},
                                                   {"measurement_value", "DOUBLE"},
                                                   {"symbol_id", "INTEGER"},
                                                   {"measurement_id", "INTEGER"}}));
  // The empty Stalls cell of g has no row; the unknown uid 3 ranks after the
  // g the symbols know; "unknown" keeps its values with no symbol.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.symbol_id, m.name, d.measurement_value FROM drilldown d "
                           "JOIN drilldown_measurements m USING (measurement_id) ORDER BY m.name, d.call_tree_id"),
            (Table{{"1", "1", "Stalls (self)", "1.0"},
                   {"3", "NULL", "Stalls (self)", "2.0"},
                   {"4", "NULL", "Stalls (self)", "4.0"},
                   {"1", "1", "Ticks (self)", "6.0"},
                   {"2", "2", "Ticks (self)", "3.0"},
                   {"3", "NULL", "Ticks (self)", "1.0"},
                   {"4", "NULL", "Ticks (self)", "5.0"},
                   {"1", "1", "Ticks Percent (self)", "60.0"},
                   {"2", "2", "Ticks Percent (self)", "30.0"},
                   {"3", "NULL", "Ticks Percent (self)", "10.0"},
                   {"4", "NULL", "Ticks Percent (self)", "50.0"}}));
  // The unit is derived from the column name: "Ticks Percent" gets percent, while the other two
  // get an empty string and not NULL.
  EXPECT_EQ(Query(session, "SELECT name, units FROM drilldown_measurements ORDER BY name"),
            (Table{{"Stalls (self)", ""}, {"Ticks (self)", ""}, {"Ticks Percent (self)", "percent"}}));
  // One order row for each of the three metric columns; the columns uid, image, symbol and inlined
  // from are not measurements.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM measurement_order"), (Table{{"3"}}));
  // The inner join on symbols drops rows whose symbol_id is NULL. So g sums to 3 and not 4, as the
  // tick of uid 3 stays out, and the 5 ticks of the row without uid appear under no name.
  EXPECT_EQ(Query(session, "SELECT s.name, sum(d.measurement_value) FROM drilldown d JOIN symbols s USING (symbol_id) "
                           "JOIN drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self)' GROUP BY s.name "
                           "ORDER BY s.name"),
            (Table{{"f", "6.0"}, {"g", "3.0"}}));
  // The first two cells of an entry are joined as "name=type:version", so one search checks the
  // table name, its component type and its version together.
  const Table entries = Entries(session);
  std::vector<std::string> types;
  for (const auto& e : entries) types.push_back(e[0] + "=" + e[1]);
  // The order table carries a version of its own, 1.0, while the drilldown carries that of the
  // renderer, 0.2.4. Raising the renderer's version therefore means changing the second
  // expectation only.
  EXPECT_NE(std::find(types.begin(), types.end(), "measurement_order=measurement_order:1.0"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "drilldown=drilldown:0.2.4"), types.end());
}

// The ranking of the functions: by symbol, then image, then symbol id, with
// missing names last; two functions of the same key share their id, and a
// function without any value has no rows and takes no id. The table keeps
// its rows by metric name, then function.
TEST_F(FlatFunctionsTest, Version2RanksFunctionsAndOrdersRows) {
  std::vector<File> files = testing::TargetInfo();
  // Expected ranks: b in liba.so is 1, b in libz.so is 2, both h rows are 3 and the nameless uid 7
  // is 4. The row of a would sort first but has no values, so numbering starts at b. The h rows
  // keep Ticks 5 and 7 as two rows and are not summed to 12.
  files.push_back(testing::FlatCSV("Ticks,Stalls,uid,image,symbol,inlined from\n"
                                   "2,2,5,libz.so,b,\n"
                                   ",,9,liba.so,a,\n"
                                   "5,4,unknown,[unknown],h,\n"
                                   "1.5,,7,,,\n"
                                   "4,8,6,liba.so,b,\n"
                                   "7,,unknown,[unknown],h,\n"));
  // Symbol 9 is listed, so the absence of a from the results comes from its empty cells and not
  // from a missing symbol. Uid 7 is not listed, so its row is expected with a NULL symbol_id.
  files.push_back(testing::SymbolsJSON("[" + testing::Symbol(5, "b", 8, "libz.so") + "," +
                                       testing::Symbol(6, "b", 9, "liba.so") + "," +
                                       testing::Symbol(9, "a", 9, "liba.so") + "]"));
  files.push_back(testing::StateXML(2500000000));
  auto run = MakeRun(files);
  auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2", "");
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  // The value is the third sort key because call_tree_id 3 has two Ticks rows; without it their
  // order in the result would be undefined.
  EXPECT_EQ(Query(session, "SELECT m.name, d.call_tree_id, d.symbol_id, d.measurement_value FROM drilldown d JOIN "
                           "drilldown_measurements m USING (measurement_id) ORDER BY m.name, d.call_tree_id, "
                           "d.measurement_value"),
            (Table{{"Stalls (self)", "1", "6", "8.0"},
                   {"Stalls (self)", "2", "5", "2.0"},
                   {"Stalls (self)", "3", "NULL", "4.0"},
                   {"Ticks (self)", "1", "6", "4.0"},
                   {"Ticks (self)", "2", "5", "2.0"},
                   {"Ticks (self)", "3", "NULL", "5.0"},
                   {"Ticks (self)", "3", "NULL", "7.0"},
                   {"Ticks (self)", "4", "NULL", "1.5"}}));
  // Sorting by rowid reads the rows as they were stored, which the query above hides behind its
  // own sort. The parent is NULL throughout, since a flat profile has no callers to point to.
  EXPECT_EQ(Query(session, "SELECT m.name, d.call_tree_id, d.call_tree_parent_id, d.node_type FROM drilldown d JOIN "
                           "drilldown_measurements m USING (measurement_id) ORDER BY d.rowid"),
            (Table{{"Stalls (self)", "1", "NULL", "function"},
                   {"Stalls (self)", "2", "NULL", "function"},
                   {"Stalls (self)", "3", "NULL", "function"},
                   {"Ticks (self)", "1", "NULL", "function"},
                   {"Ticks (self)", "2", "NULL", "function"},
                   {"Ticks (self)", "3", "NULL", "function"},
                   {"Ticks (self)", "3", "NULL", "function"},
                   {"Ticks (self)", "4", "NULL", "function"}}));
}

TEST_F(FlatFunctionsTest, Version2TwoRunsWithDifferentColumns) {
  auto a = MakeRun(FlatRun());
  // The second run shares only Ticks with the first and adds Other, so the catalogue has to hold
  // the union of both column sets.
  auto b = MakeRun(FlatRun("Ticks,Other,uid,image,symbol,inlined from\n2,7,1,libf.so,f,\n"));
  auto s = StartProfile({a, b}, "CorlithVavuzizFlatFunctions2", "");
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  // Three names from the first run and two from the second give four measurements, because Ticks
  // is registered once for both.
  EXPECT_EQ(Query(session, "SELECT name FROM drilldown_measurements ORDER BY name"),
            (Table{{"Other (self)"}, {"Stalls (self)"}, {"Ticks (self)"}, {"Ticks Percent (self)"}}));
  // Each name is one measurement whose references name both drilldowns.
  EXPECT_EQ(Query(session, "SELECT m.name, list(DISTINCT r.table_name ORDER BY r.table_name)::VARCHAR FROM ref_measurements m "
                           "JOIN ref_measurement_column_refs r USING (measurement_id) WHERE m.name LIKE '% (self)' "
                           "GROUP BY m.name ORDER BY m.name"),
            (Table{{"Other (self)", "[drilldown, drilldown_1]"},
                   {"Stalls (self)", "[drilldown, drilldown_1]"},
                   {"Ticks (self)", "[drilldown, drilldown_1]"},
                   {"Ticks Percent (self)", "[drilldown, drilldown_1]"}}));
  // Compares the id of Ticks in both drilldowns. Each side must yield a single value: the second
  // run has one Ticks row, while the first has four rows with the same id and needs DISTINCT.
  EXPECT_EQ(Query(session, "SELECT (SELECT measurement_id FROM drilldown_1 d JOIN drilldown_measurements m USING (measurement_id) "
                           "WHERE m.name = 'Ticks (self)') = (SELECT DISTINCT measurement_id FROM drilldown d JOIN "
                           "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self)')"),
            (Table{{"true"}}));
}

// The tables are named explicitly through data_source, so the number of tables on a port can
// differ from the number of runs. In each case one port falls short and the error has to name that
// port.
TEST_F(FlatFunctionsTest, Version2InputFailures) {
  struct Case {
    std::string name;
    int runs;
    std::string tables;
    std::string want;
  };
  // Both cases pass this single CPU table although they start two or three runs, and still expect
  // the complaint about symbols or images. The expectations thus also fix which input is reported.
  const std::string cpus = R"j("target_info_cpus":[{"name":"target_info_cpus"}])j";
  for (const Case& c : std::vector<Case>{
           {"symbols of two runs for three", 3,
            R"j("symbols":[{"name":"symbols"},{"name":"symbols_1"}],"images":[{"name":"images"},{"name":"images_1"},{"name":"images_2"}],)j" + cpus,
            "missing required input 'symbols' for CorlithVavuzizFlatFunctions2 renderer"},
           {"images of one run for two", 2,
            R"j("symbols":[{"name":"symbols"},{"name":"symbols_1"}],"images":[{"name":"images"}],)j" + cpus,
            "missing required input 'images' for CorlithVavuzizFlatFunctions2 renderer"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<run::RunID> runs;
    for (int i = 0; i < c.runs; ++i) runs.push_back(MakeRun(FlatRun()));
    auto s = StartProfile(runs, "CorlithVavuzizFlatFunctions2", "", R"j("data_source":{"tables":{)j" + c.tables + "}}");
    EXPECT_EQ(ProfileStatus(s), c.want);
  }
  // Without the port the session refuses the renderer.
  auto s = StartProfile({MakeRun(FlatRun())}, "CorlithVavuzizFlatFunctions2", "", testing::ProfileInputs(1, false));
  // Matched as a substring, since this message comes from the session and may have other text
  // around it; the full status is printed on failure.
  EXPECT_NE(ProfileStatus(s).find("required input 'target_info_cpus' not provided"), std::string::npos) << ProfileStatus(s);
}

TEST_F(FlatFunctionsTest, PercentageAndCPUTimeProcessors) {
  auto a = MakeRun(FlatRun());
  // The second run has its own total and its own duration, so a total or a time taken from the
  // wrong run would show in the expected values.
  auto b = MakeRun(FlatRun("Ticks,Ticks Percent,Stalls,uid,image,symbol,inlined from\n2,100,1,1,libf.so,f,\n", true, 1000000000));
  // For the first run the percentage of f is 6 / 15 * 100 = 40 and that of g is 3 / 15 * 100 = 20.
  // The upper-case HIGHER is accepted, and "middle" is accepted for cpu-time although the
  // percentage type refuses it in the failure test.
  const std::string metrics =
      R"j("compute-metrics":[{"type":"percentage","total-from":"Ticks (self)","columns":["Ticks (self)","Stalls (self)"],"relative-order-priority":"HIGHER"},)j"
      R"j({"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"],"relative-order-priority":"middle"}])j";
  auto s = StartProfile({a, b}, "CorlithVavuzizFlatFunctions2", metrics);
  ASSERT_EQ(ProfileStatus(s), "");
  auto& session = *s.Session;
  // Run a: total 15 (the percent-units column of a similar name does not
  // count), 2500 ms; run b: total 2, 1000 ms.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.symbol_id, round(d.measurement_value, 3) FROM drilldown d JOIN "
                           "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self) - percentage' ORDER BY 1"),
            (Table{{"1", "1", "40.0"}, {"2", "2", "20.0"}, {"3", "NULL", "6.667"}, {"4", "NULL", "33.333"}}));
  // 2 of 2 ticks is 100 percent. A total taken over both runs would give 2 / 17, about 11.8, so
  // this pins the total to the run.
  EXPECT_EQ(Query(session, "SELECT d.measurement_value FROM drilldown_1 d JOIN drilldown_measurements m USING (measurement_id) "
                           "WHERE m.name = 'Ticks (self) - percentage'"),
            (Table{{"100.0"}}));
  // CPU time is the share of the total times the run's duration: 6 / 15 * 2500 = 1000 and 5 / 15 *
  // 2500 = 833.33. Unlike the percentage rows, these have a NULL symbol_id even for f and g, whose
  // uids are known.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.symbol_id, d.node_type, d.measurement_value FROM drilldown d JOIN "
                           "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Ticks (self) - CPU Time' ORDER BY 1"),
            (Table{{"1", "NULL", "function", "1000.0"},
                   {"2", "NULL", "function", "500.0"},
                   {"3", "NULL", "function", "166.66666666666666"},
                   {"4", "NULL", "function", "833.3333333333334"}}));
  // 2 / 2 * 1000 ms; with the duration of the first run this would be 2500.
  EXPECT_EQ(Query(session, "SELECT d.measurement_value FROM drilldown_1 d JOIN drilldown_measurements m USING (measurement_id) "
                           "WHERE m.name = 'Ticks (self) - CPU Time'"),
            (Table{{"1000.0"}}));
  // Two rows for two configured columns, although two runs were computed: a derived measurement is
  // registered once and shared.
  EXPECT_EQ(Query(session, "SELECT units, identifier LIKE '%.percent' FROM drilldown_measurements WHERE name LIKE '% - percentage' "
                           "ORDER BY name"),
            (Table{{"percent", "true"}, {"percent", "true"}}));
  // One id per derived measurement, each percentage once in the order,
  // directly before its base; CPU time is not ordered.
  auto order = Query(session, "SELECT m.name FROM measurement_order o JOIN drilldown_measurements m USING (measurement_id) "
                              "ORDER BY o.order_index");
  std::vector<std::string> names;
  for (auto& r : order) names.push_back(r[0]);
  // Gives the position of a name, or the list's size if it is absent. A missing percentage
  // therefore cannot meet the checks below, because size + 1 is beyond any position.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Three base measurements and two percentages. A percentage added once per run would make it
  // seven.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(at("Ticks (self) - percentage") + 1, at("Ticks (self)"));
  EXPECT_EQ(at("Stalls (self) - percentage") + 1, at("Stalls (self)"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Ticks (self) - CPU Time"), 0);
}

// An empty want means that the start must succeed; otherwise the whole status text has to match.
TEST_F(FlatFunctionsTest, ProcessorConfigurationAndComputeFailures) {
  struct Case {
    std::string name;
    std::string metrics;
    bool state;
    std::string want;
  };
  // The metric type is matched with its case, so "Percentage" is refused, while the priority
  // "Lower" is accepted. An unknown total is an error unless the metric is optional, and missing
  // state matters only to cpu-time.
  for (const Case& c : std::vector<Case>{
           {"capital type", R"j([{"type":"Percentage","total-from":"Ticks (self)","columns":[]}])j", true,
            "invalid compute metric type supplied"},
           {"middle", R"j([{"type":"percentage","total-from":"Ticks (self)","columns":[],"relative-order-priority":"middle"}])j",
            true, "invalid relative-order-priority 'middle'"},
           {"Lower", R"j([{"type":"percentage","total-from":"Ticks (self)","columns":[],"relative-order-priority":"Lower"}])j",
            true, ""},
           {"missing total", R"j([{"type":"percentage","total-from":"Nope","columns":["Ticks (self)"]}])j", true,
            "total_from metric name invalid: Nope"},
           {"optional missing total", R"j([{"optional":true,"type":"percentage","total-from":"Nope","columns":["Ticks (self)"]}])j",
            true, ""},
           {"missing column", R"j([{"type":"percentage","total-from":"Ticks (self)","columns":["It's"]}])j", true,
            "metric name invalid: It's"},
           {"no state, no cpu time", R"j([{"type":"percentage","total-from":"Ticks (self)","columns":[]}])j", false, ""},
           {"no state", R"j([{"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"]}])j", false,
            "no profiling state data available"},
       }) {
    SCOPED_TRACE(c.name);
    auto run = MakeRun(FlatRun(kCSV, c.state));
    auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2", R"j("compute-metrics":)j" + c.metrics);
    EXPECT_EQ(ProfileStatus(s), c.want);
    // The cases that succeed either list no columns or skip an optional metric, so none of them
    // may leave a percentage measurement behind.
    if (c.want.empty() && s.Session) {
      EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM drilldown_measurements WHERE name LIKE '%percentage'"), (Table{{"0"}}));
    }
  }
}

TEST_F(FlatFunctionsTest, ZeroTotalsAndOtherTimeUnits) {
  // Both functions have 0 ticks, so the total that the processors divide by is 0.
  const std::string zero = "Ticks,uid,image,symbol,inlined from\n0,1,libf.so,f,\n0,2,libf.so,g,\n";
  {
    auto run = MakeRun(FlatRun(zero));
    auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2",
                          R"j("compute-metrics":[{"type":"percentage","total-from":"Ticks (self)","columns":["Ticks (self)"]},)j"
                          R"j({"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"]}])j");
    ASSERT_EQ(ProfileStatus(s), "");
    // count(*) counts rows and count(value) only those that are not NULL. The result 2 and 0 shows
    // that a zero total keeps one row per function with a NULL value, rather than failing or
    // dropping the rows.
    EXPECT_EQ(Query(*s.Session, "SELECT m.name, count(*), count(d.measurement_value) FROM drilldown d JOIN drilldown_measurements m "
                                "USING (measurement_id) WHERE m.name LIKE 'Ticks (self) - %' GROUP BY m.name ORDER BY 1"),
              (Table{{"Ticks (self) - CPU Time", "2", "0"}, {"Ticks (self) - percentage", "2", "0"}}));
  }
  // The default state is left out so that the one in microseconds is the only state of the run.
  auto files = FlatRun(kCSV, false);
  files.push_back(testing::StateXML(5, "microseconds"));
  auto run = MakeRun(files);
  auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2",
                        R"j("compute-metrics":[{"type":"cpu-time","total-from":"Ticks (self)","columns":["Ticks (self)"]}])j");
  EXPECT_EQ(ProfileStatus(s), "unable to convert time unit to ms: unsupported time unit microseconds");
}

TEST_F(FlatFunctionsTest, Version2MetricNamesWithBlanksAndQuotes) {
  // The quoted header decodes to we "ird", and the second name holds an apostrophe, so both SQL
  // quote characters pass through the renderer and the processor. The percentage is 1 / 2 * 100 =
  // 50.
  auto run = MakeRun(FlatRun("\"we \"\"ird\"\"\",it's,uid,image,symbol,inlined from\n1,2,1,libf.so,f,\n"));
  auto s = StartProfile({run}, "CorlithVavuzizFlatFunctions2",
                        R"j("compute-metrics":[{"type":"percentage","total-from":"it's (self)","columns":["we \"ird\" (self)"]}])j");
  ASSERT_EQ(ProfileStatus(s), "");
  EXPECT_EQ(Query(*s.Session, "SELECT m.name, d.measurement_value FROM drilldown d JOIN drilldown_measurements m USING "
                              "(measurement_id) ORDER BY m.name"),
            (Table{{"it's (self)", "2.0"}, {"we \"ird\" (self)", "1.0"}, {"we \"ird\" (self) - percentage", "50.0"}}));
}

TEST_F(FlatFunctionsTest, Version1ListsAndMeasurements) {
  // The column "cache percent" ends in a lower-case word and is empty for g, which serves the
  // checks on units and on gaps in the list.
  const std::string csv = "Ticks,Cycles Percent,cache percent,we \"ird\",uid,image,symbol,inlined from\n"
                          "6,60,1,2,1,libf.so,f,\n3,30,,4,2,libf.so,g,\n";
  auto a = MakeRun(FlatRun(csv));
  auto b = MakeRun(FlatRun(csv));
  auto s = StartOK({a, b}, "CorlithVavuzizFlatFunctions", "{}");
  ASSERT_NE(s, nullptr);
  // Reads the table of the second run. The empty cell of g stays as NULL in third place; dropping
  // it would shift 4.0 under the name of another measurement.
  EXPECT_EQ(Query(*s, "SELECT parent_index, node_type, label, measurements::VARCHAR FROM drilldown_1 ORDER BY label"),
            (Table{{"-1", "function", "f", "[6.0, 60.0, 1.0, 2.0]"}, {"-1", "function", "g", "[3.0, 30.0, NULL, 4.0]"}}));
  // List positions have meaning only through the order of this table, so it is read without a sort
  // and expected in column order. Only the capitalised "Percent" yields a unit.
  EXPECT_EQ(Query(*s, "SELECT name, units FROM drilldown_measurements"),
            (Table{{"Ticks", ""}, {"Cycles Percent", "percent"}, {"cache percent", ""}, {"we \"ird\"", ""}}));
  // Two runs share one measurements table, which is possible because their columns are equal.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'drilldown_measurements%'"),
            (Table{{"1"}}));

  // This run lacks three of the columns, so the shared table could not describe its lists; the
  // start must fail and name both runs.
  auto c = MakeRun(FlatRun("Ticks,uid,image,symbol,inlined from\n1,1,libf.so,f,\n"));
  auto f = Start({a, c}, {{"CorlithVavuzizFlatFunctions", std::nullopt, "{}"}});
  EXPECT_EQ(testing::WithoutPrefix(StatusText(f)), "measurement columns of run " + c.Value + " differ from those of run " + a.Value);
}

}  // namespace
}  // namespace lumetra::renderimpls
