/*
 * Cuts a byte stream that arrives in chunks of any size into whole packets and hands them to a
 * consumer. `push` joins a chunk to the bytes left over before, delivers each complete packet and
 * keeps the unfinished tail for the next call. While nothing is pending, packets are read straight
 * from the caller's chunk, and only a tail is copied.
 */
#include "data-source/vipra/encapsulation/packet_buffer.h"

#include <cstring>

#include "core/assertion.h"

namespace corlith::ds::vipra::encapsulation {

std::span<const std::uint8_t> byte_buffer_append(packet_buffer_t& buffer, const std::uint8_t* bytes,
                                                 std::size_t size) {
    if (buffer.pending.empty()) {
        return {bytes, size};
    }
    // vector::insert grows the capacity geometrically, so a large packet
    // arriving in small chunks is collected in linear time.
    buffer.pending.insert(buffer.pending.end(), bytes, bytes + size);
    return buffer.pending;
}

std::span<const std::uint8_t> packet_buffer_next_packet(packet_buffer_t& buffer, std::span<const std::uint8_t> bytes,
                                                        vipra_packet_consumer_t& consumer) {
    while (!bytes.empty()) {
        // The order is asked for again before each packet, so a consumer can change it while it
        // handles one.
        const std::optional<parsed_header_t> parsed = parse_header(bytes.data(), bytes.size(), consumer.get_byte_order());
        if (!parsed) {
            return bytes;
        }
        const std::size_t data_length = parsed->header.get_data_length();
        if (parsed->following.size() < data_length) {
            return bytes;
        }
        // The data pointer leads into the caller's chunk or into `pending`, so the consumer must
        // not push to this buffer from here.
        const bool stop = consumer.consume_packet(parsed->header, parsed->following.data(), data_length);
        buffer.stopped = buffer.stopped || stop;
        const std::span<const std::uint8_t> rest = parsed->following.subspan(data_length);
        if (rest.empty() || buffer.stopped) {
            return {};
        }
        bytes = rest;
    }
    return {};
}

void packet_buffer_compact(packet_buffer_t& packet_buffer, std::span<const std::uint8_t> bytes, bool was_pending) {
    std::vector<std::uint8_t>& buffer = packet_buffer.pending;
    if (was_pending) {
        CORLITH_CHECK(bytes.size() <= buffer.size());
        // The tail is a suffix of `pending`, so equal sizes mean that nothing was consumed and
        // nothing has to move.
        if (bytes.size() == buffer.size()) {
            return;
        }
        if (!bytes.empty()) {
            // Source and target can overlap, which rules out memcpy.
            std::memmove(buffer.data(), bytes.data(), bytes.size());
        }
        buffer.resize(bytes.size());
        return;
    }
    buffer.assign(bytes.begin(), bytes.end());
}

void push(packet_buffer_t& buffer, const std::uint8_t* bytes, std::size_t size, vipra_packet_consumer_t& consumer) {
    if (buffer.stopped) {
        return;
    }
    const bool was_pending = !buffer.pending.empty();
    const std::span<const std::uint8_t> work = byte_buffer_append(buffer, bytes, size);
    const std::span<const std::uint8_t> tail = packet_buffer_next_packet(buffer, work, consumer);
    packet_buffer_compact(buffer, tail, was_pending);
}

}  // namespace corlith::ds::vipra::encapsulation
