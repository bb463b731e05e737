// The columnar output helpers over the DuckDB Parquet writer, read back with
// DuckDB.
#include "analysis/utils/arrow_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/utils/child_process_test_support.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::utils {
namespace {

namespace fs = std::filesystem;
using parquet::column_type_t;

// Checks the columnar output helpers by writing Parquet files into a temporary directory made for
// each test and reading them back with SQL, so the expectations rest on what a reader finds in the
// file. Tests that write tables share one schema, and builder index 0 or 1 follows its column
// order: `n`, which refuses nulls, then `s`, which allows them. Rows usually pass through
// `append_row` into a sink, and the file is queried only once that sink is closed or destroyed.
// The last cases cover database key sets and an output path instead.
class ArrowHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "arrow-helpers-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so `pattern` must be a writable string and
        // is copied to `dir_` only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Gives the first column of each row as text. A failed query is recorded as a test failure and
    // yields an empty vector, so a caller that expects no rows still fails.
    static std::vector<std::optional<std::string>> column(const std::string& sql) {
        auto result = parquet::query_text(sql);
        EXPECT_TRUE(result.is_ok()) << result.status().text();
        std::vector<std::optional<std::string>> values;
        if (result.is_ok()) {
            for (const auto& row : result.value().rows) {
                values.push_back(row.at(0));
            }
        }
        return values;
    }

    // parquet_metadata gives one row for each column of each row group. Without the filter on
    // column 0, the two-column schema would report every group's size twice.
    static std::vector<std::optional<std::string>> row_groups(const fs::path& path) {
        return column("SELECT row_group_num_rows FROM parquet_metadata(" + parquet::sql_string_literal(path.string()) +
                      ") WHERE column_id = 0 ORDER BY row_group_id");
    }

    static std::shared_ptr<const parquet_schema_t> schema() {
        return std::make_shared<const parquet_schema_t>(
            parquet_schema_t{{"n", column_type_t::uint64, false}, {"s", column_type_t::utf8, true}});
    }

    // Both builders need their value before `row_appended`, since that call may write the batch
    // and the columns must then be equally long. A failed ASSERT leaves only this helper, not the
    // calling test.
    static void append_row(parquet_row_batch_sink& sink, std::uint64_t n) {
        ASSERT_TRUE(sink.builder(0).append_uint64(n).is_ok());
        ASSERT_TRUE(sink.builder(1).append_utf8("v" + std::to_string(n)).is_ok());
        sink.row_appended();
    }

    // Returns the message of the codec exception, whose code must be 0. Other exception types pass
    // through to the caller, and the fallback text matches none of the expected prefixes.
    static std::string codec_message(const std::function<void()>& action) {
        try {
            action();
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.code().value(), 0);
            return error.what();
        }
        return "<no codec exception>";
    }

    fs::path dir_;
};

TEST_F(ArrowHelpersTest, FailedStatusesBecomeCodecExceptionsNamingTheStep) {
    EXPECT_NO_THROW(check_status_or_throw_codec_exception(parquet::status_t::ok(), "open parquet output"));
    const std::string message = codec_message([] {
        check_status_or_throw_codec_exception(parquet::status_t::error("IO Error: disk full"), "write parquet table");
    });
    // With position 0, rfind can match only at the start, so this is a prefix test that tolerates
    // further text after the status.
    EXPECT_EQ(message.rfind("write parquet table: IO Error: disk full", 0), 0U) << message;
    EXPECT_EQ(format_operation_failure("x", parquet::status_t::error("y")), "x: y");
    parquet::result_t<std::unique_ptr<int>> good(std::make_unique<int>(4));
    EXPECT_EQ(*unwrap_unique_result_or_throw(std::move(good), "open parquet writer"), 4);
    parquet::result_t<std::shared_ptr<int>> bad(parquet::status_t::error("no"));
    EXPECT_EQ(codec_message([&] { (void)unwrap_shared_result_or_throw(std::move(bad), "finish arrow array"); })
                  .rfind("finish arrow array: no", 0),
              0U);
}

TEST_F(ArrowHelpersTest, BuildersFinishIntoArraysAndStartAgainEmpty) {
    column_builder_t builder(column_type_t::utf8);
    ASSERT_TRUE(builder.append_utf8("a").is_ok());
    ASSERT_TRUE(builder.append_null().is_ok());
    // A value of the wrong type is refused through the status and adds no row, which is why the
    // length below is 2 and not 3.
    EXPECT_FALSE(builder.append_uint32(1).is_ok());
    const auto array = finish_arrow_array(builder);
    EXPECT_EQ(array->length(), 2U);
    EXPECT_EQ(array->texts[0], "a");
    EXPECT_FALSE(array->valid[1]);
    // Finishing empties the builder but keeps it usable; the whole-table test relies on this to
    // get zero-row arrays.
    EXPECT_EQ(builder.length(), 0U);
    ASSERT_TRUE(builder.append_utf8("b").is_ok());
    EXPECT_EQ(finish_arrow_array(builder)->texts, std::vector<std::string>{"b"});
}

TEST_F(ArrowHelpersTest, SinkFlushesOneRowGroupPerBatch) {
    struct batch_case {
        std::uint64_t rows;
        std::vector<std::optional<std::string>> groups;
    };
    // 8192 rows fill one batch exactly, so closing must not add an empty group. With 8193, one row
    // stays pending and becomes a second group at close. With 0 there are no groups.
    for (const auto& c : std::vector<batch_case>{{8192, {"8192"}}, {8193, {"8192", "1"}}, {0, {}}}) {
        // Nothing here creates x/y/z, so the sink has to make the missing parent directories
        // itself.
        const fs::path path = dir_ / "x" / "y" / "z" / ("sink" + std::to_string(c.rows) + ".parquet");
        parquet_row_batch_sink sink(path, schema(), {}, "Failed to close test parquet writer: ");
        for (std::uint64_t i = 0; i < c.rows; ++i) {
            append_row(sink, i);
        }
        // The 8192nd append writes its batch at once.
        EXPECT_EQ(sink.pending_rows(), c.rows % 8192);
        close_parquet_writer(sink);
        EXPECT_FALSE(sink.is_open());
        close_parquet_writer(sink);  // a second close does nothing
        EXPECT_EQ(row_groups(path), c.groups);
        // The schema listing also has a root entry, hence the filter by name. For the zero-row
        // file this shows that both columns are still described.
        EXPECT_EQ(column("SELECT count(*) FROM parquet_schema(" + parquet::sql_string_literal(path.string()) +
                         ") WHERE name IN ('n', 's')"),
                  std::vector<std::optional<std::string>>{"2"});
    }
}

TEST_F(ArrowHelpersTest, ADestroyedSinkClosesItsFileOrLogsWhyItCannot) {
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t scoped(&log);
    {
        // There is no explicit close: the end of the block must write the two pending rows.
        parquet_row_batch_sink sink(dir_ / "kept.parquet", schema(), {}, "Failed to close test parquet writer: ");
        append_row(sink, 1);
        append_row(sink, 2);
    }
    EXPECT_EQ(row_groups(dir_ / "kept.parquet"), std::vector<std::optional<std::string>>{"2"});
    {
        parquet_row_batch_sink sink(dir_ / "refused.parquet", schema(), {}, "Failed to close test parquet writer: ");
        // The builder accepts a null even for `n`; the schema is enforced only when the batch is
        // written, here in the destructor, which logs the failure instead of throwing.
        ASSERT_TRUE(sink.builder(0).append_null().is_ok());
        ASSERT_TRUE(sink.builder(1).append_null().is_ok());
        sink.row_appended();
    }
    const auto errors = log.texts(logging::log_level_t::error);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Failed to close test parquet writer: write parquet row batch: null value for "
                              "non-nullable column n",
                              0),
              0U)
        << errors[0];
    EXPECT_FALSE(fs::exists(dir_ / "refused.parquet"));
}

TEST_F(ArrowHelpersTest, AWholeTableReplacesAnExistingFileInOneRowGroup) {
    const fs::path path = dir_ / "whole.parquet";
    std::ofstream(path) << "old";
    column_builder_t n(column_type_t::uint64);
    column_builder_t s(column_type_t::utf8);
    // 10000 exceeds the sink's batch of 8192, so a single group shows that this path does not
    // split the table.
    for (std::uint64_t i = 0; i < 10000; ++i) {
        // The first value is the largest uint64; read as a signed number it would come back as -1.
        ASSERT_TRUE(n.append_uint64(i == 0 ? 18446744073709551615ULL : i).is_ok());
        ASSERT_TRUE(s.append_null().is_ok());
    }
    write_arrow_table_to_parquet(path, schema(), {finish_arrow_array(n), finish_arrow_array(s)});
    EXPECT_EQ(row_groups(path), std::vector<std::optional<std::string>>{"10000"});
    EXPECT_EQ(column("SELECT n FROM read_parquet(" + parquet::sql_string_literal(path.string()) + ") LIMIT 1"),
              std::vector<std::optional<std::string>>{"18446744073709551615"});

    const fs::path empty = dir_ / "empty.parquet";
    write_arrow_table_to_parquet(empty, schema(), {finish_arrow_array(n), finish_arrow_array(s)});
    EXPECT_TRUE(row_groups(empty).empty());
    EXPECT_EQ(column("SELECT count(*) FROM read_parquet(" + parquet::sql_string_literal(empty.string()) + ")"),
              std::vector<std::optional<std::string>>{"0"});
}

TEST_F(ArrowHelpersTest, OpenFailures) {
    std::ofstream(dir_ / "regular") << "x";
    EXPECT_THROW(parquet_row_batch_sink(dir_ / "regular" / "t.parquet", schema(), {}, ""), fs::filesystem_error);
    EXPECT_THROW(write_arrow_table_to_parquet(dir_ / "regular" / "sub" / "t.parquet", schema(), {}),
                 fs::filesystem_error);
    // The name is one byte too long for a path component while its parent exists, so the failure
    // comes from opening the file and is a codec exception, not a filesystem_error.
    const std::string message =
        codec_message([&] { parquet_row_batch_sink(dir_ / std::string(NAME_MAX + 1, 'n'), schema(), {}, ""); });
    EXPECT_EQ(message.rfind("open parquet output: ", 0), 0U) << message;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"regular"});
}

TEST_F(ArrowHelpersTest, AFileSizeLimitFailsTheCloseAndLeavesNoFile) {
    const fs::path path = dir_ / "limited.parquet";
    // `text_of_child` aborts the program unless it has exactly one thread, so nothing run earlier
    // in this process may leave threads behind.
    const std::string message = ::corlith::analysis::testing::text_of_child([&] {
        try {
            parquet_row_batch_sink sink(path, schema(), {}, "");
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // 20000 rows make two full batches during the loop and leave 3616 rows for the close,
            // so the limit may be hit at either step; both messages are accepted below.
            for (std::uint64_t i = 0; i < 20000; ++i) {
                append_row(sink, i * 7919);
            }
            close_parquet_writer(sink);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("<no failure>");
    });
    EXPECT_TRUE(message.rfind("write parquet row batch: ", 0) == 0 || message.rfind("close parquet writer: ", 0) == 0)
        << message;
    // Unwinding destroys the sink before the child's handler returns, so the parent can check here
    // that no partial file remains.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ArrowHelpersTest, ChildKeySetsOfADatabaseDirectory) {
    using write_root_t = db::write::db_root_base_t<std::uint64_t, db::write::single_threaded_writer_strategy_t>;
    using read_root_t = db::read::db_root_base_t<std::uint64_t>;
    const db::no_feature_flags_t flags;
    {
        auto root = write_root_t::create(flags, db::testing::open_sink(dir_ / "index.db"),
                                         db::testing::open_sink(dir_ / "data.db"));
        auto top = root->add_directory(12);
        (void)top.add_directory(9);
        (void)top.add_directory(3);
        auto stream = top.open_stream(7);
        stream->write_record(0, 0, {}, std::vector<std::uint8_t>{1});
        stream->close();
        (void)root->add_directory(5);
        // The writer is closed and its scope left before the same two files are opened for
        // reading.
        root->close();
    }
    const auto root = read_root_t::open(flags, dir_ / "index.db", dir_ / "data.db");
    const auto top = *root.find_top_directory(12);
    EXPECT_EQ(*db_child_directory_keys(root, top).keys, (std::set<std::uint32_t>{3, 9}));
    EXPECT_EQ(*db_child_stream_keys(root, top).keys, std::set<std::uint64_t>{7});
    EXPECT_EQ(db_child_stream_keys(root, top).parent_id, top);
    // Directory 5 has no children; its key set must be empty but still present, since the pointer
    // is dereferenced.
    EXPECT_TRUE(db_child_stream_keys(root, *root.find_top_directory(5)).keys->empty());
}

TEST_F(ArrowHelpersTest, TimelineDirectoryIsUnderTheExportDirectory) {
    const capture_directory_t capture(dir_ / "cap");
    EXPECT_EQ(timeline_output_directory(capture), dir_ / "cap" / "report-new" / "quvex" / "timeline");
}

}  // namespace
}  // namespace corlith::analysis::utils
