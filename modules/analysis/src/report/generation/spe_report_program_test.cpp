// A capture with SPE samples on two CPU clusters, written by the capture
// writer and analysed by the real analyser: the SPE report's two groups are
// printed as CSV files that DuckDB reads back, and a second run reuses the
// SPE report as it is.

#include <duckdb.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;

/// The rows of `sql` over the CSV file bound to its one parameter, as text
/// (null cells empty); the error text in `error` on failure.
std::vector<std::vector<std::string>> csv_query(const std::string& sql, const fs::path& csv, std::string& error) {
    std::vector<std::vector<std::string>> rows;
    duckdb_database db = nullptr;
    duckdb_connection connection = nullptr;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &connection) != DuckDBSuccess) {
        error = "cannot open DuckDB";
        duckdb_close(&db);
        return rows;
    }
    duckdb_prepared_statement statement = nullptr;
    duckdb_result result;
    if (duckdb_prepare(connection, sql.c_str(), &statement) != DuckDBSuccess) {
        error = duckdb_prepare_error(statement);
    } else {
        duckdb_bind_varchar(statement, 1, csv.c_str());
        if (duckdb_execute_prepared(statement, &result) != DuckDBSuccess) {
            error = duckdb_result_error(&result);
        } else {
            for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
                std::vector<std::string> row;
                for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
                    char* text = duckdb_value_is_null(&result, c, r) ? nullptr : duckdb_value_varchar(&result, c, r);
                    row.emplace_back(text != nullptr ? text : "");
                    duckdb_free(text);
                }
                rows.push_back(std::move(row));
            }
        }
        duckdb_destroy_result(&result);
    }
    duckdb_destroy_prepare(&statement);
    duckdb_disconnect(&connection);
    duckdb_close(&db);
    return rows;
}

/// The data lines of a CSV file (after the header line).
std::size_t data_lines(const fs::path& csv) {
    const std::string text = test::read_text_file(csv);
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines == 0 ? 0 : lines - 1;
}

/// Every file below `directory` with what identifies its version.
std::map<std::string, test::file_identity_t> files_below(const fs::path& directory) {
    std::map<std::string, test::file_identity_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.emplace(fs::relative(entry.path(), directory).string(), test::file_identity(entry.path()));
        }
    }
    return files;
}

class SpeReportProgram : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return directory.path() / name; }

    int run(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void write_capture() {
        ASSERT_EQ(run("python3 '" + std::string(WRITE_CAPTURE_PATH) + "' '" + path("cap").string() + "' > '" +
                      path("writer.log").string() + "' 2>&1"),
                  0)
            << test::read_text_file(path("writer.log"));
    }

    void analyse(const std::string& log) {
        ASSERT_EQ(run("'" + std::string(CR_VAVUZIZ_PATH) + "' -o '" + path("out").string() + "' '" +
                      path("cap").string() + "' > '" + path(log).string() + "' 2>&1"),
                  0)
            << test::read_text_file(path(log));
    }

    corlith::temporary_directory_t directory = corlith::create_temporary_directory("spe-report-%%%%%%%%");
};

TEST_F(SpeReportProgram, BothGroupsArePrintedAndTheReportIsReused) {
    write_capture();
    analyse("first.log");
    const fs::path spe = path("out") / "functions-cap-spe.csv";
    const fs::path multi = path("out") / "functions-cap-spe_multi_cluster.csv";
    ASSERT_TRUE(fs::exists(spe)) << test::read_text_file(path("first.log"));
    ASSERT_TRUE(fs::exists(multi)) << test::read_text_file(path("first.log"));

    // One row per printed function: the program's code and the kernel's.
    std::string error;
    const auto spe_rows = csv_query(
        "SELECT image, \"Basic: Samples\" FROM read_csv(?, header = true) ORDER BY image", spe, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(spe_rows.size(), data_lines(spe));
    ASSERT_EQ(spe_rows.size(), 2U);
    EXPECT_EQ(spe_rows[0], (std::vector<std::string>{"kernel", "1"}));
    EXPECT_EQ(spe_rows[1], (std::vector<std::string>{"spetest", "5"}));

    // The clustered group: the program's samples split 2 on the little
    // cores and 3 on the big ones; every sample had issue latency 0, so
    // each cluster's bucket 0 counts its samples and the total "Samples"
    // is their sum.
    const auto multi_rows = csv_query(
        "SELECT image, \"Samples\", \"little: Latency: Issue Latency: 0 cycles\", "
        "\"big: Latency: Issue Latency: 0 cycles\" FROM read_csv(?, header = true) ORDER BY image",
        multi, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(multi_rows.size(), data_lines(multi));
    ASSERT_EQ(multi_rows.size(), 2U);
    EXPECT_EQ(multi_rows[0], (std::vector<std::string>{"kernel", "1", "1", "0"}));
    EXPECT_EQ(multi_rows[1], (std::vector<std::string>{"spetest", "5", "2", "3"}));

    // The second run finds the SPE report complete and reuses it untouched.
    const fs::path report = path("cap") / "report-new" / "spe";
    const auto before = files_below(report);
    ASSERT_TRUE(before.contains("index.db"));
    const std::string spe_text = test::read_text_file(spe);
    const std::string multi_text = test::read_text_file(multi);
    analyse("second.log");
    EXPECT_EQ(files_below(report), before);
    EXPECT_EQ(test::read_text_file(spe), spe_text);
    EXPECT_EQ(test::read_text_file(multi), multi_text);
}

}  // namespace
}  // namespace corlith::analysis::report
