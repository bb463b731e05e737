// The raw timeline writers against a row-batch sink of the same schema fed
// the same rows: the files must be the same bytes.
#include "analysis/report/timeline_parquet_generator/raw_parquet_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/report/timeline_parquet_generator/raw_activity_files.h"
#include "analysis/report/timeline_parquet_generator/timeline_parquet_generator.h"
#include "core/codec/codec_exception.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using parquet_type_t = ::corlith::parquet::column_type_t;
using raw_parquet_file_test = test::scratch_test;

// Opened in binary so that no byte is translated. A missing file reads as an empty string, and two
// missing files would compare equal, which is why existence is asserted before the comparison.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Raises instead of recording an expectation, so a refused append ends the test at once and does
// not feed on misaligned columns.
void check(const parquet::status_t& status) { utils::check_status_or_throw_codec_exception(status, "append"); }

// The column order is repeated by the builder indexes and by the type lists given to room and
// close_with_rows, so a change here must be made there too. The refusal cases also name these
// columns and types in the texts they expect.
const utils::parquet_schema_t counter_schema{
    {"timestamp", parquet_type_t::int64, false}, {"sequence", parquet_type_t::uint64, false},
    {"device_no", parquet_type_t::uint32, false}, {"thread", parquet_type_t::uint32, false},
    {"duration", parquet_type_t::int64, false},  {"value", parquet_type_t::int64, false},
};

// Only the last column is nullable; it receives the nulls that activity_row produces.
const utils::parquet_schema_t activity_schema{
    {"timestamp", parquet_type_t::int64, false},  {"sequence", parquet_type_t::uint64, false},
    {"device_no", parquet_type_t::uint32, false}, {"thread", parquet_type_t::uint32, false},
    {"state_enum", parquet_type_t::uint32, true},
};

// Builds row i from i alone, so several writers can be fed identical rows independently. Row 9 is
// timestamp -37, sequence 9, device 4, a thread of all ones, duration 9 and value -419. The
// sequence equals i, which lets other tests recognise a row when they read it back.
raw_counter_row_t counter_row(std::uint64_t i) {
    return {static_cast<std::int64_t>(i * 7) - 100, i, static_cast<std::uint32_t>(i % 5),
            i % 9 == 0 ? ~std::uint64_t{0} : i % 13, static_cast<std::int64_t>(i % 11), static_cast<std::int64_t>(i * i % 1000) - 500};
}

// Row 4 has timestamp 12 and no state, while row 7 has a thread of all ones and state 1. Every
// fourth row, starting with row 0, therefore puts a null in the last column.
raw_activity_row_t activity_row(std::uint64_t i) {
    return {static_cast<std::int64_t>(i * 3), i, static_cast<std::uint32_t>(i % 3), i % 7 == 0 ? ~std::uint64_t{0} : i,
            i % 4 == 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(i % 6))};
}

// Row counts around the row-group length (8192) and its vector size (2048).
TEST_F(raw_parquet_file_test, raw_files_are_the_bytes_of_a_row_batch_sink) {
    // Zero covers a file closed without a row, and 20000 covers two full row groups of 8192 plus a
    // partial one of 3616.
    for (const std::uint64_t rows : {0ULL, 1ULL, 2047ULL, 2048ULL, 2049ULL, 8191ULL, 8192ULL, 8193ULL, 20000ULL}) {
        SCOPED_TRACE(rows);
        const fs::path counters = dir_ / std::to_string(rows) / "counters.parquet";
        const fs::path counters_sink = dir_ / std::to_string(rows) / "counters-sink.parquet";
        const fs::path counters_rows = dir_ / std::to_string(rows) / "counters-rows.parquet";
        const fs::path counters_room = dir_ / std::to_string(rows) / "counters-room.parquet";
        const fs::path counters_after_append = dir_ / std::to_string(rows) / "counters-after-append.parquet";
        const fs::path activities = dir_ / std::to_string(rows) / "activities.parquet";
        const fs::path activities_sink = dir_ / std::to_string(rows) / "activities-sink.parquet";
        {
            // The writers live in an inner block, so they are closed and destroyed before the
            // files are read.
            raw_counter_parquet_writer_t writer(counters);
            utils::parquet_row_batch_sink sink(counters_sink, std::make_shared<const utils::parquet_schema_t>(counter_schema),
                                               {}, "");
            raw_activity_parquet_writer_t activity_writer(activities);
            utils::parquet_row_batch_sink activity_sink(
                activities_sink, std::make_shared<const utils::parquet_schema_t>(activity_schema), {}, "");
            for (std::uint64_t i = 0; i < rows; ++i) {
                const raw_counter_row_t row = counter_row(i);
                writer.append(row);
                check(sink.builder(0).append_int64(row.timestamp));
                check(sink.builder(1).append_uint64(row.sequence));
                check(sink.builder(2).append_uint32(row.device_no));
                // The sink's builder takes 32 bits, so the 64-bit thread goes through the same
                // conversion as in the writer under test.
                check(sink.builder(3).append_uint32(utils::to_parquet_thread_id(row.thread)));
                check(sink.builder(4).append_int64(row.duration));
                check(sink.builder(5).append_int64(row.value));
                sink.row_appended();

                const raw_activity_row_t activity = activity_row(i);
                activity_writer.append(activity);
                check(activity_sink.builder(0).append_int64(activity.timestamp));
                check(activity_sink.builder(1).append_uint64(activity.sequence));
                check(activity_sink.builder(2).append_uint32(activity.device_no));
                check(activity_sink.builder(3).append_uint32(utils::to_parquet_thread_id(activity.thread)));
                // Both branches add exactly one entry to the column, which keeps it as long as the
                // others when the state is missing.
                check(activity.state_enum ? activity_sink.builder(4).append_uint32(*activity.state_enum)
                                          : activity_sink.builder(4).append_null());
                activity_sink.row_appended();
            }
            writer.close();
            utils::close_parquet_writer(sink);

            // The same rows straight into the writer's COPY; after a first
            // row by `append`, a room at a time; and by fills of uneven
            // sizes that end inside rooms and on their last row.
            raw_counter_parquet_writer_t rows_writer(counters_rows);
            raw_counter_parquet_writer_t after_append(counters_after_append);
            for (raw_counter_parquet_writer_t* target : {&rows_writer, &after_append}) {
                // Starts again at 0 for each target, so both files receive the same sequence of
                // rows.
                std::uint64_t next = 0;
                // With no rows there is nothing to append, and both targets close from an empty
                // source.
                if (target == &after_append && rows > 0) {
                    target->append(counter_row(next++));
                }
                // The source fills the row it is given and returns true, or returns false to say
                // that there are no more; that last call leaves the row untouched.
                target->close_with_rows([&](raw_counter_row_t& row) {
                    if (next == rows) {
                        return false;
                    }
                    row = counter_row(next++);
                    return true;
                });
            }
            raw_parquet_file_t room_file(counters_room, counter_schema, "");
            // Used in rotation. The first three take 704 rows, so the fourth asks for more than is
            // left of a 2048-row vector and is cut to the room.
            const std::vector<std::size_t> fills{1, 3, 700, 5000};
            for (std::uint64_t i = 0, f = 0; i < rows; ++f) {
                // Asked for again on each turn, because the fill before it moved the place where
                // the next row goes. The loop ends only if a room has at least one free row, even
                // right after a fill that used up the last one.
                const auto room = room_file.room<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                                                 std::int64_t, std::int64_t>();
                // The third bound keeps the last fill from running past the requested row count.
                const std::size_t count = std::min<std::uint64_t>({fills[f % fills.size()], room.rows, rows - i});
                const auto [timestamps, sequences, devices, threads, durations, values] = room.columns;
                // k restarts in each room while i runs over the whole file, so the arrays are
                // indexed by k and the sample rows by i.
                for (std::size_t k = 0; k < count; ++k, ++i) {
                    const raw_counter_row_t row = counter_row(i);
                    timestamps[k] = row.timestamp;
                    sequences[k] = row.sequence;
                    devices[k] = row.device_no;
                    threads[k] = utils::to_parquet_thread_id(row.thread);
                    durations[k] = row.duration;
                    values[k] = row.value;
                }
                // Reports how many rows were placed; until then the values written to the arrays
                // are not counted as rows.
                room_file.fill(count);
            }
            room_file.close();
            activity_writer.close();
            utils::close_parquet_writer(activity_sink);
        }
        ASSERT_TRUE(fs::exists(counters));
        ASSERT_TRUE(fs::exists(activities));
        // Decodes the file as well, since equal bytes alone would not show a mistake that both
        // ways of writing share.
        EXPECT_EQ(test::file_rows(counters).size(), rows);
        // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
        EXPECT_TRUE(file_bytes(counters) == file_bytes(counters_sink));
        EXPECT_TRUE(file_bytes(counters_rows) == file_bytes(counters_sink));
        EXPECT_TRUE(file_bytes(counters_after_append) == file_bytes(counters_sink));
        EXPECT_TRUE(file_bytes(counters_room) == file_bytes(counters_sink));
        EXPECT_TRUE(file_bytes(activities) == file_bytes(activities_sink));
    }
}

TEST_F(raw_parquet_file_test, a_thread_that_does_not_fit_leaves_the_row_unstarted) {
    const fs::path path = dir_ / "counters.parquet";
    {
        raw_counter_parquet_writer_t writer(path);
        writer.append(counter_row(1));
        raw_counter_row_t wide = counter_row(2);
        // Needs more than 32 bits and is not the all-ones value, which counter_row uses and the
        // writer accepts.
        wide.thread = std::uint64_t{1} << 40;
        EXPECT_ANY_THROW(writer.append(wide));
        // Works only if the refused row left no value behind; otherwise this row would start in
        // the middle of an unfinished one.
        writer.append(counter_row(3));
        writer.close();
    }
    const test::rows_t rows = test::file_rows(path);
    ASSERT_EQ(rows.size(), 2U);
    // Column 1 is the sequence, so rows 1 and 3 are present and the refused row 2 is not.
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[1][1], "3");
}

// A row refused inside a vector of rows: the closed file holds the rows
// before it, straight from the COPY or after a first row by `append`.
TEST_F(raw_parquet_file_test, rows_before_a_refused_row_are_kept) {
    struct case_t {
        const char* name;
        // The index of the refused row, which is also the number of rows that must survive, since
        // rows count from 0.
        std::uint64_t refused;
    };
    // The smallest thread that does not fit, a larger one, or none: a
    // failure of `next`.
    const std::vector<std::optional<std::uint64_t>> refusals{0xFFFFFFFFULL, std::uint64_t{1} << 40, std::nullopt};
    // In the first vector of rows, past it, and on a vector's first and
    // last rows.
    for (const case_t& c : {case_t{"first vector", 5}, case_t{"third vector", 4100},
                            case_t{"vector's first row", 2048}, case_t{"vector's last row", 6143}}) {
        for (const std::optional<std::uint64_t>& wide_thread : refusals) {
            for (const bool appended_first : {false, true}) {
                SCOPED_TRACE(std::string(c.name) +
                             (wide_thread ? ", thread " + std::to_string(*wide_thread) : ", a failure of next") +
                             (appended_first ? ", after a first row by append" : ""));
                const fs::path path = dir_ / "refused-rows.parquet";
                {
                    raw_counter_parquet_writer_t writer(path);
                    // Counts the appended row too, so the refused index means the same row in both
                    // variants.
                    std::uint64_t next = 0;
                    if (appended_first) {
                        writer.append(counter_row(next++));
                    }
                    EXPECT_ANY_THROW(writer.close_with_rows([&](raw_counter_row_t& row) {
                        // Lies beyond the largest refused index, 6143. It gives the source an end,
                        // so a writer that missed the refusal would finish and fail the
                        // expectation instead of running on.
                        if (next == 10000) {
                            return false;
                        }
                        // The row is completed before the refusal, so its thread is the one thing
                        // wrong with it.
                        row = counter_row(next);
                        if (next++ == c.refused) {
                            // An empty entry makes the source itself raise, where the other
                            // entries let it return a row that the writer has to refuse.
                            if (!wide_thread) {
                                throw std::runtime_error("unreadable record");
                            }
                            row.thread = *wide_thread;
                        }
                        return true;
                    }));
                    // Closed with those rows.
                    EXPECT_ANY_THROW(writer.append(counter_row(20000)));
                }
                const test::rows_t rows = test::file_rows(path);
                // A refusal at row 5 must leave rows 0 to 4, although they shared a vector with
                // the refused row.
                ASSERT_EQ(rows.size(), c.refused);
                for (std::uint64_t i = 0; i < c.refused; ++i) {
                    // The sequence repeats the row's index, so a lost, doubled or misplaced row
                    // shows up here.
                    ASSERT_EQ(rows[i][1], std::to_string(i));
                }
            }
        }
    }
}

// A fill that raises, straight into the COPY or a room at a time: the file
// is given up, and the close raises why.
TEST_F(raw_parquet_file_test, a_failing_fill_gives_the_file_up) {
    // Unlike the counter writer above, which keeps the rows before a refusal, the file class
    // itself discards everything when its fill raises. The leading row makes the close start with
    // a room already in use.
    for (const bool appended_first : {false, true}) {
        SCOPED_TRACE(appended_first ? "a room at a time" : "straight");
        const fs::path path = dir_ / "failing" / "counters.parquet";
        {
            raw_parquet_file_t file(path, counter_schema, "");
            if (appended_first) {
                file.row(std::int64_t{1}, std::uint64_t{2}, std::uint32_t{3}, std::uint32_t{4}, std::int64_t{5},
                         std::int64_t{6});
            }
            int calls = 0;
            try {
                file.close_with_rows<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t, std::int64_t,
                                     std::int64_t>([&](const auto& room) -> std::size_t {
                    // Two rooms have been reported full by then, so the test shows that rows
                    // already handed over are discarded as well.
                    if (++calls == 3) {
                        throw std::runtime_error("unreadable record");
                    }
                    // Claims a full room without writing to it; the values do not matter because
                    // no file is to remain.
                    return room.rows;
                });
                FAIL() << "nothing raised";
            } catch (const codec_exception_t& error) {
                // The source's own exception type is replaced by the codec exception, but its text
                // must survive inside the message.
                EXPECT_NE(std::string(error.what()).find("the rows' source failed: unreadable record"),
                          std::string::npos)
                    << error.what();
            }
            // The source must not be called again once it has raised.
            EXPECT_EQ(calls, 3);
            EXPECT_ANY_THROW(file.close());
        }
        // Checked after the block, so the destructor has run as well and must not have published
        // the file. The empty directory shows that no temporary file stays behind.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(path.parent_path()));
    }
}

TEST_F(raw_parquet_file_test, a_refused_value_raises_the_batch_failure) {
    raw_parquet_file_t file(dir_ / "refused.parquet", counter_schema, "");
    // The first column takes 64-bit signed values only.
    try {
        file.uint32(1);
        FAIL() << "a value of the wrong type was taken";
    } catch (const codec_exception_t& error) {
        // The prefix is the operation name given to the status check, and callers see it in front
        // of the writer's own words.
        EXPECT_TRUE(std::string(error.what()).starts_with("write parquet row batch")) << error.what();
    }
}

// Values the file cannot take: each raises "write parquet row batch" with
// the writer's words, every later value and the close raise it again, and
// no file is left.
TEST_F(raw_parquet_file_test, a_refusal_gives_the_file_up) {
    using step_t = std::function<void(raw_parquet_file_t&)>;
    // Holds a name for the trace, the step that must be refused and a part of the message it must
    // raise. The steps run on a file with 3000 complete rows and no row begun.
    const std::vector<std::tuple<const char*, step_t, std::string>> cases = {
        {"a value of another type", [](raw_parquet_file_t& file) { file.int64(1), file.uint32(2); },
         "column sequence takes uint64, not uint32"},
        {"a whole row of other types",
         [](raw_parquet_file_t& file) { file.row(std::int64_t{1}, std::uint32_t{2}, std::uint32_t{3}); },
         "column sequence takes uint64, not uint32"},
        {"a null in a column that is not nullable", [](raw_parquet_file_t& file) { file.null(); },
         "null value for non-nullable column timestamp"},
        {"a value past the last column",
         [](raw_parquet_file_t& file) {
             // Fills all six columns without ending the row, so the next value has no column to go
             // to.
             file.int64(1), file.uint64(2), file.uint32(3), file.uint32(4), file.int64(5), file.int64(6);
             file.int64(7);
         },
         "the row already has all 6 values; end it first"},
        {"a row short of values", [](raw_parquet_file_t& file) { file.int64(1), file.end_row(); },
         "the row has 1 of its 6 values"},
        {"a room of other types",
         [](raw_parquet_file_t& file) {
             (void)file.room<std::int64_t, std::uint64_t, std::uint32_t, std::uint64_t, std::int64_t,
                             std::int64_t>();
         },
         "column thread takes uint32, not uint64"},
        {"rows of other types to close with",
         [](raw_parquet_file_t& file) {
             // Returns no rows, so the close would end at once if the wrong types were accepted.
             file.close_with_rows<std::int64_t, std::uint64_t, std::uint32_t, std::uint64_t, std::int64_t,
                                  std::int64_t>([](const auto&) { return std::size_t{0}; });
         },
         "column thread takes uint32, not uint64"},
        {"a room of fewer columns",
         [](raw_parquet_file_t& file) { (void)file.room<std::int64_t, std::uint64_t, std::uint32_t>(); },
         "a room of 3 columns for a table of 6"},
        {"a room while a row is begun",
         [](raw_parquet_file_t& file) {
             // Leaves a row begun; a room starts at a whole row, so it cannot be given out now.
             file.int64(1);
             (void)file.room<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t, std::int64_t,
                             std::int64_t>();
         },
         "the row has 1 of its 6 values"},
        {"more rows filled than the room has",
         [](raw_parquet_file_t& file) {
             const auto room = file.room<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t, std::int64_t,
                                         std::int64_t>();
             // One row more than is free, the smallest count that must be refused.
             file.fill(room.rows + 1);
         },
         // 3000 rows taken: 952 of the second vector of rows, 1096 free.
         "1097 rows filled in a room of 1096"},
    };
    for (const auto& [name, step, text] : cases) {
        SCOPED_TRACE(name);
        // Shared by all the cases, so a file left by one would make the emptiness check of that
        // case fail.
        const fs::path path = dir_ / "refused" / "counters.parquet";
        {
            raw_parquet_file_t file(path, counter_schema, "");
            // More than one vector of 2048 rows, so the refusal comes when part of the data has
            // been filled in an earlier room and part is in the current one.
            for (std::uint64_t i = 0; i < 3000; ++i) {
                const raw_counter_row_t row = counter_row(i);
                file.int64(row.timestamp), file.uint64(row.sequence), file.uint32(row.device_no);
                // A plain cast is enough here, because the file is discarded and its threads are
                // not read back.
                file.uint32(static_cast<std::uint32_t>(row.thread)), file.int64(row.duration), file.int64(row.value);
                file.end_row();
            }
            // Returns the message of a codec exception, or a fixed text when nothing was raised,
            // so a missing failure shows up as a failed text comparison. Exceptions of other types
            // pass through and fail the test.
            const auto raised = [&](const std::function<void()>& body) {
                try {
                    body();
                } catch (const codec_exception_t& error) {
                    return std::string(error.what());
                }
                return std::string("nothing raised");
            };
            const std::string first = raised([&] { step(file); });
            EXPECT_TRUE(first.starts_with("write parquet row batch")) << first;
            EXPECT_NE(first.find(text), std::string::npos) << first;
            // A 64-bit signed value suits the first column, so only the remembered failure can
            // make this raise.
            const std::string later = raised([&] { file.int64(1); });
            EXPECT_NE(later.find(text), std::string::npos) << later;
            // The close must repeat the first reason, not report the later value or a file that is
            // closed.
            const std::string closed = raised([&] { file.close(); });
            EXPECT_NE(closed.find(text), std::string::npos) << closed;
        }
        // Read after the block, once the destructor has had its own try at closing.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(path.parent_path()));
    }
}

TEST_F(raw_parquet_file_test, values_after_the_close_are_refused) {
    const fs::path path = dir_ / "closed.parquet";
    raw_parquet_file_t file(path, counter_schema, "");
    file.close();
    // A second close of a file that closed well must do nothing, so it must not raise or disturb
    // the published file.
    file.close();
    ASSERT_TRUE(fs::exists(path));
    using step_t = std::function<void()>;
    // The steps cover the ways to add rows by value, by room and by fill. Filling no rows would
    // fit even in an empty room, yet it must be refused because the file is closed.
    for (const auto& [name, step] : std::vector<std::pair<const char*, step_t>>{
             {"a value", [&] { file.int64(1); }},
             {"a room", [&] { (void)file.room<std::int64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                                               std::int64_t, std::int64_t>(); }},
             {"no rows filled", [&] { file.fill(0); }},
         }) {
        SCOPED_TRACE(name);
        try {
            step();
            FAIL() << "taken after the close";
        } catch (const codec_exception_t& error) {
            // The message has to name the closed state, since no earlier failure exists to be
            // repeated.
            EXPECT_NE(std::string(error.what()).find("is closed"), std::string::npos) << error.what();
        }
    }
    // The refused steps must leave the published file readable and still without rows.
    EXPECT_EQ(test::file_rows(path).size(), 0U);
}

}  // namespace
}  // namespace corlith::analysis::report
