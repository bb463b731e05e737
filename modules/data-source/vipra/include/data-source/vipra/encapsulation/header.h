#pragma once

// The encapsulation header of a vipra packet: 8 bytes (identifier and length
// words), or 12 with a sequence number, in the stream's byte order.

#include <cstdint>
#include <optional>
#include <span>

namespace corlith::ds::vipra::encapsulation {

/// Byte order values of a stream.
inline constexpr std::uint8_t little_endian = 0;
inline constexpr std::uint8_t big_endian = 1;

/// Unsigned reads at `offset` of `bytes` in byte order 0 or 1. The callers
/// make sure that offset plus width lies inside the span (a read past it is
/// still caught as an internal error); any other byte order is the internal
/// error "unexpected byte order".
[[nodiscard]] std::uint8_t read_u8(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset);
[[nodiscard]] std::uint16_t read_u16(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset);
[[nodiscard]] std::uint32_t read_u32(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset);
[[nodiscard]] std::uint64_t read_u64(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset);

enum class packet_family_t : std::uint8_t {
    control = 0,
    timeline = 1,
    huge = 2,
    hw_counter = 3,
};

/// Family 63 has no name; its length rule is that of `huge`.
inline constexpr std::uint32_t family_63 = 63;

using packet_id_t = std::uint16_t;    // 10 bits: class * 8 + type
using packet_class_t = std::uint8_t;  // 7 bits
using packet_type_t = std::uint8_t;   // 3 bits

inline constexpr std::uint32_t length_mask = 0xFFFFFF;
inline constexpr std::uint32_t seqno_size_bytes = 4;

/// Family neither huge nor 63, and bit 24 of the length word set.
[[nodiscard]] bool is_sequence_numbered(std::uint32_t identifier, std::uint32_t length) noexcept;

struct header_t {
    /// The order the header was read in.
    std::uint8_t byte_order = little_endian;
    /// Identifier bits 31..16: family * 1024 + packet id.
    std::uint16_t upper_identifier = 0;
    /// Identifier bits 15..8.
    std::uint8_t reserved_identifier = 0;
    /// Identifier bits 7..0.
    std::uint8_t stream_number = 0;
    /// The length word as read, flag and reserved bits included.
    std::uint32_t length = 0;
    /// 0 when the packet has none.
    std::uint32_t sequence_number = 0;

    [[nodiscard]] std::uint32_t identifier() const noexcept {
        return (std::uint32_t{upper_identifier} << 16) | (std::uint32_t{reserved_identifier} << 8) | stream_number;
    }
    [[nodiscard]] packet_family_t get_packet_family() const noexcept {
        return static_cast<packet_family_t>(upper_identifier >> 10);
    }
    [[nodiscard]] packet_id_t get_packet_id() const noexcept {
        return static_cast<packet_id_t>(upper_identifier & 0x3FF);
    }
    [[nodiscard]] packet_class_t get_packet_class() const noexcept {
        return static_cast<packet_class_t>((upper_identifier >> 3) & 0x7F);
    }
    [[nodiscard]] packet_type_t get_packet_type() const noexcept {
        return static_cast<packet_type_t>(upper_identifier & 0x7);
    }
    [[nodiscard]] std::uint8_t get_reserved_identifier() const noexcept { return reserved_identifier; }
    [[nodiscard]] bool is_sequence_numbered() const noexcept {
        return encapsulation::is_sequence_numbered(identifier(), length);
    }
    /// Families 2 and 63: the length word; every other family the 24-bit
    /// length, less the sequence number when there is one.
    [[nodiscard]] std::uint32_t get_data_length() const noexcept;
    /// Length bits 31..25, 0 for families 2 and 63.
    [[nodiscard]] std::uint8_t get_reserved_length_bits() const noexcept;
    /// 12 with a sequence number, else 8.
    [[nodiscard]] std::uint32_t header_size() const noexcept { return is_sequence_numbered() ? 12 : 8; }

    friend bool operator==(const header_t&, const header_t&) = default;
};

struct parsed_header_t {
    header_t header;
    /// Every byte after the header in the input (not only its data).
    std::span<const std::uint8_t> following;
};

/// The header at the start of `bytes`, or nothing when too few bytes are
/// there. A sequence-numbered header whose 24-bit length is below 4 is the
/// internal error "(length & length_mask) >= seqno_size_bytes".
[[nodiscard]] std::optional<parsed_header_t> parse_header(const std::uint8_t* bytes, std::size_t size,
                                                          std::uint8_t order);

/// The same header as it reads in the other byte order.
[[nodiscard]] header_t reverse_byte_order(const header_t& header);

/// The byte order of a stream whose first packet starts at `bytes`, before
/// any stream header was decoded: data bytes 8 to 11 (a stream header is
/// never sequence-numbered) hold the magic; 76 6E 74 72 is big-endian, every
/// other content (also too few bytes) little-endian.
[[nodiscard]] std::uint8_t detect_vipra_stream_byte_order(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace corlith::ds::vipra::encapsulation
