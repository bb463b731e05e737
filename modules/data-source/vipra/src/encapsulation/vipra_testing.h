/*
 * Serialises integers and whole packets into byte vectors by shifting out one byte at a time, so
 * the result does not depend on the byte order of the host. A packet is the identifier word, the
 * length word, an optional sequence word and then the data.
 */
#pragma once

// Builders of vipra packets in either byte order for the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data-source/vipra/encapsulation/header.h"
#include "data-source/vipra/encapsulation/recording_consumer.h"

namespace corlith::ds::vipra::encapsulation::testing {

using bytes_t = std::vector<std::uint8_t>;

inline void put_u16(bytes_t& out, std::uint8_t order, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) {
        // The shift selects the byte for position i: 0x1234 becomes 12 34 for big_endian and 34 12
        // for any other order value.
        out.push_back(static_cast<std::uint8_t>(v >> (8 * (order == big_endian ? 1 - i : i))));
    }
}

inline void put_u32(bytes_t& out, std::uint8_t order, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * (order == big_endian ? 3 - i : i))));
    }
}

inline void put_u64(bytes_t& out, std::uint8_t order, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * (order == big_endian ? 7 - i : i))));
    }
}

inline std::uint32_t identifier(std::uint32_t family, std::uint32_t id, std::uint8_t stream = 0) {
    // Family 1, id 2, stream 3 gives 0x04020003. An id above 1023 would spill into the family
    // bits.
    return (family << 26) | (id << 16) | stream;
}

/// A whole packet; with a sequence number the length word counts it.
inline bytes_t packet(std::uint8_t order, std::uint32_t family, std::uint32_t id, const bytes_t& data,
                      std::optional<std::uint32_t> sequence = std::nullopt, std::uint8_t stream = 0) {
    bytes_t out;
    put_u32(out, order, identifier(family, id, stream));
    if (sequence) {
        // Bit 24 is set when a sequence word follows, so 8 data bytes give 0x0100000C. The size
        // plus 4 must stay below 2^24 to leave that bit alone.
        put_u32(out, order, static_cast<std::uint32_t>(data.size() + 4) | (1U << 24));
        put_u32(out, order, *sequence);
    } else {
        put_u32(out, order, static_cast<std::uint32_t>(data.size()));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

using encapsulation::recording_consumer_t;

}  // namespace corlith::ds::vipra::encapsulation::testing
