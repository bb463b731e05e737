#pragma once

// The state of one render-stage source while its hw events become CAM jobs,
// and the labelled job of an event that no GPU-layers work item explains.

#include <cstdint>
#include <unordered_map>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "analysis/cam/perfetto_metadata_tracker.h"
#include "analysis/cam/readers.h"
#include "analysis/images/warning_tracker.h"
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.h"

namespace corlith::analysis::cam {

class gpulayers_timeline_tracker_t;

/// The job ids of one source: every CAM job of its report stream takes its
/// uid here (the first is 1), and a job of a submission is linked to the
/// previous job of that submission on the same context.
using cam_job_id_state_t = ds::perfetto::cam_job_link_index;

/// The 64-bit hash of a context key: FNV-1a over its members in order, each
/// as a presence byte (0 or 1) followed, when present, by its little-endian
/// bytes (8 for a handle, 4 for the stage value). Keys that hold the same
/// values in other members, or one value twice, hash apart.
[[nodiscard]] std::uint64_t hash_context_key(const report::context_key_t& key) noexcept;

struct context_key_hash_t {
    std::size_t operator()(const report::context_key_t& key) const noexcept {
        return static_cast<std::size_t>(hash_context_key(key));
    }
};

/// One per source, made after the metadata tracker, the job-id state and the
/// GPU-layers tracker, which it refers to and which outlive it.
struct perfetto_events_tracker_t {
    perfetto_events_tracker_t(perfetto_metadata_tracker_t<cam_report_stream_writer_t>& metadata_tracker,
                              cam_report_stream_writer_t& writer, images::warning_tracker_t& warnings,
                              cam_job_id_state_t& job_ids, gpulayers_timeline_tracker_t* gpulayers = nullptr)
        : metadata(&metadata_tracker),
          writer(&writer),
          warnings(&warnings),
          job_ids(&job_ids),
          gpulayers(gpulayers),
          job_names(writer) {}

    perfetto_metadata_tracker_t<cam_report_stream_writer_t>* metadata;
    cam_report_stream_writer_t* writer;
    images::warning_tracker_t* warnings;
    cam_job_id_state_t* job_ids;
    /// The source's GPU-layers timeline tracker, when it has one.
    gpulayers_timeline_tracker_t* gpulayers;
    /// The job names of the report stream.
    cam_job_name_table_t job_names;
    /// Render-pass handle -> its number in order of first appearance (0, 1, ...).
    std::unordered_map<std::uint64_t, std::uint32_t> render_pass_ordinals;
    /// The id the next new context key gets.
    std::uint64_t next_context_key_id = 0;
    std::unordered_map<report::context_key_t, std::uint64_t, context_key_hash_t> context_key_ids;
    /// Track -> end of the last job written on it; a missing track counts as 0.
    std::unordered_map<cam_track_uid_t, std::int64_t> last_end;
};

/// Writes the event as a plain job on `track` from `start` to `end`, named
/// and described by its own values: its submission, and by the context's API
/// kind its framebuffer object (1), render pass (2) or OpenCL device and
/// command queue (3). Its uid and primary dependency come from the job-id
/// state, keyed by the event's chain key, the context and the submission.
void add_labelled_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                      cam_track_uid_t track, const hw_context_record_t& context, std::int64_t start,
                      std::int64_t end);

}  // namespace corlith::analysis::cam
