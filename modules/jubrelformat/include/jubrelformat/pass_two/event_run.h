#pragma once

// A run of time-ordered events handed on whole: the storage of one bucket of
// the second pass's queue, passed to the consumer side without moving its
// events one by one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corlith::jubrelformat::pass_two {

/// Events in push order beside the keys that order them: by (timestamp, push
/// sequence) once sorted. Only the keys from `head` on are still to be
/// consumed.
template <typename Variant>
struct event_run_t {
    struct key_t {
        std::int64_t timestamp = 0;
        std::uint64_t sequence = 0;
        std::size_t slot = 0;
    };

    std::vector<key_t> keys;
    std::vector<Variant> events;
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

    /// Fetches the storage of the event consumed `distance` after the next
    /// one. Inlined always: GCC takes a call that only prefetches for one
    /// without effect and drops it.
    [[gnu::always_inline]] void prefetch_ahead(std::size_t distance) const noexcept {
        const std::size_t ahead = head + distance;
        if (ahead < keys.size()) {
            const auto* bytes = reinterpret_cast<const char*>(&events[keys[ahead].slot]);
            for (std::size_t offset = 0; offset < sizeof(Variant); offset += 64) {
                __builtin_prefetch(bytes + offset);
            }
            __builtin_prefetch(bytes + sizeof(Variant) - 1);
        }
    }

    /// The event consumed `distance` after the next one, or null past the
    /// end.
    [[nodiscard]] const Variant* peek(std::size_t distance) const noexcept {
        const std::size_t ahead = head + distance;
        return ahead < keys.size() ? &events[keys[ahead].slot] : nullptr;
    }

    /// Sorts, then hands every event still to be consumed to
    /// `consume(timestamp, Variant&&)` in order. A consumer's exception leaves
    /// the rest unconsumed.
    template <typename Consume>
    void consume_all(Consume&& consume, std::size_t prefetch_distance) {
        sort();
        while (head < keys.size()) {
            prefetch_ahead(prefetch_distance);
            const key_t key = keys[head];
            ++head;
            consume(key.timestamp, std::move(events[key.slot]));
        }
    }
};

}  // namespace corlith::jubrelformat::pass_two
