#pragma once

// A packet consumer that keeps every packet and decodes the kinds this module
// knows, with the stream's byte order taken from the first packet and then
// from each stream header. Used by the tests and the fuzz target.

#include <cstdint>
#include <span>
#include <vector>

#include "data-source/vipra/encapsulation/packet.h"
#include "data-source/vipra/encapsulation/packet_buffer.h"

namespace corlith::ds::vipra::encapsulation {

class recording_consumer_t final : public vipra_packet_consumer_t {
public:
    struct packet_t {
        header_t header;
        std::vector<std::uint8_t> data;
        friend bool operator==(const packet_t&, const packet_t&) = default;
    };

    /// `order` is used until a stream header says otherwise; give it
    /// detect_vipra_stream_byte_order of the stream's first bytes.
    explicit recording_consumer_t(std::uint8_t order = little_endian) : order_(order) {}

    std::uint8_t get_byte_order() override { return order_; }

    bool consume_packet(const header_t& header, const std::uint8_t* data, std::size_t size) override {
        packets.push_back({header, std::vector<std::uint8_t>(data, data + size)});
        if (decode) {
            decode_packet(header, data, size);
        }
        return stop_after != 0 && packets.size() == stop_after;
    }

    std::vector<packet_t> packets;
    std::vector<stream_header_packet_t> stream_headers;
    std::vector<huge_packet_t> huge_packets;
    std::vector<counter_name_table_packet_t> counter_names;
    std::vector<hw_counter_packet_t> counter_samples;
    /// Decode the known packet kinds (failures pass to the caller of push).
    bool decode = false;
    /// Answer true after this many packets (0: never).
    std::size_t stop_after = 0;

private:
    void decode_packet(const header_t& header, const std::uint8_t* data, std::size_t size) {
        switch (header.get_packet_family()) {
            case packet_family_t::control:
                if (header.get_packet_id() == 0) {
                    if (auto decoded = decode_vipra_stream_header_packet(header, data, size)) {
                        order_ = decoded->header.byte_order;
                        stream_headers.push_back(std::move(*decoded));
                    }
                } else if (header.get_packet_id() == 2) {
                    counter_names.push_back(decode_vipra_control_packet_id2(header, data, size));
                }
                break;
            case packet_family_t::huge:
                if (header.get_packet_class() == 0 && header.get_packet_type() == 0) {
                    if (auto decoded = decode_vipra_huge_packet(header, data, size)) {
                        huge_packets.push_back(std::move(*decoded));
                    }
                }
                break;
            case packet_family_t::hw_counter:
                if (header.get_packet_class() == 0 && header.get_packet_type() == 0) {
                    if (auto decoded = decode_vipra_hw_counter_packet(header, data, size)) {
                        counter_samples.push_back(std::move(*decoded));
                    }
                }
                break;
            default:
                break;
        }
    }

    std::uint8_t order_;
};

}  // namespace corlith::ds::vipra::encapsulation
