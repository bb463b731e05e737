/*
 * Tests the four packet decoders on data that helpers write field by field. A test frames the data
 * as a packet, parses the header from those bytes and calls a decoder on what follows the 8 header
 * bytes, mostly in both byte orders. Expected failures are compared by their full text, so the
 * conditions in the decoders and the strings here have to change together. Some calls pass a
 * header and a size that do not belong together on purpose, to reach one particular check.
 */
#include "data-source/vipra/encapsulation/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/assertion.h"
#include "vipra_testing.h"

namespace corlith::ds::vipra::encapsulation {
namespace {

using testing::bytes_t;
using testing::put_u16;
using testing::put_u32;
using testing::put_u64;

// The optional is dereferenced unchecked, so `packet_bytes` must hold a complete header. The tests
// below pass 0 as the order for little-endian packets.
header_t header_of(const bytes_t& packet_bytes, std::uint8_t order) {
    return parse_header(packet_bytes.data(), packet_bytes.size(), order)->header;
}

// Gives the message of an assertion failure, or a fixed text when the call returns. Exceptions of
// other types are not caught.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "no failure";
}

/// Stream header data: magic, word 1, stream word, offset table, then `tail`.
bytes_t stream_header_data(std::uint8_t order, std::uint32_t word_1, const std::vector<std::uint32_t>& offsets,
                           const bytes_t& tail) {
    // The fixed part is 12 bytes and each offset adds 4, so `tail` starts at 12 + 4 *
    // offsets.size(). Callers use this to work out their offsets. No zero entry is added; a test
    // that wants the table to end early must pass one.
    bytes_t data;
    put_u32(data, order, stream_magic);
    put_u32(data, order, word_1);
    put_u32(data, order, 0xCAFE);
    for (const std::uint32_t offset : offsets) {
        put_u32(data, order, offset);
    }
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// The packet stays empty both when the decoder returns nothing and when it throws; `failure` tells
// the two apart.
struct decoded_stream_header_t {
    std::optional<stream_header_packet_t> packet;
    std::string failure = "no failure";
};

/// Frames the packet in `read_order` (as a consumer would before knowing the
/// stream's order) and decodes it.
decoded_stream_header_t decode_stream_header(const bytes_t& data, std::uint8_t write_order,
                                             std::uint8_t read_order) {
    const bytes_t bytes = testing::packet(write_order, 0, 0, data);
    decoded_stream_header_t result;
    // Parsing the header is inside the guarded call too, so a failure there is also reported as
    // text.
    result.failure = failure_of([&] {
        const header_t header = header_of(bytes, read_order);
        // The packet is built without a sequence number, so its data starts right after the two
        // header words.
        result.packet = decode_vipra_stream_header_packet(header, bytes.data() + 8, bytes.size() - 8);
    });
    return result;
}

TEST(vipra_stream_header, the_first_data_byte_fixes_the_byte_order) {
    // Texts at positions 0, 1, 2 and 4, words 3, 5 and 6; entry 7 (0) ends
    // the table.
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        bytes_t tail{'g', 'p', 'u', 0, 'd', 'r', 'v', 0};
        put_u32(tail, order, 0x12345678);
        // The table has eight entries, so the tail starts at 12 + 32 = 44.
        const std::uint32_t base = 12 + 8 * 4;
        // Offsets may point into the middle of another text: base + 1 gives "pu" and base + 2
        // gives "u" out of "gpu". Three entries share the word at base + 8.
        const bytes_t data = stream_header_data(order, 0x00FFFFFF,
                                                {base, base + 4, base + 1, base + 8, base + 2, base + 8, base + 8, 0},
                                                tail);
        EXPECT_EQ(data[0], order == big_endian ? 0x76 : 0x72);
        for (const std::uint8_t read_order : {little_endian, big_endian}) {
            SCOPED_TRACE(int(read_order));
            // The data is 44 + 12 = 56 bytes long. Read in the wrong order, that length is
            // 0x38000000, which has bit 24 clear, so the misread header has no sequence number
            // either and can be swapped back.
            const decoded_stream_header_t decoded = decode_stream_header(data, order, read_order);
            ASSERT_EQ(decoded.failure, "no failure");
            ASSERT_TRUE(decoded.packet.has_value());
            const stream_header_packet_t& p = *decoded.packet;
            // Whatever order the header was parsed in, the result carries the order of the data,
            // and its length is the true one.
            EXPECT_EQ(p.header.byte_order, order);
            EXPECT_EQ(p.header.get_data_length(), data.size());
            EXPECT_EQ(p.word_1, 0x00FFFFFFU);
            EXPECT_EQ(p.stream_word, 0xCAFEU);
            EXPECT_EQ(p.text_0, "gpu");
            EXPECT_EQ(p.text_1, "drv");
            EXPECT_EQ(p.text_2, "pu");
            EXPECT_EQ(p.word_3, 0x12345678U);
            EXPECT_EQ(p.text_4, "u");
            EXPECT_EQ(p.word_5, 0x12345678U);
            EXPECT_EQ(p.word_6, 0x12345678U);
        }
    }
}

TEST(vipra_stream_header, sizes_words_and_offsets) {
    // Exactly 12 bytes: no texts, the defaults.
    const auto minimal = decode_stream_header(stream_header_data(little_endian, 0, {}, {}), little_endian, little_endian);
    ASSERT_TRUE(minimal.packet.has_value());
    // The texts are optional, so a missing text can be told from an empty one.
    EXPECT_FALSE(minimal.packet->text_0 || minimal.packet->text_1 || minimal.packet->text_2 || minimal.packet->text_4);
    EXPECT_EQ(minimal.packet->word_3, 0U);
    EXPECT_EQ(minimal.packet->word_5, 0x400000U);
    EXPECT_EQ(minimal.packet->word_6, 0x400000U);

    bytes_t eleven = stream_header_data(little_endian, 0, {}, {});
    // One byte below the minimum of 12. The length in the header is 11 as well, so it is the
    // minimum that fails and not the check against the bytes passed.
    eleven.pop_back();
    EXPECT_EQ(decode_stream_header(eleven, little_endian, little_endian).failure, "Invalid Vantor encapsulated data");
    // 0x01000000 is the first value of word 1 that is refused; the test above accepts 0x00FFFFFF.
    EXPECT_EQ(decode_stream_header(stream_header_data(big_endian, 0x01000000, {}, {}), big_endian, big_endian).failure,
              "Invalid Vantor encapsulated data");
    bytes_t wrong_magic = stream_header_data(little_endian, 0, {}, {});
    // The first byte still says little-endian, so it is the comparison of the whole magic that
    // fails.
    wrong_magic[1] = 0;
    EXPECT_EQ(decode_stream_header(wrong_magic, little_endian, little_endian).failure,
              "Invalid Vantor encapsulated data");

    // An offset equal to the data size is an empty text; one more fails.
    const auto at_end = decode_stream_header(stream_header_data(little_endian, 0, {16}, {}), little_endian, little_endian);
    // One table entry makes the data 12 + 4 = 16 bytes, so offset 16 is the end and 17 is past it.
    ASSERT_TRUE(at_end.packet.has_value());
    EXPECT_EQ(at_end.packet->text_0, "");
    EXPECT_EQ(decode_stream_header(stream_header_data(little_endian, 0, {17}, {}), little_endian, little_endian).failure,
              "offset <= base_data_sv.size()");

    // A text without a zero byte runs to the end of the data.
    const auto open_text =
        decode_stream_header(stream_header_data(little_endian, 0, {20, 0}, {'a', 'b', 'c'}), little_endian, little_endian);
    // The table takes bytes 12 to 19, so the text starts at 20 and runs to the end at 23. The zero
    // entry keeps the letters from being read as offsets.
    EXPECT_EQ(open_text.packet->text_0, "abc");

    // Nine entries: the eighth and ninth are read and ignored.
    const std::uint32_t base = 12 + 9 * 4;
    bytes_t words;
    put_u32(words, little_endian, 33);
    // The tail starts at 48 and the data ends at 52. As no zero entry ends the table, the word 33
    // is itself read as a tenth entry. It passes because 33 is within the data, and its position
    // is ignored.
    const auto nine = decode_stream_header(
        stream_header_data(little_endian, 0, {base, base, base, base, base, base, base, base, base}, words),
        little_endian, little_endian);
    ASSERT_TRUE(nine.packet.has_value());
    EXPECT_EQ(nine.packet->word_6, 33U);

    // A word offset 2 bytes before the end keeps the default; nothing is read past the data.
    const auto short_word = decode_stream_header(
        stream_header_data(little_endian, 0, {1, 1, 1, 40, 1, 40, 40}, {0, 0}), little_endian, little_endian);
    // Seven entries end at 40 and two more bytes follow, so the data has 42 bytes and a word at 40
    // does not fit. The texts at offset 1 just read from the magic on; they only have to be valid
    // offsets.
    ASSERT_TRUE(short_word.packet.has_value());
    EXPECT_EQ(short_word.packet->word_3, 0U);
    EXPECT_EQ(short_word.packet->word_5, 0x400000U);
}

TEST(vipra_stream_header, wrong_headers_and_short_data_are_internal_errors) {
    const bytes_t data = stream_header_data(little_endian, 0, {}, {});
    // The data is a good stream header, but family 3 in the packet header makes the decoder refuse
    // it before it reads any data.
    const bytes_t counter_packet = testing::packet(little_endian, 3, 0, data);
    EXPECT_EQ(failure_of([&] {
                  (void)decode_vipra_stream_header_packet(header_of(counter_packet, 0), data.data(), data.size());
              }),
              "original_header.get_packet_family() == packet_family_t::control && "
              "original_header.get_packet_id() == packet_id_t(0)");
    const bytes_t whole = testing::packet(little_endian, 0, 0, data);
    EXPECT_EQ(failure_of([&] {
                  (void)decode_vipra_stream_header_packet(header_of(whole, 0), data.data(), data.size() - 1);
              }),
              "data_length <= data.size()");
    // The data length leaves out the number and is still 12, so the size checks pass and the call
    // gets as far as the sequence number check.
    const bytes_t sequenced = testing::packet(little_endian, 0, 0, data, 1);
    EXPECT_EQ(failure_of([&] {
                  (void)decode_vipra_stream_header_packet(header_of(sequenced, 0), data.data(), data.size());
              }),
              "!header.is_sequence_numbered()");
    // With a zero length word the decoder returns before it looks at the data, so a size of 0 is
    // enough.
    header_t empty = header_of(whole, 0);
    empty.length = 0;
    EXPECT_FALSE(decode_vipra_stream_header_packet(empty, data.data(), 0).has_value());
}

TEST(vipra_huge_packet, reads_the_record_and_the_body) {
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        bytes_t data;
        // Each field gets a value of its own, so a wrong offset or a swapped half shows up.
        put_u64(data, order, 0x1122334455667788ULL);
        put_u32(data, order, 0xAAAABBBB);
        // Only the low byte, 0xCC, is expected back.
        put_u32(data, order, 0x123456CC);
        put_u32(data, order, 4);
        put_u32(data, order, 5);
        put_u32(data, order, 6);
        put_u32(data, order, 7);
        data.insert(data.end(), {9, 8, 7});
        const bytes_t bytes = testing::packet(order, 2, 0, data);
        const auto huge = decode_vipra_huge_packet(header_of(bytes, order), bytes.data() + 8, data.size());
        ASSERT_TRUE(huge.has_value());
        EXPECT_EQ(huge->word_a, 0x1122334455667788ULL);
        EXPECT_EQ(huge->word_b_low, 0xBBBB);
        EXPECT_EQ(huge->word_b_high, 0xAAAA);
        EXPECT_EQ(huge->word_c_low, 0xCC);
        EXPECT_EQ(huge->word_d, 4U);
        EXPECT_EQ(huge->word_e, 5U);
        EXPECT_EQ(huge->word_f, 6U);
        EXPECT_EQ(huge->word_g, 7U);
        EXPECT_EQ(huge->body, (bytes_t{9, 8, 7}));
    }
    // 32 bytes is the smallest record that decodes, and it leaves an empty body.
    const bytes_t exact = testing::packet(little_endian, 2, 0, bytes_t(32, 1));
    const auto empty_body = decode_vipra_huge_packet(header_of(exact, 0), exact.data() + 8, 32);
    ASSERT_TRUE(empty_body.has_value());
    EXPECT_TRUE(empty_body->body.empty());
    // Header and passed size agree on 31, so the minimum fails here. The next check passes 31
    // bytes for a header that says 32, and the size comparison fails first.
    const bytes_t short_one = testing::packet(little_endian, 2, 0, bytes_t(31, 1));
    EXPECT_EQ(failure_of([&] { (void)decode_vipra_huge_packet(header_of(short_one, 0), short_one.data() + 8, 31); }),
              "Invalid Vantor encapsulated data");
    EXPECT_EQ(failure_of([&] { (void)decode_vipra_huge_packet(header_of(exact, 0), exact.data() + 8, 31); }),
              "data_length <= data.size()");
    // Packet id 1 is class 0 and type 1, so only the last part of the condition is false.
    const bytes_t other_type = testing::packet(little_endian, 2, 1, bytes_t(32, 1));
    EXPECT_EQ(failure_of([&] { (void)decode_vipra_huge_packet(header_of(other_type, 0), other_type.data() + 8, 32); }),
              "header.get_packet_family() == packet_family_t::huge && header.get_packet_class() == "
              "packet_class_t(0) && header.get_packet_type() == packet_type_t(0)");
    header_t empty = header_of(exact, 0);
    empty.length = 0;
    EXPECT_FALSE(decode_vipra_huge_packet(empty, exact.data(), 0).has_value());
}

// The stored length counts the terminating zero, so "abc" is written with length 4.
bytes_t name_record(std::uint8_t order, std::uint16_t id, const std::string& name, bool terminated = true) {
    bytes_t out;
    put_u16(out, order, id);
    put_u32(out, order, static_cast<std::uint32_t>(name.size() + (terminated ? 1 : 0)));
    out.insert(out.end(), name.begin(), name.end());
    if (terminated) {
        out.push_back(0);
    }
    return out;
}

TEST(vipra_counter_names, the_last_name_of_an_id_wins) {
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        bytes_t data = name_record(order, 5, "abc");
        const bytes_t x = name_record(order, 7, "x");
        // Id 5 appears a second time, and its name has to replace "abc".
        const bytes_t d = name_record(order, 5, "d");
        data.insert(data.end(), x.begin(), x.end());
        data.insert(data.end(), d.begin(), d.end());
        // A length of 0 means that not even a terminating byte follows. It still makes an entry,
        // with an empty name.
        bytes_t empty_name;
        put_u16(empty_name, order, 9);
        put_u32(empty_name, order, 0);
        data.insert(data.end(), empty_name.begin(), empty_name.end());
        data.insert(data.end(), {1, 2, 3, 4, 5});  // too short for a record
        const bytes_t bytes = testing::packet(order, 0, 2, data);
        const auto table = decode_vipra_control_packet_id2(header_of(bytes, order), bytes.data() + 8, data.size());
        // Four records with three different ids. The 5 bytes at the end add nothing.
        ASSERT_EQ(table.names.size(), 3U);
        EXPECT_EQ(table.names.at(5), "d");
        EXPECT_EQ(table.names.at(7), "x");
        EXPECT_EQ(table.names.at(9), "");
    }
}

TEST(vipra_counter_names, a_name_past_the_data_fails) {
    bytes_t data = name_record(little_endian, 1, "ok");
    bytes_t bad;
    put_u16(bad, little_endian, 2);
    // The record claims 10 name bytes and only 2 follow. The good record in front does not help,
    // the whole call fails.
    put_u32(bad, little_endian, 10);
    bad.insert(bad.end(), {'a', 'b'});
    data.insert(data.end(), bad.begin(), bad.end());
    const bytes_t bytes = testing::packet(little_endian, 0, 2, data);
    EXPECT_EQ(failure_of([&] {
                  (void)decode_vipra_control_packet_id2(header_of(bytes, 0), bytes.data() + 8, data.size());
              }),
              "n <= s.size()");
    // The same data under packet id 3: the id is checked before any record, so the text is that of
    // the header condition.
    const bytes_t wrong = testing::packet(little_endian, 0, 3, data);
    EXPECT_EQ(failure_of([&] {
                  (void)decode_vipra_control_packet_id2(header_of(wrong, 0), wrong.data() + 8, data.size());
              }),
              "header.get_packet_family() == packet_family_t::control && header.get_packet_id() == packet_id_t(2)");
}

TEST(vipra_hw_counters, timestamp_and_last_value_per_counter) {
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        bytes_t data;
        put_u64(data, order, 0x0102030405060708ULL);
        // Counter 12 comes twice and keeps the later value 9. The largest 32-bit value checks that
        // nothing is cut off or taken as negative.
        for (const auto& [id, value] : {std::pair<std::uint16_t, std::uint32_t>{12, 3}, {4, 0xFFFFFFFF}, {12, 9}}) {
            put_u16(data, order, id);
            put_u32(data, order, value);
        }
        // One byte short of a record, so it is ignored.
        data.insert(data.end(), {1, 2, 3, 4, 5});
        const bytes_t bytes = testing::packet(order, 3, 0, data);
        const auto counters = decode_vipra_hw_counter_packet(header_of(bytes, order), bytes.data() + 8, data.size());
        ASSERT_TRUE(counters.has_value());
        EXPECT_EQ(counters->timestamp, 0x0102030405060708ULL);
        ASSERT_EQ(counters->values.size(), 2U);
        EXPECT_EQ(counters->values.at(12), 9U);
        EXPECT_EQ(counters->values.at(4), 0xFFFFFFFFU);
    }
    // The timestamp alone is a complete sample without values.
    const bytes_t eight = testing::packet(little_endian, 3, 0, bytes_t(8, 1));
    const auto only_time = decode_vipra_hw_counter_packet(header_of(eight, 0), eight.data() + 8, 8);
    ASSERT_TRUE(only_time.has_value());
    EXPECT_TRUE(only_time->values.empty());
    // Seven bytes cannot hold the timestamp, which is a failure, while no data at all, tested
    // next, simply gives nothing.
    const bytes_t seven = testing::packet(little_endian, 3, 0, bytes_t(7, 1));
    EXPECT_EQ(failure_of([&] { (void)decode_vipra_hw_counter_packet(header_of(seven, 0), seven.data() + 8, 7); }),
              "Invalid Vantor encapsulated data");
    const bytes_t none = testing::packet(little_endian, 3, 0, {});
    EXPECT_FALSE(decode_vipra_hw_counter_packet(header_of(none, 0), none.data() + 8, 0).has_value());
    // Packet id 8 is class 1 and type 0, so here it is the class that the decoder refuses.
    const bytes_t other = testing::packet(little_endian, 3, 8, bytes_t(8, 1));
    EXPECT_EQ(failure_of([&] { (void)decode_vipra_hw_counter_packet(header_of(other, 0), other.data() + 8, 8); }),
              "header.get_packet_family() == packet_family_t::hw_counter && header.get_packet_class() == "
              "packet_class_t(0) && header.get_packet_type() == packet_type_t(0)");
}

}  // namespace
}  // namespace corlith::ds::vipra::encapsulation
