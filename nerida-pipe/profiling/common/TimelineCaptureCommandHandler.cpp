/*
 * Turns the bytes of one packet into calls of the timeline decoder, message after message, until
 * the data ends or a message fails. The call operator checks the thread-id width and the length,
 * then loops: it reads a u32 declaration id, and DecodeMessage reads the body through a fresh
 * MessageReader. They share one offset by reference, so it marks the next message after a success
 * and the stopping point after a failure. The decoder is called only once a message has been read
 * in full.
 */
#include "nerida-pipe/profiling/common/TimelineCaptureCommandHandler.h"

#include "nerida-pipe/profiling/common/Logging.h"
#include "nerida-pipe/profiling/common/SwTrace.h"

namespace orvane::pipe {

namespace {

using DecodeStatus = ITimelineDecoder::DecodeStatus;

/// Reads fields of one message within the packet's data; a field that would
/// lie past the end marks the reader as short and reads nothing.
class MessageReader {
public:
    MessageReader(const unsigned char* data, std::uint32_t length, std::uint32_t& offset)
        : m_Data(data), m_Length(length), m_Offset(offset) {}

    // Reads return 0 once the reader is short, and 0 is also a possible field value, so callers
    // must ask this before they use what they read.
    [[nodiscard]] bool Short() const noexcept { return m_Short; }

    bool Has(std::uint64_t size) {
        // The sum is taken in 64 bits, since a u32 offset plus a large size could wrap and pass
        // the check. The flag is not cleared again, so a smaller field after the one that failed
        // is not read out of place.
        if (!m_Short && static_cast<std::uint64_t>(m_Offset) + size > m_Length) {
            m_Short = true;
        }
        return !m_Short;
    }

    std::uint32_t U32() {
        if (!Has(4)) {
            return 0;
        }
        const std::uint32_t value = ReadU32(m_Data, m_Offset);
        m_Offset += 4;
        return value;
    }

    std::uint64_t U64() {
        if (!Has(8)) {
            return 0;
        }
        const std::uint64_t value = ReadU64(m_Data, m_Offset);
        m_Offset += 8;
        return value;
    }

    /// The thread id of an event: a u32 or u64 for widths 4 and 8, otherwise
    /// the bytes are skipped and the id is 0.
    std::uint64_t ThreadId(std::uint32_t width) {
        if (!Has(width)) {
            return 0;
        }
        std::uint64_t value = 0;
        if (width == 4) {
            value = ReadU32(m_Data, m_Offset);
        } else if (width == 8) {
            value = ReadU64(m_Data, m_Offset);
        }
        m_Offset += width;
        return value;
    }

    /// A label name of `length` bytes counting its terminator, in a field
    /// padded to whole words.
    bool Name(std::uint32_t length, std::string& name) {
        // Rounds up to whole words: length 5 gives 4 * (8 / 4) = 8 bytes, length 4 gives 4. The
        // 64-bit cast keeps a length near the u32 maximum from wrapping to a tiny field.
        const std::uint64_t field = 4 * ((static_cast<std::uint64_t>(length) + 3) / 4);
        if (length == 0 || !Has(field)) {
            m_Short = true;
            return false;
        }
        // The field is known to fit in the packet here, which bounds the allocation, and length is
        // at least 1, so the subtraction cannot wrap.
        name.reserve(length - 1);
        for (std::uint32_t i = 0; i + 1 < length; ++i) {
            name.push_back(static_cast<char>(ReadU8(m_Data, m_Offset + i)));
        }
        m_Offset += static_cast<std::uint32_t>(field);
        return true;
    }

private:
    const unsigned char* m_Data;
    std::uint32_t m_Length;
    std::uint32_t& m_Offset;
    bool m_Short = false;
};

}  // namespace

TimelineCaptureCommandHandler::TimelineCaptureCommandHandler(std::uint32_t familyId, std::uint32_t packetId,
                                                             std::uint32_t version,
                                                             ITimelineDecoder& timelineDecoder,
                                                             std::uint32_t threadIdSize)
    : CommandHandlerFunctor(familyId, packetId, version),
      m_TimelineDecoder(timelineDecoder),
      m_ThreadIdSize(threadIdSize) {}

void TimelineCaptureCommandHandler::operator()(const PipePacket& packet) {
    // DecodeMessage takes the end of the data from this member, so it must be set before the loop.
    m_PacketLength = packet.GetLength();
    // Tested before the length, so with an unset width even a packet too short to decode logs this
    // error.
    if (m_ThreadIdSize == 0) {
        PIPE_LOG(Error) << "TimelineCaptureCommandHandler: m_ThreadIdSize has not been set";
        return;
    }
    if (m_PacketLength < 8) {
        return;
    }
    const unsigned char* data = packet.GetData();
    std::uint32_t offset = 0;
    while (offset < m_PacketLength) {
        std::uint32_t declarationId = 0;
        Outcome outcome;
        if (static_cast<std::uint64_t>(offset) + 4 > m_PacketLength) {
            // A declaration id cut by the end of the data: the bytes that are
            // there name it in the error line.
            for (std::uint32_t i = m_PacketLength; i-- > offset;) {
                // Goes from the last byte back, so the first byte ends up lowest: 04 01 gives
                // 0x0104. The offset stays at the start of the cut id.
                declarationId = (declarationId << 8) | ReadU8(data, i);
            }
            outcome = Outcome::Stop;
        } else {
            declarationId = ReadU32(data, offset);
            offset += 4;
            outcome = DecodeMessage(data, declarationId, offset);
        }
        if (outcome != Outcome::Decoded) {
            // After a failed decoder call the offset is already past the message; after a stop it
            // is at the first field that was not read, or just past an unknown id.
            PIPE_LOG(Error) << "Decode of timeline message type [" << declarationId << "] at offset [" << offset
                            << "] failed";
            return;
        }
    }
}

TimelineCaptureCommandHandler::Outcome TimelineCaptureCommandHandler::DecodeMessage(const unsigned char* data,
                                                                                    std::uint32_t declarationId,
                                                                                    std::uint32_t& offset) {
    MessageReader reader(data, m_PacketLength, offset);
    DecodeStatus status = DecodeStatus::Ok;
    switch (declarationId) {
        case 0: {
            ITimelineDecoder::TimelineLabel label;
            // The order of these reads is the layout of the message. One Short check after several
            // reads is enough, because the flag stays set.
            label.id = reader.U64();
            const std::uint32_t length = reader.U32();
            if (reader.Short() || !reader.Name(length, label.name)) {
                return Outcome::Stop;
            }
            status = m_TimelineDecoder.OnLabel(label);
            break;
        }
        case 1: {
            ITimelineDecoder::TimelineEntity entity;
            entity.id = reader.U64();
            if (reader.Short()) {
                return Outcome::Stop;
            }
            status = m_TimelineDecoder.OnEntity(entity);
            break;
        }
        case 2: {
            ITimelineDecoder::TimelineEventClass eventClass;
            eventClass.id = reader.U64();
            eventClass.name_id = reader.U64();
            if (reader.Short()) {
                return Outcome::Stop;
            }
            status = m_TimelineDecoder.OnEventClass(eventClass);
            break;
        }
        case 3: {
            ITimelineDecoder::TimelineRelationship relationship;
            relationship.kind = static_cast<ITimelineDecoder::RelationshipType>(reader.U32());
            relationship.id = reader.U64();
            relationship.head_id = reader.U64();
            relationship.tail_id = reader.U64();
            relationship.attribute_id = reader.U64();
            if (reader.Short()) {
                return Outcome::Stop;
            }
            status = m_TimelineDecoder.OnRelationship(relationship);
            break;
        }
        case 4: {
            ITimelineDecoder::TimelineEvent event;
            event.timestamp = reader.U64();
            // With its declaration id an event takes 20 + width bytes, so the width also decides
            // where the next message is looked for.
            event.thread_id = reader.ThreadId(m_ThreadIdSize);
            event.id = reader.U64();
            if (reader.Short()) {
                return Outcome::Stop;
            }
            status = m_TimelineDecoder.OnEvent(event);
            break;
        }
        default:
            // No message kind has this id, so nothing after it has a known
            // length.
            return Outcome::Stop;
    }
    // Only Failed ends the packet; other status values count as decoded.
    return status == DecodeStatus::Failed ? Outcome::Failed : Outcome::Decoded;
}

}  // namespace orvane::pipe
