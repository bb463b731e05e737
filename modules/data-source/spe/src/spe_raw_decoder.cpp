/*
 * Cuts a byte stream into SPE packets and passes each to process_spe_packet, whatever the
 * boundaries of the spans it arrives in. State 0 expects a header, state 1 the second byte of an
 * extended header, and states 2 to 16 a payload byte. A packet split between calls waits in
 * packet_ and current_state_, so the spans of a stream must be fed in order to the same decoder.
 * feed() stops right after a packet that ends a record and returns the number of bytes consumed;
 * the caller continues from there with the rest.
 */
#include "data-source/spe/spe_raw_decoder.h"

#include <bit>
#include <cstring>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/spe/spe_packet_processor.h"

namespace corlith::ds::spe {
namespace {

/// The first state of each payload size (indexed by bits 5..4 of the header).
constexpr std::uint32_t first_payload_state[4] = {2, 3, 5, 9};
// Must stay in step with first_payload_state: header 0x64 has size code 2, hence u32 and state 5,
// and states 5 to 8 take its four bytes.
constexpr spe_payload_type_t payload_types[4] = {spe_payload_type_t::u8, spe_payload_type_t::u16,
                                                 spe_payload_type_t::u32, spe_payload_type_t::u64};

/// Where in the payload a payload state puts its byte, and whether it is the
/// payload's last byte.
struct payload_position_t {
    std::uint32_t index;
    bool last;
};

// The state number alone encodes both payload size and byte position: state 7 is byte 2 of a u32
// and not the last. States 0 and 1 belong to headers and fail here.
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

/// The `length` (1, 2, 4 or 8) bytes at `bytes`, little-endian.
std::uint64_t read_little_endian(const std::uint8_t* bytes, std::uint32_t length) noexcept {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Fixed sizes let the compiler turn each copy into one load.
        switch (length) {
            case 1:
                return bytes[0];
            case 2: {
                std::uint16_t v16 = 0;
                std::memcpy(&v16, bytes, 2);
                return v16;
            }
            case 4: {
                std::uint32_t v32 = 0;
                std::memcpy(&v32, bytes, 4);
                return v32;
            }
            // Any length other than 1, 2 or 4 reads eight bytes, so that many must be available.
            default:
                std::memcpy(&value, bytes, 8);
                return value;
        }
    } else {
        for (std::uint32_t i = 0; i < length; ++i) {
            value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
    }
    return value;
}

}  // namespace

// Resetting packet_ also zeroes the payload, which feed() needs because it ORs single bytes into
// it.
bool spe_raw_decoder_t::finish_packet(spe_record_builder_t& builder) {
    // An exception from the processor ends the decoding of the stream, so
    // the packet under assembly is only cleared after a successful call.
    const bool ended = process_spe_packet(builder, packet_);
    packet_ = spe_packet_t{};
    current_state_ = 0;
    return ended;
}

// Serves a normal header and the second byte of an extended one alike. Below 0x40 there is no
// payload and the packet is finished at once; otherwise only the state is set, and the result is
// false because the payload is still to come.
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
                if (b < 0x20 || b >= 0x40) {
                    // The common case: a normal header whose payload is all
                    // in the span, handed on without the per-byte states.
                    spe_packet_t packet;
                    // The header type is not assigned, so this path depends on a new spe_packet_t
                    // defaulting to a normal header without payload. packet_ stays untouched.
                    packet.header_byte = b;
                    std::size_t length = 0;
                    if (b >= 0x40) {
                        const unsigned size_code = (b >> 4) & 3U;
                        length = std::size_t{1} << size_code;
                        packet.payload_size = payload_types[size_code];
                    }
                    // The loop condition keeps position below the size, so the subtraction cannot
                    // wrap. Headers below 0x20 have length 0 and always pass; only a header whose
                    // payload is cut off by the end of the span goes on to the stateful path.
                    if (bytes.size() - position - 1 >= length) {
                        if (length != 0) {
                            packet.payload =
                                read_little_endian(bytes.data() + position + 1, static_cast<std::uint32_t>(length));
                        }
                        position += 1 + length;
                        if (process_spe_packet(builder, packet)) {
                            return position;
                        }
                        break;
                    }
                }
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
                    // A second byte in the extended-header range is rejected, so extended headers
                    // cannot be chained.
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
                // Payload states are entered only with a size of u8 or larger, so the subtraction
                // does not wrap; u32, numbered 3, gives 1 << 2 = 4 bytes.
                const std::uint32_t length = 1U << (static_cast<unsigned>(packet_.payload_size) - 1);
                // The index must be 0, since a payload already begun in an earlier span has bytes
                // in packet_ that a full read would overwrite.
                if (at.index == 0 && bytes.size() - position >= length) {
                    // The whole payload is in the span: read it in one step.
                    packet_.payload = read_little_endian(bytes.data() + position, length);
                    position += length;
                    if (finish_packet(builder)) {
                        return position;
                    }
                    break;
                }
                // Little-endian assembly: in state 6, byte 1 of a u32, the value is shifted left
                // by 8.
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
