#pragma once

#include <cstdint>
#include <string>

namespace orvane::pipe {

/// The receiver of decoded timeline messages. The records live only for the
/// call; a decoder that keeps data copies it.
class ITimelineDecoder {
public:
    /// Only Failed (1) stops a packet; any other value counts as success.
    enum class DecodeStatus : std::uint32_t {
        Ok = 0,
        Failed = 1,
    };

    /// Kept exactly as read: a value outside the enumeration is passed on.
    enum class RelationshipType : std::uint32_t {
        StructureLink = 0,
        EventLink = 1,
        PlainLink = 2,
        PropertyLink = 3,
    };

    struct TimelineEntity {
        std::uint64_t id = 0;
    };

    struct TimelineEventClass {
        std::uint64_t id = 0;
        std::uint64_t name_id = 0;
    };

    struct TimelineEvent {
        std::uint64_t id = 0;
        std::uint64_t timestamp = 0;
        /// A 4-byte thread id is widened with zeros.
        std::uint64_t thread_id = 0;
    };

    struct TimelineLabel {
        std::uint64_t id = 0;
        std::string name;
    };

    struct TimelineRelationship {
        RelationshipType kind = RelationshipType::StructureLink;
        std::uint64_t id = 0;
        std::uint64_t head_id = 0;
        std::uint64_t tail_id = 0;
        std::uint64_t attribute_id = 0;
    };

    virtual ~ITimelineDecoder() = default;
    virtual DecodeStatus OnEntity(const TimelineEntity& entity) = 0;
    virtual DecodeStatus OnEventClass(const TimelineEventClass& eventClass) = 0;
    virtual DecodeStatus OnEvent(const TimelineEvent& event) = 0;
    virtual DecodeStatus OnLabel(const TimelineLabel& label) = 0;
    virtual DecodeStatus OnRelationship(const TimelineRelationship& relationship) = 0;
};

}  // namespace orvane::pipe
