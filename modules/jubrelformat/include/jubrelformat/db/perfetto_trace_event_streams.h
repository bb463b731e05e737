/*
 * Turns GPU track descriptions and render stages into byte records and hands them to one machine's
 * stream. Each write method sizes a record_builder_t for the largest encoding, packs the fields in
 * a fixed order and passes the bytes on. That field order is the stored format, since no names or
 * field tags are written. The tracks refer to each other by uid, and no method checks that the uid
 * referred to was written before.
 */
#pragma once

// The GPU render-stage stream of a virtual machine (top-level directory 15,
// one stream per machine): the GPU, context and hardware-queue tracks are
// tagged records (tags 0 to 2, filed at once outside the time index), each
// render stage a timed record of kind 0 indexed under (timestamp, sequence).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/db/record_builder.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::db {

inline constexpr std::uint64_t perfetto_trace_directory_key = 15;

/// Tag 0: a GPU.
struct perfetto_gpu_track_t {
    std::uint64_t uid = 0;
    std::int32_t gpu_id = 0;
    std::int32_t record_value = 0;
};

/// Tag 1: a graphics context of a GPU.
struct perfetto_context_track_t {
    std::uint64_t uid = 0;
    std::uint64_t gpu_uid = 0;
    std::int32_t pid = 0;
    std::uint64_t context = 0;
    std::int32_t api = 0;
};

/// Tag 2: a hardware queue of a context.
struct perfetto_queue_track_t {
    std::uint64_t uid = 0;
    std::uint64_t context_uid = 0;
    std::uint64_t queue_iid = 0;
    std::int32_t queue_kind = 0;
    std::string name;
};


template <typename Stream>
class perfetto_trace_event_streams_t {
public:
    template <typename Root>
        requires std::is_same_v<typename Root::stream_type, Stream>
    perfetto_trace_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : stream_(root->add_directory(static_cast<typename Root::root_key_type>(perfetto_trace_directory_key))
                      .open_stream(static_cast<std::uint64_t>(vm))) {}

    // A copy would share the stream but carry its own counter, so both objects could write a stage
    // under the same sequence number.
    perfetto_trace_event_streams_t(const perfetto_trace_event_streams_t&) = delete;
    perfetto_trace_event_streams_t& operator=(const perfetto_trace_event_streams_t&) = delete;

    void write_track(const perfetto_gpu_track_t& track) {
        detail::record_builder_t record(25);
        // The builder encodes 64-bit unsigned values as signed, so a uid of 2^64-1 is stored as -1
        // and a reader has to cast it back.
        record.packed(track.uid);
        record.packed(track.gpu_id);
        record.packed(track.record_value);
        (void)stream_->write_tagged_record(0, record.bytes());
    }
    void write_track(const perfetto_context_track_t& track) {
        detail::record_builder_t record(40);
        record.packed(track.uid);
        record.packed(track.gpu_uid);
        record.packed(track.pid);
        record.packed(track.context);
        record.packed(track.api);
        (void)stream_->write_tagged_record(1, record.bytes());
    }
    void write_track(const perfetto_queue_track_t& track) {
        // 45 covers three 64-bit values at 10 bytes each, a 32-bit one at 5 and the name's length
        // prefix at 10. The builder fails on a short buffer instead of growing it, so a new field
        // needs a larger bound.
        detail::record_builder_t record(track.name.size() + 45);
        record.packed(track.uid);
        record.packed(track.context_uid);
        record.packed(track.queue_iid);
        record.packed(track.queue_kind);
        record.text(track.name);
        (void)stream_->write_tagged_record(2, record.bytes());
    }

    /// One render stage, starting at `timestamp`.
    void write_render_stage(std::int64_t timestamp, const pass_two::timeline_hw_event_t& event) {
        // Adds up to 100: the kind byte, five packed values, three optionals with a presence byte
        // each, the label count, and the stage kind's presence byte with up to 5 bytes. Two labels
        // of 4 and 6 bytes raise it to 130.
        std::size_t size = 1 + 5 * 10 + 3 * 11 + 10 + 1 + 5;
        for (const std::string& label : event.labels) {
            size += 10 + label.size();
        }
        detail::record_builder_t record(size);
        record.raw(0);
        record.packed(event.duration);
        record.packed(event.queue_track_uid);
        record.packed(event.submission_id);
        record.packed(event.sequence_id);
        record.packed(event.event_id);
        // An absent optional still takes one zero byte, which keeps the fields after it readable.
        record.optional(event.render_target);
        record.optional(event.render_pass);
        record.optional(event.command_buffer);
        record.packed(static_cast<std::int64_t>(event.labels.size()));
        for (const std::string& label : event.labels) {
            record.text(label);
        }
        record.optional(event.stage_kind);
        (void)stream_->write_record(timestamp, next_sequence_++, {}, record.bytes());
    }

    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    void close() { stream_->close(); }
    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }

private:
    std::shared_ptr<Stream> stream_;
    // Grows by one per stage, so stages with equal timestamps keep distinct keys in write order.
    std::uint64_t next_sequence_ = 0;
};

}  // namespace corlith::jubrelformat::db
