/*
 * Checks how two 32-bit words, written in either byte order, are taken apart into a packet header,
 * and which inputs give no header or an assertion failure. The tests build raw bytes with a
 * helper, parse them and compare the fields. Failures are compared by their exact text, which for
 * a checked condition is its source text, so rewording such a condition breaks a test here. The
 * later tests cover swapping a header's byte order, telling a stream's order from its first
 * packet, and the integer readers.
 */
#include "data-source/vipra/encapsulation/header.h"

#include <gtest/gtest.h>

#include "core/assertion.h"
#include "vipra_testing.h"

namespace corlith::ds::vipra::encapsulation {
namespace {

using testing::bytes_t;
using testing::put_u32;

// The length word is written as given and is not adjusted for `sequence`, so a test may append a
// third word that the length does not announce.
bytes_t header_bytes(std::uint8_t order, std::uint32_t identifier, std::uint32_t length,
                     std::optional<std::uint32_t> sequence = std::nullopt) {
    bytes_t out;
    put_u32(out, order, identifier);
    put_u32(out, order, length);
    if (sequence) {
        put_u32(out, order, *sequence);
    }
    return out;
}

// Turns both outcomes into one string to compare. Exceptions of other types pass through and fail
// the test.
std::string check_failure(const bytes_t& bytes, std::uint8_t order) {
    try {
        (void)parse_header(bytes.data(), bytes.size(), order);
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(vipra_header, splits_the_identifier_and_length_words) {
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        // Family 3, class 0x55, type 6, reserved 0xAB, stream 0x17.
        const std::uint32_t identifier = (3U << 26) | (((0x55U << 3) | 6U) << 16) | (0xABU << 8) | 0x17U;
        // 0xFE000005 has its top seven bits set and bit 24 clear: the reserved bits read 0x7F, no
        // sequence number follows and the data length is 5.
        bytes_t bytes = header_bytes(order, identifier, 0xFE000005);
        // Six bytes follow although the length says 5, which shows that `following` is all that
        // comes after the header and is not cut to the data length.
        bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6});
        const auto parsed = parse_header(bytes.data(), bytes.size(), order);
        ASSERT_TRUE(parsed.has_value());
        const header_t& h = parsed->header;
        EXPECT_EQ(h.byte_order, order);
        EXPECT_EQ(h.get_packet_family(), packet_family_t::hw_counter);
        // The packet id has ten bits, seven of class above three of type: (0x55 << 3) | 6 is
        // 0x2AE.
        EXPECT_EQ(h.get_packet_id(), (0x55 << 3) | 6);
        EXPECT_EQ(h.get_packet_class(), 0x55);
        EXPECT_EQ(h.get_packet_type(), 6);
        EXPECT_EQ(h.get_reserved_identifier(), 0xAB);
        EXPECT_EQ(h.stream_number, 0x17);
        EXPECT_EQ(h.identifier(), identifier);
        EXPECT_EQ(h.length, 0xFE000005U);
        EXPECT_FALSE(h.is_sequence_numbered());
        EXPECT_EQ(h.get_data_length(), 5U);
        EXPECT_EQ(h.get_reserved_length_bits(), 0x7F);
        EXPECT_EQ(h.sequence_number, 0U);
        EXPECT_EQ(parsed->following.data(), bytes.data() + 8);
        EXPECT_EQ(parsed->following.size(), 6U);
    }
}

TEST(vipra_header, length_rules_by_family) {
    struct Case {
        std::uint32_t family;
        std::uint32_t length;
        bool sequenced;
        std::uint32_t data_length;
        std::uint8_t reserved_bits;
    };
    // For family 1, 0x01000010 has bit 24 set and 16 in the low 24 bits. Four of these 16 bytes
    // are the sequence number, which leaves 12 of data. For families 2 and 63 the whole word is
    // the length.
    const Case cases[] = {
        {2, 0x01000010, false, 0x01000010, 0},   // huge: all 32 bits, bit 24 ordinary
        {63, 0xFFFFFFF0, false, 0xFFFFFFF0, 0},  // family 63 as huge
        {1, 0x01000010, true, 12, 0},            // sequence number counted in the length
        {0, 0x01000004, true, 0, 0},
        {3, 0x02000010, false, 0x10, 1},         // bit 25 is reserved
        {0, 0x00FFFFFF, false, 0xFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // The word 99 is written in every case. If the length announces a sequence number, the
        // header takes it and nothing is left over; if not, it stays behind as 4 following bytes.
        const bytes_t bytes = header_bytes(little_endian, c.family << 26, c.length, 99);
        const auto parsed = parse_header(bytes.data(), bytes.size(), little_endian);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->header.is_sequence_numbered(), c.sequenced);
        EXPECT_EQ(is_sequence_numbered(c.family << 26, c.length), c.sequenced);
        EXPECT_EQ(parsed->header.get_data_length(), c.data_length);
        EXPECT_EQ(parsed->header.get_reserved_length_bits(), c.reserved_bits);
        EXPECT_EQ(parsed->header.sequence_number, c.sequenced ? 99U : 0U);
        EXPECT_EQ(parsed->header.header_size(), c.sequenced ? 12U : 8U);
        EXPECT_EQ(parsed->following.size(), c.sequenced ? 0U : 4U);
    }
}

TEST(vipra_header, too_few_bytes_give_nothing) {
    const bytes_t plain = header_bytes(little_endian, 1U << 26, 0);
    EXPECT_FALSE(parse_header(plain.data(), 7, little_endian).has_value());
    EXPECT_TRUE(parse_header(plain.data(), 8, little_endian).has_value());
    const bytes_t sequenced = header_bytes(little_endian, 1U << 26, 0x01000004, 5);
    // Eight bytes are enough to see that a sequence number is due but not to read it, so sizes 8
    // to 11 still give nothing.
    for (std::size_t size = 8; size < 12; ++size) {
        EXPECT_FALSE(parse_header(sequenced.data(), size, little_endian).has_value()) << size;
    }
    EXPECT_TRUE(parse_header(sequenced.data(), 12, little_endian).has_value());
}

TEST(vipra_header, a_sequence_numbered_length_below_4_is_an_internal_error) {
    // The length of a sequence-numbered packet counts the 4 bytes of the number itself, so 3 is
    // impossible and subtracting 4 from it would wrap around. Exactly 4 is a packet without data.
    EXPECT_EQ(check_failure(header_bytes(big_endian, 1U << 26, 0x01000003, 0), big_endian),
              "(length & length_mask) >= seqno_size_bytes");
    EXPECT_EQ(check_failure(header_bytes(big_endian, 1U << 26, 0x01000004, 0), big_endian), "no failure");
    EXPECT_EQ(check_failure(header_bytes(little_endian, 1U << 26, 0, 0), 2), "unexpected byte order");
}

TEST(vipra_header, reversing_twice_gives_the_header_back) {
    const bytes_t bytes = header_bytes(little_endian, 0x0C001234, 0x00001000);
    const header_t h = parse_header(bytes.data(), bytes.size(), little_endian)->header;
    // The bytes 34 12 00 0C read as 0x0C001234 one way and as 0x3412000C the other. Bit 24 is
    // clear in both readings of the length, so both agree that there is no sequence number.
    const header_t r = reverse_byte_order(h);
    EXPECT_EQ(r.byte_order, big_endian);
    EXPECT_EQ(r.identifier(), 0x3412000CU);
    EXPECT_EQ(r.length, 0x00100000U);
    // The reversed header is what the same bytes read big-endian give.
    EXPECT_EQ(r, parse_header(bytes.data(), bytes.size(), big_endian)->header);
    EXPECT_EQ(reverse_byte_order(r), h);

    header_t bad = h;
    bad.byte_order = 5;
    try {
        (void)reverse_byte_order(bad);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "unexpected byte order");
    }

    // Family 1 with bit 24 set; swapped, the family is 0 and bit 24 clear.
    header_t disagreeing;
    // The identifier 0x04000000 swaps to 0x00000004 and the length 0x01000004 to 0x04000001. Only
    // the first pair announces a sequence number, so the swap would change the header's size, and
    // the call fails instead.
    disagreeing.upper_identifier = 0x0400;
    disagreeing.length = 0x01000004;
    try {
        (void)reverse_byte_order(disagreeing);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(),
                     "encapsulation::is_sequence_numbered(identifier, length) == "
                     "encapsulation::is_sequence_numbered(ridentifier, rlength)");
    }
}

TEST(vipra_header, the_first_packet_tells_the_stream_byte_order) {
    const bytes_t big_magic{0x76, 0x6E, 0x74, 0x72};
    const bytes_t little_magic{0x72, 0x74, 0x6E, 0x76};
    // The magic starts at byte 8, after the two header words. 0x76 comes first in big-endian data
    // and last in little-endian data.
    EXPECT_EQ(detect_vipra_stream_byte_order(testing::packet(big_endian, 0, 0, big_magic)), big_endian);
    EXPECT_EQ(detect_vipra_stream_byte_order(testing::packet(little_endian, 0, 0, little_magic)), little_endian);
    // Little-endian is the answer when the magic is not found: here in a packet of another family,
    // and below in 11 bytes, one too few to hold all of it.
    EXPECT_EQ(detect_vipra_stream_byte_order(testing::packet(little_endian, 1, 0, {1, 2, 3, 4})), little_endian);
    EXPECT_EQ(detect_vipra_stream_byte_order(bytes_t{0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x6E, 0x74}), little_endian);
}

TEST(vipra_header, readers_by_byte_order) {
    const bytes_t bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // The last argument is a byte offset and needs no alignment: the bytes 02 03 at offset 1 give
    // 0x0302 or 0x0203.
    EXPECT_EQ(read_u16(little_endian, bytes, 1), 0x0302);
    EXPECT_EQ(read_u16(big_endian, bytes, 1), 0x0203);
    EXPECT_EQ(read_u32(little_endian, bytes, 4), 0x08070605U);
    EXPECT_EQ(read_u32(big_endian, bytes, 4), 0x05060708U);
    EXPECT_EQ(read_u64(little_endian, bytes, 0), 0x0807060504030201ULL);
    EXPECT_EQ(read_u64(big_endian, bytes, 0), 0x0102030405060708ULL);
    EXPECT_EQ(read_u8(big_endian, bytes, 7), 0x08);
}

}  // namespace
}  // namespace corlith::ds::vipra::encapsulation
