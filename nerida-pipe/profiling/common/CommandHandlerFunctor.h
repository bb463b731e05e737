#pragma once

#include <cstdint>

#include "nerida-pipe/profiling/common/PipePacket.h"

namespace orvane::pipe {

/// Base of every packet handler: the family, packet id and version it was
/// made for. Which handler a packet goes to is the dispatcher's choice.
class CommandHandlerFunctor {
public:
    CommandHandlerFunctor(std::uint32_t familyId, std::uint32_t packetId, std::uint32_t version)
        : m_FamilyId(familyId), m_PacketId(packetId), m_Version(version) {}

    virtual void operator()(const PipePacket& packet) = 0;
    virtual ~CommandHandlerFunctor() = default;

    [[nodiscard]] std::uint32_t GetFamilyId() const noexcept { return m_FamilyId; }
    [[nodiscard]] std::uint32_t GetPacketId() const noexcept { return m_PacketId; }
    [[nodiscard]] std::uint32_t GetVersion() const noexcept { return m_Version; }

private:
    std::uint32_t m_FamilyId;
    std::uint32_t m_PacketId;
    std::uint32_t m_Version;
};

}  // namespace orvane::pipe
