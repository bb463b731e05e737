#pragma once

// The time-ordered event queue of one virtual machine in the second pass.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/intrusive/splay_set.hpp>

#include "core/assertion.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/pass_two/event_run.h"

namespace corlith::jubrelformat::pass_two {

/// Collects the events of one virtual machine and hands them on to
/// `Consumer::consume(timestamp, Variant&&)` strictly in (timestamp, push
/// order). The sources produce events nearly in time order; the queue groups
/// them into buckets of `BucketWidth` time units and sorts a bucket only when
/// an event arrived late in it. A bucket stores its events in place, in push
/// order and each in the bytes its own alternative needs (`event_arena_t`),
/// beside a list of small keys (time, push order, position) that sorting
/// reorders, so sorting never moves payloads and holding an event costs no
/// allocation of its own. Emptied buckets are kept for reuse with
/// their storage, so a steady stream of events allocates nothing.
///
/// A consumer with `take_run(event_run_t<Variant>&&)` receives each bucket
/// that a flush hands on whole as one run, sorted or not: the events are not
/// moved one by one, and sorting is left to the consumer's side. It must
/// consume the run's events in key order before anything handed on later,
/// as if each had come through `consume`. A bucket handed on in part goes
/// event by event as before. A consumer with
/// `bool reuse_run_storage(event_run_t<Variant>&)` gives back the storage of
/// runs it is done with: a bucket without storage of its own takes it.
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
    /// How many emptied buckets are kept for reuse at most.
    static constexpr std::size_t spare_bucket_limit = 64;

    explicit vm_event_queue_t(Consumer& consumer) : consumer_(consumer) { spare_.reserve(spare_bucket_limit); }
    vm_event_queue_t(const vm_event_queue_t&) = delete;
    vm_event_queue_t& operator=(const vm_event_queue_t&) = delete;
    /// Events still held (a cancelled or failed walk) are freed unseen.
    ~vm_event_queue_t() {
        buckets_.clear_and_dispose([](bucket_t* bucket) { delete bucket; });
        for (bucket_t* bucket : spare_) {
            delete bucket;
        }
    }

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
        bucket_t& bucket = bucket_for(bucket_index(timestamp));
        // A failed allocation leaves the queue as it was: the event is not
        // held, and a bucket made for it alone goes again.
        try {
            bucket.append(timestamp, sequence_ + 1, std::forward<Event>(event));
        }
        catch (...) {
            if (bucket.live() == 0) {
                retire(buckets_.iterator_to(bucket));
            }
            throw;
        }
        const std::size_t live = bucket.live();
        if ((live > 1) && (bucket.keys[bucket.keys.size() - 2].timestamp > timestamp)) {
            bucket.unsorted = true;
            unsorted_pending_ = true;
        }
        if ((live == 1) || (timestamp > bucket.latest)) {
            bucket.latest = timestamp;
        }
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
                new_held += bucket.live();
                ++it;
                continue;
            }
            if (bucket.latest <= bound) {
                if constexpr (takes_runs) {
                    it = hand_on_whole(it);
                    continue;
                }
            }
            bucket.sort();
            while (bucket.head < bucket.keys.size()) {
                if (bucket.keys[bucket.head].timestamp > bound) {
                    stopped = true;
                    break;
                }
                bucket.prefetch_ahead(prefetch_distance);
                hand_on(bucket);
            }
            if (bucket.live() == 0) {
                it = retire(it);
            }
            else {
                new_held += bucket.live();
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
            if constexpr (takes_runs) {
                it = hand_on_whole(it);
            }
            else {
                hand_on_rest(*it);
                it = retire(it);
            }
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
    using run_t = event_run_t<Variant>;

    static constexpr bool takes_runs = requires(Consumer& consumer, run_t&& run) { consumer.take_run(std::move(run)); };
    static constexpr bool reuses_run_storage = requires(Consumer& consumer, run_t& run) {
        { consumer.reuse_run_storage(run) } -> std::same_as<bool>;
    };

    /// Its run's keys are in push order until sorted, and the entries before
    /// `head` were handed on; a handed-on event stays behind moved from until
    /// the bucket is emptied.
    struct bucket_t : boost::intrusive::bs_set_base_hook<>, run_t {
        std::int64_t index = 0;
        /// The largest timestamp pushed into it.
        std::int64_t latest = 0;

        friend bool operator<(const bucket_t& a, const bucket_t& b) noexcept { return a.index < b.index; }
    };

    struct key_less_t {
        bool operator()(std::int64_t a, const bucket_t& b) const noexcept { return a < b.index; }
        bool operator()(const bucket_t& a, std::int64_t b) const noexcept { return a.index < b; }
    };

    // A splay tree: the bucket touched last moves to the root, so the pushes
    // into the current millisecond find it at once.
    using bucket_tree_t = boost::intrusive::splay_set<bucket_t>;

    /// The most keys, and bytes of events, a reused bucket's storage may
    /// have room for (a burst's storage is given back).
    static constexpr std::size_t spare_capacity_limit = 1 << 14;
    static constexpr std::size_t spare_storage_limit = std::size_t{2} << 20U;
    /// The most events a new bucket reserves room for up front.
    static constexpr std::size_t reserve_hint_limit = 1 << 10;
    /// How far ahead of the event handed on the next ones are fetched: a
    /// held event was stored long before (up to the held threshold's worth
    /// of events earlier), so it is rarely still in the cache, and the sorted
    /// order visits the bucket's storage out of order.
    static constexpr std::size_t prefetch_distance = 8;

    /// The bucket of `index`: one of the two met last when it is, else
    /// from the tree. Events of two sources a little apart in time alternate
    /// between two buckets, and nearly every push goes to one of them.
    bucket_t& bucket_for(std::int64_t index) {
        if ((recent_[0] != nullptr) && (recent_[0]->index == index)) {
            return *recent_[0];
        }
        if ((recent_[1] != nullptr) && (recent_[1]->index == index)) {
            std::swap(recent_[0], recent_[1]);
            return *recent_[0];
        }
        bucket_t& bucket = find_or_insert(index);
        recent_[1] = recent_[0];
        recent_[0] = &bucket;
        return bucket;
    }

    bucket_t& find_or_insert(std::int64_t index) {
        auto it = buckets_.find(index, key_less_t{});
        if (it != buckets_.end()) {
            return *it;
        }
        std::unique_ptr<bucket_t> bucket;
        if (!spare_.empty()) {
            bucket.reset(spare_.back());
            spare_.pop_back();
        }
        else {
            bucket = std::make_unique<bucket_t>();
        }
        if ((bucket->keys.capacity() == 0) && (bucket->events.capacity() == 0)) {
            // A bucket whose storage went on with its run, or a new one,
            // takes the storage of a run the consumer is done with, where
            // there is one: that memory was touched before.
            if constexpr (reuses_run_storage) {
                consumer_.reuse_run_storage(static_cast<run_t&>(*bucket));
            }
            // It starts with room for about as many keys as the last bucket
            // emptied held, so that they rarely grow (each growth moves
            // every key it holds; events never move).
            if (reserve_hint_ != 0) {
                bucket->keys.reserve(reserve_hint_);
            }
        }
        bucket->index = index;
        bucket_t& ref = *bucket;
        buckets_.insert(ref);
        bucket.release();
        return ref;
    }

    /// Takes an emptied (or abandoned) bucket out of the tree, keeping it for
    /// reuse while few are kept; returns the next bucket.
    typename bucket_tree_t::iterator retire(typename bucket_tree_t::iterator it) {
        return buckets_.erase_and_dispose(it, [this](bucket_t* bucket) {
            for (bucket_t*& recent : recent_) {
                if (recent == bucket) {
                    recent = nullptr;
                }
            }
            note_bucket_size(bucket->keys.size());
            bucket->clear();
            // The room for the spares was reserved up front: keeping one
            // never allocates.
            if ((spare_.size() < spare_bucket_limit) && (bucket->keys.capacity() <= spare_capacity_limit) &&
                (bucket->events.capacity() <= spare_storage_limit)) {
                spare_.push_back(bucket);
                return;
            }
            delete bucket;
        });
    }

    /// Hands on the bucket's events from its head, in order.
    void hand_on_rest(bucket_t& bucket) {
        bucket.sort();
        while (bucket.head < bucket.keys.size()) {
            bucket.prefetch_ahead(prefetch_distance);
            hand_on(bucket);
        }
    }

    void note_bucket_size(std::size_t size) noexcept {
        if (const std::size_t held = std::min(size, reserve_hint_limit); held != 0) {
            reserve_hint_ = held + held / 4 + 1;
        }
    }

    /// Hands on a bucket none of whose events were handed on yet and all of
    /// which are due, as one run; returns the next bucket. The run leaves the
    /// queue before the consumer sees it, so a consumer's failure leaves the
    /// queue whole.
    typename bucket_tree_t::iterator hand_on_whole(typename bucket_tree_t::iterator it) {
        bucket_t& bucket = *it;
        if (bucket.live() == 0) {
            return retire(it);
        }
        if (bucket.head != 0) {
            // Partly handed on already: the rest goes event by event.
            hand_on_rest(bucket);
            return retire(it);
        }
        if (bucket.latest > high_watermark_) {
            high_watermark_ = bucket.latest;
        }
        note_bucket_size(bucket.keys.size());
        run_t run(std::move(static_cast<run_t&>(bucket)));
        bucket.clear();
        auto next = retire(it);
        consumer_.take_run(std::move(run));
        return next;
    }

    /// Hands on the bucket's event at `head` and moves past it. The event is
    /// moved out of the bucket first: the consumer never holds a reference
    /// into the bucket's storage.
    void hand_on(bucket_t& bucket) {
        auto [timestamp, event] = bucket.take_next();
        if (timestamp > high_watermark_) {
            high_watermark_ = timestamp;
        }
        consumer_.consume(timestamp, std::move(event));
    }

    Consumer& consumer_;
    bucket_tree_t buckets_;
    /// The buckets pushed into last, the latest first (null: none, or
    /// retired since).
    std::array<bucket_t*, 2> recent_{};
    std::vector<bucket_t*> spare_;
    std::int64_t high_watermark_ = -1;
    std::int64_t flush_bound_ = -1;
    std::uint64_t sequence_ = 0;
    std::uint64_t held_count_ = 0;
    /// Room a new bucket reserves: a quarter more than the bucket emptied
    /// last held (0: none yet).
    std::size_t reserve_hint_ = 0;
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
