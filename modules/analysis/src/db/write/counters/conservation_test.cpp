// Random scheduling and sample sequences through the three CPU-attributed
// consumers: whatever the interleaving, the values written for a sample add
// up exactly to the sample's value, and a sample is left unwritten only when
// its value is 0, its time is negative, or nothing ran before it.

#include <gtest/gtest.h>

#include <random>

#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "analysis/db/write/counters/cpu_attributable_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_incident_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_scheduler_monitor.h"

namespace corlith::analysis::db::write {
namespace {

// `capture_encoder_t::write` fills this by position, so the field order has to match the parameter
// order there.
struct written_t {
    std::int64_t timestamp;
    std::uint64_t sequence;
    device_no_t device_no;
    std::uint64_t utid;
    std::int64_t duration;
    std::int64_t value;
};

/// No database: the records go to `written`.
struct null_stream_t {};
// The encoder is called through a static function and has no object to store into, hence the
// namespace-level vector. `run` clears it before each consumer call, so its content belongs to one
// sample of one consumer.
std::vector<written_t> written;  // NOLINT: one test thread
struct capture_encoder_t {
    static void write(null_stream_t&, std::int64_t timestamp, std::uint64_t sequence, device_no_t device_no,
                      std::uint64_t utid, std::int64_t duration, std::int64_t value) {
        written.push_back({timestamp, sequence, device_no, utid, duration, value});
    }
};

using thread_delta_t = cpu_thread_delta_counter_event_stream_consumer_t<
    null_stream_t, cpu_thread_delta_counter_event_stream_consumer_stream_t, capture_encoder_t>;
using attributable_delta_t =
    cpu_attributable_delta_counter_event_stream_consumer_t<null_stream_t, cpu_attributable_counter_scheduler_monitor_t,
                                                          cpu_attributable_delta_counter_event_stream_consumer_stream_t,
                                                          capture_encoder_t>;
using incident_t = cpu_attributable_incident_counter_event_stream_consumer_t<
    null_stream_t, cpu_attributable_counter_scheduler_monitor_t,
    cpu_attributable_incident_counter_event_stream_consumer_stream_t, capture_encoder_t>;

// 128 bits wide, so that shares which are wrong and very large still add up without overflow and
// cannot wrap round to the expected value.
__int128 sum_written() {
    __int128 sum = 0;
    for (const auto& w : written) {
        sum += w.value;
    }
    return sum;
}

/// No running time recorded for the thread on the CPU before a sample at `t`.
bool thread_had_no_time(const thread_delta_t& consumer, std::uint32_t cpu, std::uint64_t utid, std::int64_t t) {
    // Reads the consumer's live state, so `run` asks before it hands over the sample. An unknown
    // CPU and an unknown thread both count as no time.
    const cpu_activity_t* record = consumer.activity().find_cpu(cpu);
    if (record == nullptr) {
        return true;
    }
    const auto it = record->threads.find(utid);
    if (it == record->threads.end()) {
        return true;
    }
    if (record->exited.contains(utid) && t > record->last_timestamp) {
        return true;  // the thread ended before: its record goes first
    }
    const thread_activity_t& thread = *it->second;
    // False once a sample was seen or time has accumulated. Otherwise an even number of
    // transitions counts as no time, and an odd number only if the last one is at `t`: with a
    // single transition at 10, a sample at 10 has no time behind it and one at 15 has. The size is
    // tested first so that `back()` is not called on an empty list.
    return thread.no_sample_yet && thread.accumulated == 0 &&
           (thread.transitions.size() % 2 == 0 || thread.transitions.back() == t);
}

bool cpu_had_no_time(const attributable_delta_t& consumer, std::uint32_t cpu) {
    const auto it = consumer.cpus().cpus.find(cpu);
    return it == consumer.cpus().cpus.end() || it->second->nothing_active;
}

// Plays one random history. Every choice comes from `rng`, so the seed alone repeats a failure,
// and an added or moved draw changes the ones after it.
void run(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto below = [&](std::uint64_t n) { return rng() % n; };
    const bool idle_mode = below(2) == 0;
    const auto cpus = static_cast<std::uint32_t>(1 + below(16));
    const std::uint64_t threads = 1 + below(12);
    // Steps reach either 2^40 or 256. Even 3000 of the long ones come to about 3.3e15, far from
    // overflowing `now`.
    const std::int64_t max_step = std::int64_t{1} << (below(2) == 0 ? 40 : 8);

    cpu_thread_delta_counter_scheduler_monitor_t<thread_delta_t> thread_delta_monitor(idle_mode);
    cpu_attributable_counter_scheduler_monitor_t attributable_monitor(idle_mode);
    auto stream = std::make_shared<null_stream_t>();
    thread_delta_t thread_delta(stream);
    attributable_delta_t attributable_honouring(attributable_monitor, stream, true);
    attributable_delta_t attributable(attributable_monitor, stream, false);
    incident_t incident(attributable_monitor, stream);
    thread_delta_monitor.add_consumer(thread_delta);
    attributable_monitor.add_consumer(attributable_honouring);
    attributable_monitor.add_consumer(attributable);
    attributable_monitor.add_consumer(incident);

    std::int64_t now = static_cast<std::int64_t>(below(1000));
    // With 3 threads, draws 0 to 2 give threads 1 to 3, draw 3 the idle thread and draw 4 the
    // system-wide one.
    const auto any_thread = [&]() -> std::uint64_t {
        const auto r = below(threads + 2);
        return r == threads ? idle_utid : r == threads + 1 ? system_wide_utid : r + 1;
    };
    for (int step = 0; step < 3000; ++step) {
        // About two steps in three leave the time alone, so switches, exits and samples often
        // share a timestamp. Time never goes back or below 0 here.
        if (below(3) == 0) {
            now += static_cast<std::int64_t>(below(static_cast<std::uint64_t>(max_step) + 1));
        }
        const auto cpu = static_cast<std::uint32_t>(below(cpus));
        switch (below(8)) {
            case 0:
            case 1:
                // Each call draws its own thread, so the two monitors see different histories.
                // That does no harm, because each consumer is judged by its own state.
                thread_delta_monitor.handle_context_switch(now, cpu, any_thread());
                attributable_monitor.handle_context_switch(now, cpu, any_thread());
                break;
            case 2: {
                const bool active = below(2) == 0;
                thread_delta_monitor.handle_idle(now, cpu, active);
                attributable_monitor.handle_idle(now, cpu, active);
                break;
            }
            case 3: {
                // Only numbered threads exit, but a later switch can bring the same thread back.
                const std::uint64_t utid = 1 + below(threads);
                thread_delta_monitor.handle_thread_exit(now, utid);
                attributable_monitor.handle_thread_exit(now, utid);
                break;
            }
            default: {
                const std::int64_t value =
                    below(6) == 0 ? 0 : static_cast<std::int64_t>(below((std::uint64_t{1} << 40) + 1));
                const std::uint64_t utid = any_thread();
                const std::optional<std::uint64_t> sample_thread =
                    below(8) == 0 ? std::nullopt : std::optional<std::uint64_t>(utid);
                SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));

                written.clear();
                // Has to precede `on_counter_value`. A sample without a thread is looked up as the
                // system-wide one.
                const bool thread_unwritable =
                    thread_had_no_time(thread_delta, cpu, sample_thread.value_or(system_wide_utid), now);
                thread_delta.on_counter_value(now, cpu, sample_thread, value);
                if (!written.empty()) {
                    ASSERT_TRUE(sum_written() == value) << "thread-delta";
                } else {
                    // The check runs one way: a gap needs a reason, but a sample that the
                    // predicate calls unwritable may still be written if its shares add up.
                    ASSERT_TRUE(value == 0 || thread_unwritable) << "thread-delta left out a sample";
                }

                for (attributable_delta_t* consumer : {&attributable_honouring, &attributable}) {
                    written.clear();
                    const bool unwritable = cpu_had_no_time(*consumer, cpu);
                    consumer->on_counter_value(now, cpu, sample_thread, value);
                    if (!written.empty()) {
                        ASSERT_TRUE(sum_written() == value) << "attributable delta";
                        for (const auto& w : written) {
                            ASSERT_GE(w.duration, 0);
                            ASSERT_EQ(w.device_no, cpu);
                        }
                    } else {
                        ASSERT_TRUE(value == 0 || unwritable) << "attributable delta left out a sample";
                    }
                }

                written.clear();
                // A CPU with no time is no excuse here: a nonzero incident must come out whole, as
                // one record.
                incident.on_counter_value(now, cpu, sample_thread, value);
                if (!written.empty()) {
                    ASSERT_EQ(written.size(), 1U);
                    ASSERT_EQ(written.front().value, value);
                } else {
                    ASSERT_EQ(value, 0) << "incident left out a sample";
                }
            }
        }
    }
}

TEST(CpuAttributedConservation, SharesAddUpToEveryWrittenSample) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        run(seed);
        // A failed `ASSERT_` returns from `run` only, so the loop has to stop itself.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::db::write
