#include "core/codec/pack_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/codec/packed_int.h"

namespace corlith {
namespace {

using bytes_t = std::vector<std::uint8_t>;

template <typename T>
bytes_t pack(T value) {
    bytes_t out;
    append_packed_int(out, value);
    return out;
}

struct example_t {
    std::int64_t value;
    bytes_t bytes;
};

TEST(pack_int, examples_both_ways) {
    const std::vector<example_t> examples = {
        {0, {0x00}},
        {1, {0x01}},
        {63, {0x3F}},
        {64, {0xC0, 0x00}},
        {127, {0xFF, 0x00}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {-1, {0x7F}},
        {-64, {0x40}},
        {-65, {0xBF, 0x7F}},
        {-300, {0xD4, 0x7D}},
        {4294967295, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::numeric_limits<std::int64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {std::numeric_limits<std::int64_t>::min(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.value);
        EXPECT_EQ(pack(e.value), e.bytes);
        EXPECT_EQ(packed_int_size(e.value), e.bytes.size());
        const auto back = unpack_int<std::int64_t>(e.bytes);
        EXPECT_EQ(back.value, e.value);
        EXPECT_EQ(back.length, e.bytes.size());
    }
}

TEST(pack_int, unsigned_values_use_the_signed_bit_pattern) {
    EXPECT_EQ(pack(std::numeric_limits<std::uint64_t>::max()), bytes_t({0x7F}));
    const std::uint64_t high = (std::uint64_t{1} << 63) + 5;
    EXPECT_EQ(unpack_int<std::uint64_t>(pack(high)).value, high);
    // 2^64 - 4096 is -4096 as a signed value: two bytes.
    const std::uint64_t near_top = 0 - std::uint64_t{4096};
    EXPECT_EQ(pack(near_top), bytes_t({0x80, 0x60}));
    EXPECT_EQ(unpack_int<std::uint64_t>(bytes_t{0x80, 0x60}).value, near_top);
    // 32-bit fields: unsigned zero-extended, signed sign-extended.
    EXPECT_EQ(pack(std::uint32_t{0xFFFFFFFF}), bytes_t({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    EXPECT_EQ(pack(std::int32_t{-1}), bytes_t({0x7F}));
}

TEST(pack_int, reader_rules) {
    const bytes_t ffff{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(unpack_int<std::uint32_t>(ffff).value, 4294967295U);
    EXPECT_EQ(unpack_int<std::int32_t>(ffff).value, -1);
    EXPECT_EQ(unpack_int<std::uint32_t>(bytes_t{0x85, 0x00}).value, 5U);
    const bytes_t overlong{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01};
    try {
        (void)unpack_int<std::int64_t>(overlong);
        FAIL() << "accepted";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("failed to unpack value; invalid encoding"), std::string::npos);
    }
    try {
        (void)unpack_int<std::int64_t>(bytes_t{0x80});
        FAIL() << "accepted";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("failed to unpack value; chunk too short"), std::string::npos);
    }
}

TEST(pack_int, random_round_trip_and_short_room) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const auto v = static_cast<std::int64_t>(random() >> (random() % 64));
        const std::int64_t value = (i % 2 == 0) ? v : -v;
        const bytes_t bytes = pack(value);
        ASSERT_EQ(unpack_int<std::int64_t>(bytes).value, value);
    }
    std::uint8_t room[1] = {};
    EXPECT_THROW((void)pack_int(std::int64_t{300}, std::span(room)), assertion_failure_t);
    EXPECT_EQ(pack_int(std::int64_t{5}, std::span(room)), 1U);
    EXPECT_EQ(room[0], 5);
}

}  // namespace
}  // namespace corlith
