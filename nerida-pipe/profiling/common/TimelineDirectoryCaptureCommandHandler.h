#pragma once

#include <cstdint>
#include <vector>

#include "nerida-pipe/profiling/common/CommandHandlerFunctor.h"
#include "nerida-pipe/profiling/common/SwTrace.h"
#include "nerida-pipe/profiling/common/TimelineCaptureCommandHandler.h"

namespace orvane::pipe {

/// Reads directory packets: the stream header, whose thread-id width it hands
/// to its capture handler, and the declarations of the message kinds, which
/// it collects for its whole life. Unless quiet it prints the directory after
/// every packet.
class TimelineDirectoryCaptureCommandHandler : public CommandHandlerFunctor {
public:
    struct StreamHeader {
        std::uint8_t m_StreamVersion = 0;
        std::uint8_t m_PointerBytes = 0;
        std::uint8_t m_ThreadIdBytes = 0;
    };

    TimelineDirectoryCaptureCommandHandler(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version,
                                           TimelineCaptureCommandHandler& timelineCaptureCommandHandler,
                                           bool quietOperation = false);

    /// A bad declaration raises ProfilingException; the declarations read
    /// before it stay and the thread-id width is not changed.
    void operator()(const PipePacket& packet) override;

    [[nodiscard]] const StreamHeader& GetStreamHeader() const noexcept { return m_StreamHeader; }
    [[nodiscard]] const std::vector<SwTraceDeclaration>& GetDeclarations() const noexcept {
        return m_SwTraceMessages;
    }

private:
    StreamHeader m_StreamHeader;
    std::vector<SwTraceDeclaration> m_SwTraceMessages;
    TimelineCaptureCommandHandler& m_TimelineCaptureCommandHandler;
    bool m_QuietOperation;
};

}  // namespace orvane::pipe
