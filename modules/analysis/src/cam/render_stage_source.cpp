#include "analysis/cam/render_stage_source.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "analysis/cam/perfetto_events_tracker.h"
#include "analysis/cam/perfetto_metadata_tracker.h"
#include "analysis/cam/readers.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {

namespace {

/// The fallback timeline: it keeps the statistics it is given and has no
/// work items, so a linked job is written as a labelled one.
class untracked_timeline_t final : public render_stage_timeline_t {
public:
    stats_data_map_t& stats_data() override { return stats_; }

    void add_timeline_linked_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                                 cam_track_uid_t track, const hw_context_record_t& context, std::uint64_t,
                                 std::int64_t start, std::int64_t end) override {
        add_labelled_job(events_tracker, event, track, context, start, end);
    }

    void for_each_device_frame(const std::function<void(timeline_device_frame_t&)>&) override {}

private:
    stats_data_map_t stats_;
};

std::span<const std::uint8_t> item_bytes(const render_stage_source_t& source, const db::chunk_reference_t& item) {
    CORLITH_CHECK(source.data != nullptr);
    return db::read::db_page_file_read(*source.data, item.chunk.offset, item.chunk.size);
}

void load_render_stage_metadata(const render_stage_source_t& source,
                                perfetto_metadata_tracker_t<cam_report_stream_writer_t>& metadata) {
    for (const db::chunk_reference_t& item : source.items) {
        render_stage_metadata_item_t decoded = decode_render_stage_metadata_item(item.value, item_bytes(source, item));
        if (auto* device = std::get_if<hw_device_record_t>(&decoded)) {
            metadata.add_hw_device(*device);
        } else if (auto* context = std::get_if<hw_context_record_t>(&decoded)) {
            metadata.add_hw_context(*context);
        } else {
            metadata.add_hw_queue(std::move(std::get<hw_queue_record_t>(decoded)));
        }
    }
}

/// The one timeline handle of `tags`, none when no tag or more than one is a
/// timeline tag.
std::optional<std::uint64_t> single_timeline_handle(const std::vector<std::string_view>& tags) {
    std::optional<std::uint64_t> handle;
    for (const std::string_view tag : tags) {
        if (const auto value = parse_timeline_tag(tag)) {
            if (handle) {
                return std::nullopt;
            }
            handle = value;
        }
    }
    return handle;
}

void flush_frames(render_stage_timeline_t& timeline,
                  perfetto_metadata_tracker_t<cam_report_stream_writer_t>& metadata, cam_job_id_state_t& job_ids,
                  cam_report_stream_writer_t& writer) {
    timeline.for_each_device_frame([&](timeline_device_frame_t& device) {
        const std::int64_t frame_end = std::max(device.frame_start, device.frame_end);
        if (device.open_frames != 0 && device.frame_start >= 0 && device.hw_context != nullptr &&
            device.perfetto_device != nullptr) {
            if (device.frames_track == cam_invalid_uid) {
                device.frames_track =
                    metadata.get_frames_track(device.perfetto_device->handle,
                                              static_cast<std::uint32_t>(device.hw_context->pid),
                                              device.hw_context->handle);
            }
            if (device.frames_track != cam_invalid_uid) {
                const auto job = static_cast<cam_job_uid_t>(job_ids.take_id());
                writer.write_job_record(device.frame_start, frame_end, job, device.frames_track,
                                        cam_frame_job_t{device.current_frame});
            }
        }
        device.open_frames = 0;
        device.frame_start = frame_end;
        device.frame_end = frame_end;
    });
}

}  // namespace

std::unique_ptr<render_stage_timeline_t> make_untracked_render_stage_timeline(render_stage_timeline_inputs_t&&) {
    return std::make_unique<untracked_timeline_t>();
}

std::optional<std::uint64_t> parse_timeline_tag(std::string_view tag) noexcept {
    if (tag.size() < 2 || tag.front() != 't') {
        return std::nullopt;
    }
    std::string_view digits = tag.substr(1);
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool process_render_stage_source(cam_stream_context_t& context, vm_uid_t vm_uid, render_stage_source_t& source,
                                 std::optional<render_stage_source_t> gpulayers,
                                 const std::filesystem::path& source_path,
                                 const render_stage_timeline_factory_t& make_timeline) {
    CORLITH_CHECK(context.warnings != nullptr);
    images::warning_tracker_t& warnings = *context.warnings;
    // Made in this order and released in the reverse one, also when an
    // assertion leaves: events, timeline, job ids, metadata, writer.
    const std::unique_ptr<cam_report_stream_writer_t> writer =
        make_cam_report_stream_writer(context.root, context.cam_directory_id, context.take_stream_number());
    if (writer == nullptr) {
        CORLITH_FAIL("report_stream_writer != nullptr");
    }
    perfetto_metadata_tracker_t<cam_report_stream_writer_t> metadata(vm_uid, *writer, warnings);
    load_render_stage_metadata(source, metadata);
    metadata.resolve_hw_queues();

    cam_job_id_state_t job_ids;
    std::optional<db::read::db_sorted_stream_reader_t> cursor;
    if (gpulayers) {
        cursor.emplace(std::move(gpulayers->reader));
    }
    const std::unique_ptr<render_stage_timeline_t> timeline =
        make_timeline(render_stage_timeline_inputs_t{*writer, std::move(cursor), metadata, job_ids, source_path});
    CORLITH_CHECK(timeline != nullptr);
    if (gpulayers) {
        for (const db::chunk_reference_t& item : gpulayers->items) {
            insert_stats_data(timeline->stats_data(),
                              decode_gpulayers_metadata_item(item.value, item_bytes(*gpulayers, item)));
        }
    }

    perfetto_events_tracker_t events(metadata, *writer, warnings, job_ids);
    std::optional<db::read::l1_index_entry_t> last_entry;
    for (db::read::db_sorted_stream_reader_t& reader = source.reader; reader.valid();) {
        const db::read::l1_index_entry_t& l1_entry = reader.entry();
        CORLITH_CHECK((!last_entry) || (*last_entry < l1_entry));
        last_entry = l1_entry;
        {
            const hw_event_record_t event = decode_hw_event_record(reader.bytes());
            const hw_event_track_t found = metadata.find_event_track(event.hw_queue_id, event.stage_value);
            if (found.context == nullptr || found.track == cam_invalid_uid) {
                add_render_stage_warning(warnings, "hw event #" + std::to_string(event.event_id) +
                                                       " has references to undefined resources");
            } else {
                const std::int64_t ts = l1_entry.timestamp;
                std::int64_t& last = events.last_end[found.track];
                // A stage pushed back behind the previous one keeps its
                // duration, and lasts at least one unit.
                const std::int64_t start = std::max(ts, last);
                const auto wrapped_end = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                                                   static_cast<std::uint64_t>(event.duration));
                const std::int64_t end = std::max(wrapped_end, start + 1);
                last = end;
                if (const auto handle = single_timeline_handle(event.tags)) {
                    timeline->add_timeline_linked_job(events, event, found.track, *found.context, *handle, start,
                                                      end);
                } else {
                    add_labelled_job(events, event, found.track, *found.context, start, end);
                }
            }
        }
        const bool cancelled = context.cancellation_requested();
        reader.advance();
        if (cancelled) {
            writer->finish();
            return false;
        }
    }

    flush_frames(*timeline, metadata, job_ids, *writer);
    writer->finish();
    return true;
}

bool process_render_stage_source(cam_stream_context_t& context, vm_uid_t vm_uid, render_stage_source_t& source,
                                 std::optional<render_stage_source_t> gpulayers,
                                 const std::filesystem::path& source_path) {
    return process_render_stage_source(context, vm_uid, source, std::move(gpulayers), source_path,
                                       &make_untracked_render_stage_timeline);
}

}  // namespace corlith::analysis::cam
