#pragma once

// A run of time-ordered events handed on whole: the storage of one bucket of
// the second pass's queue, passed to the consumer side without moving its
// events one by one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "jubrelformat/pass_two/event_arena.h"

namespace corlith::jubrelformat::pass_two {

/// Events in push order beside the keys that order them: by (timestamp, push
/// sequence) once sorted. Only the keys from `head` on are still to be
/// consumed; a consumed event stays behind moved from until the events are
/// cleared.
template <typename Variant>
struct event_run_t {
    struct key_t {
        std::int64_t timestamp = 0;
        std::uint64_t sequence = 0;
        /// Where `events` holds the event.
        typename event_arena_t<Variant>::slot_t slot = 0;
    };

    std::vector<key_t> keys;
    event_arena_t<Variant> events;
    std::size_t head = 0;
    /// Some key is out of (timestamp, sequence) order.
    bool unsorted = false;

    [[nodiscard]] std::size_t live() const noexcept { return keys.size() - head; }

    /// Sorts the keys still to be consumed.
    void sort() {
        if (!unsorted) {
            return;
        }
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(head), keys.end(), [](const key_t& a, const key_t& b) {
            return (a.timestamp != b.timestamp) ? (a.timestamp < b.timestamp) : (a.sequence < b.sequence);
        });
        unsorted = false;
    }

    /// Stores `event` at `timestamp` with push sequence `sequence`, after
    /// the others; a failure stores nothing.
    template <typename Event>
    void append(std::int64_t timestamp, std::uint64_t sequence, Event&& event) {
        const auto slot = events.emplace(std::forward<Event>(event));
        try {
            keys.push_back(key_t{timestamp, sequence, slot});
        }
        catch (...) {
            events.pop_last();
            throw;
        }
    }

    /// Destroys the events and forgets the keys; the storage stays.
    void clear() noexcept {
        keys.clear();
        events.clear();
        head = 0;
        unsorted = false;
    }

    /// Fetches the storage of the event consumed `distance` after the next
    /// one. Inlined always: GCC takes a call that only prefetches for one
    /// without effect and drops it.
    [[gnu::always_inline]] void prefetch_ahead(std::size_t distance) const noexcept {
        const std::size_t ahead = head + distance;
        if (ahead < keys.size()) {
            event_arena_t<Variant>::prefetch(keys[ahead].slot);
        }
    }

    /// Calls `f` with the event consumed `distance` after the next one, as
    /// the alternative it holds; returns false past the end.
    template <typename F>
    bool peek(std::size_t distance, F&& f) const {
        const std::size_t ahead = head + distance;
        if (ahead >= keys.size()) {
            return false;
        }
        events.visit(keys[ahead].slot, f);
        return true;
    }

    /// Moves the next event out and moves past it.
    [[nodiscard]] std::pair<std::int64_t, Variant> take_next() {
        const key_t key = keys[head];
        ++head;
        return {key.timestamp, events.take(key.slot)};
    }

    /// Sorts, then hands every event still to be consumed to
    /// `consume(timestamp, Alternative&&)` in order, as the alternative it
    /// holds: no variant is made of it. A consumed event stays behind moved
    /// from until the events are cleared; a consumer's exception leaves the
    /// rest unconsumed.
    template <typename Consume>
    void consume_all_in_place(Consume&& consume, std::size_t prefetch_distance) {
        for_each_remaining(
            [&](const key_t& key) {
                events.visit_mutable(key.slot, [&](auto& event) { consume(key.timestamp, std::move(event)); });
            },
            prefetch_distance);
    }

    /// The same, each event moved out into a `Variant`:
    /// `consume(timestamp, Variant&&)`.
    template <typename Consume>
    void consume_all(Consume&& consume, std::size_t prefetch_distance) {
        for_each_remaining([&](const key_t& key) { consume(key.timestamp, events.take(key.slot)); },
                           prefetch_distance);
    }

private:
    /// Sorts, then calls `step` with each key from `head` on, in order,
    /// having moved past it.
    template <typename Step>
    void for_each_remaining(Step&& step, std::size_t prefetch_distance) {
        sort();
        while (head < keys.size()) {
            prefetch_ahead(prefetch_distance);
            const key_t key = keys[head];
            ++head;
            step(key);
        }
    }
};

}  // namespace corlith::jubrelformat::pass_two
