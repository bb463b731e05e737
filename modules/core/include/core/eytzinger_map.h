#pragma once

// Read-only upper- and lower-bound searches over items sorted by a 64-bit key. The keys
// are stored in breadth-first (Eytzinger) order in one 64-byte aligned array
// apart from the values, so a search touches only keys, one per tree level,
// and can prefetch the next two levels.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/assertion.h"

namespace corlith {

template <typename Value>
class eytzinger_map_t {
public:
    eytzinger_map_t() = default;
    eytzinger_map_t(eytzinger_map_t&&) noexcept = default;
    eytzinger_map_t& operator=(eytzinger_map_t&&) noexcept = default;
    eytzinger_map_t(const eytzinger_map_t&) = delete;
    eytzinger_map_t& operator=(const eytzinger_map_t&) = delete;

    /// Builds the map from `items` in ascending key order (equal keys
    /// allowed; the order is not checked).
    template <typename Items, typename KeyOf, typename ValueOf>
    [[nodiscard]] static eytzinger_map_t build(const Items& items, KeyOf key_of, ValueOf value_of) {
        eytzinger_map_t map;
        const std::size_t n = std::size(items);
        if (n == 0) {
            return map;
        }
        std::vector<std::size_t> permutation(n);
        std::size_t i = 0;
        fill_permutation(permutation, 1, n, i);
        CORLITH_CHECK(i == n);

        map.keys_.reset(static_cast<std::uint64_t*>(
            ::operator new[]((n + 1) * sizeof(std::uint64_t), std::align_val_t{64})));
        map.keys_[0] = 0;
        map.values_.reserve(n);
        const auto begin = std::begin(items);
        for (std::size_t p = 0; p < n; ++p) {
            const auto& item = *(begin + static_cast<std::ptrdiff_t>(permutation[p]));
            map.keys_[p + 1] = static_cast<std::uint64_t>(key_of(item));
            map.values_.push_back(value_of(item));
            if (permutation[p] == 0) {
                map.first_position_ = p + 1;
            }
            if (permutation[p] == n - 1) {
                map.last_position_ = p + 1;
            }
        }
        map.count_ = n;
        return map;
    }

    /// The value of the first item whose key is strictly greater than `a`,
    /// or nothing.
    [[nodiscard]] std::optional<Value> find_upper(std::uint64_t a) const noexcept {
        const std::uint64_t c = upper_position(a);
        if (c == 0) {
            return std::nullopt;
        }
        return values_[c - 1];
    }

    /// The 1-based position of the first item whose key is strictly greater
    /// than `a`, or 0 when there is none.
    [[nodiscard]] std::uint64_t upper_position(std::uint64_t a) const noexcept {
        return descend(a, [](std::uint64_t key, std::uint64_t bound) noexcept { return key <= bound; });
    }

    /// The 1-based position of the first item whose key is at least `a`, or 0
    /// when there is none. Of equal keys it is the first in sorted order.
    [[nodiscard]] std::uint64_t lower_position(std::uint64_t a) const noexcept {
        return descend(a, [](std::uint64_t key, std::uint64_t bound) noexcept { return key < bound; });
    }

    /// Both positions of a covering search in one walk: the first item whose
    /// key is strictly greater than `a` and the item just before it in sorted
    /// order (the last whose key is at most `a`); each 0 when there is none.
    /// The second equals `predecessor_position(upper_position(a))` when some
    /// key is at most `a`.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> upper_and_predecessor_positions(
        std::uint64_t a) const noexcept {
        const std::uint64_t c =
            walk(a, [](std::uint64_t key, std::uint64_t bound) noexcept { return key <= bound; });
        // The walk's turns are the bits of `c` below its leading one (1 for
        // right): the last left turn is the upper bound, the last right turn
        // the predecessor.
        return {c >> (static_cast<unsigned>(std::countr_one(c)) + 1U),
                c >> (static_cast<unsigned>(std::countr_zero(c)) + 1U)};
    }

    /// The position of the item just before position `u` in sorted order:
    /// the last item when `u` is 0 (past the end), 0 when `u` is the first.
    [[nodiscard]] std::uint64_t predecessor_position(std::uint64_t u) const noexcept {
        const std::uint64_t n = count_;
        if (u == 0) {
            return last_position_;
        }
        if (2 * u <= n) {
            std::uint64_t g = 2 * u;
            while (2 * g + 1 <= n) {
                g = 2 * g + 1;
            }
            return g;
        }
        while (u > 1 && (u & 1U) == 0) {
            u >>= 1U;
        }
        return u / 2;
    }

    /// The key and the value at a position from 1 to size().
    [[nodiscard]] std::uint64_t key_at(std::uint64_t position) const noexcept { return keys_[position]; }
    [[nodiscard]] const Value& value_at(std::uint64_t position) const noexcept { return values_[position - 1]; }

    /// The positions of the first and the last item in sorted order (0 when
    /// the map is empty).
    [[nodiscard]] std::uint64_t first_position() const noexcept { return first_position_; }
    [[nodiscard]] std::uint64_t last_position() const noexcept { return last_position_; }

    /// The values in position order (position k is element k - 1).
    [[nodiscard]] const std::vector<Value>& values() const noexcept { return values_; }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

private:
    // Walks down the implicit tree, going right while `go_right(key, a)`, and
    // returns the position where the walk last went left (0 when it never
    // did).
    template <typename GoRight>
    [[nodiscard]] std::uint64_t descend(std::uint64_t a, GoRight go_right) const noexcept {
        const std::uint64_t c = walk(a, go_right);
        return c >> (static_cast<unsigned>(std::countr_one(c)) + 1U);
    }

    // The walk itself: gives the position one level below the leaf where it
    // ended, whose bits record the turns taken. The keys of the children and
    // grandchildren are prefetched before each comparison.
    template <typename GoRight>
    [[nodiscard]] std::uint64_t walk(std::uint64_t a, GoRight go_right) const noexcept {
        const std::uint64_t* const keys = keys_.get();
        const std::uint64_t n = count_;
        std::uint64_t c = 1;
        while (c <= n) {
            if (2 * c <= n) {
                __builtin_prefetch(keys + 2 * c);
            }
            if (4 * c <= n) {
                __builtin_prefetch(keys + 4 * c);
            }
            c = 2 * c + static_cast<std::uint64_t>(go_right(keys[c], a));
        }
        return c;
    }

    struct aligned_delete {
        void operator()(std::uint64_t* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };

    // In-order walk of the implicit tree; the right child is followed by the
    // loop so the recursion depth is the tree's height.
    static void fill_permutation(std::vector<std::size_t>& permutation, std::size_t k, std::size_t n,
                                 std::size_t& i) {
        while (k <= n) {
            fill_permutation(permutation, 2 * k, n, i);
            permutation[k - 1] = i++;
            k = 2 * k + 1;
        }
    }

    std::unique_ptr<std::uint64_t[], aligned_delete> keys_;
    std::size_t count_ = 0;
    std::uint64_t first_position_ = 0;
    std::uint64_t last_position_ = 0;
    std::vector<Value> values_;
};

}  // namespace corlith
