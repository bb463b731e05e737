// Database generation through the real cr-vavuziz.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "analysis/db/read/capture_state.h"
#include "analysis/db_generation_result.h"
#include "core/filesystem_utils.h"
#include "db/db_feature_flags.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path script =
    fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

const std::vector<std::string> database_files = {
    "index.db",         "data.db",           "devices.xml",  "counters.xml",         "executable_paths.xml",
    "applications.xml", "kernel-symbols.xml", "warnings.xml", "virtual-machines.xml", "state.xml",
    "summary.txt"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class GenerateDbProgramTest : public ::testing::Test {
protected:
    fs::path capture_path() const { return directory.path() / "capture"; }
    fs::path db() const { return capture_path() / "db"; }

    void make_capture(const std::string& arguments = "") {
        const std::string command = "python3 '" + script.string() + "' '" + capture_path().string() + "' " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    /// Runs cr-vavuziz on the capture; gives its exit code and standard error.
    std::pair<int, std::string> run(const std::string& arguments = "") {
        const std::string command = std::string("'") + CR_VAVUZIZ_PATH + "' --verbose " + arguments + " -o '" +
                                    (directory.path() / "reports").string() + "' '" + capture_path().string() +
                                    "' >'" + (directory.path() / "out").string() + "' 2>'" +
                                    (directory.path() / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(directory.path() / "err")};
    }

    std::map<std::string, fs::file_time_type> modification_times() const {
        std::map<std::string, fs::file_time_type> times;
        for (const auto& entry : fs::directory_iterator(db())) {
            times[entry.path().filename().string()] = entry.last_write_time();
        }
        return times;
    }

    [[nodiscard]] bool has_staging_leftover() const {
        if (!fs::is_directory(db())) {
            return false;
        }
        for (const auto& entry : fs::directory_iterator(db())) {
            if (entry.path().filename().string().rfind(".staging-", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    /// Every side file parses and index.db is a database metadata file.
    void expect_complete_database() const {
        for (const std::string& name : database_files) {
            EXPECT_TRUE(fs::is_regular_file(db() / name)) << name;
            if (name.ends_with(".xml")) {
                tinyxml2::XMLDocument document;
                EXPECT_EQ(document.LoadFile((db() / name).c_str()), tinyxml2::XML_SUCCESS) << name;
            }
        }
        EXPECT_TRUE(corlith::analysis::is_db_metadata_file(corlith::db::no_feature_flags_t(true), db() / "index.db"));
        EXPECT_THAT(read_file(db() / "summary.txt"), HasSubstr("Core details:\n"));
    }

    corlith::temporary_directory_t directory = corlith::create_temporary_directory("generate-db-program-%%%%%%%%");
};

TEST_F(GenerateDbProgramTest, ConvertsThenReachesReportGenerationAndReusesTheDatabase) {
    make_capture();
    const auto [code, err] = run();
    EXPECT_THAT(err, HasSubstr("Report generation is not available in this build"));
    expect_complete_database();
    EXPECT_FALSE(has_staging_leftover());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(db())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = database_files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    const std::string state = read_file(db() / "state.xml");
    EXPECT_THAT(state, HasSubstr("version=\"20260924\""));
    EXPECT_THAT(state, HasSubstr("edition=\"capsift\""));
    EXPECT_THAT(state, HasSubstr("time_unit=\"nanoseconds\""));

    const auto before = modification_times();
    const auto [second_code, second_err] = run();
    EXPECT_THAT(second_err, HasSubstr("Database already generated - Skipping"));
    EXPECT_EQ(modification_times(), before);
    EXPECT_EQ(second_code, code);

    // --clean makes a new database (its state.xml is a new file).
    const auto state_before = fs::last_write_time(db() / "state.xml");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto [clean_code, clean_err] = run("--clean");
    EXPECT_THAT(clean_err, Not(HasSubstr("Database already generated - Skipping")));
    EXPECT_GT(fs::last_write_time(db() / "state.xml"), state_before);
    expect_complete_database();
}

TEST_F(GenerateDbProgramTest, UnsupportedProtocolIsReportedAndLeavesNoDatabase) {
    make_capture("--protocol 970");
    const auto [code, err] = run();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(err, HasSubstr("Cannot convert " + capture_path().string() + ": capture protocol 970 is not supported"));
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(GenerateDbProgramTest, CaptureWithoutSummaryLeavesNoDatabase) {
    make_capture("--no-summary");
    const auto [code, err] = run();
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(fs::exists(db() / "state.xml"));
    EXPECT_FALSE(has_staging_leftover());
}

TEST_F(GenerateDbProgramTest, JitdumpSearchHasAnEffect) {
    make_capture();
    const fs::path search = directory.path() / "search";
    fs::create_directories(search);
    std::ofstream(search / "jit-4242.dump") << "x";
    const auto [code, err] = run("--search-jitdumps '" + search.string() + "'");
    EXPECT_THAT(err, Not(HasSubstr("has no effect yet")));
    EXPECT_TRUE(fs::exists(db() / "state.xml"));
    // The capture's only process is the idle one (pid 0), for which nothing
    // is searched.
    EXPECT_FALSE(fs::exists(capture_path() / "jitdumps" / "jit-4242.dump"));
}

/// Kills cr-vavuziz at random moments of a conversion; whatever is left, the
/// database is either complete (state.xml and every file readable) or has no
/// state.xml, and the next run repairs it.
TEST_F(GenerateDbProgramTest, KilledConversionNeverLeavesADatabaseTakenForComplete) {
    make_capture();
    const auto started = std::chrono::steady_clock::now();
    (void)run();
    const auto full = std::chrono::steady_clock::now() - started;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(0, std::max<long>(1, micros));
    int complete = 0;
    int incomplete = 0;
    for (int round = 0; round < 20; ++round) {
        fs::remove_all(db());
        const std::string program = CR_VAVUZIZ_PATH;
        const std::string capture = capture_path().string();
        const std::string reports = (directory.path() / "reports").string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-o"),
                                   const_cast<char*>(reports.c_str()), const_cast<char*>(capture.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        if (fs::exists(db() / "state.xml")) {
            ++complete;
            expect_complete_database();
            const auto before = modification_times();
            const auto [code, err] = run();
            EXPECT_THAT(err, HasSubstr("Database already generated - Skipping")) << round;
            for (const auto& [name, time] : before) {
                if (name.rfind(".staging-", 0) != 0) {
                    EXPECT_EQ(fs::last_write_time(db() / name), time) << name;
                }
            }
        } else {
            ++incomplete;
            const auto [code, err] = run();
            EXPECT_THAT(err, Not(HasSubstr("Database already generated - Skipping"))) << round;
            expect_complete_database();
        }
        EXPECT_FALSE(has_staging_leftover()) << round;
    }
    EXPECT_EQ(complete + incomplete, 20);
}

}  // namespace
