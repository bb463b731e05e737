// Parquet tables written through the DuckDB writer and read back with DuckDB's
// own Parquet functions.
#include "parquet/table_writer.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <random>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "quarv-engine/util/fd/rename.h"

namespace corlith::parquet {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory of its own, dir_, made in SetUp and removed in TearDown, so a
// test can compare entries() with an exact list of names and notice a stray temporary file. The
// usual path is to open a table_writer_t on a file in dir_, append rows, close it, and read the
// result back through query() and DuckDB's Parquet functions. The fixtures further down derive
// from this one and add a reference file written by DuckDB's COPY, and helpers for rows written in
// place.
class ParquetWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable,
        // null-terminated buffer; data() of a non-const string is one. dir_ is set after the call
        // because the real name exists only then.
        std::string pattern = (fs::temp_directory_path() / "parquet-writer-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs SQL and returns the result as text cells, where a null is an empty optional. A failing
    // query is recorded as a non-fatal failure together with its SQL, and the caller gets a table
    // without rows.
    static text_table_t query(const std::string& sql) {
        auto result = query_text(sql);
        EXPECT_TRUE(result.is_ok()) << result.status().text() << "\n" << sql;
        return result.is_ok() ? result.take() : text_table_t{};
    }

    // Gives the path as a complete SQL literal, quotes included, so callers splice it straight
    // between the parentheses of read_parquet and its relatives.
    static std::string literal(const fs::path& path) { return sql_string_literal(path.string()); }

    // Opened in binary mode so that the bytes come back untranslated. A file that cannot be opened
    // reads as an empty string, so callers compare with known, non-empty contents.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Row counts of the row groups, as text and in file order. parquet_metadata yields one row for
    // each column of each row group, so the filter on column 0 leaves one row per group; a table
    // without rows gives an empty vector.
    static std::vector<std::string> row_groups(const fs::path& path) {
        std::vector<std::string> sizes;
        for (const auto& row : query("SELECT row_group_num_rows FROM parquet_metadata(" + literal(path) +
                                     ") WHERE column_id = 0 ORDER BY row_group_id")
                                   .rows) {
            sizes.push_back(*row[0]);
        }
        return sizes;
    }

    /// Names of the entries of the test directory.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted; a test that expects
        // several names must list them in sorted order too.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Opens a table with a single int64 column that takes no nulls, the false in the column spec
    // being its nullable flag. A failed open is recorded and gives nullptr.
    static std::unique_ptr<table_writer_t> open_ids(const fs::path& path, writer_properties_t properties = {}) {
        auto writer = table_writer_t::open(path, {{"id", column_type_t::int64, false}}, std::move(properties));
        EXPECT_TRUE(writer.is_ok()) << writer.status().text();
        return writer.is_ok() ? writer.take() : nullptr;
    }

    // Writes the ids 0 to count - 1, so that the id of a row is also its position, which the order
    // check of the row-group test relies on. An ASSERT that fails here returns from this helper
    // only; the calling test goes on.
    static void write_ids(table_writer_t& writer, std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(writer.append_int64(i).is_ok());
            ASSERT_TRUE(writer.end_row().is_ok());
        }
    }

    // The same loop for a table whose one column is text. The texts are "row 0", "row 1" and so
    // on, so they differ from each other and from the special texts that tests add after them.
    static void write_ids_of_text(table_writer_t& writer, std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(writer.append_utf8("row " + std::to_string(i)).is_ok());
            ASSERT_TRUE(writer.end_row().is_ok());
        }
    }

    fs::path dir_;
};

TEST_F(ParquetWriterTest, RowGroupsHaveTheExactLengthInInsertionOrder) {
    struct row_group_case {
        std::int64_t rows;
        std::vector<std::string> groups;
    };
    // The writer is opened with default properties, whose row groups hold 8192 rows: 8193 rows
    // give one full group and one of a single row. Zero rows give a file without row groups that
    // still has to be readable, since the count below is taken from it.
    for (const auto& c : std::vector<row_group_case>{{8192, {"8192"}}, {8193, {"8192", "1"}}, {0, {}}, {3, {"3"}}}) {
        const fs::path path = dir_ / ("t" + std::to_string(c.rows) + ".parquet");
        auto writer = open_ids(path);
        write_ids(*writer, c.rows);
        ASSERT_TRUE(writer->close().is_ok());
        EXPECT_EQ(row_groups(path), c.groups) << c.rows;
        // row_number() counts from 1 in the order the rows are read, so id = rn - 1 holds for a
        // row that kept its place. For 3 rows the ids 0, 1, 2 meet the numbers 1, 2, 3 and the sum
        // is 3. The sum over no rows is null, which coalesce turns into 0.
        const auto count = query("SELECT count(*), coalesce(sum(CASE WHEN id = rn - 1 THEN 1 ELSE 0 END), 0) FROM "
                                 "(SELECT id, row_number() OVER () AS rn FROM read_parquet(" +
                                 literal(path) + "))");
        EXPECT_EQ(*count.rows[0][0], std::to_string(c.rows));
        EXPECT_EQ(*count.rows[0][1], std::to_string(c.rows)) << "rows keep their order";
    }
}

TEST_F(ParquetWriterTest, WideRowsKeepTheExactLengthAndOtherLengthsAreRefused) {
    struct wide_case {
        std::string name;
        std::uint64_t group;
        std::size_t text_bytes;
        std::int64_t rows;
        std::vector<std::string> groups;
    };
    // The first case puts 8192 texts of 4096 bytes, 32 MiB, into one row group, so a limit on
    // bytes would show as an earlier split. In the second, 9000 rows are 2 * 4096 + 808, hence a
    // short third group.
    const std::vector<wide_case> cases = {
        {"wide", 8192, 4096, 8193, {"8192", "1"}},
        {"twice", 4096, 8, 9000, {"4096", "4096", "808"}},
    };
    for (const auto& c : cases) {
        const fs::path path = dir_ / (c.name + ".parquet");
        writer_properties_t properties;
        properties.row_group_length = c.group;
        auto opened = table_writer_t::open(path, {{"s", column_type_t::utf8}}, properties);
        ASSERT_TRUE(opened.is_ok());
        auto writer = opened.take();
        const std::string text(c.text_bytes, 'x');
        for (std::int64_t i = 0; i < c.rows; ++i) {
            ASSERT_TRUE(writer->append_utf8(text).is_ok());
            ASSERT_TRUE(writer->end_row().is_ok());
        }
        ASSERT_TRUE(writer->close().is_ok());
        EXPECT_EQ(row_groups(path), c.groups) << c.name;
    }
    // Lengths DuckDB cannot keep exactly are refused.
    for (const std::uint64_t length : {0ULL, 1ULL, 100ULL, 3000ULL}) {
        // None of these lengths is a positive multiple of 2048; 3000, for one, lies between 2048
        // and 4096. The refusal has to come from open itself, before a row is given.
        writer_properties_t properties;
        properties.row_group_length = length;
        const auto refused = table_writer_t::open(dir_ / "refused.parquet", {{"s", column_type_t::utf8}}, properties);
        EXPECT_EQ(refused.status().text(), "Invalid Input Error: the row-group length must be a positive multiple of "
                                           "2048, not " + std::to_string(length));
    }
    // Ties the 2048 written out in the message above to the granularity the module reports, so
    // that the two cannot drift apart unnoticed.
    EXPECT_EQ(row_group_granularity(), 2048U);
}

TEST_F(ParquetWriterTest, EveryColumnTypeRoundTripsWithItsParquetType) {
    // None of the directories a, b and c exists yet, so the open has to create the whole chain of
    // parents.
    const fs::path path = dir_ / "a" / "b" / "c" / "types.parquet";
    auto opened = table_writer_t::open(path, {{"i32", column_type_t::int32},
                                              {"i64", column_type_t::int64},
                                              {"u32", column_type_t::uint32},
                                              {"u64", column_type_t::uint64},
                                              {"f64", column_type_t::float64},
                                              {"b", column_type_t::boolean},
                                              {"s", column_type_t::utf8},
                                              {"l", column_type_t::uint32_list},
                                              {"ts", column_type_t::timestamp_us_utc}});
    ASSERT_TRUE(opened.is_ok()) << opened.status().text();
    auto writer = opened.take();
    // 4294967295 is the largest 32-bit unsigned value. Stored as a signed number of the same width
    // it would read back as -1, so it shows whether the list elements keep their unsigned type.
    const std::vector<std::uint32_t> list = {1, 4294967295U};
    ASSERT_TRUE(writer->append_int32(-5).is_ok());
    // This value lies outside the 32-bit range, so a column narrowed to int32 on the way could not
    // return it.
    ASSERT_TRUE(writer->append_int64(-9000000000).is_ok());
    ASSERT_TRUE(writer->append_uint32(4294967295U).is_ok());
    ASSERT_TRUE(writer->append_uint64(18446744073709551615ULL).is_ok());
    ASSERT_TRUE(writer->append_double(2.5).is_ok());
    ASSERT_TRUE(writer->append_bool(true).is_ok());
    // The length is given because the text contains a zero byte: built from the bare literal, the
    // view would end after the three characters before it. The query below expects length 5, so
    // the zero byte and the character behind it must survive.
    ASSERT_TRUE(writer->append_utf8(std::string_view("a'b\0c", 5)).is_ok());
    ASSERT_TRUE(writer->append_uint32_list(list).is_ok());
    // One second and one microsecond: the last digit would be lost if the time were stored in
    // milliseconds.
    ASSERT_TRUE(writer->append_timestamp_us(1000001).is_ok());
    ASSERT_TRUE(writer->end_row().is_ok());
    // One null for each of the nine columns. The column specs above give no nullable flag, and a
    // column without one takes nulls.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(writer->append_null().is_ok());
    }
    ASSERT_TRUE(writer->end_row().is_ok());
    // An empty list stays a list, not a null.
    ASSERT_TRUE(writer->append_int32(0).is_ok());
    // Appends go to the columns in order, so six nulls fill i64 through s and the next value lands
    // in the list column.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(writer->append_null().is_ok());
    }
    ASSERT_TRUE(writer->append_uint32_list({}).is_ok());
    ASSERT_TRUE(writer->append_null().is_ok());
    ASSERT_TRUE(writer->end_row().is_ok());
    ASSERT_TRUE(writer->close().is_ok());

    // typeof reports the type DuckDB derives from the file, which shows that u64 is still unsigned
    // and that ts carries a time zone. The length of s and of l are asked for as numbers, at
    // positions 6 and 11 of the result.
    const auto rows = query("SELECT i32, i64, u32, u64, f64, b, length(s), l, epoch_us(ts), typeof(u64), typeof(ts), "
                            "len(l) FROM read_parquet(" + literal(path) + ")");
    ASSERT_EQ(rows.rows.size(), 3U);
    EXPECT_EQ(rows.rows[0], (std::vector<std::optional<std::string>>{
                                "-5", "-9000000000", "4294967295", "18446744073709551615", "2.5", "true", "5",
                                "[1, 4294967295]", "1000001", "UBIGINT", "TIMESTAMP WITH TIME ZONE", "2"}));
    // Row 1 is the row of nulls. Its list, column 7, has no value, while the list of row 2 has a
    // length of 0, so a null list and an empty one stay apart.
    EXPECT_FALSE(rows.rows[1][0].has_value());
    EXPECT_FALSE(rows.rows[1][7].has_value());
    EXPECT_EQ(rows.rows[2][11], "0");

    // parquet_schema gives one row per node of the schema. The values of a list sit in a child
    // node named element, so that name stands for the type of the list's numbers. In each row the
    // cells are name, type, converted type and logical type, at 0 to 3.
    const auto schema = query("SELECT name, type, converted_type, logical_type FROM parquet_schema(" + literal(path) +
                              ") WHERE name IN ('u32', 'u64', 'ts', 'element')");
    std::map<std::string, std::vector<std::optional<std::string>>> by_name;
    for (const auto& row : schema.rows) {
        by_name[*row[0]] = row;
    }
    EXPECT_EQ(by_name["u32"][2], "UINT_32");
    EXPECT_EQ(by_name["u64"][2], "UINT_64");
    EXPECT_EQ(by_name["element"][2], "UINT_32");
    EXPECT_EQ(by_name["ts"][1], "INT64");
    // The logical type can be null, so value_or gives the search a string in either case and a
    // missing type fails the check instead of the access.
    EXPECT_NE(by_name["ts"][3].value_or("").find("isAdjustedToUTC=1"), std::string::npos)
        << by_name["ts"][3].value_or("");
}

TEST_F(ParquetWriterTest, CompressionAndKeyValueMetadataAreAsAsked) {
    for (const auto& [compression, name] : std::vector<std::pair<compression_t, std::string>>{
             {compression_t::none, "UNCOMPRESSED"}, {compression_t::zstd, "ZSTD"}, {compression_t::snappy, "SNAPPY"}}) {
        const fs::path path = dir_ / (name + ".parquet");
        writer_properties_t properties;
        properties.compression = compression;
        // The keys are in neither alphabetical nor reverse order, so reading them back as zeta,
        // alpha, mid shows that the entries keep the order given. The quote in "it's" would end an
        // SQL string if it were passed on without being doubled.
        properties.key_value_metadata = {{"zeta", "1"}, {"alpha", "it's"}, {"mid", ""}};
        auto writer = open_ids(path, properties);
        write_ids(*writer, 10);
        ASSERT_TRUE(writer->close().is_ok());
        // DISTINCT runs over every column chunk of the file, so a single row means that they all
        // share one codec.
        const auto codec = query("SELECT DISTINCT compression FROM parquet_metadata(" + literal(path) + ")");
        ASSERT_EQ(codec.rows.size(), 1U);
        EXPECT_EQ(codec.rows[0][0], name);
        // Keys and values are stored as bytes, and decode turns them into text that can be
        // compared.
        const auto kv = query("SELECT decode(key), decode(value) FROM parquet_kv_metadata(" + literal(path) + ")");
        ASSERT_EQ(kv.rows.size(), 3U) << name;
        EXPECT_EQ(kv.rows[0][0], "zeta");
        EXPECT_EQ(kv.rows[1][0], "alpha");
        EXPECT_EQ(kv.rows[1][1], "it's");
        EXPECT_EQ(kv.rows[2][0], "mid");
    }
}

TEST_F(ParquetWriterTest, AnExistingFileIsReplacedAtCloseAndTheFileIsPublic) {
    const fs::path path = dir_ / "replace.parquet";
    // The stream is a temporary object and closes at the end of the statement, so the old contents
    // are on disk before the writer opens.
    std::ofstream(path) << "old contents";
    auto writer = open_ids(path);
    write_ids(*writer, 2);
    // Until close the old file stays as it was, and the data sits in a
    // private temporary file.
    EXPECT_EQ(entries().size(), 2U);
    // The directory holds two entries at this point, so the one that is not the final name is the
    // writer's temporary file. It lies in the same directory as the file it will replace.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path() != path) {
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600U);
            // The temporary name carries the process id of its writer, and TempNameWriter reads it
            // back for a given final name. The clean-up of files left by killed writers depends on
            // this, so the id must be that of the running process.
            EXPECT_EQ(lumetra::util::TempNameWriter(entry.path().filename().string(), "replace.parquet"), ::getpid())
                << entry.path();
        }
    }
    ASSERT_TRUE(writer->close().is_ok());
    EXPECT_EQ(entries(), std::vector<std::string>{"replace.parquet"});
    EXPECT_EQ(*query("SELECT count(*) FROM read_parquet(" + literal(path) + ")").rows[0][0], "2");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode goes from 0600 while the table is being written to 0644 under the final name, so
    // other users can read the file once it is complete.
    EXPECT_EQ(st.st_mode & 0777, 0644U);
    EXPECT_TRUE(writer->close().is_ok()) << "a second close does nothing";
}

TEST_F(ParquetWriterTest, NullInANonNullableColumnIsRefusedAndNothingIsWritten) {
    const fs::path path = dir_ / "nulls.parquet";
    auto writer = open_ids(path);
    write_ids(*writer, 1);
    // One good row has been written before this, so the refusal also has to undo a table that was
    // already under way.
    const status_t refused = writer->append_null();
    EXPECT_EQ(refused.text(), "null value for non-nullable column id");
    // The first failure stays with the writer: close reports the same text again instead of
    // publishing the rows that came before, and the temporary file goes as well.
    EXPECT_EQ(writer->close().text(), refused.text());
    EXPECT_TRUE(entries().empty());
}

TEST_F(ParquetWriterTest, WrongValueTypesAndShortRowsAreRefused) {
    // Two writers are used because a refused call fails its writer for good; a second mistake on
    // the same one could not show its own message.
    auto writer = open_ids(dir_ / "typed.parquet");
    EXPECT_EQ(writer->append_uint32(1).text(), "Invalid Input Error: column id takes int64, not uint32");
    auto second = open_ids(dir_ / "short.parquet");
    EXPECT_EQ(second->end_row().text(), "Invalid Input Error: the row has 0 of its 1 values");
}

TEST_F(ParquetWriterTest, OpenFailuresAreStatuses) {
    // "file" is a regular file, and the open below names it as the parent directory, so creating
    // that directory has to fail.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_NE(table_writer_t::open(dir_ / "file" / "t.parquet", {{"id", column_type_t::int64}})
                  .status()
                  .text()
                  .find("cannot create directory"),
              std::string::npos);
    // A single path component may hold NAME_MAX bytes, so one more makes the system refuse the
    // name. The text looked for is the system's own wording of that error.
    const std::string long_name(NAME_MAX + 1, 'n');
    const auto too_long = table_writer_t::open(dir_ / long_name, {{"id", column_type_t::int64}});
    ASSERT_FALSE(too_long.is_ok());
    EXPECT_NE(too_long.status().text().find("File name too long"), std::string::npos) << too_long.status().text();
    EXPECT_FALSE(table_writer_t::open(dir_ / "none.parquet", {}).is_ok());
    // Each of the failed opens has to clean up after itself: the file made at the start is all
    // that remains.
    EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(ParquetWriterTest, AWriterDestroyedUnclosedLeavesNothing) {
    {
        // The inner scope ends the writer's life before the directory is looked at, without a
        // close.
        auto writer = open_ids(dir_ / "dropped.parquet");
        write_ids(*writer, 5);
    }
    EXPECT_TRUE(entries().empty());
}

// What killed writers of a file left beside it goes with the next writer of
// that file: a temporary file of a writer that no longer runs, and one of
// the older names that no writer holds locked. A running writer's file, a
// file of another name and a link stay.
TEST_F(ParquetWriterTest, TemporaryFilesOfAKilledWriterAreRemovedByTheNextWriterOfThatFile) {
    const fs::path path = dir_ / "t.parquet";
    // A child that exits at once supplies a process id that no longer belongs to a running
    // process.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        ::_exit(0);
    }
    // Until it is waited for, a child that has exited still keeps its entry in the process table,
    // and its id would count as existing.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // The names differ in two points, the file they belong to and the process that made them. Only
    // `killed` is a regular file with both the same final name and a dead writer. `running` uses
    // the parent of this process, a live process other than the test itself.
    const std::string killed = lumetra::util::TempNameFor("t.parquet", dead, 1);
    const std::string running = lumetra::util::TempNameFor("t.parquet", ::getppid(), 2);
    const std::string other = lumetra::util::TempNameFor("other.parquet", dead, 3);
    const std::string link = lumetra::util::TempNameFor("t.parquet", dead, 4);
    for (const std::string& name : {killed, running, other}) {
        std::ofstream(dir_ / name) << "left by a run";
    }
    std::ofstream(dir_ / "outside") << "keep";
    // This name too belongs to t.parquet and a dead process, but it is a link. Both the link and
    // the contents of the file it points to are checked at the end.
    fs::create_symlink(dir_ / "outside", dir_ / link);
    // A name of this form holds no process id, so whether its writer still runs is told by the
    // lock on the file; here no one holds one.
    std::ofstream(dir_ / ".t.parquet.tmp-AbC123") << "left by a killed run of an older writer";
    std::ofstream(dir_ / ".other.parquet.tmp-AbC123") << "another file's";
    // A live writer's temporary file stays.
    auto live = open_ids(path);
    auto writer = open_ids(path);
    // Five entries stay: the running writer's file, the two of the other table, the link and the
    // file it points to. The two open writers add one each. The file of the dead process and the
    // one with the older name are gone.
    EXPECT_EQ(entries().size(), 7U);  // what stays, and the two writers' files
    // Dropping the first writer unclosed removes its temporary file, so the final list holds the
    // table of the second writer and nothing of the first.
    live.reset();
    write_ids(*writer, 1);
    ASSERT_TRUE(writer->close().is_ok());
    std::vector<std::string> want = {".other.parquet.tmp-AbC123", other, running, link, "outside", "t.parquet"};
    // entries() returns sorted names, and where the temporary names fall depends on process ids
    // known only at run time, so the expected list is sorted as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(), want);
    EXPECT_EQ(read_file(dir_ / "outside"), "keep");
}

// A link planted at the final name is replaced by the table, never written
// through: the file it names stays as it was.
TEST_F(ParquetWriterTest, ALinkAtTheFinalNameIsReplacedNotFollowed) {
    const fs::path path = dir_ / "linked.parquet";
    std::ofstream(dir_ / "outside") << "keep";
    fs::create_symlink(dir_ / "outside", path);
    auto writer = open_ids(path);
    write_ids(*writer, 3);
    ASSERT_TRUE(writer->close().is_ok());
    // is_symlink looks at the entry itself without following it, so this tells a regular file from
    // a link that merely leads to one.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(*query("SELECT count(*) FROM read_parquet(" + literal(path) + ")").rows[0][0], "3");
    EXPECT_EQ(read_file(dir_ / "outside"), "keep");
    EXPECT_EQ(entries(), (std::vector<std::string>{"linked.parquet", "outside"}));
}

TEST_F(ParquetWriterTest, WritersOnSeveralThreadsKeepTheirOwnRowGroups) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, because the loop changes it while the threads started earlier
        // still run. Each thread has a writer and a file of its own, and they share no object of
        // the test but dir_, which they only read.
        threads.emplace_back([this, t] {
            auto writer = open_ids(dir_ / ("w" + std::to_string(t) + ".parquet"));
            write_ids(*writer, 8193);
            EXPECT_TRUE(writer->close().is_ok());
        });
    }
    // All threads are joined before the files are read, and before the test object they hold
    // through `this` can go away.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(row_groups(dir_ / ("w" + std::to_string(t) + ".parquet")), (std::vector<std::string>{"8192", "1"}));
    }
}

TEST_F(ParquetWriterTest, AFileSizeLimitFailsTheCloseAndLeavesNoFile) {
    const fs::path path = dir_ / "big.parquet";
    // The limit on the file size holds for a whole process and cannot be raised again without
    // privileges, so it is set in a child and the test process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The writer opens before the limit is set, so the failure is bound to come from writing
        // rows and not from opening. With SIGXFSZ ignored, a write past the limit returns an error
        // instead of ending the process.
        auto opened = table_writer_t::open(path, {{"s", column_type_t::utf8}});
        if (!opened.is_ok()) {
            ::_exit(3);
        }
        auto writer = opened.take();
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The file outgrows the limit at its first row group, while rows
        // still come: they are taken all the same, and close fails.
        for (int i = 0; i < 20000; ++i) {
            // The append, the end of the row and the flush all have to succeed even after the file
            // could not grow. The failure is kept inside the writer until close.
            if (!writer->append_utf8("row " + std::to_string(i * 7919)).is_ok() || !writer->end_row().is_ok() ||
                !writer->flush().is_ok()) {
                ::_exit(4);
            }
        }
        // The exit code carries the verdict to the parent: 0 for the expected failure, 1 if close
        // succeeded, 2 if it failed with another text, 3 if the open failed and 4 if a row was
        // refused. _exit runs no destructors, so the child does not remove the directory of the
        // fixture it shares with the parent.
        const status_t closed = writer->close();
        ::_exit(closed.is_ok() ? 1 : (closed.text().find("File too large") == std::string::npos ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked before the exit code is read, because WEXITSTATUS has a meaning only for a child
    // that ended by itself and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The writer's destructor did not run in the child, so an empty directory shows that the
    // failed close removed the temporary file itself.
    EXPECT_TRUE(entries().empty());
}

// The file of a table is the file DuckDB's own COPY writes of that table
// held in a DuckDB table (which is how tables were written before rows
// streamed): the same bytes, whatever the row groups, codec, flushes and
// sorting.
class ReferenceCopyTest : public ParquetWriterTest {
protected:
    /// The rows of the reference table as SQL over i = 0 .. rows - 1; the
    /// writer gets the same values in `write_rows`.
    static constexpr const char* reference_select =
        "SELECT (-i)::INTEGER AS i32, i::BIGINT AS id, (i * i)::UBIGINT AS u64, (i * 3)::UINTEGER AS u32, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.5 END::DOUBLE AS score, i % 2 = 1 AS flag, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE 'name ' || (i % 100)::VARCHAR || "
        "CASE WHEN i % 13 = 0 THEN repeat('x', 20) ELSE '' END END AS name, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE list_transform(range(i % 4), x -> i::UINTEGER) END AS list, "
        "make_timestamptz(i * 1000) AS ts, ((i * 7919) % 10)::BIGINT AS bucket, i::BIGINT AS ordinal";

    // Names, types and order follow reference_select, and write_rows appends in this same order; a
    // change to one has to be made in all three. The columns marked false have no null in the
    // SELECT. ordinal comes last and serves sorting, and the tests leave it out of the file.
    static std::vector<column_spec_t> columns() {
        return {{"i32", column_type_t::int32, false},    {"id", column_type_t::int64, false},
                {"u64", column_type_t::uint64, false},   {"u32", column_type_t::uint32, false},
                {"score", column_type_t::float64},       {"flag", column_type_t::boolean, false},
                {"name", column_type_t::utf8},           {"list", column_type_t::uint32_list},
                {"ts", column_type_t::timestamp_us_utc}, {"bucket", column_type_t::int64, false},
                {"ordinal", column_type_t::int64, false}};
    }

    // Computes in C++ the values that reference_select computes in SQL. Row 13, for example, has
    // i32 -13, u64 169, u32 39, score 6.5, flag true, the name "name 13" followed by twenty x, the
    // list [13] and bucket 7.
    static void write_rows(table_writer_t& writer, std::int64_t rows, std::int64_t flush_every) {
        for (std::int64_t i = 0; i < rows; ++i) {
            ASSERT_TRUE(writer.append_int32(static_cast<std::int32_t>(-i)).is_ok());
            ASSERT_TRUE(writer.append_int64(i).is_ok());
            ASSERT_TRUE(writer.append_uint64(static_cast<std::uint64_t>(i * i)).is_ok());
            ASSERT_TRUE(writer.append_uint32(static_cast<std::uint32_t>(i * 3)).is_ok());
            ASSERT_TRUE((i % 3 == 0 ? writer.append_null() : writer.append_double(static_cast<double>(i) * 0.5)).is_ok());
            ASSERT_TRUE(writer.append_bool(i % 2 == 1).is_ok());
            const std::string name = "name " + std::to_string(i % 100) + (i % 13 == 0 ? std::string(20, 'x') : "");
            ASSERT_TRUE((i % 7 == 0 ? writer.append_null() : writer.append_utf8(name)).is_ok());
            // i % 4 copies of i: row 3 has [3, 3, 3] and row 4 an empty list, which is a value and
            // not a null. Rows divisible by 5 append a null instead, and the list built here goes
            // unused.
            const std::vector<std::uint32_t> list(static_cast<std::size_t>(i % 4), static_cast<std::uint32_t>(i));
            ASSERT_TRUE((i % 5 == 0 ? writer.append_null() : writer.append_uint32_list(list)).is_ok());
            ASSERT_TRUE(writer.append_timestamp_us(i * 1000).is_ok());
            // The last digit of i * 7919 runs 0, 9, 8, 7 and so on, so the buckets come unsorted
            // and each of the ten repeats every ten rows. The ordinal appended next is unique and
            // settles the order within a bucket.
            ASSERT_TRUE(writer.append_int64((i * 7919) % 10).is_ok());
            ASSERT_TRUE(writer.append_int64(i).is_ok());
            ASSERT_TRUE(writer.end_row().is_ok());
            // A flush_every of 0 means no flush, and the test before the modulo also prevents a
            // division by zero. With 1000, the flushes come after 1000, 2000, 3000 rows and so on,
            // wherever the row-group boundary is.
            if (flush_every > 0 && (i + 1) % flush_every == 0) {
                ASSERT_TRUE(writer.flush().is_ok());
            }
        }
    }

    /// Runs `sql` in a DuckDB instance of its own, set up as the writer's
    /// (one thread, insertion order kept).
    static void run_with_writers_settings(const std::string& sql) {
        duckdb_database database = nullptr;
        duckdb_config config = nullptr;
        ASSERT_EQ(duckdb_create_config(&config), DuckDBSuccess);
        // One thread and kept insertion order make the file repeatable: with several threads, or
        // with the order given up, the rows could reach the row groups in another arrangement and
        // the comparison of bytes would mean nothing.
        duckdb_set_config(config, "threads", "1");
        duckdb_set_config(config, "preserve_insertion_order", "true");
        char* error = nullptr;
        // The null path opens a database in memory. The config can be destroyed right after, since
        // the open is done with it; `error` is filled when the open fails and goes into the
        // message.
        ASSERT_EQ(duckdb_open_ext(nullptr, &database, config, &error), DuckDBSuccess) << (error ? error : "");
        duckdb_destroy_config(&config);
        duckdb_connection connection = nullptr;
        ASSERT_EQ(duckdb_connect(database, &connection), DuckDBSuccess);
        duckdb_result result;
        // The string may hold several statements, as the CREATE and COPY pairs of the callers do;
        // they run one after the other on this connection, which a temporary table needs in order
        // to be seen by the COPY.
        const bool ok = duckdb_query(connection, sql.c_str(), &result) == DuckDBSuccess;
        // The error text belongs to the result, so it has to be read before the result is
        // destroyed. A failed query leaves a result that needs destroying too.
        EXPECT_TRUE(ok) << duckdb_result_error(&result);
        duckdb_destroy_result(&result);
        // Result, connection and database are released in the reverse of the order in which they
        // were made.
        duckdb_disconnect(&connection);
        duckdb_close(&database);
    }

    /// Writes the reference file of `rows` rows, sorted by `order`.
    static void write_reference(const fs::path& path, std::int64_t rows, const std::string& order,
                                const std::string& options) {
        // The columns of the file, without ordinal. That one stays in the reference table, where
        // an ORDER BY can use it although it is not selected.
        const std::string written = "i32, id, u64, u32, score, flag, name, list, ts, bucket";
        // The table is built in the order of i, so an unsorted COPY gives the rows in the order
        // write_rows appends them. `order` is empty or a clause with its own leading space, and
        // `options` is the rest of the COPY option list.
        const std::string sql = std::string("CREATE TEMP TABLE reference AS ") + reference_select + " FROM range(" +
                                std::to_string(rows) + ") r(i) ORDER BY i; COPY (SELECT " + written +
                                " FROM reference" + order + ") TO " + literal(path) +
                                " (FORMAT parquet, USE_TMP_FILE false, " + options + ")";
        run_with_writers_settings(sql);
    }

    // The raw bytes of a file. One that cannot be opened gives an empty string, so a caller that
    // also checks for non-empty bytes rules out that two missing files count as equal.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(ReferenceCopyTest, FilesAreByteForByteDuckDBsCopyOfTheSameTable) {
    struct copy_case {
        std::string name;
        std::int64_t rows;
        std::uint64_t group;
        compression_t compression;
        std::string codec;
        std::int64_t flush_every;
        bool sorted;
        std::vector<std::string> groups;
    };
    // The expected groups follow from the row counts: 20000 is 2 * 8192 + 3616 and 10000 is 2 *
    // 4096 + 1808. The flushes every 1000 or 700 rows fall inside the groups and must not end
    // them. The case without rows has no groups but still has to match the reference file.
    const std::vector<copy_case> cases = {
        {"streamed", 20000, 8192, compression_t::zstd, "zstd", 0, false, {"8192", "8192", "3616"}},
        {"flushed", 10000, 4096, compression_t::snappy, "snappy", 1000, false, {"4096", "4096", "1808"}},
        {"one-vector", 2048, 2048, compression_t::none, "uncompressed", 0, false, {"2048"}},
        {"small", 5, 8192, compression_t::none, "uncompressed", 0, false, {"5"}},
        {"empty", 0, 8192, compression_t::zstd, "zstd", 0, false, {}},
        {"sorted", 20000, 8192, compression_t::zstd, "zstd", 700, true, {"8192", "8192", "3616"}},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        writer_properties_t properties;
        properties.row_group_length = c.group;
        properties.compression = c.compression;
        properties.key_value_metadata = {{"zeta", "it's"}, {"ARROW:schema", "/////schema"}};
        // Rows are still given with an ordinal, as columns() has it, but the file must not contain
        // it, just as the column list of the reference SELECT leaves it out.
        properties.unwritten_columns = {"ordinal"};
        if (c.sorted) {
            // bucket has only ten values, so most rows tie on it. With the unique ordinal as
            // second key one order is possible, and the two files can be compared byte for byte.
            properties.order_by = {"bucket", "ordinal"};
        }
        const fs::path ours = dir_ / (c.name + ".parquet");
        auto opened = table_writer_t::open(ours, columns(), properties);
        ASSERT_TRUE(opened.is_ok()) << opened.status().text();
        write_rows(*opened.value(), c.rows, c.flush_every);
        ASSERT_TRUE(opened.value()->close().is_ok());

        const fs::path theirs = dir_ / (c.name + ".reference.parquet");
        // The options restate the writer's properties in SQL. The quote in the metadata value is
        // doubled there, and the entries stand in the same order, because the order in the file is
        // part of the bytes compared.
        write_reference(theirs, c.rows, c.sorted ? " ORDER BY bucket ASC, ordinal ASC" : "",
                        "ROW_GROUP_SIZE " + std::to_string(c.group) + ", COMPRESSION " + c.codec +
                            ", KV_METADATA {'zeta': 'it''s', 'ARROW:schema': '/////schema'}");
        EXPECT_EQ(row_groups(ours), c.groups);
        const std::string our_bytes = contents(ours);
        EXPECT_FALSE(our_bytes.empty());
        // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both files in full on a
        // mismatch.
        EXPECT_TRUE(our_bytes == contents(theirs)) << "the files differ";
    }
}

// The rows of a table written in place, or texts long and short, against
// DuckDB's own COPY of the same table.
class InPlaceReferenceTest : public ReferenceCopyTest {
protected:
    /// Writes `select` over i = 0 .. rows - 1 to `path` with a DuckDB of its
    /// own, as the writer's COPY does.
    static void write_select(const fs::path& path, const std::string& select, std::int64_t rows,
                             std::uint64_t group) {
        // COPY takes the whole table, so `select` must name exactly the columns the writer puts in
        // its file, in the same order. The file is uncompressed, and the writers compared with it
        // leave their compression at the default.
        const std::string sql = "CREATE TEMP TABLE reference AS " + select + " FROM range(" + std::to_string(rows) +
                                ") r(i) ORDER BY i; COPY reference TO " + literal(path) +
                                " (FORMAT parquet, USE_TMP_FILE false, ROW_GROUP_SIZE " + std::to_string(group) +
                                ", COMPRESSION uncompressed)";
        run_with_writers_settings(sql);
    }

    static constexpr const char* fixed_select =
        "SELECT (-i)::INTEGER AS i32, i::BIGINT AS id, (i * i)::UBIGINT AS u64, (i * 3 % 17)::UINTEGER AS u32, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.5 END::DOUBLE AS score, i % 2 = 1 AS flag, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE make_timestamptz(i * 1000) END AS ts";

    // Column numbers count from 0 in this order and are used as plain numbers elsewhere:
    // put_fixed_rows and the rows' source address score as 4 and ts as 6. Those two are the
    // nullable ones.
    static std::vector<column_spec_t> fixed_columns() {
        return {{"i32", column_type_t::int32, false}, {"id", column_type_t::int64, false},
                {"u64", column_type_t::uint64, false}, {"u32", column_type_t::uint32, false},
                {"score", column_type_t::float64},     {"flag", column_type_t::boolean, false},
                {"ts", column_type_t::timestamp_us_utc}};
    }

    // Gives row i by append with the same values put_fixed_rows writes in place, so a test can
    // switch between the two within one table. Row 10 has u64 100, u32 13 from 30 % 17, score 5.0
    // and a null ts, as 10 is divisible by 5.
    static void append_fixed_row(table_writer_t& writer, std::int64_t i) {
        ASSERT_TRUE(writer.append_int32(static_cast<std::int32_t>(-i)).is_ok());
        ASSERT_TRUE(writer.append_int64(i).is_ok());
        ASSERT_TRUE(writer.append_uint64(static_cast<std::uint64_t>(i * i)).is_ok());
        ASSERT_TRUE(writer.append_uint32(static_cast<std::uint32_t>(i * 3 % 17)).is_ok());
        ASSERT_TRUE((i % 3 == 0 ? writer.append_null() : writer.append_double(static_cast<double>(i) * 0.5)).is_ok());
        ASSERT_TRUE(writer.append_bool(i % 2 == 1).is_ok());
        ASSERT_TRUE((i % 5 == 0 ? writer.append_null() : writer.append_timestamp_us(i * 1000)).is_ok());
        ASSERT_TRUE(writer.end_row().is_ok());
    }

    template <typename T>
    static T* values(table_writer_t& writer, std::size_t column, column_type_t type) {
        // The writer checks `type` against the column and returns an untyped pointer; it cannot
        // see T. The caller has to choose T to fit, such as int64_t for a timestamp column,
        // because the cast below is unchecked.
        auto got = writer.values_in_place(column, type);
        EXPECT_TRUE(got.is_ok()) << got.status().text();
        return got.is_ok() ? static_cast<T*>(got.value()) : nullptr;
    }

    /// Rows `first` .. `first + count - 1` in place, `count` within the room.
    static void put_fixed_rows(table_writer_t& writer, std::int64_t first, std::size_t count) {
        // The arrays are asked for anew for every batch, after room_in_place. Index 0 is the first
        // free row of the current room and not the first row of the table, which is why the loop
        // counts r from 0 and derives the value from `first`.
        auto* i32 = values<std::int32_t>(writer, 0, column_type_t::int32);
        auto* id = values<std::int64_t>(writer, 1, column_type_t::int64);
        auto* u64 = values<std::uint64_t>(writer, 2, column_type_t::uint64);
        auto* u32 = values<std::uint32_t>(writer, 3, column_type_t::uint32);
        auto* score = values<double>(writer, 4, column_type_t::float64);
        auto* flag = values<bool>(writer, 5, column_type_t::boolean);
        auto* ts = values<std::int64_t>(writer, 6, column_type_t::timestamp_us_utc);
        // The loop writes through all seven pointers, so the helper stops here if one of the
        // requests was refused.
        ASSERT_TRUE(i32 && id && u64 && u32 && score && flag && ts);
        for (std::size_t r = 0; r < count; ++r) {
            const std::int64_t i = first + static_cast<std::int64_t>(r);
            i32[r] = static_cast<std::int32_t>(-i);
            id[r] = i;
            u64[r] = static_cast<std::uint64_t>(i * i);
            u32[r] = static_cast<std::uint32_t>(i * 3 % 17);
            flag[r] = i % 2 == 1;
            // A null marked and taken back leaves the value in place.
            if (i % 11 == 0) {
                // Row 11 is marked null and unmarked, then gets its score of 5.5. Row 33 is
                // marked, unmarked and marked again, since it is also divisible by 3. The third
                // argument false is what takes a mark back.
                ASSERT_TRUE(writer.null_in_place(4, r).is_ok());
                ASSERT_TRUE(writer.null_in_place(4, r, false).is_ok());
            }
            if (i % 3 == 0) {
                ASSERT_TRUE(writer.null_in_place(4, r).is_ok());
            } else {
                score[r] = static_cast<double>(i) * 0.5;
            }
            if (i % 5 == 0) {
                ASSERT_TRUE(writer.null_in_place(6, r).is_ok());
            } else {
                ts[r] = i * 1000;
            }
        }
        // The rows join the table at this call, and until then they are only values in the room.
        // The count may be smaller than the room, and the rows behind it do not count.
        ASSERT_TRUE(writer.commit_in_place(count).is_ok());
    }
};

// Row counts around the vector (2048) and the row group, rows put in whole
// rooms, in pieces that straddle vectors, and in turns with appended rows.
TEST_F(InPlaceReferenceTest, RowsWrittenInPlaceAreByteForByteDuckDBsCopy) {
    enum class fill_t { rooms, pieces, mixed };
    struct in_place_case {
        const char* name;
        fill_t fill;
        std::uint64_t group;
    };
    const in_place_case cases[] = {
        {"rooms", fill_t::rooms, 8192}, {"pieces", fill_t::pieces, 8192}, {"mixed", fill_t::mixed, 8192},
        {"small-groups", fill_t::pieces, 2048}};
    for (const in_place_case& c : cases) {
        // The counts lie just below, at and just above one vector and one row group of 8192, where
        // a boundary handled one row early or late would change the bytes. 0 skips the fill loop
        // altogether, and 20000 spans several groups.
        for (const std::int64_t rows : {0LL, 1LL, 2047LL, 2048LL, 2049LL, 8191LL, 8192LL, 8193LL, 20000LL}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(rows));
            writer_properties_t properties;
            properties.row_group_length = c.group;
            const fs::path ours = dir_ / (std::string(c.name) + "-" + std::to_string(rows) + ".parquet");
            auto opened = table_writer_t::open(ours, fixed_columns(), properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            std::size_t turn = 0;
            while (i < rows) {
                auto room = writer.room_in_place();
                ASSERT_TRUE(room.is_ok()) << room.status().text();
                // A room of 0 rows would keep the loop from advancing, so it has to stop the test
                // here.
                ASSERT_GE(room.value(), 1U);
                std::size_t count = room.value();
                if (c.fill == fill_t::pieces) {
                    // The cut to 700 rows makes the commits end in the middle of a vector: 2048 is
                    // no multiple of 700, so a vector filled this way needs pieces of different
                    // sizes.
                    count = std::min<std::size_t>(count, 700);
                } else if (c.fill == fill_t::mixed && turn++ % 2 == 1) {
                    // Every second turn of the mixed case appends up to 333 rows one by one. turn
                    // is counted only in that case, so the first turn writes in place and the
                    // second appends.
                    for (std::int64_t end = std::min<std::int64_t>(rows, i + 333); i < end; ++i) {
                        append_fixed_row(writer, i);
                    }
                    // The appended rows have used up part of the room asked for above, so the loop
                    // goes back and asks again rather than use the old count.
                    continue;
                }
                // The last batch is cut to the rows that are left, or the table would come out
                // longer than the reference.
                count = std::min<std::size_t>(count, static_cast<std::size_t>(rows - i));
                put_fixed_rows(writer, i, count);
                i += static_cast<std::int64_t>(count);
            }
            // rows() counts rows given by append and by commit alike, and is read here before
            // close.
            EXPECT_EQ(writer.rows(), static_cast<std::uint64_t>(rows));
            ASSERT_TRUE(writer.close().is_ok());
            const fs::path theirs = dir_ / "reference.parquet";
            write_select(theirs, fixed_select, rows, c.group);
            const std::string our_bytes = contents(ours);
            EXPECT_FALSE(our_bytes.empty());
            EXPECT_TRUE(our_bytes == contents(theirs)) << "the files differ";
            fs::remove(ours);
        }
    }
}

// Rows a source fills straight into the COPY's vectors, around the vector
// (2048) and the row group: DuckDB's copy of the same table, and the writer
// closed.
TEST_F(InPlaceReferenceTest, RowsFromASourceAreByteForByteDuckDBsCopy) {
    // This table has no nulls although score and ts may take them: a source receives the value
    // arrays and a row count, and no means to mark a null. So fixed_select does not fit, and the
    // values are otherwise the same.
    const std::string select =
        "SELECT (-i)::INTEGER AS i32, i::BIGINT AS id, (i * i)::UBIGINT AS u64, (i * 3 % 17)::UINTEGER AS u32, "
        "(i * 0.5)::DOUBLE AS score, i % 2 = 1 AS flag, make_timestamptz(i * 1000) AS ts";
    for (const std::uint64_t group : {8192ULL, 2048ULL}) {
        for (const std::int64_t rows : {0LL, 1LL, 2047LL, 2048LL, 2049LL, 8192LL, 8193LL, 20000LL}) {
            SCOPED_TRACE(std::to_string(group) + " " + std::to_string(rows));
            writer_properties_t properties;
            properties.row_group_length = group;
            const fs::path ours = dir_ / ("source-" + std::to_string(rows) + ".parquet");
            auto opened = table_writer_t::open(ours, fixed_columns(), properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            // Records the room of each call. The expected number of calls is rows / 2048 + 1: 2049
            // rows take two calls, of 2048 and 1 rows, and 2048 rows also take two, the second
            // returning 0. A call that returns fewer rows than its room ends the table.
            std::vector<std::size_t> asked;
            // close_with_rows asks for all the rows and closes the writer in one step. Each call
            // gets one array per column, in column order, and the number of rows they have room
            // for; the return value is how many were filled.
            const status_t closed = writer.close_with_rows([&](void* const* values, std::size_t room) {
                asked.push_back(room);
                const std::size_t count = std::min<std::size_t>(room, static_cast<std::size_t>(rows - i));
                // i is captured by reference and moves on together with r, so the next call
                // continues where this one ended. The arrays are filled from index 0 in every
                // call.
                for (std::size_t r = 0; r < count; ++r, ++i) {
                    static_cast<std::int32_t*>(values[0])[r] = static_cast<std::int32_t>(-i);
                    static_cast<std::int64_t*>(values[1])[r] = i;
                    static_cast<std::uint64_t*>(values[2])[r] = static_cast<std::uint64_t>(i * i);
                    static_cast<std::uint32_t*>(values[3])[r] = static_cast<std::uint32_t>(i * 3 % 17);
                    static_cast<double*>(values[4])[r] = static_cast<double>(i) * 0.5;
                    static_cast<bool*>(values[5])[r] = i % 2 == 1;
                    static_cast<std::int64_t*>(values[6])[r] = i * 1000;
                }
                return count;
            });
            ASSERT_TRUE(closed.is_ok()) << closed.text();
            // A vector of rows at a time, and none asked after the short one.
            EXPECT_EQ(asked, std::vector<std::size_t>(static_cast<std::size_t>(rows) / 2048 + 1, 2048));
            EXPECT_EQ(writer.rows(), static_cast<std::uint64_t>(rows));
            // The writer is already closed here. Another close succeeds and changes nothing, while
            // a new value is refused.
            EXPECT_FALSE(writer.is_open());
            EXPECT_TRUE(writer.close().is_ok());
            EXPECT_FALSE(writer.append_int32(1).is_ok());
            const fs::path theirs = dir_ / "reference.parquet";
            write_select(theirs, select, rows, group);
            EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
            fs::remove(ours);
        }
    }
}

// Tables a source cannot fill, and a source that raises: the writer fails,
// and no file is left.
TEST_F(ParquetWriterTest, ASourceOfRowsTakesOnlyFixedWidthTablesWithoutRowsAndItsFailureFailsTheWriter) {
    // Returns 0 rows, which ends a table at once, so in the cases that use it the failure has to
    // come from the table or its earlier rows and not from the source.
    const auto source = [](void* const*, std::size_t) { return std::size_t{0}; };
    struct case_t {
        const char* name;
        std::vector<column_spec_t> columns;
        writer_properties_t properties;
        std::function<void(table_writer_t&)> before;
        std::function<std::size_t(void* const*, std::size_t)> fill;
        std::string failure;
    };
    writer_properties_t whole;
    whole.whole_row_groups = true;
    const std::vector<column_spec_t> ids{{"id", column_type_t::int64, false}};
    // Each case names the columns, the properties, what happens before the source is handed over,
    // the source itself, and a part of the message expected. The second case leaves a row begun
    // but not ended, and that already counts as having rows.
    const std::vector<case_t> cases{
        {"rows appended before", ids, {}, [](table_writer_t& w) { write_ids(w, 3); }, source, "has rows already"},
        {"a row begun", ids, {}, [](table_writer_t& w) { (void)w.append_int64(1); }, source, "has rows already"},
        {"a text column", {{"id", column_type_t::int64, false}, {"name", column_type_t::utf8}}, {}, {}, source,
         "column name takes utf8 values by append only"},
        {"whole row groups", ids, whole, {}, source, "a table of whole row groups takes no rows' source"},
        {"a source that raises", ids, {}, {},
         [](void* const* values, std::size_t rows) -> std::size_t {
             // A value is written before the exception, so the failure meets a vector that is
             // partly filled. The message of the exception has to reach the status text.
             static_cast<std::int64_t*>(values[0])[0] = 1;
             if (rows > 0) {
                 throw std::runtime_error("no more records");
             }
             return 0;
         },
         "the rows' source failed: no more records"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "source.parquet";
        auto opened = table_writer_t::open(path, c.columns, c.properties);
        ASSERT_TRUE(opened.is_ok()) << opened.status().text();
        table_writer_t& writer = *opened.value();
        // An empty std::function throws when called, and several cases have nothing to do
        // beforehand.
        if (c.before) {
            c.before(writer);
        }
        const status_t closed = writer.close_with_rows(c.fill);
        ASSERT_FALSE(closed.is_ok());
        // The messages are looked for as parts, since the full text can contain more than the part
        // each case names.
        EXPECT_NE(closed.text().find(c.failure), std::string::npos) << closed.text();
        EXPECT_FALSE(writer.is_open());
        // The failure stays with the writer: a later close fails too, and neither the final name
        // nor a temporary file exists.
        EXPECT_FALSE(writer.close().is_ok());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(entries().empty());
    }
}

// Texts of every length from empty to several pages, and nulls, through
// many vectors (each one filled again after DuckDB took the one before).
TEST_F(InPlaceReferenceTest, LongAndShortTextsAreByteForByteDuckDBsCopy) {
    const std::int64_t rows = 20000;
    // Lengths run below 40 bytes, and below 9000 for every hundredth row: row 1 has 37 bytes, row
    // 40 has none, row 100 has 3700 and row 200 has 7400. The letter changes with the row, so a
    // text put in the wrong place would show.
    const auto text = [](std::int64_t i) {
        return std::string(static_cast<std::size_t>(i * 37 % (i % 100 == 0 ? 9000 : 40)), static_cast<char>('a' + i % 26));
    };
    const fs::path ours = dir_ / "texts.parquet";
    auto opened = table_writer_t::open(ours, {{"id", column_type_t::int64, false}, {"text", column_type_t::utf8}});
    ASSERT_TRUE(opened.is_ok()) << opened.status().text();
    for (std::int64_t i = 0; i < rows; ++i) {
        ASSERT_TRUE(opened.value()->append_int64(i).is_ok());
        ASSERT_TRUE((i % 9 == 4 ? opened.value()->append_null() : opened.value()->append_utf8(text(i))).is_ok());
        ASSERT_TRUE(opened.value()->end_row().is_ok());
    }
    ASSERT_TRUE(opened.value()->close().is_ok());
    const fs::path theirs = dir_ / "texts.reference.parquet";
    // The SQL builds the same texts with repeat and chr, 97 being the code of 'a'. Multiplication
    // and modulo bind equally and from the left in both languages, so i * 37 % n has the same
    // meaning in each.
    write_select(theirs,
                 "SELECT i::BIGINT AS id, CASE WHEN i % 9 = 4 THEN NULL ELSE repeat(chr((97 + i % 26)::INTEGER), "
                 "(i * 37 % CASE WHEN i % 100 = 0 THEN 9000 ELSE 40 END)::BIGINT) END AS text",
                 rows, 8192);
    // Reads the file through the module's own reader too, which has to return every row.
    EXPECT_EQ(read_parquet_text(ours).value().rows.size(), static_cast<std::size_t>(rows));
    EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
}

// The refusals of the in-place rows: each one fails the writer, whose close
// then says the same and leaves no file.
TEST_F(ParquetWriterTest, InPlaceRowsRefuseWhatTheAppendsRefuse) {
    using step_t = std::function<status_t(table_writer_t&)>;
    // A case is a table, one step on a fresh writer that returns the status to check, and the
    // exact message. The earlier calls inside a step drop their statuses, so the one returned is
    // the refusal under test.
    struct refusal_case {
        const char* name;
        std::vector<column_spec_t> columns;
        step_t step;
        std::string text;
    };
    const std::vector<column_spec_t> two = {{"id", column_type_t::int64, false}, {"n", column_type_t::uint32}};
    // Static arrays can be used in the lambdas without a capture, and the spans made from them
    // stay valid. A vector of bool would not do, because it packs its values and has no array of
    // bool to point to.
    static constexpr bool nulls[] = {true, true};
    static constexpr bool text_then_null[] = {false, true};
    static constexpr bool null_then_texts[] = {true, false, false};
    const std::vector<refusal_case> cases = {
        {"wrong type", two, [](table_writer_t& w) { return w.values_in_place(0, column_type_t::uint32).status(); },
         "Invalid Input Error: column id takes int64, not uint32"},
        {"no such column", two, [](table_writer_t& w) { return w.values_in_place(2, column_type_t::int64).status(); },
         "Invalid Input Error: the table has no column 2 (it has 2)"},
        {"null in a non-nullable column", two, [](table_writer_t& w) { return w.null_in_place(0, 0); },
         "null value for non-nullable column id"},
        {"null past the room", two, [](table_writer_t& w) { return w.null_in_place(1, 2048); },
         "Invalid Input Error: no row 2048 of column 1 in the room of the table"},
        {"row in progress", two,
         [](table_writer_t& w) {
             (void)w.append_int64(1);
             // The table has two columns, so after one value the row is half done, and no room is
             // given until it is complete.
             return w.room_in_place().status();
         },
         "Invalid Input Error: the row has 1 of its 2 values"},
        {"texts as an array", {{"id", column_type_t::int64, false}, {"name", column_type_t::utf8}},
         [](table_writer_t& w) { return w.values_in_place(1, column_type_t::utf8).status(); },
         "Invalid Input Error: column name takes utf8 values by append only"},
        {"a text for a number", two, [](table_writer_t& w) { return w.text_in_place(0, "x"); },
         "Invalid Input Error: column id takes int64, not utf8"},
        {"rows committed without their texts", {{"id", column_type_t::int64, false}, {"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             (void)w.text_in_place(1, "a");
             // One text was given, but two rows are committed. A text column counts the texts it
             // has received, and a commit may not cover more rows than that.
             return w.commit_in_place(2);
         },
         "Invalid Input Error: column name has texts for 1 of the 2 rows"},
        {"a null text out of row order", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) { return w.null_in_place(0, 1); },
         "Invalid Input Error: column name takes its texts in row order: row 0 of the room next, not 1"},
        {"a text past the room", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             // Fills the room to its last row, number 2047, so the next text would be row 2048.
             for (int i = 0; i < 2048; ++i) {
                 (void)w.text_in_place(0, "a");
             }
             return w.text_in_place(0, "b");
         },
         "Invalid Input Error: no row 2048 of column 0 in the room of the table"},
        {"a text that is not UTF-8", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) { return w.text_in_place(0, "\xff"); },
         "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update"},
        {"texts together past the room", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             (void)w.text_in_place(0, "a");
             // After the single text, 2048 more would cover rows 1 to 2048, one beyond the last
             // row of the room. The message names that first row outside.
             const std::vector<std::string_view> texts(2048, "b");
             return w.texts_in_place(0, texts);
         },
         "Invalid Input Error: no row 2048 of column 0 in the room of the table"},
        {"texts together at the end of a full room", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             // Here the first call fits exactly, rows 0 to 2047, and a second call with a single
             // text is the one refused.
             const std::vector<std::string_view> texts(2048, "b");
             (void)w.texts_in_place(0, texts);
             return w.texts_in_place(0, std::vector<std::string_view>{"c"});
         },
         "Invalid Input Error: no row 2048 of column 0 in the room of the table"},
        {"texts together, one not UTF-8", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             // The third text consists of the first two bytes of a three-byte sequence. It stands
             // between plain texts, so one broken text has to fail the whole call.
             return w.texts_in_place(0, std::vector<std::string_view>{"a", "b", "\xe2\x82", "c"});
         },
         "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update"},
        {"texts together for a number", two,
         [](table_writer_t& w) { return w.texts_in_place(0, std::vector<std::string_view>{"x"}); },
         "Invalid Input Error: column id takes int64, not utf8"},
        {"a text in place during an appended row", {{"id", column_type_t::int64, false}, {"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             (void)w.append_int64(1);
             // The name would be the next value of the row begun by append. Mixing the two ways
             // within one row is refused, even though the column and its type are right.
             return w.text_in_place(1, "a");
         },
         "Invalid Input Error: the row has 1 of its 2 values"},
        {"lists", {{"list", column_type_t::uint32_list}},
         [](table_writer_t& w) { return w.null_in_place(0, 0); },
         "Invalid Input Error: column list takes list of uint32 values by append only"},
        {"more rows than room", two, [](table_writer_t& w) { return w.commit_in_place(2049); },
         "Invalid Input Error: 2049 rows do not fit the room of 2048"},
        {"nulls together in a non-nullable column", two,
         [](table_writer_t& w) { return w.nulls_in_place(0, 0, std::span<const bool>(nulls, 1)); },
         "null value for non-nullable column id"},
        {"nulls together past the room", two,
         [](table_writer_t& w) { return w.nulls_in_place(1, 2047, std::span<const bool>(nulls, 2)); },
         "Invalid Input Error: no row 2048 of column 1 in the room of the table"},
        {"nulls together of a text column out of row order", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) { return w.nulls_in_place(0, 1, std::span<const bool>(nulls, 1)); },
         "Invalid Input Error: column name takes its texts in row order: row 0 of the room next, not 1"},
        {"texts and null flags of different counts", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             // The flags have to match the texts one to one; two texts and one flag are refused as
             // a whole.
             return w.texts_in_place(0, std::vector<std::string_view>{"a", "b"}, std::span<const bool>(nulls, 1));
         },
         "Invalid Input Error: 2 texts and 1 null flags"},
        {"a null among texts of a non-nullable column", {{"name", column_type_t::utf8, false}},
         [](table_writer_t& w) {
             // The second flag is set, so the second row would be null in a column that takes
             // none. The text "b" given for it does not help.
             return w.texts_in_place(0, std::vector<std::string_view>{"a", "b"},
                                     std::span<const bool>(text_then_null, 2));
         },
         "null value for non-nullable column name"},
        {"a text among nulls that is not UTF-8", {{"name", column_type_t::utf8}},
         [](table_writer_t& w) {
             // The first text is not UTF-8 either, but its row is flagged null and its text is not
             // used. The third is unflagged, and it is the one that causes the failure.
             return w.texts_in_place(0, std::vector<std::string_view>{"\xff", "b", "\xe2\x82"},
                                     std::span<const bool>(null_then_texts, 3));
         },
         "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = table_writer_t::open(dir_ / "refused.parquet", c.columns);
        ASSERT_TRUE(opened.is_ok()) << opened.status().text();
        // The step returns the refusal; after it the writer no longer counts as open, and close
        // repeats the same text.
        EXPECT_EQ(c.step(*opened.value()).text(), c.text);
        EXPECT_FALSE(opened.value()->is_open());
        EXPECT_EQ(opened.value()->close().text(), c.text);
        EXPECT_TRUE(entries().empty());
    }
    // A writer closed with success refuses room and commits as well, even a commit of 0 rows, and
    // its message names the file.
    auto closed = open_ids(dir_ / "closed.parquet");
    ASSERT_TRUE(closed->close().is_ok());
    EXPECT_EQ(closed->room_in_place().status().text(),
              "Invalid Input Error: the writer of \"" + (dir_ / "closed.parquet").string() + "\" is closed");
    EXPECT_FALSE(closed->commit_in_place(0).is_ok());
}

// Rows reach the file while the writer is open: before close the temporary
// file holds most of the table, and DuckDB holds only the few row groups in
// flight in memory (the rows used to sit in a table of DuckDB's until close,
// which takes at least their own bytes). How many row groups are in flight
// when the memory is read depends on how far the COPY's threads got, which a
// loaded machine slows: the bound is a fraction of the rows' bytes, not of a
// row group's.
TEST_F(ParquetWriterTest, RowsReachTheFileWhileTheWriterIsOpen) {
    // The output file is created apart from the writer and shared with it, so the test can look at
    // the temporary file while rows still arrive. Closing the writer and giving the file its final
    // name are two separate steps here, close first and then publish.
    auto output = output_file_t::create(dir_ / "streamed.parquet");
    ASSERT_TRUE(output.is_ok()) << output.status().text();
    const std::shared_ptr<output_file_t> file = output.take();
    auto opened = table_writer_t::open(file, {{"id", column_type_t::int64}, {"s", column_type_t::utf8}});
    ASSERT_TRUE(opened.is_ok()) << opened.status().text();
    auto writer = opened.take();
    // 64 full row groups of the default 8192 rows, 524288 rows in all, which is why 64 groups are
    // expected at the end.
    constexpr std::int64_t rows = 64 * 8192;
    std::string text(32, 't');
    for (std::int64_t i = 0; i < rows; ++i) {
        // Changes one of the 32 letters in each row, so that neighbouring texts differ while their
        // length stays the same for the sum of bytes below.
        text[static_cast<std::size_t>(i % 32)] = static_cast<char>('A' + i % 26);
        ASSERT_TRUE(writer->append_int64(i).is_ok());
        ASSERT_TRUE(writer->append_utf8(text).is_ok());
        ASSERT_TRUE(writer->end_row().is_ok());
    }
    // Size and memory are both read before close. Afterwards the file would be complete and the
    // COPY over, and neither number would say anything about streaming.
    const auto written_before_close = fs::file_size(file->temporary_path());
    const auto memory = query("SELECT coalesce(sum(memory_usage_bytes), 0) FROM duckdb_memory()");
    ASSERT_EQ(memory.rows.size(), 1U);
    const std::uint64_t duckdb_bytes = std::stoull(*memory.rows[0][0]);
    ASSERT_TRUE(writer->close().is_ok());
    ASSERT_TRUE(file->publish().is_ok());
    const auto final_size = fs::file_size(dir_ / "streamed.parquet");
    EXPECT_GT(written_before_close, final_size / 2) << "of " << final_size << " bytes";
    // 524288 rows of 8 + 32 bytes are 20971520 bytes, so DuckDB has to stay below 5242880, a
    // quarter of them.
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(rows) * (sizeof(std::int64_t) + text.size());
    EXPECT_LT(duckdb_bytes, row_bytes / 4) << "DuckDB's memory while the writer was open";
    EXPECT_EQ(row_groups(dir_ / "streamed.parquet").size(), 64U);
}

// A writer dropped or failed with its COPY under way stops the COPY and
// leaves nothing behind.
TEST_F(ParquetWriterTest, AWriterDroppedWhileItsFileIsWrittenLeavesNothing) {
    // 5000 rows do not fill one row group of 8192, so the writer ends with its first group still
    // open. 100000 rows make twelve full groups and 1696 rows more, so groups have already been
    // handed on when it ends.
    for (const std::int64_t rows : {5000, 100000}) {
        {
            auto writer = open_ids(dir_ / "dropped.parquet");
            write_ids(*writer, rows);
        }
        EXPECT_TRUE(entries().empty()) << rows;
        auto writer = open_ids(dir_ / "failed.parquet");
        write_ids(*writer, rows);
        // A text for the int64 column is refused, and that fails the writer in the middle of its
        // table; the close after it then has to fail too.
        EXPECT_FALSE(writer->append_utf8("x").is_ok());
        EXPECT_FALSE(writer->close().is_ok());
        EXPECT_TRUE(entries().empty()) << rows;
    }
}

// Texts that are not UTF-8 are refused with the words of DuckDB's storage,
// which refused them when rows went through a table.
TEST_F(ParquetWriterTest, TextsThatAreNotUtf8AreRefused) {
    // DuckDB has two wordings: one for bytes that do not form a sequence, the other for sequences
    // that are well formed but stand for no valid character. The list below pairs each text with
    // the one it must get.
    const std::string mismatch =
        "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update";
    const std::string invalid = "Failed to append: Invalid unicode detected in segment statistics update";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok\xc3(", mismatch},        // a continuation byte missing
        {"\xe2\x82", mismatch},       // cut short
        {"\xff", mismatch},           // no sequence starts with it
        {"\x80", mismatch},           // a stray continuation byte
        {"\xed\xa0\x80", invalid},    // a surrogate
        {"\xc0\x80", invalid},        // overlong
        {"\xf4\x90\x80\x80", invalid},  // above U+10FFFF
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 plain ascii text", ""},
    };
    for (const auto& [text, failure] : cases) {
        const fs::path path = dir_ / "texts.parquet";
        auto opened = table_writer_t::open(path, {{"s", column_type_t::utf8}});
        ASSERT_TRUE(opened.is_ok());
        auto writer = opened.take();
        // 3000 good rows come first, more than one vector of 2048, so the text under test arrives
        // in a later vector and not at the start of the table.
        write_ids_of_text(*writer, 3000);
        // PrintToString shows the bytes in escaped form, so a failure message stays readable for
        // texts that are not valid UTF-8.
        EXPECT_EQ(writer->append_utf8(text).text(), failure) << testing::PrintToString(text);
        if (failure.empty()) {
            ASSERT_TRUE(writer->end_row().is_ok());
            ASSERT_TRUE(writer->close().is_ok());
            // The rows written before are all of the form "row N", so exactly one row can equal
            // the text, and it has to match after being stored and read back.
            EXPECT_EQ(*query("SELECT count(*) FROM read_parquet(" + literal(path) + ") WHERE s = " +
                             sql_string_literal(text))
                           .rows[0][0],
                      "1");
            // The good case leaves a finished file, and it is removed so that the check for an
            // empty directory below holds for both outcomes.
            fs::remove(path);
        } else {
            EXPECT_EQ(writer->close().text(), failure);
        }
        EXPECT_TRUE(entries().empty());
    }
}

// Texts given together to a row group are refused as the texts given one by
// one are, wherever the text outside ASCII lies among ASCII ones, and one
// that is UTF-8 is taken.
TEST_F(ParquetWriterTest, TextsTogetherInARowGroupThatAreNotUtf8AreRefused) {
    const std::string mismatch =
        "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update";
    const std::string invalid = "Failed to append: Invalid unicode detected in segment statistics update";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok\xc3(", mismatch},
        {"\xe2\x82", mismatch},
        {"\x80", mismatch},
        {"\xed\xa0\x80", invalid},
        {"\xc0\x80", invalid},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
    };
    for (const auto& [text, failure] : cases) {
        // The number of plain letters given ahead of the text under test. It shifts the place of
        // the first byte outside ASCII within the texts handed over together, from the very start
        // to 40 bytes in.
        for (const std::size_t before : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{40}}) {
            SCOPED_TRACE(testing::PrintToString(text) + " after " + std::to_string(before) + " bytes");
            const fs::path path = dir_ / "texts.parquet";
            writer_properties_t properties;
            properties.whole_row_groups = true;
            auto opened = table_writer_t::open(path, {{"s", column_type_t::utf8}}, properties);
            ASSERT_TRUE(opened.is_ok());
            auto writer = opened.take();
            const std::string pad(before, 'a');
            // The views point into `pad` and `text`, which live to the end of the loop body, so
            // they are valid through the call and the commit. The text under test is in the
            // middle, with a plain one on each side.
            const std::vector<std::string_view> texts = {pad, text, "after"};
            // The status of the call covers the whole span: one bad text among the three refuses
            // them all, and the writer with them.
            EXPECT_EQ(writer->texts_in_place(0, texts).text(), failure);
            if (failure.empty()) {
                ASSERT_TRUE(writer->commit_in_place(texts.size()).is_ok());
                ASSERT_TRUE(writer->close().is_ok());
                EXPECT_EQ(*query("SELECT count(*) FROM read_parquet(" + literal(path) + ") WHERE s = " +
                                 sql_string_literal(text))
                               .rows[0][0],
                          "1");
                fs::remove(path);
            } else {
                EXPECT_EQ(writer->close().text(), failure);
            }
            EXPECT_TRUE(entries().empty());
        }
    }
}

TEST_F(ParquetWriterTest, NamesTheTableLacksOrHasTwiceFailTheOpen) {
    // Column names are compared without regard to case in DuckDB, so a and A are the same name and
    // the table cannot be made.
    EXPECT_EQ(table_writer_t::open(dir_ / "t.parquet", {{"a", column_type_t::int64}, {"A", column_type_t::utf8}})
                  .status()
                  .text(),
              "Catalog Error: Column with name A already exists!");
    writer_properties_t properties;
    properties.order_by = {"missing"};
    const auto unsorted = table_writer_t::open(dir_ / "t.parquet", {{"a", column_type_t::int64}}, properties);
    ASSERT_FALSE(unsorted.is_ok());
    EXPECT_NE(unsorted.status().text().find("\"missing\""), std::string::npos) << unsorted.status().text();
    // The earlier mistake is taken out first, so that the next refusal can come only from the
    // column left unwritten.
    properties.order_by.clear();
    // The table has this one column, so leaving it out would produce a file without columns.
    properties.unwritten_columns = {"a"};
    EXPECT_EQ(table_writer_t::open(dir_ / "t.parquet", {{"a", column_type_t::int64}}, properties).status().text(),
              "Invalid Input Error: a Parquet table needs at least one written column");
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace corlith::parquet

namespace corlith::parquet {
namespace {

namespace fs = std::filesystem;

// Used by the child that writes and by the parent that checks: a complete file has this many rows,
// and its largest id is one less, 99999.
constexpr std::int64_t crash_rows = 100000;

/// Runs only as the child of CrashSafety: writes the same file over and over
/// until it is killed.
TEST(CrashChild, WritesUntilKilled) {
    // The variable is set in the processes CrashSafety starts. In an ordinary run of all tests it
    // is unset, and this endless test skips itself.
    const char* directory = std::getenv("LUMETRA_PARQUET_CRASH_DIR");
    if (directory == nullptr) {
        GTEST_SKIP() << "only run by CrashSafety";
    }
    for (;;) {
        auto opened = table_writer_t::open(fs::path(directory) / "t.parquet",
                                           {{"id", column_type_t::int64, false}, {"s", column_type_t::utf8}});
        ASSERT_TRUE(opened.is_ok()) << opened.status().text();
        auto writer = opened.take();
        for (std::int64_t i = 0; i < crash_rows; ++i) {
            ASSERT_TRUE(writer->append_int64(i).is_ok());
            ASSERT_TRUE(writer->append_utf8("row").is_ok());
            ASSERT_TRUE(writer->end_row().is_ok());
        }
        // Every round replaces t.parquet, so from the second one on a kill meets an older complete
        // file under the final name.
        ASSERT_TRUE(writer->close().is_ok());
        // With this variable set the child writes one file and ends normally, so its exit handling
        // runs, which a killed child never reaches.
        if (std::getenv("LUMETRA_PARQUET_CRASH_ONCE") != nullptr) {
            return;
        }
    }
}

/// A writer killed at any moment leaves either the previous complete file or
/// none under the final name; its temporary files go with the next writer.
TEST(CrashSafety, KilledWritersNeverLeaveATornFile) {
    std::string pattern = (fs::temp_directory_path() / "parquet-crash-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    // The children's DuckDB spill directories go to a folder of their own.
    const fs::path spill_parent = directory.string() + "-spill";
    // The folder lies beside the table directory and not in it, so the listings of that directory
    // show nothing but tables and their temporary files.
    fs::create_directories(spill_parent);
    // Seeded anew for every run, so the kills fall at other moments each time.
    std::mt19937 random(std::random_device{}());
    int complete_files_seen = 0;
    for (int run = 0; run < 20; ++run) {
        // The child replaces itself with a new copy of the test program. A mere fork would carry
        // over the calling thread alone, and a DuckDB already running in this process would lack
        // its other threads. If the exec fails the child exits with 127.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("LUMETRA_PARQUET_CRASH_DIR", directory.c_str(), 1);
            ::setenv("TMPDIR", spill_parent.c_str(), 1);
            ::execl("/proc/self/exe", "child", "--gtest_filter=CrashChild.WritesUntilKilled", nullptr);
            ::_exit(127);
        }
        // Between 50 and 500 milliseconds, so a kill can hit the start of the child, the rows, the
        // close or the moment the file is replaced.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child loops forever, so ending without the signal means that a check in it failed or
        // that it could not be started.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
        for (const auto& entry : fs::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            // A kill may leave temporary files behind, and those may be incomplete. The promise
            // concerns the final name, so a file is read only when its name ends in .parquet.
            if (name.ends_with(".parquet")) {
                auto count = query_text("SELECT count(*), max(id) FROM read_parquet(" +
                                        sql_string_literal(entry.path().string()) + ")");
                ASSERT_TRUE(count.is_ok()) << "run " << run << ": " << count.status().text();
                // A torn file would already fail in the query. Count and largest id together show
                // that the rows are all there and not merely that the file can be read.
                EXPECT_EQ(count.value().rows[0][0], std::to_string(crash_rows));
                EXPECT_EQ(count.value().rows[0][1], std::to_string(crash_rows - 1));
                ++complete_files_seen;
            }
        }
    }
    // The next writer of the file removes what the killed ones left.
    auto writer = table_writer_t::open(directory / "t.parquet", {{"id", column_type_t::int64}});
    ASSERT_TRUE(writer.is_ok());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // At most two, because there may be no complete file at all if every child was killed before
    // its first close.
    EXPECT_LE(names.size(), 2U) << "only the last complete file and the new writer's temporary file";
    for (const auto& name : names) {
        // What is not the table must be a temporary file of this very process, so none of the
        // killed children's files is left.
        EXPECT_TRUE(name == "t.parquet" || lumetra::util::TempNameWriter(name, "t.parquet") == ::getpid()) << name;
    }
    // The writer is dropped unclosed, which removes its temporary file and leaves the last
    // complete table alone.
    writer.value().reset();
    // The killed children's spill directories go with the next process that
    // starts DuckDB.
    const pid_t last = ::fork();
    ASSERT_GE(last, 0);
    if (last == 0) {
        ::setenv("LUMETRA_PARQUET_CRASH_DIR", directory.c_str(), 1);
        ::setenv("LUMETRA_PARQUET_CRASH_ONCE", "1", 1);
        ::setenv("TMPDIR", spill_parent.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=CrashChild.WritesUntilKilled", nullptr);
        ::_exit(127);
    }
    int last_status = 0;
    ASSERT_EQ(::waitpid(last, &last_status, 0), last);
    // Exit code 0 means that the test in the child passed, so a complete table could be written
    // after all the kills.
    EXPECT_TRUE(WIFEXITED(last_status) && WEXITSTATUS(last_status) == 0);
    fs::remove_all(directory);
    // The killed children's spill directories went with the last child, and
    // that one removed its own at exit.
    EXPECT_TRUE(fs::is_empty(spill_parent));
    fs::remove_all(spill_parent);
    std::cout << complete_files_seen << " complete files read back after kills\n";
}

// Rows sorted on request, with a helper column that only decides ties and is
// left out of the file; rows equal in the visible keys keep their order.
TEST_F(ParquetWriterTest, SortsByRequestedColumnsAndLeavesOutUnwrittenOnes) {
    const fs::path path = dir_ / "sorted.parquet";
    writer_properties_t properties;
    // Rows are sorted by key, then by name, and ordinal decides between rows equal in both, which
    // keeps them in the order they were given.
    properties.order_by = {"key", "name", "ordinal"};
    properties.unwritten_columns = {"ordinal"};
    auto writer = table_writer_t::open(path,
                                       {{"key", column_type_t::int64, false},
                                        {"name", column_type_t::utf8, false},
                                        {"tag", column_type_t::int64, false},
                                        {"ordinal", column_type_t::int64, false}},
                                       properties);
    ASSERT_TRUE(writer.is_ok()) << writer.status().text();
    // The third value, tag, equals the position in the input. Since ordinal is not in the file,
    // the tags are what shows how the rows were arranged: the three rows with key 1 and name "b"
    // must come out as 1, 3, 5.
    const std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> rows = {
        {2, "b", 0}, {1, "b", 1}, {2, "B", 2}, {1, "b", 3}, {2, "a", 4}, {1, "b", 5}};
    std::int64_t ordinal = 0;
    for (const auto& [key, name, tag] : rows) {
        ASSERT_TRUE(writer.value()->append_int64(key).is_ok());
        ASSERT_TRUE(writer.value()->append_utf8(name).is_ok());
        ASSERT_TRUE(writer.value()->append_int64(tag).is_ok());
        ASSERT_TRUE(writer.value()->append_int64(ordinal++).is_ok());
        ASSERT_TRUE(writer.value()->end_row().is_ok());
    }
    ASSERT_TRUE(writer.value()->close().is_ok());
    const auto table = query("SELECT * FROM read_parquet(" + literal(path) + ")");
    // SELECT * returns the columns the file really has, so ordinal would appear here if it had
    // been written.
    EXPECT_EQ(table.names, (std::vector<std::string>{"key", "name", "tag"}));
    std::vector<std::string> tags;
    for (const auto& row : table.rows) tags.push_back(*row[2]);
    // Byte order puts "B" before "a" and "b".
    EXPECT_EQ(tags, (std::vector<std::string>{"1", "3", "5", "2", "4", "0"}));
}

}  // namespace
}  // namespace corlith::parquet

namespace corlith::parquet {
namespace {

// Writers with whole row groups write the same bytes as DuckDB's COPY of the
// same table, at row counts about the vector and row-group boundaries,
// sorted or not, on one thread and on several (a child process whose DuckDB
// has four threads). Sorted tables on several threads go through a table of
// DuckDB's, and take long row groups only.
class WholeRowGroupsTest : public InPlaceReferenceTest {
protected:
    struct whole_case {
        std::string name;
        std::int64_t rows;
        std::uint64_t group;
        bool sorted;
        std::int64_t flush_every;
    };

    /// The cases of both; `several_threads` leaves out the sorted tables of
    /// short row groups.
    static std::vector<whole_case> cases(bool several_threads) {
        std::vector<whole_case> all;
        // With row groups of 4096 rows, the counts lie around one vector, around one full group,
        // and at two groups plus one row.
        for (const std::int64_t rows : {0LL, 1LL, 2047LL, 2048LL, 2049LL, 4095LL, 4096LL, 4097LL, 8193LL}) {
            all.push_back({"rows-" + std::to_string(rows), rows, 4096, false, 0});
        }
        // 20000 rows in groups of 2048 are nine full groups and one of 1568, with a flush every
        // 1000 rows in the middle of them.
        all.push_back({"many-groups", 20000, 2048, false, 1000});
        if (!several_threads) {
            // Left out for several threads, because the open refuses sorted tables with row groups
            // this short there.
            all.push_back({"sorted-many-groups", 20000, 2048, true, 0});
            all.push_back({"sorted-one-past", 4097, 4096, true, 0});
        }
        // Past DuckDB's table row groups (122880 rows), one row short of a
        // row group and one past two.
        all.push_back({"sorted-long-short", 131071, 131072, true, 0});
        // 262145 rows: two full groups of 131072 and a third with a single row.
        all.push_back({"sorted-long-past", 2 * 131072 + 1, 131072, true, 0});
        return all;
    }

    // Used in the test process and in the child, so both write a case alike. Compression and
    // metadata are spelled out again as COPY options in expect_reference_bytes, and a change here
    // has to be repeated there.
    static writer_properties_t properties_of(const whole_case& c) {
        writer_properties_t properties;
        properties.row_group_length = c.group;
        properties.compression = compression_t::zstd;
        properties.key_value_metadata = {{"zeta", "it's"}};
        properties.unwritten_columns = {"ordinal"};
        properties.whole_row_groups = true;
        if (c.sorted) {
            properties.order_by = {"bucket", "ordinal"};
        }
        return properties;
    }

    static void write_case(const fs::path& path, const whole_case& c) {
        auto opened = table_writer_t::open(path, columns(), properties_of(c));
        ASSERT_TRUE(opened.is_ok()) << opened.status().text();
        write_rows(*opened.value(), c.rows, c.flush_every);
        // Read before close: all rows must be counted, including those of a last row group that is
        // not full.
        EXPECT_EQ(opened.value()->rows(), static_cast<std::uint64_t>(c.rows));
        ASSERT_TRUE(opened.value()->close().is_ok());
    }

    // The reference is written in this test's own directory, while `ours` may lie in another. It
    // comes from a DuckDB with one thread, however many threads wrote the file it is compared
    // with.
    void expect_reference_bytes(const fs::path& ours, const whole_case& c) {
        const fs::path theirs = dir_ / (c.name + ".reference.parquet");
        write_reference(theirs, c.rows, c.sorted ? " ORDER BY bucket ASC, ordinal ASC" : "",
                        "ROW_GROUP_SIZE " + std::to_string(c.group) +
                            ", COMPRESSION zstd, KV_METADATA {'zeta': 'it''s'}");
        const std::string our_bytes = contents(ours);
        EXPECT_FALSE(our_bytes.empty());
        EXPECT_TRUE(our_bytes == contents(theirs)) << "the files differ";
    }
};

TEST_F(WholeRowGroupsTest, OneThreadWritesDuckDBsCopyOfTheSameTable) {
    for (const whole_case& c : cases(false)) {
        SCOPED_TRACE(c.name);
        const fs::path ours = dir_ / (c.name + ".parquet");
        write_case(ours, c);
        expect_reference_bytes(ours, c);
    }
}

/// Runs only as the child of FourThreadsWriteDuckDBsCopyOfTheSameTable.
TEST_F(WholeRowGroupsTest, ChildWritesTheCasesOnFourThreads) {
    // The parent passes the directory for the files in this variable. Without it the test skips
    // itself, so it does nothing in an ordinary run.
    const char* directory = std::getenv("LUMETRA_PARQUET_WHOLE_DIR");
    if (directory == nullptr) {
        GTEST_SKIP() << "only run by FourThreadsWriteDuckDBsCopyOfTheSameTable";
    }
    // Comes before the first writer of this process opens. The setting holds for the engine of the
    // whole process, so the cases with four threads live in a child and the other tests keep
    // theirs.
    ASSERT_TRUE(configure_engine({.threads = 4}));
    for (const whole_case& c : cases(true)) {
        SCOPED_TRACE(c.name);
        // The files go to the parent's directory and not to dir_, which this process removes when
        // the test ends, before the parent could read them.
        write_case(fs::path(directory) / (c.name + ".parquet"), c);
    }
    // The same kind of table with short row groups must be refused at open: 4096 is not above
    // 122880. No row is given, and the number of rows in the case plays no part.
    const whole_case short_groups{"sorted-short", 10, 4096, true, 0};
    auto refused = table_writer_t::open(fs::path(directory) / "refused.parquet", columns(), properties_of(short_groups));
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.status().text(),
              "Invalid Input Error: a sorted table on several threads takes row groups longer than 122880 rows, "
              "not 4096");
    EXPECT_FALSE(fs::exists(fs::path(directory) / "refused.parquet"));
}

TEST_F(WholeRowGroupsTest, FourThreadsWriteDuckDBsCopyOfTheSameTable) {
    // A folder of its own for the child's files, apart from the references that this process puts
    // directly into dir_.
    const fs::path written = dir_ / "written";
    fs::create_directories(written);
    // The fork is followed by an exec of the test program, so the child starts with an engine of
    // its own whose thread count is still open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("LUMETRA_PARQUET_WHOLE_DIR", written.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=WholeRowGroupsTest.ChildWritesTheCasesOnFourThreads",
                nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failed check in the child ends it with a code other than 0, so the files are compared only
    // if every case was written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    // Both processes take the list from cases(true), so the names of the files match without being
    // passed along.
    for (const whole_case& c : cases(true)) {
        SCOPED_TRACE(c.name);
        expect_reference_bytes(written / (c.name + ".parquet"), c);
    }
}

// Room in place reaches to the end of the row group; rows put in rooms, in
// pieces and in turns with appended rows are DuckDB's copy of the table.
TEST_F(WholeRowGroupsTest, RowsInPlaceFillTheRestOfTheRowGroup) {
    for (const bool pieces : {false, true}) {
        for (const std::int64_t rows : {1LL, 4095LL, 4096LL, 4097LL, 10000LL}) {
            SCOPED_TRACE(std::string(pieces ? "pieces " : "rooms ") + std::to_string(rows));
            writer_properties_t properties;
            properties.row_group_length = 4096;
            properties.whole_row_groups = true;
            const fs::path ours = dir_ / "in-place.parquet";
            auto opened = table_writer_t::open(ours, fixed_columns(), properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            while (i < rows) {
                auto room = writer.room_in_place();
                ASSERT_TRUE(room.is_ok()) << room.status().text();
                // Room reaches to the end of the row group and not just of the vector: 4096 rows
                // at the start, and 2596 once 1500 are in.
                EXPECT_EQ(room.value(), 4096 - static_cast<std::size_t>(i % 4096));
                std::size_t count = std::min<std::size_t>(room.value(), static_cast<std::size_t>(rows - i));
                if (pieces) {
                    count = std::min<std::size_t>(count, 1500);
                    // With 4097 rows in pieces, i goes 0, 1500, 3000, 4096, the third piece being
                    // cut by the end of the group. 4096 % 3 is 1, so the last row is appended, the
                    // first of a new row group.
                    if (i % 3 == 1) {
                        append_fixed_row(writer, i++);
                        continue;
                    }
                }
                put_fixed_rows(writer, i, count);
                i += static_cast<std::int64_t>(count);
            }
            ASSERT_TRUE(writer.close().is_ok());
            const fs::path theirs = dir_ / "reference.parquet";
            write_select(theirs, fixed_select, rows, 4096);
            EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
        }
    }
}

// A writer with whole row groups dropped unclosed, while DuckDB holds some
// of its row groups, stops its COPY and leaves no file.
TEST_F(WholeRowGroupsTest, ADroppedWriterLeavesNothing) {
    whole_case c{"dropped", 0, 2048, false, 0};
    auto opened = table_writer_t::open(dir_ / "dropped.parquet", columns(), properties_of(c));
    ASSERT_TRUE(opened.is_ok()) << opened.status().text();
    // Three full row groups and 100 rows of a fourth, so the writer ends with groups handed over
    // as well as one still being filled.
    write_rows(*opened.value(), 3 * 2048 + 100, 0);
    // Destroys the writer without a close; its destructor has to stop the COPY and remove the
    // temporary file before the directory is listed.
    opened.value().reset();
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace corlith::parquet

namespace corlith::parquet {
namespace {

// Texts in place, with numbers in place, nulls among them, rooms filled
// whole or in pieces and rows appended in turns (which drop the texts given
// in place for rows not committed), against DuckDB's own COPY of the same
// table, in vectors of rows and in whole row groups.
TEST_F(InPlaceReferenceTest, TextsInPlaceAreByteForByteDuckDBsCopy) {
    const auto name = [](std::int64_t i) {
        return "name " + std::to_string(i % 100) + (i % 13 == 0 ? std::string(20, 'x') : "");
    };
    // The same rule as the lambda and the loop below, where rows divisible by 7 are null. Row 13
    // is "name 13" with twenty x behind it, and row 14 is null.
    const std::string select =
        "SELECT i::BIGINT AS id, CASE WHEN i % 7 = 0 THEN NULL ELSE 'name ' || (i % 100)::VARCHAR || "
        "CASE WHEN i % 13 = 0 THEN repeat('x', 20) ELSE '' END END AS name, i::INTEGER AS n";
    const std::vector<column_spec_t> columns = {
        {"id", column_type_t::int64, false}, {"name", column_type_t::utf8}, {"n", column_type_t::int32, false}};
    for (const bool whole : {false, true}) {
        for (const bool pieces : {false, true}) {
            for (const std::int64_t rows : {1LL, 2047LL, 2048LL, 2049LL, 4096LL, 4097LL, 9000LL}) {
                SCOPED_TRACE(std::string(whole ? "whole " : "vectors ") + (pieces ? "pieces " : "rooms ") +
                             std::to_string(rows));
                writer_properties_t properties;
                properties.row_group_length = 4096;
                properties.whole_row_groups = whole;
                const fs::path ours = dir_ / "texts.parquet";
                auto opened = table_writer_t::open(ours, columns, properties);
                ASSERT_TRUE(opened.is_ok()) << opened.status().text();
                table_writer_t& writer = *opened.value();
                std::int64_t i = 0;
                std::size_t turn = 0;
                while (i < rows) {
                    auto room = writer.room_in_place();
                    ASSERT_TRUE(room.is_ok()) << room.status().text();
                    std::size_t count = std::min<std::size_t>(room.value(), static_cast<std::size_t>(rows - i));
                    if (pieces && turn++ % 2 == 1) {
                        // Texts given for rows that an appended row then drops.
                        ASSERT_TRUE(writer.text_in_place(1, "dropped").is_ok());
                        // The row begun here takes the place of the text given just above, so the
                        // word "dropped" must not appear in the file; the reference has no such
                        // row and would differ.
                        ASSERT_TRUE(writer.append_int64(i).is_ok());
                        ASSERT_TRUE((i % 7 == 0 ? writer.append_null() : writer.append_utf8(name(i))).is_ok());
                        ASSERT_TRUE(writer.append_int32(static_cast<std::int32_t>(i)).is_ok());
                        ASSERT_TRUE(writer.end_row().is_ok());
                        ++i;
                        continue;
                    }
                    if (pieces) {
                        // 777 divides neither 2048 nor 4096, so commits end inside vectors and row
                        // groups.
                        count = std::min<std::size_t>(count, 777);
                    }
                    auto* ids = values<std::int64_t>(writer, 0, column_type_t::int64);
                    auto* ns = values<std::int32_t>(writer, 2, column_type_t::int32);
                    ASSERT_TRUE(ids && ns);
                    for (std::size_t r = 0; r < count; ++r) {
                        const std::int64_t at = i + static_cast<std::int64_t>(r);
                        ids[r] = at;
                        ns[r] = static_cast<std::int32_t>(at);
                        // Texts carry no row number, since each call fills the next row of the
                        // column. A null has to name its row, and that row must be the next one,
                        // so texts and nulls are given strictly in the order of r.
                        ASSERT_TRUE((at % 7 == 0 ? writer.null_in_place(1, r) : writer.text_in_place(1, name(at)))
                                        .is_ok());
                    }
                    // A text past the rows committed goes with the commit.
                    if (count < room.value()) {
                        // The column now has one text more than the rows committed below. The
                        // commit drops it, and the next room starts again with no texts; were it
                        // kept, it would show up as the first name of the next batch.
                        ASSERT_TRUE(writer.text_in_place(1, "past the commit").is_ok());
                    }
                    ASSERT_TRUE(writer.commit_in_place(count).is_ok());
                    i += static_cast<std::int64_t>(count);
                }
                EXPECT_EQ(writer.rows(), static_cast<std::uint64_t>(rows));
                ASSERT_TRUE(writer.close().is_ok());
                const fs::path theirs = dir_ / "texts.reference.parquet";
                write_select(theirs, select, rows, 4096);
                EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
            }
        }
    }
}


// Texts given together for several rows are the texts given one by one:
// spans of none, one and many texts (empty ones and long ones among them),
// up to the end of the room and with nulls between them, against DuckDB's
// own COPY of the same table, in vectors of rows and in whole row groups.
TEST_F(InPlaceReferenceTest, TextsTogetherAreTheTextsOneByOne) {
    // Row 11 is null, row 5 is empty, row 17 is "t17" with 3000 z behind it and row 1 is "t1". Row
    // 0 is divisible by both 11 and 5 and is null, because that test comes first, as in the SQL.
    const auto name = [](std::int64_t i) -> std::optional<std::string> {
        if (i % 11 == 0) {
            return std::nullopt;
        }
        if (i % 5 == 0) {
            return std::string();
        }
        return "t" + std::to_string(i) + (i % 17 == 0 ? std::string(3000, 'z') : "");
    };
    const std::string select =
        "SELECT CASE WHEN i % 11 = 0 THEN NULL WHEN i % 5 = 0 THEN '' ELSE 't' || i::VARCHAR || "
        "CASE WHEN i % 17 = 0 THEN repeat('z', 3000) ELSE '' END END AS name, i::BIGINT AS id";
    const std::vector<column_spec_t> columns = {{"name", column_type_t::utf8}, {"id", column_type_t::int64, false}};
    for (const bool whole : {false, true}) {
        // Spans of 1 give each text by itself, while 4096 is the size of a whole row group, so
        // such a span is ended by a null or by the end of the room before it can fill up.
        for (const std::size_t span : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{4096}}) {
            const std::int64_t rows = 2 * 4096 + 123;
            SCOPED_TRACE(std::string(whole ? "whole " : "vectors ") + "spans of " + std::to_string(span));
            writer_properties_t properties;
            properties.row_group_length = 4096;
            properties.whole_row_groups = whole;
            const fs::path ours = dir_ / "together.parquet";
            auto opened = table_writer_t::open(ours, columns, properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            while (i < rows) {
                auto room = writer.room_in_place();
                ASSERT_TRUE(room.is_ok()) << room.status().text();
                const std::size_t count = std::min<std::size_t>(room.value(), static_cast<std::size_t>(rows - i));
                auto* ids = values<std::int64_t>(writer, 1, column_type_t::int64);
                ASSERT_NE(ids, nullptr);
                // The texts of the room in spans, a null ending a span.
                std::vector<std::string> held;
                std::vector<std::string_view> together;
                // Hands over the texts gathered so far and starts a new span. It may be called
                // with none gathered, as for row 0, which is null, and an empty span has to be
                // accepted.
                const auto give = [&] {
                    ASSERT_TRUE(writer.texts_in_place(0, together).is_ok());
                    together.clear();
                    held.clear();
                };
                // The views in `together` point into these strings, and a vector that grew would
                // move them. A span is given as soon as it has this many texts, and clear keeps
                // the memory, so the vector never grows past what is reserved.
                held.reserve(span);
                for (std::size_t r = 0; r < count; ++r) {
                    const std::int64_t at = i + static_cast<std::int64_t>(r);
                    ids[r] = at;
                    const auto text = name(at);
                    if (!text) {
                        // The texts before the null have to be in the column first, because the
                        // null must be the next row in order.
                        give();
                        ASSERT_TRUE(writer.null_in_place(0, r).is_ok());
                        continue;
                    }
                    held.push_back(*text);
                    together.push_back(held.back());
                    if (together.size() == span) {
                        give();
                    }
                }
                // The last texts of the room are still waiting if its end did not coincide with
                // the end of a span; without this the commit would find too few texts.
                give();
                ASSERT_TRUE(writer.commit_in_place(count).is_ok());
                i += static_cast<std::int64_t>(count);
            }
            ASSERT_TRUE(writer.close().is_ok());
            const fs::path theirs = dir_ / "together.reference.parquet";
            write_select(theirs, select, rows, 4096);
            EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
        }
    }
}

// Nulls given together for several rows are the nulls given one by one: in
// a text column with the texts (the text of a null row unused, even one
// that is not UTF-8), in fixed-width columns over rows marked null before
// and unmarked, in spans of one, a few, many and the whole room, in vectors
// of rows and in whole row groups, against DuckDB's own COPY.
TEST_F(InPlaceReferenceTest, NullsTogetherAreTheNullsOneByOne) {
    const std::string select =
        "SELECT CASE WHEN i % 11 = 0 THEN NULL WHEN i % 5 = 0 THEN '' ELSE 't' || i::VARCHAR END AS name, "
        "i::BIGINT AS id, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 0.5 END::DOUBLE AS score, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 1 END AS flag";
    const std::vector<column_spec_t> columns = {{"name", column_type_t::utf8},
                                                {"id", column_type_t::int64, false},
                                                {"score", column_type_t::float64},
                                                {"flag", column_type_t::boolean}};
    for (const bool whole : {false, true}) {
        // The last span is larger than any room here, so each room is given in a single call.
        for (const std::size_t span : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{1} << 20}) {
            const std::int64_t rows = 2 * 4096 + 123;
            SCOPED_TRACE(std::string(whole ? "whole " : "vectors ") + "spans of " + std::to_string(span));
            writer_properties_t properties;
            properties.row_group_length = 4096;
            properties.whole_row_groups = whole;
            const fs::path ours = dir_ / "nulls.parquet";
            auto opened = table_writer_t::open(ours, columns, properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            while (i < rows) {
                auto room = writer.room_in_place();
                ASSERT_TRUE(room.is_ok()) << room.status().text();
                const std::size_t count = std::min<std::size_t>(room.value(), static_cast<std::size_t>(rows - i));
                auto* ids = values<std::int64_t>(writer, 1, column_type_t::int64);
                auto* scores = values<double>(writer, 2, column_type_t::float64);
                auto* flags = values<bool>(writer, 3, column_type_t::boolean);
                ASSERT_TRUE(ids && scores && flags);
                for (std::size_t first = 0; first < count; first += span) {
                    const std::size_t n = std::min(span, count - first);
                    // Made with all n strings at once and never resized, so the views into them
                    // stay valid until the call below.
                    std::vector<std::string> held(n);
                    std::vector<std::string_view> names(n);
                    // Plain arrays, because std::vector<bool> packs its values into bits and
                    // cannot be viewed as a span of bool.
                    const std::unique_ptr<bool[]> name_nulls(new bool[n]);
                    const std::unique_ptr<bool[]> score_nulls(new bool[n]);
                    const std::unique_ptr<bool[]> flag_nulls(new bool[n]);
                    const std::unique_ptr<bool[]> all(new bool[n]);
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::int64_t at = i + static_cast<std::int64_t>(first + k);
                        name_nulls[k] = at % 11 == 0;
                        // A null row gets a byte that is not valid UTF-8. The call has to succeed
                        // all the same, which shows that the text of a null row is not even
                        // checked.
                        held[k] = name_nulls[k] ? "\xff" : at % 5 == 0 ? "" : "t" + std::to_string(at);
                        names[k] = held[k];
                        score_nulls[k] = at % 3 == 0;
                        flag_nulls[k] = at % 7 == 0;
                        all[k] = true;
                    }
                    // For a text column the flags go with the texts, and the span continues after
                    // the rows already given. The calls for the other columns name their first row
                    // instead.
                    ASSERT_TRUE(writer.texts_in_place(0, names, std::span<const bool>(name_nulls.get(), n)).is_ok());
                    // Every row null first, then the non-null ones unmarked.
                    ASSERT_TRUE(writer.nulls_in_place(2, first, std::span<const bool>(all.get(), n)).is_ok());
                    // Flags set the state of each row both ways: true marks it null, false takes
                    // back the mark of the call before. In rows 0 to 5, rows 0 and 3 stay null and
                    // the others hold values again.
                    ASSERT_TRUE(writer.nulls_in_place(2, first, std::span<const bool>(score_nulls.get(), n)).is_ok());
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::int64_t at = i + static_cast<std::int64_t>(first + k);
                        ids[first + k] = at;
                        // The value of a row that stays null is left unwritten, while the flag
                        // column below writes a value to every row and marks its nulls afterwards.
                        // Both orders must give the same file as the reference.
                        if (!score_nulls[k]) {
                            scores[first + k] = static_cast<double>(at) * 0.5;
                        }
                        flags[first + k] = at % 2 == 1;
                    }
                    ASSERT_TRUE(writer.nulls_in_place(3, first, std::span<const bool>(flag_nulls.get(), n)).is_ok());
                }
                ASSERT_TRUE(writer.commit_in_place(count).is_ok());
                i += static_cast<std::int64_t>(count);
            }
            ASSERT_TRUE(writer.close().is_ok());
            const fs::path theirs = dir_ / "nulls.reference.parquet";
            write_select(theirs, select, rows, 4096);
            EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
        }
    }
}

// Each row group after the first is filled in memory made ready while the
// one before it filled, sized after that one's texts: row groups of short,
// long, empty and null texts in turns, one row group larger or smaller than
// the one before, are DuckDB's copy of the table whether rows come in place
// or by append.
TEST_F(InPlaceReferenceTest, RowGroupsAfterTheFirstTakeTextsOfAnyLength) {
    constexpr std::int64_t group = 2048;
    // The kind of text depends on the number of the row group: short ones, ones of 600 bytes and
    // more, empty ones, nulls, then "m" with the row number, and again from the start. So a long
    // group follows a short one, and an empty one follows a long one.
    const auto text = [](std::int64_t i) -> std::optional<std::string> {
        switch ((i / group) % 5) {
            case 0:
                return "a" + std::to_string(i % 10);
            case 1:
                return std::string(600 + static_cast<std::size_t>(i % 7), 'y');
            case 2:
                return std::string();
            case 3:
                return std::nullopt;
            default:
                return "m" + std::to_string(i);
        }
    };
    // The // operator divides whole numbers without a remainder, so (i // 2048) % 5 picks the same
    // kind as the division of integers in the lambda.
    const std::string select =
        "SELECT CASE (i // 2048) % 5 WHEN 0 THEN 'a' || (i % 10)::VARCHAR "
        "WHEN 1 THEN repeat('y', (600 + i % 7)::INTEGER) WHEN 2 THEN '' WHEN 3 THEN NULL "
        "ELSE 'm' || i::VARCHAR END AS t, i::BIGINT AS id";
    const std::vector<column_spec_t> columns = {{"t", column_type_t::utf8}, {"id", column_type_t::int64, false}};
    for (const bool in_place : {false, true}) {
        // 1024, 1025, 10241 and 22527 rows. The first two stop at half a row group and one row
        // past it; 10241 goes once through all five kinds and one row into the first again; 22527
        // ends one row short of eleven groups.
        for (const std::int64_t rows : {group / 2, group / 2 + 1, 5 * group + 1, 11 * group - 1}) {
            SCOPED_TRACE(std::string(in_place ? "in place " : "appended ") + std::to_string(rows));
            writer_properties_t properties;
            properties.row_group_length = group;
            properties.whole_row_groups = true;
            const fs::path ours = dir_ / "made-ahead.parquet";
            auto opened = table_writer_t::open(ours, columns, properties);
            ASSERT_TRUE(opened.is_ok()) << opened.status().text();
            table_writer_t& writer = *opened.value();
            std::int64_t i = 0;
            while (i < rows) {
                if (!in_place) {
                    const auto t = text(i);
                    ASSERT_TRUE((t ? writer.append_utf8(*t) : writer.append_null()).is_ok());
                    ASSERT_TRUE(writer.append_int64(i).is_ok());
                    ASSERT_TRUE(writer.end_row().is_ok());
                    ++i;
                    continue;
                }
                // A third of a group is 682 rows, so the commits of a full group end at 682, 1364,
                // 2046 and 2048. The second passes the middle at 1024, and the last room has just
                // two rows.
                auto room = writer.room_in_place();
                ASSERT_TRUE(room.is_ok()) << room.status().text();
                // Rooms of a third of a row group, so that commits reach
                // half of one in between.
                const std::size_t count =
                    std::min<std::size_t>({room.value(), static_cast<std::size_t>(rows - i), group / 3});
                auto* ids = values<std::int64_t>(writer, 1, column_type_t::int64);
                ASSERT_NE(ids, nullptr);
                for (std::size_t r = 0; r < count; ++r) {
                    const std::int64_t at = i + static_cast<std::int64_t>(r);
                    ids[r] = at;
                    const auto t = text(at);
                    // Every row gives the text column exactly one entry, a text or a null for that
                    // same row, so its count always matches the rows committed below.
                    ASSERT_TRUE((t ? writer.text_in_place(0, *t) : writer.null_in_place(0, r)).is_ok());
                }
                ASSERT_TRUE(writer.commit_in_place(count).is_ok());
                i += static_cast<std::int64_t>(count);
            }
            EXPECT_EQ(writer.rows(), static_cast<std::uint64_t>(rows));
            ASSERT_TRUE(writer.close().is_ok());
            const fs::path theirs = dir_ / "made-ahead.reference.parquet";
            write_select(theirs, select, rows, group);
            EXPECT_TRUE(contents(ours) == contents(theirs)) << "the files differ";
        }
    }
}

}  // namespace
}  // namespace corlith::parquet
