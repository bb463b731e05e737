#pragma once

// What the render-stage processing of one virtual machine asks of the
// GPU-layers timeline of that machine: a home for its statistics blobs, the
// job of a render stage tagged with a timeline handle, and the closing of the
// frames still open at the end. The analyser's timeline is the GPU-layers
// timeline tracker (`make_gpulayers_render_stage_timeline`); tests put
// timelines of their own in its place.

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

    /// Closes the frame in progress of every device (streams, then devices,
    /// in ascending key order), writing its frame job.
    virtual void close_open_frames() = 0;

    /// The tracker the events tracker links jobs through; null for a
    /// timeline without one.
    [[nodiscard]] virtual gpulayers_timeline_tracker_t* gpulayers() noexcept { return nullptr; }
};

/// What a timeline of one source is made from, in the order the processing
/// has them.
struct render_stage_timeline_inputs_t {
    cam_report_stream_writer_t& writer;
    /// The GPU-layers timeline stream of the machine, when it has one.
    std::optional<::corlith::db::read::db_sorted_stream_reader_t> timeline_cursor;
    perfetto_metadata_tracker_t<cam_report_stream_writer_t>& metadata;
    cam_job_id_state_t& job_ids;
    images::warning_tracker_t& warnings;
    std::filesystem::path source_path;
};

using render_stage_timeline_factory_t =
    std::function<std::unique_ptr<render_stage_timeline_t>(render_stage_timeline_inputs_t&&)>;

/// The GPU-layers timeline tracker over `inputs`.
[[nodiscard]] std::unique_ptr<render_stage_timeline_t> make_gpulayers_render_stage_timeline(
    render_stage_timeline_inputs_t&& inputs);

}  // namespace corlith::analysis::cam
