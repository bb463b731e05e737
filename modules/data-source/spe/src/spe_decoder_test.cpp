/*
 * Builds SPE byte streams by hand and checks the records that come out of them. Packets written
 * with put run through a decoding state, where the raw decoder assembles them, the packet
 * processor stores their values in the builder, and an End or Timestamp moves the record to the
 * output slot. decode_all and decode_split empty that slot after each record, while some tests
 * call feed themselves to see where it stops. The state carries a half-built packet or record from
 * one span to the next, so each stream needs its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/spe/spe_packet_processor.h"
#include "data-source/spe/spe_raw_decoder.h"

namespace corlith::ds::spe {
namespace {

using bytes_t = std::vector<std::uint8_t>;

/// Appends `header` and `size` little-endian payload bytes of `payload`.
void put(bytes_t& out, std::initializer_list<std::uint8_t> header, std::uint64_t payload, unsigned size) {
    out.insert(out.end(), header);
    for (unsigned i = 0; i < size; ++i) {
        // Lowest byte first: put(out, {0x52}, 0x0102, 2) appends 52 02 01. A size of 0 writes the
        // header alone, and `size` must not exceed 8, since the shift has to stay below 64 bits.
        out.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
    }
}

// Packets after the last End or Timestamp stay in the builder and are not returned, so a stream
// has to close each record it wants to see.
std::vector<spe_record_t> decode_all(const bytes_t& bytes) {
    spe_decoding_state_t state;
    std::vector<spe_record_t> records;
    decode_spe_span(state, bytes, [&](spe_record_t&& record) { records.push_back(std::move(record)); });
    return records;
}

/// Decodes `bytes` fed as the spans cut at `cuts`.
std::vector<spe_record_t> decode_split(const bytes_t& bytes, const std::vector<std::size_t>& cuts) {
    spe_decoding_state_t state;
    std::vector<spe_record_t> records;
    std::size_t start = 0;
    // There is one span more than there are cuts: with 10 bytes and the cut 4 the spans are bytes
    // 0 to 3 and 4 to 9. The cuts must not decrease, or the unsigned length wraps. Two equal cuts
    // give an empty span, which decode_spe_span passes over.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
        decode_spe_span(state, std::span(bytes).subspan(start, end - start),
                        [&](spe_record_t&& record) { records.push_back(std::move(record)); });
        start = end;
    }
    return records;
}

template <typename Function>
std::pair<codec_error_code_t, std::string> codec_failure(Function&& function) {
    try {
        function();
    } catch (const codec_exception_t& error) {
        return {error.codec_code(), error.what()};
    }
    // This pair matches none of the callers' expectations, so a missing exception fails the test.
    // Exceptions of other types pass through.
    return {static_cast<codec_error_code_t>(-1), "<no codec failure>"};
}

// A record of 3 + 2 + 9 + 9 = 23 bytes that its timestamp closes. It has no counter, context or
// data address, so a test can check that those stay empty.
bytes_t basic_record() {
    bytes_t bytes;
    put(bytes, {0x52}, 0x0102, 2);                  // events, u16
    put(bytes, {0x49}, 0x33, 1);                    // operation type class 1
    put(bytes, {0xB0}, 0xFF00FFFF12345678ULL, 8);  // pc
    put(bytes, {0x71}, 0x1122334455667788ULL, 8);  // timestamp
    return bytes;
}

TEST(SpeDecoder, RecordEndsAtItsTimestamp) {
    bytes_t bytes = basic_record();
    const std::size_t record_end = bytes.size();
    put(bytes, {0x52}, 7, 2);  // the start of the next record
    std::optional<spe_record_t> slot;
    spe_record_builder_t builder(slot);
    spe_raw_decoder_t decoder;
    // 26 bytes are offered but 23 are taken: feed stops after the byte that ended the record, so
    // the slot can be emptied before the next record needs it.
    EXPECT_EQ(decoder.feed(bytes, builder), record_end);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->events, 0x0102U);
    EXPECT_EQ(slot->op_class, 1U);
    EXPECT_EQ(slot->op_subclass, 0x33U);
    EXPECT_EQ(slot->record_fields, spe_record_has_events | spe_record_has_op_type);
    EXPECT_EQ(slot->address_fields, spe_record_has_pc | spe_record_has_timestamp);
    EXPECT_EQ(slot->pc, 0xFF00FFFF12345678ULL);
    EXPECT_EQ(slot->timestamp, 0x1122334455667788ULL);
    EXPECT_EQ(slot->data_address, 0U);
    EXPECT_FALSE(slot->context_id.has_value());
    EXPECT_TRUE(slot->counters.empty());
}

// The timestamp has already closed the record, so the End meets an empty builder. It is consumed,
// which is the 1 that feed returns, but must not touch the slot.
TEST(SpeDecoder, AnEndAfterNothingStoredLeavesTheSlotAlone) {
    bytes_t bytes = basic_record();
    bytes.push_back(0x01);
    std::optional<spe_record_t> slot;
    spe_record_builder_t builder(slot);
    spe_raw_decoder_t decoder;
    const std::size_t first = decoder.feed(bytes, builder);
    ASSERT_TRUE(slot.has_value());
    const spe_record_t taken = *slot;
    // Mark the slot so that an overwrite would show.
    slot->events = 0xDEAD;
    EXPECT_EQ(decoder.feed(std::span(bytes).subspan(first), builder), 1U);
    EXPECT_EQ(slot->events, 0xDEADU);
    EXPECT_EQ(taken.events, 0x0102U);
}

TEST(SpeDecoder, EveryPacketKindLandsInItsField) {
    bytes_t bytes;
    put(bytes, {0x00}, 0, 0);                 // padding
    put(bytes, {0x72}, 0x8000000000000001ULL, 8);  // events u64
    put(bytes, {0x53}, 0xBEEF, 2);            // data source u16
    // Counter 2 comes before counter 0 here, while the expected list is sorted, since the record
    // orders its counters by index.
    put(bytes, {0x9A}, 0x0200, 2);            // counter 2
    put(bytes, {0x98}, 0x0010, 2);            // counter 0
    // The low two bits of the prefix count in eights and are added to the low three bits of the
    // second byte: 3 * 8 + 7 = 31.
    put(bytes, {0x23, 0x9F}, 0x0031, 2);      // counter 31
    put(bytes, {0xB3}, 0x0000123400005678ULL, 8);  // data address
    put(bytes, {0x64}, 0x11, 4);              // context EL1
    put(bytes, {0x4A}, 0x07, 1);              // operation class 2
    put(bytes, {0x01}, 0, 0);                 // end
    const std::vector<spe_record_t> records = decode_all(bytes);
    ASSERT_EQ(records.size(), 1U);
    const spe_record_t& r = records[0];
    EXPECT_EQ(r.events, 0x8000000000000001ULL);
    EXPECT_EQ(r.data_source, 0xBEEFU);
    EXPECT_EQ(r.counters, (spe_counters_t{{0, 0x10}, {2, 0x200}, {31, 0x31}}));
    EXPECT_EQ(r.data_address, 0x0000123400005678ULL);
    EXPECT_EQ(r.address_fields, spe_record_has_data_address);
    EXPECT_EQ(r.record_fields, spe_record_has_events | spe_record_has_data_source | spe_record_has_op_type);
    EXPECT_EQ(r.op_class, 2U);
    EXPECT_EQ(r.context_id, 0x11U);
}

TEST(SpeDecoder, ContextPrefersElTwo) {
    struct context_case_t {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> packets;
        std::optional<std::uint32_t> expected;
    };
    // Header 0x64 has context index 0, EL1, and 0x65 has index 1, EL2. The first two cases show
    // that EL2 wins in either order; in the third the later of two EL1 values replaces the earlier
    // one.
    const context_case_t cases[] = {
        {{{0x65, 2}, {0x64, 1}}, 2U},
        {{{0x64, 1}, {0x65, 2}}, 2U},
        {{{0x64, 1}, {0x64, 3}}, 3U},
        {{{0x64, 1}}, 1U},
        {{}, std::nullopt},
    };
    for (const context_case_t& c : cases) {
        bytes_t bytes;
        for (const auto& [header, value] : c.packets) {
            put(bytes, {header}, value, 4);
        }
        // Events give the record some content, so that the case without context packets still
        // produces one.
        put(bytes, {0x42}, 1, 1);
        put(bytes, {0x01}, 0, 0);
        // The next record starts without a context.
        put(bytes, {0x42}, 1, 1);
        put(bytes, {0x01}, 0, 0);
        const std::vector<spe_record_t> records = decode_all(bytes);
        ASSERT_EQ(records.size(), 2U);
        EXPECT_EQ(records[0].context_id, c.expected);
        EXPECT_FALSE(records[1].context_id.has_value());
    }
}

// Clearing the counters resets only their number and leaves old entries in the array. The second
// record must compare equal to a fresh one all the same, because only held entries count.
TEST(SpeDecoder, ARecordStartsWithoutTheFieldsOfThePreviousOne) {
    bytes_t bytes;
    put(bytes, {0x98}, 5, 2);
    put(bytes, {0x99}, 6, 2);
    put(bytes, {0x23, 0x9F}, 7, 2);
    put(bytes, {0x52}, 9, 2);
    put(bytes, {0xB3}, 0x1000, 8);
    put(bytes, {0x71}, 100, 8);
    put(bytes, {0x9A}, 8, 2);
    put(bytes, {0x01}, 0, 0);
    const std::vector<spe_record_t> records = decode_all(bytes);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].counters, (spe_counters_t{{0, 5}, {1, 6}, {31, 7}}));
    spe_record_t expected;
    expected.counters = spe_counters_t{{2, 8}};
    EXPECT_EQ(records[1], expected);
    EXPECT_EQ(records[1].counters.size(), 1U);
}

// A context marks the record as having content, but no bit in record_fields stands for it; its
// presence shows in the optional alone.
TEST(SpeDecoder, AContextPacketAloneMakesARecord) {
    bytes_t bytes;
    put(bytes, {0x65}, 9, 4);
    put(bytes, {0x01}, 0, 0);
    const std::vector<spe_record_t> records = decode_all(bytes);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].context_id, 9U);
    EXPECT_EQ(records[0].record_fields, 0U);
}

TEST(SpeDecoder, AcceptsSkipsOrRejectsByIndex) {
    // One packet and what must come of it. Without a code the packet decodes, and `accepted` tells
    // a stored value from a skipped packet. With a code decoding must throw, and an empty `detail`
    // means that the message is the category text alone.
    struct index_case_t {
        bytes_t packet;
        bool accepted;  // when not rejected: whether the record holds something
        std::optional<codec_error_code_t> code;
        std::string detail;
    };
    const auto counter = [](std::initializer_list<std::uint8_t> header) {
        bytes_t bytes;
        put(bytes, header, 0x1234, 2);
        return bytes;
    };
    const auto address = [](std::initializer_list<std::uint8_t> header) {
        bytes_t bytes;
        put(bytes, header, 0x1234, 8);
        return bytes;
    };
    const auto reserved = codec_error_code_t::reserved_spe_value;
    // Counter indices follow from prefix and header: 0x9B to 0x9D are 3 to 5 and reserved, 0x20
    // 0x99 is 1, 0x22 0x98 is 2 * 8 + 0 = 16, and 0x21 covers 8 to 15, of which both ends are
    // tried. In the two cases with an invalid sequence one prefix follows another.
    const index_case_t cases[] = {
        {counter({0x99}), true, std::nullopt, ""},
        {counter({0x9E}), true, std::nullopt, ""},
        {counter({0x9B}), false, reserved, "unexpected counter packet"},
        {counter({0x9C}), false, reserved, "unexpected counter packet"},
        {counter({0x9D}), false, reserved, "unexpected counter packet"},
        {counter({0x20, 0x99}), true, std::nullopt, ""},
        {counter({0x22, 0x98}), true, std::nullopt, ""},
        {counter({0x21, 0x98}), false, reserved, "unexpected counter packet"},
        {counter({0x21, 0x9F}), false, reserved, "unexpected counter packet"},
        {counter({0x24, 0x98}), false, std::nullopt, ""},  // other prefixes are skipped
        {address({0xB2}), false, std::nullopt, ""},
        {address({0xB1}), false, std::nullopt, ""},
        {address({0xB4}), false, std::nullopt, ""},
        {address({0xB6}), false, std::nullopt, ""},
        {address({0xB7}), false, std::nullopt, ""},
        {address({0xB5}), false, reserved, "unexpected address packet"},
        {address({0x21, 0xB0}), false, reserved, "unexpected address packet"},
        {address({0x22, 0xB0}), false, std::nullopt, ""},
        {address({0xB8}), false, std::nullopt, ""},
        {address({0x73}), false, std::nullopt, ""},
        {[] { bytes_t b; put(b, {0x63}, 5, 4); return b; }(), false, std::nullopt, ""},
        {[] { bytes_t b; put(b, {0x4B}, 5, 1); return b; }(), false, reserved, "unexpected operation type class"},
        {[] { bytes_t b; put(b, {0x66}, 5, 4); return b; }(), false, reserved, "unexpected context index"},
        {[] { bytes_t b; put(b, {0x67}, 5, 4); return b; }(), false, reserved, "unexpected context index"},
        {{0x20, 0x20}, false, codec_error_code_t::invalid_spe_byte_sequence, ""},
        {{0x3F, 0x21}, false, codec_error_code_t::invalid_spe_byte_sequence, ""},
        {{0x05}, false, std::nullopt, ""},
        {{0x21, 0x05}, false, std::nullopt, ""},
    };
    for (const index_case_t& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        bytes_t bytes = c.packet;
        // The End closes the record, so a stored value shows as one record and a skipped packet as
        // none.
        bytes.push_back(0x01);
        if (c.code.has_value()) {
            const auto [code, text] = codec_failure([&] { (void)decode_all(bytes); });
            EXPECT_EQ(code, *c.code);
            const std::string category = codec_category().message(static_cast<int>(*c.code));
            EXPECT_EQ(text, c.detail.empty() ? category : c.detail + ": " + category);
            continue;
        }
        EXPECT_EQ(decode_all(bytes).size(), c.accepted ? 1U : 0U);
    }
}

TEST(SpeDecoder, ReservedTextsKeepTheirSpelling) {
    bytes_t bytes;
    put(bytes, {0x9B}, 1, 2);
    // Written out in full, because the table above builds its expected text from codec_category()
    // and would follow a change to the wording.
    EXPECT_EQ(codec_failure([&] { (void)decode_all(bytes); }).second,
              "unexpected counter packet: Reserved SPE value was receeived");
}

TEST(SpeDecoder, ARepeatedCounterIndexIsAnInternalError) {
    bytes_t bytes;
    put(bytes, {0x99}, 1, 2);
    // The prefix 0x20 adds 0, so this is counter 1 again in its two-byte form.
    put(bytes, {0x20, 0x99}, 2, 2);
    try {
        (void)decode_all(bytes);
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "inserted");
    }
}

// These packets are made by hand, because the raw decoder has only the header to take the size
// from and so can't deliver one that contradicts it. Header 0x42 goes with one payload byte, an
// address with eight.
TEST(SpePacketProcessor, RejectsPayloadSizesThatDoNotFitTheKind) {
    std::optional<spe_record_t> slot;
    spe_record_builder_t builder(slot);
    spe_packet_t normal;
    normal.header_byte = 0x42;
    normal.payload_size = spe_payload_type_t::u16;
    const auto normal_failure = codec_failure([&] { (void)process_spe_packet(builder, normal); });
    EXPECT_EQ(normal_failure.first, codec_error_code_t::invalid_spe_byte_sequence);
    EXPECT_EQ(normal_failure.second,
              "Unexpected packet size for normal header 0x42\n: u16: Invalid SPE byte sequence was received");

    spe_packet_t extended;
    extended.header_byte = 0x20;
    extended.second_header_byte = 0xB0;
    extended.header_type = spe_header_type_t::extended;
    extended.payload_size = spe_payload_type_t::u32;
    EXPECT_EQ(codec_failure([&] { (void)process_spe_packet(builder, extended); }).second,
              "Unexpected packet size for extended header 0x20\n+0xb0\n: u32: Invalid SPE byte sequence was received");

    spe_packet_t padding;
    padding.payload_size = spe_payload_type_t::u8;
    EXPECT_EQ(codec_failure([&] { (void)process_spe_packet(builder, padding); }).first,
              codec_error_code_t::invalid_spe_byte_sequence);
    EXPECT_FALSE(slot.has_value());
}

// Each round takes 51 bytes and uses both header forms and payloads of 0, 1, 2, 4 and 8 bytes.
// Events, counter 1, pc and timestamp change with `i`, which makes a lost, repeated or swapped
// record visible. The End after the timestamp adds no record, so three rounds give three.
bytes_t mixed_stream() {
    bytes_t bytes;
    for (int i = 0; i < 3; ++i) {
        put(bytes, {0x00}, 0, 0);
        put(bytes, {0x62}, 0x01020304U + static_cast<unsigned>(i), 4);
        put(bytes, {0x43}, 0x7F, 1);
        put(bytes, {0x65}, 0xAABBCCDDU, 4);
        put(bytes, {0x99}, 0x1234 + i, 2);
        put(bytes, {0x22, 0x9F}, 0x4321, 2);
        put(bytes, {0xB0}, 0x8000000012345678ULL + static_cast<unsigned>(i), 8);
        put(bytes, {0x20, 0xB3}, 0x0000FFFF00001111ULL, 8);
        put(bytes, {0x48}, 0x12, 1);
        put(bytes, {0x71}, 1000000ULL * static_cast<unsigned>(i + 1), 8);
        put(bytes, {0x01}, 0, 0);
    }
    return bytes;
}

TEST(SpeDecoder, EverySplitOfAStreamGivesTheSameRecords) {
    const bytes_t bytes = mixed_stream();
    const std::vector<spe_record_t> whole = decode_all(bytes);
    ASSERT_EQ(whole.size(), 3U);
    EXPECT_EQ(whole[2].pc, 0x8000000012345678ULL + 2);
    EXPECT_EQ(whole[1].counters, (spe_counters_t{{1, 0x1235}, {23, 0x4321}}));
    EXPECT_EQ(whole[0].data_address, 0x0000FFFF00001111ULL);
    EXPECT_EQ(whole[0].context_id, 0xAABBCCDDU);
    // Includes 0 and the full length, so the first or the last span may be empty; the inner loop
    // starts at `cut` and so tries an empty middle span too.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        EXPECT_EQ(decode_split(bytes, {cut}), whole) << cut;
        for (std::size_t second = cut; second <= bytes.size(); second += 7) {
            ASSERT_EQ(decode_split(bytes, {cut, second}), whole) << cut << " " << second;
        }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        every_byte.push_back(i);
    }
    EXPECT_EQ(decode_split(bytes, every_byte), whole);
}

TEST(SpeDecoder, APayloadSplitThreeAndFiveGivesTheSameAddress) {
    bytes_t bytes;
    put(bytes, {0xB0}, 0xF1E2D3C4B5A69788ULL, 8);
    put(bytes, {0x01}, 0, 0);
    // The first span holds the header and the payload bytes 88 97 A6; the other five payload bytes
    // and the End follow in the second.
    const std::vector<spe_record_t> records = decode_split(bytes, {4});
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].pc, 0xF1E2D3C4B5A69788ULL);
    spe_decoding_state_t state;
    EXPECT_EQ(state.decoder.feed(std::span(bytes).first(4), state.builder), 4U);
    // An 8-byte payload uses states 9 to 16, one per byte awaited. After three bytes the decoder
    // waits for the fourth: 9 + 3 = 12.
    EXPECT_EQ(state.decoder.current_state(), 12U);
}

}  // namespace
}  // namespace corlith::ds::spe
