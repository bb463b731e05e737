// The absolute, incident and constant binnings of a counter series read
// through the database's sorted stream reader.
#include "analysis/report/timeline/absolute_counter_processor.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
// Used to bring sums right up to the int64 limit.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

enum class kind_t { absolute, incident, constant };

// Gives each test a way to bin a list of records into a file and read the rows back as text, with
// a failure returned as a value to compare.
class SampleBinningTest : public scratch_test {
protected:
    fs::path path() const { return dir_ / "series" / "counter.parquet"; }

    /// Bins `records` with D = 100; the failure, or "<none>" with the rows
    /// in `rows`.
    std::string bin(kind_t kind, const std::vector<series_record_t>& records, std::int64_t capture_end, rows_t& rows,
                    std::int64_t duration = 100) {
        // Removes the file of an earlier call, so its rows can't pass for the result of this one.
        fs::remove_all(dir_ / "series");
        const series_db_t db(records);
        auto reader = db.reader();
        const cancellation_predicate_t cancellation;
        const std::string failure = failure_of([&] {
            bool complete = false;
            switch (kind) {
                case kind_t::absolute:
                    complete = bin_absolute_counter_series(reader, 3, path(), duration, cancellation, capture_end);
                    break;
                case kind_t::incident:
                    complete = bin_incident_counter_series(reader, 3, path(), duration, cancellation);
                    break;
                case kind_t::constant:
                    complete = bin_constant_counter_series(reader, 3, path(), duration, cancellation, capture_end);
                    break;
            }
            // Reached only if binning did not fail; the predicate is never set here, so the run
            // has to complete.
            EXPECT_TRUE(complete);
        });
        // A failure while opening can leave no file, which is reported as no rows.
        rows = fs::exists(path()) ? file_rows(path()) : rows_t{};
        return failure;
    }
};

TEST_F(SampleBinningTest, RowsOfEachClass) {
    struct binning_case {
        const char* name;
        kind_t kind;
        std::vector<series_record_t> records;
        std::int64_t capture_end;
        rows_t rows;
    };
    // Times 10 and 20 share bin 0 and 350 falls into bin 3. The same records serve both kinds, to
    // show that only the absolute row stretches over the gap.
    const std::vector<series_record_t> three{{10, 0, 5, 1, 5}, {20, 0, 5, 1, 7}, {350, 0, 5, 1, 3}};
    // Rows start with start, end, device and thread. Absolute rows add minimum, maximum, sum and
    // count, while incident rows add only the sum: 5 and 7 give "5", "7", "12", "2" against "12".
    // An end of 1000 lies in the bin from 1000 to 1100, so a level held through it ends at 1100,
    // whereas an end of 999 stops at 1000.
    const std::vector<binning_case> cases{
        {"absolute levels stretch to the next sample and through the end",
         kind_t::absolute,
         three,
         1000,
         {{"0", "300", "0", "5", "5", "7", "12", "2"}, {"300", "1100", "0", "5", "3", "3", "3", "1"}}},
        {"incident samples count in their own bin",
         kind_t::incident,
         three,
         1000,
         {{"0", "100", "0", "5", "12"}, {"300", "400", "0", "5", "3"}}},
        {"a level in the bin of the end", kind_t::absolute, {{950, 0, 5, 1, 4}}, 999, {{"900", "1000", "0", "5", "4", "4", "4", "1"}}},
        {"a level after the end keeps one bin",
         kind_t::absolute,
         {{1200, 0, 5, 1, 4}},
         999,
         {{"1200", "1300", "0", "5", "4", "4", "4", "1"}}},
        {"an end on a bin boundary", kind_t::absolute, {{50, 0, 5, 1, 4}}, 1000, {{"0", "1100", "0", "5", "4", "4", "4", "1"}}},
        {"negative timestamps make no row", kind_t::absolute, {{-20, 0, 5, 1, 4}}, 1000, {}},
        {"last rows in device and thread order",
         kind_t::incident,
         {{10, 2, 1, 1, 1}, {20, 1, 9, 1, 2}, {30, 1, 4, 1, 3}},
         1000,
         {{"0", "100", "1", "4", "3"}, {"0", "100", "1", "9", "2"}, {"0", "100", "2", "1", "1"}}},
        {"minimum and maximum are signed",
         kind_t::absolute,
         {{10, 0, 5, 1, -3}, {20, 0, 5, 1, 2}},
         99,
         {{"0", "100", "0", "5", "-3", "2", "-1", "2"}}},
        {"a constant keeps its first value", kind_t::constant, {{10, 0, 5, 1, 4}, {20, 0, 5, 1, 9}}, 250,
         {{"0", "300", "0", "5", "4"}}},
        {"an empty absolute series", kind_t::absolute, {}, 1000, {}},
        {"an empty constant series", kind_t::constant, {}, 1000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows_t rows;
        EXPECT_EQ(bin(c.kind, c.records, c.capture_end, rows), "<none>");
        EXPECT_EQ(rows, c.rows);
        // The file has to exist even for the cases that expect no rows.
        EXPECT_TRUE(fs::is_regular_file(path()));
    }
}

TEST_F(SampleBinningTest, SumsAndCountsDoNotWrap) {
    rows_t rows;
    // The second sample would take the sum one past the maximum.
    EXPECT_EQ(bin(kind_t::absolute, {{10, 0, 5, 1, max64}, {20, 0, 5, 1, 1}}, 1000, rows),
              "binned counter value overflow");
    // The lower limit is -max64 - 1, so adding -2 to -max64 passes it by one.
    EXPECT_EQ(bin(kind_t::incident, {{10, 0, 5, 1, -max64}, {20, 0, 5, 1, -2}}, 1000, rows),
              "binned counter value overflow");
    // Each partial sum fits, so reaching the maximum exactly is no failure.
    EXPECT_EQ(bin(kind_t::incident, {{10, 0, 5, 1, max64}, {20, 0, 5, 1, -1}, {30, 0, 5, 1, 1}}, 1000, rows),
              "<none>");
    EXPECT_EQ(rows, (rows_t{{"0", "100", "0", "5", std::to_string(max64)}}));
}

TEST_F(SampleBinningTest, ZeroBinDurationFailsAtTheFirstRecord) {
    rows_t rows;
    // Absolute and incident binning check the duration at a record, so the empty incident series
    // passes with a duration of 0.
    EXPECT_EQ(bin(kind_t::absolute, {{10, 0, 5, 1, 1}}, 1000, rows, 0), "bin_duration != bin_duration_t(0)");
    EXPECT_EQ(bin(kind_t::incident, {}, 1000, rows, 0), "<none>");
    // Constant binning refuses the zero duration even without records, and leaves no file behind.
    EXPECT_EQ(bin(kind_t::constant, {}, 1000, rows, 0), "bin_duration != bin_duration_t(0)");
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SampleBinningTest, CancellationWritesNoLastRowsAndClosesTheFile) {
    // Three bins apart from each other, so an uncancelled run would write rows during the loop as
    // well as at its end.
    const series_db_t db({{10, 0, 5, 1, 5}, {350, 0, 5, 1, 3}, {650, 0, 5, 1, 1}});
    cancellation_predicate_t cancellation;
    cancellation.set();
    for (const kind_t kind : {kind_t::absolute, kind_t::incident, kind_t::constant}) {
        // Each kind gets a fresh reader, because a run moves the one it is given.
        auto reader = db.reader();
        const bool complete =
            kind == kind_t::absolute   ? bin_absolute_counter_series(reader, 3, path(), 100, cancellation, 1000)
            : kind == kind_t::incident ? bin_incident_counter_series(reader, 3, path(), 100, cancellation)
                                       : bin_constant_counter_series(reader, 3, path(), 100, cancellation, 1000);
        EXPECT_FALSE(complete);
        // Reading the rows back works only if the file was closed properly despite the
        // cancellation.
        EXPECT_EQ(file_rows(path()), rows_t{});
        // The reader moved past the record it decoded.
        ASSERT_TRUE(reader.valid());
        EXPECT_EQ(reader.entry().timestamp, 350);
    }
}

TEST_F(SampleBinningTest, LogLines) {
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t scoped(&log);
    // Lowered to trace so that the lines of the absolute and constant binnings are recorded; the
    // incident line is logged at debug.
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    rows_t rows;
    // The series are empty, so the durations matter only for the text. They cover a fraction below
    // one second, a value above the 32-bit range and a negative value.
    EXPECT_EQ(bin(kind_t::absolute, {}, 0, rows, 1000000), "<none>");
    EXPECT_EQ(bin(kind_t::incident, {}, 0, rows, 2500000000), "<none>");
    EXPECT_EQ(bin(kind_t::constant, {}, 0, rows, -1000000001), "<none>");
    // Lines are compared per level, so a line logged at the wrong level fails the test.
    EXPECT_EQ(log.texts(logging::log_level_t::trace),
              (std::vector<std::string>{"binning absolute counter 3, bin_duration: 0.001000000",
                                        "binning constant counter 3, bin_duration: -1.000000001"}));
    EXPECT_EQ(log.texts(logging::log_level_t::debug),
              (std::vector<std::string>{"binning incident counter 3, bin_duration: 2.500000000"}));
}

}  // namespace
}  // namespace corlith::analysis::report
