/*
 * Pushes one byte stream through the packet decoder twice, once whole and once in pseudo-random
 * chunks, and requires both runs to give the same outcome, error text, packets and decoded count.
 * The first input byte seeds the chunk sizes and the rest is the stream. An assertion failure
 * inside the decoder is an outcome to compare, while a broken rule leaves as std::logic_error,
 * which no handler here catches.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/assertion.h"
#include "data-source/vipra/encapsulation/recording_consumer.h"
#include "fuzz/vipra_packet_fuzz.h"

namespace corlith::fuzz {
namespace {

namespace enc = ds::vipra::encapsulation;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

struct feed_result_t {
    std::vector<enc::recording_consumer_t::packet_t> packets;
    std::size_t decoded = 0;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
};

feed_result_t feed(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    enc::packet_buffer_t buffer;
    // The byte order comes from the whole stream before the first push, so the chunk sizes cannot
    // change it.
    enc::recording_consumer_t consumer(enc::detect_vipra_stream_byte_order(stream));
    consumer.decode = true;
    std::uint32_t random = seed * 2654435761U + 3U;
    const std::size_t total = stream.size();
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Chunks are 0 to 28 bytes, so empty pushes are tried too. Seed 0 starts at state
                // 3 and asks for 13 bytes first.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 29);
            }
            enc::push(buffer, stream.data(), size, consumer);
            // Capacity is checked, not size, so memory reserved on the word of a length field
            // counts too. A 100-byte stream allows 264.
            require(buffer.pending.capacity() <= 2 * total + 64, "buffer beyond the bytes that arrived");
            require(!buffer.stopped, "the consumer never stops");
            stream = stream.subspan(size);
        }
    } catch (const assertion_failure_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::assertion_failure;
    }
    for (const auto& header : consumer.stream_headers) {
        require(header.header.byte_order <= 1 && header.word_1 < 0x1000000, "stream header out of its range");
    }
    for (const auto& huge : consumer.huge_packets) {
        // The header's length counts 32 bytes more than the body: a 100-byte body needs 132.
        require(huge.body.size() + 32 == huge.header.get_data_length(), "huge body of another size");
    }
    result.decoded = consumer.stream_headers.size() + consumer.huge_packets.size() + consumer.counter_names.size() +
                     consumer.counter_samples.size();
    result.packets = std::move(consumer.packets);
    return result;
}

}  // namespace

input_outcome_t process_vipra_packet_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const feed_result_t whole = feed(data.subspan(1), seed, false);
    const feed_result_t chunks = feed(data.subspan(1), seed, true);
    require(whole.outcome == chunks.outcome && whole.error == chunks.error, "the outcome depends on the chunks");
    require(whole.packets == chunks.packets, "packets depend on the chunks");
    require(whole.decoded == chunks.decoded, "decoded packets depend on the chunks");
    return whole.outcome;
}

int fuzz_vipra_packet(const std::uint8_t* data, std::size_t size) {
    (void)process_vipra_packet_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
