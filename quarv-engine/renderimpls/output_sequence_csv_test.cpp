// The CSV renderer over the files that the analyser's output sequence
// writes for the engine: the functions CSV and the call-path CSV of a
// capture, rendered from a real run through a render session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysis/report/engine_export.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/sample_load_options.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/recording_log_sink.h"
#include "quarv-engine/renderimpls/profile_fixture.h"
#include "quarv-engine/renderimpls/reanalysis_fixture.h"
#include "utils/capsift_main.h"

namespace lumetra::renderimpls {
namespace {

namespace fs = std::filesystem;
namespace analysis = corlith::analysis;
namespace report = corlith::analysis::report;
namespace profile = corlith::analysis::profile;
using testing::File;
using testing::Table;

// Supplies the single "Samples" column by handing back the stored counter of a row unchanged. It
// must be paired with rows of at least one value to show a number.
class Values final : public report::report_group_value_provider_t {
 public:
  Values() {
    column_.title = "Samples";
    column_.type = report::column_type_t::sample_counter;
  }
  report::cell_value_t get_value(uint64_t column, std::span<const int64_t>,
                                 std::span<const int64_t> row) const override {
    // A row shorter than the requested column gives an empty cell instead of a read past the end
    // of the span.
    return column < row.size() ? report::cell_value_t(row[column]) : report::cell_value_t();
  }
  uint64_t column_count() const override { return 1; }
  // The index can be ignored because column_count reports a single column.
  const report::column_properties_t& column_properties(uint64_t) const override { return column_; }

 private:
  report::column_properties_t column_;
};

// main (uid 10) calls we"ird (uid 11); 6 samples in main, 4 in we"ird.
class Loader final : public analysis::samples_report_group_t {
 public:
  // Builds the same data on each call and hands ownership to the caller through result. The
  // executor, progress, cancellation and option arguments have no influence.
  void load_sample_data(std::unique_ptr<analysis::samples_data_t>& result, corlith::executor_interface_t&,
                        analysis::sample_load_progress_t&, const corlith::cancellation_predicate_t&,
                        const analysis::sample_load_options_t&) override {
    auto samples = std::make_unique<analysis::samples_data_t>();
    // Equals 6 + 4, the per-function values below. Changing one of them means changing the total,
    // the call-path tree and the percentages and CPU times expected further down.
    samples->totals = {10};
    samples->per_function_values[profile::global_symbol_uid_t{10}] = {6};
    samples->per_function_values[profile::global_symbol_uid_t{11}] = {4};
    samples->has_call_paths = true;
    // The root stands above the first real function: it has no symbol, no samples of its own, and
    // the full 10 as its total.
    auto root = std::make_unique<report::callpath_tree_node_t>(std::vector<int64_t>{0}, std::vector<int64_t>{10});
    report::callpath_tree_node_t& main = root->child(profile::global_symbol_uid_t{10});
    main.self = {6};
    // A total includes the callees: 6 samples in main itself plus 4 in the function it calls.
    main.total = {10};
    report::callpath_tree_node_t& weird = main.child(profile::global_symbol_uid_t{11});
    weird.self = {4};
    weird.total = {4};
    // The tree's nodes stay where they are when the root pointer is moved, so only ownership
    // changes here.
    samples->call_path_roots.emplace(report::call_path_root_key_t{}, std::move(root));
    result = std::move(samples);
  }
};

// Offers one report group, periodic sampling. The group list, the group lookup and the value
// lookup have to agree on it, and the file names the tests read end in that group's name.
class Report final : public analysis::samples_report_t {
 public:
  Report() {
    // The uids must be the ones the loader uses, since they are what links a sample count to a
    // function name.
    report::add_report_symbol(metadata_, profile::global_symbol_uid_t{10}, profile::global_symbol_uid_t::unknown,
                              "libapp.so", "main");
    // The quote inside the name has to be escaped in both CSV and JSON output, so the tests that
    // compare names also cover escaping.
    report::add_report_symbol(metadata_, profile::global_symbol_uid_t{11}, profile::global_symbol_uid_t::unknown,
                              "libapp.so", "we\"ird");
  }
  bool is_empty() const override { return false; }
  // The returned pointer refers to a member, so it is valid as long as the report lives; other
  // keys give null.
  analysis::samples_report_group_t* find_group(uint32_t key) override {
    return key == static_cast<uint32_t>(report::profiling_report_group_t::periodic_sampling) ? &loader_ : nullptr;
  }
  const report::report_profile_metadata_t& profile_metadata() const override { return metadata_; }
  std::set<report::profiling_report_group_t> group_list() const override {
    return {report::profiling_report_group_t::periodic_sampling};
  }
  const report::report_group_value_provider_t* find_group_values(report::profiling_report_group_t group) const override {
    return group == report::profiling_report_group_t::periodic_sampling ? &values_ : nullptr;
  }

 private:
  Loader loader_;
  Values values_;
  report::report_profile_metadata_t metadata_;
};

// Satisfies the executor's need for a monitor factory with default-constructed monitors.
class NullFactory final : public corlith::percent_progress_monitor_factory_t {
 public:
  corlith::percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

// Adds a helper that produces the analyser's output below the fixture's own directory. Three of
// the tests start from its files; the deep chain test writes its export directly instead.
class OutputSequenceCSVTest : public testing::ReanalysisFixture {
 protected:
  // Runs the output sequence over the fake capture; returns the output
  // directory.
  std::string WriteAnalyserOutput() {
    const fs::path capture = dir_.Mkdir("capture.jubrel");
    const analysis::capture_directory_t dir(capture);
    fs::create_directories(dir.database_directory());
    // Both streams are temporaries, so each file is flushed and closed at the end of its
    // statement, before the sequence starts.
    std::ofstream(dir.database_directory() / "executable_paths.xml") << "<executable_paths/>";
    std::ofstream(dir.database_directory() / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
    corlith::options_t options;
    // This is the directory returned to the tests, which read both CSV and JSON files from it.
    options.csv_path = dir_.path() + "/out";
    options.quarv_export = true;
    auto reports = std::make_unique<analysis::generated_reports_t>();
    // The backtrace slot is the one report filled in, so the sample data in the output comes from
    // the fake report above.
    reports->backtrace = std::make_unique<Report>();
    analysis::report_object_t object(
        std::make_unique<analysis::db_generation_result_t>(
            analysis::capture_directory_t(capture), analysis::capture_state_t{},
            std::unordered_map<std::string, corlith::build_id_t>{}, std::unordered_set<std::string>{},
            analysis::processed_images_t{}, std::set<fs::path>{}, true),
        std::move(reports));
    // The order of these locals matters: the executor is given the factory and the scoped sink
    // points at the log, so each must be destroyed before what it uses. Locals are destroyed in
    // reverse order of declaration.
    NullFactory factory;
    corlith::simple_thread_executor_t executor(factory, 1);
    corlith::cancellation_predicate_t cancelled;
    corlith::logging::recording_log_sink_t log;
    const corlith::logging::scoped_log_sink_t sink(&log);
    // Collects the sequence's console text, keeping it out of the test's own output.
    std::ostringstream console;
    corlith::run_capture_output_sequence(object, options, factory, executor, cancelled, console);
    return dir_.path() + "/out";
  }
};

// Loads both files through the CSV renderer in one session. Row counts are compared with the
// files' own line counts, names and values with the fake report.
TEST_F(OutputSequenceCSVTest, FunctionsAndCallPathFilesOfTheAnalyser) {
  const std::string out = WriteAnalyserOutput();
  const std::string functions = run::testing::ReadFile(out + "/functions-capture-periodic_sampling.csv");
  const std::string callpaths = run::testing::ReadFile(out + "/callpaths-capture-periodic_sampling.csv");
  // CSV writes a quote inside a quoted field twice, so we"ird must appear as "we""ird". The whole
  // file is printed if it does not.
  ASSERT_NE(functions.find("\"we\"\"ird\""), std::string::npos) << functions;
  // Counts newlines. With the header taking one line, the data rows are the count minus one: three
  // lines in the functions file mean two rows. This relies on a newline after the last row and
  // none inside a field.
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };

  const std::string fpath = "tool/drevik/0/output/functions-capture-periodic_sampling.csv";
  const std::string cpath = "tool/drevik/0/output/callpaths-capture-periodic_sampling.csv";
  // The two files are stored under different component types, while the renderers below pick them
  // by path.
  auto run = MakeRun({{fpath, "file", "1.0", functions}, {cpath, "cr-collect", "1.0", callpaths}});
  // Both renderers produce a table of the same base name, so the second one, for the call paths,
  // is found as flat_table_1. Swapping the two entries would swap the tables that the queries
  // below read.
  auto s = Start({run}, {{"CSV", std::string("f"), R"({"component":")" + fpath + "\"}"},
                         {"CSV", std::string("c"), R"({"component":")" + cpath + "\"}"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_EQ(s.Statuses[0], nullptr) << errors::TextOf(s.Statuses[0]);
  EXPECT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  // Has to be an ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(s.Session, nullptr);
  auto& session = *s.Session;

  EXPECT_EQ(Query(session, "SELECT count(*) FROM flat_table"), (Table{{std::to_string(lines(functions) - 1)}}));
  // The cast makes the expected text "6" whatever numeric type the loaded column has.
  EXPECT_EQ(Query(session, "SELECT symbol, CAST(\"Samples\" AS BIGINT) FROM flat_table ORDER BY symbol"),
            (Table{{"main", "6"}, {"we\"ird", "4"}}));

  EXPECT_EQ(Query(session, "SELECT count(*) FROM flat_table_1"), (Table{{std::to_string(lines(callpaths) - 1)}}));
  auto cols = Describe(session, "flat_table_1");
  // Guards the iterator arithmetic below, which steps seven columns back from the end.
  ASSERT_GE(cols.size(), 7u);
  // Checks the columns ahead of the last seven, which hold the measured values. Adding 7 to i,
  // instead of subtracting it from the size, avoids unsigned wrap-around; with nine columns,
  // indexes 0 and 1 are checked.
  for (size_t i = 0; i + 7 < cols.size(); ++i) EXPECT_EQ(cols[i][1], "DOUBLE") << cols[i][0];
  // The trailing columns have a fixed order and type: names and uid as text, depth and node
  // identifiers as integers.
  EXPECT_EQ(Table(cols.end() - 7, cols.end()), (Table{{"uid", "VARCHAR"},
                                                      {"image", "VARCHAR"},
                                                      {"symbol", "VARCHAR"},
                                                      {"inlined from", "VARCHAR"},
                                                      {"depth", "BIGINT"},
                                                      {"node id", "BIGINT"},
                                                      {"parent node id", "BIGINT"}}));
  // Ordering by node identifier puts the caller before its callee, since main is expected first.
  auto rows = Query(session, "SELECT symbol, \"node id\" FROM flat_table_1 ORDER BY \"node id\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "main");
  // Only the end of the name is compared, so a prefix in the call-path file's symbol column is
  // accepted.
  EXPECT_TRUE(rows[1][0].ends_with("we\"ird")) << rows[1][0];
}

// Shows that files delivered by the first renderer replace the recorded ones for the renderers
// after it, while the run's own files on disk keep their content.
TEST_F(OutputSequenceCSVTest, FilteredReanalysisFeedsTheLaterRenderersOfTheSession) {
  const std::string out = WriteAnalyserOutput();
  const std::string argv_file = dir_.path() + "/argv.txt";
  // The stand-in records its arguments and delivers the analyser's export
  // into the output directory it was given.
  StandIn("printf '%s\\n' \"$@\" > '" + argv_file + "'\ncp -R '" + out + "/.' \"$2\"/");
  // Uses a name and image that the fake report lacks. If a renderer read this recorded file,
  // "recorded_only" would turn up in the symbols query below.
  const std::string recorded =
      R"([{"id":99,"name":"recorded_only","image_id":5,"image_name":"old.so","source_line_info":null}])";
  auto run = MakeCaptureRun(nullptr, false,
                            {{"tool/drevik/0/output/symbols.json", "cr-collect-symbols", "1.1", recorded}});
  // Read from the analyser's original output, which gives a row count independent of the copy that
  // the session sees.
  const std::string functions = run::testing::ReadFile(out + "/functions-capture-periodic_sampling.csv");
  const auto lines = std::count(functions.begin(), functions.end(), '\n');
  // The order is part of the test: the capture renderer has to come first, because the symbols and
  // SQL renderers read the files it delivers. The path placeholder in the SQL names the component
  // by its path in the run.
  auto s = StartWith(
      Context::Background(), {run},
      {{"CrVavuzizRenderer", std::string("cv"), R"({"filter_pid":1})"},
       {"CorlithVavuzizSymbols", std::string("sym"), "{}"},
       {"SQL", std::string("n"),
        R"x({"sql":"SELECT count(*) AS n FROM read_csv({{path:tool/drevik/0/output/functions-capture-periodic_sampling.csv}})","output":{"name":"o","component_type":{"name":"function_count","schema_version":"1.0"}}})x"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 3u);
  for (const auto& st : s.Statuses) ASSERT_EQ(st, nullptr) << errors::TextOf(st);
  auto& session = *s.Session;

  const std::string argv = run::testing::ReadFile(argv_file);
  EXPECT_NE(argv.find("--pid\n1\n--group-by\nnone\n" + RunPath(run) + "/tool/drevik/0/capture.jubrel\n"),
            std::string::npos)
      << argv;
  // The component is still found under its recorded relative path, but its absolute path now lies
  // in the run's render directory.
  auto symbols = session.Content().Entries[0].Model->ResolveComponent("tool/drevik/0/output/symbols.json");
  ASSERT_TRUE(symbols.ok()) << errors::TextOf(symbols.error());
  EXPECT_EQ(symbols->Type, (cdf::ComponentType{"cr-collect-symbols", "1.1"}));
  EXPECT_TRUE(symbols->AbsolutePath.starts_with(RunPath(run) + "/render/")) << symbols->AbsolutePath;
  auto callpaths =
      session.Content().Entries[0].Model->ResolveComponent("tool/drevik/0/output/callpaths-capture-periodic_sampling.csv");
  ASSERT_TRUE(callpaths.ok()) << errors::TextOf(callpaths.error());
  EXPECT_EQ(callpaths->Type, (cdf::ComponentType{"cr-collect", "1.0"}));
  auto tree = session.Content().Entries[0].Model->ResolveComponent("tool/drevik/0/output/call_tree_samples.json");
  ASSERT_TRUE(tree.ok()) << errors::TextOf(tree.error());
  EXPECT_EQ(tree->Type, (cdf::ComponentType{"cr-collect-call-tree", "1.0"}));

  // The symbols renderer read the fresh export, not the recorded file.
  EXPECT_EQ(Query(session, "SELECT name FROM symbols ORDER BY symbol_id"), (Table{{"main"}, {"we\"ird"}}));
  EXPECT_EQ(Query(session, "SELECT image_name FROM images"), (Table{{"libapp.so"}}));
  // The header line is taken off again: the SQL count covers data rows only.
  EXPECT_EQ(Query(session, "SELECT n FROM function_count"), (Table{{std::to_string(lines - 1)}}));
  // The recorded file is unchanged.
  EXPECT_EQ(run::testing::ReadFile(RunPath(run) + "/tool/drevik/0/output/symbols.json"), recorded);
}

// The analyser's export, stored in a run under the types the engine gives
// its report files, drives the symbols, flat-function and function-profile
// renderers; the drilldowns hold the analyser's values and names.
TEST_F(OutputSequenceCSVTest, ProfileRenderersOverTheAnalysersExport) {
  const std::string out = WriteAnalyserOutput();
  std::vector<File> files = testing::TargetInfo();
  // The CPU time check at the end of this test depends on this number: the times expected there
  // add up to 2500, a millionth of it.
  files.push_back(testing::StateXML(2500000000));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting keeps the run's file list and the failure
  // message the same from one execution to the next.
  std::sort(names.begin(), names.end());
  // Assigns component type and schema version by file name. Names that match no branch are left
  // out of the run, among them the call-path CSV: "callpaths-capture-" does not start with
  // "callpath_".
  for (const auto& n : names) {
    std::string type;
    std::string version = "1.0";
    if (n == "symbols.json") {
      type = "cr-collect-symbols";
      version = "1.1";
    } else if (n.starts_with("call_tree")) {
      type = "cr-collect-call-tree";
    } else if (n.starts_with("callpath_") && n.ends_with(".json")) {
      type = "cr-collect-metrics";
    } else if (n.starts_with("functions-capture-")) {
      type = "cr-collect-flat-functions-csv";
      version = "1.1";
    } else {
      continue;
    }
    files.push_back({testing::kOut + n, type, version, run::testing::ReadFile(out + "/" + n)});
  }
  auto run = MakeRun(files);
  // A fragment of JSON members that is spliced into two renderer configurations. That is why the
  // literals around it end in a comma before it and add the closing brace after it.
  const std::string inputs = testing::ProfileInputs(1);
  // The target information and symbols renderers come first, ahead of the two profile renderers.
  // Flat functions run before the function profile, so their tables have the plain names and the
  // profile's carry the suffix _1.
  auto s = Start({run}, {{"TargetInfoRenderer", std::string("ti"), "{}"},
                         {"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                         {"CorlithVavuzizFlatFunctions2", std::string("ff"),
                          R"j({"component":"functions-capture-periodic_sampling.csv","compute-metrics":[{"type":"percentage","total-from":"Samples (self)","columns":["Samples (self)"]}],)j" + inputs + "}"},
                         {"CorlithVavuzizFunctionProfileRenderer2", std::string("fp"),
                          R"j({"call-tree":"call_tree_samples.json","measurements":[{"component":"callpath_total_samples.json","column-suffix":"total"},{"component":"callpath_self_samples.json","column-suffix":"self"}],"compute-metrics":[{"type":"cpu-time","total-from":"Samples (self)","columns":["Samples (self)"]}],)j" + inputs + "}"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 4u);
  for (const auto& st : s.Statuses) ASSERT_EQ(st, nullptr) << errors::TextOf(st) << "\nfiles: " << ::testing::PrintToString(names);
  auto& session = *s.Session;
  // Flat functions: the analyser's names and samples.
  EXPECT_EQ(Query(session, "SELECT s.name, d.measurement_value FROM drilldown d JOIN symbols s USING (symbol_id) JOIN "
                           "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Samples (self)' ORDER BY s.name"),
            (Table{{"main", "6.0"}, {"we\"ird", "4.0"}}));
  // Percentages are taken from the self total of 10: 6 of 10 is 60 and 4 of 10 is 40.
  EXPECT_EQ(Query(session, "SELECT s.name, d.measurement_value FROM drilldown d JOIN symbols s USING (symbol_id) JOIN "
                           "drilldown_measurements m USING (measurement_id) WHERE m.name = 'Samples (self) - percentage' "
                           "ORDER BY s.name"),
            (Table{{"main", "60.0"}, {"we\"ird", "40.0"}}));
  // Function profile: per measurement, the drilldown sums to the call-path
  // file's column.
  for (const std::string affiliation : {"total", "self"}) {
    // The file in the run is read again with SQL, so the expected sum comes from the export
    // itself, not from a constant. List indexes start at 1 in this SQL dialect, so column_data[1]
    // is the first value.
    const std::string path = RunPath(run) + "/" + testing::kOut + "callpath_" + affiliation + "_samples.json";
    EXPECT_EQ(Query(session, "SELECT sum(d.measurement_value) FROM drilldown_1 d JOIN drilldown_measurements_1 m USING "
                             "(measurement_id) WHERE m.name = 'Samples (" + affiliation + ")'"),
              Query(session, "SELECT sum(CAST(r.column_data[1] AS DOUBLE)) FROM (SELECT UNNEST(rows) AS r FROM "
                             "read_json_auto('" + path + "'))"))
        << affiliation;
  }
  EXPECT_EQ(Query(session, "SELECT s.name, d.measurement_value FROM drilldown_1 d JOIN symbols s USING (symbol_id) JOIN "
                           "drilldown_measurements_1 m USING (measurement_id) WHERE m.name = 'Samples (self)' ORDER BY s.name"),
            (Table{{"main", "6.0"}, {"we\"ird", "4.0"}}));
  // Reaches the symbol through the call tree node instead of the drilldown's own symbol column,
  // which also checks that the two tables fit together. The times split 2500 by samples: 6/10
  // gives 1500 and 4/10 gives 1000.
  EXPECT_EQ(Query(session, "SELECT s.name, d.measurement_value FROM drilldown_1 d JOIN call_tree t ON t.call_tree_id = "
                           "d.call_tree_id JOIN symbols s ON s.symbol_id = t.symbol_id JOIN drilldown_measurements_1 m ON "
                           "m.measurement_id = d.measurement_id WHERE m.name = 'Samples (self) - CPU Time' ORDER BY s.name"),
            (Table{{"main", "1500.0"}, {"we\"ird", "1000.0"}}));
  // Checks only that measurements and their order table join to at least one row; the order itself
  // is not compared.
  EXPECT_FALSE(Query(session, "SELECT name FROM drilldown_measurements_1 m JOIN measurement_order_1 o USING "
                              "(measurement_id) ORDER BY o.order_index").empty());
}

// A chain of a million nested calls as the analyser exports it loads as a
// call tree and a drilldown of a million and one nodes.
TEST_F(OutputSequenceCSVTest, MillionDeepChainOfTheAnalyser) {
  // Code that recursed once per call level would need a million stack frames here, so the writer,
  // the loader and the destruction of the tree are all put to the test.
  constexpr int64_t kDepth = 1'000'000;
  const fs::path out = dir_.Mkdir("deep");
  {
    report::call_path_roots_t roots;
    // The root adds one node above the chain, which is where the extra node and the extra kDepth
    // in the expected sums come from.
    auto root = std::make_unique<report::callpath_tree_node_t>(std::vector<int64_t>{0}, std::vector<int64_t>{kDepth});
    report::callpath_tree_node_t* node = root.get();
    for (int64_t i = 0; i < kDepth; ++i) {
      // Goes one level down on each pass. The same uid is used throughout, so one symbol is enough
      // for the entire chain.
      node = &node->child(profile::global_symbol_uid_t{10});
      // Totals run from 1000000 at the top to 1 at the bottom, so each level has a different value
      // and the sum has a closed form.
      node->total = {kDepth - i};
      // The innermost call alone has a sample of its own, so the self values add up to 1.
      node->self = {i + 1 == kDepth ? 1 : 0};
    }
    roots.emplace(report::call_path_root_key_t{}, std::move(root));
    Values values;
    // A named copy gives the one-element span below an object to point at.
    const report::column_properties_t column = values.column_properties(0);
    const std::vector<int64_t> totals{kDepth};
    // Calls the export writer directly, without the output sequence, and the block's end then
    // frees the tree before the renderers start.
    report::write_group_engine_export(out / "call_tree.json", out / "callpath_self_metrics.json",
                                      out / "callpath_total_metrics.json", values, std::span(&column, 1), totals, roots);
  }
  std::vector<File> files = testing::TargetInfo();
  files.push_back(testing::SymbolsJSON("[" + testing::Symbol(10, "main", 1, "app") + "]"));
  // The same type rule as for real exports: the tree file has its own type, and both metric files
  // share another.
  for (const std::string n : {"call_tree.json", "callpath_self_metrics.json", "callpath_total_metrics.json"})
    files.push_back({testing::kOut + n, n == "call_tree.json" ? "cr-collect-call-tree" : "cr-collect-metrics", "1.0",
                     run::testing::ReadFile((out / n).string())});
  auto run = MakeRun(files);
  auto s = Start({run}, {{"TargetInfoRenderer", std::string("ti"), "{}"},
                         {"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                         {"CorlithVavuzizFunctionProfileRenderer2", std::string("fp"), "{" + testing::ProfileInputs(1) + "}"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 3u);
  for (const auto& st : s.Statuses) ASSERT_EQ(st, nullptr) << errors::TextOf(st);
  // The chain's 1000000 nodes plus the root make 1000001. The largest parent identifier is 999999,
  // which fits numbering from 0 down the chain, and a single node has -1 for no parent.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*), max(call_tree_parent_id), count(*) FILTER (WHERE call_tree_parent_id = -1) "
                              "FROM call_tree"),
            (Table{{std::to_string(kDepth + 1), std::to_string(kDepth - 1), "1"}}));
  // The totals are 1 + 2 + ... + 1000000 = 500000500000 for the chain plus 1000000 for the root,
  // 500001500000 together, well within 64 bits.
  EXPECT_EQ(Query(*s.Session, "SELECT m.name, sum(d.measurement_value) FROM drilldown d JOIN drilldown_measurements m "
                              "USING (measurement_id) GROUP BY m.name ORDER BY m.name"),
            (Table{{"Samples (self)", "1.0"}, {"Samples (total)", std::to_string(kDepth * (kDepth + 1) / 2 + kDepth) + ".0"}}));
}

}  // namespace
}  // namespace lumetra::renderimpls
