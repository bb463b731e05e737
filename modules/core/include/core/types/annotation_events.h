#pragma once

// The events that the messages of an annotation stream describe. Every event
// but the counter definition carries the two values of the stream's
// connection header (the annotating thread and its process).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/types/counters.h"
#include "core/types/timestamp_tuple.h"

namespace corlith::jubrelformat::events {

/// The colour of texts and markers sent without one.
inline constexpr std::uint32_t default_annotation_colour = 0xFFD0D0D0u;

struct annotation_text_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::int32_t channel = 0;
    std::uint32_t colour = default_annotation_colour;
    std::string text;

    friend bool operator==(const annotation_text_event_t&, const annotation_text_event_t&) = default;
};

struct annotation_text_name_channel_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::int32_t channel = 0;
    std::int32_t group = 0;
    std::string name;

    friend bool operator==(const annotation_text_name_channel_event_t&,
                           const annotation_text_name_channel_event_t&) = default;
};

struct annotation_text_name_group_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::int32_t group = 0;
    std::string name;

    friend bool operator==(const annotation_text_name_group_event_t&,
                           const annotation_text_name_group_event_t&) = default;
};

struct annotation_visual_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::string text;
    /// The picture's bytes.
    std::vector<std::uint8_t> data;

    friend bool operator==(const annotation_visual_event_t&, const annotation_visual_event_t&) = default;
};

struct annotation_bookmark_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t colour = default_annotation_colour;
    std::string text;

    friend bool operator==(const annotation_bookmark_event_t&, const annotation_bookmark_event_t&) = default;
};

/// A counter that the annotating application defines; `key` is the stored
/// key (the received one plus 0x10000).
struct annotation_counter_definition_t {
    std::uint32_t key = 0;
    counter_basic_properties_t properties;

    friend bool operator==(const annotation_counter_definition_t&, const annotation_counter_definition_t&) = default;
};

struct counter_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t key = 0;
    std::int64_t value = 0;

    friend bool operator==(const counter_event_t&, const counter_event_t&) = default;
};

struct activity_switch_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t key = 0;
    std::int32_t activity = 0;
    /// The thread the activity is attributed to, as sent.
    std::int32_t activity_tid = 0;

    friend bool operator==(const activity_switch_event_t&, const activity_switch_event_t&) = default;
};

struct activity_stop_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t key = 0;
    std::int32_t activity_tid = 0;

    friend bool operator==(const activity_stop_event_t&, const activity_stop_event_t&) = default;
};

struct cam_track_definition_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::uint32_t track_uid = 0;
    /// -1 for a top-level track.
    std::int32_t parent_track = 0;
    std::string name;

    friend bool operator==(const cam_track_definition_event_t&, const cam_track_definition_event_t&) = default;
};

struct cam_job_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::uint64_t duration = 0;
    std::uint32_t colour = 0;
    std::uint32_t primary_dependency = 0;
    std::vector<std::uint32_t> dependencies;
    std::string name;

    friend bool operator==(const cam_job_event_t&, const cam_job_event_t&) = default;
};

struct cam_view_definition_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::string name;

    friend bool operator==(const cam_view_definition_event_t&, const cam_view_definition_event_t&) = default;
};

struct cam_job_start_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::uint32_t colour = 0;
    std::string name;

    friend bool operator==(const cam_job_start_event_t&, const cam_job_start_event_t&) = default;
};

struct cam_job_dependencies_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::uint32_t job_uid = 0;
    std::uint32_t primary_dependency = 0;
    std::vector<std::uint32_t> dependencies;

    friend bool operator==(const cam_job_dependencies_event_t&, const cam_job_dependencies_event_t&) = default;
};

struct cam_job_stop_event_t {
    timestamp_tuple_t time;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t view_uid = 0;
    std::uint32_t job_uid = 0;

    friend bool operator==(const cam_job_stop_event_t&, const cam_job_stop_event_t&) = default;
};

/// What one annotation message describes; empty for a type that decodes
/// nothing.
using annotation_event_t =
    std::variant<std::monostate, annotation_text_event_t, annotation_text_name_channel_event_t,
                 annotation_text_name_group_event_t, annotation_visual_event_t, annotation_bookmark_event_t,
                 annotation_counter_definition_t, counter_event_t, activity_switch_event_t, activity_stop_event_t,
                 cam_track_definition_event_t, cam_job_event_t, cam_view_definition_event_t, cam_job_start_event_t,
                 cam_job_dependencies_event_t, cam_job_stop_event_t>;

}  // namespace corlith::jubrelformat::events
