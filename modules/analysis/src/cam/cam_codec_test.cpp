// The record-field codec: packed integers of every width, texts, byte
// strings, optional values and byte lists.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cam_test_support.h"
#include "core/codec/packed_int.h"
#include "core/codec/packed_string.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam {
namespace {

using namespace corlith::db::codec;
using testing::bytes_t;
using testing::failure_of;

// Runs `encode` on a buffer of `room` bytes and keeps what it used, worked out from the size of
// the unused rest it returns. The 0xEE fill makes a byte that was counted but never written show
// up in the comparison.
template <typename Encode>
bytes_t encoded(Encode encode, std::size_t room = 32) {
    std::vector<std::uint8_t> buffer(room, 0xEE);
    const auto rest = encode(std::span<std::uint8_t>(buffer));
    buffer.resize(room - rest.size());
    return buffer;
}

struct width_case {
    std::string name;
    bytes_t actual;
    bytes_t expected;
};

// Seven bits go into each byte, low group first, with 0x80 marking that more follow. Bit 6 of the
// last byte is the sign, so 63 fits in 0x3F but 64 needs a further 0x00. For -300, which is -3 *
// 128 + 84, the bytes are 0x54 with the continuation bit (0xD4) and then -3 in seven bits (0x7D).
TEST(cam_codec, every_width_writes_the_documented_bytes) {
    const auto i64 = [](std::int64_t v) { return encoded([v](auto out) { return pack_signed_varint(out, v); }); };
    const auto i32 = [](std::int32_t v) { return encoded([v](auto out) { return pack_signed_varint(out, v); }); };
    const auto u16 = [](std::uint16_t v) { return encoded([v](auto out) { return pack_signed_varint(out, v); }); };
    // Unsigned 32-bit values have their own function and must stay positive: the maximum ends in
    // 0x0F, with the sign bit clear, and not in the single 0x7F that -1 gives.
    const auto u32 = [](std::uint32_t v) { return encoded([v](auto out) { return pack_signed_varint_u32(out, v); }); };
    const std::vector<width_case> cases = {
        {"0", i64(0), {0x00}},
        {"63", i64(63), {0x3F}},
        {"64", i64(64), {0xC0, 0x00}},
        {"64 u32", u32(64), {0xC0, 0x00}},
        {"64 u16", u16(64), {0xC0, 0x00}},
        {"63 u32", u32(63), {0x3F}},
        {"127", i64(127), {0xFF, 0x00}},
        {"128", i32(128), {0x80, 0x01}},
        {"300", u32(300), {0xAC, 0x02}},
        {"8192", u16(8192), {0x80, 0xC0, 0x00}},
        {"-1", i64(-1), {0x7F}},
        {"-1 i32", i32(-1), {0x7F}},
        {"-64", i64(-64), {0x40}},
        {"-65", i32(-65), {0xBF, 0x7F}},
        {"-300", i64(-300), {0xD4, 0x7D}},
        {"u32 max", u32(4294967295U), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"u16 max", u16(65535), {0xFF, 0xFF, 0x03}},
        {"i32 max", i32(2147483647), {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {"i32 min", i32(std::numeric_limits<std::int32_t>::min()), {0x80, 0x80, 0x80, 0x80, 0x78}},
        {"i64 max",
         i64(std::numeric_limits<std::int64_t>::max()),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"i64 min",
         i64(std::numeric_limits<std::int64_t>::min()),
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
        {"u64 all ones", encoded([](auto out) { return pack(out, ~std::uint64_t{0}); }), {0x7F}},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, as the loop would otherwise not tell which row
        // differs.
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(cam_codec, decoding_gives_the_value_and_the_bytes_used) {
    // The trailing 0x55 belongs to whatever comes next; a length of 5 shows that decoding stops at
    // the first byte without the continuation bit.
    const bytes_t u32_max = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x55};
    const auto as32 = unpack_signed_varint32(u32_max);
    EXPECT_EQ(as32.value, 4294967295U);
    EXPECT_EQ(as32.length, 5U);
    EXPECT_EQ(unpack_signed_varint(u32_max).value, 4294967295);

    // The last group is 0x10 shifted by 28, which is 2^32. The 32-bit reader keeps the low 32
    // bits, hence 0, and still reports all five bytes as used.
    const bytes_t high = {0x80, 0x80, 0x80, 0x80, 0x10};
    const auto low = unpack_signed_varint32(high);
    EXPECT_EQ(low.value, 0U);
    EXPECT_EQ(low.length, 5U);

    // Nine groups fill 63 bits, so just the lowest bit of the tenth byte counts. It is 1 in 0x01,
    // giving -1, and 0 in 0x7E, giving the maximum; the other bits are ignored.
    const bytes_t ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(unpack_signed_varint(ones).value, -1);
    const bytes_t max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E};
    EXPECT_EQ(unpack_signed_varint(max).value, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(unpack_signed_varint(max).length, 10U);

    const bytes_t minus_one = {0x7F};
    // The sign is extended to 32 bits before the value is returned as unsigned.
    EXPECT_EQ(unpack_signed_varint32(minus_one).value, 0xFFFFFFFFU);
    EXPECT_EQ(unpack_signed_varint(minus_one).value, -1);
}

TEST(cam_codec, malformed_packed_integers_fail) {
    // Nine or ten bytes that all announce a successor count as cut off. An eleventh byte is beyond
    // what a 64-bit value can take, so the message changes to an invalid encoding, even though
    // that byte would end the number.
    const bytes_t nine(9, 0x80);
    const bytes_t ten(10, 0x80);
    bytes_t eleven = ten;
    eleven.push_back(0x00);
    EXPECT_EQ(failure_of([&] { (void)unpack_signed_varint(nine); }), "failed to unpack value; chunk too short");
    EXPECT_EQ(failure_of([&] { (void)unpack_signed_varint(ten); }), "failed to unpack value; chunk too short");
    EXPECT_EQ(failure_of([&] { (void)unpack_signed_varint(eleven); }), "failed to unpack value; invalid encoding");
    EXPECT_EQ(failure_of([&] { (void)unpack_signed_varint32({}); }), "failed to unpack value; chunk too short");
}

TEST(cam_codec, a_text_that_does_not_fit_writes_only_its_length) {
    std::array<std::uint8_t, 15> out{};
    out.fill(0xEE);
    const std::string text(20, 'x');
    // The length 20 takes one byte and leaves 14 for a text of 20. The size is checked before
    // copying, so no part of the text is written, but the length byte stays in the buffer after
    // the failure.
    EXPECT_EQ(failure_of([&] { (void)pack_string(out, text); }), "unexpected short write");
    EXPECT_EQ(out[0], 20);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << i;
    }
    std::array<std::uint8_t, 0> empty{};
    EXPECT_EQ(failure_of([&] { (void)pack_signed_varint_u32(empty, 1); }), "unexpected short write");
    // An absent value still needs room for its flag byte.
    EXPECT_EQ(failure_of([&] { (void)pack_optional_i64(empty, std::nullopt); }), "unexpected short write");
    // 300 takes two bytes, one more than there is.
    std::array<std::uint8_t, 1> one{};
    EXPECT_EQ(failure_of([&] { (void)pack_signed_varint(one, std::int64_t{300}); }), "unexpected short write");
}

TEST(cam_codec, texts_byte_strings_and_optionals) {
    EXPECT_EQ(encoded([](auto out) { return pack_string(out, ""); }), bytes_t{0x00});
    EXPECT_EQ(encoded([](auto out) { return pack_string(out, "abc"); }), (bytes_t{0x03, 'a', 'b', 'c'}));
    const bytes_t raw = {0x00, 0xFF, 0x80};
    EXPECT_EQ(encoded([&](auto out) { return pack_byte_range(out, raw); }), (bytes_t{0x03, 0x00, 0xFF, 0x80}));
    EXPECT_EQ(encoded([](auto out) { return pack_byte_range(out, {}); }), bytes_t{0x00});
    EXPECT_EQ(encoded([](auto out) { return pack_optional_i64_pair(out, std::nullopt); }), bytes_t{0x00});
    // One flag byte covers the whole pair: 0x01, then -1 as 0x7F and 64 as 0xC0, 0x00. An absent
    // pair is the flag 0x00 alone.
    EXPECT_EQ(encoded([](auto out) { return pack_optional_i64_pair(out, std::pair<std::int64_t, std::int64_t>{-1, 64}); }),
              (bytes_t{0x01, 0x7F, 0xC0, 0x00}));
    EXPECT_EQ(encoded([](auto out) { return pack_optional_i64(out, std::nullopt); }), bytes_t{0x00});
    EXPECT_EQ(encoded([](auto out) { return pack_optional_i64(out, 300); }), (bytes_t{0x01, 0xAC, 0x02}));
}

TEST(cam_codec, byte_lists_read_their_bytes_and_refuse_counts_beyond_the_input) {
    const bytes_t list = {0x03, 0x0A, 0x0B, 0x0C, 0x99};
    // The span is passed by reference and moved past the list: the count and its three bytes are
    // consumed, and 0x99 is left for the next field.
    std::span<const std::uint8_t> in(list);
    EXPECT_EQ(unpack_byte_list(in), (bytes_t{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(in.size(), 1U);

    // 2^31 announced with four bytes behind it: refused before any allocation.
    const bytes_t huge = {0x80, 0x80, 0x80, 0x80, 0x08, 1, 2, 3, 4, 5};
    std::span<const std::uint8_t> h(huge);
    EXPECT_EQ(failure_of([&] { (void)unpack_byte_list(h); }), "failed to unpack value; chunk too short");

    // 0x7F decodes to a count of -1. It ends in the vector's length error rather than the
    // short-chunk failure, so callers have two kinds of failure to expect from a bad count.
    const bytes_t negative = {0x7F, 1, 2};
    std::span<const std::uint8_t> n(negative);
    EXPECT_EQ(testing::length_error_of([&] { (void)unpack_byte_list(n); }), "vector too long");
}

}  // namespace
}  // namespace corlith::analysis::cam
