/*
 * Drives cpu_profiling_t with hand-made context and instruction records and checks the samples and
 * call-tree nodes that end up in a test database. A test builds a profiler over backtrace streams
 * and a tracker it fills itself, feeds records in time order, then ends the streams and reopens
 * the database for reading. Samples are looked up by thread, whose key is the context id plus one:
 * context 41 is read back as thread 42. The last field of a sample is the id of the call-tree node
 * that holds its frame.
 */
#include "ybrt/analysis/counters/cpu_profiling.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"

namespace corlith::ybrt::counters {
namespace {

using namespace corlith::ybrt::testing;
using analysis::executable_path_t;
using directory_t = root_t::directory_type;
using backtraces_t = dbw::db_backtrace_event_streams_t<directory_t, stream_t>;

/// The answer of an address lookup.
struct lookup_t {
    // Distance from the start of the mapping, not the run-time address.
    std::uint64_t offset = 0;
    // Points into the executable path pool; the lookup does not own it.
    const executable_path_t* executable = nullptr;
    bool found = false;
};

/// An executable paths tracker for the tests: mappings per process id and
/// per exception level, and one executable per level for the rest.
struct test_tracker_t {
    struct mapping_t {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        const executable_path_t* executable = nullptr;
    };
    std::map<std::uint32_t, std::vector<mapping_t>> by_process;
    std::map<std::uint8_t, std::vector<mapping_t>> by_level;
    // Indexed by exception level, 0 to 3; the fallback when no mapping holds an address.
    std::array<const executable_path_t*, 4> level_executables{};

    // The first mapping in list order that holds the address wins. Ranges are half-open: a start
    // of 0x400000 with size 0x1000 takes 0x400fff but not 0x401000. Comparing the distance with
    // the size avoids forming start + size, which could wrap for a range near the top of the
    // address space.
    static lookup_t find(const std::vector<mapping_t>& list, std::uint64_t address) {
        for (const mapping_t& m : list) {
            if (address >= m.start && address - m.start < m.size) {
                return {address - m.start, m.executable, true};
            }
        }
        return {};
    }
    // A process without mappings answers "not found", the same as an address outside its ranges,
    // so the profiler can go on to the mappings of the level.
    lookup_t lookup_pid_address(std::uint32_t pid, std::uint64_t address) const {
        const auto it = by_process.find(pid);
        return it == by_process.end() ? lookup_t{} : find(it->second, address);
    }
    lookup_t lookup_exception_level_address(std::uint8_t level, std::uint64_t address) const {
        const auto it = by_level.find(level);
        return it == by_level.end() ? lookup_t{} : find(it->second, address);
    }
    // Null for a level above 3, so the array is not read past its end.
    const executable_path_t* exception_level_executable(std::uint8_t level) const {
        return level < level_executables.size() ? level_executables[level] : nullptr;
    }
};

using profiler_t = cpu_profiling_t<backtraces_t, test_tracker_t>;

// The encoding is the same NOP each time; these tests vary the address alone.
ybrt_record_t at(std::uint64_t address) { return make_instruction_record(0xd503201f, address); }

class CpuProfiling : public ::testing::Test {
protected:
    // The tracker keeps the addresses of pool entries, so an entry must stay where it is while a
    // test adds further executables.
    CpuProfiling() {
        for (std::uint8_t level = 0; level < 4; ++level) {
            tracker.level_executables[level] = &pool.add_executable_path("<el" + std::to_string(level) + ">", {});
        }
    }

    /// Writes the call tree, closes the streams and opens the database.
    read_root_t finish() {
        // The streams were opened on the database's root, so they are finished, closed and
        // destroyed before the database itself is closed. A test can call this once, since the
        // optional is empty afterwards.
        backtraces->finish(0);
        backtraces->close();
        backtraces.reset();
        return db.close_and_open();
    }

    // Declared before the tracker, and so destroyed after it, because the tracker holds pointers
    // into the pool.
    analysis::db::write::executable_path_pool_t pool;
    test_tracker_t tracker;
    test_db db;
    // Optional so that finish() can destroy the streams early; it comes after db because its
    // initialiser uses db.root().
    std::optional<backtraces_t> backtraces{std::in_place, db.root(), vm_uid_t{0}, false};
};

// With a period of 3, instructions 3, 6 and 9 are sampled, at times 30, 60 and 90; the tenth only
// starts the next countdown. The three addresses differ, so each sample gets a node of its own.
TEST_F(CpuProfiling, SamplesEveryPeriodthInstruction) {
    profiler_t profiler(*backtraces, tracker, 3, false, 1);
    profiler.begin_core(5);
    profiler.on_context(0, make_context_record(0x40, 41));
    for (std::int64_t t = 1; t <= 10; ++t) {
        profiler.on_instruction(t * 10, at(0x1000 + static_cast<std::uint64_t>(t)));
    }
    const auto read = finish();
    // One frame: the address under the level-0 executable (no mapping).
    EXPECT_EQ(sample_records(read, 42), (std::vector<sample_record>{{30, 5, 0, 1}, {60, 5, 0, 2}, {90, 5, 0, 3}}));
    const auto el0 = static_cast<std::int64_t>(tracker.level_executables[0]->id);
    EXPECT_EQ(call_tree_nodes(read),
              (std::vector<node_record>{{1, 0, 1, el0, 0x1003}, {2, 0, 1, el0, 0x1006}, {3, 0, 1, el0, 0x1009}}));
}

// A countdown that runs out without a usable context or address produces no sample but still
// restarts. The expiries fall at 3, 6, 9, 12, 15 and 18, and only 6, 12 and 18 are recorded.
TEST_F(CpuProfiling, NoSampleAtAddressZeroOrBeforeACoresFirstContext) {
    profiler_t profiler(*backtraces, tracker, 3, false, 1);
    profiler.begin_core(0);
    std::int64_t t = 0;
    for (int i = 0; i < 3; ++i) {
        profiler.on_instruction(++t, at(0x10));  // the 3rd: no context yet, countdown restarts
    }
    profiler.on_context(t, make_context_record(0x40, 1));
    for (int i = 0; i < 3; ++i) {
        profiler.on_instruction(++t, at(0x20));  // sample at 6
    }
    profiler.on_instruction(++t, at(0x30));
    profiler.on_instruction(++t, at(0x30));
    profiler.on_instruction(++t, at(0));     // 9: address 0, no sample
    profiler.on_context(t, make_context_record(0x40, std::numeric_limits<std::uint64_t>::max()));  // skipped
    profiler.on_instruction(++t, at(0x40));
    profiler.on_instruction(++t, at(0x40));
    profiler.on_instruction(++t, at(0x40));  // 12: sample, thread still 2
    profiler.begin_core(1);                  // the countdown runs on; the context is gone
    profiler.on_instruction(++t, at(0x50));
    profiler.on_instruction(++t, at(0x50));
    profiler.on_instruction(++t, at(0x50));  // 15: no context on core 1
    profiler.on_context(t, make_context_record(0x40, 1));
    profiler.on_instruction(++t, at(0x60));
    profiler.on_instruction(++t, at(0x60));
    profiler.on_instruction(++t, at(0x60));  // 18
    const auto read = finish();
    EXPECT_EQ(sample_records(read, 2), (std::vector<sample_record>{{6, 0, 0, 1}, {12, 0, 0, 2}, {18, 1, 0, 3}}));
}

// With jitter, each countdown after the first is the period plus a draw from 0 to 255, so gaps lie
// between 3 and 258. The same seed must repeat the same sample times.
TEST_F(CpuProfiling, JitterAddsZeroTo255InstructionsAndFollowsTheSeed) {
    // Every call writes to its own database and streams, so runs with equal or different seeds can
    // be compared without sharing nodes or samples.
    const auto sample_times = [&](std::uint32_t seed) {
        test_db local;
        std::vector<std::int64_t> times;
        {
            // The inner scope ends the life of the streams and the profiler before the database is
            // closed and reopened below.
            backtraces_t streams(local.root(), vm_uid_t{0}, false);
            profiler_t profiler(streams, tracker, 3, true, seed);
            profiler.on_context(0, make_context_record(0x40, 9));
            for (std::int64_t t = 1; t <= 20000; ++t) {
                profiler.on_instruction(t, at(0x100));
            }
            streams.finish(0);
            streams.close();
        }
        for (const auto& sample : sample_records(local.close_and_open(), 10)) {
            times.push_back(sample.timestamp);
        }
        return times;
    };
    const auto times = sample_times(42);
    // Gaps average about 130 instructions, so 20000 instructions give roughly 150 samples, enough
    // for the spread checks.
    ASSERT_GT(times.size(), 100U);
    std::int64_t previous = 0;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = 0;
    for (const std::int64_t t : times) {
        smallest = std::min(smallest, t - previous);
        largest = std::max(largest, t - previous);
        previous = t;
    }
    EXPECT_EQ(times.front(), 3);  // the first countdown is the period itself
    EXPECT_GE(smallest, 3);
    // 258 is the period of 3 plus the largest draw, 255.
    EXPECT_LE(largest, 258);
    EXPECT_LT(smallest, 40);  // the draws spread over the range
    EXPECT_GT(largest, 220);
    EXPECT_EQ(sample_times(42), times);
    EXPECT_NE(sample_times(43), times);
    (void)finish();
}

// A period of 1 samples every instruction, so each record shows one lookup result. A frame found
// in a mapping stores the offset, such as 0x10 for 0x400010; a frame that falls back to the
// level's executable stores the full address.
TEST_F(CpuProfiling, FramesComeFromTheProcessThenTheLevelMappings) {
    const executable_path_t& app = pool.add_executable_path("/usr/bin/app", {});
    const executable_path_t& libc = pool.add_executable_path("/usr/lib/libc.so.6", {});
    const executable_path_t& kernel = pool.add_executable_path("/boot/vmlinux", {});
    tracker.by_process[77] = {{0x400000, 0x1000, &app}};
    tracker.by_level[0] = {{0x7f0000, 0x1000, &libc}};
    tracker.by_level[1] = {{0xffff000000000000, 0x100000, &kernel}};
    profiler_t profiler(*backtraces, tracker, 1, false, 1);
    profiler.on_context(0, make_context_record(0x40, 77));  // level 0, process 77, thread 78
    profiler.on_instruction(1, at(0x400010));                 // the process's mapping
    profiler.on_instruction(2, at(0x7f0020));                 // level 0's mapping
    profiler.on_instruction(3, at(0x900000));                 // neither: <el0>
    profiler.on_context(4, make_context_record(0x01, 77));    // level 1, no process id
    profiler.on_instruction(5, at(0xffff000000000030));       // level 1's mapping
    profiler.on_instruction(6, at(0x400010));                 // levels above 0 skip the process
    // Here the context id comes from the second word: 76 gives thread 77, and the 5 in the first
    // word plays no part in the thread.
    profiler.on_context(7, make_context_record(0x82, 5, 76)); // level 2, thread 77
    profiler.on_instruction(8, at(0x400010));
    profiler.on_context(9, make_context_record(0x03, 76));    // level 3
    profiler.on_instruction(10, at(0x1234));
    const auto read = finish();
    EXPECT_EQ(sample_records(read, 78),
              (std::vector<sample_record>{{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 0, 0, 3}, {5, 0, 0, 4}, {6, 0, 0, 5}}));
    // Node ids continue across threads, so the first sample of thread 77 refers to node 6.
    EXPECT_EQ(sample_records(read, 77), (std::vector<sample_record>{{8, 0, 0, 6}, {10, 0, 0, 7}}));
    const auto id = [](const executable_path_t* e) { return static_cast<std::int64_t>(e->id); };
    EXPECT_EQ(call_tree_nodes(read), (std::vector<node_record>{
                                         {1, 0, 1, id(&app), 0x10},
                                         {2, 0, 1, id(&libc), 0x20},
                                         {3, 0, 1, id(tracker.level_executables[0]), 0x900000},
                                         {4, 0, 1, id(&kernel), 0x30},
                                         {5, 0, 1, id(tracker.level_executables[1]), 0x400010},
                                         {6, 0, 1, id(tracker.level_executables[2]), 0x400010},
                                         {7, 0, 1, id(tracker.level_executables[3]), 0x1234},
                                     }));
}

TEST_F(CpuProfiling, APeriodOfZeroIsRefusedAndANegativeOneSamplesEveryInstruction) {
    // The refusal happens in the constructor, before anything reaches the streams, so the next
    // profiler can use the same ones.
    EXPECT_EQ(corlith::db::testing::assertion_text([&] { profiler_t(*backtraces, tracker, 0, false, 1); }),
              "sample period must be > 0");
    profiler_t profiler(*backtraces, tracker, -4, false, 1);
    // Context id 0 is a valid context and gives thread 1.
    profiler.on_context(0, make_context_record(0x40, 0));
    for (std::int64_t t = 1; t <= 3; ++t) {
        profiler.on_instruction(t, at(0x10));
    }
    // All three samples share node 1, because an equal frame reuses the existing call-tree node.
    EXPECT_EQ(sample_records(finish(), 1), (std::vector<sample_record>{{1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}}));
}

}  // namespace
}  // namespace corlith::ybrt::counters
