// Database generation through the real cr-vavuziz.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "analysis/db/read/capture_state.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/codec/packed_int.h"
#include "core/filesystem_utils.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "db/db_feature_flags.h"
#include "db/read/db_structure_base.h"
#include "modules/db/src/testing/db_stream_records.h"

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

    /// Writes the capture of a perf recording with the source tree's capture
    /// writer, `arguments` added to its command line.
    void convert_recording(const fs::path& perf_data, const std::string& arguments) {
        const std::string command = "python3 '" +
                                    (fs::path(LUMETRA_SOURCE_DIR) /
                                     "modules/jubrelformat/pass_one/frame_decoder/testdata/perf_to_capture.py")
                                        .string() +
                                    "' '" + perf_data.string() + "' '" + capture_path().string() + "' " + arguments;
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
            if (entry.path().filename().string().rfind(".staging", 0) == 0) {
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

    /// The database directory holds its files and nothing else.
    void expect_only_database_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(db())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = database_files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }

    corlith::temporary_directory_t directory = corlith::create_temporary_directory("generate-db-program-%%%%%%%%");
};

TEST_F(GenerateDbProgramTest, ConvertsThenGeneratesReportsAndReusesTheDatabase) {
    make_capture();
    const auto [code, err] = run();
    // A capture without SPE samples has no SPE data in its database, so the
    // reports are made without --no-spe.
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("Exception")));
    EXPECT_THAT(err, HasSubstr("Analysis successful"));
    EXPECT_TRUE(fs::is_directory(capture_path() / "report-new")) << err;
    expect_complete_database();
    EXPECT_FALSE(has_staging_leftover());
    expect_only_database_files();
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

    // A database without counter streams does not serve a request for them.
    const auto plain_state = fs::last_write_time(db() / "state.xml");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto [export_code, export_err] = run("--quarv-export");
    EXPECT_THAT(export_err, Not(HasSubstr("Database already generated - Skipping")));
    EXPECT_GT(fs::last_write_time(db() / "state.xml"), plain_state);
    expect_complete_database();
}

// A converter killed mid-commit leaves its staging directory in "db"; the
// next run removes it with what is in it (a link in it goes, what it names
// stays), and leaves the staging directory of a converter that still runs
// and what is not a staging directory.
TEST_F(GenerateDbProgramTest, StagingDirectoryOfAKilledConverterIsRemovedByTheNextRun) {
    make_capture();
    const auto [first_code, first_err] = run();
    ASSERT_EQ(first_code, 0) << first_err;
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string left = ".staging." + std::to_string(dead) + "-17.tmp";
    const std::string running = ".staging." + std::to_string(::getpid()) + "-18.tmp";
    const std::string other_name = ".other." + std::to_string(dead) + "-19.tmp";
    for (const std::string& name : {left, running, other_name}) {
        fs::create_directories(db() / name / "nested");
        std::ofstream(db() / name / "index.db") << "partial";
        std::ofstream(db() / name / "nested" / "data.db") << "partial";
    }
    const fs::path outside = directory.path() / "outside";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, db() / left / "link");
    fs::create_symlink(directory.path(), db() / left / "nested" / "folder-link");

    const auto [code, err] = run();
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, HasSubstr("Database already generated - Skipping"));
    expect_complete_database();
    EXPECT_FALSE(fs::exists(fs::symlink_status(db() / left)));
    EXPECT_TRUE(fs::is_regular_file(db() / running / "nested" / "data.db"));
    EXPECT_TRUE(fs::is_regular_file(db() / other_name / "nested" / "data.db"));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_TRUE(fs::is_directory(capture_path()));
}

// A new conversion takes the earlier database away whole, whatever it
// holds, before it writes its own; links in it go, what they name stays. A
// folder that a killed analyser left taking a database away goes too, one of
// an analyser that still runs stays.
TEST_F(GenerateDbProgramTest, ANewConversionTakesTheEarlierDatabaseAwayWhole) {
    make_capture();
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const fs::path outside = directory.path() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "file") << "keep";
    std::ofstream(outside / "folder" / "inner") << "keep";
    const std::string killed = ".db-removed." + std::to_string(dead) + "-5.tmp";
    const std::string running = ".db-removed." + std::to_string(::getpid()) + "-6.tmp";
    struct case_t {
        const char* what;
        std::function<void()> make;  // the earlier database
    };
    const std::vector<case_t> cases{
        {"a complete database", [&] { ASSERT_EQ(run().first, 0); }},
        {"a database with more files, folders and links",
         [&] {
             ASSERT_EQ(run().first, 0);
             fs::create_directories(db() / "image-metadata" / "libold.so" / "deeper");
             std::ofstream(db() / "image-metadata" / "libold.so" / "functions.bin") << "old";
             std::ofstream(db() / "image-metadata" / "libold.so" / "deeper" / "x") << "old";
             std::ofstream(db() / "stale.xml") << "<old/>";
             fs::create_symlink(outside / "file", db() / "file-link");
             fs::create_symlink(outside / "folder", db() / "image-metadata" / "folder-link");
         }},
        {"a database that is a link to a folder", [&] { fs::create_directory_symlink(outside / "folder", db()); }},
        {"a database that is a file", [&] { std::ofstream(db()) << "not a database"; }},
        {"a database of only a state file", [&] {
             fs::create_directories(db());
             std::ofstream(db() / "state.xml") << "<broken";
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(db());
        for (const std::string& name : {killed, running}) {
            fs::create_directories(capture_path() / name / "db" / "nested");
            std::ofstream(capture_path() / name / "db" / "nested" / "data.db") << "partial";
        }
        c.make();
        const auto [code, err] = run("--clean");
        ASSERT_EQ(code, 0) << err;
        EXPECT_THAT(err, Not(HasSubstr("Database already generated - Skipping")));
        expect_complete_database();
        expect_only_database_files();
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(capture_path())) {
            if (entry.path().filename().string().starts_with(".db-removed")) {
                aside.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(aside, std::vector<std::string>{running});
        EXPECT_TRUE(fs::is_regular_file(capture_path() / running / "db" / "nested" / "data.db"));
        EXPECT_EQ(read_file(outside / "file"), "keep");
        EXPECT_EQ(read_file(outside / "folder" / "inner"), "keep");
        fs::remove_all(capture_path() / running);
    }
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

/// Starts cr-vavuziz on the capture and kills it at the `kill_at`-th file
/// event (creation or rename) in the capture, its db or a staging directory,
/// or lets it finish when there are fewer; gives the number of events seen.
int run_and_kill_at_event(const fs::path& capture, const fs::path& reports, int kill_at) {
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) {
        ADD_FAILURE() << "inotify_init1";
        return 0;
    }
    const std::uint32_t mask = IN_CREATE | IN_MOVED_TO;
    std::map<int, fs::path> watched;
    const auto watch = [&](const fs::path& path) {
        const int wd = ::inotify_add_watch(notify, path.c_str(), mask);
        if (wd >= 0) {
            watched[wd] = path;
        }
    };
    watch(capture);
    if (fs::is_directory(capture / "db")) {
        watch(capture / "db");
    }
    const std::string program = CR_VAVUZIZ_PATH;
    const std::string capture_text = capture.string();
    const std::string reports_text = reports.string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-o"),
                               const_cast<char*>(reports_text.c_str()), const_cast<char*>(capture_text.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(notify);
        ADD_FAILURE() << "posix_spawn";
        return 0;
    }
    int events = 0;
    bool killed = false;
    for (;;) {
        pollfd descriptor{notify, POLLIN, 0};
        (void)::poll(&descriptor, 1, 10);
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = ::read(notify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) {
                continue;
            }
            const fs::path where = watched[event->wd] / event->name;
            const std::string name = event->name;
            if ((event->mask & IN_ISDIR) != 0 && (name == "db" || name.rfind(".staging", 0) == 0)) {
                watch(where);
            }
            if (++events == kill_at && !killed) {
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            break;
        }
    }
    ::close(notify);
    return events;
}

TEST_F(GenerateDbProgramTest, KilledAtEveryFileEventNeverLeavesADatabaseTakenForComplete) {
    make_capture();
    const fs::path reports = directory.path() / "reports";
    const int total = run_and_kill_at_event(capture_path(), reports, 0);
    ASSERT_GT(total, 0);
    expect_complete_database();
    for (int k = 1; k <= total; ++k) {
        fs::remove_all(db());
        (void)run_and_kill_at_event(capture_path(), reports, k);
        const bool complete = fs::exists(db() / "state.xml");
        if (complete) {
            expect_complete_database();
        }
        const auto [code, err] = run();
        EXPECT_EQ(err.find("Database already generated - Skipping") != std::string::npos, complete) << k;
        expect_complete_database();
        EXPECT_FALSE(has_staging_leftover()) << k;
    }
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
                if (name.rfind(".staging", 0) != 0) {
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

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

/// (device, thread, duration, value) of every record of the machine's
/// stream below directories `directory` and `key`.
std::vector<std::vector<std::int64_t>> counter_records(const fs::path& db, std::uint64_t directory,
                                                       std::uint64_t key) {
    const read_root_t read =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db / "index.db", db / "data.db");
    std::vector<std::vector<std::int64_t>> result;
    auto dir = read.find_directory(0, directory);
    if (dir) {
        dir = read.find_directory(*dir, key);
    }
    if (!dir) {
        return result;
    }
    const auto stream = read.find_stream(*dir, 0);
    if (!stream) {
        return result;
    }
    for (const auto& record : corlith::db::testing::stream_records(read, *stream)) {
        std::span<const std::uint8_t> rest(record.bytes);
        std::vector<std::int64_t> fields;
        for (int i = 0; i < 4; ++i) {
            const auto field = corlith::unpack_signed_varint(rest);
            fields.push_back(field.value);
            rest = rest.subspan(field.length);
        }
        result.push_back(std::move(fields));
    }
    return result;
}

/// Records the spinning program with perf (`events` and their sampling
/// options) and writes the capture with a derived metric whose cycles event
/// is the second event; the number of its samples, or nothing when perf
/// cannot record here.
std::optional<std::int64_t> record_metric_capture(const fs::path& work, const fs::path& capture,
                                                  const std::string& events, const std::string& metric = "") {
    const fs::path perf_data = work / "perf.data";
    const std::string record = "perf record -q " + events + " -o '" + perf_data.string() + "' -- '" + SPIN_PATH +
                               "' 20 >'" + (work / "record.log").string() + "' 2>&1";
    if (std::system(record.c_str()) != 0) {
        return std::nullopt;
    }
    const fs::path writer = fs::path(LUMETRA_SOURCE_DIR) /
                            "modules/jubrelformat/src/capture/generate_db/testdata/perf_metric_capture.py";
    EXPECT_EQ(std::system(("python3 '" + writer.string() + "' '" + perf_data.string() + "' '" + capture.string() +
                           "' --kallsyms-lines 200 " + metric)
                              .c_str()),
              0);
    const std::string count = "perf script -i '" + perf_data.string() +
                              "' -F event 2>/dev/null | grep -c task-clock >'" + (work / "count").string() + "'";
    (void)std::system(count.c_str());
    return std::stoll("0" + read_file(work / "count"));
}

// A real perf recording of two clock events sampled by period, the second
// declared the cycles event of a derived metric: its samples become the
// metric's counter series.
TEST_F(GenerateDbProgramTest, MetricSamplesOfARealRecordingFillTheMetricSeries) {
    constexpr std::int64_t period = 100000;
    const auto samples = record_metric_capture(directory.path(), capture_path(),
                                               "-e cpu-clock -e task-clock -c " + std::to_string(period));
    if (!samples) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    ASSERT_GT(*samples, 1);

    // Counter series are written for --quarv-export.
    const auto [code, err] = run("--quarv-export");
    // The reports of the converted capture are made as well.
    EXPECT_EQ(code, 0) << err;
    ASSERT_TRUE(fs::exists(db() / "state.xml")) << err;
    expect_complete_database();

    // The sampled event is attribute key 1; every written share belongs to
    // a sample of it, whose whole period the shares add up to.
    const auto records = counter_records(db(), 16, 1);
    ASSERT_FALSE(records.empty()) << err;
    std::int64_t total = 0;
    std::int64_t highest_cpu = 0;
    for (const auto& fields : records) {
        highest_cpu = std::max(highest_cpu, fields[0]);
        EXPECT_GE(fields[2], 0) << "a share covers a span of running time";
        EXPECT_GT(fields[3], 0);
        total += fields[3];
    }
    EXPECT_EQ(total % period, 0) << "whole samples are shared out";
    EXPECT_LE(total, *samples * period);
    EXPECT_TRUE(counter_records(db(), 8, 1).empty()) << "a metric's event is no static counter";

    // counters.xml: the metric with its cycles event sampling by period, and
    // the highest CPU its series saw.
    const corlith::analysis::db::read::db_counters_metadata_t counters(db());
    ASSERT_EQ(counters.metrics.size(), 1U);
    const std::string text = read_file(db() / "counters.xml");
    EXPECT_THAT(text, HasSubstr("sampling_event_key=\"1\" sample_period=\"" + std::to_string(period) + "\""));
    EXPECT_THAT(text, HasSubstr("max_device_no=\"" + std::to_string(highest_cpu) + "\""));
}

// A metric counter named after a CPU model of the analyser's metric table:
// counters.xml names the metric's events after the metric's definition.
TEST_F(GenerateDbProgramTest, MetricEventsOfAKnownCpuModelAreNamed) {
    // The metric's STALL_FRONTEND is the second cpu-clock (key 2): key 0
    // holds the count of the metric's samples.
    const auto samples = record_metric_capture(directory.path(), capture_path(),
                                               "-e cpu-clock -e task-clock -e cpu-clock -c 100000",
                                               "--metric ORVANEv9_kovra_Wisk_metric_frontend_stalled_cycles "
                                               "--metric-event 0x23:2");
    if (!samples) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    const auto [code, err] = run("--quarv-export");
    // The reports of the converted capture are made as well.
    EXPECT_EQ(code, 0) << err;
    ASSERT_TRUE(fs::exists(db() / "state.xml")) << err;
    const corlith::analysis::db::read::db_counters_metadata_t counters(db());
    ASSERT_EQ(counters.metrics.size(), 1U) << read_file(db() / "counters.xml");
    const auto& events = counters.metrics[0].per_vm.begin()->second.events;
    ASSERT_EQ(events.size(), 2U) << read_file(db() / "counters.xml");
    EXPECT_EQ(events.at(0x11).name, "CPU_CYCLES");
    EXPECT_EQ(events.at(0x23).name, "STALL_FRONTEND");
    EXPECT_THAT(err, Not(HasSubstr("Failed to find metric processor for ")));
}

// A metric event under key 0 would add into the count of the metric's
// samples, which the reports keep under that key: the conversion fails and
// says which metric.
TEST_F(GenerateDbProgramTest, AMetricEventOfKeyZeroFailsTheConversionNamingTheMetric) {
    const auto samples = record_metric_capture(directory.path(), capture_path(), "-e cpu-clock -e task-clock -c 100000",
                                               "--metric ORVANEv9_kovra_Wisk_metric_frontend_stalled_cycles "
                                               "--metric-event 0x23:0");
    if (!samples) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    const auto [code, err] = run();
    EXPECT_NE(code, 0) << err;
    EXPECT_THAT(err, HasSubstr("The metric ORVANEv9_kovra_Wisk_metric_frontend_stalled_cycles has the event key 0, "
                               "which the reports keep for the count of its samples"));
    EXPECT_FALSE(fs::exists(db() / "state.xml"));
}

/// The fields of one CSV line; a quoted field may hold commas and doubled
/// quotes.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A recording whose metric has a processor in the analyser's metric table:
// the metric's own key (100) is no event of it, so the report's metric columns
// come from its events and sampling event alone, and the reports carry the
// metric beside the raw counters it is computed from.
TEST_F(GenerateDbProgramTest, ReportsOfAMetricCaptureCarryTheMetricOfItsRawCounters) {
    constexpr std::int64_t period = 100000;
    // Attribute keys 0, 1 and 2: task-clock (1) is the cycles event, the
    // second cpu-clock (2) the metric's STALL_FRONTEND.
    const auto samples = record_metric_capture(directory.path(), capture_path(),
                                               "-e cpu-clock -e task-clock -e cpu-clock -c " + std::to_string(period),
                                               "--metric ORVANEv9_kovra_Wisk_metric_frontend_stalled_cycles "
                                               "--metric-event 0x23:2");
    if (!samples) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    ASSERT_GT(*samples, 1);
    const auto [code, err] = run("--include-raw-counter --quarv-export");
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("Exception")));
    EXPECT_THAT(err, Not(HasSubstr("no matching processor")));
    EXPECT_THAT(read_file(db() / "counters.xml"), HasSubstr("key=\"100\" sampling_event_key=\"1\""));

    const fs::path reports = directory.path() / "reports";
    std::istringstream csv(read_file(reports / "functions-capture-metrics.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line)) << err;
    const std::vector<std::string> header = csv_fields(line);
    const auto column = [&](const std::string& start) -> std::size_t {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i].starts_with(start)) {
                return i;
            }
        }
        ADD_FAILURE() << "no column " << start << " in " << line;
        return 0;
    };
    const std::size_t cycles = column("Raw Counters: Event 0x11:");
    const std::size_t stalls = column("Raw Counters: Event 0x23:");
    const std::size_t counted = column("Metrics: Sample Count");
    const std::size_t metric = column("Metric: IPC");
    ASSERT_FALSE(HasFailure());

    std::int64_t total_cycles = 0;
    std::int64_t total_counted = 0;
    std::size_t rows = 0;
    while (std::getline(csv, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        ASSERT_EQ(fields.size(), header.size()) << line;
        SCOPED_TRACE(line);
        ++rows;
        const std::int64_t c = std::stoll(fields[cycles]);
        const std::int64_t s = std::stoll(fields[stalls]);
        total_cycles += c;
        total_counted += std::stoll(fields[counted]);
        if (c == 0) {
            EXPECT_EQ(fields[metric], "") << "a zero denominator gives the empty cell";
            continue;
        }
        // STALL_FRONTEND over CPU_CYCLES as a percentage, held within 0 to 100.
        const double expected = std::min(100.0, 100.0 * static_cast<double>(s) / static_cast<double>(c));
        ASSERT_FALSE(fields[metric].empty());
        EXPECT_NEAR(std::stod(fields[metric]), expected, 0.0005);
    }
    EXPECT_GT(rows, 0U);
    // Every sample of the cycles event is a counted metrics sample (its own 1
    // and the count its values carry), and adds its period to the cycles.
    EXPECT_GT(total_cycles, 0);
    EXPECT_EQ(total_cycles % period, 0);
    EXPECT_EQ(total_counted, 2 * (total_cycles / period));
    EXPECT_LE(total_cycles, *samples * period);

    EXPECT_TRUE(fs::is_regular_file(reports / "callpaths-capture-metrics.csv"));
    for (const char* name : {"callpath_total_metrics.json", "callpath_self_metrics.json"}) {
        const auto json = nlohmann::json::parse(read_file(reports / name), nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << name;
        EXPECT_THAT(json.dump(), HasSubstr("\"name\":\"IPC\"")) << name;
    }
}

// The capture lists its clusters under the ids 0 and 2: the conversion
// numbers them densely and the database lists both.
TEST_F(GenerateDbProgramTest, CaptureClusterIdsWithAGapConvert) {
    make_capture("--cores 4 --clusters a,a,b,b --cluster-ids a=0,b=2");
    const auto [code, err] = run();
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("Exception")));
    expect_complete_database();
    tinyxml2::XMLDocument devices;
    ASSERT_EQ(devices.LoadFile((db() / "devices.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* clusters = devices.RootElement()->FirstChildElement("clusters");
    ASSERT_NE(clusters, nullptr);
    std::vector<std::pair<std::string, std::string>> listed;
    int cpus = 0;
    for (const auto* cluster = clusters->FirstChildElement("cluster"); cluster != nullptr;
         cluster = cluster->NextSiblingElement("cluster")) {
        listed.emplace_back(cluster->Attribute("id"), cluster->Attribute("name"));
        for (const auto* cpu = cluster->FirstChildElement("cpu"); cpu != nullptr; cpu = cpu->NextSiblingElement("cpu")) {
            ++cpus;
        }
    }
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"0", "a"}, {"1", "b"}}));
    EXPECT_EQ(cpus, 4);
}

// The same recording sampled by frequency (perf's default): the metric has
// no sampling period, so it is left out of counters.xml with a warning and
// the capture is converted all the same.
TEST_F(GenerateDbProgramTest, FrequencySampledMetricIsLeftOutWithAWarning) {
    const auto samples = record_metric_capture(directory.path(), capture_path(), "-e cpu-clock -e task-clock -F 999");
    if (!samples) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    const auto [code, err] = run("--quarv-export");
    // The reports of the converted capture are made as well.
    EXPECT_EQ(code, 0) << err;
    ASSERT_TRUE(fs::exists(db() / "state.xml")) << err;
    expect_complete_database();
    EXPECT_THAT(read_file(db() / "counters.xml"), Not(HasSubstr("<metric")));
    const std::string warnings = read_file(db() / "warnings.xml");
    EXPECT_THAT(warnings, HasSubstr("Metric Counters"));
    EXPECT_THAT(warnings,
                HasSubstr("The metric Kovra_metric_ipc was left out: none of its cycles events samples by period."));
}

// A real recording: the recorded program's JIT dump is found in the search
// path and copied into the capture after the conversion; a reused database
// collects nothing.
TEST_F(GenerateDbProgramTest, JitdumpOfARecordedProcessIsCollectedAfterConversion) {
    const fs::path perf_data = directory.path() / "perf.data";
    const std::string record = "perf record -q -e cpu-clock -o '" + perf_data.string() + "' -- '" + SPIN_PATH +
                               "' 5 >'" + (directory.path() / "record.log").string() + "' 2>&1";
    if (std::system(record.c_str()) != 0) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    ASSERT_NO_FATAL_FAILURE(convert_recording(perf_data, "--kallsyms-lines 200"));
    ASSERT_EQ(std::system(("perf script -i '" + perf_data.string() + "' -F pid 2>/dev/null | head -1 >'" +
                           (directory.path() / "pid").string() + "'")
                              .c_str()),
              0);
    const std::string pid = std::to_string(std::stoi(read_file(directory.path() / "pid")));
    const fs::path search = directory.path() / "search";
    fs::create_directories(search);
    std::ofstream(search / ("jit-" + pid + ".dump")) << "dump of " << pid;
    std::ofstream(search / "jit-1.dump") << "another process";

    const auto [code, err] = run("--search-jitdumps '" + search.string() + "'");
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("has no effect yet")));
    ASSERT_TRUE(fs::exists(db() / "state.xml")) << err;
    EXPECT_THAT(read_file(db() / "applications.xml"), HasSubstr("pid=\"" + pid + "\""));
    EXPECT_EQ(read_file(capture_path() / "jitdumps" / ("jit-" + pid + ".dump")), "dump of " + pid);
    EXPECT_FALSE(fs::exists(capture_path() / "jitdumps" / "jit-1.dump")) << "no process 1 was recorded";

    fs::remove_all(capture_path() / "jitdumps");
    const auto [again, again_err] = run("--search-jitdumps '" + search.string() + "'");
    EXPECT_THAT(again_err, HasSubstr("Database already generated - Skipping"));
    EXPECT_FALSE(fs::exists(capture_path() / "jitdumps" / ("jit-" + pid + ".dump"))) << "the reuse path collects nothing";
}

/// The text of every functions report of `reports`.
std::string functions_reports(const fs::path& reports) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(reports, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.starts_with("functions") && name.ends_with(".csv")) {
            text += read_file(entry.path());
        }
    }
    return text;
}

// A real recording of a program whose file exists twice under one name, with
// two build ids. The capture carries the build id perf read from the
// recorded file, so the analyser refuses the file of the other build id;
// a clean run with a search path that holds the right file collects the
// images again and symbolises with it.
TEST_F(GenerateDbProgramTest, ImagesAreTakenByBuildIdAndCollectedAgainByACleanRun) {
    const fs::path perf_data = directory.path() / "perf.data";
    const std::string record = "perf record -q -e cpu-clock -o '" + perf_data.string() + "' -- '" + BUILD_ID_SPIN_A +
                               "' 10 >'" + (directory.path() / "record.log").string() + "' 2>&1";
    if (std::system(record.c_str()) != 0) {
        GTEST_SKIP() << "perf cannot record on this machine: " << read_file(directory.path() / "record.log");
    }
    ASSERT_EQ(std::system(("perf buildid-list -i '" + perf_data.string() + "' >'" +
                           (directory.path() / "build-ids").string() + "' 2>/dev/null")
                              .c_str()),
              0);
    constexpr const char* right = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4";
    constexpr const char* wrong = "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4";
    ASSERT_THAT(read_file(directory.path() / "build-ids"), HasSubstr(std::string(right) + " " + BUILD_ID_SPIN_A));
    ASSERT_NO_FATAL_FAILURE(convert_recording(perf_data, "--kallsyms-lines 200"));
    const fs::path right_dir = fs::path(BUILD_ID_SPIN_A).parent_path();
    const fs::path wrong_dir = fs::path(BUILD_ID_SPIN_B).parent_path();
    const fs::path image = capture_path() / "images" / "build_id_spin";

    // The file found first has the other build id: it is copied (the search
    // only ranks by build id) but never used.
    const auto [code, err] = run("--search-images '" + wrong_dir.string() + "'");
    ASSERT_EQ(code, 0) << err;
    EXPECT_THAT(read_file(db() / "executable_paths.xml"),
                HasSubstr("path=\"" + std::string(BUILD_ID_SPIN_A) + "\" build_id=\"" + right + "\""));
    ASSERT_TRUE(fs::is_regular_file(image)) << err;
    EXPECT_EQ(read_file(image), read_file(BUILD_ID_SPIN_B));
    const fs::path reports = directory.path() / "reports";
    const std::string refused = functions_reports(reports);
    ASSERT_FALSE(refused.empty()) << err;
    // The function is a quoted symbol field; an unresolved sample names the
    // image instead.
    EXPECT_THAT(refused, Not(HasSubstr("\"spin\""))) << "the image of build id " << wrong << " was used";
    EXPECT_THAT(refused, HasSubstr("<Unknown code in build_id_spin>"));

    // Without --clean the images the capture has stay; with it they are
    // collected again and the right file replaces the wrong one.
    const auto [again_code, again_err] = run("--search-images '" + right_dir.string() + "'");
    ASSERT_EQ(again_code, 0) << again_err;
    EXPECT_EQ(read_file(image), read_file(BUILD_ID_SPIN_B));
    const auto [clean_code, clean_err] = run("--clean --search-images '" + right_dir.string() + "'");
    ASSERT_EQ(clean_code, 0) << clean_err;
    EXPECT_EQ(read_file(image), read_file(BUILD_ID_SPIN_A));
    EXPECT_THAT(functions_reports(reports), HasSubstr("\"build_id_spin\",\"spin\"")) << clean_err;
}

}  // namespace

namespace {

/// The rows of a functions report without its uid column (numbered by the
/// run), sorted.
std::vector<std::string> functions_rows_without_uids(const std::string& report) {
    std::vector<std::string> rows;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // "samples",uid,"image","symbol",...: the second field goes.
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        rows.push_back(second == std::string::npos ? line : line.substr(0, first) + line.substr(second));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

// A real recording with kernel samples and the machine's whole kernel symbol
// table: a first run that searches for images (the images are collected
// between the conversion and their extraction), and a later run that reuses
// the database, name the kernel's functions as a first run that does not
// search.
TEST_F(GenerateDbProgramTest, RunsThatSearchOrReuseNameTheKernelAsAFirstRunThatDoesNot) {
    const fs::path perf_data = directory.path() / "perf.data";
    const std::string record = "perf record -q -e cpu-clock -g -o '" + perf_data.string() +
                               "' -- dd if=/dev/zero of=/dev/null bs=1 count=100000 >'" +
                               (directory.path() / "record.log").string() + "' 2>&1";
    if (std::system(record.c_str()) != 0) {
        GTEST_SKIP() << "perf cannot record the kernel on this machine: "
                     << read_file(directory.path() / "record.log");
    }
    ASSERT_NO_FATAL_FAILURE(convert_recording(perf_data, ">/dev/null"));
    const fs::path search = directory.path() / "search";
    fs::create_directories(search);
    const fs::path reports = directory.path() / "reports";
    const auto [searched_code, searched_err] =
        run("--clean --no-filter-kernel-addresses --search-images '" + search.string() + "'");
    ASSERT_EQ(searched_code, 0) << searched_err;
    const std::string searched = functions_reports(reports);
    fs::remove_all(reports);
    const auto [plain_code, plain_err] = run("--clean --no-filter-kernel-addresses");
    ASSERT_EQ(plain_code, 0) << plain_err;
    const std::string plain = functions_reports(reports);
    if (plain.find("\"kernel\",") == std::string::npos) {
        GTEST_SKIP() << "the recording holds no kernel samples:\n" << plain;
    }
    EXPECT_EQ(functions_rows_without_uids(searched), functions_rows_without_uids(plain));
    for (const std::string& options : {std::string(), "--search-images '" + search.string() + "'"}) {
        SCOPED_TRACE("reused with '" + options + "'");
        fs::remove_all(reports);
        const auto [reused_code, reused_err] = run("--no-filter-kernel-addresses " + options);
        ASSERT_EQ(reused_code, 0) << reused_err;
        EXPECT_THAT(reused_err, HasSubstr("Database already generated - Skipping"));
        EXPECT_EQ(functions_rows_without_uids(functions_reports(reports)), functions_rows_without_uids(plain));
    }
}
