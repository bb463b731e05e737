#pragma once

// One packet of an SPE byte stream: its header kind, payload size and
// bytes.

#include <cstdint>
#include <string_view>

namespace corlith::ds::spe {

/// How many header bytes a packet has.
enum class spe_header_type_t : std::uint8_t {
    /// One header byte.
    normal = 0,
    /// A prefix byte followed by a second header byte.
    extended = 1,
};

/// The payload size of a packet.
enum class spe_payload_type_t : std::uint8_t {
    none = 0,
    u8 = 1,
    u16 = 2,
    u32 = 3,
    u64 = 4,
};

/// "none", "u8", "u16", "u32" or "u64"; an unknown value is an internal error.
[[nodiscard]] std::string_view spe_payload_type_name(spe_payload_type_t type);

/// One packet as the raw decoder hands it on.
struct spe_packet_t {
    /// The payload bytes read little-endian, zero-extended; 0 without payload.
    std::uint64_t payload = 0;
    /// The only header byte of a normal packet, the prefix of an extended one.
    std::uint8_t header_byte = 0;
    /// The header byte after the prefix of an extended packet; 0 otherwise.
    std::uint8_t second_header_byte = 0;
    spe_header_type_t header_type = spe_header_type_t::normal;
    spe_payload_type_t payload_size = spe_payload_type_t::none;

    friend bool operator==(const spe_packet_t&, const spe_packet_t&) = default;
};

}  // namespace corlith::ds::spe
