// A real perf recording of a program that spins in one function, written as
// a capture by the capture writer and converted by the real analyser: the
// database holds one backtrace record per sample of each thread, and the
// program's process and thread with its name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem_utils.h"
#include "data-source/linux/kallsyms_entry.h"
#include "data-source/linux/kallsyms_parser.h"
#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "modules/jubrelformat/pass_two/testing/capture_program_support.h"

namespace corlith::jubrelformat::pass_two {
namespace {

namespace fs = std::filesystem;

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

using testing::read_text;
using testing::run;
using testing::unpack;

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
        // Read by plain search, not std::regex: the file is one line, and
        // libstdc++'s regex recurses once per character of a match, which
        // overflows the stack on a system-wide capture's larger processes.
        const std::string text = read_text(path("capture") / "db" / "applications.xml");
        const auto attribute = [](const std::string& tag, const std::string& name) {
            const std::string key = " " + name + "=\"";
            const auto at = tag.find(key);
            if (at == std::string::npos) {
                return std::string();
            }
            const auto begin = at + key.size();
            return tag.substr(begin, tag.find('"', begin) - begin);
        };
        std::map<std::int32_t, thread_t> result;
        for (auto p = text.find("<process "); p != std::string::npos; p = text.find("<process ", p)) {
            const auto head_end = text.find('>', p);
            const auto close = text.find("</process>", head_end);
            if (head_end == std::string::npos || close == std::string::npos) {
                break;
            }
            const std::int32_t pid = std::stoi(attribute(text.substr(p, head_end - p), "pid"));
            for (auto t = text.find("<thread ", head_end); t != std::string::npos && t < close;
                 t = text.find("<thread ", t + 1)) {
                const std::string tag = text.substr(t, text.find('>', t) - t);
                result[std::stoi(attribute(tag, "tid"))] =
                    thread_t{std::stoull(attribute(tag, "uid")), attribute(tag, "name"), pid};
            }
            p = close;
        }
        return result;
    }

    /// The records of stream `key` in directory `directory` of the VM (or
    /// the VM's stream of the directory when `sub_directory` is false).
    std::vector<std::vector<std::uint8_t>> records(std::uint64_t directory, bool sub_directory,
                                                   std::uint64_t key) const {
        std::vector<std::vector<std::uint8_t>> result;
        for (auto& record : testing::stream_records(path("capture") / "db", directory, sub_directory, key)) {
            result.push_back(std::move(record.bytes));
        }
        return result;
    }

    /// The call tree of the VM's backtraces: node id to (parent, path id,
    /// address).
    struct node_t {
        std::uint64_t parent;
        std::int64_t path;
        std::uint64_t address;
    };
    std::map<std::uint64_t, node_t> call_tree() const {
        const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true),
                                                   path("capture") / "db" / "index.db",
                                                   path("capture") / "db" / "data.db");
        std::map<std::uint64_t, node_t> nodes;
        auto dir = read.find_directory(0, 5);
        if (dir) {
            dir = read.find_directory(*dir, 0);
        }
        if (!dir) {
            return nodes;
        }
        for (const auto& item : read.items(*dir)) {
            if (item.value != 1) {
                continue;
            }
            const auto bytes = read.read(item.chunk.offset, item.chunk.size);
            std::size_t at = 0;
            const std::int64_t count = unpack(bytes, at);
            for (std::int64_t i = 0; i < count; ++i) {
                const auto id = static_cast<std::uint64_t>(unpack(bytes, at));
                const auto parent = static_cast<std::uint64_t>(unpack(bytes, at));
                (void)unpack(bytes, at);
                const std::int64_t path_id = unpack(bytes, at);
                const auto address = static_cast<std::uint64_t>(unpack(bytes, at));
                nodes[id] = node_t{parent, path_id, address};
            }
        }
        return nodes;
    }

    /// The node of a backtrace record: after core, kind, reason, ABI and the
    /// registers (number, value, path) comes the raw 64-bit flag byte.
    static std::uint64_t record_node(const std::vector<std::uint8_t>& record) {
        std::size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            (void)unpack(record, at);
        }
        const std::int64_t registers = unpack(record, at);
        for (std::int64_t i = 0; i < registers * 3; ++i) {
            (void)unpack(record, at);
        }
        ++at;
        return static_cast<std::uint64_t>(unpack(record, at));
    }

    /// Path ids of executable_paths.xml.
    std::map<std::int64_t, std::string> executable_paths() const {
        const std::string text = read_text(path("capture") / "db" / "executable_paths.xml");
        std::map<std::int64_t, std::string> result;
        const std::regex entry(R"re(<path id="(\d+)" path="([^"]*)")re");
        for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
            result[std::stoll((*it)[1])] = (*it)[2];
        }
        return result;
    }

    /// The number of backtrace records in the stream of `utid`.
    std::size_t backtrace_records(std::uint64_t utid) const { return records(5, true, utid).size(); }

    /// Backtrace records per tid, over every thread of applications.xml
    /// (a tid the kernel reused names several threads).
    std::map<std::int32_t, std::size_t> samples_per_tid() const {
        const std::string text = read_text(path("capture") / "db" / "applications.xml");
        std::map<std::int32_t, std::size_t> result;
        const std::regex thread(R"re(<thread uid="(\d+)" tid="(-?\d+)")re");
        for (std::sregex_iterator t(text.begin(), text.end(), thread), end; t != end; ++t) {
            result[std::stoi((*t)[2])] += backtrace_records(std::stoull((*t)[1]));
        }
        return result;
    }

    /// Every tid whose count differs from perf's, as "tid: ours/perf".
    /// perf's tid -1 (a sample it cannot give a task) is the idle task 0 of
    /// the capture.
    std::string differences(const std::map<std::int32_t, std::size_t>& ours,
                            const std::map<std::int32_t, std::size_t>& perf) const {
        std::string text;
        std::map<std::int32_t, std::pair<std::size_t, std::size_t>> both;
        for (const auto& [tid, count] : ours) {
            both[tid].first = count;
        }
        for (const auto& [tid, count] : perf) {
            both[std::max(tid, 0)].second += count;
        }
        for (const auto& [tid, counts] : both) {
            if (tid >= 0 && counts.first != counts.second) {
                text += " " + std::to_string(tid) + ": " + std::to_string(counts.first) + "/" +
                        std::to_string(counts.second);
            }
        }
        return text;
    }

    /// The sum of the "Periodic Samples" column of the functions file.
    std::size_t reported_periodic_samples() const {
        std::istringstream lines(read_text(path("out") / "functions-capture-periodic_sampling.csv"));
        std::string line;
        std::getline(lines, line);
        std::size_t total = 0;
        while (std::getline(lines, line)) {
            total += std::stoul(line.substr(0, line.find(',')));
        }
        return total;
    }

    /// perf's sample count of each event ("# Samples: 1K of event 'x'" is
    /// rounded, so the exact count comes from perf script).
    std::map<std::string, std::size_t> perf_samples_per_event() const {
        EXPECT_EQ(run("perf script -i " + path("perf.data").string() + " -F event > " + path("events.txt").string() +
                      " 2>/dev/null"),
                  0);
        std::map<std::string, std::size_t> counts;
        std::istringstream lines(read_text(path("events.txt")));
        std::string event;
        while (lines >> event) {
            if (event.back() == ':') {
                event.pop_back();
            }
            // "page-faults/period=2000/" is the event page-faults.
            ++counts[event.substr(0, event.find('/'))];
        }
        return counts;
    }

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

    // The innermost user frame (a frame in a file) of nearly every sample of
    // the program is in `spin`: file offset to address through the program
    // headers, then the symboliser.
    const auto paths = executable_paths();
    const auto nodes = call_tree();
    std::int64_t program = -1;
    for (const auto& [id, text] : paths) {
        if (text == SPIN_PATH) {
            program = id;
        }
    }
    ASSERT_GE(program, 4) << read_text(path("capture") / "db" / "executable_paths.xml");
    ASSERT_EQ(run(std::string("llvm-readelf-22 -lW ") + SPIN_PATH + " > " + path("headers.txt").string()), 0);
    struct load_t {
        std::uint64_t offset, address, size;
    };
    std::vector<load_t> loads;
    {
        std::istringstream lines(read_text(path("headers.txt")));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string kind, offset, address, physical, file_size;
            if (fields >> kind >> offset >> address >> physical >> file_size && kind == "LOAD") {
                loads.push_back({std::stoull(offset, nullptr, 16), std::stoull(address, nullptr, 16),
                                 std::stoull(file_size, nullptr, 16)});
            }
        }
    }
    ASSERT_FALSE(loads.empty());
    std::size_t program_samples = 0;
    std::ofstream addresses(path("addresses.txt"));
    for (const auto& [tid, thread] : known) {
        if (thread.name != name) {
            continue;
        }
        for (const auto& record : records(5, true, thread.utid)) {
            ++program_samples;
            for (auto node = nodes.find(record_node(record)); node != nodes.end();
                 node = nodes.find(node->second.parent)) {
                const auto found = paths.find(node->second.path);
                if (found == paths.end() || found->second.empty() || found->second[0] != '/') {
                    continue;
                }
                if (node->second.path == program) {
                    for (const load_t& load : loads) {
                        const std::uint64_t offset = node->second.address;
                        if (offset >= load.offset && offset < load.offset + load.size) {
                            addresses << "0x" << std::hex << (offset - load.offset + load.address) << std::dec << "\n";
                            break;
                        }
                    }
                }
                break;
            }
        }
    }
    addresses.close();
    ASSERT_EQ(run(std::string("llvm-symbolizer-22 --functions=short --no-inlines --obj=") + SPIN_PATH + " < " +
                  path("addresses.txt").string() + " > " + path("symbols.txt").string()),
              0);
    std::size_t in_spin = 0;
    {
        std::istringstream lines(read_text(path("symbols.txt")));
        std::string line;
        while (std::getline(lines, line)) {
            in_spin += line == "spin" ? 1 : 0;
        }
    }
    ASSERT_GT(program_samples, 0u);
    RecordProperty("samples", static_cast<int>(program_samples));
    RecordProperty("in_spin", static_cast<int>(in_spin));
    EXPECT_GE(in_spin * 10, program_samples * 9) << in_spin << " of " << program_samples << " samples in spin";
}

TEST_F(PerfCaptureProgramTest, SystemWideSwitchRecordsBecomeTheSchedulersContextSwitches) {
    record_and_convert("-e cpu-clock -a --switch-events -g", "sleep 0.3", "--system-wide");
    if (IsSkipped()) {
        return;
    }
    const auto known = threads();
    for (const auto& [tid, count] : perf_samples_per_tid()) {
        // perf lists samples whose task it cannot tell as tid -1; they belong
        // to no thread of the capture.
        if (tid < 0) {
            continue;
        }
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

TEST_F(PerfCaptureProgramTest, SystemWideSamplesAfterATasksExitStayWithThatTask) {
    // Short-lived processes: perf attributes the samples the kernel takes
    // while it tears an exiting task down (after its exit record) to that
    // task, and so must the capture.
    record_and_convert("-e cpu-clock -F 2000 -a -g",
                       "sh -c 'for i in $(seq 60); do head -c 4000000 /dev/zero | od > /dev/null; done'",
                       "--system-wide");
    if (IsSkipped()) {
        return;
    }
    // Samples perf gives a tid after its exit record.
    ASSERT_EQ(run("perf script -i " + path("perf.data").string() + " --show-task-events -F tid,time,event > " +
                  path("tasks.txt").string() + " 2>/dev/null"),
              0);
    std::size_t after_exit = 0;
    {
        std::map<std::string, bool> exited;
        std::istringstream lines(read_text(path("tasks.txt")));
        std::string line;
        const std::regex exit_line(R"re(PERF_RECORD_EXIT\((-?\d+):(-?\d+)\))re");
        const std::regex sample_line(R"re(^\s*(-?\d+)\s+[0-9.]+:)re");
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_search(line, match, exit_line)) {
                exited[match[2]] = true;
            } else if (std::regex_search(line, match, sample_line) && exited[match[1]]) {
                ++after_exit;
            }
        }
    }
    const auto perf = perf_samples_per_tid();
    const auto ours = samples_per_tid();
    RecordProperty("samples_after_exit", static_cast<int>(after_exit));
    std::size_t perf_total = 0;
    std::size_t our_total = 0;
    for (const auto& [tid, count] : perf) {
        perf_total += tid >= 0 ? count : 0;
    }
    for (const auto& [tid, count] : ours) {
        our_total += count;
    }
    RecordProperty("perf", static_cast<int>(perf_total));
    RecordProperty("ours", static_cast<int>(our_total));
    EXPECT_EQ(differences(ours, perf), "") << after_exit << " samples after an exit";
}

TEST_F(PerfCaptureProgramTest, SamplesWithoutACallChainKeepTheirOwnAddress) {
    // With user call chains only, a sample of a kernel thread (or of the
    // idle task) has an empty call chain; perf counts it at its address.
    record_and_convert("-e cpu-clock -F 1000 -a -g --user-callchains", "sleep 0.3", "--system-wide");
    if (IsSkipped()) {
        return;
    }
    ASSERT_EQ(run("perf report -D -i " + path("perf.data").string() + " 2>/dev/null | grep -c 'chain: nr:0$' > " +
                  path("empty.txt").string()),
              0);
    RecordProperty("empty_call_chains", static_cast<int>(std::stoul(read_text(path("empty.txt")))));
    const auto perf = perf_samples_per_tid();
    const auto ours = samples_per_tid();
    EXPECT_EQ(differences(ours, perf), "");
}

TEST_F(PerfCaptureProgramTest, EventsOfOneRecordingStayApart) {
    struct case_t {
        const char* events;
        const char* command;
        const char* second;
        // The warning names the event (a tracepoint without its format in
        // the capture is named by its type and config instead).
        bool named;
        const char* writer_options;
    };
    const std::string spin = std::string(SPIN_PATH) + " 10";
    const case_t cases[] = {
        {"-e cpu-clock -e task-clock", "", "task-clock", true, ""},
        {"-e cpu-clock -e page-faults/period=2000/", "sh -c 'head -c 300000000 /dev/zero | sort > /dev/null'",
         "page-faults", true, ""},
        {"-e cpu-clock -e sched:sched_switch", "sh -c 'for i in $(seq 1 200); do sleep 0.001; done'",
         "sched:sched_switch", false, ""},
        // With its format (which names it) the switch tracepoint gives
        // context switches, which are no CPU time without off-CPU
        // recording; the wake-up tracepoint's samples show nowhere.
        {"-e cpu-clock -e sched:sched_switch", "sh -c 'for i in $(seq 1 200); do sleep 0.001; done'",
         "sched:sched_switch", true, "--tracepoint-formats"},
        {"-e cpu-clock -e sched:sched_wakeup", "sh -c 'for i in $(seq 1 200); do sleep 0.001; done'",
         "sched:sched_wakeup", true, "--tracepoint-formats"},
        {"-e cpu-clock -e context-switches", "sh -c 'for i in $(seq 1 200); do sleep 0.001; done'",
         "context-switches", true, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.events) + " " + c.writer_options);
        fs::remove_all(path("capture"));
        fs::remove_all(path("out"));
        record_and_convert(std::string(c.events) + " -g", *c.command != 0 ? c.command : spin, c.writer_options);
        if (IsSkipped()) {
            return;
        }
        const auto events = perf_samples_per_event();
        ASSERT_GT(events.count("cpu-clock"), 0U) << read_text(path("events.txt"));
        ASSERT_GT(events.count(c.second), 0U) << read_text(path("events.txt"));
        // The periodic samples are cpu-clock's alone.
        RecordProperty(std::string(c.second) + " cpu-clock perf", static_cast<int>(events.at("cpu-clock")));
        RecordProperty(std::string(c.second) + " cpu-clock ours", static_cast<int>(reported_periodic_samples()));
        RecordProperty(std::string(c.second) + " perf", static_cast<int>(events.at(c.second)));
        EXPECT_EQ(reported_periodic_samples(), events.at("cpu-clock")) << read_text(path("analyser.log"));
        // The second event's samples have no place in the reports: one
        // warning counts them.
        const std::string warnings = read_text(path("capture") / "db" / "warnings.xml");
        const std::string count = std::to_string(events.at(c.second));
        const std::string expected =
            c.named ? count + " of " + c.second : count + " samples are in no report: " + count + " of ";
        EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n" << warnings;
        const std::string log = read_text(path("analyser.log"));
        EXPECT_NE(log.find(expected), std::string::npos) << log;
    }
}

// The kernel symbol index the first run of a capture builds is kept in the
// user's cache: the next run, of this capture or another of the same
// kernel, reads it (the file is left as it was), and a damaged one is
// replaced by the index itself. The reports are the same each time.
TEST_F(PerfCaptureProgramTest, TheKernelSymbolIndexIsKeptFromRunToRunAndADamagedOneReplaced) {
    const fs::path cache = path("cache");
    fs::create_directories(cache);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    struct unset_t {
        ~unset_t() { unsetenv("XDG_CACHE_HOME"); }
    } unset;
    record_and_convert("-e cpu-clock:u -F 1000 -g");
    if (IsSkipped()) {
        return;
    }
    const fs::path folder = cache / "cr-vavuziz" / "kernel-symbols";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1U) << "one index for the one kernel list";
    const fs::path index = files.front();
    const std::string stored = read_text(index);
    ASSERT_GT(stored.size(), 24U);
    const auto identity = [&index] {
        struct stat status {};
        EXPECT_EQ(::stat(index.c_str(), &status), 0);
        return std::pair{status.st_ino, status.st_mtim.tv_nsec + status.st_mtim.tv_sec * 1'000'000'000L};
    };
    const auto first = identity();
    const auto analyse = [&](const char* out) {
        EXPECT_EQ(run(std::string(CR_VAVUZIZ_PATH) + " --clean -o " + path(out).string() + " " +
                      path("capture").string() + " > " + path("again.log").string() + " 2>&1"),
                  0)
            << read_text(path("again.log"));
        return read_text(path(out) / "functions-capture-periodic_sampling.csv");
    };
    const std::string reports = analyse("second");
    EXPECT_EQ(identity(), first) << "the second run wrote the index again instead of reading it";
    // A damaged entry of the right size and header: the orders are zeros.
    {
        std::string damaged = stored;
        std::fill(damaged.begin() + 24, damaged.end(), '\0');
        std::ofstream(index, std::ios::binary | std::ios::trunc) << damaged;
    }
    const auto before = identity();
    EXPECT_EQ(analyse("third"), reports);
    EXPECT_NE(identity(), before) << "the damaged index was not replaced";
    EXPECT_EQ(read_text(index), stored);
    EXPECT_EQ(analyse("fourth"), reports);
}

/// The kernel image's code symbols of /proc/kallsyms whose distance to the
/// next higher symbol exceeds 16 KiB; empty when the addresses are hidden.
std::set<std::string> long_kernel_functions() {
    const std::string text = read_text("/proc/kallsyms");
    std::vector<std::pair<std::uint64_t, std::string>> symbols;
    for (auto parsed = ds::lnx::parse_kallsyms(text); parsed; parsed = ds::lnx::parse_kallsyms(parsed->rest)) {
        const ds::lnx::kallsyms_entry_t& entry = parsed->entry;
        if (ds::lnx::is_code_symbol_type(entry.type) && entry.module.empty()) {
            symbols.emplace_back(entry.start_address, entry.symbol);
        }
    }
    std::sort(symbols.begin(), symbols.end());
    std::set<std::string> result;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        if (symbols[i].first != 0 && symbols[i + 1].first - symbols[i].first > 0x4000) {
            result.insert(symbols[i].second);
        }
    }
    return result;
}

TEST_F(PerfCaptureProgramTest, KernelFunctionsLongerThan16KiBAreNamedPastThatOffset) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "/proc/kallsyms shows addresses to root only";
    }
    const std::set<std::string> long_functions = long_kernel_functions();
    if (long_functions.empty()) {
        GTEST_SKIP() << "/proc/kallsyms shows no kernel function longer than 16 KiB here";
    }
    // Many short system calls: the system-call dispatcher is one of the long
    // functions of a stock kernel, and the highest (and unassigned) numbers
    // leave it past its first 16 KiB. Every call fails on its arguments (all
    // -1); clone3 is left out.
    const fs::path load = path("syscalls.py");
    std::ofstream(load) << "import ctypes, time\n"
                           "libc = ctypes.CDLL(None, use_errno=True)\n"
                           "libc.syscall.restype = ctypes.c_long\n"
                           "m = ctypes.c_long(-1)\n"
                           "end = time.monotonic() + 1.0\n"
                           "while time.monotonic() < end:\n"
                           "    for n in range(336, 464):\n"
                           "        if n != 435:\n"
                           "            libc.syscall(n, m, m, m, m, m, m)\n";
    record_and_convert("-e cpu-clock -F 4000 -a -g", "python3 " + load.string(), "--system-wide");
    if (IsSkipped()) {
        return;
    }
    ASSERT_EQ(run("perf script -i " + path("perf.data").string() + " -F ip,sym,symoff,dso > " +
                  path("frames.txt").string() + " 2>/dev/null"),
              0);
    // Per long function: the samples with a caller frame in it (the call
    // paths give a sample taken in a kernel function to the user code it
    // interrupted, when there is one), and those with a frame past its first
    // 16 KiB; and the samples perf cannot name in the kernel. Frames read
    // "\t ffffffff81218650 x64_sys_call+0x4ad9 ([kernel.kallsyms])", leaf
    // first; samples are separated by blank lines.
    std::map<std::string, std::size_t> perf_with;
    std::map<std::string, std::size_t> perf_far;
    std::size_t perf_unknown = 0;
    std::size_t total = 0;
    {
        std::istringstream lines(read_text(path("frames.txt")));
        std::string line;
        std::set<std::string> with;
        std::set<std::string> far;
        bool unknown = false;
        bool any = false;
        const auto end_sample = [&] {
            if (any) {
                ++total;
            }
            for (const std::string& name : with) {
                ++perf_with[name];
            }
            for (const std::string& name : far) {
                ++perf_far[name];
            }
            perf_unknown += unknown ? 1 : 0;
            with.clear();
            far.clear();
            unknown = false;
            any = false;
        };
        const std::regex frame(R"re(^\s*[0-9a-f]+ (\S+?)(\+0x([0-9a-f]+))? \((.*)\)$)re");
        while (std::getline(lines, line)) {
            std::smatch match;
            if (line.find_first_not_of(" \t") == std::string::npos) {
                end_sample();
                continue;
            }
            if (!std::regex_match(line, match, frame)) {
                continue;
            }
            const bool leaf = !any;
            any = true;
            if (match[4].str().rfind("[kernel.", 0) != 0) {
                continue;
            }
            const std::string name = match[1];
            unknown = unknown || name == "[unknown]";
            if (long_functions.count(name) != 0) {
                if (!leaf) {
                    with.insert(name);
                }
                if (match[3].matched && std::stoull(match[3].str(), nullptr, 16) >= 0x4000) {
                    far.insert(name);
                }
            }
        }
        end_sample();
    }
    if (perf_far.empty()) {
        GTEST_SKIP() << "the recording has no sample past 16 KiB into a long kernel function";
    }
    // Within 0.5 % of the samples; the test tells only where more samples
    // than that are past 16 KiB.
    const std::size_t tolerance = total / 200;
    std::size_t far_total = 0;
    for (const auto& [name, far] : perf_far) {
        far_total += far;
    }
    if (far_total <= tolerance) {
        GTEST_SKIP() << "only " << far_total << " of " << total
                     << " samples are past 16 KiB into a long kernel function";
    }

    ASSERT_EQ(run(std::string(CR_VAVUZIZ_PATH) + " --group-by none -o " + path("paths").string() + " " +
                  path("capture").string() + " > " + path("paths.log").string() + " 2>&1"),
              0)
        << read_text(path("paths.log"));
    // Our samples per function over the call paths, and those of unknown
    // kernel code: "3,1,394,"kernel","  └ x64_sys_call",,2,24,23".
    std::map<std::string, std::size_t> ours;
    {
        std::istringstream lines(read_text(path("paths") / "callpaths-capture-periodic_sampling.csv"));
        std::string line;
        const std::regex row(R"re(^([0-9]+),[0-9]*,[0-9]+,"kernel","([^"]*)",.*$)re");
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_match(line, match, row)) {
                // The name follows the tree drawing of its depth.
                std::string name = match[2];
                std::size_t at = 0;
                for (bool more = true; more;) {
                    more = false;
                    for (const std::string_view mark : {" ", "│", "├", "└"}) {
                        if (name.compare(at, mark.size(), mark) == 0) {
                            at += mark.size();
                            more = true;
                        }
                    }
                }
                ours[name.substr(at)] += std::stoul(match[1]);
            }
        }
    }
    for (const auto& [name, far] : perf_far) {
        RecordProperty(name + " perf as a caller", static_cast<int>(perf_with[name]));
        RecordProperty(name + " perf past 16 KiB", static_cast<int>(far));
        RecordProperty(name + " ours", static_cast<int>(ours[name]));
        EXPECT_LE(std::max(ours[name], perf_with[name]) - std::min(ours[name], perf_with[name]), tolerance)
            << name << ": ours " << ours[name] << ", perf " << perf_with[name] << " (" << far << " past 16 KiB)";
    }
    const std::size_t ours_unknown = ours["<Unknown code in kernel>"];
    RecordProperty("unknown kernel code perf", static_cast<int>(perf_unknown));
    RecordProperty("unknown kernel code ours", static_cast<int>(ours_unknown));
    EXPECT_LE(ours_unknown, perf_unknown + tolerance);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
