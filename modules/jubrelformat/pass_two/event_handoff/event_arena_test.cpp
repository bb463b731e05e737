#include "jubrelformat/pass_two/event_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corlith::jubrelformat::pass_two {
namespace {

/// Counts the objects alive; a moved-from one is alive until destroyed.
struct counted_t {
    static inline int live = 0;
    std::int64_t value = 0;
    explicit counted_t(std::int64_t v) : value(v) { ++live; }
    counted_t(counted_t&& other) noexcept : value(std::exchange(other.value, -1)) { ++live; }
    counted_t(const counted_t& other) : value(other.value) { ++live; }
    counted_t& operator=(const counted_t&) = delete;
    ~counted_t() { --live; }
    friend bool operator==(const counted_t& a, const counted_t& b) { return a.value == b.value; }
};

/// Large and rare, as some events are: the variant is as large as it.
struct large_t {
    std::array<std::uint64_t, 24> words{};
    friend bool operator==(const large_t&, const large_t&) = default;
};

/// Its copy fails when asked to.
struct fragile_t {
    bool fail = false;
    fragile_t() = default;
    explicit fragile_t(bool f) : fail(f) {}
    fragile_t(const fragile_t& other) : fail(other.fail) {
        if (fail) {
            throw std::runtime_error("copy refused");
        }
    }
    fragile_t(fragile_t&&) noexcept = default;
    fragile_t& operator=(const fragile_t&) = default;
    fragile_t& operator=(fragile_t&&) noexcept = default;
    friend bool operator==(const fragile_t&, const fragile_t&) = default;
};

using event_t = std::variant<std::int64_t, std::string, counted_t, large_t, fragile_t>;
using arena_t = event_arena_t<event_t>;

event_t make_event(std::mt19937_64& random, std::int64_t i) {
    switch (random() % 8) {
        case 0:
            return event_t{std::in_place_type<std::string>, std::string(20 + i % 50, static_cast<char>('a' + i % 26))};
        case 1: {
            large_t large;
            large.words[i % 24] = static_cast<std::uint64_t>(i);
            return large;
        }
        case 2:
        case 3:
            return event_t{std::in_place_type<counted_t>, i};
        default:
            return event_t{i};
    }
}

// Events of every size stored across many blocks come out as they went in,
// in any order; clearing destroys every one of them, taken or not, and the
// blocks are used again without more being made.
TEST(EventArena, EventsComeOutAsStoredAndClearingDestroysThemAll) {
    std::mt19937_64 order_random(11);
    arena_t arena;
    std::size_t first_capacity = 0;
    for (int round = 0; round < 3; ++round) {
        // Every round stores the same events.
        std::mt19937_64 random(7);
        std::vector<event_t> stored;
        std::vector<arena_t::slot_t> slots;
        for (std::int64_t i = 0; i < 5000; ++i) {
            stored.push_back(make_event(random, i));
            // Half are stored from a copy of the variant, half moved in as
            // the alternative itself.
            if (i % 2 == 0) {
                slots.push_back(arena.emplace(stored.back()));
            }
            else {
                event_t copy = stored.back();
                slots.push_back(std::visit([&](auto&& alternative) { return arena.emplace(std::move(alternative)); },
                                           std::move(copy)));
            }
        }
        ASSERT_EQ(arena.size(), stored.size());
        const std::size_t capacity = arena.capacity();
        if (round == 0) {
            first_capacity = capacity;
        }
        EXPECT_EQ(capacity, first_capacity) << "round " << round;
        std::vector<std::size_t> order(stored.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), order_random);
        // A third stays untaken: clearing must destroy it as well.
        for (std::size_t k = 0; k < order.size() * 2 / 3; ++k) {
            const std::size_t i = order[k];
            std::size_t index = 99;
            arena.visit(slots[i], [&](const auto& alternative) {
                index = event_t(alternative).index();
            });
            EXPECT_EQ(index, stored[i].index());
            ASSERT_EQ(arena.take(slots[i]), stored[i]) << "event " << i;
        }
        const int counted_held = counted_t::live;
        arena.clear();
        EXPECT_EQ(arena.size(), 0U);
        EXPECT_EQ(arena.capacity(), capacity);
        int counted_stored = 0;
        for (const event_t& event : stored) {
            counted_stored += std::holds_alternative<counted_t>(event) ? 1 : 0;
        }
        // Stored, taken or not, the arena held one object for each.
        EXPECT_EQ(counted_held - counted_t::live, counted_stored) << "round " << round;
    }
}

// A small event takes the bytes its own alternative needs, not those of the
// variant's largest alternative.
TEST(EventArena, ASmallEventTakesItsOwnSizeNotTheVariants) {
    static_assert(sizeof(event_t) > 3 * (sizeof(std::int64_t) + 8));
    arena_t arena;
    constexpr std::size_t count = 20000;
    for (std::size_t i = 0; i < count; ++i) {
        (void)arena.emplace(static_cast<std::int64_t>(i));
    }
    EXPECT_LT(arena.capacity(), count * sizeof(event_t) / 3);
    EXPECT_GE(arena.capacity(), count * sizeof(std::int64_t));
}

// A store that fails leaves nothing behind; one undone with pop_last is
// destroyed; a store of something the variant makes an alternative of stores
// that alternative.
TEST(EventArena, FailedAndUndoneStoresLeaveNothing) {
    arena_t arena;
    const auto first = arena.emplace(std::int64_t{1});
    const fragile_t refusing(true);
    EXPECT_THROW((void)arena.emplace(refusing), std::runtime_error);
    EXPECT_EQ(arena.size(), 1U);
    const int before = counted_t::live;
    (void)arena.emplace(counted_t{5});
    EXPECT_EQ(counted_t::live, before + 1);
    arena.pop_last();
    EXPECT_EQ(counted_t::live, before);
    EXPECT_EQ(arena.size(), 1U);
    const auto text = arena.emplace("a text the variant makes a string of");
    EXPECT_EQ(arena.take(text), event_t{std::string("a text the variant makes a string of")});
    EXPECT_EQ(arena.take(first), event_t{std::int64_t{1}});
    arena.clear();
    EXPECT_EQ(arena.size(), 0U);
}

// Moving an arena moves its events without moving them in memory: the slots
// stay valid in the new arena, and the old one is empty and usable.
TEST(EventArena, AMovedArenaKeepsItsSlots) {
    const int before = counted_t::live;
    arena_t source;
    std::vector<arena_t::slot_t> slots;
    for (std::int64_t i = 0; i < 300; ++i) {
        slots.push_back(source.emplace(counted_t{i}));
    }
    arena_t target(std::move(source));
    EXPECT_EQ(source.size(), 0U);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.capacity(), 0U);
    (void)source.emplace(std::int64_t{3});
    for (std::int64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(std::get<counted_t>(target.take(slots[static_cast<std::size_t>(i)])).value, i);
    }
    arena_t assigned;
    (void)assigned.emplace(counted_t{-5});
    assigned = std::move(target);
    EXPECT_EQ(assigned.size(), 300U);
    assigned.release();
    source.release();
    EXPECT_EQ(counted_t::live, before);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
