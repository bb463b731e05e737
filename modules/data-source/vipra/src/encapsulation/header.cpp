#include "data-source/vipra/encapsulation/header.h"

#include "core/assertion.h"
#include "core/types/byte_buffer_reader.h"

namespace corlith::ds::vipra::encapsulation {
namespace {

bool big(std::uint8_t order) {
    if (order == little_endian) {
        return false;
    }
    if (order == big_endian) {
        return true;
    }
    CORLITH_FAIL("unexpected byte order");
}

/// The analyser's byte-order reader: the host order is little-endian, so a
/// big-endian stream is read swapped.
byte_buffer_reader_t reader_at(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset) {
    return byte_buffer_reader_t(bytes, big(order) ? byte_order_t::swapped : byte_order_t::host, offset);
}

bool huge_length_rule(std::uint32_t identifier) noexcept {
    const std::uint32_t family = identifier >> 26;
    return family == static_cast<std::uint32_t>(packet_family_t::huge) || family == family_63;
}

std::uint32_t swap32(std::uint32_t v) noexcept { return __builtin_bswap32(v); }

}  // namespace

std::uint8_t read_u8(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset) {
    return reader_at(order, bytes, offset).read_u8();
}
std::uint16_t read_u16(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset) {
    return reader_at(order, bytes, offset).read_u16();
}
std::uint32_t read_u32(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset) {
    return reader_at(order, bytes, offset).read_u32();
}
std::uint64_t read_u64(std::uint8_t order, std::span<const std::uint8_t> bytes, std::size_t offset) {
    return reader_at(order, bytes, offset).read_u64();
}

bool is_sequence_numbered(std::uint32_t identifier, std::uint32_t length) noexcept {
    return !huge_length_rule(identifier) && (length & (1U << 24)) != 0;
}

std::uint32_t header_t::get_data_length() const noexcept {
    if (huge_length_rule(identifier())) {
        return length;
    }
    const std::uint32_t short_length = length & length_mask;
    return is_sequence_numbered() ? short_length - seqno_size_bytes : short_length;
}

std::uint8_t header_t::get_reserved_length_bits() const noexcept {
    return huge_length_rule(identifier()) ? 0 : static_cast<std::uint8_t>(length >> 25);
}

std::optional<parsed_header_t> parse_header(const std::uint8_t* bytes, std::size_t size, std::uint8_t order) {
    if (size < 8) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> input(bytes, size);
    const std::uint32_t identifier = read_u32(order, input, 0);
    const std::uint32_t length = read_u32(order, input, 4);
    std::uint32_t sequence_number = 0;
    std::size_t header_size = 8;
    if (is_sequence_numbered(identifier, length)) {
        if (size < 12) {
            return std::nullopt;
        }
        CORLITH_CHECK((length & length_mask) >= seqno_size_bytes);
        sequence_number = read_u32(order, input, 8);
        header_size = 12;
    }
    header_t header;
    header.byte_order = order;
    header.upper_identifier = static_cast<std::uint16_t>(identifier >> 16);
    header.reserved_identifier = static_cast<std::uint8_t>(identifier >> 8);
    header.stream_number = static_cast<std::uint8_t>(identifier);
    header.length = length;
    header.sequence_number = sequence_number;
    return parsed_header_t{header, input.subspan(header_size)};
}

header_t reverse_byte_order(const header_t& header) {
    std::uint8_t reversed_order = 0;
    if (header.byte_order == little_endian) {
        reversed_order = big_endian;
    } else if (header.byte_order == big_endian) {
        reversed_order = little_endian;
    } else {
        CORLITH_FAIL("unexpected byte order");
    }
    const std::uint32_t identifier = header.identifier();
    const std::uint32_t length = header.length;
    const std::uint32_t ridentifier = swap32(identifier);
    const std::uint32_t rlength = swap32(length);
    CORLITH_CHECK(encapsulation::is_sequence_numbered(identifier, length) ==
                  encapsulation::is_sequence_numbered(ridentifier, rlength));
    header_t reversed;
    reversed.byte_order = reversed_order;
    reversed.upper_identifier = static_cast<std::uint16_t>(ridentifier >> 16);
    reversed.reserved_identifier = static_cast<std::uint8_t>(ridentifier >> 8);
    reversed.stream_number = static_cast<std::uint8_t>(ridentifier);
    reversed.length = rlength;
    reversed.sequence_number = swap32(header.sequence_number);
    return reversed;
}

std::uint8_t detect_vipra_stream_byte_order(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() >= 12 && bytes[8] == 0x76 && bytes[9] == 0x6E && bytes[10] == 0x74 && bytes[11] == 0x72) {
        return big_endian;
    }
    return little_endian;
}

}  // namespace corlith::ds::vipra::encapsulation
