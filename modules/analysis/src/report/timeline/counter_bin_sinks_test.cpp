// The counter-bin sinks and the constant-bin sink: their rows, columns and
// row groups read back with DuckDB, the thread column, the constant row's
// end, repeated constants, and closing failures.
#include "analysis/report/timeline/counter_bin_sinks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
// The thread id of all ones, which the warnings call system_wide and the files store as
// 4294967295.
constexpr std::uint64_t sw = ~std::uint64_t{0};

class CounterBinSinksTest : public scratch_test {
protected:
    // The directories "a" and "b" do not exist beforehand, so each sink has to create the whole
    // chain. A missing "a" therefore means that no sink was opened.
    fs::path file(const std::string& name) const { return dir_ / "a" / "b" / name / "counter.parquet"; }
};

TEST_F(CounterBinSinksTest, AbsoluteAndIncidentRows) {
    {
        auto absolute = open_counter_bin_parquet_sink(file("absolute"), 1000);
        // Bins 10 to 12 of 1000 become the times 10000 to 13000.
        append_absolute_bin_row(*absolute, 3, 40, 10, 3, {2, 9, 20, 4});
        // Negative statistics and the thread of all ones go through the same path as ordinary
        // values.
        append_absolute_bin_row(*absolute, 1, sw, 0, 1, {-5, -5, -5, 1});
        close_counter_bin_parquet_sink(absolute);
        auto incident = open_sum_bin_parquet_sink(file("incident"), 1000);
        // Given the same statistics as the absolute row, this layout keeps just the sum of 20.
        append_incident_bin_row(*incident, 2, 0, 10, 3, {2, 9, 20, 4});
        close_sum_bin_parquet_sink(incident);
        EXPECT_EQ(incident, nullptr);
    }
    // Rows stay in the order they were appended: the one starting at 10000 precedes the one
    // starting at 0, so the sink does not sort by time.
    EXPECT_EQ(file_rows(file("absolute")), (rows_t{{"10000", "13000", "3", "40", "2", "9", "20", "4"},
                                                   {"0", "1000", "1", "4294967295", "-5", "-5", "-5", "1"}}));
    EXPECT_EQ(file_rows(file("incident")), (rows_t{{"10000", "13000", "2", "0", "20"}}));
    // The thread column is unsigned, which is what lets it hold 4294967295.
    EXPECT_EQ(file_columns(file("absolute")),
              (rows_t{{"start_timestamp", "BIGINT"}, {"end_timestamp", "BIGINT"}, {"device_no", "UINTEGER"},
                      {"thread", "UINTEGER"}, {"min_value", "BIGINT"}, {"max_value", "BIGINT"},
                      {"sum_value", "BIGINT"}, {"count", "BIGINT"}}));
    EXPECT_EQ(file_columns(file("incident")),
              (rows_t{{"start_timestamp", "BIGINT"}, {"end_timestamp", "BIGINT"}, {"device_no", "UINTEGER"},
                      {"thread", "UINTEGER"}, {"sum_value", "BIGINT"}}));
}

TEST_F(CounterBinSinksTest, RowGroupsOfEverySink) {
    struct group_case {
        std::int64_t rows;
        std::vector<std::string> groups;
    };
    // The cases sit on the edge of a row group of 8192 rows. No rows give no group at all, exactly
    // 8192 leave no empty group behind, and one more row opens a second group of size 1.
    for (const auto& c : std::vector<group_case>{{0, {}}, {8192, {"8192"}}, {8193, {"8192", "1"}}}) {
        SCOPED_TRACE(c.rows);
        {
            // No close function is called: the sinks finish their files when the block ends. Each
            // case reuses the same names and so also replaces the files of the case before.
            auto absolute = open_counter_bin_parquet_sink(file("absolute"), 10);
            auto incident = open_sum_bin_parquet_sink(file("incident"), 10);
            auto constant = open_constant_bin_parquet(file("constant"), 10);
            for (std::int64_t i = 0; i < c.rows; ++i) {
                append_absolute_bin_row(*absolute, 0, static_cast<std::uint64_t>(i), i, 1, {i, i, i, 1});
                append_incident_bin_row(*incident, 0, static_cast<std::uint64_t>(i), i, 1, {i, i, i, 1});
                // The thread differs in each row because this sink keeps one row per device and
                // thread; a fixed thread would leave a single row.
                append_constant_bin_value(*constant, 0, static_cast<std::uint64_t>(i), 100, i);
            }
        }
        for (const char* name : {"absolute", "incident", "constant"}) {
            EXPECT_EQ(row_groups(file(name)), c.groups) << name;
            EXPECT_EQ(file_rows(file(name)).size(), static_cast<std::size_t>(c.rows)) << name;
        }
    }
    EXPECT_EQ(file_columns(file("constant")),
              (rows_t{{"start_timestamp", "BIGINT"}, {"end_timestamp", "BIGINT"}, {"device_no", "UINTEGER"},
                      {"thread", "UINTEGER"}, {"value", "BIGINT"}}));
}

TEST_F(CounterBinSinksTest, ConstantEndIsTheCaptureEndInWholeBins) {
    struct end_case {
        std::int64_t capture_end;
        std::int64_t end;
    };
    // The end is rounded up to whole bins: 1 and 1000 both need one bin, 1001 needs a second and
    // ends at 2000. An end of zero or below gives 0 and not a negative time.
    for (const auto& c : std::vector<end_case>{{1, 1000}, {1000, 1000}, {1001, 2000}, {0, 0}, {-5, 0}}) {
        EXPECT_EQ(constant_bin_end(c.capture_end, 1000), c.end) << c.capture_end;
    }
    {
        auto sink = open_constant_bin_parquet(file("constant"), 1000);
        // The same rounding as seen in a file: the capture end of 1001 is stored as 2000, and the
        // row starts at 0.
        append_constant_bin_value(*sink, 2, 40, 1001, 7);
    }
    EXPECT_EQ(file_rows(file("constant")), (rows_t{{"0", "2000", "2", "40", "7"}}));
}

TEST_F(CounterBinSinksTest, ConstantKeepsTheFirstValueOfEachPair) {
    // Declared before the scoped object that points to it, so the log is still alive when that one
    // is destroyed.
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t scoped(&log);
    {
        auto sink = open_constant_bin_parquet(file("constant"), 1000);
        append_constant_bin_value(*sink, 2, 40, 250, 7);
        // A second value for device 2 and thread 40 is dropped. The next two calls change the
        // device or the thread alone and are kept, so the two together form the key.
        append_constant_bin_value(*sink, 2, 40, 250, 9);
        append_constant_bin_value(*sink, 3, 40, 250, 1);
        append_constant_bin_value(*sink, 2, 41, 250, 2);
        append_constant_bin_value(*sink, 0, 0, 250, 5);
        append_constant_bin_value(*sink, 0, 0, 250, -6);
        append_constant_bin_value(*sink, 0, sw, 250, 8);
        // Repeats the same value, which is still discarded with a warning: the sink looks at the
        // pair and does not compare values.
        append_constant_bin_value(*sink, 0, sw, 250, 8);
        close_constant_bin_parquet(sink);
    }
    EXPECT_EQ(file_rows(file("constant")),
              (rows_t{{"0", "1000", "2", "40", "7"}, {"0", "1000", "3", "40", "1"}, {"0", "1000", "2", "41", "2"},
                      {"0", "1000", "0", "0", "5"}, {"0", "1000", "0", "4294967295", "8"}}));
    const std::string prefix = "Unexpected second value for what should be a constant, discarding value for {device_no: ";
    // One warning for each dropped call, naming the value that was dropped. Thread 0 is printed as
    // idle and the id of all ones as system_wide.
    EXPECT_EQ(log.texts(logging::log_level_t::warn),
              (std::vector<std::string>{prefix + "2, utid: 40}, value: 9", prefix + "0, utid: idle}, value: -6",
                                        prefix + "0, utid: system_wide}, value: 8"}));
}

TEST_F(CounterBinSinksTest, RefusedInputs) {
    // A zero duration is refused before the sink touches the file system, as the missing directory
    // shows.
    EXPECT_EQ(failure_of([&] { (void)open_constant_bin_parquet(file("zero"), 0); }),
              "bin_duration != bin_duration_t(0)");
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    for (const char* name : {"absolute", "incident", "constant"}) {
        SCOPED_TRACE(name);
        // Each sink is a temporary inside the lambda, so the exception destroys it while the stack
        // unwinds, and that destruction closes the file read below.
        const std::string failure = failure_of([&] {
            if (std::string(name) == "absolute") {
                // 4294967295 is taken by the thread of all ones in the stored column; the same
                // number as a real id would be ambiguous and is refused.
                append_absolute_bin_row(*open_counter_bin_parquet_sink(file(name), 10), 0, 4294967295ULL, 0, 1, {});
            } else if (std::string(name) == "incident") {
                append_incident_bin_row(*open_sum_bin_parquet_sink(file(name), 10), 0, 4294967295ULL, 0, 1, {});
            } else {
                append_constant_bin_value(*open_constant_bin_parquet(file(name), 10), 0, 4294967295ULL, 5, 1);
            }
        });
        EXPECT_EQ(failure, "parquet thread id exceeds uint32 range");
        // The sink that refused the row still leaves a valid file.
        EXPECT_EQ(file_rows(file(name)), rows_t{});
    }
}

TEST_F(CounterBinSinksTest, AFileThatCannotBePutInPlaceFailsTheClose) {
    // A non-empty directory holds the final name: the written file cannot
    // replace it.
    fs::create_directories(file("blocked") / "keep");
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t scoped(&log);
    {
        auto sink = open_constant_bin_parquet(file("blocked"), 10);
        append_constant_bin_value(*sink, 1, 2, 5, 3);
        // An explicit close raises the bare cause to the caller, without the text that names the
        // kind of sink.
        const std::string failure = failure_of([&] { sink->close(); });
        EXPECT_EQ(failure.rfind("close parquet output: ", 0), 0U) << failure;
    }
    const auto errors = log.texts(logging::log_level_t::error);
    // Checked after the block, when the sink is destroyed. Exactly one line is logged, and it
    // carries the naming text in front of the cause.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Failed to close constant counter parquet sink: close parquet output: ", 0), 0U)
        << errors[0];
    // The obstacle is still there, so the failed replacement did not remove what stood under the
    // final name.
    EXPECT_TRUE(fs::is_directory(file("blocked") / "keep"));
}

TEST_F(CounterBinSinksTest, ACloseFailureInTheDestructorIsLogged) {
    // A child process under a file-size limit: the destructor's close fails,
    // is logged at ERROR and does not raise.
    const std::string report = ::corlith::analysis::testing::text_of_child([&] {
        std::string errors;
        try {
            logging::recording_log_sink_t log;
            const logging::scoped_log_sink_t scoped(&log);
            {
                auto sink = open_counter_bin_parquet_sink(file("limited"), 10);
                // Set once the sink is open, so that opening succeeds and the trouble starts with
                // the data.
                const rlimit limit{4096, 4096};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                // 20000 rows of changing values need far more than 4096 bytes and span more than
                // two row groups, so the limit is reached.
                for (std::int64_t i = 0; i < 20000; ++i) {
                    append_absolute_bin_row(*sink, 1, 2, i * 7919, 1, {i, i * 3, i * 5, i});
                }
                // The failure must stay inside this call. An exception from here or from the rows
                // above would make the report start with "raised: " and fail the check on its
                // beginning.
                close_counter_bin_parquet_sink(sink);
            }
            for (const auto& text : log.texts(logging::log_level_t::error)) {
                errors += text + "\n";
            }
        } catch (const std::exception& error) {
            errors = std::string("raised: ") + error.what();
        }
        return errors;
    });
    // The text in front names the absolute layout, so the message passed by the sink's constructor
    // is the one that was logged.
    EXPECT_EQ(report.rfind("Failed to close absolute counter parquet sink: ", 0), 0U) << report;
    // Nothing is left under the final name.
    EXPECT_FALSE(fs::exists(file("limited")));
}

}  // namespace
}  // namespace corlith::analysis::report
