#pragma once

// Cuts a vipra stream delivered in chunks of any size into whole packets for
// a consumer.

#include <cstdint>
#include <span>
#include <vector>

#include "data-source/vipra/encapsulation/header.h"

namespace corlith::ds::vipra::encapsulation {

/// Implemented by capture conversion: says in which byte order the next
/// header is read and handles each whole packet.
class vipra_packet_consumer_t {
public:
    virtual ~vipra_packet_consumer_t() = default;
    [[nodiscard]] virtual std::uint8_t get_byte_order() = 0;
    /// True asks the buffer to stop: later packets and chunks are dropped.
    virtual bool consume_packet(const header_t& header, const std::uint8_t* data, std::size_t size) = 0;
};

/// The bytes of an incomplete packet wait at the front of `pending`, which
/// is reused from chunk to chunk and grows geometrically with the bytes that
/// arrive (never to a length that a header announces).
struct packet_buffer_t {
    std::vector<std::uint8_t> pending;
    bool stopped = false;
};

/// The bytes to work on: the chunk itself when nothing is pending, else the
/// pending bytes with the chunk appended.
[[nodiscard]] std::span<const std::uint8_t> byte_buffer_append(packet_buffer_t& buffer, const std::uint8_t* bytes,
                                                               std::size_t size);

/// Hands every whole packet of `bytes` to the consumer; returns the
/// unconsumed tail (empty once the consumer asked to stop).
[[nodiscard]] std::span<const std::uint8_t> packet_buffer_next_packet(packet_buffer_t& buffer,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      vipra_packet_consumer_t& consumer);

/// Keeps `tail` as the new pending bytes. When bytes were pending, `tail` is
/// a suffix of them.
void packet_buffer_compact(packet_buffer_t& buffer, std::span<const std::uint8_t> tail, bool was_pending);

/// Feeds one chunk. Headers that break the encapsulation rules raise
/// assertion_failure_t; packets delivered before them stay delivered.
void push(packet_buffer_t& buffer, const std::uint8_t* bytes, std::size_t size, vipra_packet_consumer_t& consumer);

}  // namespace corlith::ds::vipra::encapsulation
