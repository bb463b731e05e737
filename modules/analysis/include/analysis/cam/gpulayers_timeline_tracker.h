#pragma once

// The GPU-layers timeline of one virtual machine as CAM output. The tracker
// keeps the state of every layer stream and of every GPU device declared on
// it, attaches each device to the Perfetto GPU context with the same process
// and handle, writes frame, submission and data-graph pipeline jobs on the
// reserved tracks of that context, and stores every GPU work item under
// its device and frame until a Perfetto render-stage event links to it.
//
// The render-stage processing of the source owns the tracker: it reads the
// timeline on demand (`catch_up_timeline`) as its events go by, and links an
// event carrying a timeline handle to the work item with that handle
// (`add_timeline_linked_job`).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "analysis/cam/cam_work_payload.h"
#include "analysis/cam/gpulayers_timeline_records.h"
#include "analysis/cam/perfetto_events_tracker.h"
#include "analysis/cam/perfetto_metadata_tracker.h"
#include "analysis/cam/readers.h"
#include "analysis/images/warning_tracker.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::cam {

// ---------------------------------------------------------------------------
// View uids and identifier text

/// The fixed uids of the CAM views of the timeline sources; other values are
/// legal and have no name.
enum class cam_view_uid_t : std::uint32_t {
    nerida_timeline = 9999,
    vipra_opencl_timeline = 19901127,
    perfetto_gpu_timeline = 20220613,
    gpulayers_timeline = 20250602,
    ybrt_syscall_events_timeline_per_core = 20250916,
    ybrt_syscall_events_timeline_per_thread = 20250925,
};

/// Writes the view's name, or its number when it has none.
std::ostream& print_cam_view_uid(std::ostream& out, cam_view_uid_t view);

/// `value` in decimal below `threshold`, else "0x" and lower-case hex padded
/// with zeros to at least `width` digits. Track names use 65536 and 8.
[[nodiscard]] std::string format_identifier(std::uint64_t value, std::uint64_t threshold = 65536,
                                            int width = 8);

// ---------------------------------------------------------------------------
// Work-item records (metadata token 3 of a CAM report stream)

/// A GPU work item as the tracker keeps it: the frame and submission it
/// was recorded in, what it is, and its debug labels.
struct gpu_work_item_t {
    std::uint64_t frame = 0;
    std::uint64_t submission = 0;
    std::uint64_t submit_value = 0;
    cam_work_payload_t work;
    std::vector<std::string> labels;

    friend bool operator==(const gpu_work_item_t&, const gpu_work_item_t&) = default;
};

/// The field writers of the work-item and context records: each writes its
/// value at the front of `out` and returns the rest ("unexpected short write"
/// when it does not fit).
std::span<std::uint8_t> write_packed_u64(std::span<std::uint8_t> out, std::uint64_t value);
std::span<std::uint8_t> write_packed_u32(std::span<std::uint8_t> out, std::uint32_t value);
std::span<std::uint8_t> write_packed_i32(std::span<std::uint8_t> out, std::int32_t value);
std::span<std::uint8_t> write_packed_u16(std::span<std::uint8_t> out, std::uint16_t value);
std::span<std::uint8_t> write_attachment(std::span<std::uint8_t> out, const render_pass_attachment_t& attachment);
std::span<std::uint8_t> write_record_list(std::span<std::uint8_t> out, std::span<const std::string> texts);

/// Writes `item` as the work-item record `payload_id` of the writer's stream:
/// the id, frame, submission and submit value, the work kind and its fields,
/// and the labels.
void write_work_payload(cam_report_stream_writer_t& writer, std::uint64_t payload_id, const gpu_work_item_t& item);

/// Writes the context-key record (metadata token 4) `id`: each member as a
/// presence byte and, when present, its value.
void write_context_key(cam_report_stream_writer_t& writer, std::uint64_t id, const report::context_key_t& key);

// ---------------------------------------------------------------------------
// Neural statistics of data-graph dispatches

/// Which accelerator layout a GPU's statistics have: 0 none known, 1 or 2.
[[nodiscard]] std::uint8_t classify_gpu_device_name(const std::string& name);

/// The blob formats of a statistics item.
enum class nxstats_data_format_t : std::uint32_t {
    raw = 0,
    compact = 1,
};

/// The largest expanded statistics blob accepted.
inline constexpr std::uint64_t max_stats_blob_length = 64ULL << 20;

/// Expands a compact statistics blob: its 64-bit actual length, then runs of
/// zero words and literal words, padded with zeros to the actual length.
[[nodiscard]] std::vector<std::uint8_t> expand_stats_blob(std::span<const std::uint8_t> raw_data);

struct neural_stats_result_t {
    std::optional<std::vector<data_graph_entry_t>> statistics;
    std::uint64_t carried_value = 0;
    std::uint8_t source_device = 0;

    friend bool operator==(const neural_stats_result_t&, const neural_stats_result_t&) = default;
};

/// The statistics of one dispatch. Mode 1 and 2 select the two blob layouts;
/// any other mode is a WARN line and no statistics, as is a source device 0
/// (without a line). A broken blob raises the expansion's or the parser's
/// error.
[[nodiscard]] neural_stats_result_t decode_neural_stats(std::uint8_t source_device, std::uint64_t carried_value,
                                                        const stats_data_t& event, std::uint64_t stats_mode);

// ---------------------------------------------------------------------------
// The tracker

/// Frame number -> item id -> work item.
using gpu_work_map_t = std::map<std::uint64_t, std::map<std::uint64_t, gpu_work_item_t>>;

/// The work kinds, as indices of `device_state_t::work_items` (record kind
/// minus 2).
namespace gpu_work_kind {
inline constexpr std::size_t render_passes = 0;
inline constexpr std::size_t dispatches = 1;
inline constexpr std::size_t trace_rays = 2;
inline constexpr std::size_t image_transfers = 3;
inline constexpr std::size_t buffer_transfers = 4;
inline constexpr std::size_t as_builds = 5;
inline constexpr std::size_t as_transfers = 6;
inline constexpr std::size_t dg_dispatches = 7;
inline constexpr std::size_t count = 8;
}  // namespace gpu_work_kind

using gpu_work_maps_t = std::array<gpu_work_map_t, gpu_work_kind::count>;

struct dg_pipeline_t {
    std::string name;
    std::vector<std::uint8_t> bytes_a;
    std::vector<std::uint8_t> bytes_b;
    std::uint64_t value = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_pair;
    std::optional<std::uint64_t> identity_value;
    /// 0 when the record has no identity key.
    std::uint64_t pipeline_uid = 0;
    std::uint64_t pipeline_ordinal = 0;
    cam_track_uid_t track = cam_invalid_uid;
};

struct dg_session_t {
    std::uint64_t pipeline_ordinal = 0;
    std::uint64_t session_ordinal = 0;
    std::uint64_t value = 0;
    std::uint64_t stats_mode = 0;
};

struct device_state_t {
    gpu_work_maps_t work_items;
    std::unordered_map<std::uint64_t, dg_pipeline_t> dg_pipelines;
    std::unordered_map<std::uint64_t, dg_session_t> dg_sessions;
    /// The frames whose work may still be held, oldest first.
    std::deque<std::uint64_t> frame_history{0};
    std::uint64_t current_frame = 0;
    std::uint64_t submission = 0;
    std::uint64_t submit_value = 0;
    const hw_context_record_t* perfetto_context = nullptr;
    const hw_device_record_t* perfetto_device = nullptr;
    std::uint64_t submissions_in_frame = 0;
    cam_track_uid_t frames_track = cam_invalid_uid;
    cam_track_uid_t submissions_track = cam_invalid_uid;
    std::string name;
    /// Negative: none.
    std::int64_t frame_start = -1;
    std::int64_t last_submit_end = -1;
    std::array<std::uint32_t, 3> properties{};
    std::uint8_t source_device = 0;
};

struct stream_state_t {
    std::unordered_map<std::uint64_t, device_state_t> devices;
    std::unordered_set<std::uint32_t> process_ids;
    /// The device of the latest frame or submit; work records belong to it.
    std::uint64_t last_device = 0;
};

/// The GPU-layers timeline of one source. It refers to the writer, the
/// metadata tracker, the job-id state and the warnings, which outlive it.
class gpulayers_timeline_tracker_t {
public:
    using metadata_tracker_t = perfetto_metadata_tracker_t<cam_report_stream_writer_t>;
    /// "No record applied yet".
    static constexpr std::int64_t before_start = -1;
    /// How far past a job's end the timeline is read.
    static constexpr std::int64_t look_ahead = 10'000'000;

    gpulayers_timeline_tracker_t(cam_report_stream_writer_t& writer,
                                 std::optional<db::read::db_sorted_stream_reader_t> timeline_cursor,
                                 metadata_tracker_t& metadata, cam_job_id_state_t& job_ids,
                                 images::warning_tracker_t& warnings, stats_data_map_t pending_neural_stats = {});

    gpulayers_timeline_tracker_t(const gpulayers_timeline_tracker_t&) = delete;
    gpulayers_timeline_tracker_t& operator=(const gpulayers_timeline_tracker_t&) = delete;

    /// Applies one record at `timestamp`; strings and lists are moved out of
    /// it. Records come in non-decreasing timestamp order.
    void on_record(gpulayers_timeline_record_t& record, std::int64_t timestamp);

    /// Closes the frame in progress of every device, streams then devices in
    /// ascending key order, as a frame record would: a frame job up to the
    /// later of its start and its last submit when the frame had submits and
    /// the device a Perfetto context.
    void close_open_frames();

    cam_report_stream_writer_t& writer;
    std::optional<db::read::db_sorted_stream_reader_t> timeline_cursor;
    metadata_tracker_t& metadata;
    cam_job_id_state_t& job_ids;
    images::warning_tracker_t& warnings;

    /// Stream -> data-graph dispatch id -> statistics waiting for it.
    stats_data_map_t pending_neural_stats;
    std::unordered_map<std::uint64_t, stream_state_t> streams;
    /// The latest stream of each process.
    std::unordered_map<std::uint32_t, std::uint64_t> process_streams;

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> pipeline_uids_by_pair;
    /// Orders byte strings as the vector's own `<` does. GCC 12 at -O3 cannot
    /// bound the length of the vector's three-way compare and warns that its
    /// memcmp may read past any object (-Wstringop-overread); comparing them
    /// as character views gives the same order without that warning.
    struct bytes_less_t {
        bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
            return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
                   std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        }
    };
    std::map<std::vector<std::uint8_t>, std::uint64_t, bytes_less_t> pipeline_uids_by_bytes_a;
    std::map<std::vector<std::uint8_t>, std::uint64_t, bytes_less_t> pipeline_uids_by_bytes_b;
    std::unordered_map<std::uint64_t, std::uint64_t> pipeline_uids_by_id;
    std::uint64_t next_pipeline_uid = 1;
    std::uint64_t submission_counter = 0;
    std::uint64_t next_pipeline_ordinal = 1;
    std::uint64_t next_session_ordinal = 1;

    /// Timestamp of the last record read from the cursor.
    std::int64_t max_timestamp = before_start;
    /// Handle -> work-item uid; 0: searched and not found.
    std::unordered_map<std::uint64_t, std::uint64_t> handle_uids;
    std::uint64_t next_item_uid = 1;
    /// Processes already warned about a missing timeline.
    std::unordered_set<std::uint32_t> warned_pids;

private:
    std::optional<db::read::l1_index_entry_t> last_entry_;

    friend void catch_up_timeline(gpulayers_timeline_tracker_t& tracker, std::int64_t end);
};

/// Maps each id of `triple` to `stream` and adds it to the stream's
/// `process_ids`; an absent triple changes nothing.
void register_identifier_triple(gpulayers_timeline_tracker_t& tracker,
                                const std::optional<identifier_triple_t>& triple, std::uint64_t stream,
                                std::unordered_set<std::uint32_t>& process_ids);

/// Drops the work of `frame` from each of the eight maps.
void retire_frame_work(gpu_work_maps_t& work_items, std::uint64_t frame);

/// Applies the timeline's records until one lies more than the look-ahead
/// past `end`; nothing is read when the last record applied already does.
void catch_up_timeline(gpulayers_timeline_tracker_t& tracker, std::int64_t end);

/// Writes the job of `event` linked to the timeline work item `handle` of its
/// context's device (a labelled job when there is none), after catching the
/// timeline up to the job's end. The item is described once, the first time
/// an event links to it; each new context key is written once.
void add_timeline_linked_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                             cam_track_uid_t track, const hw_context_record_t& context, std::uint64_t handle,
                             std::int64_t start, std::int64_t end);

}  // namespace corlith::analysis::cam
