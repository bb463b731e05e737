/*
 * Turns one assembled SPE packet into calls on a record builder and reports whether that packet
 * ended a record. The header type selects the normal or the extended routine; both check the
 * payload size before using the payload, and both hand counters and addresses to shared helpers by
 * index. The result is true only for the normal headers 0x01 and 0x71, once close_record has run.
 * No state is kept here between packets, so a half-built record lives in the builder alone.
 * Headers without a rule are skipped, while reserved values and wrong sizes throw
 * codec_exception_t.
 */
#include "data-source/spe/spe_packet_processor.h"

#include <sstream>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::spe {

std::string_view spe_payload_type_name(spe_payload_type_t type) {
    switch (type) {
        case spe_payload_type_t::none:
            return "none";
        case spe_payload_type_t::u8:
            return "u8";
        case spe_payload_type_t::u16:
            return "u16";
        case spe_payload_type_t::u32:
            return "u32";
        case spe_payload_type_t::u64:
            return "u64";
    }
    CORLITH_FAIL("unexpected spe_payload_type_t");
}

namespace {

[[noreturn]] void reserved(const char* detail) {
    throw codec_exception_t(codec_error_code_t::reserved_spe_value, detail);
}

[[noreturn]] void fail_size(const spe_packet_t& packet) {
    std::ostringstream text;
    text << std::hex;
    if (packet.header_type == spe_header_type_t::normal) {
        // The header byte is widened to unsigned because a stream prints a std::uint8_t as a
        // character, not as a number. With std::hex set, 0x71 then appears as 71.
        text << "Unexpected packet size for normal header 0x" << unsigned{packet.header_byte} << std::endl;
    } else {
        text << "Unexpected packet size for extended header 0x" << unsigned{packet.header_byte} << std::endl
             << "+0x" << unsigned{packet.second_header_byte} << std::endl;
    }
    text << ": " << spe_payload_type_name(packet.payload_size);
    throw codec_exception_t(codec_error_code_t::invalid_spe_byte_sequence, text.str());
}

// Sizes that feed() derives from header bits 5..4 always match the expectations below, so this
// check matters for packets assembled in some other way.
inline void expect_size(const spe_packet_t& packet, spe_payload_type_t expected) {
    if (packet.payload_size != expected) [[unlikely]] {
        fail_size(packet);
    }
}

void process_counter(spe_record_builder_t& builder, std::uint8_t index, std::uint64_t payload) {
    // Indexes 3 to 5, 8 to 15 and anything above 31 throw. Both callers have checked for a u16
    // payload by now, so narrowing the value fits the declared size.
    if (index <= 2 || index == 6 || index == 7 || (index >= 16 && index <= 31)) {
        builder.add_counter(index, static_cast<std::uint16_t>(payload));
        return;
    }
    reserved("unexpected counter packet");
}

void process_address(spe_record_builder_t& builder, std::uint8_t index, std::uint64_t payload) {
    // Three outcomes: 0 and 3 are stored, 5 and 8 to 15 throw, and the rest, such as 1 or 16, are
    // dropped silently.
    if (index == 0) {
        builder.set_pc(payload);
    } else if (index == 3) {
        builder.set_data_address(payload);
    } else if (index == 5 || (index >= 8 && index <= 15)) {
        reserved("unexpected address packet");
    }
    // Other indexes (data virtual address, branch target, ...) are not kept.
}

bool process_normal(spe_record_builder_t& builder, const spe_packet_t& packet) {
    const std::uint8_t h = packet.header_byte;
    const std::uint64_t p = packet.payload;
    switch (h) {
        case 0x00:
            expect_size(packet, spe_payload_type_t::none);
            return false;
        case 0x01:
            expect_size(packet, spe_payload_type_t::none);
            builder.close_record();
            return true;
        case 0x42:
        case 0x52:
        case 0x62:
        case 0x72:
            // Relies on u8 to u64 being numbered 1 to 4: 0x62 gives (6 & 3) + 1 = 3, which is u32.
            expect_size(packet, static_cast<spe_payload_type_t>(((h >> 4) & 3) + 1));
            builder.set_events(p);
            return false;
        case 0x43:
        case 0x53:
            expect_size(packet, h == 0x43 ? spe_payload_type_t::u8 : spe_payload_type_t::u16);
            builder.set_data_source(static_cast<std::uint16_t>(p));
            return false;
        case 0x48:
        case 0x49:
        case 0x4A:
            expect_size(packet, spe_payload_type_t::u8);
            builder.set_op_type(static_cast<std::uint8_t>(h & 3), static_cast<std::uint8_t>(p));
            return false;
        case 0x4B:
            expect_size(packet, spe_payload_type_t::u8);
            // reserved() never returns, so control cannot fall through into the context case. The
            // size check comes first, so a wrong size is reported in preference to the reserved
            // class.
            reserved("unexpected operation type class");
        case 0x64:
        case 0x65:
            expect_size(packet, spe_payload_type_t::u32);
            builder.set_context((h & 3) == 0 ? context_idr_source_t::EL1 : context_idr_source_t::EL2,
                                static_cast<std::uint32_t>(p));
            return false;
        case 0x66:
        case 0x67:
            expect_size(packet, spe_payload_type_t::u32);
            reserved("unexpected context index");
        case 0x71:
            expect_size(packet, spe_payload_type_t::u64);
            // The timestamp must be set before closing, because close_record copies the record out
            // and then clears it.
            builder.set_timestamp(p);
            builder.close_record();
            return true;
        default:
            break;
    }
    // The low three bits are the index, so a normal header reaches only 0 to 7; higher indexes
    // need an extended header.
    if (h >= 0x98 && h <= 0x9F) {
        expect_size(packet, spe_payload_type_t::u16);
        process_counter(builder, static_cast<std::uint8_t>(h & 7), p);
    } else if (h >= 0xB0 && h <= 0xB7) {
        expect_size(packet, spe_payload_type_t::u64);
        process_address(builder, static_cast<std::uint8_t>(h & 7), p);
    }
    return false;
}

bool process_extended(spe_record_builder_t& builder, const spe_packet_t& packet) {
    const std::uint8_t x = packet.header_byte;
    const std::uint8_t h = packet.second_header_byte;
    // Extended headers 0x24 to 0x3F are ignored without a size check.
    if (x < 0x20 || x > 0x23) {
        return false;
    }
    // The first byte supplies index bits 4..3 and the second bits 2..0: 0x22 followed by 0x99
    // gives (2 << 3) | 1 = 17.
    const auto index = static_cast<std::uint8_t>(((x & 3) << 3) | (h & 7));
    if (h >= 0x98 && h <= 0x9F) {
        expect_size(packet, spe_payload_type_t::u16);
        process_counter(builder, index, packet.payload);
    } else if (h >= 0xB0 && h <= 0xB7) {
        expect_size(packet, spe_payload_type_t::u64);
        process_address(builder, index, packet.payload);
    }
    return false;
}

}  // namespace

bool process_spe_packet(spe_record_builder_t& builder, const spe_packet_t& packet) {
    switch (packet.header_type) {
        case spe_header_type_t::normal:
            return process_normal(builder, packet);
        case spe_header_type_t::extended:
            return process_extended(builder, packet);
    }
    CORLITH_FAIL("unexpected spe_header_type_t");
}

}  // namespace corlith::ds::spe
