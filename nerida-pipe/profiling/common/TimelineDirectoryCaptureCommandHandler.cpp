/*
 * Stores the stream header and declarations of a directory packet, then passes the thread-id width
 * to the capture handler, which decodes no messages while its width is 0.
 */
#include "nerida-pipe/profiling/common/TimelineDirectoryCaptureCommandHandler.h"

#include "nerida-pipe/profiling/common/DirectoryDump.h"

namespace orvane::pipe {

TimelineDirectoryCaptureCommandHandler::TimelineDirectoryCaptureCommandHandler(
    std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version,
    TimelineCaptureCommandHandler& timelineCaptureCommandHandler, bool quietOperation)
    : CommandHandlerFunctor(familyId, packetId, version),
      m_TimelineCaptureCommandHandler(timelineCaptureCommandHandler),
      m_QuietOperation(quietOperation) {}

void TimelineDirectoryCaptureCommandHandler::operator()(const PipePacket& packet) {
    const std::uint32_t length = packet.GetLength();
    // The header and count fill only 7 bytes, yet a packet of exactly 7 is ignored too.
    if (length < 8) {
        return;
    }
    const unsigned char* data = packet.GetData();
    m_StreamHeader.m_StreamVersion = ReadU8(data, 0);
    m_StreamHeader.m_PointerBytes = ReadU8(data, 1);
    m_StreamHeader.m_ThreadIdBytes = ReadU8(data, 2);

    const std::uint32_t count = ReadU32(data, 3);
    std::uint32_t offset = 7;
    for (std::uint32_t i = 0; i < count; ++i) {
        m_SwTraceMessages.push_back(ReadSwTraceMessage(data, offset, length));
    }
    // Must stay after the loop: a declaration that throws then leaves the old width in force,
    // although the stream header has already been replaced.
    m_TimelineCaptureCommandHandler.SetThreadIdSize(m_StreamHeader.m_ThreadIdBytes);
    if (!m_QuietOperation) {
        DumpDirectory(*this);
    }
}

}  // namespace orvane::pipe
