#include "data-source/nerida/timeline_stream.h"

#include <cstring>
#include <span>

#include "core/codec/codec_exception.h"

namespace corlith::ds::nerida {

namespace {

constexpr std::uint32_t metadata_magic = 0x45495434;
constexpr std::uint32_t swapped_metadata_magic = 0x34544945;
constexpr std::uint32_t directory_packet_identifier = 0x04000000;  // family 1, packet 0
constexpr std::uint32_t message_packet_identifier = 0x04010000;    // family 1, packet 1
constexpr std::size_t minimum_metadata_size = 44;                  // header and data up to the table offset
constexpr std::size_t version_table_offset_position = 40;

[[noreturn]] void fail(const char* what) {
    throw codec_exception_t(codec_error_code_t::invalid_neridex_timeline_data, what);
}

}  // namespace

timeline_stream_metadata_t parse_timeline_stream_metadata(const std::uint8_t* bytes, std::size_t size) {
    if (size < minimum_metadata_size) {
        fail("stream metadata too short");
    }
    byte_buffer_reader_t reader({bytes, size});
    if (reader.read_u32() != 0) {
        fail("invalid stream metadata type field");
    }
    const std::uint64_t length = reader.read_u32();
    const std::uint32_t magic = reader.read_u32();
    if (magic == swapped_metadata_magic) {
        fail("cross-endian not supported");
    }
    if (magic != metadata_magic) {
        fail("invalid stream metadata magic field");
    }
    if (size != length + 8) {
        fail("invalid stream metadata size field");
    }
    byte_buffer_reader_t data({bytes + 8, size - 8});
    (void)data.read_span(version_table_offset_position - 8);
    const std::uint64_t table = data.read_u32();
    if (table + 4 > length) {
        fail("invalid stream metadata version table offset");
    }
    byte_buffer_reader_t entries({bytes + 8, size - 8}, byte_order_t::host, static_cast<std::size_t>(table));
    const std::uint64_t count = entries.read_u32() >> 16;
    if (table + 4 + 8 * count > length) {
        fail("invalid stream metadata version table count");
    }
    if (count == 0) {
        fail("missing stream metadata timeline version");
    }
    bool have_directory = false;
    bool have_message = false;
    timeline_stream_metadata_t metadata;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t identifier = entries.read_u32();
        const std::uint32_t version = entries.read_u32();
        if (identifier == directory_packet_identifier) {
            metadata.directory_version = version;
            have_directory = true;
        } else if (identifier == message_packet_identifier) {
            metadata.message_version = version;
            have_message = true;
        }
    }
    if (!have_directory || !have_message) {
        fail("missing stream metadata timeline version");
    }
    metadata.byte_order = byte_order_t::host;
    return metadata;
}

orvane::pipe::PipePacket parse_timeline_packet(const std::uint8_t* bytes, std::size_t size) {
    if (size < 8) {
        fail("packet too short");
    }
    byte_buffer_reader_t reader({bytes, size});
    const std::uint32_t header = reader.read_u32();
    const std::uint32_t length = reader.read_u32();
    if (size != static_cast<std::uint64_t>(length) + 8) {
        fail("invalid packet size field");
    }
    // The buffer is made also for an empty packet: the packet record refuses
    // data with a length of 0.
    auto data = std::make_unique<unsigned char[]>(length);
    if (length != 0) {
        std::memcpy(data.get(), bytes + 8, length);
    }
    return orvane::pipe::PipePacket(header, length, data);
}

timeline_handlers_t construct_timeline_handlers(orvane::pipe::ITimelineDecoder& consumer,
                                                const timeline_stream_metadata_t& metadata) {
    timeline_handlers_t handlers;
    handlers.capture_handler =
        std::make_unique<orvane::pipe::TimelineCaptureCommandHandler>(1, 1, metadata.message_version, consumer, 0);
    handlers.directory_handler = std::make_unique<orvane::pipe::TimelineDirectoryCaptureCommandHandler>(
        1, 0, metadata.directory_version, *handlers.capture_handler, true);
    return handlers;
}

void dispatch_timeline_packet(timeline_handlers_t& handlers, const orvane::pipe::PipePacket& packet) {
    const auto matches = [&packet](const orvane::pipe::CommandHandlerFunctor& handler) {
        return packet.GetPacketFamily() == handler.GetFamilyId() && packet.GetPacketId() == handler.GetPacketId();
    };
    if (matches(*handlers.capture_handler)) {
        (*handlers.capture_handler)(packet);
    } else if (matches(*handlers.directory_handler)) {
        (*handlers.directory_handler)(packet);
    } else {
        fail("invalid packet type");
    }
}

}  // namespace corlith::ds::nerida
