// The SPE report and its groups over report databases written with the real
// writer: groups and cluster blocks from the capture's devices, the base
// slots, cells and columns, the opening of a report database, and the loading
// of samples into the raw counters of each group.

#include "analysis/report/generation/spe_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/generation/spe_report_columns.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"
#include "modules/analysis/src/report/generation/spe_sample_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using logging::log_level_t;
using logging::log_sink_t;
using logging::scoped_log_sink_t;
using profile::global_symbol_uid_t;
using test::spe_sample;

// Runs `call` and passes if it throws an assertion failure whose message contains `text`.
// Returning normally is recorded as a test failure, and an exception of another type is not caught
// here.
void expect_assertion(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no assertion failure, expected " << text;
    } catch (const assertion_failure_t& error) {
        // Searches for a part of the message, so whatever else the assertion adds around the text
        // does not matter.
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

// Collects warnings so that a test can count them and look into their text. The lock allows
// messages from several threads.
class recording_log_t final : public log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, log_level_t level, const std::int64_t&, const source_location_t&, const char* text,
               std::size_t length) override {
        std::lock_guard lock(mutex);
        // Other levels are dropped, which lets tests compare the exact number of warnings.
        if (level == log_level_t::warn) {
            // Copies by length, so the text need not end in a null character and may go away after
            // the call.
            warnings.emplace_back(text, length);
        }
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
};

// Records the pairs of done and total given to begin_step. Tests read the last pair, which shows
// how many threads were loaded out of those found.
class recording_progress_t final : public sample_load_progress_t {
public:
    void begin_step(simple_progress_step_t, std::uint64_t done, std::uint64_t total) override {
        steps.emplace_back(done, total);
    }
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
};

/// Monitors that record only their labels; tasks on several workers may ask
/// at once.
class label_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Accepts everything and keeps nothing; the tests need only the label with which a monitor was
    // requested.
    class monitor_t final : public percent_progress_monitor_t {
    public:
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t) override {}
        void complete() override {}
        void write_message(std::string_view) override {}
    };
    // Notes the label before handing out a silent monitor. An empty list afterwards tells a test
    // that no task asked for one.
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        std::lock_guard lock(mutex);
        labels.emplace_back(name);
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>());
    }
    std::mutex mutex;
    std::vector<std::string> labels;
};

// One record of a thread stream, kept as raw bytes so that a test can place a record that does not
// decode next to valid samples.
struct record_t {
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
};

record_t at(std::int64_t timestamp, const spe_report_sample_t& sample) {
    return {timestamp, test::encode_spe_sample(sample)};
}

/// group -> vm -> thread -> records.
using streams_t = std::map<std::uint64_t, std::map<std::uint64_t, std::map<std::uint64_t, std::vector<record_t>>>>;

/// devices.xml with the given (cluster id, name, cpu numbers of vm 0).
std::string devices_xml(const std::vector<std::tuple<std::uint32_t, std::string, std::vector<std::uint32_t>>>& clusters) {
    // Clusters are written in the order given, which lets a test list cluster 1 before cluster 0.
    // For {0, "little", {0, 1}} the result is one cluster element holding CPUs 0 and 1, both of
    // machine 0.
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?><devices><clusters>)";
    for (const auto& [id, name, cpus] : clusters) {
        text += "<cluster id=\"" + std::to_string(id) + "\" name=\"" + name + "\">";
        for (const std::uint32_t cpu : cpus) {
            // The CPU number serves as the relative core id too, and the machine is fixed to 0, so
            // samples from another machine have no CPU descriptions.
            text += "<cpu vm=\"0\" no=\"" + std::to_string(cpu) + "\" cpuid=\"0x41\" name=\"" + name +
                    "\" relativecoreid=\"" + std::to_string(cpu) + "\"/>";
        }
        text += "</cluster>";
    }
    return text + "</clusters></devices>";
}

// Prepares a capture, a report database and a report over both. A test first calls devices, then
// make_report, which makes the generation result if there is none yet, and finally load. Changing
// the devices after the result exists has no effect on it, so that order matters.
class SpeReport : public ::testing::Test {
protected:
    // Selects threads 11, 12, 21 and 22. A test that uses other thread numbers has to add them to
    // the filter or expect them to be skipped.
    SpeReport() {
        capture.write_database(0);
        options.filter.selected_threads = {11, 12, 21, 22};
        options.group_by_thread = true;
    }

    /// The capture's devices: clusters with their CPUs in vm 0. Read when
    /// the generation result is made.
    void devices(const std::vector<std::tuple<std::uint32_t, std::string, std::vector<std::uint32_t>>>& clusters) {
        test::write_text_file(capture.capture.database_directory() / "devices.xml", devices_xml(clusters));
    }

    // The image map is built from the metadata of the result, so the result comes first. Tests
    // that need either of them before make_report call this themselves.
    void make_result() {
        result = capture.result(false);
        const std::atomic<bool> cancel{false};
        const_map = images::make_const_image_map(capture.capture.root(), result->metadata, image_warnings, cancel);
    }

    /// A report database with an SPE directory holding `streams`.
    std::unique_ptr<report_db::report_db_reader_t> write_database(const streams_t& streams, bool spe_directory = true) {
        // Numbered directories keep the databases apart when one test writes several.
        const auto dir = scratch.path() / "db" / std::to_string(databases++);
        fs::create_directories(dir);
        {
            // The writer lives in its own scope, so it is closed and destroyed before the same
            // files are opened for reading.
            const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
            // Without the top SPE directory the database is one that open_spe_report treats as
            // empty; with it and no streams, the directory exists but has no groups.
            if (spe_directory) {
                const auto spe = writer->add_directory(report_db::report_root_type_key_t::spe);
                for (const auto& [group, machines] : streams) {
                    const auto group_dir = spe.add_directory(group);
                    for (const auto& [vm, threads] : machines) {
                        const auto vm_dir = group_dir.add_directory(vm);
                        for (const auto& [thread, records] : threads) {
                            auto stream = vm_dir.open_stream(thread);
                            // Sequence numbers start again at 0 for each thread, as they order the
                            // records within one stream.
                            std::uint64_t sequence = 0;
                            for (const auto& r : records) {
                                (void)stream->write_record(r.timestamp, sequence++, {}, r.bytes);
                            }
                            stream->close();
                        }
                    }
                }
            }
            writer->close();
        }
        return std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir / "index.db", dir / "data.db"));
    }

    // Assembles the report by calling the constructor directly instead of open_spe_report, so a
    // test can pass column information or streams that opening might not produce.
    std::unique_ptr<spe_report_t> make_report(
        const streams_t& streams,
        std::unordered_map<profiling_report_group_t, per_group_column_info_t> column_info = {}) {
        if (!result) {
            make_result();
        }
        auto root = write_database(streams);
        // The optional can be dereferenced because write_database adds the SPE directory by
        // default.
        const auto spe_id = *root->find_top_directory(report_db::report_root_type_key_t::spe);
        // The view is opened while `root` still owns the reader; further down the reader is moved
        // into the report.
        auto view = open_directory_view(*root, spe_id);
        auto tracker = std::make_unique<images::warning_tracker_t>();
        // The map is given the tracker by reference. Moving the owning pointers later does not
        // move the objects, so that reference stays valid.
        auto map = std::make_unique<images::image_map_t>(*tracker, const_map,
                                                         std::make_shared<images::image_map_mutable_state_t>());
        report_profile_metadata_t metadata;
        // Defines functions f1 and f2 under the ids that the samples name with symbol(1) and
        // symbol(2).
        for (const std::uint64_t uid : {1, 2}) {
            (void)add_report_symbol(metadata, static_cast<global_symbol_uid_t>(uid), global_symbol_uid_t::unknown,
                                    "app", "f" + std::to_string(uid));
        }
        return std::make_unique<spe_report_t>(result->metadata, std::move(root), std::move(view), std::move(tracker),
                                              std::move(map), std::move(metadata), std::move(column_info),
                                              std::set<warning_t>{});
    }

    // Loads one group with its own executor and returns the data, null after a cancelled load or
    // for a group that does not exist.
    std::unique_ptr<samples_data_t> load(spe_report_t& report, profiling_report_group_t group,
                                         std::size_t workers = 2) {
        auto* found = report.find_group(static_cast<std::uint32_t>(group));
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // here and the null pointer is guarded against below.
        EXPECT_NE(found, nullptr);
        std::unique_ptr<samples_data_t> data;
        if (found != nullptr) {
            // The executor asks `factory` for its monitors, so the labels of the tasks end up in
            // the fixture.
            simple_thread_executor_t executor(factory, workers);
            found->load_sample_data(data, executor, progress, cancellation, options);
        }
        return data;
    }

    // Reads a raw counter by block and column: block 1, column 0 is element num_raw_spe_columns,
    // the sample count of the second cluster. A block beyond the row makes at() throw.
    static std::int64_t value(const std::vector<std::int64_t>& row, std::uint64_t block, spe_raw_column_t raw) {
        return row.at(block * num_raw_spe_columns + raw);
    }

    // Declared before the capture, whose directory lies inside it: members are initialised in this
    // order and destroyed in the reverse one.
    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    std::unique_ptr<db_generation_result_t> result;
    images::warning_tracker_t image_warnings;
    std::shared_ptr<const images::const_image_map_interface_t> const_map;
    int databases = 0;
    // Passed by load to the loader as the caller's cancellation; setting it beforehand cancels the
    // load.
    cancellation_predicate_t cancellation;
    sample_load_options_t options;
    label_factory_t factory;
    recording_progress_t progress;
};

constexpr auto spe_group = static_cast<std::uint64_t>(profiling_report_group_t::spe);

// ---------------------------------------------------------------------------
// The model

TEST_F(SpeReport, OneClusterGivesOnlyTheGroupOfAllCpus) {
    devices({{0, "little", {0, 1}}});
    auto report = make_report({{spe_group, {{0, {{11, {at(10, spe_sample().symbol(1))}}}}}}});
    EXPECT_FALSE(report->is_empty());
    EXPECT_EQ(report->group_list(), (std::set<profiling_report_group_t>{profiling_report_group_t::spe}));
    // Key 3 is the SPE group. The other two keys give null, be it for a group that was not made or
    // for a number that names no group here.
    EXPECT_NE(report->find_group(3), nullptr);
    EXPECT_EQ(report->find_group(4), nullptr);
    EXPECT_EQ(report->find_group(2), nullptr);
    EXPECT_EQ(report->find_group_values(profiling_report_group_t::spe_multi_cluster), nullptr);
    const spe_report_group_t* spe = report->find_spe_group(profiling_report_group_t::spe);
    ASSERT_NE(spe, nullptr);
    EXPECT_FALSE(spe->clustered());
    // One block and no index entries: the group of all CPUs counts samples without looking up a
    // cluster.
    EXPECT_EQ(spe->num_clusters(), 1U);
    EXPECT_TRUE(spe->cluster_index_map().empty());
    EXPECT_EQ(spe->column_count(), spe_cluster_column_count);
    EXPECT_EQ(spe->column_properties(0).title, "Samples");
}

// Checks the layout of the clustered group: the total in column 0, then one block of
// spe_cluster_column_count columns per cluster, named after it.
TEST_F(SpeReport, TwoClustersAddTheClusteredGroupWithBlocksInClusterOrder) {
    // Cluster 1 is listed first; blocks follow the cluster numbers.
    devices({{1, "big", {2, 3}}, {0, "little", {0, 1}}});
    auto report = make_report({{spe_group, {{0, {{11, {at(10, spe_sample().symbol(1))}}}}}}});
    EXPECT_EQ(report->group_list(), (std::set<profiling_report_group_t>{profiling_report_group_t::spe,
                                                                        profiling_report_group_t::spe_multi_cluster}));
    const spe_report_group_t* multi = report->find_spe_group(profiling_report_group_t::spe_multi_cluster);
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(report->find_group_values(profiling_report_group_t::spe_multi_cluster), multi);
    EXPECT_TRUE(multi->clustered());
    EXPECT_EQ(multi->num_clusters(), 2U);
    // Cluster 0 gets block 0 and cluster 1 gets block 1, although the devices list them the other
    // way round.
    EXPECT_EQ(multi->cluster_index_map(), (spe_cluster_index_map_t{{cluster_no_t{0}, 0}, {cluster_no_t{1}, 1}}));
    ASSERT_EQ(multi->column_count(), 1 + 2 * spe_cluster_column_count);
    const column_properties_t& total = multi->column_properties(0);
    EXPECT_EQ(total.title, "Samples");
    EXPECT_EQ(total.description, "Number of samples.");
    EXPECT_EQ(total.type, column_type_t::sample_counter);
    EXPECT_EQ(total.hierarchy_group_tag, column_hierarchy_group_tag_t::spe);
    // The total stands outside the blocks, so it has no parent.
    EXPECT_FALSE(total.parent_column_index.has_value());
    EXPECT_EQ(multi->column_properties(1).title, "Samples (little)");
    EXPECT_EQ(multi->column_properties(1 + spe_cluster_column_count).title, "Samples (big)");
    // A child column names its parent inside its own block.
    for (std::uint64_t i = 1 + spe_cluster_column_count; i < multi->column_count(); ++i) {
        if (const auto parent = multi->column_properties(i).parent_column_index) {
            // The last block begins at index 1 + spe_cluster_column_count. A parent above
            // spe_cluster_column_count therefore lies in this block, and one below i comes before
            // its child; a parent index without the offset of the block would fail the first
            // check.
            EXPECT_GT(*parent, spe_cluster_column_count) << i;
            EXPECT_LT(*parent, i);
        }
    }
    // The group of all CPUs keeps its single block.
    EXPECT_EQ(report->find_spe_group(profiling_report_group_t::spe)->column_count(), spe_cluster_column_count);
}

// Group key 2 is not the SPE group, so neither view is made despite the two clusters. The contents
// and their symbols are there all the same, which is what is_empty goes by.
TEST_F(SpeReport, ADatabaseWithoutGroupThreeHasNoGroupsButIsNotEmpty) {
    devices({{1, "big", {2}}, {0, "little", {0}}});
    auto report = make_report({{2, {{0, {{11, {at(10, spe_sample())}}}}}}});
    EXPECT_FALSE(report->is_empty());
    EXPECT_TRUE(report->group_list().empty());
    EXPECT_EQ(report->find_group(3), nullptr);
    EXPECT_EQ(report->find_group(4), nullptr);
    EXPECT_EQ(report->profile_metadata().symbols.size(), 2U);
}

// A default-constructed report stands for an empty database. Functions returning pointers or sets
// answer with null or nothing, while those returning references fail an assertion.
TEST_F(SpeReport, TheEmptyReportHasNoContents) {
    spe_report_t report;
    EXPECT_TRUE(report.is_empty());
    EXPECT_TRUE(report.group_list().empty());
    EXPECT_EQ(report.find_group(3), nullptr);
    EXPECT_EQ(report.image_function_records(images::image_instance_uid_t::kernel), nullptr);
    expect_assertion([&] { (void)report.profile_metadata(); }, "common_contents != nullptr");
    expect_assertion([&] { (void)report.image_map(); }, "common_contents != nullptr");
}

// The check on announced columns is the last one in the constructor, so the rest of the report has
// to be valid for this message to appear.
TEST_F(SpeReport, ColumnsAnnouncedByTheProfileRecordsAreRefused) {
    devices({{0, "little", {0}}});
    per_group_column_info_t info;
    // A single entry in the map is enough to make the constructor refuse it.
    info.column_count = 1;
    expect_assertion([&] { (void)make_report({{spe_group, {}}}, {{profiling_report_group_t::spe, info}}); },
                     "common_contents->profile_metadata.get_per_group_column_info().empty()");
}

// Builds groups directly, because spe_report_t would not ask for a clustered group on a capture
// with one cluster.
TEST_F(SpeReport, GroupsNeedContentsAndAClusteredGroupNeedsTwoClusters) {
    devices({{0, "little", {0}}});
    expect_assertion([&] { spe_report_group_t group(nullptr, false); }, "common_contents != nullptr");
    make_result();
    // An SPE directory without groups will do: the group constructor looks at the clusters of the
    // model, not at the streams.
    auto root = write_database({});
    const auto spe_id = *root->find_top_directory(report_db::report_root_type_key_t::spe);
    auto tracker = std::make_unique<images::warning_tracker_t>();
    auto map = std::make_unique<images::image_map_t>(*tracker, const_map,
                                                     std::make_shared<images::image_map_mutable_state_t>());
    auto view = open_directory_view(*root, spe_id);
    // Built by hand with the same parts that make_report would pass on, but without a report
    // around them.
    auto contents = std::make_shared<const spe_report_contents_t>(
        result->metadata, std::move(root), std::move(view), std::move(tracker),
        std::move(map), report_profile_metadata_t{},
        std::unordered_map<profiling_report_group_t, per_group_column_info_t>{});
    expect_assertion([&] { spe_report_group_t group(contents, true); },
                     "(!clustered) || (common_contents->db_metadata_model.get().get_devices().cluster_names.size() > 1)");
}

// Covers the order of the checks in get_value as well as the bounds themselves; column_count() is
// the first index that is out of range.
TEST_F(SpeReport, CellsAndColumnsCheckTheirIndex) {
    devices({{1, "big", {2}}, {0, "little", {0}}});
    auto report = make_report({{spe_group, {}}});
    const spe_report_group_t& multi = *report->find_spe_group(profiling_report_group_t::spe_multi_cluster);
    const std::vector<std::int64_t> empty;
    // One row spans both blocks. Element 0 is the sample count of the first cluster, 3, and
    // element num_raw_spe_columns that of the second, 4. Column 0 must then show 3 + 4 = 7, and
    // the first column of either block its own count.
    std::vector<std::int64_t> row(2 * num_raw_spe_columns, 0);
    row[0] = 3;
    row[num_raw_spe_columns] = 4;
    const std::vector<std::int64_t> totals = row;
    // An empty row is the empty cell, even beyond the columns.
    EXPECT_TRUE(multi.get_value(0, totals, empty).is_empty());
    EXPECT_TRUE(multi.get_value(1'000'000, totals, empty).is_empty());
    expect_assertion([&] { (void)multi.get_value(multi.column_count(), totals, row); }, "Invalid column index");
    expect_assertion([&] { (void)multi.column_properties(multi.column_count()); }, "Invalid column index");
    // The total and each block's first column.
    EXPECT_EQ(multi.get_value(0, totals, row), cell_value_t::make_integer(7));
    EXPECT_EQ(multi.get_value(1, totals, row), cell_value_t::make_integer(3));
    EXPECT_EQ(multi.get_value(1 + spe_cluster_column_count, totals, row), cell_value_t::make_integer(4));
}

// ---------------------------------------------------------------------------
// Opening a report database

TEST_F(SpeReport, OpeningADatabase) {
    devices({{1, "big", {2}}, {0, "little", {0}}});
    make_result();
    {
        // A database without an SPE directory still opens: the result is an empty report and not
        // null.
        auto report = open_spe_report(*result, const_map, write_database({}, false), cancellation);
        ASSERT_NE(report, nullptr);
        EXPECT_TRUE(report->is_empty());
    }
    {
        auto report = open_spe_report(*result, const_map,
                                      write_database({{spe_group, {{0, {{11, {at(10, spe_sample())}}}}}}}),
                                      cancellation);
        ASSERT_NE(report, nullptr);
        EXPECT_FALSE(report->is_empty());
        // Two clusters and an SPE group in the database give both views.
        EXPECT_EQ(report->group_list().size(), 2U);
    }
    {
        // Jitted code the report does not describe: the report is stale.
        const fs::path dump = scratch.path() / "jit-1.dump";
        test::write_text_file(dump, "not a jitdump");
        const auto with_jitdumps = capture.result(false, {dump});
        // Null marks the database as unusable, in contrast to the empty report above.
        EXPECT_EQ(open_spe_report(*with_jitdumps, const_map, write_database({{spe_group, {}}}), cancellation),
                  nullptr);
    }
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(SpeReport, ClusteredLoadingPutsEachSampleInItsClusterAndSkipsUndescribedMachines) {
    // Four CPUs of machine 0 are described. Machine 5 reuses core number 0, which must not make
    // its sample count for the little cluster.
    devices({{1, "big", {2, 3}}, {0, "little", {0, 1}}});
    // vm 0 is described; vm 5 is not.
    auto report = make_report({{spe_group,
                                {{0,
                                  {{11,
                                    {at(10, spe_sample().core(0).symbol(1)), at(20, spe_sample().core(2).symbol(1)),
                                     at(30, spe_sample().core(3).symbol(2))}},
                                   {12, {at(15, spe_sample().core(1).symbol(2))}}}},
                                 {5, {{21, {at(10, spe_sample().core(0).symbol(1))}}}}}}});
    // Installed for the rest of the test, so that it sees the warnings of both loads.
    recording_log_t log;
    const scoped_log_sink_t sink(&log);
    const auto multi = load(*report, profiling_report_group_t::spe_multi_cluster);
    ASSERT_NE(multi, nullptr);
    // Two clusters make each row two blocks wide.
    ASSERT_EQ(multi->totals.size(), 2 * num_raw_spe_columns);
    EXPECT_EQ(value(multi->totals, 0, 0), 2);  // cores 0 and 1
    EXPECT_EQ(value(multi->totals, 1, 0), 2);  // cores 2 and 3
    // Function 1 was sampled on cores 0 and 2 of machine 0, one per cluster. Its third sample is
    // from machine 5 and would raise one of the counts to 2 if it were let in.
    const auto& f1 = multi->per_function_values.at(static_cast<global_symbol_uid_t>(1));
    EXPECT_EQ(value(f1, 0, 0), 1);
    EXPECT_EQ(value(f1, 1, 0), 1);
    // The warning is given once per skipped machine, not per sample.
    ASSERT_EQ(log.warnings.size(), 1U);
    EXPECT_NE(log.warnings[0].find("virtual machine 5"), std::string::npos) << log.warnings[0];
    // vm 5's thread made no task but counts in the total.
    EXPECT_EQ(progress.steps.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));

    // Every row's all-cluster "Samples" is the sum of its per-cluster ones.
    const spe_report_group_t& group = *report->find_spe_group(profiling_report_group_t::spe_multi_cluster);
    // Compares the accessors with the raw counters they read, so a block mix-up between columns
    // and counting would show here.
    for (const auto& [uid, row] : multi->per_function_values) {
        const cell_value_t sum = group.get_value(0, multi->totals, row);
        const cell_value_t little = group.get_value(1, multi->totals, row);
        const cell_value_t big = group.get_value(1 + spe_cluster_column_count, multi->totals, row);
        EXPECT_EQ(sum, cell_value_t::make_integer(value(row, 0, 0) + value(row, 1, 0)));
        EXPECT_EQ(little, cell_value_t::make_integer(value(row, 0, 0)));
        EXPECT_EQ(big, cell_value_t::make_integer(value(row, 1, 0)));
    }

    // The group of all CPUs loads every machine into its one block.
    log.warnings.clear();
    const auto all = load(*report, profiling_report_group_t::spe);
    ASSERT_NE(all, nullptr);
    // The same database, now with rows of a single block.
    ASSERT_EQ(all->totals.size(), num_raw_spe_columns);
    // Three samples of thread 11, one of thread 12 and one from machine 5, which needs no CPU
    // descriptions in this group.
    EXPECT_EQ(value(all->totals, 0, 0), 5);
    EXPECT_TRUE(log.warnings.empty());
}

// Nothing to load is a success: the data exists and its totals are zeros at full width, unlike the
// null of a cancelled load.
TEST_F(SpeReport, AGroupWithoutMachinesLoadsEmptyData) {
    devices({{0, "little", {0}}});
    auto report = make_report({{spe_group, {}}});
    const auto data = load(*report, profiling_report_group_t::spe);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->totals, std::vector<std::int64_t>(num_raw_spe_columns, 0));
    EXPECT_TRUE(data->per_function_values.empty());
    // No thread means no task, hence no monitor was requested.
    EXPECT_TRUE(factory.labels.empty());
}

// Thread 40 is not in the fixture's filter, so its sample is missing from the totals while the
// thread itself still counts in the progress total.
TEST_F(SpeReport, ThreadsOutsideTheFilterMakeNoTaskButCountInTheTotal) {
    devices({{0, "little", {0}}});
    auto report = make_report({{spe_group,
                                {{0,
                                  {{11, {at(10, spe_sample().symbol(1))}},
                                   {40, {at(10, spe_sample().symbol(2))}}}}}}});
    const auto data = load(*report, profiling_report_group_t::spe);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(factory.labels, (std::vector<std::string>{"Accumulating backtrace for 11"}));
    EXPECT_EQ(value(data->totals, 0, 0), 1);
    // One finished task out of two threads found. Progress therefore does not reach its total when
    // the filter leaves threads out.
    EXPECT_EQ(progress.steps.back(), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
}

// The loader looks at the cancellation before each thread, so one that is already set stops it
// before the first task.
TEST_F(SpeReport, CancellationBeforeTheFirstThreadGivesNoResultAndNoTask) {
    devices({{0, "little", {0}}});
    auto report = make_report({{spe_group, {{0, {{11, {at(10, spe_sample().symbol(1))}}}}}}});
    cancellation.set();
    EXPECT_EQ(load(*report, profiling_report_group_t::spe), nullptr);
    EXPECT_TRUE(factory.labels.empty());
}

// The second record of thread 11 holds too little data to decode. The exception of that task must
// come out of load_sample_data and leave no partial result.
TEST_F(SpeReport, AFailingTaskFailsTheLoadAfterTheOthersFinished) {
    devices({{0, "little", {0}}});
    auto report = make_report({{spe_group,
                                {{0,
                                  {{11, {at(10, spe_sample().symbol(1)), record_t{20, {0x80}}}},
                                   {12, {at(10, spe_sample().symbol(2))}}}}}}});
    auto* group = report->find_group(3);
    ASSERT_NE(group, nullptr);
    std::unique_ptr<samples_data_t> data;
    // Calls the group directly rather than through load, so that `data` can still be examined
    // after the exception.
    simple_thread_executor_t executor(factory, 1);
    expect_assertion([&] { group->load_sample_data(data, executor, progress, cancellation, options); },
                     "failed to unpack value; chunk too short");
    // The result is cleared at the start of a load and filled only at its end, so a failure in
    // between leaves it null.
    EXPECT_EQ(data, nullptr);
}

// The tasks add to shared accumulators in an order that depends on the workers, and the data must
// not. One worker serves as the reference for sixteen.
TEST_F(SpeReport, OneAndSixteenWorkersLoadTheSameData) {
    devices({{1, "big", {2, 3}}, {0, "little", {0, 1}}});
    streams_t streams;
    for (std::uint64_t t = 0; t < 8; ++t) {
        std::vector<record_t> records;
        for (std::int64_t i = 0; i < 50; ++i) {
            // The core is (i + t) % 4, so each thread passes through the four cores and adds to
            // both clusters: thread 1 starts on core 1, then 2, 3 and 0. The samples alternate
            // between functions 1 and 2.
            records.push_back(at(10 * i, spe_sample()
                                             .core(static_cast<std::uint32_t>((i + static_cast<std::int64_t>(t)) % 4))
                                             .symbol(1 + static_cast<std::uint64_t>(i % 2), static_cast<std::uint64_t>(i))
                                             .latencies(static_cast<std::uint16_t>(10 + i), 3, 2)
                                             .load()
                                             .interval(100)));
        }
        streams[spe_group][0][100 + t] = records;
        // Threads 100 to 107 are not in the fixture's default filter and would otherwise be
        // skipped.
        options.filter.selected_threads.insert(100 + t);
    }
    auto report = make_report(streams);
    for (const auto group : {profiling_report_group_t::spe, profiling_report_group_t::spe_multi_cluster}) {
        SCOPED_TRACE(static_cast<int>(group));
        // Both loads read the same report, so a difference can come only from how the work was
        // spread.
        const auto one = load(*report, group, 1);
        const auto sixteen = load(*report, group, 16);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(sixteen, nullptr);
        EXPECT_EQ(one->totals, sixteen->totals);
        EXPECT_EQ(one->per_function_values, sixteen->per_function_values);
        ASSERT_EQ(one->call_path_roots.size(), sixteen->call_path_roots.size());
        for (const auto& [key, root] : one->call_path_roots) {
            // Roots are matched by key, which does not depend on the order in which either map
            // iterates.
            const auto other = sixteen->call_path_roots.find(key);
            ASSERT_NE(other, sixteen->call_path_roots.end());
            EXPECT_EQ(root->total, other->second->total);
            // Compares how many children a root has, not their order.
            EXPECT_EQ(root->child_order.size(), other->second->child_order.size());
        }
        // Eight threads with 50 samples each make 400. The clustered group splits them over two
        // blocks, so both are added; the other group has no block 1, and reading it would throw.
        EXPECT_EQ(value(one->totals, 0, 0) + (group == profiling_report_group_t::spe ? 0 : value(one->totals, 1, 0)),
                  400);
    }
}

}  // namespace
}  // namespace corlith::analysis::report
