/*
 * Decodes the data of four kinds of packet, given an already parsed header and the bytes after it.
 * Each decoder checks that the family and id are the ones it handles and that the announced length
 * fits in the bytes passed, then reads fixed fields, if the kind has them, and a variable tail.
 * Data too short for the fixed fields fails with a shared message. An empty packet gives nothing,
 * or an empty table for counter names. Only the stream header decoder works out the byte order
 * itself; the others take it from the header.
 */
#include "data-source/vipra/encapsulation/packet.h"

#include "core/assertion.h"

namespace corlith::ds::vipra::encapsulation {
namespace {

constexpr const char* invalid_data = "Invalid Vantor encapsulated data";

/// The bytes at `offset` up to the first zero byte or the end.
std::string text_at(std::span<const std::uint8_t> data, std::size_t offset) {
    // `offset` may equal the size, which gives an empty text, but must not exceed it. The caller
    // checks this first.
    std::size_t end = offset;
    while (end < data.size() && data[end] != 0) {
        ++end;
    }
    return {reinterpret_cast<const char*>(data.data()) + offset, end - offset};
}

}  // namespace

// The header may have been parsed in the wrong byte order, since this packet is what tells the
// order. The returned header is in the order found here.
std::optional<stream_header_packet_t> decode_vipra_stream_header_packet(const header_t& original_header,
                                                                       const std::uint8_t* bytes, std::size_t size) {
    CORLITH_CHECK(original_header.get_packet_family() == packet_family_t::control &&
                  original_header.get_packet_id() == packet_id_t(0));
    // Zero reads the same in both orders, so this can be settled before the order is known.
    if (original_header.length == 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> data(bytes, size);
    const std::span<const std::uint8_t> base_data_sv = data;
    // The first byte alone picks the order. Data that starts with neither form of the magic counts
    // as little-endian and then fails the comparison with `stream_magic`.
    const std::uint8_t order = !base_data_sv.empty() && base_data_sv[0] == 0x76 ? big_endian : little_endian;
    // Has to come before the length is used: a length of 56 read in the wrong order is 0x38000000
    // and would fail the size check.
    const header_t header = original_header.byte_order == order ? original_header : reverse_byte_order(original_header);
    const std::size_t data_length = header.get_data_length();
    CORLITH_CHECK(data_length <= data.size());
    if (data_length < 12) {
        CORLITH_FAIL(invalid_data);
    }
    CORLITH_CHECK(!header.is_sequence_numbered());

    stream_header_packet_t packet;
    packet.header = header;
    if (read_u32(order, base_data_sv, 0) != stream_magic) {
        CORLITH_FAIL(invalid_data);
    }
    packet.word_1 = read_u32(order, base_data_sv, 4);
    if (packet.word_1 >= 0x1000000) {
        CORLITH_FAIL(invalid_data);
    }
    packet.stream_word = read_u32(order, base_data_sv, 8);

    // The offset table has no stored count. It ends at a zero entry or when fewer than 4 bytes are
    // left, so without a zero the bytes behind it are read as entries too. Offsets count from the
    // start of the data, and the position of an entry decides which field it fills.
    for (std::size_t entry = 12, position = 0; entry + 4 <= base_data_sv.size(); entry += 4, ++position) {
        const std::size_t offset = read_u32(order, base_data_sv, entry);
        // Applies to ignored positions as well.
        CORLITH_CHECK(offset <= base_data_sv.size());
        if (offset == 0) {
            break;
        }
        // A word that does not fit is not a failure, the field keeps its default: in 42 bytes of
        // data, a word at offset 40 would need 44.
        const bool word_fits = offset + 4 <= base_data_sv.size();
        switch (position) {
            case 0:
                packet.text_0 = text_at(base_data_sv, offset);
                break;
            case 1:
                packet.text_1 = text_at(base_data_sv, offset);
                break;
            case 2:
                packet.text_2 = text_at(base_data_sv, offset);
                break;
            case 4:
                packet.text_4 = text_at(base_data_sv, offset);
                break;
            case 3:
                if (word_fits) {
                    packet.word_3 = read_u32(order, base_data_sv, offset);
                }
                break;
            case 5:
                if (word_fits) {
                    packet.word_5 = read_u32(order, base_data_sv, offset);
                }
                break;
            case 6:
                if (word_fits) {
                    packet.word_6 = read_u32(order, base_data_sv, offset);
                }
                break;
            default:
                break;
        }
    }
    return packet;
}

std::optional<huge_packet_t> decode_vipra_huge_packet(const header_t& header, const std::uint8_t* bytes,
                                                     std::size_t size) {
    CORLITH_CHECK(header.get_packet_family() == packet_family_t::huge &&
                  header.get_packet_class() == packet_class_t(0) && header.get_packet_type() == packet_type_t(0));
    if (header.length == 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> data(bytes, size);
    const std::size_t data_length = header.get_data_length();
    CORLITH_CHECK(data_length <= data.size());
    // The fixed record is 8 + 6 * 4 = 32 bytes. All that follows is the body, which may be empty.
    if (data_length < 32) {
        CORLITH_FAIL(invalid_data);
    }
    const std::uint8_t order = header.byte_order;
    huge_packet_t packet;
    packet.header = header;
    packet.word_a = read_u64(order, data, 0);
    const std::uint32_t word_b = read_u32(order, data, 8);
    packet.word_b_low = static_cast<std::uint16_t>(word_b);
    packet.word_b_high = static_cast<std::uint16_t>(word_b >> 16);
    // Only the low byte of this word is kept: 0x123456CC gives 0xCC.
    packet.word_c_low = static_cast<std::uint8_t>(read_u32(order, data, 12));
    packet.word_d = read_u32(order, data, 16);
    packet.word_e = read_u32(order, data, 20);
    packet.word_f = read_u32(order, data, 24);
    packet.word_g = read_u32(order, data, 28);
    packet.body.assign(data.begin() + 32, data.end());
    return packet;
}

counter_name_table_packet_t decode_vipra_control_packet_id2(const header_t& header, const std::uint8_t* bytes,
                                                           std::size_t size) {
    CORLITH_CHECK(header.get_packet_family() == packet_family_t::control && header.get_packet_id() == packet_id_t(2));
    const std::span<const std::uint8_t> data(bytes, size);
    const std::size_t data_length = header.get_data_length();
    CORLITH_CHECK(data_length <= data.size());
    counter_name_table_packet_t packet;
    packet.header = header;
    std::span<const std::uint8_t> s = data;
    // A record is a 2-byte id, a 4-byte length and that many name bytes. A rest of up to 5 bytes
    // cannot start a record and is ignored.
    while (s.size() >= 6) {
        const std::uint16_t id = read_u16(header.byte_order, s, 0);
        const std::size_t n = read_u32(header.byte_order, s, 2);
        s = s.subspan(6);
        std::string name;
        // The length counts the terminating byte, which is dropped: 4 keeps the three letters of
        // "cyc". Zero must be kept out, as n - 1 would wrap around.
        if (n > 0) {
            CORLITH_CHECK(n <= s.size());
            name.assign(reinterpret_cast<const char*>(s.data()), n - 1);
            s = s.subspan(n);
        }
        // A later record with the same id replaces the earlier name.
        packet.names[id] = std::move(name);
    }
    return packet;
}

std::optional<hw_counter_packet_t> decode_vipra_hw_counter_packet(const header_t& header, const std::uint8_t* bytes,
                                                                 std::size_t size) {
    CORLITH_CHECK(header.get_packet_family() == packet_family_t::hw_counter &&
                  header.get_packet_class() == packet_class_t(0) && header.get_packet_type() == packet_type_t(0));
    const std::size_t data_length = header.get_data_length();
    if (data_length == 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> data(bytes, size);
    CORLITH_CHECK(data_length <= data.size());
    if (data_length < 8) {
        CORLITH_FAIL(invalid_data);
    }
    hw_counter_packet_t packet;
    packet.header = header;
    packet.timestamp = read_u64(header.byte_order, data, 0);
    // Packed records of a 2-byte id and a 4-byte value. 20 bytes of data hold two, at 8 and 14; a
    // shorter rest is ignored, and the last value of an id wins.
    for (std::size_t at = 8; at + 6 <= data.size(); at += 6) {
        packet.values[read_u16(header.byte_order, data, at)] = read_u32(header.byte_order, data, at + 2);
    }
    return packet;
}

}  // namespace corlith::ds::vipra::encapsulation
