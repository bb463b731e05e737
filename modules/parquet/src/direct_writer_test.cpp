#include "parquet/direct_writer.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corlith::parquet {
namespace {

namespace fs = std::filesystem;
using rows_t = std::vector<std::vector<std::optional<std::string>>>;

class DirectWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("direct-writer-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static rows_t query(const std::string& sql) {
        auto result = query_text(sql);
        EXPECT_TRUE(result.is_ok()) << result.status().text() << "\n" << sql;
        return result.is_ok() ? result.value().rows : rows_t{};
    }

    fs::path dir_;
};

// A table of every column kind, required and optional.
std::vector<column_spec_t> all_kinds() {
    return {
        {"ts", column_type_t::timestamp_us_utc, false}, {"i", column_type_t::int32, false},
        {"l", column_type_t::int64, true},              {"s", column_type_t::utf8, false},
        {"o", column_type_t::utf8, true},
    };
}

// Writes `n` rows of `all_kinds()` in rooms: ts = row, i = -row, l null
// where `null_at(row)`, s = "s<row>", o null where `null_at(row + 1)`.
template <typename NullAt>
status_t write_rows(direct_writer_t& w, std::uint64_t n, NullAt null_at) {
    std::uint64_t row = 0;
    while (row < n) {
        auto room = w.room_in_place();
        if (!room.is_ok()) return room.status();
        const std::size_t count = std::min<std::uint64_t>(room.value(), n - row);
        auto ts = w.values_in_place(0, column_type_t::timestamp_us_utc);
        auto i = w.values_in_place(1, column_type_t::int32);
        auto l = w.values_in_place(2, column_type_t::int64);
        if (!ts.is_ok() || !i.is_ok() || !l.is_ok()) return status_t::error("no values");
        std::vector<std::string> texts(count);
        std::vector<std::string_view> views(count);
        std::vector<char> nulls(count);
        std::vector<bool> l_nulls(count), o_nulls(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t r = row + k;
            static_cast<std::int64_t*>(ts.value())[k] = static_cast<std::int64_t>(r);
            static_cast<std::int32_t*>(i.value())[k] = -static_cast<std::int32_t>(r);
            static_cast<std::int64_t*>(l.value())[k] = static_cast<std::int64_t>(r) * 1000;
            l_nulls[k] = null_at(r);
            o_nulls[k] = null_at(r + 1);
            texts[k] = "s" + std::to_string(r);
            views[k] = texts[k];
        }
        std::unique_ptr<bool[]> lf(new bool[count]), of(new bool[count]);
        for (std::size_t k = 0; k < count; ++k) {
            lf[k] = l_nulls[k];
            of[k] = o_nulls[k];
        }
        if (status_t s = w.nulls_in_place(2, 0, {lf.get(), count}); !s.is_ok()) return s;
        if (status_t s = w.texts_in_place(3, views); !s.is_ok()) return s;
        if (status_t s = w.texts_in_place(4, views, {of.get(), count}); !s.is_ok()) return s;
        if (status_t s = w.commit_in_place(count); !s.is_ok()) return s;
        row += count;
    }
    return status_t::ok();
}

// The file's schema: REQUIRED and OPTIONAL as the columns say, texts with
// the STRING logical type, the timestamp in microseconds adjusted to UTC,
// and the key-value metadata in order.
TEST_F(DirectWriterTest, SchemaKeepsNullabilityAndLogicalTypes) {
    direct_properties_t properties;
    properties.key_value_metadata = {{"z", "1"}, {"a", ""}, {"ARROW:schema", "x"}};
    auto w = direct_writer_t::open(path("t.parquet"), all_kinds(), properties);
    ASSERT_TRUE(w.is_ok()) << w.status().text();
    ASSERT_TRUE(write_rows(*w.value(), 3, [](std::uint64_t r) { return r == 1; }).is_ok());
    ASSERT_TRUE(w.value()->close().is_ok()) << w.value()->status().text();
    const std::string file = sql_string_literal(path("t.parquet"));
    EXPECT_EQ(query("SELECT name, type, repetition_type, converted_type, logical_type FROM parquet_schema(" + file +
                    ") OFFSET 1"),
              (rows_t{{"ts", "INT64", "REQUIRED", "TIMESTAMP_MICROS",
                       "TimestampType(isAdjustedToUTC=1, unit=TimeUnit(MILLIS=<null>, MICROS=MicroSeconds(), "
                       "NANOS=<null>))"},
                      {"i", "INT32", "REQUIRED", std::nullopt, std::nullopt},
                      {"l", "INT64", "OPTIONAL", std::nullopt, std::nullopt},
                      {"s", "BYTE_ARRAY", "REQUIRED", "UTF8", "StringType()"},
                      {"o", "BYTE_ARRAY", "OPTIONAL", "UTF8", "StringType()"}}));
    EXPECT_EQ(query("SELECT decode(key), decode(value) FROM parquet_kv_metadata(" + file + ")"),
              (rows_t{{"z", "1"}, {"a", ""}, {"ARROW:schema", "x"}}));
    EXPECT_EQ(query("SELECT epoch_us(ts), i, l, s, o FROM read_parquet(" + file + ")"),
              (rows_t{{"0", "0", "0", "s0", std::nullopt},
                      {"1", "-1", std::nullopt, "s1", "s1"},
                      {"2", "-2", "2000", "s2", "s2"}}));
}

// Null patterns that take every form of the definition levels (long runs,
// bit-packed stretches, both at page and row-group ends), each codec, and
// row groups of exactly the asked length.
TEST_F(DirectWriterTest, RowsReadBackInEveryNullPatternAndCodec) {
    struct pattern_t {
        const char* name;
        bool (*null_at)(std::uint64_t);
    };
    const std::vector<pattern_t> patterns = {
        {"none", [](std::uint64_t) { return false; }},
        {"all", [](std::uint64_t) { return true; }},
        {"alternate", [](std::uint64_t r) { return r % 2 == 0; }},
        {"every 7th", [](std::uint64_t r) { return r % 7 == 3; }},
        {"runs", [](std::uint64_t r) { return (r / 13) % 3 == 0; }},
        {"sparse", [](std::uint64_t r) { return r % 1000 == 999; }},
    };
    const std::uint64_t n = 150001;
    for (const compression_t codec : {compression_t::none, compression_t::snappy, compression_t::zstd}) {
        for (const pattern_t& p : patterns) {
            SCOPED_TRACE(std::string(p.name) + " codec " + std::to_string(static_cast<int>(codec)));
            direct_properties_t properties;
            properties.row_group_length = 70000;
            properties.compression = codec;
            const std::string out = path("p.parquet");
            auto w = direct_writer_t::open(out, all_kinds(), properties);
            ASSERT_TRUE(w.is_ok()) << w.status().text();
            ASSERT_TRUE(write_rows(*w.value(), n, p.null_at).is_ok()) << w.value()->status().text();
            ASSERT_TRUE(w.value()->close().is_ok()) << w.value()->status().text();
            EXPECT_EQ(w.value()->rows(), n);
            const std::string file = sql_string_literal(out);
            EXPECT_EQ(query("SELECT DISTINCT row_group_num_rows FROM parquet_metadata(" + file +
                            ") ORDER BY row_group_id"),
                      (rows_t{{"70000"}, {"10001"}}));
            // Each row checked by its own values in one query.
            std::uint64_t l_nulls = 0, o_nulls = 0;
            for (std::uint64_t r = 0; r < n; ++r) {
                l_nulls += p.null_at(r);
                o_nulls += p.null_at(r + 1);
            }
            EXPECT_EQ(query("SELECT count(*), "
                            "count(*) FILTER (WHERE epoch_us(ts) = rn AND i = -rn AND s = 's' || rn), "
                            "count(*) FILTER (WHERE l IS NULL), count(*) FILTER (WHERE l = rn * 1000), "
                            "count(*) FILTER (WHERE o IS NULL), count(*) FILTER (WHERE o = 's' || rn) "
                            "FROM (SELECT *, row_number() OVER () - 1 AS rn FROM read_parquet(" + file + "))"),
                      (rows_t{{std::to_string(n), std::to_string(n), std::to_string(l_nulls),
                               std::to_string(n - l_nulls), std::to_string(o_nulls), std::to_string(n - o_nulls)}}));
            // The nulls are where the pattern puts them.
            const auto listed = query("SELECT list(rn ORDER BY rn) FILTER (WHERE l IS NULL) FROM (SELECT *, "
                                      "row_number() OVER () - 1 AS rn FROM read_parquet(" + file + ")) WHERE rn < 64");
            std::string want = "[";
            for (std::uint64_t r = 0; r < 64; ++r) {
                if (!p.null_at(r)) continue;
                want += (want.size() > 1 ? ", " : "") + std::to_string(r);
            }
            want += "]";
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0][0].value_or("[]"), want);
        }
    }
}

// Texts larger than a page spread over several pages; a commit of fewer
// rows than texts drops the later texts.
TEST_F(DirectWriterTest, LargeTextsAndShortCommits) {
    auto w = direct_writer_t::open(path("t.parquet"), {{"s", column_type_t::utf8, false}}, {});
    ASSERT_TRUE(w.is_ok());
    const std::string big(700000, 'x');
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(w.value()->room_in_place().is_ok());
        const std::string tail = big + std::to_string(k);
        const std::vector<std::string_view> texts = {tail, "dropped"};
        ASSERT_TRUE(w.value()->texts_in_place(0, texts).is_ok());
        ASSERT_TRUE(w.value()->commit_in_place(1).is_ok());
    }
    // Without an open room, committing nothing keeps the rows before.
    ASSERT_TRUE(w.value()->commit_in_place(0).is_ok());
    ASSERT_TRUE(w.value()->room_in_place().is_ok());
    const std::vector<std::string_view> none = {"gone"};
    ASSERT_TRUE(w.value()->texts_in_place(0, none).is_ok());
    ASSERT_TRUE(w.value()->commit_in_place(0).is_ok());
    ASSERT_TRUE(w.value()->close().is_ok()) << w.value()->status().text();
    EXPECT_EQ(query("SELECT length(s), right(s, 1) FROM read_parquet(" + sql_string_literal(path("t.parquet")) + ")"),
              (rows_t{{"700001", "0"}, {"700001", "1"}, {"700001", "2"}, {"700001", "3"}, {"700001", "4"}}));
}

// A row group ends at the first commit that takes its bytes to the budget,
// before its row limit; a room of a wide table holds fewer rows, so that its
// arrays take a few mebibytes however many columns there are.
TEST_F(DirectWriterTest, RowGroupsEndAtTheirByteBudgetAndWideRoomsStaySmall) {
    direct_properties_t properties;
    properties.row_group_length = 2048;
    properties.row_group_bytes = 50000;
    const std::vector<column_spec_t> columns = {{"n", column_type_t::int64, false}, {"s", column_type_t::utf8, false}};
    auto w = direct_writer_t::open(path("b.parquet"), columns, properties);
    ASSERT_TRUE(w.is_ok()) << w.status().text();
    // Rows of 8 + 4 + 96 bytes, committed 100 at a time: the fifth commit
    // of a row group passes 50000 bytes.
    const std::uint64_t n = 2300;
    for (std::uint64_t row = 0; row < n; row += 100) {
        auto room = w.value()->room_in_place();
        ASSERT_TRUE(room.is_ok()) << room.status().text();
        ASSERT_GE(room.value(), 100u);
        auto values = w.value()->values_in_place(0, column_type_t::int64);
        ASSERT_TRUE(values.is_ok());
        std::vector<std::string> texts;
        for (std::uint64_t k = 0; k < 100; ++k) {
            static_cast<std::int64_t*>(values.value())[k] = static_cast<std::int64_t>(row + k);
            std::string text = std::to_string(row + k);
            texts.push_back(text + std::string(96 - text.size(), 'x'));
        }
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        ASSERT_TRUE(w.value()->texts_in_place(1, views).is_ok());
        ASSERT_TRUE(w.value()->commit_in_place(100).is_ok());
    }
    ASSERT_TRUE(w.value()->close().is_ok()) << w.value()->status().text();
    const std::string file = sql_string_literal(path("b.parquet"));
    EXPECT_EQ(query("SELECT row_group_num_rows FROM parquet_metadata(" + file +
                    ") WHERE column_id = 0 ORDER BY row_group_id"),
              (rows_t{{"500"}, {"500"}, {"500"}, {"500"}, {"300"}}));
    EXPECT_EQ(query("SELECT count(*), count(*) FILTER (WHERE n = rn AND s = rpad(rn::VARCHAR, 96, 'x')) FROM "
                    "(SELECT *, row_number() OVER () - 1 AS rn FROM read_parquet(" + file + "))"),
              (rows_t{{std::to_string(n), std::to_string(n)}}));

    std::vector<column_spec_t> wide;
    for (int i = 0; i < 1024; ++i) wide.push_back({"c" + std::to_string(i), column_type_t::int64, false});
    auto ww = direct_writer_t::open(path("w.parquet"), wide, {});
    ASSERT_TRUE(ww.is_ok()) << ww.status().text();
    auto room = ww.value()->room_in_place();
    ASSERT_TRUE(room.is_ok());
    EXPECT_GE(room.value(), 1u);
    EXPECT_LE(room.value() * wide.size() * sizeof(std::int64_t), std::size_t{8} << 20) << room.value() << " rows";
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto values = ww.value()->values_in_place(i, column_type_t::int64);
        ASSERT_TRUE(values.is_ok());
        static_cast<std::int64_t*>(values.value())[0] = static_cast<std::int64_t>(i) * 3;
    }
    ASSERT_TRUE(ww.value()->commit_in_place(1).is_ok());
    ASSERT_TRUE(ww.value()->close().is_ok()) << ww.value()->status().text();
    EXPECT_EQ(query("SELECT c0, c1, c1023 FROM read_parquet(" + sql_string_literal(path("w.parquet")) + ")"),
              (rows_t{{"0", "3", "3069"}}));
}

// A table without rows has its columns and no row group.
TEST_F(DirectWriterTest, EmptyTable) {
    auto w = direct_writer_t::open(path("e.parquet"), all_kinds(), {});
    ASSERT_TRUE(w.is_ok());
    ASSERT_TRUE(w.value()->close().is_ok());
    const std::string file = sql_string_literal(path("e.parquet"));
    EXPECT_EQ(query("SELECT count(*) FROM read_parquet(" + file + ")"), (rows_t{{"0"}}));
    EXPECT_EQ(query("SELECT count(*) FROM parquet_schema(" + file + ")"), (rows_t{{"6"}}));
}

// Refusals fail the writer, and a failed writer leaves no file.
TEST_F(DirectWriterTest, RefusalsFailTheWriterAndLeaveNoFile) {
    struct case_t {
        const char* name;
        status_t (*act)(direct_writer_t&);
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"null text in a required column",
         [](direct_writer_t& w) {
             (void)w.room_in_place();
             const std::vector<std::string_view> t = {"a"};
             const bool n[] = {true};
             return w.texts_in_place(3, t, n);
         },
         "null value for non-nullable column s"},
        {"null number in a required column",
         [](direct_writer_t& w) {
             (void)w.room_in_place();
             const bool n[] = {false, true};
             return w.nulls_in_place(1, 0, n);
         },
         "null value for non-nullable column i"},
        {"text not UTF-8",
         [](direct_writer_t& w) {
             (void)w.room_in_place();
             const std::vector<std::string_view> t = {"a\xff"};
             return w.texts_in_place(3, t);
         },
         std::string(utf8_failure("a\xff"))},
        {"a row without its text",
         [](direct_writer_t& w) {
             (void)w.room_in_place();
             const std::vector<std::string_view> t = {"a"};
             (void)w.texts_in_place(3, t);
             return w.commit_in_place(1);
         },
         "rows without a text in column o"},
        {"values of another type",
         [](direct_writer_t& w) {
             (void)w.room_in_place();
             return w.values_in_place(1, column_type_t::int64).status();
         },
         "column 1 has no values of this type"},
    };
    for (const case_t& c : cases) {
        const std::string out = path("f.parquet");
        auto w = direct_writer_t::open(out, all_kinds(), {});
        ASSERT_TRUE(w.is_ok());
        const status_t s = c.act(*w.value());
        EXPECT_FALSE(s.is_ok()) << c.name;
        EXPECT_EQ(s.text(), c.error) << c.name;
        EXPECT_EQ(w.value()->close().text(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_TRUE(fs::is_empty(dir_)) << c.name;
    }
    EXPECT_FALSE(direct_writer_t::open(path("b.parquet"), {{"b", column_type_t::boolean, false}}, {}).is_ok());
}

}  // namespace
// The writer writes the temporary file its output made, never a file put
// at that name after: a planted file keeps its bytes, and the table
// written still reads back whole once the writer's own file is in place.
TEST_F(DirectWriterTest, AFilePutAtTheTemporaryNameIsNotWritten) {
    auto output = output_file_t::create(path("t.parquet"));
    ASSERT_TRUE(output.is_ok()) << output.status().text();
    const std::shared_ptr<output_file_t> file = output.take();
    const std::string planted = path("planted");
    {
        std::ofstream(planted) << "keep";
    }
    // A second name keeps the planted file reachable once it takes the
    // temporary name.
    ASSERT_EQ(::link(planted.c_str(), path("planted-too").c_str()), 0);
    ASSERT_EQ(::rename(planted.c_str(), file->temporary_path().c_str()), 0);
    auto w = direct_writer_t::open(file, {{"i", column_type_t::int64, false}}, {});
    ASSERT_TRUE(w.is_ok()) << w.status().text();
    auto room = w.value()->room_in_place();
    ASSERT_TRUE(room.is_ok());
    auto values = w.value()->values_in_place(0, column_type_t::int64);
    ASSERT_TRUE(values.is_ok());
    static_cast<std::int64_t*>(values.value())[0] = 42;
    ASSERT_TRUE(w.value()->commit_in_place(1).is_ok()) << w.value()->status().text();
    ASSERT_TRUE(w.value()->close().is_ok()) << w.value()->status().text();
    std::ifstream in(path("planted-too"));
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep");
}

}  // namespace corlith::parquet
