// The CAM Parquet export through the real cr-vavuziz: a capture converted by
// the program, whose analysis database is then replaced by one with CAM
// streams (written with the same feature bits), analysed again with
// --export-cam-parquet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_feature_flags.h"
#include "modules/analysis/src/report/cam_parquet_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using rows_t = std::vector<std::vector<std::optional<std::string>>>;
using namespace test;

constexpr std::uint32_t none = 0xFFFFFFFFU;

const fs::path make_capture_script =
    fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

// A file that is missing or can't be opened gives an empty string and no failure, so a check on
// the text has to notice it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh capture that the program itself has converted, then swaps in its own
// database with write_database and calls run again with the export options. The side files of the
// first run let the second one go straight to the replaced database.
class CamParquetProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cam-parquet-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The paths are put in single quotes for the shell, so they must not contain a single
        // quote themselves.
        const std::string command = "python3 '" + make_capture_script.string() + "' '" + capture().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The first run converts the capture and writes its database.
        const auto [code, err] = run("");
        // Without a successful first run there would be no converted capture to replace the
        // database in, so the test stops here.
        ASSERT_EQ(code, 0) << err;
        ASSERT_TRUE(fs::is_regular_file(capture() / "db" / "index.db"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    [[nodiscard]] fs::path capture() const { return dir_ / "capture"; }
    [[nodiscard]] fs::path cam() const { return capture() / "report-new" / "quvex" / "cam"; }

    /// Replaces the capture's database by one with `cam`, keeping the side
    /// files of the conversion, so the next run reuses it.
    void write_database(const std::optional<cam_directory_fixture_t>& cam_data) {
        // Passed explicitly because the default of write_cam_database, no_feature_flags_t(true),
        // suits only the tests that open the database themselves.
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        write_cam_database(capture() / "db" / "index.db", capture() / "db" / "data.db", cam_data, flags);
    }

    /// Runs cr-vavuziz; its exit code and standard error.
    std::pair<int, std::string> run(const std::string& arguments, const std::string& environment = "") {
        // The environment text stands before the program name, so the shell sets the variable for
        // this one run only. Standard input is empty, so the program can't wait for a terminal.
        const std::string command = environment + " '" + std::string(CR_VAVUZIZ_PATH) + "' --verbose " + arguments +
                                    " -o '" + (dir_ / "reports").string() + "' '" + capture().string() + "' >'" +
                                    (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        // A status that isn't a normal exit becomes -1 and can't pass for success. The text is
        // standard output followed by standard error, so a search finds a message on either, but
        // their order in time is lost.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                read_file(dir_ / "out") + read_file(dir_ / "err")};
    }

    [[nodiscard]] std::vector<std::string> cam_files() const { return sorted_file_names(cam()); }

    // Covers all six record kinds with two tracks and two jobs. For stream(2, 5), job 5 is a whole
    // job, and job 105 is paired from 20 to 35, a duration of 15, and depends on job 5. The offset
    // of 100 keeps the two jobs apart.
    static cam_stream_fixture_t stream(std::uint32_t view, std::uint32_t job) {
        return {std::vector<timed_record_t>{{0, view_record(view, 77, "view " + std::to_string(view))},
                                            {1, track_record(none, 1, "top")},
                                            {2, track_record(1, 2, "child")}},
                std::vector<timed_record_t>{{10, job_record(2, job, 5, 0x1B00FF80U, none, {}, "whole", "detail")},
                                            {20, start_record(1, job + 100, 0xFFFF7F00U, "paired", "")},
                                            {35, stop_record(job + 100)},
                                            {40, dependencies_record(job + 100, job, {job})}}};
    }

    fs::path dir_;
};

const std::vector<std::string>& all_files = all_cam_files;

TEST_F(CamParquetProgramTest, ExportWritesTheFourTables) {
    write_database(cam_directory_fixture_t{{0, {{0, stream(2, 5)}, {1, stream(3, 6)}}}});
    const auto [code, output] = run("--no-cam --export-cam-parquet");
    EXPECT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Generate CAM Parquet files [1/1]"));
    EXPECT_THAT(output, HasSubstr("Analysis successful"));
    // The absence of both texts shows that data was found and that the generator and its writers
    // were closed in the normal way.
    EXPECT_THAT(output, Not(HasSubstr("No valid CAM data")));
    EXPECT_THAT(output, Not(HasSubstr("hasn't been closed")));
    ASSERT_EQ(cam_files(), all_files);
    EXPECT_EQ(table_rows(cam() / "pw_cam_view_definitions.parquet"),
              (rows_t{{"2", "77", "view 2"}, {"3", "77", "view 3"}}));
    EXPECT_EQ(table_rows(cam() / "pw_cam_track_definitions.parquet"),
              (rows_t{{"2", std::nullopt, "1", "top"}, {"2", "1", "2", "child"}, {"3", std::nullopt, "1", "top"},
                      {"3", "1", "2", "child"}}));
    // Job 105 of view 2 gets the uid 2 * 4294967296 + 105 = 8589934697. The numbers of the second
    // stream differ in both halves, so a swapped view or job would show.
    EXPECT_EQ(table_rows(cam() / "pw_cam_jobs.parquet"),
              (rows_t{{"8589934597", "2", "2", "5", "10", "5", "0xFF80", "whole", "detail"},
                      {"8589934697", "2", "1", "105", "20", "15", "alt_warning_colour", "paired", ""},
                      {"12884901894", "3", "2", "6", "10", "5", "0xFF80", "whole", "detail"},
                      {"12884901994", "3", "1", "106", "20", "15", "alt_warning_colour", "paired", ""}}));
    // The row of a whole job comes with the job itself, here without dependencies; the row of a
    // paired job comes from its separate dependency record.
    EXPECT_EQ(table_rows(cam() / "pw_cam_job_dependencies.parquet"),
              (rows_t{{"8589934597", "2", "5", std::nullopt, "[]"},
                      {"8589934697", "2", "105", "5", "[5]"},
                      {"12884901894", "3", "6", std::nullopt, "[]"},
                      {"12884901994", "3", "106", "6", "[6]"}}));
}

/// The rows of `file` as the independent reader hyparquet reads them.
rows_t hyparquet_rows(const fs::path& file, const fs::path& scratch) {
    // The variable, when set, replaces the default module directory under the source tree.
    const char* given = std::getenv("LUMETRA_NODE_MODULES");
    const fs::path modules = given != nullptr ? fs::path(given) : fs::path(LUMETRA_SOURCE_DIR) / ".deps/node/node_modules";
    const fs::path script = fs::path(LUMETRA_SOURCE_DIR) / "modules/analysis/src/report/testdata/read_parquet_rows.mjs";
    // Errors of the script go to the same scratch file as its rows, so that a failed run can show
    // them.
    const std::string command = "node '" + script.string() + "' '" + modules.string() + "' '" + file.string() +
                                "' >'" + scratch.string() + "' 2>&1";
    // EXPECT and not ASSERT, because a function that returns a value can't use the ASSERT macros.
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(scratch);
    rows_t rows;
    std::istringstream lines(read_file(scratch));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::vector<std::optional<std::string>> row;
        // Each further line is a JSON array with one row. Its values must be strings or null;
        // get<std::string> throws on a bare number.
        for (const auto& value : nlohmann::json::parse(line)) {
            // Null stays apart from the empty string, which is a valid name or detail text.
            row.push_back(value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>()));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST_F(CamParquetProgramTest, ASecondReaderReadsTheSameRows) {
    // The second stream tests the upper end of the range: its uid doesn't fit a signed 64-bit
    // number. job + 100 wraps, 4294967294 + 100 becoming 98, so the paired job is number 98. The
    // job number is one below none, so as a primary dependency it isn't read as null.
    write_database(cam_directory_fixture_t{{0, {{0, stream(2, 5)}, {7, stream(0xFFFFFFFFU, 0xFFFFFFFEU)}}}});
    const auto [code, output] = run("--no-cam --export-cam-parquet");
    ASSERT_EQ(code, 0) << output;
    ASSERT_EQ(cam_files(), all_files);
    for (const auto& file : all_files) {
        const rows_t duckdb_rows = table_rows(cam() / file);
        // Two streams with one view each give 2 rows; two tracks, jobs and dependency sets each
        // give 4. The count guards against two readers agreeing on empty tables.
        EXPECT_EQ(duckdb_rows.size(), file == "pw_cam_view_definitions.parquet" ? 2U : 4U) << file;
        EXPECT_EQ(hyparquet_rows(cam() / file, dir_ / "node.out"), duckdb_rows) << file;
    }
}

TEST_F(CamParquetProgramTest, WithoutCamDataNothingIsWritten) {
    write_database(std::nullopt);
    const auto [code, output] = run("--no-cam --export-cam-parquet");
    // Having nothing to export is a warning and not an error, so the run still succeeds.
    EXPECT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("No valid CAM data found to write to Parquet files"));
    EXPECT_FALSE(fs::exists(cam()));
}

TEST_F(CamParquetProgramTest, AMachineWithoutStreamsGivesAnEmptyDirectory) {
    write_database(cam_directory_fixture_t{{0, {}}});
    const auto [code, output] = run("--no-cam --export-cam-parquet");
    EXPECT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Generate CAM Parquet files [1/1]"));
    EXPECT_THAT(output, HasSubstr("No valid CAM data found to write to Parquet files"));
    // Listing a missing directory throws, so this also shows that the directory was made.
    EXPECT_TRUE(cam_files().empty());
}

TEST_F(CamParquetProgramTest, AFailingWriterFailsTheRunAndLeavesNoFile) {
    // A DuckDB memory limit too small for a row group: the COPY that writes
    // the first table fails, and its close says so.
    cam_directory_fixture_t data{{0, {}}};
    for (std::uint32_t s = 0; s < 4; ++s) {
        auto fixture = stream(10 + s, 1);
        // The added jobs start at number 1000 and time 100, clear of jobs 1 and 101 and after the
        // last record of stream(). Each stream ends up with 20002 jobs, 80008 rows in all.
        for (std::uint32_t j = 0; j < 20000; ++j) {
            fixture.jobs->push_back({100 + j, job_record(2, 1000 + j, 5, 0, none, {1, 2, 3},
                                                         std::string(64, 'n'), std::string(64, 'd'))});
        }
        data[0][s] = std::move(fixture);
    }
    write_database(data);
    // The variable reaches only this run, so the conversion in SetUp isn't affected by the limit.
    const auto [code, output] = run("--no-cam --export-cam-parquet", "LUMETRA_PARQUET_MEMORY_LIMIT=1MB");
    EXPECT_NE(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("CAM Parquet generator hasn't been closed"));
    // The run reports the writer's failure with DuckDB's text.
    EXPECT_THAT(output, HasSubstr("Exception -- close parquet writer: Out of Memory Error: "));
    std::size_t unclosed = 0;
    // Each search starts one character after the last match, so every occurrence is counted once.
    for (std::size_t at = output.find("Parquet file writer hasn't been closed"); at != std::string::npos;
         at = output.find("Parquet file writer hasn't been closed", at + 1)) {
        ++unclosed;
    }
    // The failure of the first close ends the closing, so the writer that failed and the three
    // after it all count as unclosed.
    EXPECT_EQ(unclosed, 4U) << output;
    EXPECT_TRUE(cam_files().empty()) << output;
}

}  // namespace
}  // namespace corlith::analysis::report
