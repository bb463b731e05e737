/*
 * Checks the jitdump collector on real files below a temporary directory: which names are chosen,
 * what lands in the capture, and which warnings are logged. Most tests fill one or two search
 * directories, run a collection and compare both the returned destinations and the copied
 * contents. The last test forks a process and kills it during a copy to show that a partial file
 * does not appear under the final name.
 */
#include "analysis/images/jitdump_collector.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;

// Parent directories are created on demand, so tests can name nested paths directly. The stream is
// a temporary and closes before the function returns.
void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The order of the members matters: the paths are built from dir_, and installed_ follows sink_ so
// that it is destroyed first and the log does not point at a dead sink.
class JitdumpCollector : public ::testing::Test {
protected:
    temporary_directory_t dir_ = create_temporary_directory("jitcollect-%%%%-%%%%");
    fs::path search_ = dir_.path() / "search";
    fs::path other_ = dir_.path() / "other";
    capture_directory_t capture_{dir_.path() / "capture"};
    cancellation_predicate_t cancel_;
    logging::recording_log_sink_t sink_;
    logging::scoped_log_sink_t installed_{&sink_};

    std::set<fs::path> collect(const std::vector<fs::path>& search, const std::set<std::int32_t>& pids) {
        // The search list must not be empty, since the factory would return null and the next line
        // would dereference it.
        const auto collector = make_jitdump_collector(false, search);
        return collector->collect_jitdump_files({}, pids, capture_, cancel_);
    }
    fs::path dest(const char* name) const { return capture_.jitdumps_directory() / name; }
};

TEST(JitdumpPidFromFileName, OneRunOfDigits) {
    EXPECT_EQ(jitdump_pid_from_file_name("jit-4711.dump"), 4711);
    EXPECT_EQ(jitdump_pid_from_file_name("perf-12.map"), 12);
    EXPECT_EQ(jitdump_pid_from_file_name("jit-1-2.dump"), std::nullopt);
    EXPECT_EQ(jitdump_pid_from_file_name("jit.dump"), std::nullopt);
    // The value lies above 2147483647, the largest one the result type can hold.
    EXPECT_EQ(jitdump_pid_from_file_name("jit-99999999999.dump"), std::nullopt);
}

TEST_F(JitdumpCollector, NoSearchPathsGiveNoCollector) {
    EXPECT_EQ(make_jitdump_collector(false, {}), nullptr);
}

TEST_F(JitdumpCollector, OnlyProcessZeroSearchesNothing) {
    // The name would match process 0, so the empty result can only come from the shortcut for the
    // set {0}.
    write(search_ / "jit-0.dump", "x");
    EXPECT_TRUE(collect({search_}, {0}).empty());
    EXPECT_FALSE(fs::exists(capture_.jitdumps_directory()));
}

TEST_F(JitdumpCollector, CollectsTheFilesOfTheCaptureProcesses) {
    // Only the first two qualify. The others fail on the case of the extension, the case of the
    // prefix, a jit name with the perf extension, an id that was not asked for, two runs of
    // digits, and no digits.
    for (const char* name : {"jit-100.dump", "perf-100.map", "jit-100.DUMP", "JIT-100.dump", "jit-100.map",
                             "perf-101.map", "jit-1-2.dump", "jit.dump"}) {
        write(search_ / name, name);
    }
    // Id 102 is requested below, so only its place in a subdirectory keeps this file out.
    write(search_ / "sub" / "jit-102.dump", "nested");
    const auto result = collect({search_}, {1, 2, 100, 102});
    EXPECT_EQ(result, (std::set<fs::path>{dest("jit-100.dump"), dest("perf-100.map")}));
    EXPECT_EQ(read(dest("jit-100.dump")), "jit-100.dump");
    EXPECT_EQ(read(dest("perf-100.map")), "perf-100.map");
    // Counting the directory entries would also reveal a temporary file left behind, which the
    // returned set does not show.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(capture_.jitdumps_directory())) ++files;
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(sink_.texts(logging::log_level_t::warn).empty());
}

TEST_F(JitdumpCollector, TheSameNameInTwoDirectoriesIsCopiedOnce) {
    write(search_ / "jit-7.dump", "first");
    write(other_ / "jit-7.dump", "second");
    // The missing directory stands between the other two to show that the scan carries on past it.
    const auto result = collect({search_, dir_.path() / "missing", other_}, {7});
    EXPECT_EQ(result, std::set<fs::path>{dest("jit-7.dump")});
    EXPECT_EQ(read(dest("jit-7.dump")), "first");
}

TEST_F(JitdumpCollector, ADestinationFromAnEarlierRunIsReportedWithoutACopy) {
    write(search_ / "jit-7.dump", "new");
    // Different contents tell a kept file from one that was copied again.
    write(dest("jit-7.dump"), "earlier");
    EXPECT_EQ(collect({search_}, {7}), std::set<fs::path>{dest("jit-7.dump")});
    EXPECT_EQ(read(dest("jit-7.dump")), "earlier");
}

TEST_F(JitdumpCollector, NoMatchCreatesNoDirectory) {
    write(search_ / "jit-7.dump", "x");
    EXPECT_TRUE(collect({search_}, {8}).empty());
    EXPECT_FALSE(fs::exists(capture_.jitdumps_directory()));
}

TEST_F(JitdumpCollector, MissingFilesAndAnUncreatableDirectoryAreReported) {
    write(search_ / "jit-7.dump", "x");
    // Calls the copy step directly, because the scan lists only files it has just seen.
    const auto result = copy_jitdump_files({search_ / "jit-8.dump", search_ / "jit-7.dump"}, capture_, cancel_);
    EXPECT_EQ(result, std::set<fs::path>{dest("jit-7.dump")});
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn),
              std::vector<std::string>{"Unable to collect jitdump file from '" + (search_ / "jit-8.dump").string() +
                                       "' (doesn't exist or not a file). Continuing anyway."});

    // Without this the warning from the first half would be counted below.
    sink_.clear();
    // A regular file stands at the capture path, so no directory can be created beneath it.
    write(dir_.path() / "blocked", "a file where the capture should be");
    const capture_directory_t blocked(dir_.path() / "blocked");
    EXPECT_TRUE(copy_jitdump_files({search_ / "jit-7.dump"}, blocked, cancel_).empty());
    const auto warnings = sink_.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, because the system's error text after it may vary.
    EXPECT_EQ(warnings[0].rfind("Unable to create jitdump directory '" + blocked.jitdumps_directory().string() +
                                    "'. Error was: ",
                                0),
              0u);
}

TEST_F(JitdumpCollector, ServesAsTheFactoryOfTheCaptureServices) {
    capture_services_t services;
    services.jitdump_collector_factory = jitdump_collector_factory();
    // The qualified name selects the function that takes the services, not the factory in this
    // namespace.
    EXPECT_EQ(analysis::make_jitdump_collector(services, {}), nullptr);
    write(search_ / "perf-9.map", "1000 10 f\n");
    const auto collector = analysis::make_jitdump_collector(services, {search_});
    ASSERT_NE(collector, nullptr);
    EXPECT_EQ(collector->collect_jitdump_files({}, {9}, capture_, cancel_), std::set<fs::path>{dest("perf-9.map")});
}

// A copy killed half-way leaves nothing under the final name, so the next run
// does not take a truncated file for one already collected.
TEST_F(JitdumpCollector, AKilledCopyLeavesNoTruncatedFile) {
    const fs::path source = search_ / "jit-5.dump";
    fs::create_directories(search_);
    {
        std::ofstream out(source, std::ios::binary);
        // 200 blocks of 1 MiB give 209715200 bytes, the same value as 200u << 20 below, enough for
        // the copy to take a noticeable time.
        const std::string block(1 << 20, 'j');
        for (int i = 0; i < 200; ++i) out << block;
    }
    // Must exist before the fork, because the polling loop iterates over it at once and would
    // throw if the child had not created it yet.
    fs::create_directories(capture_.jitdumps_directory());
    bool killed_mid_copy = false;
    // The copy may finish before the signal lands, so the race is tried up to five times.
    for (int attempt = 0; attempt < 5 && !killed_mid_copy; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
        // could delete the temporary directory the parent still uses.
        if (child == 0) {
            cancellation_predicate_t never;
            (void)copy_jitdump_files({source}, capture_, never);
            ::_exit(0);
        }
        // Wait until the temporary file has data, then kill the copy.
        for (int i = 0; i < 60000; ++i) {
            bool partial = false;
            for (const auto& e : fs::directory_iterator(capture_.jitdumps_directory())) {
                std::error_code ignored;
                // A leading dot marks the temporary file. It may be renamed between listing and
                // measuring, so a failed size query is ignored.
                if (e.path().filename().string().starts_with(".") && fs::file_size(e.path(), ignored) > 0 &&
                    !ignored) {
                    partial = true;
                }
            }
            if (partial || fs::exists(dest("jit-5.dump"))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // True only if the signal ended the child; a child that finished its copy first has exited
        // normally.
        if (WIFSIGNALED(status)) {
            killed_mid_copy = !fs::exists(dest("jit-5.dump"));
            // Killed right after the rename, the file is whole; never less.
            if (!killed_mid_copy) { EXPECT_EQ(fs::file_size(dest("jit-5.dump")), 200u << 20); }
            fs::remove(dest("jit-5.dump"));
        } else {
            fs::remove(dest("jit-5.dump"));  // the copy won the race; try again
        }
        // Clears the partial temporary file; left in place, it would satisfy the next attempt's
        // wait before that copy had begun.
        for (const auto& e : fs::directory_iterator(capture_.jitdumps_directory())) fs::remove(e.path());
    }
    // Fails when no attempt hit the middle of a copy, rather than passing without having tested
    // it.
    ASSERT_TRUE(killed_mid_copy);
    EXPECT_EQ(collect({search_}, {5}), std::set<fs::path>{dest("jit-5.dump")});
    EXPECT_EQ(fs::file_size(dest("jit-5.dump")), 200u << 20);
}

}  // namespace
}  // namespace corlith::analysis::images
