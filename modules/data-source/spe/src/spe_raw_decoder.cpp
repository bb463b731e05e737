#include "data-source/spe/spe_raw_decoder.h"

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/spe/spe_packet_processor.h"

namespace corlith::ds::spe {
namespace {

/// The first state of each payload size (indexed by bits 5..4 of the header).
constexpr std::uint32_t first_payload_state[4] = {2, 3, 5, 9};
constexpr spe_payload_type_t payload_types[4] = {spe_payload_type_t::u8, spe_payload_type_t::u16,
                                                 spe_payload_type_t::u32, spe_payload_type_t::u64};

/// Where in the payload a payload state puts its byte, and whether it is the
/// payload's last byte.
struct payload_position_t {
    std::uint32_t index;
    bool last;
};

payload_position_t payload_position(std::uint32_t state) {
    if (state == 2) {
        return {0, true};
    }
    if (state >= 3 && state <= 4) {
        return {state - 3, state == 4};
    }
    if (state >= 5 && state <= 8) {
        return {state - 5, state == 8};
    }
    if (state >= 9 && state <= 16) {
        return {state - 9, state == 16};
    }
    CORLITH_FAIL("invalid current_state");
}

}  // namespace

bool spe_raw_decoder_t::finish_packet(spe_record_builder_t& builder) {
    const spe_packet_t packet = packet_;
    packet_ = spe_packet_t{};
    current_state_ = 0;
    return process_spe_packet(builder, packet);
}

bool spe_raw_decoder_t::start_payload_or_finish(std::uint8_t b, spe_record_builder_t& builder) {
    if (b < 0x40) {
        packet_.payload_size = spe_payload_type_t::none;
        return finish_packet(builder);
    }
    const unsigned size_code = (b >> 4) & 3U;
    packet_.payload_size = payload_types[size_code];
    current_state_ = first_payload_state[size_code];
    return false;
}

std::size_t spe_raw_decoder_t::feed(std::span<const std::uint8_t> bytes, spe_record_builder_t& builder) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::uint8_t b = bytes[position];
        switch (current_state_) {
            case 0: {
                ++position;
                if (b >= 0x20 && b <= 0x3F) {
                    packet_.header_byte = b;
                    packet_.header_type = spe_header_type_t::extended;
                    current_state_ = 1;
                    continue;
                }
                packet_.header_byte = b;
                packet_.header_type = spe_header_type_t::normal;
                if (start_payload_or_finish(b, builder)) {
                    return position;
                }
                break;
            }
            case 1: {
                ++position;
                if (b >= 0x20 && b <= 0x3F) {
                    throw codec_exception_t(codec_error_code_t::invalid_spe_byte_sequence);
                }
                packet_.second_header_byte = b;
                if (start_payload_or_finish(b, builder)) {
                    return position;
                }
                break;
            }
            default: {
                const payload_position_t at = payload_position(current_state_);
                const std::uint32_t length = 1U << (static_cast<unsigned>(packet_.payload_size) - 1);
                if (at.index == 0 && bytes.size() - position >= length) {
                    // The whole payload is in the span: read it in one step.
                    std::uint64_t value = 0;
                    for (std::uint32_t i = 0; i < length; ++i) {
                        value |= static_cast<std::uint64_t>(bytes[position + i]) << (8 * i);
                    }
                    packet_.payload = value;
                    position += length;
                    if (finish_packet(builder)) {
                        return position;
                    }
                    break;
                }
                packet_.payload |= static_cast<std::uint64_t>(b) << (8 * at.index);
                ++position;
                if (at.last) {
                    if (finish_packet(builder)) {
                        return position;
                    }
                } else {
                    ++current_state_;
                }
                break;
            }
        }
    }
    return position;
}

}  // namespace corlith::ds::spe
