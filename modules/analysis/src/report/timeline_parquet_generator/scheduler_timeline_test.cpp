// The scheduler tables and the timeline report called directly, over
// analysis databases written with the converter's stream writers and read
// back with DuckDB.
#include "analysis/report/timeline_parquet_generator/scheduler_timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/report/timeline_parquet_generator/activity_counter_binner.h"
#include "analysis/report/timeline_parquet_generator/raw_activity_files.h"
#include "analysis/report/timeline_parquet_generator/timeline_parquet_generator.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "db/db_feature_flags.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
using db::write::context_switch_reason_t;
using db::write::context_switch_record;
using db::write::thread_exit_record;
using ::testing::StartsWith;

/// Monitors that record their labels and every percentage.
class percent_factory_t final : public percent_progress_monitor_factory_t {
public:
    // Keeps percentages and drops the other calls. Labels are collected by the factory when it
    // creates a monitor, not through set_label.
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(percent_factory_t& owner) : owner_(owner) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override {
            // The factory's mutex guards labels and percents together, since reports run on
            // several workers. Tests read both vectors without it, after the report has returned.
            std::lock_guard lock(owner_.mutex);
            owner_.percents.push_back(percent);
        }
        void complete() override {}
        void write_message(std::string_view) override {}

    private:
        // Monitors write into the factory, so it has to outlive each of them.
        percent_factory_t& owner_;
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        std::lock_guard lock(mutex);
        labels.emplace_back(name);
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }
    std::mutex mutex;
    std::vector<std::string> labels;
    // Held as int, so that tests can compare it directly with a std::vector<int>.
    std::vector<int> percents;
};

using scheduler_event_t = std::pair<std::int64_t, db::write::scheduler_event_t>;

// Builds a database in a scratch directory and runs the scheduler export on it. A test calls
// write() first, because that fills the view which generate() reads. The report tests further down
// derive from this class and add metadata.
class SchedulerTimelineTest : public scratch_test {
protected:
    [[nodiscard]] fs::path db() const { return capture.database_directory(); }
    // Target of direct generate() calls. The full report writes under the capture root instead.
    [[nodiscard]] fs::path out() const { return dir_ / "timeline"; }

    /// Writes the database: counter series, then the scheduler streams of
    /// the given machines, each with `events`.
    void write(const std::vector<series_fixture_t>& series, const std::vector<std::uint64_t>& scheduler_vms,
               const std::vector<scheduler_event_t>& events) {
        // An existing directory is accepted, which matters because several tests call write() more
        // than once.
        fs::create_directories(db());
        // The same flags go to the writer and to the metadata reader at the end, so both sides
        // agree on the database features.
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        auto root = capture_root_t::create(flags, ::corlith::db::testing::open_sink(capture.index_file()),
                                           ::corlith::db::testing::open_sink(capture.data_file()));
        add_counter_series(root, series);
        // Activities come from the member and not from a parameter, so a test has to assign them
        // before it calls write().
        add_activity_series(root, activities);
        for (const std::uint64_t vm : scheduler_vms) {
            // One stream per listed machine. Listing {0, 1} is how a test produces the second
            // child stream that the export refuses.
            db::write::db_scheduler_event_streams_t<capture_root_t::stream_type> streams(root, vm_uid_t{vm});
            for (const auto& [timestamp, event] : events) {
                streams.write_scheduler_event(timestamp, event);
            }
            streams.close();
        }
        // The root is closed before the files are mapped, so the mappings see the finished
        // database.
        root->close();
        view.data_file = mapped_file_open(capture.data_file(), CORLITH_SOURCE_LOCATION);
        const mapped_file_t index = mapped_file_open(capture.index_file(), CORLITH_SOURCE_LOCATION);
        view.metadata = ::corlith::db::db_metadata_file_open(flags, index.contents());
    }

    // Gives relative paths with forward slashes, sorted because directory iteration has no defined
    // order. A missing directory gives an empty list, so tests can ask about output that was not
    // created.
    [[nodiscard]] std::vector<std::string> files(const fs::path& directory) const {
        std::vector<std::string> names;
        if (fs::exists(directory)) {
            for (const auto& entry : fs::recursive_directory_iterator(directory)) {
                if (entry.is_regular_file()) {
                    names.push_back(fs::relative(entry.path(), directory).generic_string());
                }
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // DuckDB's parquet_metadata returns a row for each column chunk. Grouping by row group id
    // folds these into one row per group, so a file of 20001 rows gives 8192, 8192 and 3617.
    [[nodiscard]] rows_t row_groups(const fs::path& file) const {
        return query_rows("SELECT row_group_num_rows FROM parquet_metadata(" + parquet::sql_string_literal(file.string()) +
                          ") GROUP BY row_group_id, row_group_num_rows ORDER BY row_group_id");
    }

    bool generate() {
        const cam_database_reader_t reader(view);
        return generate_scheduler_timeline(out(), reader, cancellation);
    }

    // The temporary directory is a placeholder that SetUp replaces with a path inside the scratch
    // directory.
    capture_directory_t capture{fs::temp_directory_path()};
    capture_database_view_t view;
    std::vector<activity_fixture_t> activities;
    // Starts unset and is used by generate() and report(); a test sets it beforehand to get a run
    // that is cancelled from the start.
    cancellation_predicate_t cancellation;

    void SetUp() override {
        // The base class goes first, because dir_ is used on the next line.
        scratch_test::SetUp();
        capture = capture_directory_t(dir_ / "capture");
    }
};

// What remains when there is no stream of machine 0, or when the export fails on the number of
// streams. Both lists are in the sorted order that files() returns.
const std::vector<std::string> reasons_only{"scheduler_reason_metadata.parquet"};
const std::vector<std::string> all_three{"scheduler_context_switch.parquet", "scheduler_reason_metadata.parquet",
                                         "scheduler_thread_exit.parquet"};

TEST_F(SchedulerTimelineTest, TheReasonTableAloneWithoutAStreamOfMachineZero) {
    // First no scheduler stream at all, then a single one that belongs to machine 1. Both end in
    // success with no event files, even though the second database holds an event.
    for (const auto& vms : {std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{1}}) {
        // Clears the first round's output, so the second round is judged by its own files.
        fs::remove_all(out());
        write({}, vms, {{5, context_switch_record{0, unique_thread_id_t{1}, context_switch_reason_t::idle}}});
        EXPECT_TRUE(generate());
        EXPECT_EQ(files(out()), reasons_only);
        // Pins both the names and their numbers, since readers join the switch table to this one
        // by number.
        EXPECT_EQ(file_rows(out() / "scheduler_reason_metadata.parquet"),
                  (rows_t{{"0", "scheduled"},
                          {"1", "contention"},
                          {"2", "wait_io"},
                          {"3", "wait_event"},
                          {"4", "stopped"},
                          {"5", "exited"},
                          {"6", "idle"}}));
    }
}

TEST_F(SchedulerTimelineTest, EventsOfMachineZeroInStreamOrder) {
    // Written out of time order on purpose: the exit at 20 comes first and gets sequence 0, the
    // two switches at 10 get 1 and 2. Reading sorts by timestamp and then by sequence. The exit's
    // utid has all bits set, which shows that it is exported as unsigned, and reason 9 lies beyond
    // the seven names.
    write({}, {0},
          {{20, thread_exit_record{unique_thread_id_t{~std::uint64_t{0}}}},
           {10, context_switch_record{3, unique_thread_id_t{7}, static_cast<context_switch_reason_t>(9)}},
           {10, context_switch_record{1, unique_thread_id_t{8}, context_switch_reason_t::wait_io}}});
    EXPECT_TRUE(generate());
    EXPECT_EQ(files(out()), all_three);
    // Timestamp, then sequence; a reason outside the table stays as it is.
    EXPECT_EQ(file_rows(out() / "scheduler_context_switch.parquet"),
              (rows_t{{"10", "1", "3", "7", "9"}, {"10", "2", "1", "8", "2"}}));
    EXPECT_EQ(file_rows(out() / "scheduler_thread_exit.parquet"),
              (rows_t{{"20", "0", "18446744073709551615"}}));

    // An empty stream: both files with their columns and no rows.
    fs::remove_all(out());
    // Machine 0 is listed without events, so its stream exists but has no records. This differs
    // from having no stream, where the two event files are missing.
    write({}, {0}, {});
    EXPECT_TRUE(generate());
    EXPECT_EQ(files(out()), all_three);
    EXPECT_EQ(query_rows("SELECT count(*) FROM read_parquet(" +
                         parquet::sql_string_literal((out() / "scheduler_context_switch.parquet").string()) + ")"),
              (rows_t{{"0"}}));
    // With no rows to compare, the columns are read from the file's schema.
    EXPECT_EQ(query_rows("SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet(" +
                         parquet::sql_string_literal((out() / "scheduler_thread_exit.parquet").string()) + "))"),
              (rows_t{{"timestamp"}, {"sequence"}, {"utid"}}));
}

// 8192 switches fill exactly one row group, and no empty second group may follow. The single exit
// goes to the other file, whose rows are counted on their own, so it has one group of one row.
TEST_F(SchedulerTimelineTest, RowGroupsOf8192) {
    std::vector<scheduler_event_t> events;
    for (int i = 0; i < 8192; ++i) {
        events.push_back({i, context_switch_record{0, unique_thread_id_t{1}, context_switch_reason_t::scheduled}});
    }
    events.push_back({9000, thread_exit_record{unique_thread_id_t{1}}});
    write({}, {0}, events);
    EXPECT_TRUE(generate());
    EXPECT_EQ(row_groups(out() / "scheduler_context_switch.parquet"), (rows_t{{"8192"}}));
    EXPECT_EQ(row_groups(out() / "scheduler_thread_exit.parquet"), (rows_t{{"1"}}));
}

// Both streams are empty, so the failure comes from counting the streams and not from decoding a
// record.
TEST_F(SchedulerTimelineTest, StreamsOfTwoMachinesFailAfterTheReasonTable) {
    write({}, {0, 1}, {});
    // Caught by hand rather than with EXPECT_THROW, because the message is compared too.
    try {
        (void)generate();
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "scheduler timeline parquet generation supports only vm0 streams");
    }
    // The reason table is written before the streams are counted, so it survives the failure.
    EXPECT_EQ(files(out()), reasons_only);
}

// The database holds an exit that would normally give three files. The first cancellation test
// comes before any write, so not even the output directory appears.
TEST_F(SchedulerTimelineTest, CancellationBeforeWritesNothing) {
    write({}, {0}, {{1, thread_exit_record{unique_thread_id_t{1}}}});
    cancellation.set();
    EXPECT_FALSE(generate());
    EXPECT_FALSE(fs::exists(out()));
}

TEST(SchedulerRecords, MalformedPayloads) {
    struct case_t {
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // A set high bit in a byte announces another one, so 0x80 at the end is a value cut in the
    // middle. In {0, 1, 0x80} the cpu is read as 1 and the utid breaks off; {1} has a valid tag
    // but no utid.
    const std::vector<case_t> cases{
        {{2, 0, 0, 0}, "Invalid index for tag list"},
        {{}, "Invalid index for tag list"},
        {{0, 1, 2}, "failed to unpack value; chunk too short"},  // the reason is missing
        {{0, 1, 0x80}, "failed to unpack value; chunk too short"},
        {{1}, "failed to unpack value; chunk too short"},
    };
    for (const case_t& c : cases) {
        try {
            (void)decode_scheduler_record(c.bytes);
            ADD_FAILURE() << c.message;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
    }
    // The byte 99 follows a complete exit record and is ignored. The record holds plain values, so
    // it may outlive the temporary vector it was decoded from.
    const scheduler_record_t exit = decode_scheduler_record(std::vector<std::uint8_t>{1, 5, 99});
    EXPECT_FALSE(exit.context_switch);
    EXPECT_EQ(exit.utid, 5U);
}

/// The timeline report over the same kind of database, with the side files
/// its metadata model reads.
class TimelineReportTest : public SchedulerTimelineTest {
protected:
    // Call it after write(), which creates the directory, and before report(), which dereferences
    // metadata. The keys given here become plain counters of machine 0. capture_end is the end
    // time of that machine, up to which activity time is counted in the binned files.
    void write_metadata(const std::vector<std::int32_t>& delta_keys, std::int64_t capture_end = 10000) {
        write_text(db() / "executable_paths.xml", "<executable_paths/>");
        write_text(db() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
        write_text(db() / "virtual-machines.xml",
                   "<virtual-machines><vm uid=\"0\" base=\"0\" start=\"0\" end=\"" + std::to_string(capture_end) +
                       "\"/></virtual-machines>");
        db::write::db_counter_metadata_writer_t counters([](std::string_view) { return std::nullopt; });
        for (const std::int32_t key : delta_keys) {
            counter_record_t description;
            // The key has to equal the series id used in write(), as that is what links a
            // description to its data.
            description.key = mostek_key_t{key};
            description.common.counter_name = "counter" + std::to_string(key);
            counters.add_static_counter(vm_uid_t{0}, description.key, description, 0);
        }
        // Activities: capture-daemon counter 20 with two states, annotation
        // series 21 with none, and capture-daemon counter 22 (delta) that
        // has a directory under root 1 all the same.
        counter_record_t states;
        states.key = mostek_key_t{20};
        states.common.counter_name = "states";
        states.common.basic_properties.counter_class = counter_class_t::activity;
        // The position in this list is the state number in the events: idle is 0 and busy is 1.
        // Any higher number is a state without a description.
        states.common.basic_properties.activities = {{"idle", 0}, {"busy", 0xff0000}};
        counters.add_static_counter(vm_uid_t{0}, states.key, states, 0);
        counter_basic_properties_t stateless;
        // An activity class without a list of states: its definitions file has no rows and its
        // binned file no state columns.
        stateless.counter_class = counter_class_t::activity;
        counters.add_userspace_annotation_counter(vm_uid_t{0}, annotation_series_key_t{21}, stateless, 0);
        counter_record_t delta;
        delta.key = mostek_key_t{22};
        // The class keeps its default and is not activity, so the activity stream stored under
        // this key gets no output.
        delta.common.counter_name = "delta22";
        counters.add_static_counter(vm_uid_t{0}, delta.key, delta, 0);
        counters.save(db());
        // The model is built from the files in the directory, so it comes after save(). Calling
        // emplace again replaces the model of an earlier round, which the loop over capture ends
        // relies on.
        metadata.emplace(db(), capture_state_t{});
    }

    static void write_text(const fs::path& path, const std::string& text) {
        // Truncation lets a later call replace the text of an earlier one.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Runs the whole report with its own pool of workers. A bin duration of 0 asks for raw files,
    // a positive one for files binned to that width. Failures inside the report come back as false
    // plus an error in sink, so tests check the two together.
    bool report(const std::vector<std::int64_t>& bin_durations, std::uint64_t workers = 4) {
        simple_thread_executor_t executor(factory, workers);
        // Installed for the length of this call; the messages stay in sink for the test to read.
        logging::scoped_log_sink_t installed(&sink);
        return generate_timeline_report(capture, *metadata, view, bin_durations, factory, executor, cancellation);
    }

    // The list of generated counter files. Tests take its absence as the sign of a report that
    // failed or was cancelled.
    [[nodiscard]] fs::path list() const {
        return capture.root() / "report-new" / "quvex" / "metadata" / "counter_series_files.json";
    }
    [[nodiscard]] fs::path timeline() const { return capture.root() / "report-new" / "quvex" / "timeline"; }

    // Empty until write_metadata() runs, because the model needs the files on disk.
    std::optional<db::read::db_metadata_model_t> metadata;
    percent_factory_t factory;
    logging::recording_log_sink_t sink;
};

TEST_F(TimelineReportTest, DuplicateBinDurationsWriteNothing) {
    // The fixture reads as key type 8, series 1, streams for machine 0, and one record of
    // timestamp 0, device 0, thread 5, duration 10 and value 1.
    write({{8, 1, {0}, {{0, 0, 5, 10, 1}}}}, {0}, {});
    write_metadata({1});
    // 1000 appears twice, though not side by side. The request is refused before a progress
    // monitor is created or a directory is made.
    EXPECT_FALSE(report({1000, 500, 1000}));
    EXPECT_EQ(sink.texts(logging::log_level_t::error), std::vector<std::string>{"Duplicate bin duration requested"});
    EXPECT_TRUE(factory.labels.empty());
    EXPECT_FALSE(fs::exists(capture.root() / "report-new"));
}

TEST_F(TimelineReportTest, OneStepPerFileThenTheSchedulerTables) {
    write({{8, 1, {0}, {{0, 0, 5, 10, 1}}}, {8, 2, {0}, {{0, 0, 5, 10, 1}}}}, {0},
          {{1, thread_exit_record{unique_thread_id_t{1}}}});
    write_metadata({1, 2});
    // Two raw and two binned files.
    EXPECT_TRUE(report({0, 1000}));
    EXPECT_EQ(factory.labels, std::vector<std::string>{"Generate Timeline report"});
    // Two series times two durations make four steps of 25 after the initial 0. The scheduler
    // tables are written too but add no step.
    EXPECT_EQ(factory.percents, (std::vector<int>{0, 25, 50, 75, 100}));
    EXPECT_TRUE(fs::exists(list()));
    EXPECT_EQ(files(timeline()),
              (std::vector<std::string>{"key_type=8/series_id=1/bin_duration=0/counter.parquet",
                                        "key_type=8/series_id=1/bin_duration=1000/counter.parquet",
                                        "key_type=8/series_id=2/bin_duration=0/counter.parquet",
                                        "key_type=8/series_id=2/bin_duration=1000/counter.parquet",
                                        "scheduler_context_switch.parquet", "scheduler_reason_metadata.parquet",
                                        "scheduler_thread_exit.parquet"}));
}

// No machine has a scheduler stream here, so the reason table stands alone beside the counter
// files.
TEST_F(TimelineReportTest, ThreeFilesGiveThirdsOnOneWorker) {
    // Series 2 has only a stream of machine 1: neither written nor counted.
    write({{8, 1, {0}, {{0, 0, 5, 10, 1}}},
           {8, 2, {1}, {{0, 0, 5, 10, 1}}},
           {8, 3, {0}, {{0, 0, 5, 10, 1}}},
           {8, 4, {0}, {{0, 0, 5, 10, 1}}}},
          {}, {});
    write_metadata({1, 2, 3, 4});
    EXPECT_TRUE(report({0}, 1));
    // Percentages are cut and not rounded: two of three files are 66.7 percent and are reported as
    // 66.
    EXPECT_EQ(factory.percents, (std::vector<int>{0, 33, 66, 100}));
    EXPECT_EQ(files(timeline()),
              (std::vector<std::string>{"key_type=8/series_id=1/bin_duration=0/counter.parquet",
                                        "key_type=8/series_id=3/bin_duration=0/counter.parquet",
                                        "key_type=8/series_id=4/bin_duration=0/counter.parquet",
                                        "scheduler_reason_metadata.parquet"}));
}

// Twelve counter series and one activity series at three durations make 39 files. With sixteen
// workers they may finish in any order, so the test compares sorted contents and not the order of
// the list.
TEST_F(TimelineReportTest, SixteenWorkersWriteAndListEveryFile) {
    std::vector<series_fixture_t> series;
    std::vector<std::int32_t> keys;
    for (std::int32_t key = 1; key <= 12; ++key) {
        std::vector<series_record_t> records;
        // Steps of 7 up to 2000 give 286 records per series, so there are several bins at both 100
        // and 1000.
        for (std::int64_t t = 0; t < 2000; t += 7) {
            records.push_back({t, static_cast<std::uint32_t>(t % 3), 5, 7, key});
        }
        series.push_back({8, static_cast<std::uint64_t>(key), {0}, records});
        keys.push_back(key);
    }
    activities = {{1, 20, {0}, {{0, 0, 1, 5}, {700, 1, 1, 5}, {1900, stop_event, 1, 5}}}};
    write(series, {0}, {{1, thread_exit_record{unique_thread_id_t{1}}}});
    write_metadata(keys);
    // Stops here on failure, because the list parsed below would not exist.
    ASSERT_TRUE(report({0, 100, 1000}, 16));
    // Every raw and binned file is listed once, with one progress step each.
    std::vector<std::string> expected;
    // Turns key type, series id and bin duration into one text key, so that expected and listed
    // files can be sorted and compared as plain strings.
    const auto path = [](int root, int key, int bin) {
        return std::to_string(root) + " " + std::to_string(key) + " " + std::to_string(bin);
    };
    for (const std::int64_t bin : {0, 100, 1000}) {
        for (const std::int32_t key : keys) {
            expected.push_back(path(8, key, static_cast<int>(bin)));
        }
        expected.push_back(path(1, 20, static_cast<int>(bin)));
    }
    std::vector<std::string> listed;
    const auto document = nlohmann::ordered_json::parse(test::read_text(list()));
    for (const auto& group : document["counter_groups"]) {
        for (const auto& counter : group["counters"]) {
            for (const auto& file : counter["files"]) {
                listed.push_back(path(group["key_type"].get<int>(), counter["id"].get<int>(),
                                      file["bin_duration"].get<int>()));
            }
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    // Comparing sorted vectors, rather than sets, also catches a file that is listed twice.
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(factory.percents.back(), 100);
    // 39 files give 40 entries, as the initial 0 is recorded as well.
    EXPECT_EQ(factory.percents.size(), expected.size() + 1);
}

// Rows across several vectors of rows and row groups: every record in
// order, with its thread narrowed (all ones for none).
TEST_F(TimelineReportTest, RawCounterFilesHoldEveryRecordInOrder) {
    std::vector<series_record_t> records;
    // 20001 records are two full row groups of 8192 and a rest of 3617, so the test crosses two
    // group boundaries.
    for (std::int64_t i = 0; i < 20001; ++i) {
        // Each seventh record has no thread, and values run from -500 to 500, so both the marker
        // for no thread and negative numbers are covered.
        records.push_back({i * 3, static_cast<std::uint32_t>(i % 5), i % 7 == 0 ? ~std::uint64_t{0} : 100 + i % 3,
                           i % 4, i * i % 1001 - 500});
    }
    write({{8, 1, {0}, records}}, {}, {});
    write_metadata({1});
    ASSERT_TRUE(report({0}));
    const fs::path raw = timeline() / "key_type=8/series_id=1/bin_duration=0/counter.parquet";
    const rows_t rows = file_rows(raw);
    // The loop indexes rows by record number, so the sizes have to match before it starts.
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const series_record_t& r = records[i];
        // The second column is the sequence, which equals the record's position because the
        // timestamps rise with it. All 64 bits set is the one wide thread value that is accepted,
        // and it becomes 4294967295.
        const rows_t::value_type expected{std::to_string(r.timestamp),
                                          std::to_string(i),
                                          std::to_string(r.device),
                                          r.thread == ~std::uint64_t{0} ? "4294967295" : std::to_string(r.thread),
                                          std::to_string(r.duration),
                                          std::to_string(r.value)};
        // Stops at the first difference; otherwise one shifted row would report thousands of
        // failures.
        ASSERT_EQ(rows[i], expected) << "row " << i;
    }
    EXPECT_EQ(row_groups(raw), (rows_t{{"8192"}, {"8192"}, {"3617"}}));
}

// A thread that does not fit, past the first vector of rows: the report
// fails, and the file keeps the rows before that record.
TEST_F(TimelineReportTest, AThreadThatDoesNotFitKeepsTheRowsBeforeIt) {
    std::vector<series_record_t> records;
    for (std::int64_t i = 0; i < 5000; ++i) {
        // 1 << 32 is 4294967296, one more than a 32-bit unsigned column can hold. Unlike all ones
        // it does not mean "no thread", so it cannot be narrowed.
        records.push_back({i, 0, i == 3000 ? std::uint64_t{1} << 32 : 7, 1, i});
    }
    write({{8, 1, {0}, records}}, {}, {});
    write_metadata({1});
    EXPECT_FALSE(report({0}));
    EXPECT_EQ(sink.texts(logging::log_level_t::error),
              std::vector<std::string>{
                  "Failed to generate binned counter parquet data: parquet thread id exceeds uint32 range"});
    EXPECT_FALSE(fs::exists(list()));
    // That DuckDB can open the file shows it was closed properly despite the failure. Records 0 to
    // 2999 are the 3000 rows before the bad one.
    const rows_t rows = file_rows(timeline() / "key_type=8/series_id=1/bin_duration=0/counter.parquet");
    ASSERT_EQ(rows.size(), 3000U);
    EXPECT_EQ(rows.back()[0], "2999");
}

TEST_F(TimelineReportTest, CancellationBeforeTheTasksLeavesNoList) {
    write({{8, 1, {0}, {{0, 0, 5, 10, 1}}}}, {0}, {});
    write_metadata({1});
    cancellation.set();
    EXPECT_FALSE(report({1000}));
    EXPECT_FALSE(fs::exists(list()));
    // An absent directory and an empty one both pass here, since files() returns an empty list for
    // either. The reason table must be missing too.
    EXPECT_TRUE(files(timeline()).empty());
}

TEST_F(TimelineReportTest, ActivitySeriesGetRawFilesAndStateDefinitions) {
    // Each entry is a root, a series id, the machines and the events. An event is timestamp,
    // state, device and thread; an absent state is a stop and an absent thread means none.
    activities = {
        {1, 20, {0}, {{10, 0, 1, 5}, {20, std::nullopt, 1, 5}, {30, 1, 2, std::nullopt}}},
        {0, 21, {0}, {{5, 0, 0, std::nullopt}}},
        {1, 22, {0}, {{5, 0, 0, std::nullopt}}},  // described as delta: no activity output
    };
    write({}, {}, {});
    write_metadata({});
    EXPECT_TRUE(report({0}));
    EXPECT_EQ(files(timeline()),
              (std::vector<std::string>{"key_type=0/series_id=21/activity_state_definitions.parquet",
                                        "key_type=0/series_id=21/bin_duration=0/counter.parquet",
                                        "key_type=1/series_id=20/activity_state_definitions.parquet",
                                        "key_type=1/series_id=20/bin_duration=0/counter.parquet",
                                        "scheduler_reason_metadata.parquet"}));
    // A stop has no state; a switch to state 0 has 0; no thread is all ones.
    EXPECT_EQ(file_rows(timeline() / "key_type=1/series_id=20/bin_duration=0/counter.parquet"),
              (rows_t{{"10", "0", "1", "5", "0"}, {"20", "1", "1", "5", std::nullopt},
                      {"30", "2", "2", "4294967295", "1"}}));
    // Numbers are positions in the description's list, matching the state column of the raw file.
    EXPECT_EQ(file_rows(timeline() / "key_type=1/series_id=20/activity_state_definitions.parquet"),
              (rows_t{{"idle", "0"}, {"busy", "1"}}));
    EXPECT_TRUE(file_rows(timeline() / "key_type=0/series_id=21/activity_state_definitions.parquet").empty());
    // Two raw files make two steps of 50. The state definitions are written but, like the
    // scheduler tables, not counted.
    EXPECT_EQ(factory.percents, (std::vector<int>{0, 50, 100}));
    const std::string text = test::read_text(list());
    EXPECT_NE(text.find("report-new/quvex/timeline/key_type=1/series_id=20/bin_duration=0/counter.parquet"),
              std::string::npos);
    // The definitions are not in the list either; it names the counter files.
    EXPECT_EQ(text.find("activity_state_definitions"), std::string::npos);

    // Positive durations alone: binned files and state definitions, no raw
    // files.
    fs::remove_all(capture.root() / "report-new");
    // Uses the same database and metadata again, as the removal above touched nothing but the
    // output.
    EXPECT_TRUE(report({1000}));
    EXPECT_EQ(files(timeline()),
              (std::vector<std::string>{"key_type=0/series_id=21/activity_state_definitions.parquet",
                                        "key_type=0/series_id=21/bin_duration=1000/counter.parquet",
                                        "key_type=1/series_id=20/activity_state_definitions.parquet",
                                        "key_type=1/series_id=20/bin_duration=1000/counter.parquet",
                                        "scheduler_reason_metadata.parquet"}));
    // No states: the four leading columns only.
    EXPECT_EQ(query_rows("SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet(" +
                         parquet::sql_string_literal(
                             (timeline() / "key_type=0/series_id=21/bin_duration=1000/counter.parquet").string()) +
                         ", hive_partitioning = false))"),
              (rows_t{{"start_timestamp"}, {"end_timestamp"}, {"device_no"}, {"thread"}}));
}

// The check on the number of machines also applies to activity series. The exception does not
// leave the report: it turns into a logged error and a false result, and no list is written.
TEST_F(TimelineReportTest, AnActivitySeriesOfTwoMachinesFailsTheReport) {
    activities = {{1, 20, {0, 1}, {{10, 0, 1, 5}}}};
    write({}, {}, {});
    write_metadata({});
    EXPECT_FALSE(report({0}));
    EXPECT_EQ(sink.texts(logging::log_level_t::error),
              std::vector<std::string>{"Failed to generate binned counter parquet data: mostek activity parquet "
                                       "generation supports only vm0 streams"});
    EXPECT_FALSE(fs::exists(list()));
}

// Runs the report at a bin width of 100 over small event lists. A value is the share of the bin
// spent in a state, in percent. Neighbouring bins with equal shares become one row holding their
// sum, which is why values above 100 occur.
TEST_F(TimelineReportTest, BinnedActivityPercentagesPerBin) {
    struct case_t {
        const char* name;
        std::int64_t capture_end;
        std::vector<activity_event_t> events;
        rows_t rows;
    };
    // Device 1 and thread 5 are the same in all cases; a1 and a2 are the sums for idle and busy.
    const auto row = [](std::int64_t start, std::int64_t end, const char* a1, const char* a2) {
        return std::vector<std::optional<std::string>>{std::to_string(start), std::to_string(end), "1", "5", a1, a2};
    };
    const std::optional<std::uint32_t> stop;
    // Ten full bins of state 0 sum to 1000.0. Busy from 50 to 150 is half of two bins, so the row
    // 0 to 200 holds 50 + 50. With a capture end of 950, a state begun at 900 counts for 50 of
    // 100, yet its row ends at the bin edge, 1000. An event at -50 is dropped and not moved to 0,
    // so the stop at 50 has nothing to end.
    const std::vector<case_t> cases{
        {"a whole capture in state 0", 1000, {{0, 0, 1, 5}, {1000, stop, 1, 5}}, {row(0, 1000, "1000.0", "0.0")}},
        {"two half bins merge", 1000, {{50, 1, 1, 5}, {150, stop, 1, 5}}, {row(0, 200, "0.0", "100.0")}},
        {"two states in one bin", 1000, {{0, 0, 1, 5}, {60, 1, 1, 5}, {100, stop, 1, 5}},
         {row(0, 100, "60.0", "40.0")}},
        {"a gap splits the run", 1000, {{0, 0, 1, 5}, {100, stop, 1, 5}, {200, 0, 1, 5}, {300, stop, 1, 5}},
         {row(0, 100, "100.0", "0.0"), row(200, 300, "100.0", "0.0")}},
        {"the last bin ends past the capture", 950, {{900, 0, 1, 5}}, {row(900, 1000, "50.0", "0.0")}},
        {"after the capture end no time", 1000, {{1200, 0, 1, 5}, {1300, stop, 1, 5}}, {}},
        {"at equal timestamps the later decides", 1000, {{0, 0, 1, 5}, {0, 1, 1, 5}, {100, stop, 1, 5}},
         {row(0, 100, "0.0", "100.0")}},
        {"a state beyond the list is inactive", 1000, {{0, 7, 1, 5}, {100, stop, 1, 5}}, {}},
        {"negative timestamps are ignored", 1000, {{-50, 0, 1, 5}, {50, stop, 1, 5}}, {}},
        {"a switch ends the state before it", 1000, {{0, 0, 1, 5}, {30, 1, 1, 5}, {100, stop, 1, 5}},
         {row(0, 100, "30.0", "70.0")}},
    };
    for (const case_t& c : cases) {
        // Each case writes to the same path, so old output has to go first.
        fs::remove_all(capture.root() / "report-new");
        activities = {{1, 20, {0}, c.events}};
        write({}, {}, {});
        // Rebuilds the metadata each time, because the capture end differs between cases.
        write_metadata({}, c.capture_end);
        // Stops if the report fails, since the file read next would then be missing or incomplete.
        ASSERT_TRUE(report({100})) << c.name;
        EXPECT_EQ(file_rows(timeline() / "key_type=1/series_id=20/bin_duration=100/counter.parquet"), c.rows)
            << c.name;
    }
}

// Calls the export of one binned activity file directly, to see the status that the report does
// not show: 0 for done, 2 for cancelled and 1 for a counter that is not an activity.
TEST_F(TimelineReportTest, ACancelledActivityTaskLeavesAClosedFile) {
    activities = {{1, 20, {0}, {{0, 0, 1, 5}, {100, 1, 1, 5}, {300, stop_event, 1, 5}}}};
    write({}, {}, {});
    write_metadata({});
    const cam_database_reader_t db(view);
    const auto series = db.find_directory(*db.find_directory(0, 1), 20);
    ASSERT_TRUE(series.has_value());
    const auto& description = *metadata->counters().static_counters.at(mostek_key_t{20}).at(vm_uid_t{0}).descriptor;
    // Returned unchanged in the result. Its path "listed" differs from the path passed to the
    // export, which is where the file is really written.
    const counter_series_file_record_t file{1, 20, "listed", 100};
    const fs::path path = dir_ / "binned.parquet";
    struct case_t {
        bool cancelled;
        std::int32_t status;
        rows_t rows;
    };
    // Idle fills the bin from 0 to 100. Busy fills the next two, which merge into a row from 100
    // to 300 with 200.0. The cancelled run has no rows.
    for (const case_t& c : {case_t{false, 0, {{"0", "100", "1", "5", "100.0", "0.0"}, {"100", "300", "1", "5", "0.0", "200.0"}}},
                            case_t{true, 2, {}}}) {
        cancellation_predicate_t flag;
        if (c.cancelled) {
            flag.set();
        }
        // A new reader for each case, so that both start at the first record.
        auto reader = ::corlith::db::read::open_sorted_stream_reader(db, *db.find_stream(*series, 0));
        const binned_file_generation_result_t result =
            run_binned_activity_export(description.common.basic_properties, reader, path, 100, file, *metadata, flag);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.file, file);
        // Closed either way: DuckDB reads it.
        EXPECT_EQ(file_rows(path), c.rows);
    }
    // Another class: nothing read or written.
    counter_basic_properties_t delta;
    auto reader = ::corlith::db::read::open_sorted_stream_reader(db, *db.find_stream(*series, 0));
    // The loop left a file here; without removing it, the check that nothing is written could not
    // pass.
    fs::remove(path);
    EXPECT_EQ(run_binned_activity_export(delta, reader, path, 100, file, *metadata, cancellation).status, 1);
    EXPECT_FALSE(fs::exists(path));
}

// A bin width of 0 and a negative capture end are refused, while a capture end of 0 is accepted.
// Asking for a thread creates its state on first use, so the number of threads goes from 0 to 1.
TEST(ActivityBinner, ArgumentsAreChecked) {
    EXPECT_THROW(activity_counter_binner_t(0, 10, 1), assertion_failure_t);
    EXPECT_THROW(activity_counter_binner_t(10, -1, 1), assertion_failure_t);
    activity_counter_binner_t binner(10, 0, 2);
    EXPECT_EQ(binner.threads().size(), 0U);
    (void)binner.thread({1, 2});
    EXPECT_EQ(binner.threads().size(), 1U);
}

// Provides the scratch directory that the writer below needs, which a plain TEST would not have.
class ActivityBinnerLimit : public scratch_test {};

TEST_F(ActivityBinnerLimit, TheLastBinOfTheTimeRangeEndsAtItsLargestTime) {
    constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    // With D = 1000 the bin of the largest times starts at
    // 9223372036854775000; its end would pass the signed 64-bit range.
    activity_counter_binner_t binner(1000, max64, 1);
    // The state count, 1, is the same as the binner's, so each row has a value for each state
    // column.
    binned_activity_parquet_writer_t writer(dir_ / "activity.parquet", 1);
    const cancellation_predicate_t cancellation;
    const activity_row_sink_t sink{writer, cancellation};
    const activity_thread_key_t key{0, 5};
    activity_thread_state_t& state = binner.thread(key);
    state.active = true;
    // Starts 307 into the bin at 9223372036854774000, leaving 693 of its 1000 units. That is the
    // 69.3 percent of the row written first.
    state.last_time = max64 - 1500;
    EXPECT_TRUE(advance_thread(binner, key, state, max64, sink));
    EXPECT_EQ(state.last_time, max64);
    ASSERT_TRUE(state.pending_row.has_value());
    // The bin before the last (69.3 %) went to the file; the last one, up to
    // its held end, is the pending run: 807 of 1000.
    EXPECT_EQ(state.pending_row->start, 9223372036854775000);
    // A full bin would end at 9223372036854776000, which is 193 past the largest value, so the end
    // is held at the maximum. The share is still measured against the full width of 1000.
    EXPECT_EQ(state.pending_row->end, max64);
    EXPECT_EQ(state.pending_row->first_bin, 9223372036854775);
    ASSERT_EQ(state.pending_row->values.size(), 1U);
    EXPECT_DOUBLE_EQ(state.pending_row->values[0], 80.7);
    // Having reached the end, the last bin was closed and moved to the pending row, so no bin is
    // left half filled.
    EXPECT_FALSE(state.bin_open);
}

TEST(ActivityRecords, DecodingAndMalformedPayloads) {
    // Read in order: kind 0, state 2, device 3, thread 0x7f, then a value of two bytes. 0x81 gives
    // 1 and announces another byte, 0x01 adds 128, which makes 129 or 0x81. The 9 belongs to no
    // field.
    std::vector<std::uint8_t> bytes{0, 2, 3, 0x7f, 0x81, 0x01, 9};
    std::span<const std::uint8_t> span(bytes);
    // Takes the span by reference and moves it past the record, unlike the scheduler decoder,
    // which leaves the caller's span alone. This is why a named span is needed here.
    const activity_record_t record = decode_activity_record(span);
    EXPECT_EQ(record.kind, 0);
    EXPECT_EQ(record.state, 2U);
    EXPECT_EQ(record.device_no, 3U);
    EXPECT_EQ(record.thread, ~std::uint64_t{0});  // 0x7f: -1, sign-extended
    EXPECT_EQ(record.value, 0x81U);
    EXPECT_EQ(span.size(), 1U);  // advanced past the record

    struct case_t {
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // An empty payload fails while the tag is unpacked, so its message differs from the scheduler
    // decoder's, which reports an invalid index. The last case has kind 0, which needs a value
    // after its three integers, and there is none.
    const std::vector<case_t> cases{
        {{2, 0, 0, 0}, "Invalid index for tag list"},
        {{}, "failed to unpack value; chunk too short"},
        {{1, 0, 0, 0x80}, "failed to unpack value; chunk too short"},  // cut in the third integer
        {{0, 0, 0, 0}, "failed to unpack value; chunk too short"},     // a switch without its value
    };
    for (const case_t& c : cases) {
        std::span<const std::uint8_t> rest(c.bytes);
        try {
            (void)decode_activity_record(rest);
            ADD_FAILURE() << c.message;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.message);
        }
    }
    // Series ids may be negative and keep their sign in the directory name.
    EXPECT_EQ(activity_state_definitions_path(0, -5).generic_string(),
              "key_type=0/series_id=-5/activity_state_definitions.parquet");
}

}  // namespace
}  // namespace corlith::analysis::report
