#pragma once

// Test helper: a stream fed through the packet splitter in given chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data-source/perfetto/trace_packet_parser.h"

namespace corlith::ds::perfetto::testing {

/// Feeds `stream` in chunks of the sizes `next_chunk(offset)` gives (cut to
/// what is left), handing every returned rest back until it is consumed, and
/// returns the packets re-serialised in order.
template <typename chunker_t>
std::vector<std::string> split_stream(std::span<const std::uint8_t> stream, chunker_t next_chunk) {
    trace_packet_parser_t parser;
    std::vector<std::string> packets;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t size = std::min<std::size_t>(next_chunk(at), stream.size() - at);
        if (size == 0) {
            ADD_FAILURE() << "empty chunk at " << at;
            break;
        }
        const std::uint8_t* bytes = stream.data() + at;
        std::uint64_t left = size;
        do {
            trace_packet_feed_result_t result = trace_packet_parser_feed(parser, bytes, left);
            if (result.packet) {
                packets.push_back(result.packet->SerializeAsString());
            }
            bytes = result.rest;
            left = result.rest_length;
        } while (left != 0);
        at += size;
    }
    return packets;
}

}  // namespace corlith::ds::perfetto::testing
