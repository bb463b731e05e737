/*
 * Pins the packed integer and string forms down to single bytes, so that a change in the stored
 * format fails a comparison. Integers are cut into groups of seven bits, lowest first; the top bit
 * of a byte says that another follows, and bit 6 of the last byte carries the sign. One test
 * compares pack with literal bytes, and a later one takes the packed helper as its reference for
 * buffers of other sizes. Record encoders and string decoding build on the same integers.
 */
#include "db/codec/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/codec/packed_int.h"
#include "core/codec/packed_string.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::codec {
namespace {

using testing::bytes_t;

// Gives just the encoded bytes: pack returns the unused tail of the buffer, so the end of the
// value is found by stepping back from the end by the size of that tail.
template <typename T>
bytes_t packed(T value) {
    std::array<std::uint8_t, max_packed_size> buffer{};
    const auto rest = pack(std::span<std::uint8_t>(buffer), value);
    return bytes_t(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(rest.size()));
}

struct signed_case {
    std::int64_t value;
    bytes_t bytes;
};

TEST(pack, signed_values_take_the_minimal_form_and_read_back) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The cases sit on both sides of a change in length. 63 is 0x3F with bit 6 clear and fits one
    // byte; 64 is 0x40, whose bit 6 would read as a minus sign, so it becomes 0xC0 and a closing
    // 0x00. Likewise -64 fits in 0x40 while -65 needs two bytes. The two limits take ten bytes, as
    // nine groups hold only 63 bits.
    const std::vector<signed_case> cases = {
        {0, {0x00}},
        {1, {0x01}},
        {63, {0x3F}},
        {64, {0xC0, 0x00}},
        {127, {0xFF, 0x00}},
        {128, {0x80, 0x01}},
        {-1, {0x7F}},
        {-64, {0x40}},
        {-65, {0xBF, 0x7F}},
        {241, {0xF1, 0x01}},
        {max, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {min, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(packed(c.value), c.bytes);
        EXPECT_EQ(packed_size(c.value), c.bytes.size());
        const auto back = unpack_int<std::int64_t>(c.bytes);
        EXPECT_EQ(back.value, c.value);
        EXPECT_EQ(back.length, c.bytes.size());
    }
}

TEST(pack, widths_and_signedness) {
    // Unsigned 64-bit values at and above 2^63 are written as their signed meaning.
    EXPECT_EQ(packed(std::numeric_limits<std::uint64_t>::max()), bytes_t{0x7F});
    EXPECT_EQ(packed(std::int32_t{-65}), (bytes_t{0xBF, 0x7F}));
    // Four bytes carry 28 one bits and the fifth the remaining four. Its bit 6 is clear, so the
    // value stays positive when read into a signed 64-bit type.
    const bytes_t u32_max = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_EQ(packed(std::numeric_limits<std::uint32_t>::max()), u32_max);
    EXPECT_EQ(unpack_int<std::uint32_t>(u32_max).value, 4294967295U);
    EXPECT_EQ(unpack_int<std::int64_t>(u32_max).value, 4294967295);
    // 200 is 128 + 72, so 0x48 with the top bit set, then 0x01. Taken as a signed byte it would be
    // written as -56.
    EXPECT_EQ(packed(std::uint8_t{200}), (bytes_t{0xC8, 0x01}));
    EXPECT_EQ(packed(std::uint8_t{63}), bytes_t{0x3F});
    EXPECT_EQ(packed(std::uint32_t{64}), (bytes_t{0xC0, 0x00}));
}

TEST(pack, returns_the_rest_and_refuses_short_ranges) {
    std::array<std::uint8_t, 4> buffer{};
    // The rest of one call is the target of the next: 64 takes two of the four bytes, -1 takes
    // one, and the last keeps its initial zero.
    auto rest = pack(std::span<std::uint8_t>(buffer), std::int64_t{64});
    EXPECT_EQ(rest.size(), 2U);
    rest = pack(rest, std::int64_t{-1});
    EXPECT_EQ(rest.size(), 1U);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{0xC0, 0x00, 0x7F, 0x00}));

    std::array<std::uint8_t, 1> one{};
    const auto [text, file] = testing::assertion_where([&] { (void)pack(std::span<std::uint8_t>(one), std::int64_t{64}); });
    EXPECT_EQ(text, "unexpected short write");
    EXPECT_EQ(file, "modules/db/include/db/codec/codec.h");
    EXPECT_EQ(testing::assertion_text([] { (void)pack(std::span<std::uint8_t>(), std::uint8_t{0}); }),
              "unexpected short write");
}

TEST(pack, writes_the_same_bytes_whatever_the_room_and_nothing_beyond_them) {
    // A range with room for the longest encoding is written in place, a
    // shorter one through a copy: both give the same bytes and rest, leave
    // the bytes after the value alone, and a range too short stays untouched.
    const std::vector<std::int64_t> values = {0,   1,    63,    64,      -1,     -64,   -65,   8191,
                                              8192, -8193, 1 << 20, -(1 << 27), std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    for (const std::int64_t value : values) {
        SCOPED_TRACE(value);
        const bytes_t expected = packed(value);
        // Runs from no room at all to beyond max_packed_size, crossing both the point where the
        // value starts to fit and the one where the way of writing changes.
        for (std::size_t room = 0; room <= max_packed_size + 6; ++room) {
            SCOPED_TRACE(room);
            // The filler is not zero because a stray 0x00, the closing byte of values such as 64,
            // would go unnoticed among zeros.
            std::vector<std::uint8_t> buffer(room, 0xEE);
            if (room < expected.size()) {
                EXPECT_THROW((void)pack(std::span<std::uint8_t>(buffer), value), assertion_failure_t);
                EXPECT_EQ(buffer, std::vector<std::uint8_t>(room, 0xEE));
                EXPECT_EQ(pack_fields(std::span<std::uint8_t>(buffer), value), 0U);
                continue;
            }
            const auto rest = pack(std::span<std::uint8_t>(buffer), value);
            EXPECT_EQ(rest.size(), room - expected.size());
            EXPECT_EQ(bytes_t(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
            EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(expected.size()), buffer.end()),
                      std::vector<std::uint8_t>(room - expected.size(), 0xEE));

            // The same value after a one-byte field, through pack_fields.
            if (room > expected.size()) {
                // The leading field leaves the value one byte less room than in the plain call
                // above.
                std::vector<std::uint8_t> fields(room, 0xEE);
                EXPECT_EQ(pack_fields(std::span<std::uint8_t>(fields), std::uint8_t{5}, value), expected.size() + 1);
                EXPECT_EQ(fields[0], 0x05);
                EXPECT_EQ(bytes_t(fields.begin() + 1, fields.begin() + 1 + static_cast<std::ptrdiff_t>(expected.size())),
                          expected);
            }
        }
    }
}

TEST(pack_fields, gives_zero_when_the_fields_do_not_fit) {
    std::array<std::uint8_t, 3> small{};
    // 1 takes one byte and 64 two, which fills the array exactly; 64 twice would need four, and
    // the shortage is reported as 0 rather than by an assertion.
    EXPECT_EQ(pack_fields(std::span<std::uint8_t>(small), std::int64_t{1}, std::int64_t{64}), 3U);
    EXPECT_EQ(pack_fields(std::span<std::uint8_t>(small), std::int64_t{64}, std::int64_t{64}), 0U);
}

TEST(record_encoders, hierarchy_records_byte_for_byte) {
    std::array<std::uint8_t, hierarchy_record_buffer_size> buffer{};
    // After a leading 0x01 the fields follow in argument order. They are packed integers, so the
    // 64 in the last record widens it from five bytes to six.
    auto used = encode_hierarchy_record(buffer, 0, 12, directory_entry_type, 2);
    EXPECT_EQ(bytes_t(buffer.begin(), buffer.begin() + used), (bytes_t{0x01, 0x00, 0x0C, 0x00, 0x02}));
    used = encode_hierarchy_record(buffer, 2, 0, stream_entry_type, 3);
    EXPECT_EQ(bytes_t(buffer.begin(), buffer.begin() + used), (bytes_t{0x01, 0x02, 0x00, 0x01, 0x03}));
    used = encode_hierarchy_record(buffer, 2, 64, directory_entry_type, 4);
    EXPECT_EQ(bytes_t(buffer.begin(), buffer.begin() + used), (bytes_t{0x01, 0x02, 0xC0, 0x00, 0x00, 0x04}));
}

TEST(record_encoders, largest_records_fit_their_buffers) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // 2^62 lands on bit 6 of the ninth group and would read as a sign, so it takes ten bytes, as
    // min does. The sizes are thus 1 + 10 + 10 + 5 + 10 = 36, 1 + 7 * 10 = 71 and 1 + 4 * 10 = 41.
    const std::uint64_t big = 1ULL << 62;
    std::array<std::uint8_t, hierarchy_record_buffer_size> b1{};
    EXPECT_EQ(encode_hierarchy_record(b1, big, big, std::numeric_limits<std::uint32_t>::max(), big), 36U);
    std::array<std::uint8_t, l0_index_record_buffer_size> b2{};
    EXPECT_EQ(encode_l0_index_record(b2, big, min, big, min, big, big, big), 71U);
    std::array<std::uint8_t, item_record_buffer_size> b3{};
    EXPECT_EQ(encode_item_record(b3, big, big, big, big), 41U);
    const auto fields = unpack_ints<std::uint8_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(b3);
    EXPECT_EQ(fields.value, std::make_tuple(std::uint8_t{3}, big, big, big, big));
}

TEST(unpack_string, reads_length_and_bytes) {
    // The length says five but only two bytes follow: the text is cut to what is there, without an
    // error.
    const bytes_t cut = {0x05, 0x41, 0x42};
    auto [text, rest] = unpack_string(cut);
    EXPECT_EQ(text, "AB");
    EXPECT_TRUE(rest.empty());

    const bytes_t empty = {0x00, 0x07};
    std::tie(text, rest) = unpack_string(empty);
    EXPECT_EQ(text, "");
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0], 0x07);

    const bytes_t two = {0x02, 'h', 'i', 0x01, 'x'};
    std::tie(text, rest) = unpack_string(two);
    EXPECT_EQ(text, "hi");
    std::tie(text, rest) = unpack_string(rest);
    EXPECT_EQ(text, "x");
    EXPECT_TRUE(rest.empty());

    // With no length byte to read, the call asserts, unlike the cut string above.
    EXPECT_EQ(testing::assertion_text([] { (void)unpack_string({}); }), "failed to unpack value; chunk too short");
}

}  // namespace
}  // namespace corlith::db::codec
