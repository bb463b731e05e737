/*
 * Runs run_capture_output_sequence on hand-made reports in a temporary directory and compares the
 * files, warnings and console text it leaves behind. A fake report is described by pairs of a
 * group and a flag that says whether its samples load; the real code then calls back into the
 * fakes for groups, values, symbols and samples. The fixture prepares a small capture directory,
 * and its run method assembles the report object and records the outcome. Options and log live as
 * long as the fixture, so a test with two runs changes the options and clears the log in between.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/sample_load_options.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/recording_log_sink.h"
#include "utils/capsift_main.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace report = analysis::report;
namespace profile = analysis::profile;
using report::profiling_report_group_t;

report::column_properties_t column(std::string title, report::column_type_t type) {
    report::column_properties_t c;
    c.title = std::move(title);
    c.type = type;
    return c;
}

/// A group whose cells are the row's value at the column.
class values_t final : public report::report_group_value_provider_t {
public:
    explicit values_t(std::vector<report::column_properties_t> columns) : columns_(std::move(columns)) {}
    // Ignores the middle argument and reads only the row. With the row {4}, column 0 gives 4 and
    // column 1 gives a default cell instead of reading past the end.
    [[nodiscard]] report::cell_value_t get_value(std::uint64_t column, std::span<const std::int64_t>,
                                                 std::span<const std::int64_t> row) const override {
        return column < row.size() ? report::cell_value_t(row[column]) : report::cell_value_t();
    }
    [[nodiscard]] std::uint64_t column_count() const override { return columns_.size(); }
    [[nodiscard]] const report::column_properties_t& column_properties(std::uint64_t index) const override {
        // at() makes a wrong index throw instead of reading outside the vector.
        return columns_.at(index);
    }

private:
    std::vector<report::column_properties_t> columns_;
};

/// Loads one function under one root, or nothing for a group marked
/// unloadable.
class loader_t final : public analysis::samples_report_group_t {
public:
    explicit loader_t(bool loads) : loads_(loads) {}
    // Builds a tree whose numbers agree: the root has self 0 and total 4, its one child has self 4
    // and total 4, and both the function value and the grand total are 4. The executor, progress
    // and cancellation arguments are not used.
    void load_sample_data(std::unique_ptr<analysis::samples_data_t>& result, executor_interface_t&,
                          analysis::sample_load_progress_t&, const cancellation_predicate_t&,
                          const analysis::sample_load_options_t& options) override {
        // Recorded before the early return, so the options can be inspected for an unloadable
        // group too.
        last_options = options;
        if (!loads_) {
            // A null result is how the output sequence recognises a group without samples.
            result.reset();
            return;
        }
        auto samples = std::make_unique<analysis::samples_data_t>();
        samples->totals = {4};
        samples->per_function_values[profile::global_symbol_uid_t{10}] = {4};
        // Needed for the export: with false, export_group returns before writing any file.
        samples->has_call_paths = true;
        auto root = std::make_unique<report::callpath_tree_node_t>(std::vector<std::int64_t>{0},
                                                                   std::vector<std::int64_t>{4});
        // Filled in through a reference while root still owns the node. Moving root afterwards
        // transfers the pointer and leaves the node where it is.
        report::callpath_tree_node_t& child = root->child(profile::global_symbol_uid_t{10});
        child.self = {4};
        child.total = {4};
        samples->call_path_roots.emplace(report::call_path_root_key_t{}, std::move(root));
        result = std::move(samples);
    }
    analysis::sample_load_options_t last_options;

private:
    bool loads_;
};

// Keeps two maps with the same groups: values_ supplies the group list and the cell values,
// loaders_ supplies the samples. Both are filled from the same pairs, so each listed group also
// has a loader.
class fake_report_t final : public analysis::samples_report_t {
public:
    explicit fake_report_t(std::vector<std::pair<profiling_report_group_t, bool>> groups) {
        // The uid must be the 10 that loader_t puts into its samples, or the loaded function would
        // have no name here.
        report::add_report_symbol(metadata_, profile::global_symbol_uid_t{10}, profile::global_symbol_uid_t::unknown,
                                  "libapp.so", "main");
        // try_emplace builds each entry in place from the column list or the flag. If a group were
        // given twice, the first pair would win in both maps.
        for (const auto& [group, loads] : groups) {
            values_.try_emplace(group, std::vector{column("Samples", report::column_type_t::sample_counter)});
            loaders_.try_emplace(static_cast<std::uint32_t>(group), loads);
        }
        // Depends on the number of pairs alone, so a report whose groups all fail to load still
        // counts as not empty.
        empty_ = groups.empty();
    }
    [[nodiscard]] bool is_empty() const override { return empty_; }
    analysis::samples_report_group_t* find_group(std::uint32_t key) override {
        const auto it = loaders_.find(key);
        return it == loaders_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const report::report_profile_metadata_t& profile_metadata() const override { return metadata_; }
    [[nodiscard]] std::set<profiling_report_group_t> group_list() const override {
        std::set<profiling_report_group_t> list;
        for (const auto& [group, values] : values_) {
            list.insert(group);
        }
        return list;
    }
    [[nodiscard]] const report::report_group_value_provider_t* find_group_values(
        profiling_report_group_t group) const override {
        const auto it = values_.find(group);
        return it == values_.end() ? nullptr : &it->second;
    }

    // Public so that a test can read the options a loader received.
    std::map<std::uint32_t, loader_t> loaders_;

private:
    bool empty_ = false;
    report::report_profile_metadata_t metadata_;
    std::map<profiling_report_group_t, values_t> values_;
};

// Hands out default monitors, which lets the sequence and the executor run without any progress
// display.
class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

// Each test gets its own directory and default options, with csv_path already pointing at "out"
// inside that directory.
class OutputSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in the buffer it is given, so the string must
        // be writable and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "output-sequence-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The stem "capture" comes back in the expected CSV names, as in
        // functions-capture-metrics.csv.
        capture_ = dir_ / "capture.jubrel";
        const analysis::capture_directory_t capture(capture_);
        fs::create_directories(capture.database_directory());
        // Both documents are valid but have no entries. The streams are temporaries, so each file
        // is flushed and closed at the end of its statement.
        std::ofstream(capture.database_directory() / "executable_paths.xml") << "<executable_paths/>";
        std::ofstream(capture.database_directory() / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
        options_.csv_path = dir_ / "out";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A null report stands for one that was not generated. The object owns both reports and dies
    // on return, so a pointer to a fake must not be used after this call. The console text is
    // replaced by each run, while log records add up.
    void run(std::unique_ptr<analysis::samples_report_t> backtrace, std::unique_ptr<analysis::samples_report_t> spe,
             std::unordered_map<std::string, build_id_t> images = {},
             std::unordered_set<std::string> jitdumps = {}) {
        auto reports = std::make_unique<analysis::generated_reports_t>();
        reports->backtrace = std::move(backtrace);
        reports->spe = std::move(spe);
        analysis::report_object_t object(
            std::make_unique<analysis::db_generation_result_t>(analysis::capture_directory_t(capture_),
                                                                analysis::capture_state_t{}, std::move(images),
                                                                std::move(jitdumps), analysis::processed_images_t{},
                                                                std::set<fs::path>{}, true),
            std::move(reports));
        null_factory_t factory;
        simple_thread_executor_t executor(factory, 1);
        cancellation_predicate_t cancelled;
        // The sink is attached only for this scope, so log_ receives nothing from the setup of the
        // report object above.
        const logging::scoped_log_sink_t sink(&log_);
        const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        std::ostringstream console;
        run_capture_output_sequence(object, options_, factory, executor, cancelled, console);
        // Reached only on a normal return; if the sequence throws, console_ keeps its earlier
        // text.
        console_ = console.str();
    }
    // Sorted because directory iteration has no defined order. A missing directory gives the same
    // empty list as an empty one, so a test that cares must check for existence itself.
    std::vector<std::string> out_files() const {
        std::vector<std::string> names;
        if (fs::is_directory(dir_ / "out")) {
            for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    fs::path capture_;
    options_t options_;
    logging::recording_log_sink_t log_;
    std::string console_;
};

// Each of the three loadable groups yields five files: a call tree, two call-path files and two
// CSV files. With the shared symbols.json that makes 3 * 5 + 1 = 16 names, and the unloadable
// off_cpu group adds none.
TEST_F(OutputSequenceTest, EngineExportWritesTheFilesOfEachGroup) {
    options_.quarv_export = true;
    run(std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{
            {profiling_report_group_t::metrics, true},
            {profiling_report_group_t::periodic_sampling, true},
            {report::ebs_report_group(7), true},
            {profiling_report_group_t::off_cpu, false}}),
        nullptr);
    // The two kinds of output name groups differently: periodic sampling is "samples" in the JSON
    // names and "periodic_sampling" in the CSV names, and the metrics call tree has no suffix at
    // all.
    EXPECT_EQ(out_files(),
              (std::vector<std::string>{"call_tree.json", "call_tree_ebs_group_7.json", "call_tree_samples.json",
                                        "callpath_self_ebs_group_7.json", "callpath_self_metrics.json",
                                        "callpath_self_samples.json", "callpath_total_ebs_group_7.json",
                                        "callpath_total_metrics.json", "callpath_total_samples.json",
                                        "callpaths-capture-metrics.csv", "callpaths-capture-periodic_sampling.csv",
                                        "callpaths-capture-unknown_ebs_counter-7.csv",
                                        "functions-capture-metrics.csv", "functions-capture-periodic_sampling.csv",
                                        "functions-capture-unknown_ebs_counter-7.csv", "symbols.json"}));
    // Parses the call-path files and the symbols, 3 + 3 + 1 = 7 files; the call trees are checked
    // by name only.
    for (const std::string& name : out_files()) {
        if (name.ends_with(".json") && !name.starts_with("call_tree")) {
            std::ifstream in(dir_ / "out" / name);
            EXPECT_TRUE(nlohmann::json::accept(in)) << name;
        }
    }
    // The SPE warning appears because run was given a null SPE report while the spe option is on
    // by default.
    EXPECT_EQ(log_.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"No samples could be loaded for off_cpu", "SPE report empty"}));
}

TEST_F(OutputSequenceTest, NoReportAndEmptyBacktraceReport) {
    // The fake has a loadable group, so the warning and the absence of files come from this switch
    // alone.
    options_.report = false;
    run(std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{
            {profiling_report_group_t::metrics, true}}),
        nullptr);
    EXPECT_EQ(log_.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Backtrace report empty", "SPE report empty"}));
    EXPECT_TRUE(out_files().empty());

    // The sink would otherwise still hold the two warnings of the first run.
    log_.clear();
    options_.report = true;
    options_.quarv_export = true;
    // The report exists but lists no groups, so the loop does nothing and the warning is about
    // symbols.json, not "Backtrace report empty".
    run(std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{}), nullptr);
    EXPECT_EQ(log_.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Skipping symbols.json export because backtrace report is empty",
                                        "SPE report empty"}));
}

TEST_F(OutputSequenceTest, SpeSymbolsFileAndNoOutput) {
    options_.quarv_export = true;
    run(nullptr, std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{
                     {profiling_report_group_t::spe, false}}));
    // The group fails to load and still gets its symbols file, because that write does not depend
    // on the samples.
    EXPECT_EQ(out_files(), std::vector<std::string>{"symbols-spe.json"});
    EXPECT_EQ(log_.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Backtrace report empty", "No samples could be loaded for spe"}));

    // Removed so that the existence check below can only be about the second run, whose cleared
    // path must not create a directory.
    fs::remove_all(dir_ / "out");
    log_.clear();
    options_.csv_path.clear();
    options_.print_results = true;
    run(std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{
            {profiling_report_group_t::periodic_sampling, true}}),
        nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    // The single entry left is the capture directory, which shows that nothing was written beside
    // it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_NE(console_.find("[periodic_sampling]: Hot functions"), std::string::npos);
    EXPECT_NE(console_.find("[periodic_sampling]: Callpaths"), std::string::npos);
    // quarv_export is still set from the first half, so the missing directory is reported, once
    // for the whole run.
    EXPECT_EQ(log_.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Skipping the engine export: no output directory", "SPE report empty"}));
}

// Assembles the report object by hand instead of calling run, because the loader's recorded
// options must be read while the object is alive.
TEST_F(OutputSequenceTest, DependenciesInNameOrderAndLoadOptions) {
    options_.list_images = true;
    options_.disassemble = true;
    options_.spe = false;
    auto backtrace = std::make_unique<fake_report_t>(std::vector<std::pair<profiling_report_group_t, bool>>{
        {profiling_report_group_t::periodic_sampling, true}});
    // Ownership moves into the report object below, so this pointer is valid only until the inner
    // block ends.
    fake_report_t* fake = backtrace.get();
    std::unordered_map<std::string, build_id_t> images;
    images.emplace("libx.so", build_id_from_hex("01ab"));
    images.emplace("/usr/lib/liba.so", build_id_t{});
    // The loaders are keyed by the number the sequence passes when it asks for a group, hence the
    // cast.
    const std::uint32_t key = static_cast<std::uint32_t>(profiling_report_group_t::periodic_sampling);
    // The loader keeps what it was given; look at it before the report goes.
    analysis::sample_load_options_t seen;
    {
        auto reports = std::make_unique<analysis::generated_reports_t>();
        reports->backtrace = std::move(backtrace);
        analysis::report_object_t object(
            std::make_unique<analysis::db_generation_result_t>(
                analysis::capture_directory_t(capture_), analysis::capture_state_t{}, images,
                std::unordered_set<std::string>{"/tmp/jit-12.dump"}, analysis::processed_images_t{},
                std::set<fs::path>{}, true),
            std::move(reports));
        null_factory_t factory;
        simple_thread_executor_t executor(factory, 1);
        cancellation_predicate_t cancelled;
        const logging::scoped_log_sink_t sink(&log_);
        const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        std::ostringstream console;
        run_capture_output_sequence(object, options_, factory, executor, cancelled, console);
        // Copied out here, since the loader is destroyed with the object at the closing brace.
        seen = fake->loaders_.at(key).last_options;
    }
    // A slash sorts before letters and "/t" before "/u", so libx.so comes last although it was
    // inserted first. The empty build id of liba.so gives no brackets, and the hex text keeps its
    // leading zero.
    EXPECT_EQ(log_.texts(logging::log_level_t::info),
              (std::vector<std::string>{"Capture depends on /tmp/jit-12.dump",
                                        "Capture depends on /usr/lib/liba.so", "Capture depends on libx.so [01ab]"}));
    // Only disassemble was set, which shows that one of the two options is enough.
    EXPECT_TRUE(seen.keep_instruction_data);
    EXPECT_TRUE(seen.group_by_thread);
    // The test leaves the kernel option alone and uses a default capture state, and with these no
    // kernel filter is requested.
    EXPECT_FALSE(seen.filter_kernel_addresses);
}

}  // namespace
}  // namespace corlith
