// A two-core trace through the timestamp producer and all five consumers
// into a database, as the trace decoder drives them, read back after the
// database is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/images/warning_tracker.h"
#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"
#include "ybrt/analysis/counters/context_switch_counter.h"
#include "ybrt/analysis/counters/cpu_profiling.h"
#include "ybrt/analysis/counters/instruction_counter.h"
#include "ybrt/analysis/counters/process_tree_collector.h"
#include "ybrt/analysis/counters/syscall_tracker.h"
#include "ybrt/analysis/db_stream_manager.h"
#include "ybrt/analysis/record_producer.h"
#include "ybrt/analysis/scheduler_event_fanout.h"

namespace corlith::ybrt {
namespace {

using namespace corlith::ybrt::testing;
using namespace corlith::ybrt::counters;
using analysis::executable_path_t;
using directory_t = root_t::directory_type;
using counter_streams_t = dbw::db_counter_event_streams_t<root_t>;
using scheduler_t = dbw::db_scheduler_event_streams_t<stream_t>;
using fanout_t = scheduler_event_fanout_t<scheduler_t>;
using backtraces_t = dbw::db_backtrace_event_streams_t<directory_t, stream_t>;

/// Process mappings only; every level has one executable for the rest.
struct mapping_tracker_t {
    // The default value means that nothing was found.
    struct lookup_t {
        // Distance from the start of the mapping, the form in which call tree nodes are expected
        // below.
        std::uint64_t offset = 0;
        const executable_path_t* executable = nullptr;
        bool found = false;
    };
    struct mapping_t {
        std::uint32_t process = 0;
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        const executable_path_t* executable = nullptr;
    };
    std::vector<mapping_t> mappings;
    // The one executable given for every exception level.
    const executable_path_t* unmapped = nullptr;

    lookup_t lookup_pid_address(std::uint32_t pid, std::uint64_t address) const {
        for (const auto& m : mappings) {
            // Subtracting after the lower bound check cannot wrap, whereas start + size could. The
            // end is exclusive: with start 0x1000 and size 0x100, address 0x10ff is found and
            // 0x1100 is not.
            if (m.process == pid && address >= m.start && address - m.start < m.size) {
                return {address - m.start, m.executable, true};
            }
        }
        return {};
    }
    // Never finds anything, so the samples of this test can get their place only from the process
    // mappings.
    lookup_t lookup_exception_level_address(std::uint8_t, std::uint64_t) const { return {}; }
    const executable_path_t* exception_level_executable(std::uint8_t) const { return unmapped; }
};

using collector_t = process_tree_collector_t<fanout_t, analysis::images::warning_tracker_t>;
using profiler_t = cpu_profiling_t<backtraces_t, mapping_tracker_t>;

// Takes microseconds, while the expected times are nanoseconds: T(100) comes back as 100000 in the
// time range.
ybrt_record_t T(std::uint64_t us) { return make_timestamp_record(us); }
// An encoding is given only around the system calls; all other instructions share the default.
ybrt_record_t I(std::uint64_t address, std::uint32_t encoding = 0xd503201f) {
    return make_instruction_record(encoding, address);
}
ybrt_record_t C(std::uint64_t id) { return make_context_record(0x40, id); }

/// One core through the producer as the decoder feeds it: batches of at most
/// `batch` records, the unconsumed tail kept at the front of the buffer.
std::pair<std::uint64_t, std::uint64_t> drive_core(abstract_record_producer_t& producer, std::uint32_t core,
                                                   bool register_trace, const std::vector<ybrt_record_t>& records,
                                                   std::size_t batch) {
    // The same producer serves one core after the other, so it is reset before each new core
    // begins.
    producer.reset();
    producer.begin_core(core, register_trace);
    std::vector<ybrt_record_t> buffer;
    std::size_t next = 0;
    while (next < records.size()) {
        while (buffer.size() < batch && next < records.size()) {
            buffer.push_back(records[next++]);
        }
        const std::uint64_t consumed = producer.process_records(buffer);
        // A full buffer of which nothing is consumed can never make progress, and the loop would
        // spin for ever.
        if (consumed == 0 && buffer.size() == batch) {
            throw std::runtime_error("an interval does not fit the batch");
        }
        // Drops just the consumed records, so the next batch begins with the tail that was left
        // over.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    // The records after the last timestamp have no closing one, so what is still in the buffer is
    // handed over here.
    producer.finish_records(buffer);
    return producer.time_range();
}

TEST(TracePipeline, TwoCoresIntoADatabase) {
    // The tracker below keeps pointers to these paths, so the pool is declared first and outlives
    // it.
    analysis::db::write::executable_path_pool_t pool;
    const executable_path_t& app = pool.add_executable_path("/usr/bin/app", {});
    const executable_path_t& tool = pool.add_executable_path("/usr/bin/tool", {});
    const executable_path_t& el0 = pool.add_executable_path("<el0>", {});
    mapping_tracker_t tracker{{{10, 0x1000, 0x100, &app}, {20, 0x2000, 0x100, &tool}}, &el0};
    analysis::images::warning_tracker_t warnings;

    test_db db;
    // Plain pointers to consumers that the producer owns. They are valid only while the producer
    // lives, which is why the calls are copied out before its block ends.
    const syscall_tracker_t* syscalls = nullptr;
    const collector_t* collector = nullptr;
    std::set<syscall_entry_t> calls;
    {
        counter_streams_t counters(db.root(), vm_uid_t{0}, false);
        db_stream_manager_t manager(2);
        const auto counter_consumers = register_trace_counters(manager, counters);
        scheduler_t scheduler(db.root(), vm_uid_t{0});
        backtraces_t backtraces(db.root(), vm_uid_t{0}, false);
        // Built over the scheduler streams and both counter monitors; of the consumers only the
        // collector is given it.
        fanout_t fanout(scheduler, {&counters.thread_delta_monitor(), &counters.attributable_monitor()});
        {
            // Has a block of its own, so that the producer and its consumers are gone before the
            // streams they write to are finished and closed.
            timestamp_counting_record_producer_t producer;
            producer.add_consumer(std::make_unique<context_switch_counter_t>(*counter_consumers.context_switches));
            producer.add_consumer(std::make_unique<instruction_counter_t>(*counter_consumers.instructions));
            auto tracker_consumer = std::make_unique<syscall_tracker_t>(false);
            // Taken before the move, after which the unique_ptr is empty.
            syscalls = tracker_consumer.get();
            producer.add_consumer(std::move(tracker_consumer));
            auto collector_consumer = std::make_unique<collector_t>(fanout, &warnings);
            collector_consumer->add_mapped_thread(20, 2000, "tool-main");
            collector = collector_consumer.get();
            producer.add_consumer(std::move(collector_consumer));
            // The 4 is the sampling period: one sample for every four instructions.
            producer.add_consumer(std::make_unique<profiler_t>(backtraces, tracker, 4, false, 1));

            // Core 0: thread 11 (process 10) makes a write() call and runs
            // on; its context is given again at 1500.
            const std::vector<ybrt_record_t> core_0 = {
                T(100), C(10), I(0x1000, 0x52800808 /* movz w8, #64 */), I(0x1004, 0xd4000001 /* svc #0 */),
                make_event_record(0x10),
                T(101), I(0x1008), I(0x100c), C(10), I(0x1014),
                T(102), I(0x1018), I(0x101c),
            };
            // Core 1 (register writes): thread 21 (process 20) asks for exit(),
            // idles from 1000 to 2000, then runs on.
            const std::vector<ybrt_record_t> core_1 = {
                T(50), C(20), I(0x2000, 0xd2800028 /* movz x8, #1: not followed */),
                make_registers_record(true, 8, 93), I(0x2004, 0xd4000001),
                T(51),
                T(52), make_event_record(0x10), I(0x200c), I(0x2010), I(0x2014),
                T(53), I(0x2018), I(0x201c),
            };
            // Six records are just what the longest interval takes with the timestamps at both
            // ends, such as T(100), C, I, I, event, T(101). The small batch thus forces leftovers
            // to be carried from one call to the next.
            EXPECT_EQ(drive_core(producer, 0, false, core_0, 6),
                      std::make_pair(std::uint64_t{100000}, std::uint64_t{102000}));
            EXPECT_EQ(drive_core(producer, 1, true, core_1, 6),
                      std::make_pair(std::uint64_t{50000}, std::uint64_t{53000}));
            // Lies past core 1's last timestamp, which is 3000 after its first, because two more
            // instructions follow that one.
            producer.end_of_trace(3250);

            calls = syscalls->calls();
            EXPECT_TRUE(collector->idle_seen());
            // The idle thread has an id of its own, but the two entries counted next are threads
            // 11 and 21, so it is not listed among them.
            EXPECT_EQ(collector->idle_thread(), unique_thread_id_t{22});
            EXPECT_EQ(collector->threads().size(), 2U);
            // The mapping added above supplies 2000 and the name. Context 10 has no mapping, so
            // its record keeps 10 and no name.
            EXPECT_EQ(collector->threads().at(unique_thread_id_t{21}),
                      (thread_record_t{2000, unique_thread_id_t{21}, 20, 0, std::string("tool-main")}));
            EXPECT_EQ(collector->threads().at(unique_thread_id_t{11}),
                      (thread_record_t{10, unique_thread_id_t{11}, 10, 0, std::nullopt}));
        }
        // Everything is finished and closed inside this block, before the database itself is
        // closed and opened again for reading.
        counters.finish();
        scheduler.close();
        backtraces.finish(3250);
        backtraces.close();
    }
    // Times count from each core's first timestamp, and the records between two timestamps are
    // spread evenly. Core 0 has C, I, svc and an event in its first 1000 ns, at 0, 250, 500 and
    // 750, so its call comes at 500; on core 1 the svc is the fourth record and comes at 750. Core
    // 0's number 64 is read from the movz instruction, core 1's 93 from the register write and not
    // from the movz with 1.
    EXPECT_EQ(calls, (std::set<syscall_entry_t>{{0, 64, 500, 10, 10, 0}, {1, 93, 750, 20, 20, 0}}));
    EXPECT_EQ(syscall_name(64), "write");
    EXPECT_EQ(syscall_name(93), "exit");
    EXPECT_TRUE(warnings.warnings.empty());

    const auto read = db.close_and_open();
    // Fixes the order by time, then core, then sequence, so that the comparisons do not depend on
    // the order of reading.
    const auto sorted = [](std::vector<value_record> records) {
        std::sort(records.begin(), records.end(), [](const value_record& a, const value_record& b) {
            return std::tie(a.timestamp, a.device, a.sequence) < std::tie(b.timestamp, b.device, b.sequence);
        });
        return records;
    };
    // Context switches (key 1): a thread's first switch on a core only
    // starts its clock; the second on core 0 covers 0 to 1500.
    EXPECT_EQ(sorted(test_db::value_records(read, 1)), (std::vector<value_record>{{0, 1, 0, 11, 1500, 1}}));
    // Instructions (key 2): every instruction of both cores, each core's
    // last window included, shared over the intervals its thread ran. Core
    // 1's end of idle is known only at its next timestamp (3000), after the
    // window written at 2250, so that window goes to the interval before 1000.
    const auto instructions = sorted(test_db::value_records(read, 2));
    // Each row gives time, sequence, core, thread, duration and count. Core 0's instructions fall
    // at 250, 500 and 1000, then at 1250, 1750 and 2000, then at 2250, which makes 3, 3 and 1.
    // Core 1 has two before it goes idle at 1000, then four from 2250 to 3000 and a last one at
    // 3250.
    EXPECT_EQ(instructions, (std::vector<value_record>{{0, 0, 0, 11, 1250, 3},
                                                       {0, 0, 1, 21, 1000, 2},
                                                       {1250, 1, 0, 11, 1000, 3},
                                                       {2250, 2, 0, 11, 0, 1},
                                                       {2250, 1, 1, 21, 1000, 4},
                                                       {3250, 2, 1, 21, 0, 1}}));
    // The sums show that no instruction is lost or counted twice at a window's edge: each core's
    // list holds seven.
    std::int64_t core_0 = 0;
    std::int64_t core_1 = 0;
    for (const auto& r : instructions) {
        (r.device == 0 ? core_0 : core_1) += r.value;
    }
    EXPECT_EQ(core_0, 7);
    EXPECT_EQ(core_1, 7);
    // Scheduler: the threads' switches and core 1's idle period.
    EXPECT_EQ(scheduler_records(read), (std::vector<switch_record>{{0, 0, 11, 0},
                                                                  {0, 1, 21, 0},
                                                                  {1000, 1, 0, 6},
                                                                  {1500, 0, 11, 0},
                                                                  {2000, 1, 21, 0}}));
    // Samples: every 4th instruction, counting on across the cores.
    EXPECT_EQ(sample_records(read, 11), (std::vector<sample_record>{{1250, 0, 0, 1}}));
    // The count runs on from core 0's seven instructions, so core 1's first, at 0x2000, is the 8th
    // and its fifth, at 0x2014, the 12th. They stand at 250 and 2750 on core 1's clock.
    EXPECT_EQ(sample_records(read, 21), (std::vector<sample_record>{{250, 1, 0, 2}, {2750, 1, 0, 3}}));
    const auto id = [](const executable_path_t& e) { return static_cast<std::int64_t>(e.id); };
    // The nodes are the sampled addresses less the start of their mapping: 0x100c gives 0xc in
    // app, and 0x2000 and 0x2014 give 0x0 and 0x14 in tool.
    EXPECT_EQ(call_tree_nodes(read), (std::vector<node_record>{
                                         {1, 0, 1, id(app), 0xc}, {2, 0, 1, id(tool), 0x0}, {3, 0, 1, id(tool), 0x14}}));
}

}  // namespace
}  // namespace corlith::ybrt
