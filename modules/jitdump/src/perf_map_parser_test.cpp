/*
 * Checks the perf map reader from the file name to the resolved regions. The tests write a map
 * into a temporary directory, read it into a collector, flush, and then look addresses up by
 * process, time and address. The flush matters because reading leaves the new events pending, and
 * lookups go to the collector's processes. The last test runs the installed node and compares its
 * map line by line with a second, simpler parse.
 */
#include "jitdump/perf_map_parser.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "jitdump_test_support.h"

namespace corlith::jitdump {
namespace {

using testing::write_file;

TEST(PerfMap, PidFromFileName) {
    EXPECT_EQ(perf_map_pid_from_file_name("/tmp/x/perf-4711.map"), 4711u);
    EXPECT_EQ(perf_map_pid_from_file_name("perf-4294967295.map"), 4294967295u);
    // Each name breaks one part of the pattern: no digits, text after .map, text before perf, a
    // letter among the digits, a minus sign.
    for (const char* name : {"perf-.map", "perf-12.map.old", "xperf-12.map", "perf-12a.map", "perf--1.map"}) {
        EXPECT_EQ(perf_map_pid_from_file_name(name), std::nullopt) << name;
    }
    // 99999999999 has the right form but exceeds 32 bits, so it throws instead of giving nullopt.
    EXPECT_THROW((void)perf_map_pid_from_file_name("perf-99999999999.map"), std::out_of_range);
}

struct read_t {
    default_jitdump_event_collector_t collector;
};

// Looks up at time 0, so a hit also shows that the region is already valid then.
const jitted_code_entry_t* at(const default_jitdump_event_collector_t& c, std::uint32_t pid, std::uint64_t addr) {
    return find_jitted_code(c.processes, pid, 0, addr);
}

TEST(PerfMap, LinesBecomeRegionsValidFromTimeZero) {
    temporary_directory_t dir = create_temporary_directory("perfmap-%%%%-%%%%");
    const auto path = dir.path() / "perf-31.map";
    // Besides plain lines, the map holds a 0x prefix, a name with spaces, a doubled separator, a
    // missing name, an empty name, a start that is not hexadecimal, and one name three times.
    write_file(path, std::string("7f3a2c001000 1a0 Interpreter\n"
                                 "0x10000 0x20 name with spaces\n"
                                 "20000 10  leading\n"
                                 "30000 10\n"
                                 "40000 10 \n"
                                 "zz000 10 bad start\n"
                                 "50000 10 N\n"
                                 "60000 10 N\n"
                                 "70000 10 N\n"));
    default_jitdump_event_collector_t c;
    read_perf_map(path, c);
    flush_pending_events(c);
    const auto* interp = at(c, 31, 0x7f3a2c001000);
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(interp->name, "Interpreter");
    EXPECT_EQ(interp->code_size, 0x1a0u);
    // The end is exclusive: 0x7f3a2c001000 plus 0x1a0 is 0x7f3a2c0011a0, so the byte before it
    // still resolves and the end itself does not.
    EXPECT_EQ(at(c, 31, 0x7f3a2c00119f), interp);
    EXPECT_EQ(at(c, 31, 0x7f3a2c0011a0), nullptr);
    ASSERT_NE(at(c, 31, 0x10000), nullptr);
    EXPECT_EQ(at(c, 31, 0x1001f)->name, "name with spaces");
    // Only one separator is dropped after the size, so the second space stays in the name.
    EXPECT_EQ(at(c, 31, 0x20000)->name, " leading");
    EXPECT_EQ(at(c, 31, 0x30000), nullptr);
    EXPECT_EQ(at(c, 31, 0x40000), nullptr);
    EXPECT_EQ(at(c, 31, 0x50000)->name, "N");
    EXPECT_EQ(at(c, 31, 0x60000)->name, "N [ver 1]");
    EXPECT_EQ(at(c, 31, 0x70000)->name, "N [ver 2]");
    // Nine lines less the two without a name and the one with a bad start leave six entries.
    EXPECT_EQ(c.next_entry_index, 6u);

    // counts start afresh in the next file
    const auto second = dir.path() / "perf-32.map";
    write_file(second, std::string("50000 10 N\n"));
    read_perf_map(second, c);
    flush_pending_events(c);
    EXPECT_EQ(at(c, 32, 0x50000)->name, "N");
}

TEST(PerfMap, AnEmptyPerfMapStillFlushesThePreviousFile) {
    temporary_directory_t dir = create_temporary_directory("perfmap-%%%%-%%%%");
    const auto path = dir.path() / "perf-5.map";
    write_file(path, std::string());
    default_jitdump_event_collector_t c;
    jitdump_file_header_t h;
    h.pid = 4;
    c.on_file_header(h);
    jit_code_load_t l;
    l.pid = 4;
    l.code_addr = 0x100;
    l.code_size = 1;
    l.name = "pending";
    // Left pending at time 3 on purpose, so that the read below has something to flush.
    c.on_code_load({0, 0, 3}, l);
    read_perf_map(path, c);
    // No flush is called here: the read itself must have emptied the queue, although its file has
    // no lines.
    EXPECT_TRUE(c.pending_events.empty());
    EXPECT_NE(find_jitted_code(c.processes, 4, 3, 0x100), nullptr);
}

TEST(PerfMap, ANameWithoutPidIsNotRead) {
    temporary_directory_t dir = create_temporary_directory("perfmap-%%%%-%%%%");
    const auto path = dir.path() / "perf-x.map";
    write_file(path, std::string("1000 10 a\n"));
    // Declared before the scoped installer, so the sink is destroyed after it.
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    default_jitdump_event_collector_t c;
    read_perf_map(path, c);
    std::ostringstream expected;
    // Streaming a filesystem path puts it in double quotes, which the expected text has to spell
    // out.
    expected << "Will not parse file [\"" << path.string() << "\"] as a perf map. File name does not include a PID";
    EXPECT_EQ(sink.texts(logging::log_level_t::warn), std::vector<std::string>{expected.str()});
    EXPECT_TRUE(c.pending_events.empty());
}

// Node's perf map of a real run: every line becomes a region that resolves at
// time 0 under its own name.
TEST(PerfMap, ReadsAMapWrittenByNode) {
    temporary_directory_t dir = create_temporary_directory("perfmap-node-%%%%-%%%%");
    // std::system returns a status and not the child's pid, so the script writes its own pid to
    // this file.
    const auto pid_file = dir.path() / "pid";
    const std::string command = "node --perf-basic-prof -e "
                                "'let s=0; function f(i){return i*2+1} for(let i=0;i<1e6;i++){s+=f(i)} "
                                "require(\"fs\").writeFileSync(\"" +
                                pid_file.string() + "\", String(process.pid))' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream pid_in(pid_file);
    std::uint32_t pid = 0;
    pid_in >> pid;
    ASSERT_NE(pid, 0u);
    const std::filesystem::path written = "/tmp/perf-" + std::to_string(pid) + ".map";
    // The file name must survive the copy, because the reader takes the pid from it.
    const auto path = dir.path() / written.filename();
    std::filesystem::copy_file(written, path);
    std::filesystem::remove(written);

    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        fields >> std::hex >> start >> size;
        // The name starts after the second space and runs to the end of the line, so names with
        // spaces stay whole.
        lines.emplace_back(start, line.substr(line.find(' ', line.find(' ') + 1) + 1));
    }
    // Keeps the comparisons below from passing on an empty or nearly empty map.
    ASSERT_GT(lines.size(), 10u);

    default_jitdump_event_collector_t c;
    read_perf_map(path, c);
    // Counted before the flush: one event per line means that the reader skipped none.
    EXPECT_EQ(c.pending_events.size(), lines.size());
    flush_pending_events(c);
    EXPECT_EQ(c.next_entry_index, lines.size());
    for (const auto& [start, name] : lines) {
        const jitted_code_entry_t* e = find_jitted_code(c.processes, pid, 0, start);
        ASSERT_NE(e, nullptr) << name;
        // Compares just the prefix, since a repeated name carries a suffix: f may be stored as f
        // [ver 1].
        EXPECT_EQ(e->name.substr(0, name.size()), name);
    }
}

}  // namespace
}  // namespace corlith::jitdump
