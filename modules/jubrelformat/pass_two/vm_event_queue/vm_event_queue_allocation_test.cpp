// Holding an event in the second pass's queue must not cost an allocation of
// its own: once the queue has buckets to reuse, a steady stream of pushes and
// flushes allocates nothing. The allocation counter counts the requests made
// meanwhile.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "jubrelformat/pass_two/event_handoff.h"
#include "jubrelformat/pass_two/vm_event_queue.h"
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

namespace corlith::jubrelformat::pass_two {
namespace {

struct sample_t {
    std::uint32_t core = 0;
    std::uint64_t address = 0;
};
using event_t = std::variant<sample_t, std::string>;

struct summing_consumer_t;
/// Late events defer a flush until more than 1000 events are held.
using queue_t = vm_event_queue_t<event_t, summing_consumer_t, 1'000'000, 1'000>;

struct summing_consumer_t {
    std::uint64_t handed = 0;
    std::uint64_t addresses = 0;
    void consume(std::int64_t, event_t&& event) {
        ++handed;
        addresses += std::get<sample_t>(event).address;
    }
};

/// Sixteen cores' samples, 50 per millisecond each, pushed a core at a time
/// for each millisecond (so every bucket gets late events and is sorted) and
/// flushed a millisecond behind: the flushes run whenever more than the
/// threshold is held.
void stream(queue_t& queue, std::int64_t first_ms, std::int64_t ms) {
    for (std::int64_t m = first_ms; m < first_ms + ms; ++m) {
        for (std::uint32_t core = 0; core < 16; ++core) {
            for (std::int64_t i = 0; i < 50; ++i) {
                queue.push(m * 1'000'000 + i * 20'000 + core, sample_t{core, static_cast<std::uint64_t>(i)});
            }
        }
        queue.flush_until((m - 1) * 1'000'000);
    }
}

TEST(VmEventQueueAllocation, ASteadyStreamOfEventsAllocatesNothing) {
    summing_consumer_t consumer;
    queue_t queue(consumer);
    // The first milliseconds grow the buckets' storage.
    stream(queue, 0, 20);
    const std::uint64_t warmed = consumer.handed;

    testsupport::allocation_counter_t counter;
    stream(queue, 20, 200);
    counter.stop();
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_GT(consumer.handed - warmed, 190u * 16u * 50u);

    queue.drain();
    EXPECT_EQ(consumer.handed, 220u * 16u * 50u);
    EXPECT_EQ(consumer.addresses, 220u * 16u * (49u * 50u / 2u));
}

/// Holds `buckets` milliseconds of 8 events each at once, pushed in order.
void hold(queue_t& queue, std::int64_t first_ms, std::int64_t buckets) {
    for (std::int64_t m = first_ms; m < first_ms + buckets; ++m) {
        for (std::int64_t i = 0; i < 8; ++i) {
            queue.push(m * 1'000'000 + i, sample_t{0, static_cast<std::uint64_t>(i)});
        }
    }
}

/// More buckets held at once than the queue keeps for reuse: the new ones
/// start with room for about as many events as the emptied ones held, so
/// filling one costs the bucket and its two arrays a single allocation each
/// instead of one for every doubling of the arrays.
TEST(VmEventQueueAllocation, ANewBucketStartsWithRoomForATypicalBucket) {
    constexpr auto kept = static_cast<std::int64_t>(queue_t::spare_bucket_limit);
    constexpr std::int64_t beyond = 100;
    summing_consumer_t consumer;
    queue_t queue(consumer);
    hold(queue, 0, kept + beyond);
    queue.drain();
    ASSERT_EQ(consumer.handed, static_cast<std::uint64_t>(kept + beyond) * 8u);

    // The kept buckets are reused without allocating; the rest are new.
    testsupport::allocation_counter_t counter;
    hold(queue, kept + beyond, kept + beyond);
    counter.stop();
    EXPECT_LE(counter.allocations(), static_cast<std::uint64_t>(beyond) * 3u);
    EXPECT_EQ(queue.bucket_count(), static_cast<std::size_t>(kept + beyond));

    queue.drain();
    EXPECT_EQ(consumer.handed, static_cast<std::uint64_t>(kept + beyond) * 16u);
    EXPECT_EQ(consumer.addresses, static_cast<std::uint64_t>(kept + beyond) * 2u * (7u * 8u / 2u));
}

/// Whole buckets, each handed on as a run through an (unthreaded) hand-off:
/// once the hand-off keeps the storage of the runs it consumed, new buckets
/// take it, and a steady stream allocates nothing although every bucket's
/// storage leaves the queue with its run.
TEST(VmEventQueueAllocation, RunsHandedOnWholeGiveTheirStorageBack) {
    using handoff_t = event_handoff_t<event_t, summing_consumer_t>;
    using run_queue_t = vm_event_queue_t<event_t, handoff_t, 1'000'000, 1'000>;
    summing_consumer_t consumer;
    handoff_t handoff(consumer);
    handoff.start(event_handoff_settings_t{false, 4096, 8});
    run_queue_t queue(handoff);
    // Each millisecond's 800 events in order, the flush a millisecond
    // behind: every bucket is due whole when flushed.
    const auto stream_whole = [&queue](std::int64_t first_ms, std::int64_t ms) {
        for (std::int64_t m = first_ms; m < first_ms + ms; ++m) {
            for (std::int64_t i = 0; i < 800; ++i) {
                queue.push(m * 1'000'000 + i * 1'000, sample_t{0, static_cast<std::uint64_t>(i)});
            }
            queue.flush_until(m * 1'000'000 - 1);
        }
    };
    stream_whole(0, 20);
    // The storage of the bucket handed on last waits for the next bucket.
    ASSERT_EQ(handoff.spare_run_count(), 1U);

    testsupport::allocation_counter_t counter;
    stream_whole(20, 200);
    counter.stop();
    EXPECT_EQ(counter.allocations(), 0u);

    queue.drain();
    EXPECT_EQ(consumer.handed, 220u * 800u);
    EXPECT_EQ(consumer.addresses, 220u * (799u * 800u / 2u));
    handoff.finish();
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
