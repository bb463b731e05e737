#pragma once

// The records of a Nerida inference-timeline stream: its metadata block and
// the timeline messages after it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/types/byte_buffer_reader.h"
#include "nerida-pipe/profiling/common/ITimelineDecoder.h"
#include "nerida-pipe/profiling/common/PipePacket.h"
#include "nerida-pipe/profiling/common/TimelineCaptureCommandHandler.h"
#include "nerida-pipe/profiling/common/TimelineDirectoryCaptureCommandHandler.h"

namespace corlith::ds::nerida {

/// What the first block of a Nerida inference-timeline stream says: the
/// versions of its directory and message packets, and its byte order.
struct timeline_stream_metadata_t {
    std::uint32_t directory_version = 0;
    std::uint32_t message_version = 0;
    /// Always the host's order for a record that was accepted.
    byte_order_t byte_order = byte_order_t::host;
};

/// Reads the stream metadata record (the stream's first block). A malformed
/// record raises codec_exception_t with code 4 and the failed check's text.
[[nodiscard]] timeline_stream_metadata_t parse_timeline_stream_metadata(const std::uint8_t* bytes, std::size_t size);

/// Reads one later block as exactly one packet, copying its data. A malformed
/// block raises codec_exception_t with code 4; one with a data length of 0
/// raises the pipe library's InvalidArgumentException.
[[nodiscard]] orvane::pipe::PipePacket parse_timeline_packet(const std::uint8_t* bytes, std::size_t size);

/// The two handlers of one stream: the capture handler for message packets
/// (family 1, packet 1), which calls the stream's decoder, and the quiet
/// directory handler (family 1, packet 0) that sets its thread-id width. Both
/// are held on the heap, so the record can move while the directory handler
/// keeps referring to the capture handler. The decoder must outlive it.
struct timeline_handlers_t {
    std::unique_ptr<orvane::pipe::TimelineCaptureCommandHandler> capture_handler;
    std::unique_ptr<orvane::pipe::TimelineDirectoryCaptureCommandHandler> directory_handler;
};

[[nodiscard]] timeline_handlers_t construct_timeline_handlers(orvane::pipe::ITimelineDecoder& consumer,
                                                              const timeline_stream_metadata_t& metadata);

/// Hands `packet` to the handler of its family and packet id, the capture
/// handler first; a packet of neither raises codec_exception_t with code 4.
/// The handlers' own errors (the pipe library's ProfilingException from a bad
/// directory, exceptions of the decoder) pass through.
void dispatch_timeline_packet(timeline_handlers_t& handlers, const orvane::pipe::PipePacket& packet);

}  // namespace corlith::ds::nerida
