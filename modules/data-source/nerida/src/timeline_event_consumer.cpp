#include "data-source/nerida/timeline_event_consumer.h"

#include <system_error>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::nerida {

namespace {

using entitymodel::entity_type_t;
using RelationshipType = orvane::pipe::ITimelineDecoder::RelationshipType;

[[noreturn]] void fail(const char* what) {
    throw codec_exception_t(codec_error_code_t::invalid_neridex_timeline_data, what);
}

entity_type_t type_named(const std::string& value) {
    if (value == "network") {
        return entity_type_t::network;
    }
    if (value == "inference") {
        return entity_type_t::inference;
    }
    if (value == "layer") {
        return entity_type_t::layer;
    }
    if (value == "workload") {
        return entity_type_t::workload;
    }
    if (value == "workload_execution") {
        return entity_type_t::workload_execution;
    }
    return entity_type_t::none;
}

}  // namespace

std::int32_t parse_process_id(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '+') {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && text[at] == '-') {
        negative = true;
        ++at;
    }
    if (at == text.size()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), text);
    }
    std::int64_t value = 0;
    bool too_large = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), text);
        }
        if (!too_large) {
            value = value * 10 + (c - '0');
            too_large = value > 2147483648LL;
        }
    }
    if (negative) {
        value = -value;
    }
    if (too_large || value > 2147483647LL || value < -2147483648LL) {
        throw std::system_error(std::make_error_code(std::errc::result_out_of_range), text);
    }
    return static_cast<std::int32_t>(value);
}

const std::string& timeline_event_consumer_t::label(std::uint64_t id) const {
    const auto found = labels.find(id);
    if (found == labels.end()) {
        fail("missing label");
    }
    return found->second;
}

timeline_event_consumer_t::DecodeStatus timeline_event_consumer_t::OnLabel(const TimelineLabel& record) {
    labels[record.id] = record.name;
    return DecodeStatus::Ok;
}

timeline_event_consumer_t::DecodeStatus timeline_event_consumer_t::OnEventClass(const TimelineEventClass& record) {
    const std::string& text = label(record.name_id);
    event_class_t kind = event_class_t::other;
    if (text == "end_of_life") {
        kind = event_class_t::end_of_life;
    } else if (text == "start_of_life") {
        kind = event_class_t::start_of_life;
    }
    event_classes[record.id] = kind;
    return DecodeStatus::Ok;
}

timeline_event_consumer_t::DecodeStatus timeline_event_consumer_t::OnEvent(const TimelineEvent& record) {
    events[record.id] = event_t{record.timestamp, record.thread_id};
    return DecodeStatus::Ok;
}

timeline_event_consumer_t::DecodeStatus timeline_event_consumer_t::OnEntity(const TimelineEntity& record) {
    model.set_entity_type(record.id, entity_type_t::none);
    return DecodeStatus::Ok;
}

timeline_event_consumer_t::DecodeStatus timeline_event_consumer_t::OnRelationship(
    const TimelineRelationship& record) {
    switch (record.kind) {
        case RelationshipType::StructureLink: {
            const std::string& text = label(record.attribute_id);
            if (text == "child") {
                model.link_child(record.head_id, record.tail_id);
            } else if (text == "connection") {
                model.link_connection(record.head_id, record.tail_id);
            } else if (text == "execution_of") {
                model.link_execution_of(record.head_id, record.tail_id);
            }
            break;
        }
        case RelationshipType::EventLink: {
            const auto event = events.find(record.tail_id);
            if (event == events.end()) {
                fail("missing event");
            }
            const auto kind = event_classes.find(record.attribute_id);
            if (kind == event_classes.end()) {
                fail("missing event class");
            }
            switch (kind->second) {
                case event_class_t::other:
                    break;
                case event_class_t::start_of_life:
                    model.entity_start_of_life(record.head_id, event->second.timestamp);
                    break;
                case event_class_t::end_of_life:
                    model.entity_end_of_life(record.head_id, event->second.timestamp);
                    break;
                default:
                    CORLITH_FAIL("Invalid event_class_t");
            }
            break;
        }
        case RelationshipType::PlainLink:
            break;
        case RelationshipType::PropertyLink: {
            const std::string& attribute = label(record.attribute_id);
            const std::string& value = label(record.tail_id);
            if (attribute == "type") {
                model.set_entity_type(record.head_id, type_named(value));
            } else if (attribute == "name") {
                model.set_entity_name(record.head_id, value);
            } else if (attribute == "backendId") {
                model.set_entity_backend_id(record.head_id, value);
            } else if (attribute == "processId") {
                const std::int32_t pid = parse_process_id(value);
                model.set_entity_tid(record.head_id, static_cast<std::uint32_t>(pid));
            }
            break;
        }
        default:
            CORLITH_FAIL("Invalid RelationshipType");
    }
    return DecodeStatus::Ok;
}

std::unique_ptr<timeline_event_consumer_t> construct_timeline_event_consumer(camrenderer::i_cam_renderer_t& renderer) {
    return std::make_unique<timeline_event_consumer_t>(renderer);
}

}  // namespace corlith::ds::nerida
