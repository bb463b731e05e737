#pragma once

// The GPU-layer timeline stream of a virtual machine (top-level directory 14,
// one stream per machine). Every layer event is a timed record indexed under
// (timestamp, sequence): a kind byte (0 to 12), then its fields packed; a
// neural-statistics blob is a tagged record (tag 0) filed at once outside the
// time index.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/types/strong_ids.h"
#include "jubrelformat/db/record_builder.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::db {

inline constexpr std::uint64_t gpulayers_timeline_directory_key = 14;

/// Record kinds of the stream, one per layer event.
enum class gpulayers_record_kind_t : std::uint8_t {
    frame = 0,
    submit = 1,
    render_pass = 2,
    dispatch = 3,
    trace_rays = 4,
    image_transfer = 5,
    buffer_transfer = 6,
    acceleration_structure_build = 7,
    acceleration_structure_transfer = 8,
    dispatch_data_graph = 9,
    device_metadata = 10,
    data_graph_pipeline = 11,
    data_graph_pipeline_session = 12,
};

/// The tag of a neural-statistics record.
inline constexpr std::uint64_t gpulayers_neural_stats_tag = 0;

/// A neural-statistics blob of a layer stream.
struct gpulayers_neural_stats_t {
    std::int64_t stream_id = 0;
    std::uint64_t data_id = 0;
    std::uint64_t session_uid = 0;
    std::span<const std::uint8_t> data;
    std::int64_t format = 0;
};

template <typename Stream>
class gpulayers_timeline_event_streams_t {
    static constexpr std::size_t u64 = 10;
    static constexpr std::size_t u32 = 5;
    static constexpr std::size_t pid_map_size = 1 + 3 * u32;

public:
    template <typename Root>
        requires std::is_same_v<typename Root::stream_type, Stream>
    gpulayers_timeline_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : stream_(root->add_directory(static_cast<typename Root::root_key_type>(gpulayers_timeline_directory_key))
                      .open_stream(static_cast<std::uint64_t>(vm))) {}

    gpulayers_timeline_event_streams_t(const gpulayers_timeline_event_streams_t&) = delete;
    gpulayers_timeline_event_streams_t& operator=(const gpulayers_timeline_event_streams_t&) = delete;

    void write(std::int64_t timestamp, const pass_two::frame_event_t& event) {
        detail::record_builder_t record(1 + pid_map_size + 4 * u64);
        start(record, gpulayers_record_kind_t::frame);
        pid_map(record, event.pid_map);
        record.packed(event.stream_id);
        record.packed(event.frame_id);
        record.packed(event.device);
        record.packed(event.frame_timestamp);
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::submit_event_t& event) {
        detail::record_builder_t record(1 + pid_map_size + 4 * u64);
        start(record, gpulayers_record_kind_t::submit);
        pid_map(record, event.pid_map);
        record.packed(event.stream_id);
        record.packed(event.device);
        record.packed(event.submit);
        record.packed(event.submit_timestamp);
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::render_pass_event_t& event) {
        detail::record_builder_t record(1 + 2 * u64 + 4 * u32 + detail::texts_size(event.debug_labels) + u64 +
                                        event.attachments.size() * (u32 + 3));
        start(record, gpulayers_record_kind_t::render_pass);
        record.packed(event.stream_id);
        record.packed(event.render_pass_id);
        record.packed(event.width);
        record.packed(event.height);
        record.packed(event.layers);
        record.packed(event.subpasses);
        record.texts(event.debug_labels);
        record.packed(static_cast<std::int64_t>(event.attachments.size()));
        for (const std::uint64_t attachment : event.attachments) {
            record.packed(static_cast<std::uint32_t>(attachment));
            record.raw(static_cast<std::uint8_t>(attachment >> 32));
            record.raw(static_cast<std::uint8_t>(attachment >> 40));
            record.raw(static_cast<std::uint8_t>(attachment >> 48));
        }
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::dispatch_event_t& event) {
        write_dispatch(timestamp, gpulayers_record_kind_t::dispatch, event);
    }
    void write(std::int64_t timestamp, const pass_two::trace_rays_event_t& event) {
        write_dispatch(timestamp, gpulayers_record_kind_t::trace_rays, event);
    }

    void write(std::int64_t timestamp, const pass_two::image_transfer_event_t& event) {
        write_transfer(timestamp, gpulayers_record_kind_t::image_transfer, event);
    }
    void write(std::int64_t timestamp, const pass_two::buffer_transfer_event_t& event) {
        write_transfer(timestamp, gpulayers_record_kind_t::buffer_transfer, event);
    }
    void write(std::int64_t timestamp, const pass_two::acceleration_structure_build_event_t& event) {
        write_transfer(timestamp, gpulayers_record_kind_t::acceleration_structure_build, event);
    }
    void write(std::int64_t timestamp, const pass_two::acceleration_structure_transfer_event_t& event) {
        write_transfer(timestamp, gpulayers_record_kind_t::acceleration_structure_transfer, event);
    }

    void write(std::int64_t timestamp, const pass_two::dispatch_data_graph_event_t& event) {
        detail::record_builder_t record(1 + 3 * u64 + detail::texts_size(event.debug_labels));
        start(record, gpulayers_record_kind_t::dispatch_data_graph);
        record.packed(event.stream_id);
        record.packed(event.dispatch);
        record.packed(event.session_uid);
        record.texts(event.debug_labels);
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::timeline_device_metadata_t& event) {
        detail::record_builder_t record(1 + pid_map_size + 2 * u64 + 4 * u32 + u64 + event.device_name.size());
        start(record, gpulayers_record_kind_t::device_metadata);
        pid_map(record, event.pid_map);
        record.packed(event.stream_id);
        record.packed(event.device);
        record.packed(static_cast<std::int32_t>(event.process));
        record.packed(event.vendor_id);
        record.packed(event.device_id);
        record.packed(event.driver_version);
        record.text(event.device_name);
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::data_graph_pipeline_event_t& event) {
        detail::record_builder_t record(1 + pid_map_size + 5 * u64 + u64 + event.name.size() + u64 +
                                        event.description.size() + u64 + event.constants.size() + 1 + 2 * u64 +
                                        1 + u64);
        start(record, gpulayers_record_kind_t::data_graph_pipeline);
        pid_map(record, pass_two::optional_pid_map_t(event.pid_map));
        record.packed(event.stream_id);
        record.packed(event.device);
        record.packed(event.pipeline);
        record.packed(event.layout);
        record.packed(event.flags);
        record.text(event.name);
        record.block(event.description);
        record.block(event.constants);
        record.raw(event.shader_code_hash ? 1 : 0);
        if (event.shader_code_hash) {
            record.packed(event.shader_code_hash->high);
            record.packed(event.shader_code_hash->low);
        }
        record.optional(event.identifier);
        append(timestamp, record);
    }

    void write(std::int64_t timestamp, const pass_two::data_graph_pipeline_session_event_t& event) {
        detail::record_builder_t record(1 + pid_map_size + 7 * u64);
        start(record, gpulayers_record_kind_t::data_graph_pipeline_session);
        pid_map(record, pass_two::optional_pid_map_t(event.pid_map));
        record.packed(event.stream_id);
        record.packed(event.device);
        record.packed(event.pipeline);
        record.packed(event.session);
        record.packed(event.session_uid);
        record.packed(event.memory_size);
        record.packed(event.flags);
        append(timestamp, record);
    }

    /// Files a neural-statistics blob at once (tag 0); its integers are
    /// written signed.
    void write_neural_stats(const gpulayers_neural_stats_t& stats) {
        detail::record_builder_t record(stats.data.size() + 45);
        record.packed(stats.stream_id);
        record.packed(static_cast<std::int64_t>(stats.data_id));
        record.packed(static_cast<std::int64_t>(stats.session_uid));
        record.block(stats.data);
        record.packed(stats.format);
        (void)stream_->write_tagged_record(gpulayers_neural_stats_tag, record.bytes());
    }

    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    void close() { stream_->close(); }
    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }

private:
    static void start(detail::record_builder_t& record, gpulayers_record_kind_t kind) {
        record.raw(static_cast<std::uint8_t>(kind));
    }

    static void pid_map(detail::record_builder_t& record, const pass_two::optional_pid_map_t& map) {
        record.raw(map ? 1 : 0);
        if (map) {
            record.packed(map->pid);
            record.packed(map->tid);
            record.packed(map->namespace_pid);
        }
    }

    void write_dispatch(std::int64_t timestamp, gpulayers_record_kind_t kind,
                        const pass_two::layer_dispatch_fields_t& event) {
        detail::record_builder_t record(1 + 5 * u64 + detail::texts_size(event.debug_labels));
        start(record, kind);
        record.packed(event.stream_id);
        record.packed(event.x);
        record.packed(event.y);
        record.packed(event.z);
        record.packed(event.command_buffer);
        record.texts(event.debug_labels);
        append(timestamp, record);
    }

    void write_transfer(std::int64_t timestamp, gpulayers_record_kind_t kind,
                        const pass_two::layer_transfer_fields_t& event) {
        detail::record_builder_t record(1 + 3 * u64 + u32 + detail::texts_size(event.debug_labels));
        start(record, kind);
        record.packed(event.stream_id);
        record.packed(event.command_buffer);
        record.packed(event.size);
        record.packed(event.type);
        record.texts(event.debug_labels);
        append(timestamp, record);
    }

    void append(std::int64_t timestamp, const detail::record_builder_t& record) {
        (void)stream_->write_record(timestamp, next_sequence_++, {}, record.bytes());
    }

    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace corlith::jubrelformat::db
