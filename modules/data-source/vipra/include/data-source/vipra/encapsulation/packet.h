#pragma once

// Decoders of the vipra packets that frame the stream (the stream header and
// huge packets) and of the hardware counter packets. Data that breaks their
// layout raises assertion_failure_t.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data-source/vipra/encapsulation/header.h"

namespace corlith::ds::vipra::encapsulation {

/// The stream's magic, "vntr" when written big-endian.
inline constexpr std::uint32_t stream_magic = 0x766E7472;

/// The first control packet (packet id 0).
struct stream_header_packet_t {
    /// In the stream's true byte order.
    header_t header;
    std::optional<std::string> text_0;
    std::optional<std::string> text_1;
    std::optional<std::string> text_2;
    std::optional<std::string> text_4;
    std::uint32_t word_3 = 0;
    std::uint32_t word_5 = 0x400000;
    std::uint32_t word_6 = 0x400000;
    std::uint32_t word_1 = 0;
    /// Handed on unchanged with the events derived from the stream.
    std::uint32_t stream_word = 0;
};

/// Empty when the header's length word is 0. The stream's byte order is
/// big-endian when the first data byte is 0x76; a header read in the other
/// order is reversed. A word entry of the offset table whose offset leaves
/// fewer than 4 data bytes is ignored (the word keeps its default).
[[nodiscard]] std::optional<stream_header_packet_t> decode_vipra_stream_header_packet(const header_t& header,
                                                                                     const std::uint8_t* data,
                                                                                     std::size_t size);

/// A huge packet: a fixed 32-byte record and a body.
struct huge_packet_t {
    header_t header;
    std::vector<std::uint8_t> body;
    std::uint64_t word_a = 0;
    std::uint8_t word_c_low = 0;
    std::uint16_t word_b_low = 0;
    std::uint32_t word_g = 0;
    std::uint32_t word_f = 0;
    std::uint32_t word_e = 0;
    std::uint32_t word_d = 0;
    std::uint16_t word_b_high = 0;
};

/// Empty when the header's length word is 0.
[[nodiscard]] std::optional<huge_packet_t> decode_vipra_huge_packet(const header_t& header, const std::uint8_t* data,
                                                                   std::size_t size);

/// The counter names of control packet id 2; the last name of an id wins.
struct counter_name_table_packet_t {
    header_t header;
    std::unordered_map<std::uint32_t, std::string> names;
};

[[nodiscard]] counter_name_table_packet_t decode_vipra_control_packet_id2(const header_t& header,
                                                                         const std::uint8_t* data, std::size_t size);

/// One sample of the hardware counters; the last value of an id wins.
struct hw_counter_packet_t {
    header_t header;
    std::unordered_map<std::uint16_t, std::uint32_t> values;
    std::uint64_t timestamp = 0;
};

/// Empty when the data length is 0.
[[nodiscard]] std::optional<hw_counter_packet_t> decode_vipra_hw_counter_packet(const header_t& header,
                                                                               const std::uint8_t* data,
                                                                               std::size_t size);

}  // namespace corlith::ds::vipra::encapsulation
