// A real perf recording of a program that spins in one function, written as
// a capture by the capture writer and converted by the real analyser: the
// database holds one backtrace record per sample of each thread, and the
// program's process and thread with its name.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/filesystem_utils.h"
#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"

namespace corlith::jubrelformat::pass_two {
namespace {

namespace fs = std::filesystem;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PerfCaptureProgramTest : public ::testing::Test {
protected:
    fs::path path(const char* name) const { return directory.path() / name; }

    /// Records `command` with `options`, writes the capture and converts
    /// it; skips when perf cannot record here.
    void record_and_convert(const std::string& options, const std::string& command = std::string(SPIN_PATH) + " 20",
                            const std::string& writer_options = "") {
        const std::string perf_data = path("perf.data").string();
        if (run("perf record -q " + options + " -o " + perf_data + " -- " + command + " > " +
                path("record.log").string() + " 2>&1") != 0) {
            GTEST_SKIP() << "perf cannot record on this machine: " << read_text(path("record.log"));
        }
        ASSERT_EQ(run(std::string("python3 ") + PERF_TO_CAPTURE_PATH + " " + perf_data + " " +
                      path("capture").string() + " " + writer_options + " > " + path("writer.log").string() + " 2>&1"),
                  0)
            << read_text(path("writer.log"));
        // Report generation may be missing from the build: the database is
        // complete either way once state.xml is there.
        (void)run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export -o " + path("out").string() + " " +
                  path("capture").string() + " > " + path("analyser.log").string() + " 2>&1");
        ASSERT_TRUE(fs::exists(path("capture") / "db" / "state.xml")) << read_text(path("analyser.log"));
        ASSERT_EQ(run("perf script -i " + perf_data + " -F tid > " + path("tids.txt").string() + " 2>/dev/null"), 0);
    }

    /// Samples per tid as perf lists them.
    std::map<std::int32_t, std::size_t> perf_samples_per_tid() const {
        std::map<std::int32_t, std::size_t> counts;
        std::istringstream lines(read_text(path("tids.txt")));
        std::int32_t tid = 0;
        while (lines >> tid) {
            ++counts[tid];
        }
        return counts;
    }

    /// (tid, unique thread id, name) of every thread of applications.xml.
    struct thread_t {
        std::uint64_t utid;
        std::string name;
        std::int32_t pid;
    };
    std::map<std::int32_t, thread_t> threads() const {
        const std::string text = read_text(path("capture") / "db" / "applications.xml");
        std::map<std::int32_t, thread_t> result;
        const std::regex process(R"re(<process [^>]*pid="(-?\d+)"[^>]*>(.*?)</process>)re");
        const std::regex thread(R"re(<thread uid="(\d+)" tid="(-?\d+)"[^>]*name="([^"]*)")re");
        for (std::sregex_iterator p(text.begin(), text.end(), process), end; p != end; ++p) {
            const std::string body = (*p)[2];
            for (std::sregex_iterator t(body.begin(), body.end(), thread); t != end; ++t) {
                result[std::stoi((*t)[2])] = thread_t{std::stoull((*t)[1]), (*t)[3], std::stoi((*p)[1])};
            }
        }
        return result;
    }

    /// The records of stream `key` in directory `directory` of the VM (or
    /// the VM's stream of the directory when `sub_directory` is false).
    std::vector<std::vector<std::uint8_t>> records(std::uint64_t directory, bool sub_directory,
                                                   std::uint64_t key) const {
        const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true),
                                                   path("capture") / "db" / "index.db",
                                                   path("capture") / "db" / "data.db");
        std::vector<std::vector<std::uint8_t>> result;
        auto dir = read.find_directory(0, directory);
        if (dir && sub_directory) {
            dir = read.find_directory(*dir, 0);
        }
        if (!dir) {
            return result;
        }
        const auto stream = read.find_stream(*dir, key);
        if (!stream) {
            return result;
        }
        corlith::db::read::db_l1_index_iterator chunks(*read.data(), read.l0_entries(*stream));
        std::vector<corlith::db::read::l1_index_entry_t> entries;
        while (chunks.next_chunk(entries)) {
            for (const auto& entry : entries) {
                const auto bytes = read.read(entry.offset, entry.size);
                result.emplace_back(bytes.begin(), bytes.end());
            }
        }
        return result;
    }

    /// The number of backtrace records in the stream of `utid`.
    std::size_t backtrace_records(std::uint64_t utid) const { return records(5, true, utid).size(); }

    temporary_directory_t directory = create_temporary_directory("perf-capture-test-%%%%%%%%");
};

TEST_F(PerfCaptureProgramTest, OneProcessGetsOneBacktraceRecordPerSample) {
    record_and_convert("-e cpu-clock -F 4000 -g -k CLOCK_MONOTONIC");
    if (IsSkipped()) {
        return;
    }
    const auto samples = perf_samples_per_tid();
    ASSERT_FALSE(samples.empty());
    const auto known = threads();
    // The kernel keeps the first 15 bytes of the program's name.
    const std::string name = fs::path(SPIN_PATH).filename().string().substr(0, 15);
    std::size_t spin_samples = 0;
    for (const auto& [tid, count] : samples) {
        const auto thread = known.find(tid);
        ASSERT_NE(thread, known.end()) << "tid " << tid << " is not in applications.xml";
        EXPECT_EQ(backtrace_records(thread->second.utid), count) << "tid " << tid;
        if (thread->second.name == name) {
            EXPECT_EQ(thread->second.pid, tid);
            spin_samples += count;
        }
    }
    EXPECT_GT(spin_samples, 0u) << read_text(path("capture") / "db" / "applications.xml");
}

TEST_F(PerfCaptureProgramTest, SystemWideSwitchRecordsBecomeTheSchedulersContextSwitches) {
    record_and_convert("-e cpu-clock -a --switch-events -g", "sleep 0.3", "--system-wide");
    if (IsSkipped()) {
        return;
    }
    const auto known = threads();
    for (const auto& [tid, count] : perf_samples_per_tid()) {
        EXPECT_TRUE(known.count(tid)) << "tid " << tid << " (" << count << " samples) is not in applications.xml";
    }
    ASSERT_EQ(run("perf report -D -i " + path("perf.data").string() + " 2>/dev/null | grep -c ' PERF_RECORD_SWITCH_CPU_WIDE ' > " +
                  path("switches.txt").string()),
              0);
    const std::size_t switch_records = std::stoul(read_text(path("switches.txt")));
    ASSERT_EQ(run("nproc --all > " + path("cpus.txt").string()), 0);
    const std::size_t cpus = std::stoul(read_text(path("cpus.txt")));
    std::size_t context_switches = 0;
    for (const auto& record : records(12, false, 0)) {
        if (!record.empty() && record[0] == 0) {
            ++context_switches;
        }
    }
    EXPECT_GE(context_switches, switch_records);
    EXPECT_LE(context_switches, switch_records + cpus);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
