// CAM records to rows, and the CAM Parquet export over analysis databases
// written as the capture converter writes them.
#include "analysis/report/cam_parquet_file_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "db/read/db_metadata_file.h"
#include "modules/analysis/src/report/cam_parquet_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using logging::log_level_t;
using rows_t = std::vector<std::vector<std::optional<std::string>>>;
using namespace test;

// Stands for no parent track in a track record and for no primary dependency in a job or
// dependency record; the export turns it into a null cell. As the job number of a stop it has no
// such meaning.
constexpr std::uint32_t none = 0xFFFFFFFFU;

// Gathers what the export does with its progress monitors as texts in one list, in call order.
// Monitors of several machines append to the same list, so a test sees both the values and how
// they lie between create and complete.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(std::vector<std::string>& events) : events_(events) {}
        void set_label(std::string_view label) override { events_.push_back("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override { events_.push_back(std::to_string(percent)); }
        void complete() override { events_.push_back("complete"); }
        // Messages are dropped, so they never show up in the expected event lists.
        void write_message(std::string_view) override {}

    private:
        // Refers to the factory's own list, so a monitor must not outlive the factory that made
        // it.
        std::vector<std::string>& events_;
    };
    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override {
        events.push_back("create " + std::string(name));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(events));
    }
    std::vector<std::string> events;
};

class CamParquetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the path sits in a mutable string and
        // goes to dir_ only once the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "cam-parquet-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    [[nodiscard]] fs::path out() const { return dir_ / "cam"; }

    /// Feeds `records` (stream key, timestamp, record bytes) to a generator
    /// and closes it.
    struct fed_record_t {
        cam_stream_key_t stream;
        std::int64_t timestamp;
        record_bytes_t bytes;
    };
    // Closing inside the function matters: the tables appear in the directory only through close,
    // and the tests read them right after this returns.
    void feed(const std::vector<fed_record_t>& records) {
        cam_parquet_generator_t generator(out());
        for (const auto& r : records) {
            append_cam_record(cam_record_context_t{generator, r.timestamp, r.stream},
                              cam::decode_cam_stream_record(r.bytes));
        }
        generator.close();
    }

    // Naming the columns ties the expected cells to this order and not to the order in the file.
    // Tests that look at pairing alone pass a shorter list.
    rows_t jobs(const std::string& columns = "global_job_uid, view_uid, track, job, timestamp, duration, colour, "
                                             "name, detail_text") const {
        return table_rows(out() / "pw_cam_jobs.parquet", columns);
    }
    rows_t dependencies() const { return table_rows(out() / "pw_cam_job_dependencies.parquet"); }

    fs::path dir_;
    // Must be declared before scoped_, which holds its address: members are destroyed in reverse
    // order, so the sink outlives the object that points to it.
    logging::recording_log_sink_t sink_;
    logging::scoped_log_sink_t scoped_{&sink_};
};

// s0 and s1 share the machine and differ only in the second part of the key, so a mix-up between
// two streams of one machine shows in the rows.
const cam_stream_key_t s0{vm_uid_t{0}, 0};
const cam_stream_key_t s1{vm_uid_t{0}, 1};

TEST_F(CamParquetTest, WholeJobGivesAJobRowAndADependencyRow) {
    feed({{s0, 0, view_record(2, 11, "v")},
          {s0, 100, job_record(4, 5, 30, 0x1B00FF80U, none, {}, "j", "d")},
          {s0, 200, job_record(4, 6, 1, 0, 5, {5, 1}, "k", "")}});
    // The job record carries no view; it comes from the view record fed earlier on the same
    // stream. The uid is view << 32 | job, so view 2 and job 5 give 2 * 4294967296 + 5 =
    // 8589934597.
    EXPECT_EQ(jobs(), (rows_t{{"8589934597", "2", "4", "5", "100", "30", "0xFF80", "j", "d"},
                              {"8589934598", "2", "4", "6", "200", "1", "cycle", "k", ""}}));
    // A whole job brings its own dependencies. A primary of none becomes null while an empty list
    // stays "[]", and {5, 1} keeps its order instead of being sorted.
    EXPECT_EQ(dependencies(),
              (rows_t{{"8589934597", "2", "5", std::nullopt, "[]"}, {"8589934598", "2", "6", "5", "[5, 1]"}}));
}

TEST_F(CamParquetTest, StartsPairWithTheirStops) {
    feed({{s0, 0, view_record(2, 11, "v")},
          {s1, 0, view_record(3, 12, "w")},
          // Two starts before the stop: the second wins.
          {s0, 10, start_record(1, 5, 0x01000000U, "first", "a")},
          {s0, 20, start_record(2, 5, 0x1BFF0000U, "second", "b")},
          // The same job number in another stream is its own start.
          {s1, 25, start_record(9, 5, 0, "other", "")},
          {s0, 50, stop_record(5)},
          // Start and stop at one time.
          {s0, 60, start_record(1, 6, 0, "zero", "")},
          {s0, 60, stop_record(6)},
          {s1, 90, stop_record(5)},
          // Dependency sets come on their own.
          {s0, 95, dependencies_record(5, 6, {6})}});
    // A row is written when the stop arrives, so the rows follow the stops at 50, 60 and 90. Job 5
    // of s0 counts from its second start, 50 - 20 = 30, and job 5 of s1 gives 90 - 25 = 65. A
    // duration of 0 is valid.
    EXPECT_EQ(jobs(), (rows_t{{"8589934597", "2", "2", "5", "20", "30", "red", "second", "b"},
                              {"8589934598", "2", "1", "6", "60", "0", "cycle", "zero", ""},
                              {"12884901893", "3", "9", "5", "25", "65", "cycle", "other", ""}}));
    // A paired job adds no dependency row by itself. The single row comes from the record at 95,
    // which is accepted although job 5 has already stopped.
    EXPECT_EQ(dependencies(), (rows_t{{"8589934597", "2", "5", "6", "[6]"}}));
    // Replacing a start that is still open is silent, unlike a stop without a start.
    EXPECT_TRUE(sink_.texts(log_level_t::warn).empty());
}

TEST_F(CamParquetTest, StopsWithoutAUsableStartAreLoggedAndSkipped) {
    // The first stop of job 4 uses up its start, so the second finds none. The stop of job 7 at 50
    // lies before its start at 100 and must leave that start open for the stop at 120.
    feed({{s0, 0, view_record(2, 11, "v")},
          {s0, 10, stop_record(9)},
          {s0, 20, start_record(1, 4, 0, "n", "")},
          {s0, 30, stop_record(4)},
          {s0, 40, stop_record(4)},
          {s0, 100, start_record(1, 7, 0, "late", "")},
          {s0, 50, stop_record(7)},
          {s0, 120, stop_record(7)},
          {s0, 130, stop_record(0xFFFFFFFFU)}});
    // The job number is printed as a signed number, so 0xFFFFFFFF reads -1. The order of the texts
    // is that of the failing stops.
    EXPECT_EQ(sink_.texts(log_level_t::warn),
              (std::vector<std::string>{"No matching job start payload found for job stop payload with job id: 9",
                                        "No matching job start payload found for job stop payload with job id: 4",
                                        "Job stop before its start for job id: 7",
                                        "No matching job start payload found for job stop payload with job id: -1"}));
    // The stop before its start fails only itself: the later stop pairs.
    EXPECT_EQ(jobs("job, timestamp, duration"), (rows_t{{"4", "20", "10"}, {"7", "100", "20"}}));
}

TEST_F(CamParquetTest, ViewsBelongToTheirStreamAndMachine) {
    const cam_stream_key_t vm1{vm_uid_t{1}, 0};
    // Both keys have stream counter 0, so only the machine tells them apart. The second view
    // record on s0 replaces the first for later records: track 1 goes to view 7, track 2 to view
    // 8.
    feed({{s0, 0, view_record(7, 1, "a")},
          {vm1, 0, view_record(9, 2, "b")},
          {s0, 1, track_record(none, 1, "t0")},
          {vm1, 1, track_record(3, 1, "t1")},
          {s0, 2, view_record(8, 1, "again")},
          {s0, 3, track_record(none, 2, "t2")}});
    EXPECT_EQ(table_rows(out() / "pw_cam_view_definitions.parquet"),
              (rows_t{{"7", "1", "a"}, {"9", "2", "b"}, {"8", "1", "again"}}));
    EXPECT_EQ(table_rows(out() / "pw_cam_track_definitions.parquet"),
              (rows_t{{"7", std::nullopt, "1", "t0"}, {"9", "3", "1", "t1"}, {"8", std::nullopt, "2", "t2"}}));
}

TEST_F(CamParquetTest, RecordsBeforeTheStreamsViewFailTheCheck) {
    cam_parquet_generator_t generator(out());
    // These four kinds need the view to build their row. The stop has no start either, yet it
    // fails the check instead of logging a missing start, so the view is looked up first.
    for (const auto& bytes : {track_record(none, 1, "t"), job_record(1, 1, 1, 0, none, {}, "", ""), stop_record(1),
                              dependencies_record(1, none, {})}) {
        try {
            // The same generator takes all the records: a failed check must leave it usable for
            // the next one.
            append_cam_record(cam_record_context_t{generator, 0, s0}, cam::decode_cam_stream_record(bytes));
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            // The failure text contains the failed condition, which tells this check from other
            // assertions.
            EXPECT_NE(std::string(failure.what()).find("view_uid.has_value()"), std::string::npos) << failure.what();
        }
    }
    // A start without view is accepted.
    append_cam_record(cam_record_context_t{generator, 0, s0}, cam::decode_cam_stream_record(start_record(1, 1, 0, "", "")));
    // The start only waits in the map; its view isn't needed until a stop turns it into a row.
    EXPECT_EQ(generator.job_start_map.size(), 1U);
    EXPECT_FALSE(find_view_uid(generator, s0).has_value());
    // An unclosed generator logs warnings when it is destroyed. The start that is still open
    // doesn't keep close from succeeding.
    generator.close();
}

// ---------------------------------------------------------------------------
// The export over a database

class CamExportTest : public CamParquetTest {
protected:
    // Builds the database and opens it the way run() needs it, so it has to come first in a test.
    // Without a value there is no CAM directory at all, which differs from a directory with no
    // machines or streams in it.
    void write(const std::optional<cam_directory_fixture_t>& cam) {
        // The database files are created inside this directory, so it must exist before they are
        // opened.
        fs::create_directories(capture_.database_directory());
        write_cam_database(capture_.index_file(), capture_.data_file(), cam);
        view_.data_file = mapped_file_open(capture_.data_file(), CORLITH_SOURCE_LOCATION);
        const mapped_file_t index = mapped_file_open(capture_.index_file(), CORLITH_SOURCE_LOCATION);
        // The flags have to agree with those the database was written with; write_cam_database
        // defaults to the same no_feature_flags_t(true).
        view_.metadata = ::corlith::db::db_metadata_file_open(::corlith::db::no_feature_flags_t(true), index.contents());
    }

    void run() { export_cam_parquet(capture_, view_, factory_, cancellation_); }

    [[nodiscard]] fs::path cam() const { return capture_.root() / "report-new" / "quvex" / "cam"; }
    [[nodiscard]] std::vector<std::string> files() const { return sorted_file_names(cam()); }

    /// A CAM stream with data: its view, a track and one job of `job`.
    static cam_stream_fixture_t stream(std::uint32_t view, std::uint32_t job) {
        return {std::vector<timed_record_t>{{0, view_record(view, 1, "v" + std::to_string(view))},
                                            {1, track_record(none, 1, "t")}},
                std::vector<timed_record_t>{{5, job_record(1, job, 2, 0, none, {}, "j", "")}}};
    }

    void SetUp() override {
        CamParquetTest::SetUp();
        // The path depends on dir_, which exists only after the base SetUp; until then capture_
        // holds a stand-by path from its initialiser.
        capture_ = capture_directory_t(dir_ / "capture");
    }

    capture_directory_t capture_{fs::temp_directory_path()};
    capture_database_view_t view_;
    recording_factory_t factory_;
    cancellation_predicate_t cancellation_;
};

const std::vector<std::string>& all_files = all_cam_files;

TEST_F(CamExportTest, WithoutCamDirectoryNothingIsCreated) {
    write(std::nullopt);
    run();
    // Checked with exists and not files(), because listing a missing directory throws.
    EXPECT_FALSE(fs::exists(capture_.root() / "report-new" / "quvex" / "cam"));
    EXPECT_EQ(sink_.texts(log_level_t::warn),
              std::vector<std::string>{"No valid CAM data found to write to Parquet files"});
}

TEST_F(CamExportTest, AMachineWithoutStreamsGivesTheDirectoryAndNoFiles) {
    write(cam_directory_fixture_t{{0, {}}});
    run();
    // An empty list also proves that the directory was created, since listing a missing one would
    // throw.
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Generate CAM Parquet files [1/1]", "0", "complete"}));
    EXPECT_EQ(sink_.texts(log_level_t::warn),
              std::vector<std::string>{"No valid CAM data found to write to Parquet files"});
}

TEST_F(CamExportTest, ProgressPerStreamWithDataAndStreamsWithoutDataSkipped) {
    auto only_definitions = stream(20, 2);
    // A stream counts as having data only with both parts present. Without jobs it is skipped
    // whole, so view 20 is missing from the view table too.
    only_definitions.jobs.reset();
    write(cam_directory_fixture_t{{0, {{0, stream(10, 1)}, {1, only_definitions}, {2, stream(30, 3)}, {3, stream(40, 4)}}}});
    run();
    // The first 0 opens the machine, then each exported stream reports its share before it is
    // worked on. The divisor counts the skipped stream but the position doesn't: 0/4, 1/4 and 2/4
    // give 0, 25 and 50.
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Generate CAM Parquet files [1/1]", "0", "0", "25", "50",
                                                         "complete"}));
    EXPECT_EQ(files(), all_files);
    EXPECT_EQ(table_rows(cam() / "pw_cam_view_definitions.parquet", "view_uid"), (rows_t{{"10"}, {"30"}, {"40"}}));
    EXPECT_EQ(table_rows(cam() / "pw_cam_jobs.parquet", "global_job_uid"),
              (rows_t{{std::to_string((10ULL << 32) | 1)}, {std::to_string((30ULL << 32) | 3)},
                      {std::to_string((40ULL << 32) | 4)}}));
    EXPECT_TRUE(sink_.texts(log_level_t::warn).empty());
}

TEST_F(CamExportTest, FourStreamsOfTwoMachines) {
    write(cam_directory_fixture_t{{0, {{0, stream(10, 1)}, {1, stream(11, 2)}, {2, stream(12, 3)}, {3, stream(13, 4)}}},
                                  {1, {{0, stream(99, 1)}}}});
    run();
    // Each machine gets its own monitor and counts its streams from 0 again, while the rows of
    // both go into the same four files.
    EXPECT_EQ(factory_.events,
              (std::vector<std::string>{"create Generate CAM Parquet files [1/2]", "0", "0", "25", "50", "75", "complete",
                                        "create Generate CAM Parquet files [2/2]", "0", "0", "complete"}));
    EXPECT_EQ(table_rows(cam() / "pw_cam_jobs.parquet", "view_uid, job"),
              (rows_t{{"10", "1"}, {"11", "2"}, {"12", "3"}, {"13", "4"}, {"99", "1"}}));
}

TEST_F(CamExportTest, StreamsWithoutDataGiveEmptyTables) {
    // Both parts are present but hold no records. That counts as data, so the files are written
    // with no rows and there is no warning, unlike an absent part.
    cam_stream_fixture_t empty{std::vector<timed_record_t>{}, std::vector<timed_record_t>{}};
    write(cam_directory_fixture_t{{0, {{0, empty}}}});
    run();
    EXPECT_EQ(files(), all_files);
    for (const auto& file : all_files) {
        EXPECT_TRUE(table_rows(cam() / file).empty()) << file;
    }
    EXPECT_TRUE(sink_.texts(log_level_t::warn).empty());
}

TEST_F(CamExportTest, CancellationClosesTheFilesEmpty) {
    write(cam_directory_fixture_t{{0, {{0, stream(10, 1)}}}});
    // Set before the run, so the export stops ahead of the first stream and no second percentage
    // is reported.
    cancellation_.set();
    // The cancellation text is logged at debug level, so the minimum level is lowered for the sink
    // to receive it.
    logging::scoped_minimum_level_t level(log_level_t::trace);
    run();
    EXPECT_EQ(files(), all_files);
    EXPECT_TRUE(table_rows(cam() / "pw_cam_jobs.parquet").empty());
    EXPECT_EQ(sink_.texts(log_level_t::debug), std::vector<std::string>{"CAM Parquet generation cancelled"});
    EXPECT_EQ(factory_.events, (std::vector<std::string>{"create Generate CAM Parquet files [1/1]", "0", "complete"}));
    // Cancelling still closes the generator and its writers, so none of the warnings about
    // unclosed writers appear.
    EXPECT_TRUE(sink_.texts(log_level_t::warn).empty());
}

TEST_F(CamExportTest, AFailedRecordLeavesNoFileAndWarnsOfTheUnclosedWriters) {
    // The track precedes any view and fails the check. The jobs part must be there as well, or the
    // stream would be skipped before its first record.
    cam_stream_fixture_t bad{std::vector<timed_record_t>{{0, track_record(none, 1, "no view yet")}},
                             std::vector<timed_record_t>{{1, stop_record(1)}}};
    write(cam_directory_fixture_t{{0, {{0, bad}}}});
    EXPECT_THROW(run(), assertion_failure_t);
    EXPECT_EQ(files(), std::vector<std::string>{});
    // The exception passes close by, so the generator warns once and then each of its four writers
    // does.
    EXPECT_EQ(sink_.texts(log_level_t::warn),
              (std::vector<std::string>{"CAM Parquet generator hasn't been closed", "Parquet file writer hasn't been closed",
                                        "Parquet file writer hasn't been closed", "Parquet file writer hasn't been closed",
                                        "Parquet file writer hasn't been closed"}));
}

TEST_F(CamExportTest, CloseTwiceWritesOnce) {
    cam_parquet_generator_t generator(out());
    // Goes to the writer directly, past the record decoding, because only close matters here.
    generator.view_writer.append_view_row(1, 1, "v");
    generator.close();
    // Read between the two closes, to compare the file the first one wrote with what the second
    // leaves behind.
    const auto written = fs::last_write_time(out() / "pw_cam_view_definitions.parquet");
    const auto inode = fs::hard_link_count(out() / "pw_cam_view_definitions.parquet");
    generator.close();
    EXPECT_TRUE(generator.closed());
    EXPECT_EQ(fs::last_write_time(out() / "pw_cam_view_definitions.parquet"), written);
    EXPECT_EQ(fs::hard_link_count(out() / "pw_cam_view_definitions.parquet"), inode);
    EXPECT_EQ(table_rows(out() / "pw_cam_view_definitions.parquet").size(), 1U);
}

}  // namespace
}  // namespace corlith::analysis::report
