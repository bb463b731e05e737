#pragma once

#include <cstdint>
#include <memory>

namespace orvane::pipe {

/// One packet of a timeline stream: the header word with the family and
/// packet id taken from it, the data length and the owned data.
class PipePacket {
public:
    /// A length of 0 with data present releases the data and raises
    /// InvalidArgumentException.
    PipePacket(std::uint32_t header, std::uint32_t length, std::unique_ptr<unsigned char[]>& data);
    PipePacket(PipePacket&&) noexcept = default;
    PipePacket& operator=(PipePacket&&) noexcept = default;
    PipePacket(const PipePacket&) = delete;
    PipePacket& operator=(const PipePacket&) = delete;

    [[nodiscard]] std::uint32_t GetHeader() const noexcept { return m_Header; }
    [[nodiscard]] std::uint32_t GetPacketFamily() const noexcept { return m_PacketFamily; }
    [[nodiscard]] std::uint32_t GetPacketId() const noexcept { return m_PacketId; }
    [[nodiscard]] std::uint32_t GetLength() const noexcept { return m_Length; }
    [[nodiscard]] const unsigned char* GetData() const noexcept { return m_Data.get(); }
    [[nodiscard]] bool IsEmpty() const noexcept { return m_Data == nullptr; }

private:
    std::uint32_t m_Header;
    std::uint32_t m_PacketFamily;
    std::uint32_t m_PacketId;
    std::uint32_t m_Length;
    std::unique_ptr<unsigned char[]> m_Data;
};

}  // namespace orvane::pipe
