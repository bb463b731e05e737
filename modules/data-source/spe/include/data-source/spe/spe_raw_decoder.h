#pragma once

// Decoding of raw SPE bytes: packets cut from the stream and interpreted into
// records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data-source/spe/spe_packet.h"
#include "data-source/spe/spe_record_builder.h"

namespace corlith::ds::spe {

/// Cuts a byte stream into packets, also across the spans it is fed, and
/// hands each packet to the packet processor.
class spe_raw_decoder_t {
public:
    /// Consumes bytes from the front of `bytes` and returns how many. Stops at
    /// the end of the span (a packet may stay half assembled) or right after
    /// the byte that completed a packet which ended a record; the caller then
    /// looks into the builder's output slot and feeds the rest again.
    std::size_t feed(std::span<const std::uint8_t> bytes, spe_record_builder_t& builder);

    [[nodiscard]] std::uint32_t current_state() const noexcept { return current_state_; }

private:
    /// Starts the payload of the packet under assembly after its last header
    /// byte `b`, or hands it on at once when it has none. Returns whether a
    /// record ended.
    bool start_payload_or_finish(std::uint8_t b, spe_record_builder_t& builder);
    bool finish_packet(spe_record_builder_t& builder);

    /// 0 header byte; 1 second header byte of an extended header; 2 the byte
    /// of a 1-byte payload; 3-4, 5-8 and 9-16 the bytes of 2-, 4- and 8-byte
    /// payloads.
    std::uint32_t current_state_ = 0;
    spe_packet_t packet_;
};

/// The decoding state of one block of auxiliary data: raw decoder, packet
/// under assembly, record builder and its output slot.
struct spe_decoding_state_t {
    spe_decoding_state_t() = default;
    spe_decoding_state_t(const spe_decoding_state_t&) = delete;
    spe_decoding_state_t& operator=(const spe_decoding_state_t&) = delete;

    std::optional<spe_record_t> output;
    spe_record_builder_t builder{output};
    spe_raw_decoder_t decoder;
};

/// Feeds `bytes` whole through `state`, calling `on_record(spe_record_t&&)`
/// for every record that ends in it.
template <typename OnRecord>
void decode_spe_span(spe_decoding_state_t& state, std::span<const std::uint8_t> bytes, OnRecord&& on_record) {
    while (!bytes.empty()) {
        const std::size_t consumed = state.decoder.feed(bytes, state.builder);
        bytes = bytes.subspan(consumed);
        if (state.output.has_value()) {
            spe_record_t record = std::move(*state.output);
            state.output.reset();
            on_record(std::move(record));
        }
    }
}

}  // namespace corlith::ds::spe
