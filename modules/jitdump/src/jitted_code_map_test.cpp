/*
 * Drives the collector by hand with records built in memory, then queries the map through
 * find_jitted_code. Tests queue events through the callbacks, trigger a flush either directly or
 * with another file header, and check the entries, indexes, names and warnings left behind. Since
 * a flush sorts its events, the times given to at() decide the order in which they are applied,
 * and the order of the calls matters only for ties.
 */
#include "jitdump/jitted_code_map.h"

#include <set>

#include <gtest/gtest.h>

#include "core/logging/recording_log_sink.h"
#include "jitdump_test_support.h"

namespace corlith::jitdump {
namespace {

using logging::log_level_t;

jitdump_file_header_t header_of(std::uint32_t pid) {
    jitdump_file_header_t h;
    h.pid = pid;
    h.elf_mach = 62;
    return h;
}

// One pid serves as process and thread, and addr as both vma and code address.
jit_code_load_t load(std::uint32_t pid, std::uint64_t addr, std::uint64_t size, std::string name,
                     std::uint64_t code_index = 0) {
    jit_code_load_t l;
    l.pid = l.tid = pid;
    l.vma = l.code_addr = addr;
    l.code_size = size;
    l.code_index = code_index;
    l.name = std::move(name);
    return l;
}

jit_code_move_t move(std::uint32_t pid, std::uint64_t from, std::uint64_t to, std::uint64_t size,
                     std::uint64_t code_index) {
    jit_code_move_t m;
    m.pid = m.tid = pid;
    m.vma = to;
    m.old_code_addr = from;
    m.new_code_addr = to;
    m.code_size = size;
    m.code_index = code_index;
    return m;
}

// Id and total size stay 0, since applying an event reads nothing but the timestamp from its
// prefix.
jitdump_record_header_t at(std::uint64_t t) { return {0, 0, t}; }

jit_code_debug_info_t debug_for(std::uint64_t addr, std::uint32_t line) {
    jit_code_debug_info_t d;
    d.code_addr = addr;
    d.entries.push_back({addr, line, 0, "src.js"});
    return d;
}

std::string name_at(const process_code_maps_t& p, std::uint32_t pid, std::uint64_t time, std::uint64_t addr) {
    const jitted_code_entry_t* e = find_jitted_code(p, pid, time, addr);
    return e == nullptr ? "-" : e->name;
}

TEST(JittedCodeMap, DebugInfoAttachesOnlyWhenItComesBeforeItsLoad) {
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(1));
    c.on_debug_info(at(5), debug_for(0x1000, 1));
    c.on_debug_info(at(6), debug_for(0x1000, 2));  // the later one is kept
    c.on_code_load(at(10), load(1, 0x1000, 0x10, "before"));
    // Applied ahead of its debug info at 11, so nothing is waiting for 0x2000 when this load looks
    // for it.
    c.on_code_load(at(10), load(1, 0x2000, 0x10, "after"));
    c.on_debug_info(at(11), debug_for(0x2000, 3));
    flush_pending_events(c);
    const auto* before = find_jitted_code(c.processes, 1, 10, 0x1000);
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(before->debug_info.has_value());
    EXPECT_EQ(before->debug_info->entries.at(0).lineno, 2u);
    EXPECT_EQ(before->elf_mach, 62u);
    const auto* after = find_jitted_code(c.processes, 1, 10, 0x2000);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(after->debug_info.has_value());
    // The record for 0x2000 was still waiting; the end of the flush discards it, so it cannot
    // attach to a load of the next file.
    EXPECT_TRUE(c.pending_debug_info.empty());
    EXPECT_TRUE(c.pending_events.empty());
}

TEST(JittedCodeMap, EventsApplyInTimeOrderAndOverlapsMakeGenerations) {
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(1));
    // Queued newest first, so the results below hold only if the flush sorts by time.
    c.on_code_load(at(30), load(1, 0x2000, 0x100, "Z"));
    c.on_code_load(at(20), load(1, 0x1080, 0x100, "Y"));
    c.on_code_load(at(10), load(1, 0x1000, 0x100, "X"));
    flush_pending_events(c);
    const auto& p = c.processes;
    struct lookup_t {
        std::uint64_t time, addr;
        const char* name;
    };
    // X covers 0x1000 to 0x10FF from time 10, Y covers 0x1080 to 0x117F from time 20, and Z starts
    // at 0x2000 at time 30. Where X and Y overlap, Y wins from time 20 on; below 0x1080 X stays
    // visible. Address 0x1180 is one past the end of Y and misses.
    for (const lookup_t& l : std::vector<lookup_t>{{10, 0x1090, "X"},
                                                   {19, 0x1090, "X"},
                                                   {20, 0x1090, "Y"},
                                                   {99, 0x1090, "Y"},
                                                   {10, 0x1010, "X"},
                                                   {25, 0x1010, "X"},
                                                   {99, 0x1010, "X"},
                                                   {5, 0x1010, "-"},
                                                   {20, 0x2010, "-"},
                                                   {30, 0x2010, "Z"},
                                                   {99, 0x1180, "-"},
                                                   {99, 0x117F, "Y"}}) {
        EXPECT_EQ(name_at(p, 1, l.time, l.addr), l.name) << l.time << " " << std::hex << l.addr;
    }
    EXPECT_EQ(name_at(p, 2, 99, 0x1010), "-");
    // Y overlaps X and opens a second generation; Z overlaps nothing in that one and joins it.
    EXPECT_EQ(p.at(1).generations.size(), 2u);
    // indexes follow the order of application
    EXPECT_EQ(find_jitted_code(p, 1, 99, 0x1010)->index, 0u);
    EXPECT_EQ(find_jitted_code(p, 1, 99, 0x1090)->index, 1u);
    EXPECT_EQ(find_jitted_code(p, 1, 99, 0x2010)->index, 2u);
}

TEST(JittedCodeMap, MoveCopiesTheCodeThatHeldTheOldAddress) {
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(1));
    c.on_debug_info(at(9), debug_for(0x1000, 7));
    jit_code_load_t x = load(1, 0x1000, 0x100, "X", 3);
    const std::uint8_t code[4] = {1, 2, 3, 4};
    // Four bytes against a code_size of 0x100: lookups go by code_size, and the view is passed
    // along as it is.
    x.code = code;
    c.on_code_load(at(10), x);
    c.on_code_move(at(50), move(1, 0x1000, 0x5000, 0x100, 9));
    c.on_file_header(header_of(2));  // flushes the first file
    const auto* moved = find_jitted_code(c.processes, 1, 50, 0x5010);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->name, "X");
    // The same pointer, not equal bytes: entries share the view, so the buffer has to outlive
    // them.
    EXPECT_EQ(moved->code.data(), code);
    ASSERT_TRUE(moved->debug_info.has_value());
    EXPECT_EQ(moved->debug_info->entries.at(0).lineno, 7u);
    EXPECT_EQ(moved->code_index, 9u);
    // The load took index 0.
    EXPECT_EQ(moved->index, 1u);
    // The new address is valid from the move's time, 50, and not before.
    EXPECT_EQ(name_at(c.processes, 1, 49, 0x5010), "-");
    // The old address still resolves at 60, because a move adds an entry and removes none.
    EXPECT_EQ(name_at(c.processes, 1, 60, 0x1000), "X");
    EXPECT_EQ(c.names.at(9), "X");
    EXPECT_EQ(c.names.at(3), "X");
}

TEST(JittedCodeMap, AnUnresolvableMoveIsSkippedAndTheRestApplied) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(42));
    // At time 50 nothing is loaded yet, so the lookup of the old address fails; the only load
    // follows at 60.
    c.on_code_move(at(50), move(42, 0x1000, 0x5000, 0x100, 0));
    c.on_code_load(at(60), load(42, 0x3000, 0x10, "later"));
    flush_pending_events(c);
    EXPECT_EQ(sink.texts(log_level_t::warn),
              std::vector<std::string>{
                  "Received JIT_CODE_MOVE for non-existent code at address 0x1000 for pid 42, timestamp 50"});
    EXPECT_EQ(name_at(c.processes, 42, 60, 0x3000), "later");
    EXPECT_TRUE(c.pending_events.empty());
    EXPECT_FALSE(c.current_file_header.has_value());
    // a second flush applies nothing twice
    c.on_file_header(header_of(42));
    flush_pending_events(c);
    // The load took index 0, the skipped move took none, and the second flush found an empty
    // queue.
    EXPECT_EQ(c.next_entry_index, 1u);
}

TEST(JittedCodeMap, EntriesOlderThanTheirProcessAreDroppedWithOneWarningPerFile) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(1));
    c.on_code_load(at(100), load(1, 0x1000, 0x10, "new"));
    // Flushes the first file, which sets the newest time of pid 1 to 100.
    c.on_file_header(header_of(2));
    c.on_code_load(at(10), load(1, 0x2000, 0x10, "old1"));  // pid 1 in pid 2's file
    c.on_code_load(at(20), load(1, 0x3000, 0x10, "old2"));
    c.on_code_load(at(30), load(2, 0x3000, 0x10, "own"));
    flush_pending_events(c);
    // Times 10 and 20 both lie before 100, yet the flush warns for the first of them only.
    EXPECT_EQ(sink.texts(log_level_t::warn).size(), 1u);
    EXPECT_EQ(name_at(c.processes, 1, 200, 0x2000), "-");
    // Order is kept per process, so the 100 of pid 1 does not hold back pid 2 at time 30.
    EXPECT_EQ(name_at(c.processes, 2, 30, 0x3000), "own");
    EXPECT_EQ(name_at(c.processes, 1, 200, 0x1000), "new");
}

TEST(JittedCodeMap, ALoadBeforeAnyHeaderIsRefused) {
    default_jitdump_event_collector_t c;
    try {
        // Refused in the callback itself, before anything is queued, so no flush is needed to see
        // the exception.
        c.on_code_load(at(1), load(1, 0x10, 1, "x"));
        FAIL() << "no exception";
    } catch (const invalid_jitdump_data_t& e) {
        EXPECT_STREQ(e.what(), "Expected a jitdump file record before a JIT_CODE_LOAD event");
    }
}

TEST(JittedCodeMap, EqualTimestampsKeepFileOrder) {
    default_jitdump_event_collector_t c;
    c.on_file_header(header_of(1));
    c.on_code_load(at(10), load(1, 0x1000, 0x10, "first"));
    // With equal range and time, the stable sort applies this one last. The overlap opens a
    // generation that is also stamped 10, and the lookup tries the newest generation first.
    c.on_code_load(at(10), load(1, 0x1000, 0x10, "second"));
    flush_pending_events(c);
    EXPECT_EQ(name_at(c.processes, 1, 10, 0x1000), "second");
}

}  // namespace
}  // namespace corlith::jitdump
