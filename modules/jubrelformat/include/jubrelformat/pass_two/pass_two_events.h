#pragma once

// The events that the decoders of the second pass produce. The event queue
// orders them by time and hands them one by one to the consumers; the
// alternative index of `pass_two_event_t` selects the handler, so the order
// of its alternatives is fixed. The timestamp travels beside the event in
// the queue, never inside it.

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "core/types/build_id.h"
#include "jubrelformat/pass_two/events/task_id.h"

namespace corlith::jubrelformat::pass_two {

using optional_task_id_t = std::optional<task_id_t>;
using optional_core_t = std::optional<std::uint32_t>;

/// Which key space a counter key lives in.
enum class counter_key_kind_t : std::uint8_t {
    annotation_series = 0,
    android_trace = 1,
    static_series = 2,
    metric_series = 3,
    kernel_annotation_user = 4,
};

struct counter_key_t {
    std::uint32_t key = 0;
    counter_key_kind_t kind = counter_key_kind_t::annotation_series;

    friend bool operator==(const counter_key_t&, const counter_key_t&) = default;
};

/// The annotation series of the annotation channel's texts; async and flame
/// tracks count from 2.
inline constexpr std::uint64_t annotation_channel_series = 1;

/// The reason a task left its core, as the scheduler stream stores it.
using context_switch_reason_t = analysis::db::write::context_switch_reason_t;

// Activities.

template <typename TaskId>
struct activity_stop_event_t {
    optional_core_t core;
    std::optional<TaskId> task;
    counter_key_t key;
    std::int32_t activity = 0;
};

template <typename TaskId>
struct activity_switch_event_t {
    optional_core_t core;
    std::optional<TaskId> task;
    counter_key_t key;
    std::uint32_t activity = 0;
    std::uint32_t value = 0;
};

// Annotations.

template <typename TaskId>
struct annotation_bookmark_event_t {
    std::optional<TaskId> task;
    std::uint32_t colour = 0;
    std::string label;
};

template <typename TaskId>
struct annotation_text_event_t {
    TaskId task;
    std::uint64_t series = annotation_channel_series;
    std::int32_t channel = 0;
    std::uint32_t colour = 0;
    std::string text;
};

template <typename TaskId>
struct annotation_text_name_channel_event_t {
    TaskId task;
    std::uint64_t series = annotation_channel_series;
    std::uint32_t group = 0;
    std::int32_t channel = 0;
    std::string name;
};

template <typename TaskId>
struct annotation_text_name_group_event_t {
    TaskId task;
    std::uint64_t series = annotation_channel_series;
    std::uint32_t group = 0;
    std::string name;
};

template <typename TaskId>
struct annotation_text_async_begin_event_t {
    TaskId task;
    std::int32_t async_id = 0;
    std::uint32_t colour = 0;
    std::string group_name;
    std::string label;
};

template <typename TaskId>
struct annotation_text_async_end_event_t {
    TaskId task;
    std::int32_t async_id = 0;
    std::string group_name;
};

template <typename TaskId>
struct annotation_text_flame_push_event_t {
    TaskId task;
    std::uint32_t colour = 0;
    std::string group_name;
    std::string label;
};

template <typename TaskId>
struct annotation_text_flame_pop_event_t {
    TaskId task;
    std::string group_name;
};

template <typename TaskId>
struct annotation_visual_event_t {
    TaskId task;
    std::string text;
    std::vector<std::uint8_t> image;
};

// Custom activity maps (jobs on tracks inside views).

template <typename TaskId>
struct cam_job_dependencies_event_t {
    std::uint32_t view_uid = 0;
    std::int32_t job = 0;
    std::int32_t primary_dependency = 0;
    std::optional<TaskId> task;
    std::vector<std::int32_t> dependencies;
};

/// A complete job, starting at the event's time.
template <typename TaskId>
struct cam_job_event_t {
    std::uint32_t view_uid = 0;
    std::uint32_t track = 0;
    std::int32_t job = 0;
    std::int64_t duration = 0;
    std::uint32_t colour = 0;
    std::int32_t primary_dependency = 0;
    std::optional<TaskId> task;
    std::string name;
    std::string detail_text;
    std::vector<std::int32_t> dependencies;
};

template <typename TaskId>
struct cam_job_start_event_t {
    std::uint32_t view_uid = 0;
    std::uint32_t track = 0;
    std::int32_t job = 0;
    std::uint32_t colour = 0;
    std::optional<TaskId> task;
    std::string name;
    std::string detail_text;
};

template <typename TaskId>
struct cam_job_stop_event_t {
    std::uint32_t view_uid = 0;
    std::int32_t job = 0;
    std::optional<TaskId> task;
};

template <typename TaskId>
struct cam_track_definition_event_t {
    TaskId task;
    std::uint32_t view_uid = 0;
    std::uint32_t parent_track = 0;
    std::uint32_t track_uid = 0;
    std::string name;
};

template <typename TaskId>
struct cam_view_definition_event_t {
    TaskId task;
    std::uint32_t view_uid = 0;
    std::string name;
};

// Counters, idle state and samples.

template <typename TaskId>
struct counter_event_t {
    optional_core_t core;
    std::optional<TaskId> task;
    counter_key_t key;
    std::int64_t value = 0;
};

struct idle_event_t {
    std::uint32_t core = 0;
    /// True when the core left idle or came online.
    bool in_use = false;
};

/// One latency field of a statistical-profiling record.
struct spe_latency_t {
    std::uint8_t kind = 0;
    std::uint16_t value = 0;
};

template <typename TaskId, typename Address>
struct spe_record_event_t {
    std::uint32_t device = 0;
    TaskId task;
    /// Top 8 bits: exception level and security state; low 56 bits: the
    /// address (bit 55 set for a kernel address).
    Address address = 0;
    std::vector<spe_latency_t> latencies;
    /// The record's body as the SPE record builder made it: the events
    /// word, the data source, the operation type's class and subclass and
    /// the bits saying which of these the record carried.
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    std::uint8_t op_class = 0;
    std::uint8_t op_subclass = 0;
    std::uint8_t record_fields = 0;
    /// Time since the previous record of the same thread on the device.
    std::optional<std::int64_t> time_since_previous;
    /// The record's data address, when it carried one.
    std::optional<std::uint64_t> second_address;
};

/// The user registers that a perf sample captured.
struct perf_register_values_t {
    std::uint32_t abi = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> values;
    bool aarch64_numbering = false;
};

/// Which kind of perf sample a backtrace comes from (timer, event-based,
/// context switch, metric), as the backtrace stream stores it.
using sample_kind_t = analysis::db::write::sample_classification_t;

struct sample_counter_value_t {
    std::uint32_t key = 0;
    std::uint64_t value = 0;
};

template <typename TaskId, typename Address, typename Registers>
struct thread_backtrace_event_t {
    sample_kind_t kind = sample_kind_t::periodic;
    std::uint32_t switch_reason = 0;
    std::uint32_t core = 0;
    TaskId task;
    /// Innermost first, with perf context markers between kernel and user runs.
    std::vector<Address> call_chain;
    Registers registers;
    std::vector<sample_counter_value_t> counter_values;
};

// Task events.

template <typename TaskId>
struct thread_context_switch_event_t {
    /// The task switched in; tid 0 without pid when the core goes idle.
    TaskId task;
    std::uint32_t core = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
};

template <typename TaskId>
struct thread_exit_event_t {
    TaskId task;
};

template <typename TaskId>
struct thread_fork_event_t {
    std::optional<TaskId> parent;
    /// Must carry a pid.
    TaskId child;
};

template <typename TaskId>
struct thread_linux_maps_event_t {
    TaskId task;
    /// One mapping a line, as /proc/<pid>/maps prints them.
    std::string maps;
};

/// A build id as a mapping record carries it.
struct mmap_build_id_t {
    std::uint8_t size = 0;
    std::array<std::uint8_t, 20> bytes{};
};

/// The build id a mapping record carries; sizes above 20 are cut to 20.
[[nodiscard]] inline build_id_t to_build_id(const mmap_build_id_t& id) {
    const std::size_t size = std::min<std::size_t>(id.size, id.bytes.size());
    return build_id_from_bytes(std::span<const std::uint8_t>(id.bytes.data(), size));
}

template <typename TaskId>
struct thread_mmap_event_t {
    TaskId task;
    std::uint64_t file_offset = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string path;
    mmap_build_id_t build_id;
};

template <typename TaskId>
struct thread_properties_event_t {
    std::optional<TaskId> parent;
    TaskId task;
    std::string name;
    std::string executable;
    std::string maps;
};

template <typename TaskId>
struct thread_rename_event_t {
    TaskId task;
    std::string name;
    bool is_exec = false;
};

// Warnings.

template <typename Task>
struct warning_event_t;

template <>
struct warning_event_t<void> {
    std::string title;
    std::string description;
    std::uint32_t category = 0;
    std::uint32_t severity = 0;
};

template <typename TaskId>
struct warning_event_t<std::optional<TaskId>> {
    std::optional<TaskId> task;
    std::string title;
    std::string description;
    std::uint32_t category = 0;
    std::uint32_t severity = 0;
};

// GPU-layer timelines and render stages.

/// The process map of a layer record.
struct layer_pid_map_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t namespace_pid = 0;
};

using optional_pid_map_t = std::optional<layer_pid_map_t>;

struct frame_event_t {
    optional_pid_map_t pid_map;
    std::int64_t stream_id = 0;
    std::uint64_t frame_id = 0;
    std::uint64_t device = 0;
    std::uint64_t frame_timestamp = 0;
};

struct submit_event_t {
    optional_pid_map_t pid_map;
    std::int64_t stream_id = 0;
    std::uint64_t device = 0;
    std::uint64_t submit = 0;
    std::uint64_t submit_timestamp = 0;
};

struct render_pass_event_t {
    std::int64_t stream_id = 0;
    std::uint64_t render_pass_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t layers = 0;
    std::uint32_t subpasses = 0;
    std::vector<std::string> debug_labels;
    /// Kind in bits 0 to 31, flags in bits 32 to 39 and 40 to 47, a further
    /// value in bits 48 to 55.
    std::vector<std::uint64_t> attachments;
};

/// The shape shared by compute dispatches and ray-tracing dispatches.
struct layer_dispatch_fields_t {
    std::int64_t stream_id = 0;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t z = 0;
    std::uint64_t command_buffer = 0;
    std::vector<std::string> debug_labels;
};

struct dispatch_event_t : layer_dispatch_fields_t {};
struct trace_rays_event_t : layer_dispatch_fields_t {};

/// The shape shared by the transfer and acceleration-structure events.
struct layer_transfer_fields_t {
    std::int64_t stream_id = 0;
    std::uint64_t command_buffer = 0;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
    std::vector<std::string> debug_labels;
};

struct image_transfer_event_t : layer_transfer_fields_t {};
struct buffer_transfer_event_t : layer_transfer_fields_t {};
struct acceleration_structure_build_event_t : layer_transfer_fields_t {};
struct acceleration_structure_transfer_event_t : layer_transfer_fields_t {};

struct dispatch_data_graph_event_t {
    std::int64_t stream_id = 0;
    std::uint64_t dispatch = 0;
    std::uint64_t session_uid = 0;
    std::vector<std::string> debug_labels;
};

struct timeline_hw_event_t {
    std::uint64_t duration = 0;
    std::uint64_t queue_track_uid = 0;
    std::uint64_t submission_id = 0;
    std::uint64_t sequence_id = 0;
    std::uint64_t event_id = 0;
    std::optional<std::uint64_t> render_target;
    std::optional<std::uint64_t> render_pass;
    std::optional<std::uint64_t> command_buffer;
    std::vector<std::string> labels;
    std::optional<std::int32_t> stage_kind;
};

struct timeline_device_metadata_t {
    optional_pid_map_t pid_map;
    std::int64_t stream_id = 0;
    std::uint64_t device = 0;
    std::uint32_t process = 0;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t driver_version = 0;
    std::string device_name;
};

struct shader_code_hash_t {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
};

struct data_graph_pipeline_event_t {
    layer_pid_map_t pid_map;
    std::int64_t stream_id = 0;
    std::uint64_t device = 0;
    std::uint64_t pipeline = 0;
    std::uint64_t layout = 0;
    std::uint64_t flags = 0;
    std::string name;
    std::vector<std::uint8_t> description;
    std::vector<std::uint8_t> constants;
    std::optional<shader_code_hash_t> shader_code_hash;
    std::optional<std::uint64_t> identifier;
};

struct data_graph_pipeline_session_event_t {
    layer_pid_map_t pid_map;
    std::int64_t stream_id = 0;
    std::uint64_t device = 0;
    std::uint64_t pipeline = 0;
    std::uint64_t session = 0;
    std::uint64_t session_uid = 0;
    std::uint64_t memory_size = 0;
    std::uint64_t flags = 0;
};

/// All events of the second pass, in their fixed order.
using pass_two_event_t = std::variant<
    activity_stop_event_t<task_id_t>,                                                   // 0
    activity_switch_event_t<task_id_t>,                                                 // 1
    annotation_bookmark_event_t<task_id_t>,                                             // 2
    annotation_text_event_t<task_id_t>,                                                 // 3
    annotation_text_name_channel_event_t<task_id_t>,                                    // 4
    annotation_text_name_group_event_t<task_id_t>,                                      // 5
    annotation_text_async_begin_event_t<task_id_t>,                                     // 6
    annotation_text_async_end_event_t<task_id_t>,                                       // 7
    annotation_text_flame_push_event_t<task_id_t>,                                      // 8
    annotation_text_flame_pop_event_t<task_id_t>,                                       // 9
    annotation_visual_event_t<task_id_t>,                                               // 10
    cam_job_dependencies_event_t<task_id_t>,                                            // 11
    cam_job_event_t<task_id_t>,                                                         // 12
    cam_job_start_event_t<task_id_t>,                                                   // 13
    cam_job_stop_event_t<task_id_t>,                                                    // 14
    cam_track_definition_event_t<task_id_t>,                                            // 15
    cam_view_definition_event_t<task_id_t>,                                             // 16
    counter_event_t<task_id_t>,                                                         // 17
    idle_event_t,                                                                       // 18
    spe_record_event_t<task_id_t, std::uint64_t>,                                       // 19
    thread_backtrace_event_t<task_id_t, std::uint64_t, perf_register_values_t>,         // 20
    thread_context_switch_event_t<task_id_t>,                                           // 21
    thread_exit_event_t<task_id_t>,                                                     // 22
    thread_fork_event_t<task_id_t>,                                                     // 23
    thread_linux_maps_event_t<task_id_t>,                                               // 24
    thread_mmap_event_t<task_id_t>,                                                     // 25
    thread_properties_event_t<task_id_t>,                                               // 26
    thread_rename_event_t<task_id_t>,                                                   // 27
    warning_event_t<void>,                                                              // 28
    warning_event_t<std::optional<task_id_t>>,                                          // 29
    frame_event_t,                                                                      // 30
    submit_event_t,                                                                     // 31
    render_pass_event_t,                                                                // 32
    dispatch_event_t,                                                                   // 33
    trace_rays_event_t,                                                                 // 34
    image_transfer_event_t,                                                             // 35
    buffer_transfer_event_t,                                                            // 36
    acceleration_structure_build_event_t,                                               // 37
    acceleration_structure_transfer_event_t,                                            // 38
    dispatch_data_graph_event_t,                                                        // 39
    timeline_hw_event_t,                                                                // 40
    timeline_device_metadata_t,                                                         // 41
    data_graph_pipeline_event_t,                                                        // 42
    data_graph_pipeline_session_event_t>;                                               // 43

static_assert(std::variant_size_v<pass_two_event_t> == 44);

/// The alternative index of event type `Event` in `pass_two_event_t`.
template <typename Event, typename Variant = pass_two_event_t>
inline constexpr std::size_t event_index_v = [] {
    constexpr std::size_t n = std::variant_size_v<Variant>;
    std::size_t found = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::is_same_v<std::variant_alternative_t<I, Variant>, Event> ? (found = I, 0) : 0), ...);
    }(std::make_index_sequence<n>{});
    return found;
}();

}  // namespace corlith::jubrelformat::pass_two
