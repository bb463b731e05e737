/*
 * Rebuilds length-prefixed frames from chunks that may be cut anywhere and passes each decoded
 * record to a visitor. feed calls next_frame until the chunk is used up, and parse_frame decodes
 * each completed frame. Between calls the parser struct carries the partial prefix or frame, with
 * state telling which of the two the shared buffer holds.
 */
#include "data-source/gpulayers_timeline/timeline_record_parser.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::gpulayers_timeline {
namespace {

constexpr std::size_t length_prefix_size = 4;

// Needs four readable bytes. Each is widened to uint32 before shifting, since a byte promoted to
// int could be shifted into the sign bit. Bytes 05 01 00 00 give 261.
std::uint32_t read_le32(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void append(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

/// Collects frame bytes; hands the frame on once `target_length` are there.
next_frame_result_t read_frame_bytes(timeline_record_parser_t& parser, std::span<const std::uint8_t> chunk) {
    // The comparison is strict, so a chunk that ends exactly with the frame completes it now and
    // does not wait for another call.
    if (parser.buffer.size() + chunk.size() < parser.target_length) {
        append(parser.buffer, chunk);
        return {std::nullopt, {}};
    }
    // Guards the unsigned subtraction below from wrapping. With target 10, 7 bytes buffered and a
    // chunk of 5, len is 3 and 2 bytes remain for the next prefix.
    CORLITH_CHECK(parser.buffer.size() <= parser.target_length);
    const std::size_t len = parser.target_length - parser.buffer.size();
    CORLITH_CHECK(len <= chunk.size());
    append(parser.buffer, chunk.first(len));
    // The frame is a copy of the buffer, so clearing the buffer afterwards does not touch it.
    next_frame_result_t result{parser.buffer, chunk.subspan(len)};
    parser.buffer.clear();
    parser.state = state_t::reading_length;
    return result;
}

}  // namespace

next_frame_result_t next_frame(timeline_record_parser_t& parser, std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) {
        return {std::nullopt, chunk};
    }
    switch (parser.state) {
        case state_t::reading_length: {
            // The prefix itself can be split: 2 buffered bytes plus a 1-byte chunk are still short
            // of 4, so they are just stored.
            if (parser.buffer.size() + chunk.size() < length_prefix_size) {
                append(parser.buffer, chunk);
                return {std::nullopt, {}};
            }
            const std::size_t missing = length_prefix_size - parser.buffer.size();
            append(parser.buffer, chunk.first(missing));
            chunk = chunk.subspan(missing);
            const std::uint32_t length = read_le32(parser.buffer.data());
            // The prefix bytes must go before frame bytes arrive, or they would be counted towards
            // target_length.
            parser.buffer.clear();
            // A zero length completes an empty frame at once and leaves the state at
            // reading_length. The returned optional is engaged, unlike the nullopt for an
            // unfinished frame.
            if (length == 0) {
                return {std::vector<std::uint8_t>{}, chunk};
            }
            // The buffer is not reserved to `length`: the prefix comes from
            // the input, and the frame's bytes may never arrive.
            parser.state = state_t::reading_frame;
            parser.target_length = length;
            if (chunk.empty()) {
                return {std::nullopt, chunk};
            }
            return read_frame_bytes(parser, chunk);
        }
        case state_t::reading_frame:
            return read_frame_bytes(parser, chunk);
    }
    // Reached only if state holds a value outside the enumeration.
    CORLITH_FAIL("invalid state_t");
}

void parse_frame(std::span<const std::uint8_t> frame, timeline_record_visitor_t& visitor) {
    // The prefix can announce up to 4294967295 bytes; the runtime parses at
    // most 2^31 - 1.
    if (frame.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw codec_exception_t(codec_error_code_t::invalid_gpu_timeline_layer_message, "frame.size() <= 2147483647");
    }
    pb::TimelineRecord record;
    if (!record.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
        throw codec_exception_t(codec_error_code_t::invalid_gpu_timeline_layer_message, "failed to parse frame");
    }
    // Points into the local record, so a visitor must copy what it wants to keep after the visit.
    const pb::PidMap* pid_map = record.has_pid_map() ? &record.pid_map() : nullptr;
    // These are separate tests and not an else chain, so a record carrying several sub-records
    // produces several visits.
    if (record.has_header()) {
        visitor.visit(record.header());
    }
    if (record.has_device_metadata()) {
        visitor.visit(pid_map, record.device_metadata());
    }
    if (record.has_frame()) {
        visitor.visit(pid_map, record.frame());
    }
    if (record.has_submit()) {
        visitor.visit(pid_map, record.submit());
    }
    if (record.has_begin_renderpass()) {
        visitor.visit(record.begin_renderpass());
    }
    if (record.has_continue_renderpass()) {
        visitor.visit(record.continue_renderpass());
    }
    if (record.has_dispatch()) {
        visitor.visit(record.dispatch());
    }
    if (record.has_trace_rays()) {
        visitor.visit(record.trace_rays());
    }
    if (record.has_image_transfer()) {
        visitor.visit(record.image_transfer());
    }
    if (record.has_buffer_transfer()) {
        visitor.visit(record.buffer_transfer());
    }
    if (record.has_acceleration_structure_build()) {
        visitor.visit(record.acceleration_structure_build());
    }
    if (record.has_acceleration_structure_transfer()) {
        visitor.visit(record.acceleration_structure_transfer());
    }
    if (record.has_dispatch_data_graph()) {
        visitor.visit(record.dispatch_data_graph());
    }
    if (record.has_data_graph_pipeline()) {
        visitor.visit(pid_map, record.data_graph_pipeline());
    }
    if (record.has_data_graph_pipeline_session()) {
        visitor.visit(pid_map, record.data_graph_pipeline_session());
    }
    if (record.has_data_graph_neural_stats()) {
        visitor.visit(record.data_graph_neural_stats());
    }
}

void feed(timeline_record_parser_t& parser, std::span<const std::uint8_t> chunk, timeline_record_visitor_t& visitor) {
    // Ends because next_frame takes at least one byte from a non-empty chunk. One chunk may
    // complete several frames, or none.
    while (!chunk.empty()) {
        next_frame_result_t step = next_frame(parser, chunk);
        chunk = step.rest;
        if (step.frame) {
            // The frame's storage goes with `step` also when decoding fails.
            parse_frame(*step.frame, visitor);
        }
    }
}

}  // namespace corlith::ds::gpulayers_timeline
