// A system-wide perf recording, written as a capture and converted by the
// real analyser while being killed at random moments, and converted again
// with its data file cut off at twenty points: a killed conversion never
// leaves a database taken for complete and the next run converts the capture
// in full; a cut-off capture converts or fails with a message, never with a
// crash.
//
// The killed conversions run on a capture grown by perf_capture_make.py,
// which repeats the recording's timed records shifted in time. Its size is
// what the sanitizer build converts within the test's time: twenty kills at
// uniform moments and the conversions after them come to some thirty full
// conversions, and the sanitizer build converts about 1.2 to 1.5 s per MB
// on a loaded 16-core machine (1.5 MB: 50 to 85 s for the test).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "modules/jubrelformat/pass_two/testing/capture_program_support.h"
#include "core/filesystem_utils.h"
#include "jubrelformat/capture/detail/pass_two/pass_two.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using corlith::jubrelformat::testing::read_text;

/// The data files' size of the capture whose conversions are killed.
constexpr int killed_capture_megabytes = 1;

struct outcome_t {
    bool exited = false;
    int code = -1;
    std::string err;
};

class PerfCaptureCrashProgramTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return directory.path() / name; }
    fs::path capture() const { return path("capture"); }
    fs::path db() const { return capture() / "db"; }
    std::string perf_data() const { return path("perf.data").string(); }

    /// A short system-wide recording with call chains; skips when perf
    /// cannot record here.
    void record() {
        if (std::system(("perf record -q -e cpu-clock -a -F 1000 -g -k CLOCK_MONOTONIC -o " + perf_data() +
                         " -- sleep 0.3 > " + path("record.log").string() + " 2>&1")
                            .c_str()) != 0) {
            GTEST_SKIP() << "perf cannot record on this machine: " << read_text(path("record.log"));
        }
    }

    /// The recording as a capture of its own size.
    void record_capture() {
        record();
        if (IsSkipped()) {
            return;
        }
        // A part of the kernel symbol table keeps the capture small.
        ASSERT_EQ(std::system(("python3 " + std::string(PERF_TO_CAPTURE_PATH) + " " + perf_data() + " " +
                               capture().string() + " --system-wide --kallsyms-lines 2000 > " +
                               path("writer.log").string() + " 2>&1")
                                  .c_str()),
                  0)
            << read_text(path("writer.log"));
    }

    /// The recording repeated until the data files hold `megabytes` MiB.
    void record_large_capture(int megabytes) {
        record();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(std::system(("python3 " + std::string(PERF_CAPTURE_MAKE_PATH) + " " + perf_data() + " " +
                               capture().string() + " " + std::to_string(megabytes) + " --kallsyms-lines 2000 > " +
                               path("writer.log").string() + " 2>&1")
                                  .c_str()),
                  0)
            << read_text(path("writer.log"));
        std::uintmax_t bytes = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(capture())) {
            if (entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos) {
                bytes += entry.file_size();
            }
        }
        ASSERT_GE(bytes, static_cast<std::uintmax_t>(megabytes) << 20) << read_text(path("writer.log"));
        RecordProperty("capture_bytes", std::to_string(bytes));
    }

    /// Runs the analyser to its end.
    outcome_t convert() const {
        const std::string command = std::string(CR_VAVUZIZ_PATH) + " --no-report -o " + path("out").string() + " " +
                                    capture().string() + " > /dev/null 2> " + path("err").string() + " < /dev/null";
        const int status = std::system(command.c_str());
        return outcome_t{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(path("err"))};
    }

    /// Starts the analyser and kills it after `delay`.
    void convert_and_kill(std::chrono::microseconds delay) const {
        const std::string program = CR_VAVUZIZ_PATH;
        const std::string out = path("out").string();
        const std::string capture_text = capture().string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--no-report"),
                                   const_cast<char*>("-o"), const_cast<char*>(out.c_str()),
                                   const_cast<char*>(capture_text.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    /// Every file of the database is there and every side file parses.
    void expect_complete_database() const {
        for (const std::string& name : corlith::jubrelformat::capture::detail::database_file_order()) {
            EXPECT_TRUE(fs::is_regular_file(db() / name)) << name;
            if (name.ends_with(".xml")) {
                tinyxml2::XMLDocument document;
                EXPECT_EQ(document.LoadFile((db() / name).c_str()), tinyxml2::XML_SUCCESS) << name;
            }
        }
    }

    /// What a full conversion yields: the threads and the size of the data.
    std::pair<std::string, std::uintmax_t> fingerprint() const {
        return {read_text(db() / "applications.xml"), fs::file_size(db() / "data.db")};
    }

    corlith::temporary_directory_t directory = corlith::create_temporary_directory("perf-crash-%%%%%%%%");
};

TEST_F(PerfCaptureCrashProgramTest, KilledConversionsNeverLeaveADatabaseTakenForCompleteAndTheNextRunConvertsAll) {
    record_large_capture(killed_capture_megabytes);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const outcome_t first = convert();
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("full_conversion_ms", std::to_string(full.count() / 1000));
    ASSERT_TRUE(first.exited && first.code == 0) << first.err;
    EXPECT_THAT(first.err, Not(HasSubstr("Out of order event sequence received")));
    expect_complete_database();
    const auto expected = fingerprint();
    ASSERT_THAT(expected.first, HasSubstr("<thread "));

    std::mt19937 random(117);
    std::uniform_int_distribution<long> delay(0, full.count());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(db());
        convert_and_kill(std::chrono::microseconds(delay(random)));
        if (fs::exists(db() / "state.xml")) {
            // Killed after the commit: the database is whole.
            expect_complete_database();
            EXPECT_EQ(fingerprint(), expected);
            continue;
        }
        const outcome_t next = convert();
        ASSERT_TRUE(next.exited && next.code == 0) << next.err;
        EXPECT_THAT(next.err, Not(HasSubstr("Database already generated")));
        expect_complete_database();
        EXPECT_EQ(fingerprint(), expected);
    }
}

TEST_F(PerfCaptureCrashProgramTest, CutOffCapturesConvertOrFailWithAMessage) {
    record_capture();
    if (IsSkipped()) {
        return;
    }
    const fs::path data_file = capture() / "0000000000";
    const std::string whole = read_text(data_file);
    ASSERT_GT(whole.size(), 1000u);
    int converted = 0;
    int failed = 0;
    for (int point = 1; point <= 20; ++point) {
        const std::size_t size = whole.size() * static_cast<std::size_t>(point) / 21;
        SCOPED_TRACE(size);
        fs::remove_all(db());
        {
            std::ofstream out(data_file, std::ios::binary | std::ios::trunc);
            out.write(whole.data(), static_cast<std::streamsize>(size));
        }
        const outcome_t outcome = convert();
        ASSERT_TRUE(outcome.exited) << "the analyser was ended by a signal";
        EXPECT_THAT(outcome.err, Not(HasSubstr("Sanitizer")));
        EXPECT_THAT(outcome.err, Not(HasSubstr("runtime error")));
        EXPECT_THAT(outcome.err, Not(HasSubstr("Out of order event sequence received")));
        if (outcome.code == 0) {
            ++converted;
            expect_complete_database();
        } else {
            ++failed;
            EXPECT_EQ(outcome.code, 1);
            EXPECT_FALSE(outcome.err.empty());
            EXPECT_FALSE(fs::exists(db() / "state.xml"));
        }
    }
    EXPECT_EQ(converted + failed, 20);
}

}  // namespace
