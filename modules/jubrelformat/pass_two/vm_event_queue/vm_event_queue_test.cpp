#include "jubrelformat/pass_two/vm_event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "jubrelformat/capture/timestamp_mapper/timestamp_mapper.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::pass_two {
namespace {

/// A test event: which source pushed it and its number within that source.
struct tagged_t {
    int source = 0;
    int number = 0;
};
using test_variant_t = std::variant<tagged_t, std::string>;

struct handed_t {
    std::int64_t timestamp;
    int source;
    int number;
    friend bool operator==(const handed_t&, const handed_t&) = default;
};

struct recorder_t {
    std::vector<handed_t> handed;
    void consume(std::int64_t timestamp, test_variant_t&& event) {
        const tagged_t& t = std::get<tagged_t>(event);
        handed.push_back({timestamp, t.source, t.number});
    }
};

using queue_t = vm_event_queue_t<test_variant_t, recorder_t>;

bool is_out_of_order_failure(const std::function<void()>& action) {
    try {
        action();
    }
    catch (const assertion_failure_t& failure) {
        return std::string(failure.what()).find("Out of order event sequence received") != std::string::npos;
    }
    return false;
}

TEST(VmEventQueue, EqualTimestampsFromTwoSourcesComeOutInPushOrder) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(5'000, tagged_t{2, 0});
    queue.push(5'000, tagged_t{1, 0});
    queue.push(4'000, tagged_t{1, 1});
    queue.drain();
    EXPECT_EQ(recorder.handed, (std::vector<handed_t>{{4'000, 1, 1}, {5'000, 2, 0}, {5'000, 1, 0}}));
}

TEST(VmEventQueue, WatermarkGuardsTheOrder) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(10, tagged_t{0, 0});
    queue.push(2'000'000, tagged_t{0, 1});
    queue.flush_until(100);
    EXPECT_EQ(queue.high_watermark(), 10);
    EXPECT_NO_THROW(queue.push(10, tagged_t{0, 2}));
    EXPECT_TRUE(is_out_of_order_failure([&] { queue.push(9, tagged_t{0, 3}); }));
    EXPECT_EQ(queue.held_count(), 2u) << "the refused event is not held";
    queue.drain();
    EXPECT_EQ(recorder.handed.size(), 3u);
}

TEST(VmEventQueue, UnmappedEventsGoFirstAndKeepTheWatermarkAtMinusOne) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(3'000'000, tagged_t{0, 0});
    queue.push(-1, tagged_t{1, 0});
    EXPECT_EQ(queue.bucket_count(), 2u);
    queue.flush_until(0);
    ASSERT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(recorder.handed[0], (handed_t{-1, 1, 0}));
    EXPECT_EQ(queue.high_watermark(), -1);
    EXPECT_NO_THROW(queue.push(-1, tagged_t{1, 1}));
    queue.flush_until(3'000'000);
    EXPECT_EQ(queue.high_watermark(), 3'000'000);
    EXPECT_EQ(recorder.handed.size(), 3u);
    EXPECT_EQ(recorder.handed[1], (handed_t{-1, 1, 1}));
    EXPECT_TRUE(is_out_of_order_failure([&] { queue.push(-1, tagged_t{1, 2}); }));
}

TEST(VmEventQueue, FlushNotAboveThePreviousBoundHandsOnNothing) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(100, tagged_t{0, 0});
    queue.flush_until(50);
    queue.push(60, tagged_t{0, 1});
    queue.flush_until(50);
    queue.flush_until(40);
    EXPECT_TRUE(recorder.handed.empty());
    EXPECT_EQ(queue.flush_bound(), 50);
    // The late 60 keeps later flushes waiting; the drain sorts it in.
    queue.flush_until(100);
    EXPECT_TRUE(recorder.handed.empty());
    queue.drain();
    EXPECT_EQ(recorder.handed, (std::vector<handed_t>{{60, 0, 1}, {100, 0, 0}}));
}

TEST(VmEventQueue, LateEventDefersFlushingUntilMoreThanTheThresholdIsHeld) {
    recorder_t recorder;
    queue_t queue(recorder);
    // A late event: the bucket gets its unsorted flag.
    queue.push(500, tagged_t{0, 0});
    queue.push(400, tagged_t{0, 1});
    EXPECT_TRUE(queue.unsorted_pending());
    for (int i = 2; i < 1'000'000; ++i) {
        queue.push(600, tagged_t{0, i});
    }
    ASSERT_EQ(queue.held_count(), 1'000'000u);
    queue.flush_until(1'000);
    EXPECT_TRUE(recorder.handed.empty());
    EXPECT_EQ(queue.flush_bound(), -1) << "a deferred flush does not move the bound";
    queue.push(700, tagged_t{0, 1'000'000});
    queue.flush_until(1'000);
    ASSERT_EQ(recorder.handed.size(), 1'000'001u);
    EXPECT_EQ(recorder.handed[0], (handed_t{400, 0, 1}));
    EXPECT_EQ(recorder.handed[1], (handed_t{500, 0, 0}));
    EXPECT_EQ(recorder.handed[2], (handed_t{600, 0, 2}));
    EXPECT_EQ(recorder.handed.back(), (handed_t{700, 0, 1'000'000}));
    EXPECT_FALSE(queue.unsorted_pending());
    EXPECT_EQ(queue.held_count(), 0u);
    EXPECT_EQ(queue.bucket_count(), 0u);
}

TEST(VmEventQueue, FlushStoppingInsideABucketKeepsTheRestInOrder) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(100, tagged_t{0, 0});
    queue.push(300, tagged_t{0, 1});
    queue.push(500, tagged_t{0, 2});
    queue.flush_until(200);
    EXPECT_EQ(recorder.handed.size(), 1u);
    EXPECT_EQ(queue.held_count(), 2u);
    // Not older than the bucket's last entry: stays sorted.
    queue.push(600, tagged_t{0, 3});
    EXPECT_FALSE(queue.bucket_unsorted(600));
    EXPECT_FALSE(queue.unsorted_pending());
    // Older than the last entry: needs sorting.
    queue.push(400, tagged_t{0, 4});
    EXPECT_TRUE(queue.bucket_unsorted(400));
    EXPECT_TRUE(queue.unsorted_pending());
    queue.drain();
    EXPECT_EQ(recorder.handed,
              (std::vector<handed_t>{{100, 0, 0}, {300, 0, 1}, {400, 0, 4}, {500, 0, 2}, {600, 0, 3}}));
}

TEST(VmEventQueue, DrainHandsOnEverythingAndRaisesTheFlushBound) {
    recorder_t recorder;
    queue_t queue(recorder);
    queue.push(10, tagged_t{0, 0});
    queue.flush_until(20);
    queue.push(9'000'000'000, tagged_t{0, 1});
    queue.push(5'000'000, tagged_t{0, 2});
    queue.drain();
    EXPECT_EQ(recorder.handed, (std::vector<handed_t>{{10, 0, 0}, {5'000'000, 0, 2}, {9'000'000'000, 0, 1}}));
    EXPECT_EQ(queue.flush_bound(), 9'000'000'000);
    EXPECT_EQ(queue.held_count(), 0u);
    EXPECT_FALSE(queue.unsorted_pending());
}

TEST(VmEventQueue, DestroyingAQueueWithHeldEventsFreesThem) {
    recorder_t recorder;
    {
        vm_event_queue_t<pass_two_event_t, recorder_t> unused_consumer_queue(recorder);
        unused_consumer_queue.push(1, thread_linux_maps_event_t<task_id_t>{task_id_t{1u, thread_id_t{1}},
                                                                           std::string(1000, 'x')});
    }
    EXPECT_TRUE(recorder.handed.empty());
}

/// Sources whose own times never decrease, pushed interleaved with lags of up
/// to 5 ms and flushed at the smallest next time of all sources, come out as
/// the stable sort of all events by time.
TEST(VmEventQueue, RandomInterleavedSourcesComeOutStablySorted) {
    for (const unsigned seed : {1u, 7u, 42u, 1234u, 99991u}) {
        std::mt19937_64 random(seed);
        constexpr int source_count = 4;
        constexpr int per_source = 3'000;
        std::vector<std::vector<std::int64_t>> times(source_count);
        for (auto& source : times) {
            std::int64_t t = static_cast<std::int64_t>(random() % 5'000'000);
            for (int i = 0; i < per_source; ++i) {
                t += static_cast<std::int64_t>(random() % 20'000);
                source.push_back(t);
            }
        }
        recorder_t recorder;
        queue_t queue(recorder);
        std::vector<handed_t> pushed;
        std::vector<std::size_t> next(source_count, 0);
        std::int64_t clock = 0;
        for (;;) {
            // Each source may run ahead of the shared clock by up to 5 ms.
            bool any = false;
            for (int s = 0; s < source_count; ++s) {
                const std::int64_t lag = static_cast<std::int64_t>(random() % 5'000'001);
                while (next[s] < times[s].size() && times[s][next[s]] <= clock + lag) {
                    const auto n = static_cast<int>(next[s]);
                    queue.push(times[s][next[s]], tagged_t{s, n});
                    pushed.push_back({times[s][next[s]], s, n});
                    ++next[s];
                    any = true;
                }
            }
            std::int64_t lowest_next = INT64_MAX;
            for (int s = 0; s < source_count; ++s) {
                if (next[s] < times[s].size()) {
                    lowest_next = std::min(lowest_next, times[s][next[s]]);
                }
            }
            if (lowest_next == INT64_MAX) {
                break;
            }
            queue.flush_until(lowest_next - 1);
            clock = any ? clock + 1'000'000 : lowest_next;
        }
        queue.drain();
        std::stable_sort(pushed.begin(), pushed.end(),
                         [](const handed_t& a, const handed_t& b) { return a.timestamp < b.timestamp; });
        EXPECT_EQ(recorder.handed, pushed) << "seed " << seed;
    }
}

/// Takes each bucket that a flush hands on whole as a run and consumes it as
/// the hand-off would: sorted on its side, in key order.
struct run_recorder_t : recorder_t {
    std::size_t runs = 0;
    std::size_t run_events = 0;
    void take_run(event_run_t<test_variant_t>&& run) {
        ++runs;
        run_events += run.live();
        run.consume_all([this](std::int64_t timestamp, test_variant_t&& event) { consume(timestamp, std::move(event)); },
                        4);
    }
};

// Whole buckets go on as runs, buckets cut by a flush's bound event by event:
// a consumer taking runs sees the same events in the same order, and the
// queue keeps the same watermark, as one taking every event singly. A low
// threshold makes flushes run while late events are pending.
TEST(VmEventQueue, RunsOfWholeBucketsHandOnWhatSingleEventsWould) {
    using single_queue_t = vm_event_queue_t<test_variant_t, recorder_t, 1'000'000, 64>;
    using run_queue_t = vm_event_queue_t<test_variant_t, run_recorder_t, 1'000'000, 64>;
    for (const unsigned seed : {3u, 11u, 2024u}) {
        std::mt19937_64 random(seed);
        recorder_t singles;
        run_recorder_t runs;
        single_queue_t single_queue(singles);
        run_queue_t run_queue(runs);
        std::vector<handed_t> pushed;
        constexpr int source_count = 4;
        std::vector<std::int64_t> clock(source_count, 0);
        std::int64_t bound = 0;
        for (int step = 0; step < 4'000; ++step) {
            const int s = static_cast<int>(random() % source_count);
            // Each source moves on by up to 0.4 ms, so every source lags the
            // others now and then inside a 1 ms bucket.
            clock[s] = std::max(clock[s], bound) + static_cast<std::int64_t>(random() % 400'000);
            single_queue.push(clock[s], tagged_t{s, step});
            run_queue.push(clock[s], tagged_t{s, step});
            pushed.push_back({clock[s], s, step});
            if (step % 50 == 49) {
                // The bound lands inside a bucket as often as not.
                bound = *std::min_element(clock.begin(), clock.end());
                single_queue.flush_until(bound);
                run_queue.flush_until(bound);
                ASSERT_EQ(run_queue.high_watermark(), single_queue.high_watermark()) << "seed " << seed;
                ASSERT_EQ(run_queue.held_count(), single_queue.held_count()) << "seed " << seed;
            }
        }
        single_queue.drain();
        run_queue.drain();
        std::stable_sort(pushed.begin(), pushed.end(),
                         [](const handed_t& a, const handed_t& b) { return a.timestamp < b.timestamp; });
        EXPECT_EQ(singles.handed, pushed) << "seed " << seed;
        EXPECT_EQ(runs.handed, pushed) << "seed " << seed;
        EXPECT_EQ(run_queue.high_watermark(), single_queue.high_watermark());
        // Both ways were taken.
        EXPECT_GT(runs.runs, 10u) << "seed " << seed;
        EXPECT_LT(runs.run_events, pushed.size()) << "seed " << seed;
    }
}

// A bucket that received late events goes on unsorted: the consumer's side
// sorts it, and the watermark rises to the latest time the bucket held. The
// emptied bucket takes later events again.
TEST(VmEventQueue, ARunIsSortedOnTheConsumersSideAndRaisesTheWatermark) {
    run_recorder_t runs;
    vm_event_queue_t<test_variant_t, run_recorder_t> queue(runs);
    for (int round = 0; round < 3; ++round) {
        const std::int64_t base = round * 10'000'000;
        queue.push(base + 500, tagged_t{0, round});
        queue.push(base + 100, tagged_t{1, round});
        queue.push(base + 300, tagged_t{2, round});
        queue.drain();
        EXPECT_EQ(queue.bucket_count(), 0u);
    }
    EXPECT_EQ(runs.runs, 3u);
    ASSERT_EQ(runs.handed.size(), 9u);
    for (int round = 0; round < 3; ++round) {
        const std::int64_t base = round * 10'000'000;
        const auto at = static_cast<std::size_t>(round * 3);
        EXPECT_EQ(runs.handed[at], (handed_t{base + 100, 1, round}));
        EXPECT_EQ(runs.handed[at + 1], (handed_t{base + 300, 2, round}));
        EXPECT_EQ(runs.handed[at + 2], (handed_t{base + 500, 0, round}));
    }
    EXPECT_EQ(queue.high_watermark(), 20'000'500);
}

/// An event whose construction fails.
struct refusal_t {};
struct refused_t {
    // Not explicit: the variant's converting constructor picks it.
    refused_t(refusal_t) { throw std::runtime_error("no room"); }  // NOLINT(google-explicit-constructor)
};

struct refusing_recorder_t {
    std::vector<std::int64_t> handed;
    void consume(std::int64_t timestamp, std::variant<tagged_t, refused_t>&&) { handed.push_back(timestamp); }
};

TEST(VmEventQueue, AnEventThatCannotBeStoredLeavesTheQueueAsItWas) {
    refusing_recorder_t recorder;
    vm_event_queue_t<std::variant<tagged_t, refused_t>, refusing_recorder_t> queue(recorder);
    queue.push(5'000, tagged_t{0, 0});
    // Into the held event's bucket, then into a bucket of its own.
    EXPECT_THROW(queue.push(4'000, refusal_t{}), std::runtime_error);
    EXPECT_THROW(queue.push(7'000'000, refusal_t{}), std::runtime_error);
    EXPECT_EQ(queue.held_count(), 1u);
    EXPECT_EQ(queue.bucket_count(), 1u);
    EXPECT_FALSE(queue.unsorted_pending());
    queue.push(6'000, tagged_t{0, 1});
    queue.drain();
    EXPECT_EQ(recorder.handed, (std::vector<std::int64_t>{5'000, 6'000}));
}

TEST(VmEventEnqueuer, MapsTheRawTimestampThenPushes) {
    recorder_t recorder;
    queue_t queue(recorder);
    state::timesync_info_t info;
    info.monotonic_base = 1000;
    vm_event_enqueuer_t<capture::timestamp_mapper_t, capture::spe_timestamp_mapper_t, queue_t> enqueuer(
        capture::spe_timestamp_mapper_t{info}, capture::timestamp_mapper_t{info}, queue);
    enqueuer.enqueue(timestamp_tuple_t{clock_source_t::monotonic, 6'000}, tagged_t{0, 0});
    enqueuer.enqueue(timestamp_tuple_t{clock_source_t::none, 6'000}, tagged_t{0, 1});
    enqueuer.push(3'000, tagged_t{0, 2});
    queue.drain();
    EXPECT_EQ(recorder.handed, (std::vector<handed_t>{{-1, 0, 1}, {3'000, 0, 2}, {5'000, 0, 0}}));
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
