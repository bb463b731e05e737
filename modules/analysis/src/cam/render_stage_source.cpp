/*
 * Turns one render stage source into a CAM report stream. Metadata items are decoded first and the
 * hardware queues resolved, then the optional GPU-layers statistics are handed to the timeline,
 * and only then are the events read in index order. Each event is looked up by queue and stage,
 * placed behind the previous job of its track, and written either as a timeline-linked job or as a
 * labelled one. The metadata, timeline and events trackers share one writer, one warning tracker
 * and one job id state, which must outlive them.
 */
#include "analysis/cam/render_stage_source.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "analysis/cam/gpulayers_timeline_tracker.h"
#include "analysis/cam/perfetto_events_tracker.h"
#include "analysis/cam/perfetto_metadata_tracker.h"
#include "analysis/cam/readers.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {

namespace {

/// The analyser's timeline: the GPU-layers timeline tracker of the source.
class gpulayers_timeline_t final : public render_stage_timeline_t {
public:
    explicit gpulayers_timeline_t(render_stage_timeline_inputs_t&& inputs)
        : tracker_(inputs.writer, std::move(inputs.timeline_cursor), inputs.metadata, inputs.job_ids,
                   inputs.warnings) {}

    // process_render_stage_source fills this map before the first event is handled, so the tracker
    // can rely on it when jobs arrive.
    stats_data_map_t& stats_data() override { return tracker_.pending_neural_stats; }

    void add_timeline_linked_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                                 cam_track_uid_t track, const hw_context_record_t& context, std::uint64_t handle,
                                 std::int64_t start, std::int64_t end) override {
        // The qualification is needed: without it the name would find this member, which takes the
        // same arguments, and the call would recurse without end.
        cam::add_timeline_linked_job(events_tracker, event, track, context, handle, start, end);
    }

    void close_open_frames() override { tracker_.close_open_frames(); }

    gpulayers_timeline_tracker_t* gpulayers() noexcept override { return &tracker_; }

private:
    gpulayers_timeline_tracker_t tracker_;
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
            // The decoder returns a device, a context or a queue and fails on other tokens, so
            // what remains here is a queue.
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
            // A second timeline tag makes the link ambiguous, even if it repeats the first: "t12"
            // with "x" gives 12, while "t12" with "t13" or with another "t12" gives none.
            if (handle) {
                return std::nullopt;
            }
            handle = value;
        }
    }
    return handle;
}

}  // namespace

std::unique_ptr<render_stage_timeline_t> make_gpulayers_render_stage_timeline(
    render_stage_timeline_inputs_t&& inputs) {
    return std::make_unique<gpulayers_timeline_t>(std::move(inputs));
}

// Accepts 't', at most one '+', then decimal digits up to the end. "t12", "t+12" and "t012" give
// 12; "t", "t+", "t-1", "t++1" and "t1x" give none.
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
        // Tests for overflow before multiplying. The largest value ends in 5, so after
        // 1844674407370955161 a digit 5 still fits, but for a digit 6 the limit drops to
        // 1844674407370955160 and the tag is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Returns true once all events are written and false when the run was cancelled. Either way the
// writer has been finished; when an assertion leaves, finish() is not called here.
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
    perfetto_metadata_tracker_t<cam_report_stream_writer_t> metadata(vm_uid, *writer, warnings);
    load_render_stage_metadata(source, metadata);
    // Has to wait until each metadata item is loaded, and to come before the first
    // find_event_track call.
    metadata.resolve_hw_queues();

    cam_job_id_state_t job_ids;
    std::optional<db::read::db_sorted_stream_reader_t> cursor;
    // Just the reader is moved out; `items` and `data` of the same source are still needed for the
    // statistics below.
    if (gpulayers) {
        cursor.emplace(std::move(gpulayers->reader));
    }
    const std::unique_ptr<render_stage_timeline_t> timeline =
        make_timeline(render_stage_timeline_inputs_t{*writer, std::move(cursor), metadata, job_ids, warnings,
                                                     source_path});
    CORLITH_CHECK(timeline != nullptr);
    if (gpulayers) {
        for (const db::chunk_reference_t& item : gpulayers->items) {
            insert_stats_data(timeline->stats_data(),
                              decode_gpulayers_metadata_item(item.value, item_bytes(*gpulayers, item)));
        }
    }

    perfetto_events_tracker_t events(metadata, *writer, warnings, job_ids, timeline->gpulayers());
    std::optional<db::read::l1_index_entry_t> last_entry;
    for (db::read::db_sorted_stream_reader_t& reader = source.reader; reader.valid();) {
        const db::read::l1_index_entry_t& l1_entry = reader.entry();
        // Entries must strictly ascend, so a repeated entry fails too. `last_entry` is a copy,
        // because the reader moves on before the next comparison.
        CORLITH_CHECK((!last_entry) || (*last_entry < l1_entry));
        last_entry = l1_entry;
        {
            // The tags are views into reader.bytes(), so the event is confined to this block,
            // which ends before reader.advance().
            const hw_event_record_t event = decode_hw_event_record(reader.bytes());
            const hw_event_track_t found = metadata.find_event_track(event.hw_queue_id, event.stage_value);
            // An event without a known context or track costs a warning and is skipped; the run
            // goes on.
            if (found.context == nullptr || found.track == cam_invalid_uid) {
                add_render_stage_warning(warnings, "hw event #" + std::to_string(event.event_id) +
                                                       " has references to undefined resources");
            } else {
                const std::int64_t ts = l1_entry.timestamp;
                std::int64_t& last = events.last_end[found.track];
                // A stage pushed back behind the previous one keeps its
                // duration, and lasts at least one unit.
                const std::int64_t start = std::max(ts, last);
                // Added as unsigned so that a huge duration wraps instead of overflowing a signed
                // integer, which would be undefined.
                const auto wrapped_end = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                                                   static_cast<std::uint64_t>(event.duration));
                // With the last end at 100, an event at 90 lasting 20 runs from 100 to 120. A
                // duration of 0 or -3 gives an end of 100 or 97, which is raised to 101.
                const std::int64_t end = std::max(wrapped_end, start + 1);
                // `last` is a reference into events.last_end, so this moves the earliest start of
                // the next job on the track, whichever kind of job is added below.
                last = end;
                if (const auto handle = single_timeline_handle(event.tags)) {
                    timeline->add_timeline_linked_job(events, event, found.track, *found.context, *handle, start,
                                                      end);
                } else {
                    add_labelled_job(events, event, found.track, *found.context, start, end);
                }
            }
        }
        // Checked after the event is handled, so a job is not cut off halfway and at least one
        // event is processed before a cancellation takes effect. If the flag is seen on the last
        // event, the result is still false.
        const bool cancelled = context.cancellation_requested();
        reader.advance();
        if (cancelled) {
            writer->finish();
            return false;
        }
    }

    // Must come before the writer is finished. A cancelled run skips this step and leaves through
    // the return above.
    timeline->close_open_frames();
    writer->finish();
    return true;
}

}  // namespace corlith::analysis::cam
