/*
 * Feeds packet streams to the buffer in chunks of different sizes and checks which packets reach a
 * recording consumer and how many bytes stay pending. The main rule tested is that the way a
 * stream is cut into chunks does not change the packets. Other tests cover stopping, failures in a
 * header, the cost of a large packet in small chunks, and the compaction step by itself. The last
 * part builds a stream whose packets can also be decoded and compares both byte orders.
 */
#include "data-source/vipra/encapsulation/packet_buffer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/assertion.h"
#include "vipra_testing.h"

namespace corlith::ds::vipra::encapsulation {
namespace {

using testing::bytes_t;
using testing::packet;
using testing::recording_consumer_t;

bytes_t concat(const std::vector<bytes_t>& parts) {
    bytes_t out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Seven packets that cover the framing cases: with and without a sequence number, with and without
// data, and one of the huge family. `order` affects only what `packet` writes around the data; the
// data bytes are the same for both orders, so this stream suits framing tests and not decoding.
bytes_t mixed_stream(std::uint8_t order) {
    return concat({packet(order, 0, 0, {0x72, 0x74, 0x6E, 0x76, 0, 0, 0, 0, 9, 0, 0, 0}),
                   packet(order, 1, 0, {1, 2, 3}, 77), packet(order, 3, 0, bytes_t(14, 5)),
                   packet(order, 1, 0, {}), packet(order, 2, 0, bytes_t(40, 7)), packet(order, 0, 2, {}, 8),
                   packet(order, 1, 1, bytes_t(300, 0xEE))});
}

TEST(vipra_packet_buffer, one_byte_per_chunk_gives_the_packets_of_one_chunk) {
    for (const std::uint8_t order : {little_endian, big_endian}) {
        SCOPED_TRACE(int(order));
        const bytes_t stream = mixed_stream(order);
        packet_buffer_t whole_buffer;
        recording_consumer_t whole(order);
        // The whole stream in one push is the reference for the bytewise run below.
        push(whole_buffer, stream.data(), stream.size(), whole);
        ASSERT_EQ(whole.packets.size(), 7U);
        EXPECT_TRUE(whole_buffer.pending.empty());
        EXPECT_EQ(whole.packets[1].header.sequence_number, 77U);
        EXPECT_EQ(whole.packets[1].data, (bytes_t{1, 2, 3}));
        EXPECT_EQ(whole.packets[4].data, bytes_t(40, 7));
        EXPECT_TRUE(whole.packets[3].data.empty());

        packet_buffer_t buffer;
        recording_consumer_t bytewise(order);
        for (const std::uint8_t byte : stream) {
            // The address is that of a loop variable that changes with each round, so this also
            // shows that the buffer copies the bytes it keeps.
            push(buffer, &byte, 1, bytewise);
        }
        EXPECT_EQ(bytewise.packets, whole.packets);
        EXPECT_TRUE(buffer.pending.empty());
    }
}

TEST(vipra_packet_buffer, incomplete_headers_and_data_wait) {
    const bytes_t empty_packet = packet(little_endian, 1, 0, {});
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    // A packet without data is just its 8 header bytes. With 7 of them there is no header yet, and
    // the eighth completes header and packet at once.
    push(buffer, empty_packet.data(), 7, consumer);
    EXPECT_TRUE(consumer.packets.empty());
    EXPECT_EQ(buffer.pending.size(), 7U);
    push(buffer, empty_packet.data() + 7, 1, consumer);
    ASSERT_EQ(consumer.packets.size(), 1U);
    EXPECT_TRUE(consumer.packets[0].data.empty());
    EXPECT_TRUE(buffer.pending.empty());

    // A sequence-numbered header waits for its 12 bytes, and then its data.
    const bytes_t sequenced = packet(little_endian, 1, 0, {4, 5}, 3);
    // This packet has 14 bytes: 8 for the two words, 4 for the sequence number and 2 of data. The
    // pushes stop at 8, where the number is missing, at 13, where one data byte is missing, and at
    // 14.
    push(buffer, sequenced.data(), 8, consumer);
    EXPECT_EQ(consumer.packets.size(), 1U);
    push(buffer, sequenced.data() + 8, 5, consumer);
    EXPECT_EQ(consumer.packets.size(), 1U);
    EXPECT_EQ(buffer.pending.size(), 13U);
    push(buffer, sequenced.data() + 13, 1, consumer);
    ASSERT_EQ(consumer.packets.size(), 2U);
    EXPECT_EQ(consumer.packets[1].data, (bytes_t{4, 5}));
    EXPECT_TRUE(buffer.pending.empty());
}

TEST(vipra_packet_buffer, a_huge_length_word_with_bit_24_is_a_length) {
    bytes_t huge;
    testing::put_u32(huge, little_endian, testing::identifier(2, 0));
    testing::put_u32(huge, little_endian, 0x01000010);
    // If bit 24 were taken as the sequence flag, the data length would be 16 - 4 = 12 and a packet
    // would come out of the first push. As a plain length it is 16777232 bytes, so nothing may
    // come out until the last byte is there.
    huge.resize(huge.size() + 0x01000010, 1);
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    push(buffer, huge.data(), huge.size() - 1, consumer);
    EXPECT_TRUE(consumer.packets.empty());
    push(buffer, huge.data() + huge.size() - 1, 1, consumer);
    ASSERT_EQ(consumer.packets.size(), 1U);
    EXPECT_EQ(consumer.packets[0].data.size(), 0x01000010U);
    EXPECT_EQ(consumer.packets[0].header.sequence_number, 0U);
}

TEST(vipra_packet_buffer, a_true_answer_drops_the_rest_and_every_later_chunk) {
    const bytes_t stream = mixed_stream(little_endian);
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    consumer.stop_after = 2;
    // The stream is cut 3 bytes short, so without the stop an unfinished last packet would be left
    // in `pending`. The stop has to drop it.
    push(buffer, stream.data(), stream.size() - 3, consumer);
    EXPECT_EQ(consumer.packets.size(), 2U);
    EXPECT_TRUE(buffer.stopped);
    EXPECT_TRUE(buffer.pending.empty());
    // These bytes hold complete packets, but a stopped buffer ignores them.
    push(buffer, stream.data(), stream.size(), consumer);
    EXPECT_EQ(consumer.packets.size(), 2U);

    // Stopping while bytes were pending empties them as well.
    packet_buffer_t pending_buffer;
    recording_consumer_t first_only;
    first_only.stop_after = 1;
    // Five bytes are less than a header, so they go into `pending`, and the next push works on the
    // joined copy there instead of on the caller's chunk.
    push(pending_buffer, stream.data(), 5, first_only);
    push(pending_buffer, stream.data() + 5, stream.size() - 5, first_only);
    EXPECT_EQ(first_only.packets.size(), 1U);
    EXPECT_TRUE(pending_buffer.pending.empty());
}

TEST(vipra_packet_buffer, header_failures_pass_to_the_caller_after_earlier_packets) {
    bytes_t stream = packet(little_endian, 1, 0, {1});
    testing::put_u32(stream, little_endian, testing::identifier(1, 0));
    // Bit 24 announces a sequence number, but the low 24 bits say 3, less than the 4 bytes the
    // number takes. Parsing this header throws.
    testing::put_u32(stream, little_endian, 0x01000003);
    testing::put_u32(stream, little_endian, 0);
    packet_buffer_t buffer;
    recording_consumer_t consumer;
    try {
        push(buffer, stream.data(), stream.size(), consumer);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "(length & length_mask) >= seqno_size_bytes");
    }
    // The good packet in front was delivered before the bad header was reached, so the consumer
    // keeps it even though the push threw.
    EXPECT_EQ(consumer.packets.size(), 1U);
}

TEST(vipra_packet_buffer, a_large_packet_in_small_chunks_costs_linear_time_and_bounded_memory) {
    // 64 MiB of data pushed in 4 KiB chunks; quadratic copying would move
    // some 512 GiB, 8192 times what one push of the whole packet copies.
    const std::size_t data_size = std::size_t{64} << 20;
    bytes_t header;
    testing::put_u32(header, little_endian, testing::identifier(2, 0));
    // The huge family uses all 32 bits as the length, and no sequence number comes into it.
    testing::put_u32(header, little_endian, static_cast<std::uint32_t>(data_size));
    const bytes_t chunk(4096, 0x5A);

    // The measure, taken on this machine now: the same packet in one push.
    bytes_t whole_packet = header;
    whole_packet.resize(header.size() + data_size, 0x5A);
    packet_buffer_t whole_buffer;
    recording_consumer_t whole_consumer;
    const auto whole_start = std::chrono::steady_clock::now();
    push(whole_buffer, whole_packet.data(), whole_packet.size(), whole_consumer);
    const auto whole_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - whole_start).count();
    ASSERT_EQ(whole_consumer.packets.size(), 1U);
    // Frees the first copy of the packet, and the next line the recorded one, before the second
    // run needs its own memory.
    whole_packet = bytes_t();
    whole_consumer.packets.clear();

    packet_buffer_t buffer;
    recording_consumer_t consumer;
    const auto start = std::chrono::steady_clock::now();
    // The header goes first and alone, so `pending` is not empty when the data arrives and each
    // chunk takes the appending path.
    push(buffer, header.data(), header.size(), consumer);
    // 64 MiB is a multiple of 4096, so the last of the 16384 chunks ends exactly at the end of the
    // packet.
    for (std::size_t sent = 0; sent < data_size; sent += chunk.size()) {
        push(buffer, chunk.data(), chunk.size(), consumer);
        // Allows for growth by doubling, where the capacity stays below twice the bytes held.
        ASSERT_LE(buffer.pending.capacity(), 2 * (data_size + header.size()));
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(consumer.packets.size(), 1U);
    EXPECT_EQ(consumer.packets[0].data.size(), data_size);
    EXPECT_TRUE(buffer.pending.empty());
    // Linear: a few times the one push's cost for the per-chunk calls;
    // quadratic copying would be thousands of times it.
    EXPECT_LT(seconds, 200 * whole_seconds) << seconds << " s against " << whole_seconds << " s in one push";

    // A 0xFFFFFFF0 length followed by a few bytes reserves nothing.
    packet_buffer_t announced;
    bytes_t big;
    testing::put_u32(big, little_endian, testing::identifier(2, 0));
    testing::put_u32(big, little_endian, 0xFFFFFFF0);
    // 8 header bytes and 56 bytes of data, far less than announced, so the packet stays
    // unfinished.
    big.resize(64, 1);
    push(announced, big.data(), big.size(), consumer);
    EXPECT_EQ(announced.pending.size(), 64U);
    // Memory has to follow the bytes received and not the length a header claims.
    EXPECT_LT(announced.pending.capacity(), 4096U);
}

TEST(vipra_packet_buffer, compacting_keeps_a_suffix_of_the_pending_bytes) {
    packet_buffer_t buffer;
    buffer.pending = {1, 2, 3, 4, 5};
    // The span points into `pending` itself, as the tail does after a push that had bytes pending.
    // The kept bytes move to the front.
    packet_buffer_compact(buffer, std::span(buffer.pending).subspan(3), true);
    EXPECT_EQ(buffer.pending, (bytes_t{4, 5}));
    // Six bytes cannot be a suffix of the two that are left, so the size check fails before
    // anything is moved.
    const bytes_t longer(6, 0);
    try {
        packet_buffer_compact(buffer, longer, true);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "bytes.size() <= buffer.size()");
    }
}

}  // namespace
}  // namespace corlith::ds::vipra::encapsulation

namespace corlith::ds::vipra::encapsulation {
namespace {

/// A stream header, counter names, a sample, a huge and a timeline packet.
bytes_t decodable_stream(std::uint8_t order) {
    // Exactly the 12 bytes a stream header needs, with no offset table.
    bytes_t header_data;
    testing::put_u32(header_data, order, stream_magic);
    testing::put_u32(header_data, order, 1);
    testing::put_u32(header_data, order, 0xBEEF);
    bytes_t names;
    testing::put_u16(names, order, 5);
    // The length 4 is three letters and the zero byte.
    testing::put_u32(names, order, 4);
    names.insert(names.end(), {'c', 'y', 'c', 0});
    bytes_t sample;
    testing::put_u64(sample, order, 1000);
    testing::put_u16(sample, order, 5);
    testing::put_u32(sample, order, 77);
    bytes_t huge;
    testing::put_u64(huge, order, 1);
    // With the 8 bytes above, six words make up the 32-byte record. Their values are their
    // indexes, so the last one, `word_g`, is 5.
    for (int i = 0; i < 6; ++i) {
        testing::put_u32(huge, order, static_cast<std::uint32_t>(i));
    }
    // Three bytes beyond the record, which come back as the body.
    huge.insert(huge.end(), {1, 2, 3});
    return concat({packet(order, 0, 0, header_data), packet(order, 0, 2, names, 1), packet(order, 3, 0, sample),
                   packet(order, 2, 0, huge), packet(order, 1, 0, {9, 9, 9}, 2)});
}

TEST(vipra_packet_buffer, a_big_endian_stream_is_framed_from_its_first_packet) {
    std::vector<recording_consumer_t> results;
    for (const std::uint8_t order : {little_endian, big_endian}) {
        const bytes_t stream = decodable_stream(order);
        EXPECT_EQ(detect_vipra_stream_byte_order(stream), order);
        // The order is taken from the stream before anything is pushed, so even the first header
        // is read the right way.
        recording_consumer_t consumer(detect_vipra_stream_byte_order(stream));
        // Makes the consumer fill the decoded lists that are checked below, besides recording the
        // raw packets.
        consumer.decode = true;
        packet_buffer_t buffer;
        for (const std::uint8_t byte : stream) {
            push(buffer, &byte, 1, consumer);
        }
        EXPECT_TRUE(buffer.pending.empty());
        ASSERT_EQ(consumer.packets.size(), 5U) << int(order);
        ASSERT_EQ(consumer.stream_headers.size(), 1U);
        EXPECT_EQ(consumer.stream_headers[0].header.byte_order, order);
        EXPECT_EQ(consumer.stream_headers[0].stream_word, 0xBEEFU);
        ASSERT_EQ(consumer.counter_names.size(), 1U);
        EXPECT_EQ(consumer.counter_names[0].names.at(5), "cyc");
        ASSERT_EQ(consumer.counter_samples.size(), 1U);
        EXPECT_EQ(consumer.counter_samples[0].timestamp, 1000U);
        EXPECT_EQ(consumer.counter_samples[0].values.at(5), 77U);
        ASSERT_EQ(consumer.huge_packets.size(), 1U);
        EXPECT_EQ(consumer.huge_packets[0].word_g, 5U);
        EXPECT_EQ(consumer.huge_packets[0].body, (bytes_t{1, 2, 3}));
        // The little-endian run comes first, so results[0] is little-endian and results[1]
        // big-endian below.
        results.push_back(std::move(consumer));
    }
    // Packet for packet the same, apart from the order they were read in.
    for (std::size_t i = 0; i < results[0].packets.size(); ++i) {
        header_t big = results[1].packets[i].header;
        EXPECT_EQ(big.byte_order, big_endian);
        // Comparing headers includes `byte_order`, so it is made equal first, and what remains
        // must match.
        big.byte_order = little_endian;
        EXPECT_EQ(big, results[0].packets[i].header) << i;
        // Only the sizes are compared, because the integers inside the data are written in
        // different orders.
        EXPECT_EQ(results[1].packets[i].data.size(), results[0].packets[i].data.size()) << i;
    }
}

}  // namespace
}  // namespace corlith::ds::vipra::encapsulation
