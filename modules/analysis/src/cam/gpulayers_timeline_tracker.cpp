/*
 * Replays a recorded GPU timeline into per-stream and per-device state and links hardware events
 * to the work items found there. For an event, add_timeline_linked_job first lets
 * catch_up_timeline read records up to a little past the event's end; a visitor applies each one,
 * writing frame, submission, pipeline and session jobs and storing work items by kind, frame and
 * id. The event's handle is then looked up among those items: a hit is written once under a new
 * uid and the job refers to it, a miss becomes a labelled job. Records build on one another, so a
 * device must come before its frames and submissions, a pipeline before its sessions, and a
 * session before its dispatches. A frame is written only when the next one begins, which leaves
 * the last frame of a device to close_open_frames.
 */
#include "analysis/cam/gpulayers_timeline_tracker.h"

#include <algorithm>
#include <ios>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::cam {
namespace {

// Selectors for reserved_track, which treats a value other than the first two as the submissions
// track.
constexpr unsigned slot_frames = 0;
constexpr unsigned slot_data_graph_pipeline = 1;
constexpr unsigned slot_submissions = 2;

// Lower-case digits without prefix or padding; the log messages put the 0x in front themselves.
std::string hex(std::uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Applies one record at time ts_ to the tracker. The operators take the record by mutable
// reference because they move its names, labels and byte strings into the state, so a record is
// used up by its visit.
class record_visitor_t {
public:
    record_visitor_t(gpulayers_timeline_tracker_t& tracker, std::int64_t ts) : tracker_(tracker), ts_(ts) {}

    void operator()(timeline_frame_record_t& value) {
        device_state_t& device_state = device(stream(value.stream), value.device);
        // Frame ids must strictly increase on a device; a repeated id fails as well. This keeps
        // frame_history sorted, which the retirement of old frames relies on.
        if (!(value.id > device_state.current_frame)) {
            CORLITH_FAIL("value.id > device_state.current_frame");
        }
        stream(value.stream).last_device = value.device;
        // Saved before the state moves on, because the job written below belongs to the frame that
        // ends here, not to the one that begins.
        const std::uint64_t closing_frame = device_state.current_frame;
        device_state.current_frame = value.id;
        // Work stored before the first submission of the new frame therefore carries submission 0
        // and submit value 0.
        device_state.submission = 0;
        device_state.submit_value = 0;
        device_state.frame_history.push_back(value.id);
        // A frame without submissions leaves no job. A negative start means the start is unknown,
        // and without a matched context there is no track to write to. Example: frame 7 starts at
        // 100 and has a submission, frame 8 arrives at 180, so a job for frame 7 spans 100 to 180.
        if (device_state.submissions_in_frame != 0 && device_state.frame_start >= 0 &&
            device_state.perfetto_context != nullptr) {
            const cam_track_uid_t track = frames_track(device_state);
            write_job(device_state.frame_start, ts_, track, cam_frame_job_t{closing_frame});
        }
        device_state.submissions_in_frame = 0;
        device_state.frame_start = ts_;
        // The first submission of the new frame is drawn from the frame boundary, not from the
        // last submission of the old frame.
        device_state.last_submit_end = ts_;
    }

    void operator()(timeline_submit_record_t& value) {
        stream_state_t& stream_state = stream(value.stream);
        device_state_t& device_state = device(stream_state, value.device);
        // Work records name only their stream, so they are assigned to the device that the latest
        // frame or submit record of that stream named.
        stream_state.last_device = value.device;
        // One counter serves the whole tracker, so submission numbers do not repeat between
        // streams or devices.
        device_state.submission = ++tracker_.submission_counter;
        device_state.submit_value = value.submit_value;
        // A submit record marks the end of its job, and the start is where the previous one ended.
        // With a boundary at 100 and submits at 120 and 150, the jobs are 100 to 120 and 120 to
        // 150. With no earlier end known, the job is one time unit long.
        const std::int64_t start = device_state.last_submit_end >= 0 ? device_state.last_submit_end : ts_ - 1;
        if (device_state.frame_start < 0) {
            device_state.frame_start = start;
        }
        if (device_state.perfetto_context != nullptr) {
            if (device_state.submissions_track == cam_invalid_uid) {
                device_state.submissions_track = reserved_track(device_state, slot_submissions);
            }
            write_job(start, ts_, device_state.submissions_track,
                      cam_submission_job_t{device_state.current_frame, device_state.submission,
                                           device_state.submit_value});
        }
        device_state.last_submit_end = ts_;
        // Counted even when no context matched; a count of zero is what marks a frame as empty.
        device_state.submissions_in_frame += 1;
    }

    void operator()(timeline_render_pass_record_t& value) {
        render_pass_payload_t work;
        work.values = value.values;
        work.attachments = std::move(value.attachments);
        // The kind is the index of the map within the device's work_items, so each payload type
        // has to be paired with its own kind here and in the operators below.
        store(value.stream, gpu_work_kind::render_passes, value.id, std::move(work), std::move(value.labels));
    }

    void operator()(timeline_dispatch_record_t& value) {
        store_dimensions<compute_dispatch_payload_t>(value, gpu_work_kind::dispatches);
    }
    void operator()(timeline_trace_rays_record_t& value) {
        store_dimensions<ray_tracing_launch_payload_t>(value, gpu_work_kind::trace_rays);
    }
    void operator()(timeline_image_transfer_record_t& value) {
        store_sized<image_transfer_payload_t>(value, gpu_work_kind::image_transfers);
    }
    void operator()(timeline_buffer_transfer_record_t& value) {
        store_sized<buffer_transfer_payload_t>(value, gpu_work_kind::buffer_transfers);
    }
    void operator()(timeline_as_build_record_t& value) {
        store_sized<acceleration_structure_build_payload_t>(value, gpu_work_kind::as_builds);
    }
    void operator()(timeline_as_transfer_record_t& value) {
        store_sized<acceleration_structure_transfer_payload_t>(value, gpu_work_kind::as_transfers);
    }

    void operator()(timeline_dg_dispatch_record_t& value) {
        stream_state_t& stream_state = stream(value.stream);
        device_state_t& device_state = device(stream_state, stream_state.last_device);
        // Uid 0 means the dispatch has no session. Another uid must belong to a session already
        // seen on this device.
        const auto v_dsit = device_state.dg_sessions.find(value.session_uid);
        if (!((value.session_uid == 0) || (v_dsit != device_state.dg_sessions.end()))) {
            CORLITH_FAIL(
                "(value.session_uid == jubrelformat::events::session_protocol_uid_t::invalid) || "
                "(v_dsit != device_state.dg_sessions.end())");
        }
        data_graph_dispatch_payload_t work;
        // Statistics were collected up front and wait here by stream and then by dispatch id; most
        // of the work below applies only when this dispatch has some.
        const auto pending_stream = tracker_.pending_neural_stats.find(value.stream);
        if (pending_stream != tracker_.pending_neural_stats.end()) {
            auto& by_id = pending_stream->second;
            const auto pending = by_id.find(value.id);
            if (pending != by_id.end()) {
                const stats_data_t& stats_data = pending->second;
                if (!((value.session_uid == 0) || (stats_data.session_uid == value.session_uid))) {
                    CORLITH_FAIL(
                        "(value.session_uid == jubrelformat::events::session_protocol_uid_t::invalid) || "
                        "(stats_data.session_uid == value.session_uid)");
                }
                // Looked up separately from the dispatch's own session: a dispatch with uid 0 may
                // still have statistics, and these name the session whose ordinal and mode the
                // decoder needs.
                const auto ns_dsit = device_state.dg_sessions.find(stats_data.session_uid);
                if (ns_dsit == device_state.dg_sessions.end()) {
                    CORLITH_FAIL("ns_dsit != device_state.dg_sessions.end()");
                }
                // A blob that cannot be decoded costs its dispatch the
                // statistics, not the report.
                try {
                    neural_stats_result_t result = decode_neural_stats(
                        device_state.source_device, ns_dsit->second.session_ordinal, stats_data,
                        ns_dsit->second.stats_mode);
                    work.statistics = std::move(result.statistics);
                    work.carried_value = result.carried_value;
                    work.source_device = result.source_device;
                } catch (const std::runtime_error& error) {
                    images::add_warning(tracker_.warnings, "CAM analysis",
                                        "Neural statistics of data-graph dispatch " + std::to_string(value.id) +
                                            " could not be decoded: " + error.what(),
                                        warning_severity_t::low, warning_category_t::cam);
                    // Drops whatever was set before the failure, so the dispatch is stored without
                    // statistics. The session ordinal can still be filled in below.
                    work = {};
                }
                // Each blob is used once, whether or not it decoded. The erase must come after the
                // last use of stats_data, which refers into this map.
                by_id.erase(pending);
                if (by_id.empty()) {
                    tracker_.pending_neural_stats.erase(pending_stream);
                }
            }
        }
        // Covers dispatches without statistics as well as those whose decoding failed or returned
        // the default result; they still point to their session if they have one.
        if (work.carried_value == 0 && v_dsit != device_state.dg_sessions.end()) {
            work.carried_value = v_dsit->second.session_ordinal;
        }
        store_in(device_state, gpu_work_kind::dg_dispatches, value.id, std::move(work), std::move(value.labels));
    }

    void operator()(timeline_device_record_t& value) {
        // Creates the stream on first sight. The other operators go through stream(), which fails
        // on an unknown key, so a device record has to come first.
        stream_state_t& stream_state = tracker_.streams[value.stream];
        const auto pid = static_cast<std::uint32_t>(value.process);
        stream_state.process_ids.insert(pid);
        // A device handle may be announced once per stream; a second record for it fails.
        const auto [entry, dinserted] = stream_state.devices.try_emplace(value.device);
        if (!dinserted) {
            CORLITH_FAIL("dinserted");
        }
        device_state_t& device_state = entry->second;
        device_state.name = std::move(value.name);
        device_state.properties = value.properties;
        // Opens the first frame window at the device's creation, so submissions that arrive before
        // a frame record have a start.
        device_state.frame_start = ts_;
        device_state.last_submit_end = ts_;
        device_state.source_device = classify_gpu_device_name(device_state.name);
        // Lets an event's process id lead to this stream. A later stream that claims the same id
        // takes it over.
        tracker_.process_streams[pid] = value.stream;
        register_identifier_triple(tracker_, value.pids, value.stream, stream_state.process_ids);

        // The context matches on both process id and device handle, and the first match wins.
        // Context and hardware device are set together, so code that finds a context may use the
        // device too.
        for (const hw_context_record_t* context : tracker_.metadata.hw_contexts()) {
            if (static_cast<std::uint32_t>(context->pid) == pid && context->handle == value.device) {
                const hw_device_record_t* perfetto_device = tracker_.metadata.find_hw_device(context->device_id);
                CORLITH_CHECK(perfetto_device != nullptr);
                device_state.perfetto_context = context;
                device_state.perfetto_device = perfetto_device;
                return;
            }
        }
        // Without a match the device stays usable and still stores work items, but no frame,
        // submission, pipeline or session jobs are written for it.
        if (auto record = CORLITH_LOG(warn); record.enabled()) {
            record << "Could not find matching Perfetto context for timeline device in process " << pid
                   << " with handle 0x" << hex(value.device);
        }
    }

    void operator()(timeline_dg_pipeline_record_t& value) {
        stream_state_t& stream_state = stream(value.stream);
        device_state_t& device_state = device(stream_state, value.device);
        // Must run before the byte strings are moved out of the record below, since they are among
        // the keys it looks up.
        const std::uint64_t result = pipeline_uid(value);
        const auto [entry, pinserted] = device_state.dg_pipelines.try_emplace(value.pipeline);
        if (!pinserted) {
            CORLITH_FAIL("pinserted");
        }
        dg_pipeline_t& pipeline = entry->second;
        pipeline.name = std::move(value.name);
        pipeline.bytes_a = std::move(value.bytes_a);
        pipeline.bytes_b = std::move(value.bytes_b);
        pipeline.value = value.value;
        pipeline.identity_pair = value.identity_pair;
        pipeline.identity_value = value.identity_value;
        pipeline.pipeline_uid = result;
        // The ordinal is new for every pipeline record, whereas pipelines with a common identity
        // share their uid.
        pipeline.pipeline_ordinal = tracker_.next_pipeline_ordinal++;
        register_identifier_triple(tracker_, value.pids, value.stream, stream_state.process_ids);
        if (device_state.perfetto_context != nullptr) {
            const cam_track_uid_t track = pipeline_track(device_state, pipeline);
            cam_data_graph_pipeline_job_t job;
            job.first = pipeline.pipeline_uid;
            job.second = pipeline.pipeline_ordinal;
            job.third = pipeline.value;
            // Text and byte strings are copied into the job, because the stored pipeline keeps its
            // own.
            job.text = pipeline.name;
            job.first_bytes = pipeline.bytes_a;
            job.second_bytes = pipeline.bytes_b;
            if (pipeline.identity_pair) {
                job.value_pair.emplace(static_cast<std::int64_t>(pipeline.identity_pair->first),
                                       static_cast<std::int64_t>(pipeline.identity_pair->second));
            }
            if (pipeline.identity_value) {
                job.value = static_cast<std::int64_t>(*pipeline.identity_value);
            }
            // Here the record's time is the start and the duration gives the end, unlike frames
            // and submissions, whose records mark the end.
            write_job(ts_, ts_ + static_cast<std::int64_t>(value.duration), track, std::move(job));
        }
    }

    void operator()(timeline_dg_session_record_t& value) {
        stream_state_t& stream_state = stream(value.stream);
        device_state_t& device_state = device(stream_state, value.device);
        // A session must refer to a pipeline already created on the same device; its ordinal is
        // copied below.
        const auto pit = device_state.dg_pipelines.find(value.pipeline);
        if (pit == device_state.dg_pipelines.end()) {
            CORLITH_FAIL("pit != device_state.dg_pipelines.end()");
        }
        const auto [entry, psinserted] = device_state.dg_sessions.try_emplace(value.session_uid);
        if (!psinserted) {
            CORLITH_FAIL("psinserted");
        }
        dg_session_t& session = entry->second;
        session.pipeline_ordinal = pit->second.pipeline_ordinal;
        session.session_ordinal = tracker_.next_session_ordinal++;
        session.value = value.value;
        // Kept for later dispatches, whose statistics are decoded according to the mode of their
        // session.
        session.stats_mode = value.stats_mode;
        register_identifier_triple(tracker_, value.pids, value.stream, stream_state.process_ids);
        if (device_state.perfetto_context != nullptr) {
            // Sessions are drawn on their pipeline's track, not on one of their own.
            const cam_track_uid_t track = pipeline_track(device_state, pit->second);
            write_job(ts_, ts_ + static_cast<std::int64_t>(value.duration), track,
                      cam_data_graph_session_job_t{session.pipeline_ordinal, session.session_ordinal, session.value});
        }
    }

private:
    // Finds a stream and fails if it is unknown instead of creating an empty one.
    stream_state_t& stream(std::uint64_t key) {
        const auto sit = tracker_.streams.find(key);
        if (sit == tracker_.streams.end()) {
            CORLITH_FAIL("sit != streams.end()");
        }
        return sit->second;
    }

    // Finds a device within its stream, with the same rule: an unknown handle is a failure.
    static device_state_t& device(stream_state_t& stream_state, std::uint64_t handle) {
        const auto dit = stream_state.devices.find(handle);
        if (dit == stream_state.devices.end()) {
            CORLITH_FAIL("dit != stream_state.devices.end()");
        }
        return dit->second;
    }

    // The uid of a reserved track of the device's context, defining the
    // track the first time any device of the context needs it.
    cam_track_uid_t reserved_track(const device_state_t& device_state, unsigned slot) {
        auto* manager = tracker_.metadata.hierarchy_manager();
        if (manager == nullptr) {
            CORLITH_FAIL("cam_hierarchy_manager != nullptr");
        }
        // Needs a device with a matched context, as both pointers are dereferenced without a test;
        // callers check perfetto_context first.
        const std::uint64_t gpu = device_state.perfetto_device->handle;
        const auto pid = static_cast<std::uint32_t>(device_state.perfetto_context->pid);
        const std::uint64_t context = device_state.perfetto_context->handle;
        switch (slot) {
            case slot_frames:
                return manager->frames_track_uid(gpu, pid, context);
            case slot_data_graph_pipeline:
                return manager->data_graph_pipeline_track_uid(gpu, pid, context);
            default:
                return manager->submissions_track_uid(gpu, pid, context);
        }
    }

    cam_track_uid_t frames_track(device_state_t& device_state) {
        // The invalid uid means not asked for yet; after the first call the cached value is
        // returned.
        if (device_state.frames_track == cam_invalid_uid) {
            device_state.frames_track = reserved_track(device_state, slot_frames);
        }
        return device_state.frames_track;
    }

    cam_track_uid_t pipeline_track(const device_state_t& device_state, dg_pipeline_t& pipeline) {
        // Cached in the pipeline, so its later sessions do not go back to the hierarchy manager.
        if (pipeline.track == cam_invalid_uid) {
            pipeline.track = reserved_track(device_state, slot_data_graph_pipeline);
        }
        return pipeline.track;
    }

    void write_job(std::int64_t start, std::int64_t end, cam_track_uid_t track, cam_job_details_t details) {
        // Takes a fresh job id for every record written, from the same state that numbers the
        // event jobs.
        const auto job = static_cast<cam_job_uid_t>(tracker_.job_ids.take_id());
        tracker_.writer.write_job_record(start, end, job, track, std::move(details));
    }

    // The identity uid of a pipeline: the uid of the first of its keys that
    // is known, else a new uid under which every key is entered.
    std::uint64_t pipeline_uid(const timeline_dg_pipeline_record_t& value) {
        const bool has_a = !value.bytes_a.empty();
        const bool has_b = !value.bytes_b.empty();
        // A pipeline with no identity at all gets uid 0, which such pipelines share and which is
        // never entered in a map.
        if (!value.identity_pair && !has_a && !has_b && !value.identity_value) {
            return 0;
        }
        // The keys are tried in a fixed order: pair, first bytes, second bytes, single value. The
        // first hit decides and returns at once, without entering the pipeline's other keys.
        if (value.identity_pair) {
            if (const auto it = tracker_.pipeline_uids_by_pair.find(*value.identity_pair);
                it != tracker_.pipeline_uids_by_pair.end()) {
                return it->second;
            }
        }
        if (has_a) {
            if (const auto it = tracker_.pipeline_uids_by_bytes_a.find(value.bytes_a);
                it != tracker_.pipeline_uids_by_bytes_a.end()) {
                return it->second;
            }
        }
        if (has_b) {
            if (const auto it = tracker_.pipeline_uids_by_bytes_b.find(value.bytes_b);
                it != tracker_.pipeline_uids_by_bytes_b.end()) {
                return it->second;
            }
        }
        if (value.identity_value) {
            if (const auto it = tracker_.pipeline_uids_by_id.find(*value.identity_value);
                it != tracker_.pipeline_uids_by_id.end()) {
                return it->second;
            }
        }
        const std::uint64_t result = tracker_.next_pipeline_uid++;
        // All lookups missed by now, so each insertion is expected to succeed; the check fails if
        // a key turns out to be bound to a different uid.
        const auto enter = [&](auto& map, const auto& key) {
            const auto [it, inserted] = map.try_emplace(key, result);
            if (!(inserted || (it->second == result))) {
                CORLITH_FAIL("inserted || (it->second == result)");
            }
        };
        if (value.identity_pair) {
            enter(tracker_.pipeline_uids_by_pair, *value.identity_pair);
        }
        if (has_a) {
            enter(tracker_.pipeline_uids_by_bytes_a, value.bytes_a);
        }
        if (has_b) {
            enter(tracker_.pipeline_uids_by_bytes_b, value.bytes_b);
        }
        if (value.identity_value) {
            enter(tracker_.pipeline_uids_by_id, *value.identity_value);
        }
        return result;
    }

    void store_in(device_state_t& device_state, std::size_t kind, std::uint64_t id, cam_work_payload_t work,
                  std::vector<std::string> labels) {
        // The item takes its frame, submission and submit value from the device's state at this
        // moment, which is why records must be applied in timeline order.
        gpu_work_item_t item{device_state.current_frame, device_state.submission, device_state.submit_value,
                             std::move(work), std::move(labels)};
        // Within one kind and frame an id may occur once, and a duplicate fails. The same id in
        // another frame or kind is a separate item.
        const bool inserted =
            device_state.work_items[kind][device_state.current_frame].try_emplace(id, std::move(item)).second;
        if (!inserted) {
            CORLITH_FAIL("inserted");
        }
    }

    void store(std::uint64_t stream_key, std::size_t kind, std::uint64_t id, cam_work_payload_t work,
               std::vector<std::string> labels) {
        stream_state_t& stream_state = stream(stream_key);
        // Uses the device last named on the stream, so a frame or submit record is expected before
        // the first work record.
        store_in(device(stream_state, stream_state.last_device), kind, id, std::move(work), std::move(labels));
    }

    template <typename Payload, typename Record>
    void store_dimensions(Record& value, std::size_t kind) {
        // Serves record types with three values, which map to the payload's fields in order.
        Payload work;
        work.first = value.values[0];
        work.second = value.values[1];
        work.third = value.values[2];
        store(value.stream, kind, value.id, work, std::move(value.labels));
    }

    template <typename Payload, typename Record>
    void store_sized(Record& value, std::size_t kind) {
        // Serves record types with one amount and a type; only the payload type and the kind
        // differ between callers.
        Payload work;
        work.size = value.amount;
        work.type = value.type;
        store(value.stream, kind, value.id, work, std::move(value.labels));
    }

    gpulayers_timeline_tracker_t& tracker_;
    std::int64_t ts_;
};

}  // namespace

gpulayers_timeline_tracker_t::gpulayers_timeline_tracker_t(
    cam_report_stream_writer_t& writer, std::optional<db::read::db_sorted_stream_reader_t> timeline_cursor,
    metadata_tracker_t& metadata, cam_job_id_state_t& job_ids, images::warning_tracker_t& warnings,
    stats_data_map_t pending_neural_stats)
    : writer(writer),
      timeline_cursor(std::move(timeline_cursor)),
      metadata(metadata),
      job_ids(job_ids),
      warnings(warnings),
      pending_neural_stats(std::move(pending_neural_stats)) {}

void gpulayers_timeline_tracker_t::on_record(gpulayers_timeline_record_t& record, std::int64_t timestamp) {
    // The visitor lives for this one call and may leave the record with moved-from strings, so
    // callers should not read it afterwards.
    std::visit(record_visitor_t(*this, timestamp), record);
}

void gpulayers_timeline_tracker_t::close_open_frames() {
    // Streams, and devices within them, are visited in ascending key order, so job ids and output
    // order do not depend on how the containers iterate.
    std::vector<std::uint64_t> stream_keys;
    stream_keys.reserve(streams.size());
    for (const auto& entry : streams) {
        stream_keys.push_back(entry.first);
    }
    std::sort(stream_keys.begin(), stream_keys.end());
    for (const std::uint64_t stream_key : stream_keys) {
        auto& devices = streams.at(stream_key).devices;
        std::vector<std::uint64_t> handles;
        handles.reserve(devices.size());
        for (const auto& entry : devices) {
            handles.push_back(entry.first);
        }
        std::sort(handles.begin(), handles.end());
        for (const std::uint64_t handle : handles) {
            device_state_t& device_state = devices.at(handle);
            // No later frame record exists to end the open frame, so it ends with its last
            // submission. A frame started at 100 with submissions up to 150 is written as 100 to
            // 150.
            const std::int64_t end = std::max(device_state.frame_start, device_state.last_submit_end);
            // The same three conditions as when a frame record closes a frame: submissions, a
            // known start and a matched context.
            if (device_state.submissions_in_frame != 0 && device_state.frame_start >= 0 &&
                device_state.perfetto_context != nullptr) {
                if (device_state.frames_track == cam_invalid_uid) {
                    auto* manager = metadata.hierarchy_manager();
                    if (manager == nullptr) {
                        CORLITH_FAIL("cam_hierarchy_manager != nullptr");
                    }
                    device_state.frames_track = manager->frames_track_uid(
                        device_state.perfetto_device->handle,
                        static_cast<std::uint32_t>(device_state.perfetto_context->pid),
                        device_state.perfetto_context->handle);
                }
                const auto job = static_cast<cam_job_uid_t>(job_ids.take_id());
                // current_frame is the right id here, because the frame being written is still the
                // open one.
                writer.write_job_record(device_state.frame_start, end, job, device_state.frames_track,
                                        cam_frame_job_t{device_state.current_frame});
            }
            // Resetting the count makes a second call write nothing for this device.
            device_state.submissions_in_frame = 0;
            device_state.frame_start = end;
            device_state.last_submit_end = end;
        }
    }
}

void register_identifier_triple(gpulayers_timeline_tracker_t& tracker,
                                const std::optional<identifier_triple_t>& triple, std::uint64_t stream,
                                std::unordered_set<std::uint32_t>& process_ids) {
    if (!triple) {
        return;
    }
    // Each id leads to the stream, replacing an older entry, just as the device's own process id
    // does. Repeated ids within the triple are harmless.
    for (const std::uint32_t id : *triple) {
        tracker.process_streams[id] = stream;
    }
    for (const std::uint32_t id : *triple) {
        process_ids.insert(id);
    }
}

void retire_frame_work(gpu_work_maps_t& work_items, std::uint64_t frame) {
    // Removes the frame from the map of every kind; a kind without work in that frame is left
    // unchanged.
    for (gpu_work_map_t& map : work_items) {
        map.erase(frame);
    }
}

void catch_up_timeline(gpulayers_timeline_tracker_t& tracker, std::int64_t end) {
    if (!tracker.timeline_cursor) {
        return;
    }
    // Held at the largest time: the look-ahead of an end near it is the rest
    // of the timeline.
    std::int64_t limit = 0;
    if (__builtin_add_overflow(end, gpulayers_timeline_tracker_t::look_ahead, &limit)) {
        limit = std::numeric_limits<std::int64_t>::max();
    }
    // Enough has been read already. If an earlier call stopped at a record at 510, a call with
    // limit 505 returns here without touching the cursor.
    if (tracker.max_timestamp != gpulayers_timeline_tracker_t::before_start && tracker.max_timestamp > limit) {
        return;
    }
    auto& cursor = *tracker.timeline_cursor;
    while (cursor.valid()) {
        const db::read::l1_index_entry_t l1_entry = cursor.entry();
        const auto& last_entry = tracker.last_entry_;
        // Index entries must strictly ascend; a repeated or earlier entry means the cursor is not
        // sorted as the tracker needs.
        if (!((!last_entry) || (*last_entry < l1_entry))) {
            CORLITH_FAIL("(!last_entry) || (*last_entry < l1_entry)");
        }
        tracker.last_entry_ = l1_entry;
        gpulayers_timeline_record_t record = decode_gpulayers_timeline_record(cursor.bytes());
        const std::int64_t timestamp = l1_entry.timestamp;
        // Times may repeat but never go back, since frames and submissions take their starts from
        // earlier records.
        if (!((tracker.max_timestamp == gpulayers_timeline_tracker_t::before_start) ||
              (timestamp >= tracker.max_timestamp))) {
            CORLITH_FAIL(
                "(max_timestamp == delta_timestamp_t::before_start) || (index.index.timestamp >= max_timestamp)");
        }
        tracker.max_timestamp = timestamp;
        tracker.on_record(record, timestamp);
        // Advanced before the limit test, so the record just applied is not read again by the next
        // call.
        cursor.advance();
        // Tested after the record is applied, so the first record past the limit is consumed too.
        // With limit 500 and records at 400, 510 and 520, this call applies 400 and 510 and leaves
        // 520.
        if (timestamp > limit) {
            break;
        }
    }
}

namespace {

// The work item of `handle` in `device_state`: kinds in order, frames in
// ascending order.
const gpu_work_item_t* find_work_item(const device_state_t& device_state, std::uint64_t handle) {
    // The first hit wins, so a handle used in several frames resolves to the oldest frame still
    // kept for that kind. The pointer returned refers into the map and is valid until that frame
    // is retired.
    for (const gpu_work_map_t& map : device_state.work_items) {
        for (const auto& [frame, items] : map) {
            if (const auto found = items.find(handle); found != items.end()) {
                return &found->second;
            }
        }
    }
    return nullptr;
}

void warn_missing_timeline(gpulayers_timeline_tracker_t& tracker, const hw_context_record_t& context) {
    const auto pid = static_cast<std::uint32_t>(context.pid);
    // One warning per process id, even if several of its contexts have no timeline counterpart.
    if (tracker.warned_pids.insert(pid).second) {
        if (auto record = CORLITH_LOG(warn); record.enabled()) {
            record << "Could not find matching Timeline context for Perfetto context in process " << pid
                   << " with handle 0x" << hex(context.handle);
        }
    }
}

}  // namespace

void add_timeline_linked_job(perfetto_events_tracker_t& events_tracker, const hw_event_record_t& event,
                             cam_track_uid_t track, const hw_context_record_t& context, std::uint64_t handle,
                             std::int64_t start, std::int64_t end) {
    CORLITH_CHECK(events_tracker.gpulayers != nullptr);
    gpulayers_timeline_tracker_t& tracker = *events_tracker.gpulayers;
    // Has to come before the lookup: the work item of this event may lie in timeline records not
    // read yet.
    catch_up_timeline(tracker, end);

    // Stays 0 when no work item belongs to the handle, which selects the labelled job below.
    std::uint64_t uid = 0;
    if (const auto known = tracker.handle_uids.find(handle); known != tracker.handle_uids.end()) {
        uid = known->second;
    } else {
        // The two exits for a missing stream or device do not record the handle, so a later event
        // with it tries again once more of the timeline has been read.
        const auto pid_stream = tracker.process_streams.find(static_cast<std::uint32_t>(context.pid));
        if (pid_stream == tracker.process_streams.end()) {
            warn_missing_timeline(tracker, context);
            add_labelled_job(events_tracker, event, track, context, start, end);
            return;
        }
        const auto sit = tracker.streams.find(pid_stream->second);
        if (sit == tracker.streams.end()) {
            CORLITH_FAIL("sit != streams.end()");
        }
        const auto dit = sit->second.devices.find(context.handle);
        if (dit == sit->second.devices.end()) {
            warn_missing_timeline(tracker, context);
            add_labelled_job(events_tracker, event, track, context, start, end);
            return;
        }
        device_state_t& device_state = dit->second;
        const gpu_work_item_t* item = find_work_item(device_state, handle);
        if (item == nullptr) {
            // A miss is remembered as 0, and later events with this handle go straight to the
            // labelled job without another search.
            tracker.handle_uids.emplace(handle, 0);
        } else {
            uid = tracker.next_item_uid++;
            const bool inserted = tracker.handle_uids.emplace(handle, uid).second;
            if (!inserted) {
                CORLITH_FAIL("inserted");
            }
            // Written only on the first event for the handle; later ones find the uid in
            // handle_uids and reuse it.
            write_work_payload(tracker.writer, uid, *item);
            const std::uint64_t frame = item->frame;
            auto& history = device_state.frame_history;
            // Keeps memory bounded by dropping old frames. An item of frame 20 retires frames up
            // to 12 and keeps 13 onwards, so the item's own frame stays. Handles already written
            // still resolve through handle_uids after their frame is gone, but an item first asked
            // for later is no longer found.
            while (!history.empty() && history.front() + 8 <= frame) {
                retire_frame_work(device_state.work_items, history.front());
                history.pop_front();
            }
        }
    }
    if (uid == 0) {
        add_labelled_job(events_tracker, event, track, context, start, end);
        return;
    }

    // Events with the same handles and stage share one key record, so a job stores a small id in
    // place of the whole key.
    report::context_key_t key;
    key.first_handle = event.target_handle;
    key.second_handle = event.render_pass_handle;
    key.third_handle = event.queue_handle;
    // An event without a stage leaves the key's stage at its default.
    if (event.stage_value) {
        key.stage_value = static_cast<std::uint32_t>(*event.stage_value);
    }
    std::uint64_t key_id = 0;
    if (const auto found = events_tracker.context_key_ids.find(key); found != events_tracker.context_key_ids.end()) {
        key_id = found->second;
    } else {
        key_id = events_tracker.next_context_key_id++;
        const bool inserted = events_tracker.context_key_ids.emplace(key, key_id).second;
        if (!inserted) {
            CORLITH_FAIL("inserted");
        }
        // Written on first use and before the job, so the key's record precedes the job that
        // refers to it.
        write_context_key(*events_tracker.writer, key_id, key);
    }

    // The index keeps the payload as a tag of the entry; it is never read
    // through.
    const void* payload = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(event.event_id));
    // The job id comes from this index and not from take_id, because the call also returns the
    // previous entry, which the job stores as its link.
    const auto [job, previous] = events_tracker.job_ids->insert_nested_track_entry(
        static_cast<std::uint64_t>(start), event.chain_key, context.id, event.submission_id, payload);
    events_tracker.writer->write_job_record(
        start, end, static_cast<cam_job_uid_t>(job), track,
        cam_timeline_job_t{uid, key_id, static_cast<cam_job_uid_t>(previous)});
}

}  // namespace corlith::analysis::cam
