// The timeline report through the real cr-vavuziz: a capture converted by the
// program, whose analysis database is then replaced by one with counter
// series under roots 8, 7 and 16 (with their descriptions in counters.xml),
// analysed again with --bin-durations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "modules/analysis/src/report/timeline/timeline_program_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Each test calls write_database before run, because the program picks up whatever database and
// counters.xml the capture holds at that moment.
class TimelineReportProgramTest : public timeline_program_test {
protected:
    // The list lies in metadata, beside the timeline directory, so timeline_files() does not count
    // it and listed_files() reads it separately.
    [[nodiscard]] fs::path files_json() const {
        return capture() / "report-new" / "quvex" / "metadata" / "counter_series_files.json";
    }

    /// Replaces the database by one holding `series`, and counters.xml by
    /// descriptions of capture-daemon counters 1 (delta), 3 and 20
    /// (activities), annotation series 5 (incident) and 21 (activity) and one
    /// metric whose event has key 40;
    /// the next run reuses both.
    void write_database(const std::vector<series_fixture_t>& series,
                        const std::vector<std::pair<std::int64_t, db::write::scheduler_event_t>>& scheduler = {},
                        const std::vector<activity_fixture_t>& activities = {}) {
        write_series(series, scheduler, activities);
        db::write::db_counter_metadata_writer_t counters([](std::string_view) { return std::nullopt; });
        // Counter 3 is described as an activity although its fixture records lie under root 8,
        // where the series hold values and not states. The first test expects a raw file for it
        // but none for bin 1000, while counter 1, a delta, gets both.
        for (const auto& [key, counter_class] :
             {std::pair{1, counter_class_t::delta}, std::pair{3, counter_class_t::activity}}) {
            counter_record_t description;
            description.key = mostek_key_t{key};
            description.common.counter_name = "counter" + std::to_string(key);
            description.common.basic_properties.title = "Counter " + std::to_string(key);
            description.common.basic_properties.counter_class = counter_class;
            counters.add_static_counter(vm_uid_t{0}, description.key, description, 0);
        }
        counter_record_t states;
        states.key = mostek_key_t{20};
        states.common.counter_name = "states";
        states.common.basic_properties.counter_class = counter_class_t::activity;
        // A state's number is its position here: idle is 0 and busy is 1, as the definitions file
        // of series 20 is expected to say. Swapping the two entries would change that file.
        states.common.basic_properties.activities = {{"idle", 0}, {"busy", 0}};
        counters.add_static_counter(vm_uid_t{0}, states.key, states, 0);
        counter_basic_properties_t annotation_states;
        annotation_states.counter_class = counter_class_t::activity;
        annotation_states.activities = {{"on", 0}};
        counters.add_userspace_annotation_counter(vm_uid_t{0}, annotation_series_key_t{21}, annotation_states, 0);
        counter_basic_properties_t annotation;
        annotation.title = "Annotation 5";
        annotation.counter_class = counter_class_t::incident;
        counters.add_userspace_annotation_counter(vm_uid_t{0}, annotation_series_key_t{5}, annotation, 0);
        counter_record_t metric;
        metric.key = mostek_key_t{30};
        metric.common.counter_name = "metric30";
        metric.common.metric = true;
        // The event with code 0x11 has its own key 40, and that key, not the metric's 30, is the
        // series id under root 16.
        const std::vector<db::write::metric_event_entry_t> events{{0x11, metric_event_mostek_key_t{40}}};
        counters.add_metric(vm_uid_t{0}, metric.key, metric, mostek_key_t{1}, 1000, 0, false, events, {});
        counters.save(capture() / "db");
    }

    /// (key type, series id, bin duration, path) of every listed file, in
    /// list order.
    std::vector<std::string> listed_files() const {
        std::vector<std::string> listed;
        const auto document = nlohmann::ordered_json::parse(read_text(files_json()));
        for (const auto& group : document["counter_groups"]) {
            for (const auto& counter : group["counters"]) {
                for (const auto& file : counter["files"]) {
                    listed.push_back(std::to_string(group["key_type"].get<int>()) + " " +
                                     std::to_string(counter["id"].get<int>()) + " " +
                                     std::to_string(file["bin_duration"].get<std::int64_t>()) + " " +
                                     file["relative_path"].get<std::string>());
                }
            }
        }
        return listed;
    }

    // Root, series id, machines, then records of timestamp, device, thread, duration and value.
    // Sequence numbers are not given: they are handed out across all series in this order, so
    // series 1 gets 0 and 1 and series 3 gets 2. Inserting or reordering entries therefore changes
    // the sequence columns that the first test expects.
    const std::vector<series_fixture_t> fixture{
        {8, 1, {0}, {{0, 0, 5, 1500, 30}, {1500, 0, 5, 500, 4}}},                              // delta
        {8, 3, {0}, {{0, 2, ~std::uint64_t{0}, 10, 1}}},                                       // activity
        {8, 4, {1}, {{0, 0, 5, 10, 1}}},                                                       // only vm 1
        {7, 5, {0}, {{10, 0, ~std::uint64_t{0}, 1, 2}, {20, 0, ~std::uint64_t{0}, 1, 3}}},     // incident
        {16, 40, {0}, {{100, 1, 9, 50, 7}, {200, 1, 9, 50, -8}, {300, 1, 9, 50, 11}}},         // metric event
    };
};

const std::string t = "report-new/quvex/timeline/";

TEST_F(TimelineReportProgramTest, RawFilesFirstThenTheBinnedOnesAndTheirList) {
    // Two scheduler events, then two activity streams. The records of series 20 give timestamp,
    // state, device and thread, so the first one puts thread 5 on device 0 into state 1, busy, and
    // the stop at 1500 ends it. The record of series 21 names no thread.
    write_database(fixture, {{5, db::write::context_switch_record{2, unique_thread_id_t{7},
                                                                  db::write::context_switch_reason_t::wait_io}},
                             {9, db::write::thread_exit_record{unique_thread_id_t{7}}}},
                   {{1, 20, {0}, {{0, 1, 0, 5}, {1500, stop_event, 0, 5}}}, {0, 21, {0}, {{10, 0, 0, std::nullopt}}}});
    const auto [code, output] = run("--bin-durations 0,1000");
    ASSERT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Analysis successful"));
    EXPECT_THAT(output, HasSubstr("Generate Timeline report: 100%"));
    // The names are in text order, which puts key_type=16 before key_type=7. Series 4 is absent
    // because its records belong to machine 1 only, and series 3 has no file for bin 1000. Only
    // the two series with activity records, 20 and 21, get state definitions.
    EXPECT_EQ(timeline_files(), (std::vector<std::string>{
                                    "key_type=0/series_id=21/activity_state_definitions.parquet",
                                    "key_type=0/series_id=21/bin_duration=0/counter.parquet",
                                    "key_type=0/series_id=21/bin_duration=1000/counter.parquet",
                                    "key_type=1/series_id=20/activity_state_definitions.parquet",
                                    "key_type=1/series_id=20/bin_duration=0/counter.parquet",
                                    "key_type=1/series_id=20/bin_duration=1000/counter.parquet",
                                    "key_type=16/series_id=40/bin_duration=0/counter.parquet",
                                    "key_type=16/series_id=40/bin_duration=1000/counter.parquet",
                                    "key_type=7/series_id=5/bin_duration=0/counter.parquet",
                                    "key_type=7/series_id=5/bin_duration=1000/counter.parquet",
                                    "key_type=8/series_id=1/bin_duration=0/counter.parquet",
                                    "key_type=8/series_id=1/bin_duration=1000/counter.parquet",
                                    "key_type=8/series_id=3/bin_duration=0/counter.parquet",
                                    "scheduler_context_switch.parquet",
                                    "scheduler_reason_metadata.parquet",
                                    "scheduler_thread_exit.parquet",
                                }));
    // Timestamp, sequence, device, thread and reason; the last 2 is the number stored for wait_io.
    EXPECT_EQ(file_rows(timeline() / "scheduler_context_switch.parquet"), (rows_t{{"5", "0", "2", "7", "2"}}));
    // The sequence is 1 because both event kinds share one numbering that started with the context
    // switch at 0. It runs apart from the counters' numbering.
    EXPECT_EQ(file_rows(timeline() / "scheduler_thread_exit.parquet"), (rows_t{{"9", "1", "7"}}));
    // The raw records first, roots 8, 7, 16, then the binned files in task
    // order; grouped by key type in order of first appearance.
    EXPECT_EQ(listed_files(), (std::vector<std::string>{
                                  "8 1 0 " + t + "key_type=8/series_id=1/bin_duration=0/counter.parquet",
                                  "8 1 1000 " + t + "key_type=8/series_id=1/bin_duration=1000/counter.parquet",
                                  "8 3 0 " + t + "key_type=8/series_id=3/bin_duration=0/counter.parquet",
                                  "7 5 0 " + t + "key_type=7/series_id=5/bin_duration=0/counter.parquet",
                                  "7 5 1000 " + t + "key_type=7/series_id=5/bin_duration=1000/counter.parquet",
                                  "16 40 0 " + t + "key_type=16/series_id=40/bin_duration=0/counter.parquet",
                                  "16 40 1000 " + t + "key_type=16/series_id=40/bin_duration=1000/counter.parquet",
                                  "1 20 0 " + t + "key_type=1/series_id=20/bin_duration=0/counter.parquet",
                                  "1 20 1000 " + t + "key_type=1/series_id=20/bin_duration=1000/counter.parquet",
                                  "0 21 0 " + t + "key_type=0/series_id=21/bin_duration=0/counter.parquet",
                                  "0 21 1000 " + t + "key_type=0/series_id=21/bin_duration=1000/counter.parquet",
                              }));
    // A stop record has no state.
    EXPECT_EQ(file_rows(timeline() / "key_type=1/series_id=20/bin_duration=0/counter.parquet"),
              (rows_t{{"0", "0", "0", "5", "1"}, {"1500", "1", "0", "5", std::nullopt}}));
    EXPECT_EQ(file_rows(timeline() / "key_type=1/series_id=20/activity_state_definitions.parquet"),
              (rows_t{{"idle", "0"}, {"busy", "1"}}));

    // Each raw file holds its stream's records as they are, sequence
    // numbers included; the thread of all ones is the 32-bit all ones.
    EXPECT_EQ(file_rows(timeline() / "key_type=8/series_id=1/bin_duration=0/counter.parquet"),
              (rows_t{{"0", "0", "0", "5", "1500", "30"}, {"1500", "1", "0", "5", "500", "4"}}));
    EXPECT_EQ(file_rows(timeline() / "key_type=8/series_id=3/bin_duration=0/counter.parquet"),
              (rows_t{{"0", "2", "2", "4294967295", "10", "1"}}));
    // Sequences begin at 6 since six records were written before this series: two of series 1, one
    // of series 3, one of series 4 and two of series 5. That series 4 is left out of the report
    // does not close the gap.
    EXPECT_EQ(file_rows(timeline() / "key_type=16/series_id=40/bin_duration=0/counter.parquet"),
              (rows_t{{"100", "6", "1", "9", "50", "7"},
                      {"200", "7", "1", "9", "50", "-8"},
                      {"300", "8", "1", "9", "50", "11"}}));
    // The directories are named like hive partitions, key_type=7 and so on, and DuckDB would add
    // those names as columns; hive_partitioning = false leaves the six columns stored in the file.
    // The thread column has 32 bits, which is why wider thread ids must be refused.
    EXPECT_EQ(query_rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(" +
                         parquet::sql_string_literal(
                             (timeline() / "key_type=7/series_id=5/bin_duration=0/counter.parquet").string()) +
                         ", hive_partitioning = false))"),
              (rows_t{{"timestamp", "BIGINT"},
                      {"sequence", "UBIGINT"},
                      {"device_no", "UINTEGER"},
                      {"thread", "UINTEGER"},
                      {"duration", "BIGINT"},
                      {"value", "BIGINT"}}));
    // The metric event delta series binned: 7 - 8 + 11 over [0, 1000).
    EXPECT_EQ(file_rows(timeline() / "key_type=16/series_id=40/bin_duration=1000/counter.parquet"),
              (rows_t{{"0", "1000", "1", "9", "10.0"}}));
}

TEST_F(TimelineReportProgramTest, OnlyZeroWritesTheRawFilesAndTheList) {
    write_database(fixture);
    const auto [code, output] = run("--bin-durations 0");
    ASSERT_EQ(code, 0) << output;
    std::vector<std::string> files = timeline_files();
    // Four raw files plus the scheduler reasons: of the five fixture series only series 4 has no
    // stream on machine 0. No activity records are written here, so there are no state definitions
    // either.
    ASSERT_EQ(files.size(), 5U);
    // This relies on text order, since scheduler_ comes after key_type=. The name is then removed
    // because the loop expects a bin duration in each remaining path.
    EXPECT_EQ(files.back(), "scheduler_reason_metadata.parquet");
    files.pop_back();
    for (const std::string& file : files) {
        EXPECT_THAT(file, HasSubstr("bin_duration=0/")) << file;
    }
    EXPECT_EQ(listed_files().size(), 4U);
}

// The list comes after the counter files, so a failing series must leave no list that names files
// never written.
TEST_F(TimelineReportProgramTest, AFailingSeriesFailsTheReportBeforeTheList) {
    struct case_t {
        series_fixture_t series;
        const char* message;
    };
    // A stream on machines 0 and 1 is refused under each of the roots 8, 7 and 16 with its own
    // message, unlike fixture series 4, which lies on machine 1 alone and is passed over. In the
    // thread case 4294967295 would fit 32 bits, but raw files use that value for the 64-bit all
    // ones, so the two could not be told apart.
    const std::vector<case_t> cases{
        {{8, 1, {0, 1}, {{0, 0, 5, 10, 1}}}, "mostek counter parquet generation supports only vm0 streams"},
        {{7, 5, {0, 1}, {{0, 0, 5, 10, 1}}}, "annotation counter parquet generation supports only vm0 streams"},
        {{16, 40, {0, 1}, {{0, 0, 5, 10, 1}}}, "metric counter parquet generation supports only vm0 streams"},
        // Only the low 32 bits set: not the system-wide all ones.
        {{8, 1, {0}, {{0, 0, 0xffffffffU, 10, 1}}}, "parquet thread id exceeds uint32 range"},
    };
    for (const case_t& c : cases) {
        // The output of an earlier case or run is removed first, or a leftover list would fail the
        // last check whatever this run did.
        fs::remove_all(capture() / "report-new" / "quvex");
        write_database({c.series});
        const auto [code, output] = run("--bin-durations 0,1000");
        EXPECT_NE(code, 0) << output;
        EXPECT_THAT(output, HasSubstr(std::string("Failed to generate binned counter parquet data: ") + c.message));
        EXPECT_FALSE(fs::exists(files_json())) << c.message;
    }
}

TEST_F(TimelineReportProgramTest, WithoutCounterRootsTheListIsEmpty) {
    write_database({});
    const auto [code, output] = run("--bin-durations 0,1000");
    ASSERT_EQ(code, 0) << output;
    // The reasons are written even when the database holds no scheduler events.
    EXPECT_EQ(timeline_files(), std::vector<std::string>{"scheduler_reason_metadata.parquet"});
    // Compared byte by byte, because the layout matters too: group_by_key_type supplies one empty
    // group of key type 8 when there are no records, and write_json_file indents by four spaces
    // and ends the text with a newline.
    EXPECT_EQ(read_text(files_json()),
              "{\n    \"counter_groups\": [\n        {\n            \"key_type\": 8,\n"
              "            \"counters\": []\n        }\n    ]\n}\n");
}

}  // namespace
}  // namespace corlith::analysis::report
