/*
 * Checks the map's searches against std::upper_bound and std::lower_bound run on the same sorted
 * keys. The tests build a map from a key vector, query it with values on, between and beyond the
 * keys, and compare the answers as indices into that vector. Searches by value report a miss as
 * nullopt, while searches by position report it as 0, so the position tests translate 0 before
 * comparing. Key vectors must be in ascending order before they reach either side.
 */
#include "core/eytzinger_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace corlith {
namespace {

// The map's values are the input positions, so answers compare directly with
// std::upper_bound over the sorted keys.
eytzinger_map_t<std::size_t> build(const std::vector<std::uint64_t>& keys) {
    std::vector<std::size_t> positions(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        positions[i] = i;
    }
    // The items handed over are indices, so the key callback looks up keys[i] while the value
    // callback returns the index itself.
    return eytzinger_map_t<std::size_t>::build(
        positions, [&](std::size_t i) { return keys[i]; }, [](std::size_t i) { return i; });
}

// The reference answer is the index of the first key strictly greater than a, or nullopt when no
// key is.
std::optional<std::size_t> expected(const std::vector<std::uint64_t>& keys, std::uint64_t a) {
    const auto it = std::upper_bound(keys.begin(), keys.end(), a);
    if (it == keys.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - keys.begin());
}

TEST(eytzinger_map, small_sizes_match_upper_bound) {
    for (std::size_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < n; ++i) {
            // Gaps of ten let queries land between keys as well as on them: n = 3 gives 10, 20,
            // 30, queried from 0 to 40.
            keys.push_back(10 * (i + 1));
        }
        const auto map = build(keys);
        EXPECT_EQ(map.size(), n);
        for (std::uint64_t a = 0; a <= 10 * n + 10; ++a) {
            ASSERT_EQ(map.find_upper(a), expected(keys, a)) << a;
        }
        EXPECT_EQ(map.find_upper(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
        if (n > 0) {
            // A value below the first key gives the first item; equal to a
            // key gives the next one; the last key gives nothing.
            EXPECT_EQ(map.find_upper(0), std::optional<std::size_t>(0));
            EXPECT_EQ(map.find_upper(keys.back()), std::nullopt);
        }
    }
}

TEST(eytzinger_map, duplicates_give_the_first_of_equal_keys) {
    const std::vector<std::uint64_t> keys = {5, 7, 7, 7, 9, 9, 12};
    const auto map = build(keys);
    EXPECT_EQ(map.find_upper(6), std::optional<std::size_t>(1));
    // The 7s sit at indices 1 to 3, so the first greater key is the 9 at index 4, not its
    // duplicate at 5.
    EXPECT_EQ(map.find_upper(7), std::optional<std::size_t>(4));
    EXPECT_EQ(map.find_upper(11), std::optional<std::size_t>(6));
}

TEST(eytzinger_map, a_million_random_keys_with_duplicates) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> keys(1000000);
    for (auto& k : keys) {
        k = random() % 400000;  // many duplicates
    }
    // This key exceeds every random one, so it sorts last and any query below the maximum has an
    // answer.
    keys.push_back(std::numeric_limits<std::uint64_t>::max());
    std::sort(keys.begin(), keys.end());
    const auto map = build(keys);
    for (int i = 0; i < 200000; ++i) {
        // Every thousandth query is a key that is present; the others reach 400099, past the
        // largest possible random key, where only the appended maximum is left to find.
        const std::uint64_t a = (i % 1000 == 0) ? keys[random() % keys.size()] : random() % 400100;
        ASSERT_EQ(map.find_upper(a), expected(keys, a)) << a;
    }
    EXPECT_EQ(map.find_upper(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(map.find_upper(std::numeric_limits<std::uint64_t>::max() - 1), std::optional<std::size_t>(keys.size() - 1));
}

// Positions translate back to sorted indices through the values, so every
// position query is checked against the standard algorithms on the sorted
// keys, duplicates included.
TEST(eytzinger_map, positions_match_lower_bound_upper_bound_and_predecessor) {
    std::mt19937_64 random(7);
    for (std::size_t n = 1; n <= 70; ++n) {
        std::vector<std::uint64_t> keys(n);
        for (std::uint64_t& key : keys) {
            // Keys are multiples of 3 from 0 to 6n - 3, which leaves gaps and allows repeats.
            key = random() % (2 * n) * 3;
        }
        std::sort(keys.begin(), keys.end());
        const auto map = build(keys);
        EXPECT_EQ(map.value_at(map.first_position()), 0U) << n;
        EXPECT_EQ(map.value_at(map.last_position()), n - 1) << n;
        for (std::uint64_t a = 0; a <= 6 * n + 1; ++a) {
            const auto upper = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), a) - keys.begin());
            const auto lower = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), a) - keys.begin());
            const std::uint64_t u = map.upper_position(a);
            const std::uint64_t l = map.lower_position(a);
            // Position 0 means no such key, which corresponds to the end index n of the standard
            // algorithms.
            EXPECT_EQ(u == 0 ? n : map.value_at(u), upper) << n << " " << a;
            EXPECT_EQ(l == 0 ? n : map.value_at(l), lower) << n << " " << a;
            if (u != 0) {
                EXPECT_EQ(map.key_at(u), keys[upper]);
            }
            // The predecessor of the upper bound is the last key at or below a.
            const std::uint64_t g = map.predecessor_position(u);
            // The one-walk form gives the same two positions.
            EXPECT_EQ(map.upper_and_predecessor_positions(a), std::make_pair(u, upper == 0 ? 0U : g))
                << n << " " << a;
            // No key is at or below a here, so there is no predecessor. In the other branch u may
            // be 0, when all keys are at or below a, and the predecessor must then be the last
            // item, n - 1.
            if (upper == 0) {
                EXPECT_EQ(g, 0U) << n << " " << a;
            } else {
                ASSERT_NE(g, 0U) << n << " " << a;
                EXPECT_EQ(map.value_at(g), upper - 1) << n << " " << a;
            }
        }
    }
}

TEST(eytzinger_map, empty_map_has_no_positions) {
    const auto map = build({});
    EXPECT_EQ(map.upper_position(5), 0U);
    EXPECT_EQ(map.lower_position(5), 0U);
    EXPECT_EQ(map.predecessor_position(0), 0U);
    EXPECT_EQ(map.upper_and_predecessor_positions(5), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(map.first_position(), 0U);
}

}  // namespace
}  // namespace corlith
