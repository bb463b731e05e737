#pragma once

// The CAM data of a capture's analysis database as CAM report streams: every
// CAM stream with definitions and jobs becomes one report stream through a
// definitions and a jobs tracker, then every machine's GPU render stages
// become one more. Report streams are numbered from 0 in that order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "analysis/cam/cam_definitions_tracker.h"
#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/cam_jobs_tracker.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_stream_context.h"
#include "analysis/cam/render_stage_source.h"
#include "core/assertion.h"
#include "core/progress/progress_monitor.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::cam {

/// What one run is given besides the databases.
template <typename Step>
struct cam_processor_inputs_t {
    /// Passed on to the render-stage sources; may be null.
    const db_generation_result_t* analysis_context = nullptr;
    /// The working step is 1, the finished step 2.
    progress_monitor_t<Step>& progress;
    /// Read between records; may be empty (never cancelled).
    std::function<bool()> cancelled;
    images::warning_tracker_t& warnings;
    std::filesystem::path source_path;
    /// Makes the GPU-layers timeline of each render-stage source.
    render_stage_timeline_factory_t make_timeline = &make_gpulayers_render_stage_timeline;
};

namespace processor_detail {

/// Whether the stream of `kind` exists and holds at least one entry.
template <typename Root>
bool has_entries(const cam_view_stream_kind_key_set<Root>& kinds, cam_view_stream_kind_t kind) {
    return kinds.keys().contains(kind) && open_sorted_stream_reader(kinds.root(), kinds.child_id(kind)).valid();
}

/// Reads one stream in index order, handing every record with its timestamp
/// to `dispatch`. False when the cancellation flag stopped it.
template <typename Root, typename Dispatch>
bool read_cam_stream(const Root& root, std::uint64_t stream_id, const cam_stream_context_t& context,
                     Dispatch&& dispatch) {
    std::optional<::corlith::db::read::l1_index_entry_t> last_entry;
    for (auto reader = open_sorted_stream_reader(root, stream_id); reader.valid();) {
        const ::corlith::db::read::l1_index_entry_t& l1_entry = reader.entry();
        CORLITH_CHECK((!last_entry) || (*last_entry < l1_entry));
        last_entry = l1_entry;
        {
            const cam_stream_record_t record = decode_cam_stream_record(reader.bytes());
            dispatch(record, l1_entry.timestamp);
        }
        const bool cancelled = context.cancellation_requested();
        reader.advance();
        if (cancelled) {
            return false;
        }
    }
    return true;
}

/// The definitions and jobs passes of one selected CAM stream. False when
/// cancelled.
template <typename Root>
bool process_cam_stream(cam_stream_context_t& context, vm_uid_t vm, const cam_view_stream_kind_key_set<Root>& kinds) {
    const std::unique_ptr<cam_report_stream_writer_t> writer =
        make_cam_report_stream_writer(context.root, context.cam_directory_id, context.take_stream_number());
    images::warning_tracker_t& warnings = *context.warnings;
    cam_definitions_tracker_t definitions(static_cast<std::int64_t>(vm), *writer, warnings);
    const bool defined = read_cam_stream(
        kinds.root(), kinds.child_id(cam_view_stream_kind_t::definitions), context,
        [&](const cam_stream_record_t& record, std::int64_t) {
            if (const auto* view = std::get_if<cam_view_definition_record_t>(&record)) {
                definitions.on_view_definition(*view);
            } else if (const auto* track = std::get_if<cam_track_definition_record_t>(&record)) {
                definitions.on_track_definition(*track);
            }
        });
    if (!defined) {
        writer->finish();
        return false;
    }
    definitions.report_waiting_tracks();

    bool complete = true;
    {
        cam_jobs_tracker_t jobs(definitions, *writer, warnings);
        complete = read_cam_stream(kinds.root(), kinds.child_id(cam_view_stream_kind_t::jobs), context,
                                   [&](const cam_stream_record_t& record, std::int64_t timestamp) {
                                       std::visit(
                                           [&](const auto& r) {
                                               using R = std::decay_t<decltype(r)>;
                                               if constexpr (std::is_same_v<R, cam_complete_job_record_t>) {
                                                   jobs.on_complete_job(r, timestamp);
                                               } else if constexpr (std::is_same_v<R, cam_job_start_record_t>) {
                                                   jobs.on_job_start(r, timestamp);
                                               } else if constexpr (std::is_same_v<R, cam_job_end_record_t>) {
                                                   jobs.on_job_end(r, timestamp);
                                               } else if constexpr (std::is_same_v<R,
                                                                                   cam_job_dependencies_record_t>) {
                                                   jobs.on_job_dependencies(r);
                                               }
                                           },
                                           record);
                                   });
        jobs.report_dropped_jobs();
    }
    writer->finish();
    return complete;
}

template <typename Root>
render_stage_source_t make_source(const Root& root, std::uint64_t stream_id, const db_generation_result_t* context) {
    return render_stage_source_t{context, root.data(), root.items(stream_id), open_sorted_stream_reader(root, stream_id)};
}

}  // namespace processor_detail

/// Walks `cam_directory` (root key 6 of `root`) and then root keys 15 and 14
/// into report streams of `report_root`'s CAM directory `cam_directory_id`.
/// True when everything was read, false when the cancellation flag stopped
/// the work.
template <typename Root, typename Step>
bool process_cam_streams(const Root& root, const std::shared_ptr<report_db::report_db_writer_t>& report_root,
                         std::uint64_t cam_directory_id, const vm_uid_key_set<Root>& cam_directory,
                         cam_processor_inputs_t<Step>& inputs) {
    constexpr auto working = static_cast<Step>(1);
    constexpr auto finished = static_cast<Step>(2);
    cam_stream_context_t context;
    context.root = report_root;
    context.cam_directory_id = cam_directory_id;
    context.cancellation = inputs.cancelled;
    context.warnings = &inputs.warnings;

    const std::uint64_t machine_count = cam_directory.keys().size();
    std::uint64_t machine_index = 0;
    for (const vm_uid_t vm : cam_directory) {
        const auto streams = open_vm_directory(root, cam_directory.child_id(vm));
        inputs.progress.begin_step(working, machine_index++, machine_count);
        const std::uint64_t stream_count = streams.keys().size();
        std::uint64_t stream_index = 0;
        for (const cam_stream_counter_t counter : streams) {
            const auto kinds = open_cam_stream_directory(root, streams.child_id(counter));
            inputs.progress.update_step_progress(stream_index++, stream_count);
            if (!processor_detail::has_entries(kinds, cam_view_stream_kind_t::definitions) ||
                !processor_detail::has_entries(kinds, cam_view_stream_kind_t::jobs)) {
                continue;
            }
            if (!processor_detail::process_cam_stream(context, vm, kinds)) {
                return false;
            }
        }
    }

    const auto render_stages_id = root.find_directory(::corlith::db::db_root_directory_id, perfetto_render_stage_metadata_key);
    if (!render_stages_id) {
        inputs.progress.begin_step(finished, 0, 0);
        return true;
    }
    const auto render_stages = open_vm_stream_directory(root, *render_stages_id);
    std::optional<vm_uid_key_set<Root>> timelines;
    if (const auto timelines_id = root.find_directory(::corlith::db::db_root_directory_id, gpulayers_timeline_metadata_key)) {
        timelines.emplace(open_vm_stream_directory(root, *timelines_id));
    }
    const std::uint64_t source_count = render_stages.keys().size();
    std::uint64_t source_index = 0;
    for (const vm_uid_t vm : render_stages) {
        render_stage_source_t source =
            processor_detail::make_source(root, render_stages.child_id(vm), inputs.analysis_context);
        inputs.progress.begin_step(working, source_index++, source_count);
        std::optional<render_stage_source_t> gpulayers;
        if (timelines && timelines->keys().contains(vm)) {
            gpulayers = processor_detail::make_source(root, timelines->child_id(vm), inputs.analysis_context);
        }
        if (!process_render_stage_source(context, vm, source, std::move(gpulayers), inputs.source_path,
                                         inputs.make_timeline)) {
            return false;
        }
    }
    inputs.progress.begin_step(finished, 0, 0);
    return true;
}

}  // namespace corlith::analysis::cam
