// The delta binning and its file: records shared out over bins, runs of
// equal bins merged, the order, overlap and overflow checks, cancellation,
// and the file's columns and row groups read back with DuckDB.
#include "analysis/report/timeline/delta_counter_binner.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/assertion.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
constexpr std::uint64_t sw = ~std::uint64_t{0};
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

class DeltaCounterBinnerTest : public scratch_test {
protected:
    fs::path path() const { return dir_ / "key_type=8" / "series_id=1" / "bin_duration=100" / "counter.parquet"; }

    /// Bins `records` with D = 100 through the real reader; the rows of the
    /// file, or the failure.
    std::string bin(const std::vector<series_record_t>& records, rows_t& rows, std::int64_t duration = 100) {
        const series_db_t db(records);
        auto reader = db.reader();
        const cancellation_predicate_t cancellation;
        const std::string failure =
            failure_of([&] { EXPECT_TRUE(bin_delta_counter_series(reader, path(), duration, cancellation)); });
        rows = file_rows(path());
        return failure;
    }
};

TEST_F(DeltaCounterBinnerTest, PathsAndTheirRecordedText) {
    EXPECT_EQ(counter_series_file_path(8, -2, 0), fs::path("key_type=8/series_id=-2/bin_duration=0/counter.parquet"));
    EXPECT_EQ(counter_series_file_path(7, 3, 1000000),
              fs::path("key_type=7/series_id=3/bin_duration=1000000/counter.parquet"));
    EXPECT_EQ(generic_path_text(fs::path("report-new\\quvex/timeline\\key_type=7")),
              "report-new/quvex/timeline/key_type=7");
}

TEST_F(DeltaCounterBinnerTest, RecordsAreSharedOverBinsAndEqualNeighboursMerge) {
    struct binning_case {
        const char* name;
        std::vector<series_record_t> records;
        rows_t rows;
    };
    const std::vector<binning_case> cases{
        {"one record over two half bins", {{50, 0, 5, 100, 10}}, {{"0", "200", "0", "5", "10.0"}}},
        {"two whole records fill one bin", {{0, 0, 5, 50, 3}, {50, 0, 5, 50, 4}}, {{"0", "100", "0", "5", "7.0"}}},
        {"thirds merge back to the whole value", {{0, 0, 5, 300, 7}}, {{"0", "300", "0", "5", "7.0"}}},
        {"an empty bin breaks the run",
         {{0, 0, 5, 100, 5}, {200, 0, 5, 100, 5}},
         {{"0", "100", "0", "5", "5.0"}, {"200", "300", "0", "5", "5.0"}}},
        {"unequal neighbours stay apart",
         {{0, 0, 5, 100, 5}, {100, 0, 5, 100, 6}},
         {{"0", "100", "0", "5", "5.0"}, {"100", "200", "0", "5", "6.0"}}},
        {"two keys in the same bins, last rows in key order",
         {{0, 2, 1, 100, 4}, {0, 1, 9, 100, 3}, {10, 1, sw, 50, 8}},
         {{"0", "100", "1", "9", "3.0"}, {"0", "100", "1", "4294967295", "8.0"}, {"0", "100", "2", "1", "4.0"}}},
        {"a run left behind is written when its key moves on",
         {{0, 1, 1, 100, 2}, {200, 1, 1, 100, 3}, {250, 2, 1, 10, 1}},
         {{"0", "100", "1", "1", "2.0"}, {"200", "300", "1", "1", "3.0"}, {"200", "300", "2", "1", "1.0"}}},
        {"zero and negative durations leave no trace",
         {{0, 0, 5, 0, 99}, {10, 0, 5, -4, 99}, {20, 0, 5, 10, 1}},
         {{"0", "100", "0", "5", "1.0"}}},
        {"negative timestamps are ignored", {{-50, 0, 5, 100, 8}, {0, 0, 5, 100, 2}}, {{"0", "100", "0", "5", "2.0"}}},
        {"the same start on another key is no overlap",
         {{0, 1, 7, 100, 1}, {0, 2, 7, 100, 2}},
         {{"0", "100", "1", "7", "1.0"}, {"0", "100", "2", "7", "2.0"}}},
        {"an empty stream", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows_t rows;
        EXPECT_EQ(bin(c.records, rows), "<none>");
        EXPECT_EQ(rows, c.rows);
        fs::remove_all(dir_ / "key_type=8");
    }
}

TEST_F(DeltaCounterBinnerTest, InternalChecks) {
    rows_t rows;
    EXPECT_EQ(bin({{0, 1, 7, 100, 1}, {50, 1, 7, 100, 1}}, rows), "counter stream records overlap previous record");
    EXPECT_EQ(bin({{0, 0, 5, 10, max64}, {10, 0, 5, 10, 1}}, rows), "binned counter value overflow");
    EXPECT_EQ(bin({{0, 0, 5, 10, 1}}, rows, 0), "this->bin_duration > 0");
    // The file was opened before the check and closed without rows.
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(fs::is_regular_file(path()));
    EXPECT_EQ(bin({{0, 0, 5, 10, 1}}, rows, -5), "this->bin_duration > 0");
    EXPECT_EQ(bin({{0, 0, ~std::uint64_t{0} - 1, 10, 1}}, rows), "parquet thread id exceeds uint32 range");
    EXPECT_EQ(bin({{max64 - 10, 0, 5, 20, 1}}, rows), "counter stream record ends past the time range");

    // The sorted reader never goes back in time; the check is on the
    // binning itself.
    const cancellation_predicate_t cancellation;
    const std::string failure = failure_of([&] {
        delta_counter_binner_t binner(path(), 100, cancellation);
        EXPECT_TRUE(binner.add(200, {0, 5, 10, 1}));
        EXPECT_TRUE(binner.add(-1, {0, 5, 10, 1}));  // ignored, not counted
        (void)binner.add(100, {0, 6, 10, 1});
    });
    EXPECT_EQ(failure, "counter stream records are not timestamp ordered");
}

TEST_F(DeltaCounterBinnerTest, TheLastBinOfTheTimeRangeEndsAtItsLargestTime) {
    // With D = 1000 the bin of the largest times starts at
    // 9223372036854775000; its end would pass the signed 64-bit range.
    struct limit_case {
        const char* name;
        std::vector<series_record_t> records;
        rows_t rows;
    };
    const std::vector<limit_case> cases{
        {"one record in the last bin",
         {{max64 - 500, 0, 5, 100, 1}},
         {{"9223372036854775000", "9223372036854775807", "0", "5", "1.0"}}},
        {"a record shared with the bin before it",
         {{max64 - 1207, 0, 5, 1000, 10}},
         {{"9223372036854774000", "9223372036854775000", "0", "5", "4.0"},
          {"9223372036854775000", "9223372036854775807", "0", "5", "6.0"}}},
        {"a record that ends at the largest time", {{max64 - 7, 0, 5, 7, 3}},
         {{"9223372036854775000", "9223372036854775807", "0", "5", "3.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rows_t rows;
        EXPECT_EQ(bin(c.records, rows, 1000), "<none>");
        EXPECT_EQ(rows, c.rows);
        fs::remove_all(dir_ / "key_type=8");
    }
}

TEST_F(DeltaCounterBinnerTest, FractionalSharesThatLeaveTheRangeFail) {
    rows_t rows;
    // Half of each record lands in bin 0: the float path, past 2^63.
    EXPECT_EQ(bin({{50, 0, 5, 100, max64}, {150, 0, 5, 100, max64}, {250, 0, 5, 100, max64}}, rows), "<none>");
    // Bins 1 and 2 hold 2^63 each, within the range; their run's value is
    // their sum, a float.
    EXPECT_EQ(rows, (rows_t{{"0", "100", "0", "5", "4.611686018427388e+18"},
                            {"100", "300", "0", "5", "1.8446744073709552e+19"},
                            {"300", "400", "0", "5", "4.611686018427388e+18"}}));
    EXPECT_EQ(bin({{0, 0, 5, 50, max64}, {50, 0, 5, 100, max64}}, rows), "binned counter value overflow");
}

TEST_F(DeltaCounterBinnerTest, CancellationKeepsOnlyTheRowsAppendedBefore) {
    // A run is written when the next bin of its key closes with another
    // value: the record at 400 writes the run of bin 0, the record at 600
    // would write the run of bin 2, but the flag is set before.
    const series_db_t db({{0, 0, 5, 100, 1}, {200, 0, 5, 100, 2}, {400, 0, 5, 100, 3}, {600, 0, 5, 100, 4}});
    cancellation_predicate_t cancellation;
    auto reader = db.reader();
    {
        delta_counter_binner_t binner(path(), 100, cancellation);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(binner.add(reader.entry().timestamp, decode_counter_stream_record(reader.bytes())));
            reader.advance();
        }
        cancellation.set();
        EXPECT_FALSE(binner.add(reader.entry().timestamp, decode_counter_stream_record(reader.bytes())));
    }
    EXPECT_EQ(file_rows(path()), (rows_t{{"0", "100", "0", "5", "1.0"}}));

    // The whole series with the flag already set: no row, a valid file.
    auto again = db.reader();
    EXPECT_FALSE(bin_delta_counter_series(again, path(), 100, cancellation));
    EXPECT_EQ(file_rows(path()), rows_t{});
    EXPECT_EQ(row_groups(path()), std::vector<std::string>{});

    // Without the flag the same series gives all four runs.
    const cancellation_predicate_t clear;
    auto whole = db.reader();
    EXPECT_TRUE(bin_delta_counter_series(whole, path(), 100, clear));
    EXPECT_EQ(file_rows(path()).size(), 4U);
}

TEST_F(DeltaCounterBinnerTest, ColumnsAndRowGroups) {
    for (const std::int64_t count : {8192, 8193}) {
        std::vector<series_record_t> records;
        for (std::int64_t i = 0; i < count; ++i) {
            // Alternating values so that no two neighbours merge.
            records.push_back({i * 100, 0, 5, 100, 1 + (i % 2)});
        }
        rows_t rows;
        EXPECT_EQ(bin(records, rows), "<none>");
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(count));
        const std::vector<std::string> expected =
            count == 8192 ? std::vector<std::string>{"8192"} : std::vector<std::string>{"8192", "1"};
        EXPECT_EQ(row_groups(path()), expected);
    }
    EXPECT_EQ(file_columns(path()), (rows_t{{"start_timestamp", "BIGINT"},
                                            {"end_timestamp", "BIGINT"},
                                            {"device_no", "UINTEGER"},
                                            {"thread", "UINTEGER"},
                                            {"value", "DOUBLE"}}));
}

TEST_F(DeltaCounterBinnerTest, ThreadConversion) {
    EXPECT_EQ(utils::to_parquet_thread_id(~std::uint64_t{0}), 4294967295U);
    EXPECT_EQ(utils::to_parquet_thread_id(0), 0U);
    EXPECT_EQ(utils::to_parquet_thread_id(4294967294ULL), 4294967294U);
    for (const std::uint64_t thread : std::vector<std::uint64_t>{4294967295ULL, 4294967296ULL, ~std::uint64_t{0} - 1}) {
        EXPECT_EQ(failure_of([&] { (void)utils::to_parquet_thread_id(thread); }),
                  "parquet thread id exceeds uint32 range");
    }
}

}  // namespace
}  // namespace corlith::analysis::report
