#pragma once

// The GPU timeline layer's record stream: frames of a 4-byte little-endian
// length followed by one serialised gpulayers.timeline.TimelineRecord, fed in
// chunks cut at arbitrary byte boundaries.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpulayers/timeline.pb.h"

namespace corlith::ds::gpulayers_timeline {

namespace pb = ::gpulayers::timeline;

/// Receives the sub-records of each decoded record, in field order. The
/// pid map pointer is null when the record carries none.
class timeline_record_visitor_t {
public:
    virtual void visit(const pb::Header& header) = 0;
    virtual void visit(const pb::PidMap* pid_map, const pb::DeviceMetadata& device_metadata) = 0;
    virtual void visit(const pb::PidMap* pid_map, const pb::Frame& frame) = 0;
    virtual void visit(const pb::PidMap* pid_map, const pb::Submit& submit) = 0;
    virtual void visit(const pb::BeginRenderpass& begin_renderpass) = 0;
    virtual void visit(const pb::ContinueRenderpass& continue_renderpass) = 0;
    virtual void visit(const pb::Dispatch& dispatch) = 0;
    virtual void visit(const pb::TraceRays& trace_rays) = 0;
    virtual void visit(const pb::ImageTransfer& image_transfer) = 0;
    virtual void visit(const pb::BufferTransfer& buffer_transfer) = 0;
    virtual void visit(const pb::AccelerationStructureBuild& build) = 0;
    virtual void visit(const pb::AccelerationStructureTransfer& transfer) = 0;
    virtual void visit(const pb::DispatchDataGraph& dispatch_data_graph) = 0;
    virtual void visit(const pb::PidMap* pid_map, const pb::DataGraphPipeline& pipeline) = 0;
    virtual void visit(const pb::PidMap* pid_map, const pb::DataGraphPipelineSession& session) = 0;
    virtual void visit(const pb::DataGraphNeuralStats& neural_stats) = 0;

protected:
    // Implementations are destroyed through their own type.
    ~timeline_record_visitor_t() = default;
};

/// Where the framer stands.
enum class state_t : std::uint32_t {
    reading_length = 0,
    reading_frame = 1,
};

/// Framer of the record stream. The buffer holds the bytes of the current
/// length prefix or frame collected so far; it grows only with the bytes that
/// arrive (never to the announced length in advance, which input controls)
/// and keeps its capacity from one frame to the next.
struct timeline_record_parser_t {
    state_t state = state_t::reading_length;
    std::vector<std::uint8_t> buffer;
    /// Length of the frame being collected (valid in reading_frame).
    std::uint32_t target_length = 0;
};

/// What one framing step returns: a completed frame (possibly empty, for a
/// length of 0) or nothing, and the part of the chunk not yet consumed.
struct next_frame_result_t {
    std::optional<std::vector<std::uint8_t>> frame;
    std::span<const std::uint8_t> rest;
};

/// One step of `feed`: consumes bytes of `chunk` until a frame is complete or
/// the chunk runs out.
[[nodiscard]] next_frame_result_t next_frame(timeline_record_parser_t& parser, std::span<const std::uint8_t> chunk);

/// Decodes one frame as a TimelineRecord and visits its sub-records in field
/// order. A frame longer than 2147483647 bytes or one that does not parse
/// raises codec_exception_t (invalid_gpu_timeline_layer_message) with
/// "frame.size() <= 2147483647" or "failed to parse frame".
void parse_frame(std::span<const std::uint8_t> frame, timeline_record_visitor_t& visitor);

/// Consumes the whole chunk, decoding and visiting every frame completed on
/// the way before returning.
void feed(timeline_record_parser_t& parser, std::span<const std::uint8_t> chunk, timeline_record_visitor_t& visitor);

}  // namespace corlith::ds::gpulayers_timeline
