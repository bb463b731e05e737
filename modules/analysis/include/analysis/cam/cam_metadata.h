#pragma once

// The metadata of one CAM report stream: its view, the job-name table, the
// tree of tracks, the GPU work items and the context keys, each stored as an
// untimed item of the stream and named by its metadata token.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/cam/cam_work_payload.h"
#include "analysis/images/warning_tracker.h"

namespace corlith::analysis::report {

/// The metadata tokens of the items of a CAM report stream.
enum class cam_metadata_token_t : std::uint64_t {
    view_definition = 0,
    name_entry = 1,
    track_definition = 2,
    work_item = 3,
    context_key = 4,
};

/// The parent uid of a track at the top of its view.
inline constexpr std::uint32_t cam_top_level_track = 0xFFFFFFFFU;

struct cam_track_definition_t {
    std::uint32_t track_uid = 0;
    std::uint32_t parent_track_uid = cam_top_level_track;
    std::vector<cam_track_definition_t> children;
    std::string name;

    friend bool operator==(const cam_track_definition_t&, const cam_track_definition_t&) = default;
};

struct cam_work_item_t {
    std::uint64_t item_uid = 0;
    std::uint64_t frame_number = 0;
    std::uint64_t second_identifier = 0;
    std::uint64_t third_identifier = 0;
    cam::cam_work_payload_t payload;
    std::vector<std::string> labels;

    friend bool operator==(const cam_work_item_t&, const cam_work_item_t&) = default;
};

/// The handles and stage value that identify the context of a GPU job.
struct context_key_t {
    std::optional<std::uint64_t> first_handle;
    std::optional<std::uint64_t> second_handle;
    std::optional<std::uint64_t> third_handle;
    std::optional<std::uint32_t> stage_value;

    friend bool operator==(const context_key_t&, const context_key_t&) = default;
};

/// The model of one report stream, created by its view definition.
struct cam_stream_metadata_t {
    std::vector<cam_track_definition_t> tracks;
    std::unordered_map<std::uint32_t, std::string> names;
    std::unordered_map<std::uint64_t, cam_work_item_t> work_items;
    std::unordered_map<std::uint64_t, context_key_t> context_keys;
    std::string view_name;
    std::int64_t process_utid = -1;
    std::uint32_t view_uid = 0;
    std::uint64_t vm_uid = 0;
};

/// The decoding state of one report stream.
struct cam_metadata_decode_context_t {
    std::optional<cam_stream_metadata_t> result;
    images::warning_tracker_t& warnings;
};

/// Applies one metadata item (`token`, `bytes`) to the stream's model. The
/// view definition must come first and only once; a track whose parent is not
/// defined yet is dropped with a warning. Malformed items raise
/// assertion_failure_t ("failed to unpack value; ..." for cut fields).
void decode_cam_metadata_item(std::uint64_t token, std::span<const std::uint8_t> bytes,
                              cam_metadata_decode_context_t& context);

/// The first track with `uid` in depth-first pre-order, or null.
[[nodiscard]] cam_track_definition_t* find_track_by_uid(std::uint32_t uid,
                                                        std::vector<cam_track_definition_t>& tracks);
[[nodiscard]] const cam_track_definition_t* find_track_by_uid(std::uint32_t uid,
                                                              const std::vector<cam_track_definition_t>& tracks);

}  // namespace corlith::analysis::report
