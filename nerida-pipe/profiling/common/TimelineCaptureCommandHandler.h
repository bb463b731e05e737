#pragma once

#include <cstdint>

#include "nerida-pipe/profiling/common/CommandHandlerFunctor.h"
#include "nerida-pipe/profiling/common/ITimelineDecoder.h"

namespace orvane::pipe {

/// Decodes timeline message packets (labels, entities, event classes,
/// relationships, events) into calls of its decoder. A packet whose messages
/// cannot all be decoded ends with one error line through the Error logger.
class TimelineCaptureCommandHandler : public CommandHandlerFunctor {
public:
    TimelineCaptureCommandHandler(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version,
                                  ITimelineDecoder& timelineDecoder, std::uint32_t threadIdSize = 0);

    void operator()(const PipePacket& packet) override;

    void SetThreadIdSize(std::uint32_t size) noexcept { m_ThreadIdSize = size; }
    [[nodiscard]] std::uint32_t GetThreadIdSize() const noexcept { return m_ThreadIdSize; }

private:
    enum class Outcome { Decoded, Failed, Stop };

    /// Decodes the message at `offset`, advancing it; `Stop` when the message
    /// cannot be read from the data.
    Outcome DecodeMessage(const unsigned char* data, std::uint32_t declarationId, std::uint32_t& offset);

    ITimelineDecoder& m_TimelineDecoder;
    std::uint32_t m_ThreadIdSize;
    std::uint32_t m_PacketLength = 0;
};

}  // namespace orvane::pipe
