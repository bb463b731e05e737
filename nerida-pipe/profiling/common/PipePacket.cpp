#include "nerida-pipe/profiling/common/PipePacket.h"

#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace orvane::pipe {

PipePacket::PipePacket(std::uint32_t header, std::uint32_t length, std::unique_ptr<unsigned char[]>& data)
    : m_Header(header),
      m_PacketFamily((header >> 26) & 0x3F),
      m_PacketId((header >> 16) & 0x3FF),
      m_Length(length),
      m_Data(std::move(data)) {
    if (m_Length == 0 && m_Data != nullptr) {
        m_Data.reset();
        throw InvalidArgumentException("Data should be null when length is zero");
    }
}

}  // namespace orvane::pipe
