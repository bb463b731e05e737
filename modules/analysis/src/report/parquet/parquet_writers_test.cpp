// The four CAM tables: schemas, colour names, nulls and row groups, read back
// with DuckDB.
#include "analysis/report/parquet/parquet_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/report/cam_parquet_file_generation.h"
#include "modules/analysis/src/report/cam_parquet_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using rows_t = std::vector<std::vector<std::optional<std::string>>>;

// Each test gets a directory of its own, made before it and removed with everything in it
// afterwards, so files left by one test cannot satisfy the queries of another.
class CamTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing X characters in place, so the path has to sit in a mutable
        // string. dir_ takes it over once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "cam-tables-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A failed query is recorded as a non-fatal failure and gives no rows, so a caller that
    // expects an empty result still fails through the EXPECT here.
    static rows_t query(const std::string& sql) {
        auto result = parquet::query_text(sql);
        EXPECT_TRUE(result.is_ok()) << result.status().text();
        return result.is_ok() ? result.value().rows : rows_t{};
    }
    static std::string literal(const fs::path& path) { return parquet::sql_string_literal(path.string()); }

    fs::path dir_;
};

TEST(CamColourName, NamedCodesAndExplicitColours) {
    // The last three cases show the fallback: a code with no name gives its low 24 bits in hex
    // without padding. 0x1B00FF80 becomes "0xFF80", and 0x05000000, whose low bits are zero,
    // becomes "0x0".
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00000000U, "cycle"},          {0x01000000U, "template_1"},         {0x02000000U, "template_2"},
        {0x03000000U, "template_3"},     {0x04000000U, "template_4"},         {0x1B000000U, "black"},
        {0x1B0000FFU, "blue"},           {0x1B00FF00U, "green"},              {0x1B00FFFFU, "cyan"},
        {0x1B555555U, "dkgray"},         {0x1BBBBBBBU, "ltgray"},             {0x1BFF0000U, "red"},
        {0x1BFF00FFU, "purple"},         {0x1BFFFF00U, "yellow"},             {0x1BFFFFFFU, "white"},
        {0xFF00FF00U, "success_colour"}, {0xFFD0D0D0U, "default_colour"},     {0xFFFF0000U, "warning_colour"},
        {0xFFFF7F00U, "alt_warning_colour"},
        {0x1B00FF80U, "0xFF80"},         {0x05000000U, "0x0"},                {0xAB123456U, "0x123456"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(cam_colour_name(code), name) << std::hex << code;
    }
}

TEST_F(CamTablesTest, SchemasHaveTheColumnsAndTypesInOrderAndNullsOnlyWhereAllowed) {
    {
        // The generator lives in a scope of its own and is closed before the queries below open
        // its files, since buffered rows reach a file at close.
        cam_parquet_generator_t generator(dir_);
        // The process id is the largest 64-bit value. It would read back as -1 or fail if the
        // column were stored as signed.
        generator.view_writer.append_view_row(7, 18446744073709551615ULL, "view");
        generator.track_writer.append_track_row(7, std::nullopt, 1, "top");
        generator.track_writer.append_track_row(7, 1, 2, "child");
        // The job's global uid is the view in the high 32 bits and the job in the low ones: 7 *
        // 4294967296 + 5 = 30064771077.
        generator.job_writer.append_job_row(30064771077ULL, 7, 2, 5, 100, 20, 0xFFFF7F00U, "job", "");
        const std::vector<std::uint32_t> none;
        const std::vector<std::uint32_t> some = {3, 4};
        generator.dependencies_writer.append_dependencies_row(30064771077ULL, 7, 5, std::nullopt, none);
        generator.dependencies_writer.append_dependencies_row(30064771077ULL, 7, 5, 3, some);
        generator.close();
    }
    struct schema_case {
        std::string file;
        rows_t columns;
    };
    // DuckDB reports a list column as three schema rows: the annotated group, its repeated group
    // and the element. The two groups have no physical type, hence the nullopt entries.
    const std::vector<schema_case> cases = {
        {"pw_cam_view_definitions.parquet",
         {{"view_uid", "INT32", "UINT_32"}, {"process_utid", "INT64", "UINT_64"}, {"name", "BYTE_ARRAY", "UTF8"}}},
        {"pw_cam_track_definitions.parquet",
         {{"view_uid", "INT32", "UINT_32"},
          {"parent_track", "INT32", "UINT_32"},
          {"track_uid", "INT32", "UINT_32"},
          {"name", "BYTE_ARRAY", "UTF8"}}},
        {"pw_cam_jobs.parquet",
         {{"global_job_uid", "INT64", "UINT_64"},
          {"view_uid", "INT32", "UINT_32"},
          {"track", "INT32", "UINT_32"},
          {"job", "INT32", "UINT_32"},
          {"timestamp", "INT64", "UINT_64"},
          {"duration", "INT64", "UINT_64"},
          {"colour", "BYTE_ARRAY", "UTF8"},
          {"name", "BYTE_ARRAY", "UTF8"},
          {"detail_text", "BYTE_ARRAY", "UTF8"}}},
        {"pw_cam_job_dependencies.parquet",
         {{"global_job_uid", "INT64", "UINT_64"},
          {"view_uid", "INT32", "UINT_32"},
          {"job", "INT32", "UINT_32"},
          {"primary_dependency", "INT32", "UINT_32"},
          {"dependencies", std::nullopt, "LIST"},
          {"list", std::nullopt, std::nullopt},
          {"element", "INT32", "UINT_32"}}},
    };
    for (const auto& c : cases) {
        // The schema's root is a row as well, named duckdb_schema. It is filtered out so that the
        // comparison covers just the columns, in file order.
        EXPECT_EQ(query("SELECT name, type, converted_type FROM parquet_schema(" + literal(dir_ / c.file) +
                        ") WHERE name <> 'duckdb_schema'"),
                  c.columns)
            << c.file;
        EXPECT_TRUE(query("SELECT * FROM parquet_kv_metadata(" + literal(dir_ / c.file) + ")").empty()) << c.file;
        EXPECT_EQ(query("SELECT DISTINCT compression FROM parquet_metadata(" + literal(dir_ / c.file) + ")"),
                  rows_t{{"UNCOMPRESSED"}})
            << c.file;
    }
    EXPECT_EQ(test::table_rows(dir_ / "pw_cam_view_definitions.parquet"),
              (rows_t{{"7", "18446744073709551615", "view"}}));
    EXPECT_EQ(test::table_rows(dir_ / "pw_cam_track_definitions.parquet"),
              (rows_t{{"7", std::nullopt, "1", "top"}, {"7", "1", "2", "child"}}));
    EXPECT_EQ(test::table_rows(dir_ / "pw_cam_jobs.parquet"),
              (rows_t{{"30064771077", "7", "2", "5", "100", "20", "alt_warning_colour", "job", ""}}));
    // An empty dependency list reads back as "[]" and not as null, while an absent primary
    // dependency is null.
    EXPECT_EQ(test::table_rows(dir_ / "pw_cam_job_dependencies.parquet"),
              (rows_t{{"30064771077", "7", "5", std::nullopt, "[]"}, {"30064771077", "7", "5", "3", "[3, 4]"}}));
    // Only the two nullable columns hold nulls.
    EXPECT_EQ(query("SELECT count(*) FROM read_parquet(" + literal(dir_ / "pw_cam_jobs.parquet") +
                    ") WHERE global_job_uid IS NULL OR view_uid IS NULL OR track IS NULL OR job IS NULL OR timestamp "
                    "IS NULL OR duration IS NULL OR colour IS NULL OR name IS NULL OR detail_text IS NULL"),
              rows_t{{"0"}});
}

TEST_F(CamTablesTest, BatchesOf8192RowsAreRowGroupsAndTheRestIsWrittenAtClose) {
    // One full batch, one row more than a batch, and no rows at all. The last still has to leave a
    // readable file with the schema in it.
    for (const int rows : {8192, 8193, 0}) {
        const fs::path directory = dir_ / std::to_string(rows);
        {
            parquet_cam_view_def_writer_t writer(directory);
            for (int i = 0; i < rows; ++i) {
                writer.append_view_row(static_cast<std::uint32_t>(i), 1, "v");
            }
            // The append that fills a batch also writes it: after 8192 rows nothing is pending,
            // after 8193 one row is.
            EXPECT_EQ(writer.pending_rows(), rows % 8192);
            writer.close();
            EXPECT_FALSE(writer.is_open());
        }
        // parquet_metadata gives a row for each column of each row group. Keeping column 0 leaves
        // one row per group.
        const rows_t groups = query("SELECT row_group_num_rows FROM parquet_metadata(" +
                                    literal(directory / "pw_cam_view_definitions.parquet") +
                                    ") WHERE column_id = 0 ORDER BY row_group_id");
        const rows_t expected = rows == 8192 ? rows_t{{"8192"}} : rows == 8193 ? rows_t{{"8192"}, {"1"}} : rows_t{};
        EXPECT_EQ(groups, expected) << rows;
        // Every row has a different view_uid, so equal plain and distinct counts show that no row
        // was lost or written twice across the batch boundary.
        EXPECT_EQ(query("SELECT count(*), count(DISTINCT view_uid) FROM read_parquet(" +
                        literal(directory / "pw_cam_view_definitions.parquet") + ")"),
                  (rows_t{{std::to_string(rows), std::to_string(rows)}}));
    }
}

}  // namespace
}  // namespace corlith::analysis::report
