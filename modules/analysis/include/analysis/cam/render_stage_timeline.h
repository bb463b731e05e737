#pragma once

// What the render-stage processing of one virtual machine asks of the
// GPU-layers timeline of that machine: a home for its statistics blobs, the
// job of a render stage tagged with a timeline handle, and the frame state
// of every device at the end, which the processing closes.
//
// Until the timeline tracker is built into the analyser, the production
// timeline (`make_untracked_render_stage_timeline`) knows no work items: a
// tagged render stage becomes a labelled job like an untagged one, and there
// are no device frames to close.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "analysis/cam/perfetto_events_tracker.h"
#include "analysis/cam/perfetto_metadata_tracker.h"
#include "analysis/cam/readers.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::cam {

/// The frame fields of one device of the timeline, as the end of the
/// processing reads and closes them. The references point into the device's
/// state and stay valid while the visit runs.
struct timeline_device_frame_t {
    /// Open frames; 0 when none is open.
    std::uint64_t& open_frames;
    std::int64_t& frame_start;
    std::int64_t& frame_end;
    std::uint64_t current_frame;
    /// Set once the device was matched to a render-stage device and context.
    const hw_device_record_t* perfetto_device;
    const hw_context_record_t* hw_context;
    /// The device's "Frames" track; `cam_invalid_uid` until it is fetched.
    cam_track_uid_t& frames_track;
};

class render_stage_timeline_t {
public:
    virtual ~render_stage_timeline_t() = default;

    /// Timeline stream id -> data id -> statistics blob, filled from the
    /// GPU-layers metadata items before the first event.
    [[nodiscard]] virtual stats_data_map_t& stats_data() = 0;

    /// The job of `event`, whose one timeline tag names work-item `handle`.
    virtual void add_timeline_linked_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                                         cam_track_uid_t track, const hw_context_record_t& context,
                                         std::uint64_t handle, std::int64_t start, std::int64_t end) = 0;

    /// Calls `visit` once per device state: stream ids ascending, then device
    /// handles ascending.
    virtual void for_each_device_frame(const std::function<void(timeline_device_frame_t&)>& visit) = 0;
};

/// What a timeline of one source is made from, in the order the processing
/// has them.
struct render_stage_timeline_inputs_t {
    cam_report_stream_writer_t& writer;
    /// The GPU-layers timeline stream of the machine, when it has one.
    std::optional<::corlith::db::read::db_sorted_stream_reader_t> timeline_cursor;
    perfetto_metadata_tracker_t<cam_report_stream_writer_t>& metadata;
    cam_job_id_state_t& job_ids;
    std::filesystem::path source_path;
};

using render_stage_timeline_factory_t =
    std::function<std::unique_ptr<render_stage_timeline_t>(render_stage_timeline_inputs_t&&)>;

/// The timeline without a tracker behind it: linked jobs become labelled
/// jobs and no device has a frame.
[[nodiscard]] std::unique_ptr<render_stage_timeline_t> make_untracked_render_stage_timeline(
    render_stage_timeline_inputs_t&& inputs);

}  // namespace corlith::analysis::cam
