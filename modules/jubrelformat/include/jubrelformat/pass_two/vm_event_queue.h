#pragma once

// The time-ordered event queue of one virtual machine in the second pass.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/intrusive/splay_set.hpp>

#include "core/assertion.h"
#include "core/types/timestamp_tuple.h"

namespace corlith::jubrelformat::pass_two {

/// Collects the events of one virtual machine and hands them on to
/// `Consumer::consume(timestamp, Variant&&)` strictly in (timestamp, push
/// order). The sources produce events nearly in time order; the queue groups
/// them into buckets of `BucketWidth` time units and sorts a bucket only when
/// an event arrived late in it. Each event lives in an allocation of its own,
/// so sorting moves small entries, never payloads.
///
/// Once an event has been handed on, no older event may follow: such a push
/// raises assertion_failure_t "Out of order event sequence received", which
/// ends the capture's conversion rather than writing the database out of
/// order.
template <typename Variant, typename Consumer, std::int64_t BucketWidth = 1'000'000,
          std::uint64_t HeldThreshold = 1'000'000>
class vm_event_queue_t {
    static_assert(BucketWidth > 0);

public:
    explicit vm_event_queue_t(Consumer& consumer) : consumer_(consumer) {}
    vm_event_queue_t(const vm_event_queue_t&) = delete;
    vm_event_queue_t& operator=(const vm_event_queue_t&) = delete;
    /// Events still held (a cancelled or failed walk) are freed unseen.
    ~vm_event_queue_t() { buckets_.clear_and_dispose([](bucket_t* bucket) { delete bucket; }); }

    /// The bucket of a timestamp: one per `BucketWidth` from 0, and one
    /// bucket (-1) for every negative (unmappable) timestamp.
    [[nodiscard]] static constexpr std::int64_t bucket_index(std::int64_t timestamp) noexcept {
        return timestamp < 0 ? -1 : timestamp / BucketWidth;
    }

    /// Holds `event` at `timestamp`. Never hands anything on.
    template <typename Event>
        requires std::is_constructible_v<Variant, Event&&>
    void push(std::int64_t timestamp, Event&& event) {
        if ((high_watermark_ != -1) && (timestamp < high_watermark_)) {
            CORLITH_FAIL("Out of order event sequence received");
        }
        // Allocate first so that a failed allocation leaves the queue as it was.
        auto owned = std::make_unique<Variant>(std::forward<Event>(event));
        bucket_t& bucket = find_or_insert(bucket_index(timestamp));
        if (!bucket.entries.empty() && (bucket.entries.back().timestamp > timestamp)) {
            bucket.unsorted = true;
            unsorted_pending_ = true;
        }
        bucket.entries.push_back(entry_t{timestamp, sequence_ + 1, std::move(owned)});
        ++sequence_;
        ++held_count_;
    }

    /// Hands on the held events up to and including `bound`. Does nothing
    /// when `bound` is not above the last flush's, or while a late event
    /// awaits sorting and no more than `HeldThreshold` events are held (the
    /// late event's source may still be behind; the threshold bounds the
    /// memory a stalled source can make the queue hold).
    void flush_until(std::int64_t bound) {
        if (flush_bound_ >= bound) {
            return;
        }
        if ((held_count_ <= HeldThreshold) && unsorted_pending_) {
            return;
        }
        std::uint64_t new_held = 0;
        bool new_unsorted = false;
        bool stopped = false;
        auto it = buckets_.begin();
        while (it != buckets_.end()) {
            bucket_t& bucket = *it;
            if (stopped) {
                new_unsorted = new_unsorted || bucket.unsorted;
                new_held += bucket.entries.size();
                ++it;
                continue;
            }
            sort_if_needed(bucket);
            std::size_t handed = 0;
            while (handed < bucket.entries.size()) {
                entry_t& entry = bucket.entries[handed];
                if (entry.timestamp > bound) {
                    stopped = true;
                    break;
                }
                hand_on(entry);
                ++handed;
            }
            bucket.entries.erase(bucket.entries.begin(), bucket.entries.begin() + static_cast<std::ptrdiff_t>(handed));
            if (bucket.entries.empty()) {
                it = buckets_.erase_and_dispose(it, [](bucket_t* b) { delete b; });
            }
            else {
                new_held += bucket.entries.size();
                ++it;
            }
        }
        held_count_ = new_held;
        unsorted_pending_ = new_unsorted;
        flush_bound_ = bound;
    }

    /// Hands on every held event, whatever its time.
    void drain() {
        auto it = buckets_.begin();
        while (it != buckets_.end()) {
            bucket_t& bucket = *it;
            sort_if_needed(bucket);
            for (entry_t& entry : bucket.entries) {
                hand_on(entry);
            }
            it = buckets_.erase_and_dispose(it, [](bucket_t* b) { delete b; });
        }
        held_count_ = 0;
        unsorted_pending_ = false;
        if ((high_watermark_ != -1) && (high_watermark_ > flush_bound_)) {
            flush_bound_ = high_watermark_;
        }
    }

    /// Largest timestamp handed on so far; -1 before the first.
    [[nodiscard]] std::int64_t high_watermark() const noexcept { return high_watermark_; }
    [[nodiscard]] std::int64_t flush_bound() const noexcept { return flush_bound_; }
    /// Events held as counted at the last flush, plus every push since.
    [[nodiscard]] std::uint64_t held_count() const noexcept { return held_count_; }
    [[nodiscard]] bool unsorted_pending() const noexcept { return unsorted_pending_; }
    [[nodiscard]] std::size_t bucket_count() const noexcept { return buckets_.size(); }
    /// Whether the bucket holding `timestamp` exists and awaits sorting.
    [[nodiscard]] bool bucket_unsorted(std::int64_t timestamp) const {
        auto it = buckets_.find(bucket_index(timestamp), key_less_t{});
        return (it != buckets_.end()) && it->unsorted;
    }

private:
    struct entry_t {
        std::int64_t timestamp = 0;
        std::uint64_t sequence = 0;
        std::unique_ptr<Variant> event;
    };

    struct bucket_t : boost::intrusive::bs_set_base_hook<> {
        explicit bucket_t(std::int64_t i) : index(i) {}
        std::int64_t index;
        std::vector<entry_t> entries;
        bool unsorted = false;

        friend bool operator<(const bucket_t& a, const bucket_t& b) noexcept { return a.index < b.index; }
    };

    struct key_less_t {
        bool operator()(std::int64_t a, const bucket_t& b) const noexcept { return a < b.index; }
        bool operator()(const bucket_t& a, std::int64_t b) const noexcept { return a.index < b; }
    };

    // A splay tree: the bucket touched last moves to the root, so the pushes
    // into the current millisecond find it at once.
    using bucket_tree_t = boost::intrusive::splay_set<bucket_t>;

    bucket_t& find_or_insert(std::int64_t index) {
        auto it = buckets_.find(index, key_less_t{});
        if (it != buckets_.end()) {
            return *it;
        }
        auto bucket = std::make_unique<bucket_t>(index);
        bucket_t& ref = *bucket;
        buckets_.insert(ref);
        bucket.release();
        return ref;
    }

    static void sort_if_needed(bucket_t& bucket) {
        if (!bucket.unsorted) {
            return;
        }
        std::sort(bucket.entries.begin(), bucket.entries.end(), [](const entry_t& a, const entry_t& b) {
            return (a.timestamp != b.timestamp) ? (a.timestamp < b.timestamp) : (a.sequence < b.sequence);
        });
        bucket.unsorted = false;
    }

    void hand_on(entry_t& entry) {
        if (entry.timestamp > high_watermark_) {
            high_watermark_ = entry.timestamp;
        }
        consumer_.consume(entry.timestamp, std::move(*entry.event));
    }

    Consumer& consumer_;
    bucket_tree_t buckets_;
    std::int64_t high_watermark_ = -1;
    std::int64_t flush_bound_ = -1;
    std::uint64_t sequence_ = 0;
    std::uint64_t held_count_ = 0;
    bool unsorted_pending_ = false;
};

/// What every source of the second pass holds: maps a raw timestamp into
/// capture time and pushes the event into the queue.
template <typename TimestampMapper, typename SpeTimestampMapper, typename Queue>
class vm_event_enqueuer_t {
public:
    vm_event_enqueuer_t(SpeTimestampMapper spe_mapper, TimestampMapper mapper, Queue& queue)
        : spe_mapper_(std::move(spe_mapper)), mapper_(std::move(mapper)), queue_(queue) {}

    /// Pushes `event` at the capture time of `raw` (-1 when it cannot be
    /// mapped).
    template <typename Event>
    void enqueue(const timestamp_tuple_t& raw, Event&& event) {
        queue_.push(mapper_.map_clock_timestamp(raw).count(), std::forward<Event>(event));
    }

    /// For sources that already hold capture time.
    template <typename Event>
    void push(std::int64_t timestamp, Event&& event) {
        queue_.push(timestamp, std::forward<Event>(event));
    }

    [[nodiscard]] SpeTimestampMapper& spe_timestamp_mapper() noexcept { return spe_mapper_; }
    [[nodiscard]] const TimestampMapper& timestamp_mapper() const noexcept { return mapper_; }
    [[nodiscard]] Queue& queue() noexcept { return queue_; }

private:
    SpeTimestampMapper spe_mapper_;
    TimestampMapper mapper_;
    Queue& queue_;
};

}  // namespace corlith::jubrelformat::pass_two
