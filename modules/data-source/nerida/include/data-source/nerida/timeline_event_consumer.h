#pragma once

// The decoder of a Nerida stream's timeline messages into operations of its
// entity model.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "data-source/nerida/cam_renderer.h"
#include "data-source/nerida/entity_model/entity_model.h"
#include "nerida-pipe/profiling/common/ITimelineDecoder.h"

namespace corlith::ds::nerida {

enum class event_class_t : std::uint32_t {
    other = 0,
    start_of_life = 1,
    end_of_life = 2,
};

/// The decoder of one Nerida stream's timeline messages: it keeps labels,
/// events and event classes and turns entity declarations and relationships
/// into operations of the stream's entity model. Bad input raises
/// (codec_exception_t, assertion_failure_t, or std::system_error for a
/// "processId" that is not a 32-bit number); no operation answers Failed.
class timeline_event_consumer_t final : public orvane::pipe::ITimelineDecoder {
public:
    struct event_t {
        std::uint64_t timestamp = 0;
        std::uint64_t thread_id = 0;
    };

    explicit timeline_event_consumer_t(camrenderer::i_cam_renderer_t& renderer) noexcept : model(renderer) {}

    DecodeStatus OnEntity(const TimelineEntity& entity) override;
    DecodeStatus OnEventClass(const TimelineEventClass& eventClass) override;
    DecodeStatus OnEvent(const TimelineEvent& event) override;
    DecodeStatus OnLabel(const TimelineLabel& label) override;
    DecodeStatus OnRelationship(const TimelineRelationship& relationship) override;

    [[nodiscard]] const entitymodel::entity_model_t& entity_model() const noexcept { return model; }

private:
    const std::string& label(std::uint64_t id) const;

    std::unordered_map<std::uint64_t, std::string> labels;
    std::unordered_map<std::uint64_t, event_t> events;
    std::unordered_map<std::uint64_t, event_class_t> event_classes;
    entitymodel::entity_model_t model;
};

/// An empty consumer sending its model's output to `renderer`, which must
/// outlive it.
[[nodiscard]] std::unique_ptr<timeline_event_consumer_t> construct_timeline_event_consumer(
    camrenderer::i_cam_renderer_t& renderer);

/// A "processId" value as a signed 32-bit number: an optional "+", an
/// optional "-", then decimal digits making up the whole text. Anything else
/// raises std::system_error of the generic category with the text as its
/// message: ERANGE for a number outside the 32-bit range, EINVAL otherwise.
[[nodiscard]] std::int32_t parse_process_id(const std::string& text);

}  // namespace corlith::ds::nerida
