/*
 * Checks what the two scheduler monitors tell their consumers about context switches, idle changes
 * and thread exits, then how the thread-delta bookkeeping turns such calls into running intervals
 * per CPU. The table test feeds the same events to both monitors and compares the recorded
 * notifications, which differ when a thread turns up on a second CPU without leaving the first. In
 * idle mode a switch to idle becomes an idle change and the thread stays current; otherwise idle
 * is switched to like a thread. A thread's exit is held back while the thread is current on a CPU.
 */
#include <gtest/gtest.h>

#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer_stream.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_scheduler_monitor.h"
#include "counters_test_support.h"

namespace corlith::analysis::db::write::testing {
namespace {

using corlith::db::testing::assertion_text;
using notifications = std::vector<notification>;
using thread_delta_monitor_t = cpu_thread_delta_counter_scheduler_monitor_t<recording_consumer_t>;

constexpr std::uint64_t T = 31;
constexpr std::uint64_t U = 32;
// idle and sw are different ids. The first switch on a CPU is reported as coming from idle, while
// an idle change on a CPU without any switch names sw.
constexpr std::uint64_t idle = idle_utid;

/// Runs `events` through both monitors (same idle mode) and returns what a
/// consumer of each saw.
template <typename Events>
std::pair<notifications, notifications> both(bool idle_mode, Events&& events) {
    thread_delta_monitor_t thread_delta(idle_mode);
    cpu_attributable_counter_scheduler_monitor_t attributable(idle_mode);
    recording_consumer_t a;
    recording_consumer_t b;
    thread_delta.add_consumer(a);
    attributable.add_consumer(b);
    // The casts let one plain function drive two different monitor types through the interfaces
    // they share.
    events(static_cast<scheduler_trace_event_stream_consumer_t&>(thread_delta),
           static_cast<idle_event_stream_consumer_t&>(thread_delta));
    events(static_cast<scheduler_trace_event_stream_consumer_t&>(attributable),
           static_cast<idle_event_stream_consumer_t&>(attributable));
    return {a.seen, b.seen};
}

// events is a function pointer, so the lambdas in the table cannot capture anything and work with
// the constants above.
struct monitor_case {
    const char* name;
    bool idle_mode;
    void (*events)(scheduler_trace_event_stream_consumer_t&, idle_event_stream_consumer_t&);
    notifications thread_delta;
    notifications attributable;
};

TEST(SchedulerMonitors, NotificationSequences) {
    using S = scheduler_trace_event_stream_consumer_t;
    using I = idle_event_stream_consumer_t;
    // switched reads as time, CPU, thread out, thread in; idled as time, CPU, thread, active;
    // exited as time, thread.
    const monitor_case cases[] = {
        {"first switch to a thread", false, [](S& s, I&) { s.handle_context_switch(5, 0, T); },
         {switched(5, 0, idle, T)}, {switched(5, 0, idle, T)}},
        {"first switch to idle, idle mode off", false,
         [](S& s, I&) {
             // A CPU not seen before counts as idle, so a switch to idle is no change and yields
             // nothing. The switch at 6 is the first one reported.
             s.handle_context_switch(5, 0, idle);
             s.handle_context_switch(6, 0, T);
         },
         {switched(6, 0, idle, T)}, {switched(6, 0, idle, T)}},
        {"same thread again, idle mode on", true,
         [](S& s, I&) {
             s.handle_context_switch(5, 1, T);
             // In idle mode a switch to the thread that is already current is reported as becoming
             // active, even though no idle phase came before. With idle mode off the same switch
             // is dropped.
             s.handle_context_switch(8, 1, T);
         },
         {switched(5, 1, idle, T), idled(8, 1, T, true)}, {switched(5, 1, idle, T), idled(8, 1, T, true)}},
        {"same thread again, idle mode off", false,
         [](S& s, I&) {
             s.handle_context_switch(5, 1, T);
             s.handle_context_switch(8, 1, T);
         },
         {switched(5, 1, idle, T)}, {switched(5, 1, idle, T)}},
        {"idle and back, idle mode on", true,
         [](S& s, I&) {
             s.handle_context_switch(1, 1, T);
             // T stays current through the idle phase, so its return at 20 is an idle change and
             // not a switch.
             s.handle_context_switch(10, 1, idle);
             s.handle_context_switch(20, 1, T);
         },
         {switched(1, 1, idle, T), idled(10, 1, T, false), idled(20, 1, T, true)},
         {switched(1, 1, idle, T), idled(10, 1, T, false), idled(20, 1, T, true)}},
        {"idle and back, idle mode off", false,
         [](S& s, I&) {
             s.handle_context_switch(1, 1, T);
             // With idle mode off the gap shows up as two switches, out of T at 10 and back into
             // it at 20.
             s.handle_context_switch(10, 1, idle);
             s.handle_context_switch(20, 1, T);
         },
         {switched(1, 1, idle, T), switched(10, 1, T, idle), switched(20, 1, idle, T)},
         {switched(1, 1, idle, T), switched(10, 1, T, idle), switched(20, 1, idle, T)}},
        {"idle then another thread, idle mode on", true,
         [](S& s, I&) {
             s.handle_context_switch(1, 1, T);
             // Switching to system_wide counts as going idle too. The switch at 20 then goes
             // straight from T to U with no active notification in between, so a consumer has to
             // take a switch as the end of the idle phase.
             s.handle_context_switch(10, 1, sw);
             s.handle_context_switch(20, 1, U);
         },
         {switched(1, 1, idle, T), idled(10, 1, T, false), switched(20, 1, T, U)},
         {switched(1, 1, idle, T), idled(10, 1, T, false), switched(20, 1, T, U)}},
        {"exit while current is held until the switch out", false,
         [](S& s, I&) {
             s.handle_context_switch(1, 2, T);
             // T is current on CPU 2, so the exit waits. It arrives after the switch that takes T
             // out and with that switch's time, 35 instead of 30, so a consumer can close T's
             // interval before it hears of the exit.
             s.handle_thread_exit(30, T);
             s.handle_context_switch(35, 2, U);
         },
         {switched(1, 2, idle, T), switched(35, 2, T, U), exited(35, T)},
         {switched(1, 2, idle, T), switched(35, 2, T, U), exited(35, T)}},
        {"exit of a thread not current anywhere", false,
         [](S& s, I&) {
             s.handle_context_switch(1, 2, T);
             s.handle_context_switch(2, 2, U);
             s.handle_thread_exit(30, T);
             // Thread 99 never ran, and its exit is forwarded all the same, since no CPU has it as
             // current.
             s.handle_thread_exit(31, 99);
         },
         {switched(1, 2, idle, T), switched(2, 2, T, U), exited(30, T), exited(31, 99)},
         {switched(1, 2, idle, T), switched(2, 2, T, U), exited(30, T), exited(31, 99)}},
        {"migration without switch-out", false,
         [](S& s, I&) {
             s.handle_context_switch(1, 1, T);
             s.handle_context_switch(2, 2, U);
             // T appears on CPU 2 while CPU 1 still has it as current. The thread-delta monitor
             // first switches T out to sw on CPU 1, which ends its interval there at 40; the
             // attributable monitor reports CPU 2 alone.
             s.handle_context_switch(40, 2, T);
         },
         {switched(1, 1, idle, T), switched(2, 2, idle, U), switched(40, 1, T, sw), switched(40, 2, U, T)},
         {switched(1, 1, idle, T), switched(2, 2, idle, U), switched(40, 2, U, T)}},
        {"exit after migrating is delivered from the new CPU", false,
         [](S& s, I&) {
             s.handle_context_switch(1, 1, T);
             s.handle_context_switch(40, 2, T);
             // T has moved, so its exit now hangs on CPU 2 and is released by the switch there at
             // 60. CPU 1 gets no further event, so an exit still tied to it would never be
             // delivered.
             s.handle_thread_exit(50, T);
             s.handle_context_switch(60, 2, U);
         },
         {switched(1, 1, idle, T), switched(40, 1, T, sw), switched(40, 2, idle, T), switched(60, 2, T, U),
          exited(60, T)},
         {switched(1, 1, idle, T), switched(40, 2, idle, T), switched(60, 2, T, U), exited(60, T)}},
        {"idle change on a CPU never switched", false, [](S&, I& i) { i.handle_idle(7, 3, false); },
         {idled(7, 3, sw, false)}, {idled(7, 3, sw, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [thread_delta, attributable] = both(c.idle_mode, c.events);
        EXPECT_EQ(thread_delta, c.thread_delta);
        EXPECT_EQ(attributable, c.attributable);
    }
}

TEST(SchedulerMonitors, LateConsumerSeesTheCurrentState) {
    cpu_attributable_counter_scheduler_monitor_t monitor(false);
    monitor.handle_context_switch(3, 0, T);
    monitor.handle_context_switch(4, 1, U);
    monitor.handle_idle(6, 1, false);
    EXPECT_EQ(monitor.current_thread(1), U);
    EXPECT_EQ(monitor.current_thread(9), sw);
    recording_consumer_t late;
    // Adding a consumer replays the present state: a switch from sw to the current thread for each
    // CPU seen, plus an idle change for a CPU that is idle. The idle replay carries the time of
    // the switch, 4, and not 6, when CPU 1 went idle.
    monitor.add_consumer(late);
    // Sorting by CPU and kind leaves open the order in which the replay visits the CPUs. It also
    // means that the order of the two notifications for CPU 1 is not checked.
    std::sort(late.seen.begin(), late.seen.end(), [](const notification& a, const notification& b) {
        return std::tie(a.cpu, a.kind) < std::tie(b.cpu, b.kind);
    });
    EXPECT_EQ(late.seen, (notifications{switched(3, 0, sw, T), switched(4, 1, sw, U), idled(4, 1, U, false)}));
    monitor.handle_idle(8, 1, true);
    late.seen.clear();
    recording_consumer_t later;
    monitor.add_consumer(later);
    EXPECT_EQ(later.seen.size(), 2U);  // CPU 1 is active again: no idle replay
}

TEST(SchedulerMonitors, IdleModeKeepsTheCurrentThread) {
    thread_delta_monitor_t monitor(true);
    monitor.handle_context_switch(1, 0, T);
    monitor.handle_context_switch(2, 0, idle);
    // In idle mode current_thread names the last thread switched in, so it cannot tell whether the
    // CPU is idle.
    EXPECT_EQ(monitor.current_thread(0), T);
}

TEST(SchedulerMonitors, ThreadExitChecks) {
    thread_delta_monitor_t thread_delta(false);
    cpu_attributable_counter_scheduler_monitor_t attributable(false);
    EXPECT_EQ(assertion_text([&] { thread_delta.handle_thread_exit(1, sw); }),
              "utid != unique_thread_id_t::system_wide");
    EXPECT_EQ(assertion_text([&] { attributable.handle_thread_exit(1, sw); }),
              "utid != unique_thread_id_t::system_wide");
    // The monitors differ here: the attributable one rejects the idle thread as well, while the
    // thread-delta one accepts it, seen below as an empty assertion text.
    EXPECT_EQ(assertion_text([&] { attributable.handle_thread_exit(1, idle); }),
              "utid != unique_thread_id_t::idle");
    EXPECT_EQ(assertion_text([&] { thread_delta.handle_thread_exit(1, idle); }), "");
}

// --- the per-CPU intervals of the thread-delta consumer ---

TEST(ThreadActivity, SwitchesOpenAndCloseIntervals) {
    cpu_thread_delta_counter_event_stream_consumer_stream_t cpus;
    // T leaves without having been seen on CPU 2, so it gets a record but no end without a start.
    // transitions alternates start and end, so an odd count means the thread is running.
    cpus.on_switch(100, 2, T, U);
    const cpu_activity_t* cpu = cpus.find_cpu(2);
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(cpu->threads.at(T)->transitions.empty());
    EXPECT_EQ(cpu->threads.at(U)->transitions, (std::vector<std::int64_t>{100}));
    // U's interval closes at 130 and accumulated becomes 130 - 100 = 30. The cpu pointer fetched
    // earlier is read again afterwards, so it has to stay valid across later events on the same
    // CPU.
    cpus.on_switch(130, 2, U, T);
    EXPECT_EQ(cpu->threads.at(U)->transitions, (std::vector<std::int64_t>{100, 130}));
    EXPECT_EQ(cpu->threads.at(U)->accumulated, 30);
    EXPECT_EQ(cpu->threads.at(T)->transitions, (std::vector<std::int64_t>{130}));
    EXPECT_EQ(cpus.max_cpu(), 2U);
}

TEST(ThreadActivity, EmptyIntervalDisappearsAndRepeatsChangeNothing) {
    cpu_thread_delta_counter_event_stream_consumer_stream_t cpus;
    cpus.on_idle(50, 0, T, true);
    cpus.on_idle(50, 0, T, true);
    EXPECT_EQ(cpus.find_cpu(0)->threads.at(T)->transitions, (std::vector<std::int64_t>{50}));
    // An end at the same time as the start takes the start away again, so no interval of zero
    // length is left. The repeated call finds T already stopped.
    cpus.on_idle(50, 0, T, false);
    cpus.on_idle(50, 0, T, false);
    EXPECT_TRUE(cpus.find_cpu(0)->threads.at(T)->transitions.empty());
    EXPECT_EQ(cpus.find_cpu(0)->threads.at(T)->accumulated, 0);
    cpus.on_idle(-5, 0, U, true);  // negative: a record, no transition
    EXPECT_TRUE(cpus.find_cpu(0)->threads.at(U)->transitions.empty());
}

TEST(ThreadActivity, ExitedThreadIsDroppedByTheNextLaterEvent) {
    cpu_thread_delta_counter_event_stream_consumer_stream_t cpus;
    cpus.on_switch(100, 1, T, U);
    cpus.on_switch(150, 1, U, T);
    // The exit itself removes nothing. U's record stays through the events at 200 and 199 and goes
    // with the event at 201, together with its entry in exited, so the cleanup depends on later
    // switches or idle changes.
    cpus.on_thread_exit(200, U);
    cpus.on_switch(200, 1, T, T + 1);
    EXPECT_TRUE(cpus.find_cpu(1)->threads.contains(U));
    cpus.on_idle(199, 1, T, false);  // earlier: moves the clock back, drops nothing
    EXPECT_TRUE(cpus.find_cpu(1)->threads.contains(U));
    EXPECT_EQ(cpus.find_cpu(1)->last_timestamp, 199);
    cpus.on_idle(201, 1, T, false);
    EXPECT_FALSE(cpus.find_cpu(1)->threads.contains(U));
    EXPECT_TRUE(cpus.find_cpu(1)->exited.empty());
    EXPECT_EQ(assertion_text([&] { cpus.on_thread_exit(5, sw); }), "utid != unique_thread_id_t::system_wide");
}

TEST(ThreadActivity, SystemWideExitCheckNamesTheIntervalsHeader) {
    cpu_thread_delta_counter_event_stream_consumer_stream_t cpus;
    cpus.on_idle(1, 0, T, true);
    // assertion_where also gives the file in which the check failed. Searching for the name within
    // the path makes the directory and extension irrelevant, but moving the check to another file
    // would fail this test.
    const auto [text, file] = corlith::db::testing::assertion_where([&] { cpus.on_thread_exit(5, sw); });
    EXPECT_EQ(text, "utid != unique_thread_id_t::system_wide");
    EXPECT_NE(file.find("cpu_thread_delta_counter_event_stream_consumer_stream"), std::string::npos) << file;
}

}  // namespace
}  // namespace corlith::analysis::db::write::testing
