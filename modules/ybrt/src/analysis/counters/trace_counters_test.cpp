// The context-switch and instruction counters and the process-tree
// collector, with what they write read back from a real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/write/counters/basic_core_thread_counter_event_stream_consumer.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/images/warning_tracker.h"
#include "core/logging/recording_log_sink.h"
#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"
#include "ybrt/analysis/counters/context_switch_counter.h"
#include "ybrt/analysis/counters/instruction_counter.h"
#include "ybrt/analysis/counters/process_tree_collector.h"

namespace corlith::ybrt::counters {

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace
// below. The level is cast to int so that a narrow character-like type would still print as a
// number.
void PrintTo(const thread_record_t& r, std::ostream* out) {
    *out << "{process=" << r.process_id << " thread=" << r.thread << " context=" << r.context_id
         << " el=" << int(r.exception_level) << " name=" << (r.name ? *r.name : "(none)") << "}";
}

namespace {

using namespace corlith::ybrt::testing;
using raw_consumer_t = dbw::basic_core_thread_counter_event_stream_consumer_t<stream_t>;
using scheduler_t = dbw::db_scheduler_event_streams_t<stream_t>;
using collector_t = process_tree_collector_t<scheduler_t, analysis::images::warning_tracker_t>;

// A thread id is the context id plus one, so this id would wrap to 0. The id one below it would
// give the largest 64-bit value, and the tests expect that one to be refused as well.
constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();

const ybrt_record_t I = make_instruction_record(0xd503201f, 0x400000);

// The tests here pass 0 each time: the times in the expected rows come from the first argument of
// on_timestamp, not from the record.
ybrt_record_t T(std::uint64_t us) { return make_timestamp_record(us); }

/// A context record of exception level 0 with a process id, the context id
/// in word 1.
ybrt_record_t ctx(std::uint64_t id) { return make_context_record(0x40, id); }

/// Counter values written as they are passed (an absolute per-thread
/// counter), so that the file shows exactly what a counter sent.
class CounterConsumers : public ::testing::Test {
protected:
    // Members are initialized in declaration order, and stream is made from db and raw from
    // stream, so these three must keep their order.
    test_db db;
    std::shared_ptr<stream_t> stream = db.stream(1);
    raw_consumer_t raw{stream, 0, true, false};

    /// The records written, by (timestamp, sequence).
    std::vector<value_record> finish() {
        // The stream is closed before the database is closed and opened again for reading, so that
        // the rows read back are complete.
        stream->close();
        auto records = test_db::value_records(db.close_and_open(), 1);
        // Times can start again on each core, so time order may differ from write order. Sequence
        // breaks ties and still shows which row was written first.
        std::sort(records.begin(), records.end(), [](const value_record& a, const value_record& b) {
            return std::tie(a.timestamp, a.sequence) < std::tie(b.timestamp, b.sequence);
        });
        return records;
    }
};

// Each counted record gives one row of value 1 at its own time, under the context id plus one: id
// 41 gives thread 42, whether it came in word 1 or word 2. Fields in a row are time, sequence,
// core, thread, then the value last.
TEST_F(CounterConsumers, ContextSwitchCounterCountsEveryContextRecord) {
    context_switch_counter_t counter(raw);
    counter.begin_core(2);
    counter.on_context(10, ctx(0));
    counter.on_context(20, ctx(41));
    counter.on_context(30, make_context_record(0x00, 5));         // ignored by the collector, counted here
    counter.on_context(40, make_context_record(0x81, 9, 41));      // context id in word 2
    counter.on_context(45, make_context_record(0x40, max_id));     // no thread: skipped
    counter.on_context(46, make_context_record(0x80, 0, max_id - 1));
    // An instruction writes nothing here, so no row has time 50.
    counter.on_instruction(50, I);
    // A new core changes the core field only; the sequence runs on, which makes the next row
    // number 4.
    counter.begin_core(3);
    counter.on_context(60, ctx(0));
    EXPECT_EQ(finish(), (std::vector<value_record>{{10, 0, 2, 1, 0, 1},
                                                   {20, 1, 2, 42, 0, 1},
                                                   {30, 2, 2, 6, 0, 1},
                                                   {40, 3, 2, 42, 0, 1},
                                                   {60, 4, 3, 1, 0, 1}}));
}

// Rows hold the count of one window, not a running total. Nothing is written when a window's time
// is over, only when a later instruction, a new core or the end of the trace shows it.
TEST_F(CounterConsumers, InstructionCounterWritesAWindowAtTheFirstInstructionAfterIt) {
    instruction_counter_t counter(raw);
    counter.begin_core(0);
    counter.on_context(0, ctx(6));
    for (const std::int64_t t : {0, 500, 999, 1000}) {
        counter.on_instruction(t, I);
    }
    // 0 opened the window [0, 1000); 1000 wrote its 3 and opened the next.
    EXPECT_EQ(counter.counts(), (std::map<unique_thread_id_t, std::uint64_t>{{unique_thread_id_t{7}, 1}}));
    // A context change keeps the window open. Counts are held per thread, so thread 9 gathers 2
    // here beside the 1 that thread 7 already has.
    counter.on_context(1100, ctx(8));
    counter.on_instruction(1200, I);
    counter.on_instruction(1900, I);
    // The switch back comes before the instruction at 2000, so that instruction opens the next
    // window under thread 7. It is not part of the counts written at 2000.
    counter.on_context(1950, ctx(6));
    counter.on_instruction(2000, I);  // writes thread 7: 1, thread 9: 2
    counter.end_of_trace(5000);       // the open window, at its last instruction
    // Threads of one window come out in ascending order at the same time, 7 before 9. The last row
    // has time 2000, the last instruction, and not the 5000 passed to end_of_trace.
    EXPECT_EQ(finish(), (std::vector<value_record>{{1000, 0, 0, 7, 0, 3},
                                                   {2000, 1, 0, 7, 0, 1},
                                                   {2000, 2, 0, 9, 0, 2},
                                                   {2000, 3, 0, 7, 0, 1}}));
}

// A window left open when the core changes must be written before the new core takes over, or its
// counts would land on the wrong core. Core 0 gives 3 instructions at 450, the time of its last
// one.
TEST_F(CounterConsumers, InstructionCounterWritesACoresOpenWindowForThatCore) {
    instruction_counter_t counter(raw);
    counter.begin_core(0);
    counter.on_context(0, ctx(1));
    counter.on_instruction(100, I);
    counter.on_instruction(300, I);
    counter.on_instruction(450, I);
    counter.begin_core(1);  // core 0's window [100, 1100) is still open
    EXPECT_TRUE(counter.counts().empty());
    counter.on_context(0, ctx(2));
    counter.on_instruction(0, I);
    counter.on_instruction(10, I);
    // This writes core 1's two instructions at time 10, and leaves nothing for the next begin_core
    // or for end_of_trace to write.
    counter.begin_core(2);
    counter.begin_core(3);  // nothing held: nothing written
    counter.end_of_trace(0);
    // Sequence 0 belongs to core 0, written first, but its time 450 sorts after core 1's time 10.
    EXPECT_EQ(finish(), (std::vector<value_record>{{10, 1, 1, 3, 0, 2}, {450, 0, 0, 2, 0, 3}}));
}

// With no begin_core the core is 0, the thread is 1 and the first window starts at 0, not at the
// first instruction. The instruction at 1000 therefore writes the 2 from times 5 and 999. A window
// of [5, 1005) would have given a single row of 3.
TEST_F(CounterConsumers, InstructionCounterCountsUnderTheFirstThreadBeforeAnyContext) {
    instruction_counter_t counter(raw);
    counter.on_instruction(5, I);  // the first window still ends at 1000
    counter.on_context(6, make_context_record(0x40, max_id));  // skipped: thread stays 1
    counter.on_instruction(999, I);
    counter.on_instruction(1000, I);
    counter.end_of_trace(1000);
    EXPECT_EQ(finish(), (std::vector<value_record>{{1000, 0, 0, 1, 0, 2}, {1000, 1, 0, 1, 0, 1}}));
}

class ProcessTreeCollector : public ::testing::Test {
protected:
    test_db db;
    // Held in an optional so that finish can destroy it before the database is closed and read
    // back.
    std::optional<scheduler_t> scheduler{std::in_place, db.root(), vm_uid_t{0}};

    std::vector<switch_record> finish() {
        scheduler->close();
        scheduler.reset();
        return scheduler_records(db.close_and_open());
    }
};

// Each accepted context record writes a row of time, core, thread and a last field that is 0 for a
// running core. In the 0x81 record word 1 is the process id 1234 and word 2 the context id 99,
// hence thread 100.
TEST_F(ProcessTreeCollector, ContextRecordsSwitchTheCoreToTheirThread) {
    collector_t collector(*scheduler);
    collector.begin_core(1);
    collector.on_context(5, ctx(0));
    collector.on_context(7, ctx(41));
    collector.on_context(8, make_context_record(0x00, 77));  // level 0, no process id: ignored
    collector.on_context(9, make_context_record(0x81, 1234, 99));
    EXPECT_EQ(collector.current_thread(), unique_thread_id_t{100});
    EXPECT_EQ(collector.highest_thread(), unique_thread_id_t{100});
    // Going back to a lower thread changes the current thread but not the highest one, which only
    // grows.
    collector.on_context(11, ctx(3));
    EXPECT_EQ(collector.highest_thread(), unique_thread_id_t{100});
    // The idle thread lies one above the highest thread and the next free one above that: 100
    // gives 101 and 102. Both are given even though no core was idle.
    collector.end_of_batch();
    EXPECT_EQ(collector.idle_thread(), unique_thread_id_t{101});
    EXPECT_EQ(collector.next_free_thread(), unique_thread_id_t{102});
    EXPECT_FALSE(collector.idle_seen());

    const auto& threads = collector.threads();
    ASSERT_EQ(threads.size(), 4U);
    EXPECT_EQ(threads.at(unique_thread_id_t{1}), (thread_record_t{0, unique_thread_id_t{1}, 0, 0, std::nullopt}));
    EXPECT_EQ(threads.at(unique_thread_id_t{42}), (thread_record_t{41, unique_thread_id_t{42}, 41, 0, std::nullopt}));
    EXPECT_EQ(threads.at(unique_thread_id_t{100}), (thread_record_t{1234, unique_thread_id_t{100}, 99, 1, std::nullopt}));
    EXPECT_EQ(finish(), (std::vector<switch_record>{{5, 1, 1, 0}, {7, 1, 42, 0}, {9, 1, 100, 0}, {11, 1, 4, 0}}));
}

// Idle rows carry thread 0 and 6 in the last field. An idle change is dated back to the earlier of
// two timestamps, so it can be written only once the later record shows whether anything ran
// between them.
TEST_F(ProcessTreeCollector, TwoTimestampsWithoutInstructionsMakeTheCoreIdle) {
    collector_t collector(*scheduler);
    collector.begin_core(0);
    collector.on_context(0, ctx(4));
    collector.on_timestamp(10, T(0));
    collector.on_timestamp(20, T(0));  // nothing ran since 10: idle from 10
    EXPECT_TRUE(collector.idle_seen());
    collector.on_timestamp(25, T(0));  // still idle: no second idle event
    // The instruction writes no row by itself. The timestamp at 30 does, dated 25, the last
    // timestamp before the instruction.
    collector.on_instruction(26, I);
    collector.on_timestamp(30, T(0));  // ran since 25: back on the thread at 25
    collector.on_instruction(31, I);
    collector.on_timestamp(40, T(0));
    collector.on_timestamp(50, T(0));  // idle from 40
    collector.on_context(55, ctx(9));  // a timestamp is pending: no switch back at 50
    collector.on_instruction(56, I);
    collector.end_of_batch();          // ran since 50: nothing to write
    EXPECT_EQ(finish(), (std::vector<switch_record>{{0, 0, 5, 0},
                                                    {10, 0, 0, 6},
                                                    {25, 0, 5, 0},
                                                    {40, 0, 0, 6},
                                                    {55, 0, 10, 0}}));
}

// The instruction at 1 has no effect on the idle row, since only what lies between two timestamps
// counts. Nothing ran from 10 to 20, so idle starts at 10; the instruction at 25 puts the return
// at 20.
TEST_F(ProcessTreeCollector, IdleFromTheFirstOfTwoTimestampsUntilTheOneBeforeTheNextInstruction) {
    collector_t collector(*scheduler);
    collector.begin_core(4);
    collector.on_context(0, ctx(2));
    collector.on_instruction(1, I);
    collector.on_timestamp(10, T(0));
    collector.on_timestamp(20, T(0));
    collector.on_instruction(25, I);
    collector.on_timestamp(30, T(0));
    EXPECT_EQ(finish(), (std::vector<switch_record>{{0, 4, 3, 0}, {10, 4, 0, 6}, {20, 4, 3, 0}}));
}

// One context record leads to two rows here: the return to the old thread 5 at 20, then the switch
// to thread 8 at 22. Without the first, the instruction at 21 would fall in idle time.
TEST_F(ProcessTreeCollector, AContextAfterAnInstructionEndsIdleAtTheLatestTimestamp) {
    collector_t collector(*scheduler);
    collector.on_context(0, ctx(4));
    collector.on_timestamp(10, T(0));
    collector.on_timestamp(20, T(0));  // idle from 10
    collector.on_instruction(21, I);
    collector.on_context(22, ctx(7));  // the core ran again from 20
    EXPECT_EQ(finish(),
              (std::vector<switch_record>{{0, 0, 5, 0}, {10, 0, 0, 6}, {20, 0, 5, 0}, {22, 0, 8, 0}}));
}

// The end of a batch settles what a next timestamp would have settled. Core 2 has a timestamp with
// nothing after it, and core 3 an instruction after idle.
TEST_F(ProcessTreeCollector, EndOfBatchWritesTheIdleStateWithoutChangingIt) {
    collector_t collector(*scheduler);
    collector.begin_core(2);
    collector.on_context(0, ctx(4));
    collector.on_instruction(1, I);
    collector.on_timestamp(10, T(0));
    collector.end_of_batch();  // a timestamp, then nothing: idle from 10
    EXPECT_TRUE(collector.idle_seen());
    collector.begin_core(3);
    collector.on_context(0, ctx(5));
    collector.on_timestamp(4, T(0));
    collector.on_timestamp(8, T(0));  // idle from 4
    collector.on_instruction(9, I);
    collector.end_of_batch();  // ran since 8: back on thread 6 at 8
    // The highest thread is taken over both cores: context id 5 on core 3 gives thread 6, so idle
    // is 7.
    EXPECT_EQ(collector.idle_thread(), unique_thread_id_t{7});
    EXPECT_EQ(finish(), (std::vector<switch_record>{{0, 2, 5, 0},
                                                    {0, 3, 6, 0},
                                                    {4, 3, 0, 6},
                                                    {8, 3, 6, 0},
                                                    {10, 2, 0, 6}}));
}

// Mappings are looked up by context id, not by thread: id 300 is found as 300 and recorded as
// thread 301. A mapped process id takes precedence over the one in the record.
TEST_F(ProcessTreeCollector, MappedThreadsGiveProcessIdAndName) {
    collector_t collector(*scheduler);
    collector.add_mapped_thread(300, 299, "worker");
    collector.add_mapped_thread(301, 299, "");
    EXPECT_EQ(collector.find_mapped_thread(300), (mapped_thread_t{299, "worker"}));
    EXPECT_EQ(collector.find_mapped_thread(302), std::nullopt);

    collector.on_context(1, make_context_record(0x40, 300));
    EXPECT_EQ(collector.threads().at(unique_thread_id_t{301}),
              (thread_record_t{299, unique_thread_id_t{301}, 300, 0, std::string("worker")}));
    // Mapped without a name.
    collector.on_context(2, make_context_record(0x41, 301));
    EXPECT_EQ(collector.threads().at(unique_thread_id_t{302}),
              (thread_record_t{299, unique_thread_id_t{302}, 301, 1, std::nullopt}));
    // Not mapped: word 1 is the process id, even when the id is in word 2.
    collector.on_context(3, make_context_record(0xC2, 7000, 555));
    EXPECT_EQ(collector.threads().at(unique_thread_id_t{556}),
              (thread_record_t{7000, unique_thread_id_t{556}, 555, 2, std::nullopt}));
    // The thread's record follows the latest context: its name goes when
    // the mapping no longer names it.
    collector.add_mapped_thread(300, 17, "");
    // The second mapping of 300 replaced the first, so process 17 is used although word 1 is 0.
    // Thread 301 is overwritten in place, which keeps the size at 3.
    collector.on_context(4, make_context_record(0xC0, 0, 300));
    EXPECT_EQ(collector.threads().at(unique_thread_id_t{301}),
              (thread_record_t{17, unique_thread_id_t{301}, 300, 0, std::nullopt}));
    EXPECT_EQ(collector.threads().size(), 3U);
    EXPECT_EQ(finish(), (std::vector<switch_record>{{1, 0, 301, 0}, {2, 0, 302, 0}, {3, 0, 556, 0}, {4, 0, 301, 0}}));
}

// If core 0's idle state were kept, the instruction at 1 and the timestamp at 10 would write a
// return to running at 0 on core 1. No such row is expected. Before its first context, core 1 runs
// as thread 0.
TEST_F(ProcessTreeCollector, EachCoreStartsWithItsOwnIdleState) {
    collector_t collector(*scheduler);
    collector.begin_core(0);
    collector.on_context(0, ctx(4));
    collector.on_instruction(1, I);
    collector.on_timestamp(900, T(0));
    collector.on_timestamp(950, T(0));  // idle from 900 until the core ends
    collector.end_of_batch();
    collector.begin_core(1);  // times of core 1 start again from 0
    collector.on_timestamp(0, T(0));
    collector.on_instruction(1, I);
    collector.on_timestamp(10, T(0));
    collector.on_timestamp(20, T(0));  // idle from 10
    collector.on_instruction(21, I);
    collector.on_timestamp(30, T(0));  // running again from 20, no thread known yet
    collector.on_context(31, ctx(6));
    collector.end_of_batch();
    EXPECT_EQ(finish(), (std::vector<switch_record>{{0, 0, 5, 0},
                                                    {10, 1, 0, 6},
                                                    {20, 1, 0, 0},
                                                    {30, 1, 0, 6},  // nothing ran after 30
                                                    {31, 1, 7, 0},
                                                    {900, 0, 0, 6}}));
}

// Both large ids are refused, yet only one warning is given, and it names the first of them. It
// goes to the log and to the tracker alike. The sink and the tracker are declared before the
// collector, so they outlive it.
TEST_F(ProcessTreeCollector, ContextIdsWithoutAThreadAreSkippedWithOneWarning) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    analysis::images::warning_tracker_t warnings;
    collector_t collector(*scheduler, &warnings);
    collector.on_context(1, ctx(3));
    collector.on_context(2, make_context_record(0x40, max_id));
    collector.on_context(3, make_context_record(0xC0, 0, max_id - 1));
    collector.on_context(4, make_context_record(0x00, max_id));
    collector.end_of_batch();
    EXPECT_EQ(collector.threads().size(), 1U);
    // Skipped records leave the thread from the first context in place, and the idle thread is
    // still one above it.
    EXPECT_EQ(collector.current_thread(), unique_thread_id_t{4});
    EXPECT_EQ(collector.idle_thread(), unique_thread_id_t{5});
    const std::string text =
        "Context id 18446744073709551615 cannot be given a thread; context records with it were skipped";
    EXPECT_EQ(sink.texts(logging::log_level_t::warn), std::vector<std::string>{text});
    ASSERT_EQ(warnings.warnings.size(), 1U);
    EXPECT_EQ(warnings.warnings.begin()->description, text);
    EXPECT_EQ(warnings.warnings.begin()->category, warning_category_t::ybrt);
    EXPECT_EQ(finish(), (std::vector<switch_record>{{1, 0, 4, 0}}));
}

}  // namespace
}  // namespace corlith::ybrt::counters
