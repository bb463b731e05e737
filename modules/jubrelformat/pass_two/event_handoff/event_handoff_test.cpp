#include "jubrelformat/pass_two/event_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corlith::jubrelformat::pass_two {
namespace {

using event_t = std::variant<std::int64_t, std::string>;

/// Records what it consumes and on which thread; fails on a chosen event.
struct recording_consumer_t {
    void consume(std::int64_t timestamp, event_t&& event) {
        if (fail_at && timestamp == *fail_at) {
            throw std::runtime_error("consumer failed at " + std::to_string(timestamp));
        }
        seen.emplace_back(timestamp, std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    std::optional<std::int64_t> fail_at;
    std::vector<std::pair<std::int64_t, event_t>> seen;
    std::vector<std::thread::id> threads;
};

event_t payload(std::int64_t i) {
    // Strings beyond the small-string buffer: a lost or doubled move shows.
    return i % 3 == 0 ? event_t{std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i)} : event_t{i * 7};
}

struct setting_case_t {
    const char* name;
    event_handoff_settings_t settings;
};

const setting_case_t setting_cases[] = {
    {"unthreaded", {false, 4096, 8}},
    {"one_event_batches_one_in_flight", {true, 1, 1}},
    {"small_batches", {true, 3, 2}},
    {"default_batches", {true, 4096, 8}},
    {"zero_sizes_taken_as_one", {true, 0, 0}},
};

class EventHandoffSettings : public ::testing::TestWithParam<setting_case_t> {};

TEST_P(EventHandoffSettings, ConsumesEveryEventInOrderAcrossSettles) {
    recording_consumer_t consumer;
    event_handoff_t<event_t, recording_consumer_t> handoff(consumer);
    handoff.start(GetParam().settings);
    EXPECT_EQ(handoff.threaded(), GetParam().settings.threaded);
    std::vector<std::pair<std::int64_t, event_t>> expected;
    for (std::int64_t i = 0; i < 1000; ++i) {
        expected.emplace_back(i, payload(i));
        handoff.consume(i, payload(i));
        if (i % 13 == 0) {
            // Destroying what was consumed leaves what is in flight alone.
            handoff.reclaim();
        }
        if (i % 97 == 0) {
            // What the decoding sees after a settle: everything so far.
            handoff.settle();
            ASSERT_EQ(consumer.seen.size(), static_cast<std::size_t>(i + 1));
        }
    }
    handoff.finish();
    EXPECT_EQ(consumer.seen, expected);
    // After the end, events are consumed at once on the caller's thread.
    handoff.consume(1000, payload(1000));
    ASSERT_EQ(consumer.seen.size(), 1001u);
    EXPECT_EQ(consumer.threads.back(), std::this_thread::get_id());
    const bool other_thread = consumer.threads.front() != std::this_thread::get_id();
    EXPECT_EQ(other_thread, GetParam().settings.threaded);
}

TEST_P(EventHandoffSettings, ConsumerFailureSurfacesAndLaterEventsAreDropped) {
    recording_consumer_t consumer;
    consumer.fail_at = 250;
    event_handoff_t<event_t, recording_consumer_t> handoff(consumer);
    handoff.start(GetParam().settings);
    std::string message;
    try {
        for (std::int64_t i = 0; i < 1000; ++i) {
            handoff.consume(i, payload(i));
        }
        handoff.finish();
    }
    catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "consumer failed at 250");
    ASSERT_EQ(consumer.seen.size(), 250u);
    EXPECT_EQ(consumer.seen.back().first, 249);
    if (GetParam().settings.threaded) {
        // It stays failed.
        EXPECT_THROW(handoff.settle(), std::runtime_error);
    }
}

/// A run of `count` events from `first` on, stored in the order `slots`
/// gives (a permutation of 0..count-1) and, when `shuffled`, with its keys
/// in that order too, as a bucket that received late events holds them.
event_run_t<event_t> make_run(std::int64_t first, std::int64_t count, bool shuffled) {
    event_run_t<event_t> run;
    // The events lie in storage in reverse; the keys say where.
    std::vector<event_arena_t<event_t>::slot_t> slots(static_cast<std::size_t>(count));
    for (std::int64_t i = count - 1; i >= 0; --i) {
        slots[static_cast<std::size_t>(i)] = run.events.emplace(payload(first + i));
    }
    for (std::int64_t i = 0; i < count; ++i) {
        run.keys.push_back({first + i, static_cast<std::uint64_t>(first + i), slots[static_cast<std::size_t>(i)]});
    }
    if (shuffled) {
        std::reverse(run.keys.begin(), run.keys.end());
        run.unsorted = true;
    }
    return run;
}

/// Takes the events of runs as the alternatives they are stored as; single
/// events still come as variants.
struct in_place_consumer_t : recording_consumer_t {
    template <typename Alternative>
    void consume_alternative(std::int64_t timestamp, Alternative&& event) {
        static_assert(!std::is_same_v<std::remove_cvref_t<Alternative>, event_t>);
        ++in_place;
        consume(timestamp, event_t(std::forward<Alternative>(event)));
    }
    std::size_t in_place = 0;
};

// Single events and whole runs (sorted, or to be sorted on the consumer's
// side) interleaved: every event reaches the consumer once, in key order at
// the run's place among the calls, across settles. Returns how many events
// came in runs.
template <typename Consumer>
std::size_t check_runs_in_key_order(Consumer& consumer, const event_handoff_settings_t& settings) {
    event_handoff_t<event_t, Consumer> handoff(consumer);
    handoff.start(settings);
    std::vector<std::pair<std::int64_t, event_t>> expected;
    std::size_t in_runs = 0;
    std::int64_t next = 0;
    for (int round = 0; round < 60; ++round) {
        const std::int64_t singles = round % 4;
        for (std::int64_t i = 0; i < singles; ++i, ++next) {
            expected.emplace_back(next, payload(next));
            handoff.consume(next, payload(next));
        }
        const std::int64_t count = 1 + (round * 7) % 23;
        const std::int64_t first = next;
        event_run_t<event_t> run = make_run(first, count, round % 2 == 1);
        // Part of a run was handed on before: only the keys from its head on
        // are still to come.
        std::int64_t head = 0;
        if (round % 5 == 0 && !run.unsorted && count > 2) {
            head = 2;
            run.head = 2;
        }
        for (std::int64_t i = first + head; i < first + count; ++i) {
            expected.emplace_back(i, payload(i));
            ++in_runs;
        }
        next = first + count;
        handoff.take_run(std::move(run));
        if (round % 11 == 10) {
            handoff.settle();
            EXPECT_EQ(consumer.seen.size(), expected.size());
        }
    }
    handoff.finish();
    EXPECT_EQ(consumer.seen, expected);
    const bool other_thread = consumer.threads.front() != std::this_thread::get_id();
    EXPECT_EQ(other_thread, settings.threaded);
    return in_runs;
}

TEST_P(EventHandoffSettings, RunsAreConsumedInKeyOrderAtTheirPlace) {
    recording_consumer_t consumer;
    check_runs_in_key_order(consumer, GetParam().settings);
}

TEST_P(EventHandoffSettings, RunsReachAConsumerOfAlternativesWithoutVariants) {
    in_place_consumer_t consumer;
    const std::size_t in_runs = check_runs_in_key_order(consumer, GetParam().settings);
    EXPECT_EQ(consumer.in_place, in_runs);
}

TEST_P(EventHandoffSettings, AFailureInsideARunSurfacesAndDropsTheRest) {
    recording_consumer_t consumer;
    consumer.fail_at = 30;
    event_handoff_t<event_t, recording_consumer_t> handoff(consumer);
    handoff.start(GetParam().settings);
    std::string message;
    try {
        handoff.take_run(make_run(0, 25, false));
        handoff.take_run(make_run(25, 25, true));
        for (std::int64_t i = 50; i < 60; ++i) {
            handoff.consume(i, payload(i));
        }
        handoff.finish();
    }
    catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "consumer failed at 30");
    ASSERT_EQ(consumer.seen.size(), 30u);
    EXPECT_EQ(consumer.seen.back().first, 29);
}

// Decoding fails after 8 events were handed on: a consumer failure on an
// earlier event wins, as it would in serial order; otherwise the decoding's
// failure stands, and everything handed on before it was consumed.
TEST_P(EventHandoffSettings, FailureOfTheDecodingAfterTheConsumersOwn) {
    struct failure_case {
        const char* name;
        std::optional<std::int64_t> consumer_fails_at;
        std::string error;
        std::size_t consumed;
    };
    const failure_case cases[] = {
        {"consumer failed earlier", 5, "consumer failed at 5", 5},
        {"consumer did not fail", std::nullopt, "decoding failed", 8},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_consumer_t consumer;
        consumer.fail_at = c.consumer_fails_at;
        event_handoff_t<event_t, recording_consumer_t> handoff(consumer);
        handoff.start(GetParam().settings);
        std::string message;
        try {
            try {
                for (std::int64_t i = 0; i < 8; ++i) {
                    handoff.consume(i, payload(i));
                }
                throw std::logic_error("decoding failed");
            }
            catch (...) {
                handoff.settle_after_failure();
                throw;
            }
        }
        catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.error);
        EXPECT_EQ(consumer.seen.size(), c.consumed);
    }
}

TEST_P(EventHandoffSettings, DestroyedWithEventsInFlightEndsCleanly) {
    recording_consumer_t consumer;
    {
        event_handoff_t<event_t, recording_consumer_t> handoff(consumer);
        handoff.start(GetParam().settings);
        for (std::int64_t i = 0; i < 100; ++i) {
            handoff.consume(i, payload(i));
        }
    }
    // Consumed in order as far as it got.
    for (std::size_t i = 0; i < consumer.seen.size(); ++i) {
        EXPECT_EQ(consumer.seen[i].first, static_cast<std::int64_t>(i));
    }
    EXPECT_LE(consumer.seen.size(), 100u);
}

/// An event payload that counts the live values and notes the threads that
/// destroy them (a moved-from one holds nothing).
struct counted_t {
    static inline std::atomic<int> live{0};
    static inline std::mutex mutex;
    static inline std::set<std::thread::id> destroyers;

    counted_t() : holds(true) { ++live; }
    counted_t(counted_t&& other) noexcept : holds(std::exchange(other.holds, false)) {}
    counted_t& operator=(counted_t&&) = delete;
    ~counted_t() {
        if (holds) {
            --live;
            std::lock_guard lock(mutex);
            destroyers.insert(std::this_thread::get_id());
        }
    }
    bool holds;
};
using counted_event_t = std::variant<std::int64_t, counted_t>;

/// Looks at its events without taking them: what it was handed stays in the
/// hand-off's storage until that destroys it.
struct peeking_consumer_t {
    void consume(std::int64_t timestamp, counted_event_t&& event) {
        EXPECT_TRUE(std::get<counted_t>(event).holds);
        seen.push_back(timestamp);
    }
    std::vector<std::int64_t> seen;
};

TEST_P(EventHandoffSettings, SettleReturnsWithTheConsumedEventsDestroyedOnTheDecodingSide) {
    counted_t::destroyers.clear();
    peeking_consumer_t consumer;
    event_handoff_t<counted_event_t, peeking_consumer_t> handoff(consumer);
    handoff.start(GetParam().settings);
    for (int round = 0; round < 3; ++round) {
        for (std::int64_t i = 0; i < 500; ++i) {
            handoff.consume(round * 500 + i, counted_event_t{std::in_place_type<counted_t>});
        }
        handoff.settle();
        ASSERT_EQ(consumer.seen.size(), static_cast<std::size_t>((round + 1) * 500));
        EXPECT_EQ(counted_t::live.load(), 0) << "round " << round;
    }
    handoff.finish();
    EXPECT_EQ(counted_t::destroyers, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

/// Looks at its events without taking them, and counts them where the
/// decoding side may read the count while the thread consumes.
struct counting_peeking_consumer_t {
    void consume(std::int64_t, counted_event_t&& event) {
        EXPECT_TRUE(std::get<counted_t>(event).holds);
        ++seen;
    }
    std::atomic<std::size_t> seen{0};
};

TEST(EventHandoff, ReclaimDestroysTheConsumedEventsWithoutASettle) {
    counted_t::destroyers.clear();
    counting_peeking_consumer_t consumer;
    event_handoff_t<counted_event_t, counting_peeking_consumer_t> handoff(consumer);
    handoff.start({true, 3, 8});
    // Four full batches: every event is sent, none waits in the one filling.
    for (std::int64_t i = 0; i < 12; ++i) {
        handoff.consume(i, counted_event_t{std::in_place_type<counted_t>});
    }
    while (consumer.seen.load() < 12) {
        std::this_thread::yield();
    }
    // The thread is done with them and goes idle: reclaiming, however often
    // it finds the thread still holding the queue, ends up destroying all.
    for (int attempt = 0; attempt < 10'000'000 && counted_t::live.load() != 0; ++attempt) {
        handoff.reclaim();
        std::this_thread::yield();
    }
    EXPECT_EQ(counted_t::live.load(), 0);
    EXPECT_EQ(counted_t::destroyers, (std::set<std::thread::id>{std::this_thread::get_id()}));
    // Nothing left to reclaim: it returns at once, and the hand-off goes on.
    handoff.reclaim();
    handoff.consume(12, counted_event_t{std::in_place_type<counted_t>});
    handoff.finish();
    EXPECT_EQ(consumer.seen.load(), 13U);
    EXPECT_EQ(counted_t::live.load(), 0);
}

/// Holds the consumer thread at its first event until the gate opens.
struct gated_consumer_t {
    void consume(std::int64_t timestamp, event_t&&) {
        arrived = true;
        while (!open.load()) {
            std::this_thread::yield();
        }
        seen.push_back(timestamp);
    }
    std::atomic<bool> arrived{false};
    std::atomic<bool> open{false};
    std::vector<std::int64_t> seen;
};

TEST(EventHandoff, DecodingWaitsWhileTheBatchesInFlightAreAllSent) {
    gated_consumer_t consumer;
    event_handoff_t<event_t, gated_consumer_t> handoff(consumer);
    handoff.start({true, 1, 4});
    std::atomic<int> handed{0};
    std::thread decoding([&] {
        for (std::int64_t i = 0; i < 40; ++i) {
            handoff.consume(i, event_t{i});
            ++handed;
        }
        handoff.finish();
    });
    // The thread holds the first batch; four more may wait for it (or three,
    // when all four were sent before it took the first: the decoding then
    // waits for half of them to go).
    while (!consumer.arrived.load() || handed.load() < 4) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_LE(handed.load(), 5);
    consumer.open = true;
    decoding.join();
    std::vector<std::int64_t> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(consumer.seen, expected);
}

/// A consumer that takes hints of what comes next.
struct hinted_consumer_t {
    void consume(std::int64_t timestamp, event_t&& event) {
        seen.push_back(timestamp);
        EXPECT_EQ(std::get<std::int64_t>(event), timestamp * 7);
    }
    void prefetch(const event_t& event) {
        const std::int64_t hinted = std::get<std::int64_t>(event) / 7;
        // Only an event not consumed yet is hinted.
        EXPECT_GT(hinted, seen.empty() ? -1 : seen.back());
        hints.push_back(hinted);
    }
    std::vector<std::int64_t> seen;
    std::vector<std::int64_t> hints;
};

TEST_P(EventHandoffSettings, HintsReachTheConsumerOnlyForEventsStillToCome) {
    hinted_consumer_t consumer;
    event_handoff_t<event_t, hinted_consumer_t> handoff(consumer);
    handoff.start(GetParam().settings);
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < 3000; ++i) {
        handoff.consume(i, event_t{i * 7});
        expected.push_back(i);
    }
    handoff.finish();
    EXPECT_EQ(consumer.seen, expected);
    // Hints go in order; batches of a few events are consumed without them.
    EXPECT_TRUE(std::is_sorted(consumer.hints.begin(), consumer.hints.end()));
    if (GetParam().settings.threaded && GetParam().settings.batch_events >= 1000) {
        EXPECT_FALSE(consumer.hints.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, EventHandoffSettings, ::testing::ValuesIn(setting_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
