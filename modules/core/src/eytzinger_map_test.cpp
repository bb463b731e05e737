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
    return eytzinger_map_t<std::size_t>::build(
        positions, [&](std::size_t i) { return keys[i]; }, [](std::size_t i) { return i; });
}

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
    EXPECT_EQ(map.find_upper(7), std::optional<std::size_t>(4));
    EXPECT_EQ(map.find_upper(11), std::optional<std::size_t>(6));
}

TEST(eytzinger_map, a_million_random_keys_with_duplicates) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> keys(1000000);
    for (auto& k : keys) {
        k = random() % 400000;  // many duplicates
    }
    keys.push_back(std::numeric_limits<std::uint64_t>::max());
    std::sort(keys.begin(), keys.end());
    const auto map = build(keys);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t a = (i % 1000 == 0) ? keys[random() % keys.size()] : random() % 400100;
        ASSERT_EQ(map.find_upper(a), expected(keys, a)) << a;
    }
    EXPECT_EQ(map.find_upper(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(map.find_upper(std::numeric_limits<std::uint64_t>::max() - 1), std::optional<std::size_t>(keys.size() - 1));
}

}  // namespace
}  // namespace corlith
