/*
 * Tests how three per-CPU counter consumers assign samples to threads and write them to a stream.
 * The thread-delta consumer splits a sample over the intervals its own thread ran, the
 * attributable-delta consumer splits it over the threads that ran since the previous sample, and
 * the incident consumer charges it whole to one thread. The thread-delta tests call the consumer
 * directly; most others register it with a scheduler monitor, which turns context switches into
 * consumer callbacks. finish() then yields the written records, which read as start, sequence,
 * device, thread, duration and value.
 */
#include <gtest/gtest.h>

#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "analysis/db/write/counters/cpu_attributable_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_incident_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_scheduler_monitor.h"
#include "counters_test_support.h"

namespace corlith::analysis::db::write::testing {
namespace {

using corlith::db::testing::assertion_text;
using thread_delta_t = cpu_thread_delta_counter_event_stream_consumer_t<stream_t>;
using attributable_delta_t = cpu_attributable_delta_counter_event_stream_consumer_t<stream_t>;
using incident_t = cpu_attributable_incident_counter_event_stream_consumer_t<stream_t>;

// T is the measured thread in the thread-delta tests, with A and B as its neighbours on the CPU.
// IncidentChargesAroundTheSwitch passes T as the sample's thread to show that this id is not the
// one charged.
constexpr std::uint64_t A = 11;
constexpr std::uint64_t B = 12;
constexpr std::uint64_t T = 13;

using CpuAttributedConsumers = single_stream_test;

TEST_F(CpuAttributedConsumers, ThreadDeltaSplitsOverTheThreadsIntervals) {
    thread_delta_t consumer(stream);
    // T runs from 100 to 150 and from 200 to the sample at 260, 50 + 60 = 110 ticks. With a value
    // of 110 each tick is worth 1, so the shares equal the durations. B's 50 ticks in between take
    // nothing.
    consumer.on_switch(100, 1, A, T);
    consumer.on_switch(150, 1, T, B);
    consumer.on_switch(200, 1, B, T);
    consumer.on_counter_value(260, 1, T, 110);
    const auto* cpu = consumer.activity().find_cpu(1);
    ASSERT_NE(cpu, nullptr);
    // T is still on the CPU, so the sample uses up the old intervals and opens a new one at 260
    // with nothing accumulated. A later sample cannot charge the same time twice.
    EXPECT_EQ(cpu->threads.at(T)->transitions, (std::vector<std::int64_t>{260}));
    EXPECT_EQ(cpu->threads.at(T)->accumulated, 0);
    EXPECT_FALSE(cpu->threads.at(T)->no_sample_yet);
    // Both pieces carry sequence 0: here the sequence counts samples, not records.
    EXPECT_EQ(finish(), (std::vector<value_record>{{100, 0, 1, T, 50, 50}, {200, 0, 1, T, 60, 60}}));
}

TEST_F(CpuAttributedConsumers, ThreadDeltaZeroSampleTakesASequenceAndResetsTheThread) {
    thread_delta_t consumer(stream);
    consumer.on_switch(100, 0, A, T);
    // A value of 0 writes no record, but it uses up sequence 0 and restarts T's interval at 150.
    // The next sample therefore covers the 20 ticks from 150, not 70 from 100, and gets sequence
    // 1.
    consumer.on_counter_value(150, 0, T, 0);
    EXPECT_EQ(consumer.activity().find_cpu(0)->threads.at(T)->transitions, (std::vector<std::int64_t>{150}));
    consumer.on_counter_value(170, 0, T, 4);
    EXPECT_EQ(finish(), (std::vector<value_record>{{150, 1, 0, T, 20, 4}}));
}

// The sample of 9 at 100 writes nothing yet takes sequence 0, so the next record carries sequence
// 1. From then on T counts as running on CPU 2 without any switch, and the 6 lands on the 30 ticks
// from 100 to 130.
TEST_F(CpuAttributedConsumers, ThreadDeltaFirstSampleWithoutRunningTimeOnlyStartsTheClock) {
    thread_delta_t consumer(stream);
    consumer.on_counter_value(100, 2, T, 9);   // never ran here: nothing
    consumer.on_counter_value(130, 2, T, 6);   // "running" since 100
    consumer.on_counter_value(140, 2, std::nullopt, 5);  // no thread: system_wide, first sample
    EXPECT_EQ(consumer.get_max_device_no(), 2U);
    EXPECT_EQ(finish(), (std::vector<value_record>{{100, 1, 2, T, 30, 6}}));
}

TEST_F(CpuAttributedConsumers, ThreadDeltaFirstSampleKeepsTheRoundingRemainder) {
    // Intervals of 30 and 10 before the thread's first sample: the shares 5
    // and 1 of 7 are written, and so is the remainder.
    thread_delta_t consumer(stream);
    consumer.on_switch(10, 0, A, T);
    consumer.on_switch(40, 0, T, A);
    consumer.on_switch(50, 0, A, T);
    consumer.on_switch(60, 0, T, A);
    // T ran 40 ticks in all: 7 * 30 / 40 gives 5 and 7 * 10 / 40 gives 1, both rounded down. The
    // missing 1 goes into a record of zero duration at the sample time 60, so the values still add
    // up to 7.
    consumer.on_counter_value(60, 0, T, 7);
    const auto records = finish();
    EXPECT_EQ(records, (std::vector<value_record>{{10, 0, 0, T, 30, 5}, {50, 0, 0, T, 10, 1}, {60, 0, 0, T, 0, 1}}));
}

TEST_F(CpuAttributedConsumers, ThreadDeltaLargeValuesDoNotOverflow) {
    thread_delta_t consumer(stream);
    const std::int64_t big = std::int64_t{1} << 40;
    // Both intervals last 2^40 ticks, so value times duration is 2^80 and does not fit in 64 bits.
    // Each half gets exactly 2^39, so no remainder record follows.
    consumer.on_switch(0, 0, A, T);
    consumer.on_switch(big, 0, T, A);
    consumer.on_switch(big + 1, 0, A, T);
    consumer.on_counter_value(2 * big + 1, 0, T, big);
    EXPECT_EQ(finish(), (std::vector<value_record>{{0, 0, 0, T, big, big / 2}, {big + 1, 0, 0, T, big, big / 2}}));
}

TEST_F(CpuAttributedConsumers, ThreadDeltaWithoutDeviceFails) {
    thread_delta_t consumer(stream);
    // A sample without a CPU trips the assertion before anything is written, so the stream stays
    // empty.
    EXPECT_EQ(assertion_text([&] { consumer.on_counter_value(1, std::nullopt, T, 1); }), "!!device_no");
    EXPECT_EQ(finish(), std::vector<value_record>{});
}

TEST_F(CpuAttributedConsumers, AttributableDeltaSplitsOverEveryRunner) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    attributable_delta_t consumer(monitor, stream, true);
    monitor.add_consumer(consumer);
    monitor.handle_context_switch(1000, 0, A);
    consumer.on_counter_value(1000, 0, std::nullopt, 77);  // first sample: fixes the start
    monitor.handle_context_switch(1040, 0, B);
    // 100 ticks have passed since the first sample, 40 for A and 60 for B, so 600 splits into 240
    // and 360. Unlike the thread-delta consumer, this one gives each piece its own sequence
    // number.
    consumer.on_counter_value(1100, 0, std::nullopt, 600);
    EXPECT_EQ(finish(), (std::vector<value_record>{{1000, 0, 0, A, 40, 240}, {1040, 1, 0, B, 60, 360}}));
}

TEST_F(CpuAttributedConsumers, AttributableDeltaWithoutRunningTimeIsWrittenWhole) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    attributable_delta_t consumer(monitor, stream, false);
    monitor.add_consumer(consumer);
    consumer.on_counter_value(10, 3, std::nullopt, 5);   // nothing ever ran: not written
    consumer.on_counter_value(20, 3, std::nullopt, 6);   // split from 10, whole to system_wide
    // The window is zero ticks long, so there is nothing to divide by; the 7 is kept in a record
    // of zero duration.
    consumer.on_counter_value(20, 3, std::nullopt, 7);   // no time since: written whole at 20
    EXPECT_EQ(finish(), (std::vector<value_record>{{10, 0, 3, sw, 10, 6}, {20, 1, 3, sw, 0, 7}}));
}

// One setting of the consumer's idle flag, with the records it must give for the same events.
struct idle_case {
    bool honour_idle;
    std::vector<value_record> expected;
};

TEST_F(CpuAttributedConsumers, AttributableDeltaIdle) {
    for (const auto& c : {idle_case{true, {{0, 0, 0, A, 30, 30}, {70, 1, 0, A, 30, 30}}},
                          idle_case{false, {{0, 0, 0, A, 100, 60}}}}) {
        SCOPED_TRACE(c.honour_idle);
        // Each case gets its own database, so the records of the first do not show up in the
        // second.
        test_db local;
        auto s = local.stream(1);
        cpu_attributable_counter_scheduler_monitor_t monitor(true);
        attributable_delta_t consumer(monitor, s, c.honour_idle);
        monitor.add_consumer(consumer);
        monitor.handle_context_switch(0, 0, A);
        consumer.on_counter_value(0, 0, std::nullopt, 9);
        // The monitor is in idle mode, so this switch reaches the consumer as an idle change while
        // A stays current. If honoured, the 40 idle ticks are cut out and 60 splits over 30 + 30
        // active ticks; if not, A has a single run of 100 ticks that takes the whole 60.
        monitor.handle_context_switch(30, 0, idle_utid);
        monitor.handle_context_switch(70, 0, A);
        consumer.on_counter_value(100, 0, std::nullopt, 60);
        s->close();
        const auto read = local.close_and_open();
        EXPECT_EQ(test_db::value_records(read, 1), c.expected);
    }
}

TEST_F(CpuAttributedConsumers, AttributableDeltaMaxDeviceAndChecks) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    attributable_delta_t consumer(monitor, stream, false);
    consumer.on_thread_exit(1, sw);  // no CPU yet: accepted
    consumer.on_counter_value(1, 0, std::nullopt, 1);
    consumer.on_counter_value(1, 3, std::nullopt, 1);
    consumer.on_switch(2, 5, A, B);
    consumer.on_idle(3, 7, B, false);  // idle not honoured: not counted
    // CPU 5 appeared in nothing but a switch and still raises the maximum.
    EXPECT_EQ(consumer.get_max_device_no(), 5U);
    EXPECT_EQ(assertion_text([&] { consumer.on_counter_value(1, std::nullopt, std::nullopt, 1); }), "!!device_no");
    // The same exit that passed at the start fails now that CPUs have been seen, while the exit of
    // a real thread goes through.
    EXPECT_EQ(assertion_text([&] { consumer.on_thread_exit(4, sw); }), "utid != unique_thread_id_t::system_wide");
    consumer.on_thread_exit(4, A);
    (void)finish();
}

TEST_F(CpuAttributedConsumers, AttributableDeltaHugeValueStaysExact) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    attributable_delta_t consumer(monitor, stream, false);
    monitor.add_consumer(consumer);
    const std::int64_t v = std::numeric_limits<std::int64_t>::max();
    monitor.handle_context_switch(0, 0, A);
    consumer.on_counter_value(0, 0, std::nullopt, 1);
    monitor.handle_context_switch(1, 0, B);
    // A has 1 of the 3 ticks and B has 2. The value 2^63 - 1 is not divisible by 3, and doubling
    // it overflows a signed 64-bit number, so the split needs wider arithmetic and the rounding
    // remainder must end up in one of the two records.
    consumer.on_counter_value(3, 0, std::nullopt, v);
    const auto records = finish();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].utid, A);
    EXPECT_EQ(records[1].utid, B);
    // Added as unsigned, so a wrong split cannot cause signed overflow in the test itself. The
    // total and the owners are fixed; which record takes the remainder is left open.
    EXPECT_EQ(static_cast<std::uint64_t>(records[0].value) + static_cast<std::uint64_t>(records[1].value),
              static_cast<std::uint64_t>(v));
    // A wrapped product could still give the right total with one negative share, hence the sign
    // checks.
    EXPECT_GE(records[0].value, 0);
    EXPECT_GE(records[1].value, 0);
}

TEST_F(CpuAttributedConsumers, IncidentChargesAroundTheSwitch) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    incident_t consumer(monitor, stream);
    monitor.add_consumer(consumer);
    monitor.handle_context_switch(10, 2, A);
    monitor.handle_context_switch(50, 2, B);
    // T is passed with both samples and appears in neither record: the switches on CPU 2 decide
    // who is charged.
    consumer.on_counter_value(50, 2, T, 4);  // at the switch: A, switched out
    consumer.on_counter_value(51, 2, T, 5);  // a tick later: B
    EXPECT_EQ(finish(), (std::vector<value_record>{{50, 0, 2, A, 0, 4}, {51, 1, 2, B, 0, 5}}));
}

// The first 0 charged to a thread is written and marks that thread; further zeros are dropped and
// take no sequence while the mark lasts. Marks are per thread and survive a switch out and back
// in, so A's 0 at 41 is dropped. The exit at 55 clears the mark, and the 0 at 61 is written again.
TEST_F(CpuAttributedConsumers, IncidentZeroRunsEndWithTheThreadsExit) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    incident_t consumer(monitor, stream);
    monitor.add_consumer(consumer);
    monitor.handle_context_switch(10, 0, A);
    consumer.on_counter_value(20, 0, std::nullopt, 0);
    consumer.on_counter_value(21, 0, std::nullopt, 0);
    monitor.handle_context_switch(30, 0, B);
    consumer.on_counter_value(31, 0, std::nullopt, 0);  // B's own run
    monitor.handle_context_switch(40, 0, A);
    consumer.on_counter_value(41, 0, std::nullopt, 0);  // A is still marked
    monitor.handle_context_switch(50, 0, B);
    monitor.handle_thread_exit(55, A);  // not current: forwarded, unmarked
    monitor.handle_context_switch(60, 0, A);
    consumer.on_counter_value(61, 0, std::nullopt, 0);
    EXPECT_EQ(finish(), (std::vector<value_record>{{20, 0, 0, A, 0, 0}, {31, 1, 0, B, 0, 0}, {61, 2, 0, A, 0, 0}}));
}

// An exiting thread's marks must outlast the switch that takes it off the CPU, since a sample at
// that very time is still charged to it. Dropping them at the switch would write a second record
// for A at 30.
TEST_F(CpuAttributedConsumers, IncidentCurrentThreadsMarksGoAfterItIsSwitchedOut) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    incident_t consumer(monitor, stream);
    monitor.add_consumer(consumer);
    monitor.handle_context_switch(10, 0, A);
    consumer.on_counter_value(20, 0, std::nullopt, 0);
    monitor.handle_thread_exit(25, A);            // A is current: held by the monitor
    consumer.on_thread_exit(25, A);               // told directly: current-exited
    monitor.handle_context_switch(30, 0, B);      // release pending
    consumer.on_counter_value(30, 0, std::nullopt, 0);  // at the switch: still A, still marked
    consumer.on_counter_value(31, 0, std::nullopt, 3);  // B; releases A's marks
    monitor.handle_context_switch(40, 0, A);
    consumer.on_counter_value(41, 0, std::nullopt, 0);  // A again, no longer marked
    EXPECT_EQ(finish(), (std::vector<value_record>{{20, 0, 0, A, 0, 0}, {31, 1, 0, B, 0, 3}, {41, 2, 0, A, 0, 0}}));
}

TEST_F(CpuAttributedConsumers, IncidentMaxDeviceAndChecks) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    incident_t consumer(monitor, stream);
    consumer.on_counter_value(1, 0, std::nullopt, 1);
    consumer.on_counter_value(2, 3, std::nullopt, 1);
    consumer.on_switch(3, 5, A, B);
    EXPECT_EQ(consumer.get_max_device_no(), 5U);
    // Idle changes raise the maximum here, unlike in the delta consumer with its idle flag off.
    consumer.on_idle(4, 6, B, false);
    EXPECT_EQ(consumer.get_max_device_no(), 6U);
    EXPECT_EQ(assertion_text([&] { consumer.on_counter_value(5, std::nullopt, std::nullopt, 1); }), "!!device_no");
    EXPECT_EQ(assertion_text([&] { consumer.on_thread_exit(5, sw); }), "utid != unique_thread_id_t::system_wide");
    // No thread was ever current on CPUs 0 and 3, so both samples go to system_wide. Both records
    // have sequence 0 because sequences are counted per device.
    const auto records = finish();
    EXPECT_EQ(records, (std::vector<value_record>{{1, 0, 0, sw, 0, 1}, {2, 0, 3, sw, 0, 1}}));
}

}  // namespace
}  // namespace corlith::analysis::db::write::testing
