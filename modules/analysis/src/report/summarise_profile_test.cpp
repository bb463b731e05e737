/*
 * Runs the whole group summary against a small made-up capture in a temporary directory and checks
 * the console text, the CSV files and the log. The fixture holds two functions, one call path and
 * two report groups, and individual tests change these before the run. One helper performs the run
 * with logging captured and returns the console text, while others list and read the files it
 * left. Since the fixture's samples are modified by a run and its log keeps growing, tests that
 * summarise twice also see the effects of the first run.
 */
#include "analysis/report/summarise_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/logging/recording_log_sink.h"
#include "report_test_support.h"

namespace corlith::analysis::report {
namespace {

using testing::recording_factory_t;
using testing::test_column;
using testing::test_report_t;
using testing::add_test_symbol;
using testing::uid;

class SummariseProfile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in the string itself, so the pattern must be writable
        // and afterwards holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "summarise-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "db");
        // The database files have to be in place before the model is constructed from the
        // directory below.
        std::ofstream(dir_ / "db" / "executable_paths.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths></executable_paths>";
        std::ofstream(dir_ / "db" / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
        model_.emplace(dir_ / "db", capture_state_t{});
        // This file is never created. Its name is what counts: the stem "capture" appears in the
        // CSV file names.
        capture_ = dir_ / "capture.jubrel";

        add_test_symbol(report_.metadata, 10, "libapp.so", "main");
        add_test_symbol(report_.metadata, 11, "libapp.so", "work \"hard\"");
        // Two columns per group, matching the two values in each row of samples below.
        report_.groups.try_emplace(
            profiling_report_group_t::periodic_sampling,
            std::vector{test_column("Samples", column_type_t::sample_counter),
                        test_column("Share", column_type_t::number_percent)});
        report_.groups.try_emplace(
            profiling_report_group_t::metrics,
            std::vector{test_column("Samples", column_type_t::sample_counter),
                        test_column("Cycles", column_type_t::number, column_hierarchy_group_tag_t::raw_counters,
                                    "Raw Counters")});
        // Without this entry a metrics run that includes raw counters throws, as a later test
        // shows.
        report_.metadata.raw_counters[profiling_report_group_t::metrics] = {{0x11, {1, 0x11}}};

        // The numbers agree with each other: main has 2 and work has 3, which gives the total of
        // 5.
        samples_.totals = {5, 5};
        samples_.per_function_values[uid(10)] = {2, 2};
        samples_.per_function_values[uid(11)] = {3, 3};
        samples_.has_call_paths = true;
        // The root node itself stands for no function. Under it main has a total of 5, made of its
        // own 2 and the 3 of its child work.
        auto root = std::make_unique<callpath_tree_node_t>();
        callpath_tree_node_t& main_node = root->child(uid(10));
        main_node.total = {5, 5};
        main_node.self = {2, 2};
        callpath_tree_node_t& work = main_node.child(uid(11));
        work.total = {3, 3};
        work.self = {3, 3};
        samples_.call_path_roots.emplace(call_path_root_key_t{}, std::move(root));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The minimum level is lowered to debug so that the STARTING message is recorded too. Sink and
    // level are scoped objects and are in force for this call. The returned flag is dropped; tests
    // judge a run by its output, its log or its exception.
    std::string summarise(const summary_options_t& options, profiling_report_group_t group) {
        std::ostringstream console;
        const logging::scoped_log_sink_t installed(&sink_);
        const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        summarise_profile(cancelled_, factory_, capture_, *model_, report_, samples_, options, group, console);
        return console.str();
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared. A
    // directory that does not exist gives an empty list.
    std::vector<std::string> files(const std::filesystem::path& where) const {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(where)) {
            for (const auto& entry : std::filesystem::directory_iterator(where)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Binary mode keeps line endings as written, so two runs can be compared byte for byte.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The directory "out" does not exist yet; the run has to create it, and tests take its absence
    // as proof that nothing was written.
    summary_options_t csv_options() const {
        summary_options_t options;
        options.csv_path = dir_ / "out";
        return options;
    }

    std::filesystem::path dir_;
    std::filesystem::path capture_;
    // Optional because the model can't be built until SetUp has written the database directory.
    std::optional<db::read::db_metadata_model_t> model_;
    test_report_t report_;
    samples_data_t samples_;
    cancellation_predicate_t cancelled_;
    recording_factory_t factory_;
    logging::recording_log_sink_t sink_;
};

// The fixture has no off_cpu group. With both outputs requested, the run must stop after the
// warning and before the CSV directory is made.
TEST_F(SummariseProfile, MissingGroupWarnsOnceAndWritesNothing) {
    summary_options_t options = csv_options();
    options.print_results = true;
    EXPECT_EQ(summarise(options, profiling_report_group_t::off_cpu), "");
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn), std::vector<std::string>{"No data found for off_cpu"});
    EXPECT_EQ(sink_.texts(logging::log_level_t::debug), std::vector<std::string>{"STARTING off_cpu"});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// The group itself exists here, so it is the report's empty flag that ends the run, before
// STARTING is logged.
TEST_F(SummariseProfile, EmptyReportWarnsWithoutStarting) {
    report_.empty = true;
    EXPECT_EQ(summarise(csv_options(), profiling_report_group_t::periodic_sampling), "");
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn),
              std::vector<std::string>{"No data found for periodic_sampling"});
    EXPECT_TRUE(sink_.texts(logging::log_level_t::debug).empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(SummariseProfile, CsvFilesAreNamedAndRepeatable) {
    EXPECT_EQ(summarise(csv_options(), profiling_report_group_t::periodic_sampling), "");
    EXPECT_EQ(files(dir_ / "out"), (std::vector<std::string>{"callpaths-capture-periodic_sampling.csv",
                                                             "functions-capture-periodic_sampling.csv"}));
    const std::string functions = read(dir_ / "out" / "functions-capture-periodic_sampling.csv");
    const std::string callpaths = read(dir_ / "out" / "callpaths-capture-periodic_sampling.csv");
    // Hot functions: the larger first; the quote inside a name is doubled.
    EXPECT_LT(functions.find("work \"\"hard\"\""), functions.find("main")) << functions;
    EXPECT_NE(callpaths.find("\"Samples (Total)\""), std::string::npos) << callpaths;
    // The second run starts from call trees that the first one already sorted, and must still
    // write identical files.
    summarise(csv_options(), profiling_report_group_t::periodic_sampling);
    EXPECT_EQ(read(dir_ / "out" / "functions-capture-periodic_sampling.csv"), functions);
    EXPECT_EQ(read(dir_ / "out" / "callpaths-capture-periodic_sampling.csv"), callpaths);
}

// Both listings are switched on, but the samples hold no instruction data, so there is no image to
// list. The directory must still contain nothing but the database.
TEST_F(SummariseProfile, NoOutputWritesNoFileAndPrintsNothing) {
    summary_options_t options;
    options.csv_path.clear();
    options.disassemble = true;
    options.annotate_source = true;
    EXPECT_EQ(summarise(options, profiling_report_group_t::periodic_sampling), "");
    EXPECT_EQ(files(dir_), (std::vector<std::string>{"db"}));
}

TEST_F(SummariseProfile, ConsoleTablesWithoutCallPaths) {
    summary_options_t options;
    options.csv_path.clear();
    options.print_results = true;
    std::string text = summarise(options, profiling_report_group_t::periodic_sampling);
    EXPECT_EQ(text.find("[periodic_sampling]: Hot functions\n"), 0u) << text;
    EXPECT_NE(text.find("[periodic_sampling]: Callpaths\n"), std::string::npos);
    // The child is drawn with a branch mark, and the console shows the quotes in its name as they
    // are, unlike the CSV, which doubles them.
    EXPECT_NE(text.find(" └ work \"hard\"\n"), std::string::npos) << text;

    // The same samples without the flag: the call path table must vanish although the tree is
    // still there.
    samples_.has_call_paths = false;
    text = summarise(options, profiling_report_group_t::periodic_sampling);
    EXPECT_EQ(text.find("]: Callpaths"), std::string::npos);
    // Neither code listing monitor is made with printed results.
    EXPECT_TRUE(factory_.labels.empty());
}

// The raw counter column is in the metrics group from the start, so the test is about filtering:
// hidden on the console even with the option on, and shown in the files just while it is on.
TEST_F(SummariseProfile, RawCountersReachTheMetricsCsvOnly) {
    summary_options_t options = csv_options();
    options.print_results = true;
    options.include_raw_counter = true;
    const std::string console = summarise(options, profiling_report_group_t::metrics);
    EXPECT_EQ(console.find("Cycles"), std::string::npos) << console;
    const std::string functions = read(dir_ / "out" / "functions-capture-metrics.csv");
    const std::string callpaths = read(dir_ / "out" / "callpaths-capture-metrics.csv");
    // No metric of the capture names the event: the title stays.
    EXPECT_NE(functions.find("\"Raw Counters: Cycles\""), std::string::npos) << functions;
    EXPECT_NE(callpaths.find("\"Raw Counters: Cycles (Total)\""), std::string::npos) << callpaths;

    // Without the option the column stays out of the files.
    options.include_raw_counter = false;
    // Overwrites the files of the first run, so the text read next can't be left over from it.
    summarise(options, profiling_report_group_t::metrics);
    EXPECT_EQ(read(dir_ / "out" / "functions-capture-metrics.csv").find("Cycles"), std::string::npos);
}

// The option asks for raw counters while the index is gone, and the lookup's exception must reach
// the caller.
TEST_F(SummariseProfile, RawCountersWithoutIndexFail) {
    report_.metadata.raw_counters.clear();
    summary_options_t options = csv_options();
    options.include_raw_counter = true;
    EXPECT_THROW(summarise(options, profiling_report_group_t::metrics), std::out_of_range);
}

// The options ask for self columns and no totals, the opposite of what is expected: for this group
// the choice of columns overrides them, on the console and in the file.
TEST_F(SummariseProfile, SpeGroupShowsTotalsOnly) {
    report_.groups.try_emplace(profiling_report_group_t::spe,
                               std::vector{test_column("Samples", column_type_t::sample_counter)});
    summary_options_t options = csv_options();
    options.print_results = true;
    options.output_total_columns = false;
    options.output_self_columns = true;
    const std::string console = summarise(options, profiling_report_group_t::spe);
    EXPECT_NE(console.find("Samples (Total) | \n"), std::string::npos) << console;
    EXPECT_EQ(console.find("(Self)"), std::string::npos);
    const std::string callpaths = read(dir_ / "out" / "callpaths-capture-spe.csv");
    EXPECT_EQ(callpaths.find("(Self)"), std::string::npos) << callpaths;
}

// The parent "missing" does not exist either, and a single directory creation does not make
// parents, so the check fails. The expected message is the text of the checked condition.
TEST_F(SummariseProfile, UncreatableCsvDirectoryFailsTheGroup) {
    summary_options_t options;
    options.csv_path = dir_ / "missing" / "out";
    try {
        summarise(options, profiling_report_group_t::periodic_sampling);
        // Reached when the run returns normally, which would otherwise let the test pass without
        // checking anything.
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(),
                     "boost::filesystem::is_directory(options.csv_path) || "
                     "boost::filesystem::create_directory(options.csv_path)");
    }
}

}  // namespace
}  // namespace corlith::analysis::report
