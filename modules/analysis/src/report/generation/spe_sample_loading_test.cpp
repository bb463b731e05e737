// The loading task of one thread's SPE samples over report databases written
// with the report database writer: progress, the time window and the core
// filter, symbols and inline folding, CPU clusters, grouping, annotations,
// failures, cancellation, and the same result on one and many workers.

#include "analysis/report/generation/spe_sample_loading.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/report/generation/spe_sample_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using logging::log_level_t;
using logging::log_sink_t;
using logging::scoped_log_sink_t;
using profile::global_symbol_uid_t;
using test::spe_sample;
using row_t = std::vector<std::int64_t>;

// The all-ones thread id, which the monitor label shows as "system_wide".
constexpr std::uint64_t system_wide = ~std::uint64_t{0};

global_symbol_uid_t uid(std::uint64_t value) { return static_cast<global_symbol_uid_t>(value); }

struct record_t {
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
};

record_t at(std::int64_t timestamp, const spe_report_sample_t& sample) {
    return {timestamp, test::encode_spe_sample(sample)};
}

/// A record that fails to decode: it ends inside its first field.
record_t damaged(std::int64_t timestamp) { return {timestamp, {0x80}}; }

/// The index blocks of one thread's stream, each a list of records.
using blocks_t = std::vector<std::vector<record_t>>;
/// vm -> thread -> blocks.
using streams_t = std::map<std::uint64_t, std::map<std::uint64_t, blocks_t>>;

// Keeps the text of warnings and drops other levels. The mutex guards the list when several
// threads log at once.
class recording_log_t final : public log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, log_level_t level, const std::int64_t&, const source_location_t&, const char* text,
               std::size_t length) override {
        std::lock_guard lock(mutex);
        if (level == log_level_t::warn) {
            warnings.emplace_back(text, length);
        }
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
};

/// Row values of one block as (index -> value) for the non-zero ones.
std::map<std::uint64_t, std::int64_t> non_zero(const row_t& row) {
    std::map<std::uint64_t, std::int64_t> values;
    for (std::uint64_t i = 0; i < row.size(); ++i) {
        if (row[i] != 0) {
            values.emplace(i, row[i]);
        }
    }
    return values;
}

// Writes a small report database and runs the loading task on it. A test sets symbols, clusters
// and options, calls write() and then run(); reset_shared() starts fresh accumulators, and without
// it a second run adds to the first. The tasks refer to the fixture's members, so changed options
// take effect on the next run.
class SpeSampleTask : public ::testing::Test {
public:
    SpeSampleTask() {
        // Uids 1, 3 and 4 get names, while 5, 6 and 7 below exist only through their parent links.
        // Uids 0 and 42 have no entry at all.
        for (const std::uint64_t id : {1, 3, 4}) {
            keep_profile_symbol_names(symbols[uid(id)], {}, "f" + std::to_string(id), {});
        }
        // 5 is inlined into 3; 6 into 99, which has no definition; 7 names
        // itself.
        symbols[uid(5)].parent_uid = uid(3);
        symbols[uid(6)].parent_uid = uid(99);
        symbols[uid(7)].parent_uid = uid(7);
        options.filter.selected_threads = {7};
        options.group_by_thread = true;
    }

    /// Writes `streams` under the report's "spe" directory and opens it.
    void write(const streams_t& streams) {
        // A new directory per call lets one test write several databases without touching the
        // files of the reader that is still open.
        const fs::path dir = scratch.path() / ("report" + std::to_string(databases++));
        fs::create_directories(dir);
        {
            // The inner scope closes the writer and ends its life before the same files are opened
            // for reading.
            const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
            const auto spe = writer->add_directory(spe_samples_directory_key);
            for (const auto& [vm, threads] : streams) {
                const auto vm_directory = spe.add_directory(vm);
                for (const auto& [thread, blocks] : threads) {
                    auto stream = vm_directory.open_stream(thread);
                    // Runs on across the blocks of a stream, so no two of its records share a
                    // sequence number.
                    std::uint64_t sequence = 0;
                    for (const std::vector<record_t>& block : blocks) {
                        for (const record_t& record : block) {
                            (void)stream->write_record(record.timestamp, sequence++, {}, record.bytes);
                        }
                        // Ends an index block here. Blocks that overlap in time are read as
                        // separate runs, which is how the progress tests control the number of
                        // runs.
                        stream->flush_index();
                    }
                    stream->close();
                }
            }
            writer->close();
        }
        // Replaces the reader of an earlier write(); tasks made before keep theirs alive through
        // their shared pointer.
        database = std::make_shared<const report_db::report_db_reader_t>(
            report_db::open_report_database(dir / "index.db", dir / "data.db"));
        spe_id = *database->find_top_directory(spe_samples_directory_key);
    }

    // The width and the grouping are taken from the current settings, so num_clusters and the
    // group flags must be set before this call.
    void reset_shared() {
        shared = std::make_unique<shared_accumulators_t>(
            num_clusters * num_raw_spe_columns,
            grouping_set_t{options.group_by_core, options.group_by_process, options.group_by_thread});
        finished = 0;
    }

    // Makes the accumulators on first use only, so that later tasks merge into the same ones. The
    // machine `vm` must have been written, since its directory is dereferenced unchecked.
    spe_sample_task_t task(std::uint64_t thread, std::uint64_t vm = 0) {
        if (!shared) {
            reset_shared();
        }
        return spe_sample_task_t{symbols,
                                 cluster_indices,
                                 options,
                                 capture_cancelled,
                                 &load_cancelled,
                                 finished,
                                 *shared,
                                 clustered ? &cpus : nullptr,
                                 database,
                                 *database->find_directory(spe_id, vm),
                                 vm,
                                 num_clusters,
                                 unique_process_id_t{40},
                                 unique_thread_id_t{thread}};
    }

    /// Runs the task of thread `thread` of machine 0 on this thread.
    bool run(std::uint64_t thread = 7) { return accumulate_spe_samples(task(thread), factory); }

    /// The task's failure as seen through its future on an executor.
    std::string failure_in_future(std::uint64_t thread = 7) {
        // Goes through an executor to show that the exception reaches whoever waits on the future,
        // and not just a direct caller.
        simple_thread_executor_t executor(factory, 2);
        const spe_sample_task_t state = task(thread);
        auto future = executor_interface_t::make_task_and_future(
            executor, [state](percent_progress_monitor_factory_t& f, executor_interface_t&) {
                return accumulate_spe_samples(state, f);
            });
        try {
            (void)future->get_helping(executor);
        } catch (const assertion_failure_t& error) {
            return error.what();
        }
        return "no failure";
    }

    // Throws when the symbol has no row, so a test cannot mistake an absent row for zeros.
    [[nodiscard]] const row_t& row(std::uint64_t key) const { return shared->columns.rows.at(key); }

    // The totals exist at full width from the start, so they are checked for non-zero values,
    // while the maps must be empty.
    void expect_nothing_merged() const {
        EXPECT_TRUE(shared->columns.rows.empty());
        EXPECT_EQ(non_zero(shared->columns.totals).size(), 0U);
        EXPECT_TRUE(shared->call_stack.roots.empty());
        EXPECT_TRUE(shared->annotations.images.empty());
        EXPECT_EQ(finished.load(), 0U);
    }

    // Declared before the reader and therefore destroyed after it, so the reader is gone before
    // its directory object.
    temporary_directory_t scratch = create_temporary_directory("spe-loading-test-%%%%-%%%%");
    int databases = 0;
    std::shared_ptr<const report_db::report_db_reader_t> database;
    corlith::db::db_entry_id_t spe_id = 0;

    profile_symbols_t symbols;
    spe_cluster_index_map_t cluster_indices;
    std::map<std::uint32_t, db_cpu_description_t> cpus;
    // Decides whether a task gets the core map or null. Filling `cpus` alone has no effect.
    bool clustered = false;
    std::uint64_t num_clusters = 1;
    sample_load_options_t options;
    cancellation_predicate_t capture_cancelled;
    cancellation_predicate_t load_cancelled;
    std::atomic<std::uint64_t> finished{0};
    // Null until the first task() or reset_shared().
    std::unique_ptr<shared_accumulators_t> shared;
    profile::test::recording_factory_t factory;
};

// Thread 7 has a stream without any blocks. The loop body never runs, yet the task must still
// report 100 percent, complete its monitor, merge and count as finished.
TEST_F(SpeSampleTask, AnEmptyStreamCompletesAndMergesEmptyAccumulators) {
    write({{0, {{7, {}}}}});
    reset_shared();
    shared->columns.totals[0] = 3;  // merged into, not replaced
    EXPECT_TRUE(run());
    ASSERT_EQ(factory.records.size(), 1U);
    EXPECT_EQ(factory.records[0]->label, "Accumulating backtrace for 7");
    EXPECT_EQ(factory.records[0]->percents, (std::vector<int>{100}));
    EXPECT_TRUE(factory.records[0]->completed);
    EXPECT_EQ(finished.load(), 1U);
    EXPECT_TRUE(shared->columns.rows.empty());
    // Appending the task's zero totals keeps the width and the 3 that was there before.
    EXPECT_EQ(shared->columns.totals.size(), num_raw_spe_columns);
    EXPECT_EQ(non_zero(shared->columns.totals), (std::map<std::uint64_t, std::int64_t>{{0, 3}}));
    EXPECT_FALSE(load_cancelled.is_set());
}

// Thread 0 is labelled "idle" and the all-ones id "system_wide"; other ids appear as their number.
// The accumulators are not reset in between, so the finished count reaches 3.
TEST_F(SpeSampleTask, MonitorLabelsNameThePseudoThreads) {
    write({{0, {{0, {}}, {system_wide, {}}, {12345, {}}}}});
    EXPECT_TRUE(run(0));
    EXPECT_TRUE(run(system_wide));
    EXPECT_TRUE(run(12345));
    ASSERT_EQ(factory.records.size(), 3U);
    EXPECT_EQ(factory.records[0]->label, "Accumulating backtrace for idle");
    EXPECT_EQ(factory.records[1]->label, "Accumulating backtrace for system_wide");
    EXPECT_EQ(factory.records[2]->label, "Accumulating backtrace for 12345");
    EXPECT_EQ(finished.load(), 3U);
}

TEST_F(SpeSampleTask, OnlyRecordsInsideTheWindowAreDecoded) {
    // The records outside the window cannot be decoded: reading any of them
    // would fail the task.
    write({{0,
            {{7,
              {{damaged(10), at(20, spe_sample().symbol(1).interval(2)), at(30, spe_sample().symbol(1).interval(3)),
                damaged(40), damaged(50)}}}}}});
    // Both bounds are inclusive: the records at 20 and 30 sit exactly on them and are counted.
    options.filter.window_start = 20;
    options.filter.window_end = 30;
    EXPECT_TRUE(run());
    // Two samples with intervals 2 and 3 give 2 in column 0, their sum 5 in column 1, and 2 in
    // column 2, which counts samples that have an interval.
    EXPECT_EQ(non_zero(row(1)), (std::map<std::uint64_t, std::int64_t>{{0, 2}, {1, 5}, {2, 2}, {3, 2}, {10, 2},
                                                                        {24, 2}}));
    EXPECT_EQ(shared->columns.totals, row(1));
    EXPECT_EQ(factory.records[0]->percents.back(), 100);

    // The open window reads them all.
    options.filter.window_start = -1;
    options.filter.window_end = std::numeric_limits<std::int64_t>::max();
    reset_shared();
    EXPECT_EQ(failure_in_future(), "failed to unpack value; chunk too short");
}

TEST_F(SpeSampleTask, RecordsOnRejectedCoresAddNothingAndMoveNoProgress) {
    // Two runs of blocks: the second one runs dry after the record at 2, so
    // the records at 3 and 4 would show 50 percent.
    write({{0,
            {{7,
              {{at(1, spe_sample().core(1).symbol(1)), at(3, spe_sample().core(2).symbol(1)),
                at(4, spe_sample().core(2).symbol(3))},
               {at(2, spe_sample().core(1).symbol(1))}}}}}});
    // The sets are kept per machine. Core 2 is selected on machine 5 only, which must not admit it
    // on machine 0, where the stream lives.
    options.filter.core_filter_given = true;
    options.filter.selected_cores[0] = {1};
    options.filter.selected_cores[5] = {2};
    EXPECT_TRUE(run());
    EXPECT_EQ(row(1)[0], 2);
    EXPECT_EQ(shared->columns.rows.count(3), 0U);
    EXPECT_EQ(shared->columns.totals[0], 2);
    // With one of two runs used up, an accepted record would report 100 * 1 / 2 = 50. Both later
    // records are on core 2, so just the closing 100 is seen.
    EXPECT_EQ(factory.records[0]->percents, (std::vector<int>{100}));

    // A machine without a core set takes nothing.
    options.filter.selected_cores.erase(0);
    reset_shared();
    EXPECT_TRUE(run());
    EXPECT_TRUE(shared->columns.rows.empty());
    EXPECT_EQ(finished.load(), 1U);

    // Without a core selection every core counts.
    options.filter.core_filter_given = false;
    reset_shared();
    EXPECT_TRUE(run());
    // The stale set for machine 5 no longer matters, and all four records count.
    EXPECT_EQ(shared->columns.totals[0], 4);
}

TEST_F(SpeSampleTask, ProgressFollowsTheRunsThatRanDry) {
    // Four runs; the one of the record at 5 runs dry first.
    write({{0,
            {{7,
              {{at(1, spe_sample()), at(100, spe_sample())},
               {at(2, spe_sample()), at(101, spe_sample())},
               {at(3, spe_sample()), at(102, spe_sample())},
               {at(5, spe_sample())}}}}}});
    EXPECT_TRUE(run());
    // The merged order is 1, 2, 3, 5, 100, 101, 102. At 100 one of four runs is used up, at 101
    // two and at 102 three, giving 25, 50 and 75; the closing call adds 100.
    EXPECT_EQ(factory.records[0]->percents, (std::vector<int>{25, 50, 75, 100}));
    EXPECT_EQ(shared->columns.totals[0], 7);
}

// Uids 5 and 3 share row 3 by default. Uid 6 keeps its samples because parent 99 is undefined, uid
// 7 because it names itself, and uid 0 because it has no symbol.
TEST_F(SpeSampleTask, InlinedSymbolsFoldIntoTheirParentUnlessInlinesAreKept) {
    write({{0,
            {{7,
              {{at(1, spe_sample().symbol(5)), at(2, spe_sample().symbol(6)), at(3, spe_sample().symbol(7)),
                at(4, spe_sample().symbol(0)), at(5, spe_sample().symbol(3))}}}}}});
    EXPECT_TRUE(run());
    std::map<std::uint64_t, std::int64_t> samples;
    for (const auto& [key, values] : shared->columns.rows) {
        ASSERT_EQ(values.size(), num_raw_spe_columns);
        samples[key] = values[0];
    }
    EXPECT_EQ(samples, (std::map<std::uint64_t, std::int64_t>{{0, 1}, {3, 2}, {6, 1}, {7, 1}}));
    // Each symbol's node sits under the thread's root with the same values.
    const call_stack_node_t& root =
        *shared->call_stack.roots.at(call_stack_group_key_t{std::nullopt, std::nullopt, unique_thread_id_t{7}});
    // Five uids give four children, since nodes use the folded key just as rows do. The root
    // itself holds no values.
    EXPECT_EQ(root.children.size(), 4U);
    EXPECT_EQ(root.children.at(uid(3))->values, row(3));
    EXPECT_TRUE(root.values.empty());

    options.use_inlines = true;
    reset_shared();
    EXPECT_TRUE(run());
    samples.clear();
    for (const auto& [key, values] : shared->columns.rows) {
        samples[key] = values[0];
    }
    // With inlines kept, uid 5 has its own row and row 3 drops from two samples to one.
    EXPECT_EQ(samples, (std::map<std::uint64_t, std::int64_t>{{0, 1}, {3, 1}, {5, 1}, {6, 1}, {7, 1}}));
}

// The first record is counted before uid 42 fails, but only in the task's own accumulators, so the
// shared ones must stay empty.
TEST_F(SpeSampleTask, AnUnknownSymbolFailsTheLoad) {
    write({{0, {{7, {{at(1, spe_sample().symbol(1)), at(2, spe_sample().symbol(42))}}}}}});
    EXPECT_EQ(failure_in_future(), "Missing symbol definition in report metadata for uid 42");
    // The failure raises the load's flag to stop its other tasks. The capture's flag belongs to a
    // wider scope and must stay unset.
    EXPECT_TRUE(load_cancelled.is_set());
    EXPECT_FALSE(capture_cancelled.is_set());
    expect_nothing_merged();
}

// The second record lists latency index 0 twice, with index 2 between. Even with the same value 5
// the repeat is an error, reported with the text of the failed check.
TEST_F(SpeSampleTask, ARepeatedLatencyIndexFailsTheLoad) {
    write({{0,
            {{7,
              {{at(1, spe_sample().symbol(1)),
                {2, test::encode_spe_sample(spe_sample().symbol(1), {{0, 5}, {2, 1}, {0, 5}})}}}}}}});
    EXPECT_EQ(failure_in_future(), "inserted");
    EXPECT_TRUE(load_cancelled.is_set());
    EXPECT_FALSE(capture_cancelled.is_set());
    expect_nothing_merged();
}

TEST_F(SpeSampleTask, InstructionValuesMatchTheSymbolRow) {
    images::function_region_t region;
    region.size = 16;
    region.family = images::instruction_family_t::a64;
    std::vector<images::function_record_t> records(1);
    records[0].uid = static_cast<images::symbol_uid_t>(70);
    records[0].size = 16;
    records[0].region_count = 1;
    // Instruction slots start at 8. A64 instructions take four bytes, so offset 4 lands in slot 8
    // + 4 / 4 = 9 and offset 12 in slot 8 + 12 / 4 = 11.
    records[0].first_slot = 8;
    const images::function_record_map_t map(static_cast<images::image_instance_uid_t>(9),
                                            images::image_description_t{"/m", "prog", ""},
                                            images::image_metadata_header_t{}, std::move(records), {region},
                                            images::inlined_subroutines_t{}, images::source_files_t{}, 0, 0, 0, 0);
    // The symbol points into `map`, a local of this test, so `map` has to stay alive through the
    // runs below.
    symbols[uid(3)].function_records = &map;
    symbols[uid(3)].symbol_record = &map.symbols()[0];
    num_clusters = 2;
    clustered = true;
    cpus[1].cluster_no = cluster_no_t{4};
    cpus[2].cluster_no = cluster_no_t{8};
    // Core 1 belongs to cluster 4 and block 0, core 2 to cluster 8 and block 1.
    cluster_indices = {{cluster_no_t{4}, 0}, {cluster_no_t{8}, 1}};
    // Folded from 5 into 3; the offset is the one of the sampled address.
    write({{0,
            {{7,
              {{at(1, spe_sample().core(2).symbol(5, 4).load().data_source(0).latencies(20, 4, 1).interval(9)),
                at(2, spe_sample().core(1).symbol(3, 12).branch(0x03).events({7})),
                at(3, spe_sample().symbol(0, 4).core(1))}}}}}});

    EXPECT_TRUE(run());
    // Instruction data is off by default, so nothing is annotated even though symbol 3 has a
    // function record.
    EXPECT_TRUE(shared->annotations.images.empty());

    options.keep_instruction_data = true;
    reset_shared();
    EXPECT_TRUE(run());
    ASSERT_EQ(shared->annotations.images.size(), 1U);
    const annotated_image_data_t& image = shared->annotations.images.at(9);
    ASSERT_EQ(image.instructions.size(), 2U);
    const std::vector<std::uint64_t>& first = image.instructions.at(9);
    const std::vector<std::uint64_t>& second = image.instructions.at(11);
    ASSERT_EQ(first.size(), 2 * num_raw_spe_columns);
    // Both samples of row 3 fall on one of two instructions, so adding the instruction values
    // column by column must give the row again.
    row_t sum(first.size(), 0);
    for (std::size_t i = 0; i < first.size(); ++i) {
        sum[i] = static_cast<std::int64_t>(first[i] + second[i]);
    }
    EXPECT_EQ(sum, row(3));
    // The load on core 2 went to the second block, the branch to the first.
    EXPECT_EQ(first[0], 0U);
    EXPECT_EQ(first[num_raw_spe_columns], 1U);
    // Column 1 of the second block holds the load's interval of 9.
    EXPECT_EQ(first[num_raw_spe_columns + 1], 9U);
    EXPECT_EQ(second[0], 1U);
    EXPECT_EQ(second[41], 1U);
    // The function's values must equal the row, including the sample folded in from uid 5. They
    // are copied to the row's signed type for the comparison.
    EXPECT_EQ(std::vector<std::int64_t>(image.functions.at(70).begin(), image.functions.at(70).end()), row(3));
    // Symbol 0 gets no annotation but its row.
    EXPECT_EQ(row(0)[0], 1);
}

TEST_F(SpeSampleTask, TheUnclusteredGroupCountsEverySampleInTheFirstBlock) {
    write({{0, {{7, {{at(1, spe_sample().core(5).symbol(1)), at(2, spe_sample().core(9).symbol(1))}}}}}});
    // `clustered` stays false, so the task gets no core map and this entry is not consulted. Cores
    // 5 and 9 both count in block 0.
    cpus[5].cluster_no = cluster_no_t{7};
    EXPECT_TRUE(run());
    ASSERT_EQ(row(1).size(), num_raw_spe_columns);
    EXPECT_EQ(row(1)[0], 2);
    EXPECT_EQ(shared->columns.totals[0], 2);
}

// Two of the five samples have no block: core 9 is not in the map, and cluster 11 of core 6 has no
// index. The one on core 6 names the undefined symbol 42, which shows that the cluster is checked
// before the symbol.
TEST_F(SpeSampleTask, ClusteredSamplesLandInTheBlockOfTheirCluster) {
    recording_log_t log;
    const scoped_log_sink_t sink(&log);
    clustered = true;
    num_clusters = 2;
    cluster_indices = {{cluster_no_t{3}, 0}, {cluster_no_t{7}, 1}};
    cpus[4].cluster_no = cluster_no_t{3};
    cpus[5].cluster_no = cluster_no_t{7};
    cpus[6].cluster_no = cluster_no_t{11};  // no index in this group
    write({{0,
            {{7,
              {{at(1, spe_sample().core(5).symbol(1).interval(4)), at(2, spe_sample().core(4).symbol(1)),
                at(3, spe_sample().core(9).symbol(1)), at(4, spe_sample().core(6).symbol(42)),
                at(5, spe_sample().core(5).symbol(1))}}}}}});
    EXPECT_TRUE(run());
    const row_t& values = row(1);
    ASSERT_EQ(values.size(), 2 * num_raw_spe_columns);
    // A block is 140 columns wide here, so index 141 is column 1 of the second block and holds the
    // interval 4. The first block has no interval and thus no entries at 1 and 2.
    EXPECT_EQ(non_zero(values), (std::map<std::uint64_t, std::int64_t>{{0, 1},
                                                                        {3, 1},
                                                                        {10, 1},
                                                                        {24, 1},
                                                                        {140, 2},
                                                                        {141, 4},
                                                                        {142, 1},
                                                                        {143, 2},
                                                                        {150, 2},
                                                                        {164, 2}}));
    EXPECT_EQ(shared->columns.totals, values);
    // Column 0 gives 1 in the first block and 2 in the second, which add up to 3.
    EXPECT_EQ(all_cluster_sample_count(num_clusters, shared->columns.totals, values), cell_value_t::make_integer(3));
    EXPECT_EQ(log.warnings, (std::vector<std::string>{"SPE samples of thread 7 taken on cores without a known CPU "
                                                      "cluster: 2; they are left out of the per-cluster report"}));
}

// Classes 3 and 200 are unknown. Their samples still count in the general columns, so column 0
// shows 3, while columns 41 and 42 come from the one branch.
TEST_F(SpeSampleTask, UnknownOperationClassesAreCountedWithoutTheirOperation) {
    recording_log_t log;
    const scoped_log_sink_t sink(&log);
    write({{0,
            {{7,
              {{at(1, spe_sample().symbol(1).operation(3, 0)), at(2, spe_sample().symbol(1).operation(200, 1)),
                at(3, spe_sample().symbol(1).branch(0x08))}}}}}});
    EXPECT_TRUE(run());
    EXPECT_EQ(non_zero(row(1)), (std::map<std::uint64_t, std::int64_t>{{0, 3}, {3, 3}, {10, 3}, {24, 3}, {41, 1},
                                                                        {42, 1}}));
    EXPECT_EQ(log.warnings, (std::vector<std::string>{"SPE samples of thread 7 with an unknown operation class: 2; "
                                                      "they are counted without their operation"}));

    // A clean thread says nothing.
    log.warnings.clear();
    reset_shared();
    // A second database with one valid load; the earlier warning was cleared, so a new one would
    // show up here.
    write({{0, {{7, {{at(1, spe_sample().symbol(1).load())}}}}}});
    EXPECT_TRUE(run());
    EXPECT_TRUE(log.warnings.empty());
}

// The same two samples, taken on cores 1 and 2, are grouped in three ways. Key parts whose flag is
// off must stay unset.
TEST_F(SpeSampleTask, GroupKeysFollowTheGroupingFlags) {
    write({{0, {{7, {{at(1, spe_sample().core(1).symbol(1)), at(2, spe_sample().core(2).symbol(1))}}}}}});
    struct grouping_case_t {
        bool core, process, thread;
        std::vector<call_stack_group_key_t> keys;
    };
    // Grouping by core splits the samples into two roots. Process 40, set in task(), puts both
    // under one root, and so does the empty key without any grouping.
    const std::vector<grouping_case_t> cases{
        {true, false, true,
         {{core_no_t{1}, std::nullopt, unique_thread_id_t{7}}, {core_no_t{2}, std::nullopt, unique_thread_id_t{7}}}},
        {false, true, false, {{std::nullopt, unique_process_id_t{40}, std::nullopt}}},
        {false, false, false, {{std::nullopt, std::nullopt, std::nullopt}}},
    };
    for (const grouping_case_t& c : cases) {
        options.group_by_core = c.core;
        options.group_by_process = c.process;
        options.group_by_thread = c.thread;
        // Must follow the flags, because the shared call stack takes its grouping when it is made.
        reset_shared();
        EXPECT_TRUE(run());
        std::vector<call_stack_group_key_t> keys;
        std::int64_t samples = 0;
        for (const auto& [key, root] : shared->call_stack.roots) {
            keys.push_back(key);
            // Symbol 1 must be a child of each root. Summed over the roots, the count stays 2
            // however they are split.
            samples += root->children.at(uid(1))->values[0];
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(samples, 2);
    }
}

TEST_F(SpeSampleTask, CancellationBetweenRecordsStopsWithoutMerging) {
    // The capture's flag, set before the task starts: not even the first
    // (damaged) record is read.
    write({{0, {{7, {{damaged(1), at(2, spe_sample())}}}}}});
    capture_cancelled.set();
    EXPECT_FALSE(run());
    expect_nothing_merged();
    // Being cancelled is not a failure, so the task does not raise the load's flag itself.
    EXPECT_FALSE(load_cancelled.is_set());

    // The load's flag, set after the first record: the monitor raises it
    // when the run of the record at 1 has run dry.
    struct cancelling_factory_t final : percent_progress_monitor_factory_t {
        struct monitor_t final : percent_progress_monitor_t {
            explicit monitor_t(cancellation_predicate_t& flag) : flag(flag) {}
            void set_label(std::string_view) override {}
            // Raises the flag from inside the task's own progress call, which fixes the point of
            // cancellation without a second thread.
            void set_percent(std::uint8_t) override { flag.set(); }
            void complete() override {}
            void write_message(std::string_view) override {}
            cancellation_predicate_t& flag;
        };
        explicit cancelling_factory_t(cancellation_predicate_t& flag) : flag(flag) {}
        percent_progress_monitor_wrapper_t create_monitor(std::string_view) override {
            return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(flag));
        }
        cancellation_predicate_t& flag;
    };
    // capture_cancelled is still set from the first half and would stop the task at once, so this
    // half needs an unset flag.
    cancellation_predicate_t fresh_capture;
    // The merged order is 0, 1, 5, 6. At 5 the second run is used up, progress goes to 50 and the
    // flag is set; the check before the next record then stops the task, so the damaged record at
    // 6 is never decoded.
    write({{0, {{7, {{at(0, spe_sample().symbol(1)), at(5, spe_sample().symbol(1)), damaged(6)}, {at(1, spe_sample())}}}}}});
    reset_shared();
    cancelling_factory_t cancelling(load_cancelled);
    spe_sample_task_t state = task(7);
    // Rebuilt field by field because the capture flag is held by reference and cannot be pointed
    // elsewhere in a finished task.
    const spe_sample_task_t with_fresh_capture{state.symbols,      state.cluster_indices, state.options,
                                               fresh_capture,      state.load_cancelled,  state.finished_tasks,
                                               state.shared,       state.core_clusters,   state.database,
                                               state.parent_id,    state.machine_key,     state.num_clusters,
                                               state.process,      state.thread};
    EXPECT_FALSE(accumulate_spe_samples(with_fresh_capture, cancelling));
    // Three samples had already been counted by then, but only in the task's own accumulators.
    expect_nothing_merged();
}

// ---------------------------------------------------------------------------
// Many threads on many workers

struct reference_t {
    // Keyed by the uid after inline folding, as the shared rows are.
    std::map<std::uint64_t, row_t> rows;
    row_t totals;
    // Group key, then folded uid, then the values of that node.
    std::map<call_stack_group_key_t, std::map<std::uint64_t, row_t>> roots;
};

// Builds random streams and works out the expected counters one record at a time. The tasks must
// then reach the same result with one worker and with sixteen, whatever the order in which they
// merge.
TEST_F(SpeSampleTask, ManyThreadsGiveTheSameCountersOnOneAndSixteenWorkers) {
    constexpr std::uint64_t threads = 64;
    constexpr int per_thread = 10000;
    clustered = true;
    num_clusters = 2;
    cluster_indices = {{cluster_no_t{1}, 0}, {cluster_no_t{2}, 1}};
    for (std::uint32_t core = 0; core < 8; ++core) {
        // Cores 0 to 3 form cluster 1 and block 0, cores 4 to 7 cluster 2 and block 1.
        cpus[core].cluster_no = cluster_no_t{core < 4 ? 1U : 2U};
    }
    // Together with the thread grouping set in the constructor, this gives up to eight roots per
    // thread and makes the group root change often between samples.
    options.group_by_core = true;
    options.keep_instruction_data = true;
    images::function_region_t region;
    // 64 bytes are 16 A64 instructions, which matches the sampled offsets of 0 to 60 in steps of
    // four used below.
    region.size = 64;
    region.family = images::instruction_family_t::a64;
    std::vector<images::function_record_t> records(1);
    records[0].uid = static_cast<images::symbol_uid_t>(70);
    records[0].size = 64;
    records[0].region_count = 1;
    const images::function_record_map_t map(static_cast<images::image_instance_uid_t>(9),
                                            images::image_description_t{"/m", "prog", ""},
                                            images::image_metadata_header_t{}, std::move(records), {region},
                                            images::inlined_subroutines_t{}, images::source_files_t{}, 0, 0, 0, 0);
    symbols[uid(4)].function_records = &map;
    symbols[uid(4)].symbol_record = &map.symbols()[0];

    // The fixed seed gives the same streams on each run.
    std::mt19937_64 random(11);
    streams_t streams;
    reference_t expected;
    expected.totals.assign(2 * num_raw_spe_columns, 0);
    std::map<std::uint64_t, std::vector<std::uint64_t>> expected_slots;
    // Uid 0 has no symbol, 5 folds into 3, and 4 is the one with instruction data.
    const std::uint64_t known[] = {0, 1, 3, 4, 5};
    for (std::uint64_t t = 0; t < threads; ++t) {
        const std::uint64_t thread = 100 + t;
        options.filter.selected_threads.insert(thread);
        std::vector<record_t> block;
        for (int i = 0; i < per_thread; ++i) {
            test::sample_builder_t b;
            const auto core = static_cast<std::uint32_t>(random() % 8);
            const std::uint64_t symbol = known[random() % 5];
            b.core(core).symbol(symbol, (random() % 16) * 4);
            b.latencies(static_cast<std::uint16_t>(random() % 5000), static_cast<std::uint16_t>(random() % 300),
                        static_cast<std::uint16_t>(random() % 50));
            if (random() % 2 != 0) {
                b.events({static_cast<unsigned>(random() % 26), static_cast<unsigned>(random() % 26)});
            }
            if (random() % 2 != 0) {
                b.data_source(static_cast<std::uint16_t>(random() % 16));
            }
            b.operation(static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random()));
            b.interval(random() % 100000);
            // Ten apart within a thread, so timestamps strictly increase, as the task requires.
            // The offset t % 10 shifts threads against each other.
            record_t record = at(static_cast<std::int64_t>(i * 10 + t % 10), b.get());
            block.push_back(std::move(record));

            // The same record decoded and classified here, one at a time.
            spe_report_sample_t decoded;
            // Decodes the encoded bytes instead of using the builder's sample, so the expectation
            // starts from what the task will read.
            decode_spe_report_sample(block.back().bytes, decoded);
            const std::uint64_t key = decoded.uid == 5 ? 3 : decoded.uid;  // 5 folds into 3
            row_t& row = expected.rows[key];
            row.resize(2 * num_raw_spe_columns, 0);
            row_t& group_row = expected.roots[call_stack_group_key_t{core_no_t{core}, std::nullopt,
                                                                     unique_thread_id_t{thread}}][key];
            group_row.resize(2 * num_raw_spe_columns, 0);
            // Kept so that the difference after classifying gives the share of this one sample.
            const row_t before = row;
            (void)classify_spe_sample(decoded, spe_accumulation_context_t{core < 4 ? 0U : 1U, expected.totals, row,
                                                                          std::span(group_row), nullptr});
            if (key == 4) {
                // Offset 12 goes to slot 3. The slot gets the same increase as the row: if a
                // column goes from 7 to 8, the slot's column grows by 1.
                std::vector<std::uint64_t>& slot = expected_slots[decoded.pos / 4];
                slot.resize(2 * num_raw_spe_columns, 0);
                for (std::size_t c = 0; c < row.size(); ++c) {
                    slot[c] += static_cast<std::uint64_t>(row[c] - before[c]);
                }
            }
        }
        streams[0][thread] = {std::move(block)};
    }
    write(streams);

    for (const std::uint64_t workers : {1, 16}) {
        // Both passes start from empty accumulators; otherwise the second would show doubled
        // counters.
        reset_shared();
        simple_thread_executor_t executor(factory, workers);
        std::vector<executor_future_t<bool>> futures;
        for (std::uint64_t t = 0; t < threads; ++t) {
            const spe_sample_task_t state = task(100 + t);
            // The lambda holds its own copy of the task, since `state` ends with this loop step
            // while the work may still be waiting.
            futures.push_back(executor_interface_t::make_task_and_future(
                executor, [state](percent_progress_monitor_factory_t& f, executor_interface_t&) {
                    return accumulate_spe_samples(state, f);
                }));
        }
        // All futures must be done before the shared accumulators are read, because the
        // comparisons below take no lock.
        for (executor_future_t<bool>& future : futures) {
            EXPECT_TRUE(future->get_helping(executor));
        }
        EXPECT_EQ(finished.load(), threads) << workers;

        // Copied into an ordered map, so that the comparison does not depend on how the shared
        // rows are stored.
        std::map<std::uint64_t, row_t> rows(shared->columns.rows.begin(), shared->columns.rows.end());
        EXPECT_EQ(rows, expected.rows) << workers;
        EXPECT_EQ(shared->columns.totals, expected.totals) << workers;
        std::map<call_stack_group_key_t, std::map<std::uint64_t, row_t>> roots;
        for (const auto& [key, root] : shared->call_stack.roots) {
            for (const auto& [child, node] : root->children) {
                // Reduces the tree to plain values, one entry per group and symbol, in the same
                // shape as the reference.
                roots[key][static_cast<std::uint64_t>(child)] = node->values;
            }
        }
        EXPECT_EQ(roots, expected.roots) << workers;
        const annotated_image_data_t& image = shared->annotations.images.at(9);
        std::map<std::uint64_t, std::vector<std::uint64_t>> slots(image.instructions.begin(),
                                                                   image.instructions.end());
        // Compares whole maps, so a slot that was never sampled must not appear either.
        EXPECT_EQ(slots, expected_slots) << workers;
    }
}

}  // namespace
}  // namespace corlith::analysis::report
