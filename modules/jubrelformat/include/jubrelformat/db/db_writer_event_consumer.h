#pragma once

// The last stage of the second pass for one virtual machine: resolves the
// task of every time-ordered event to a unique thread id, applies the
// database feature flags and writes the records of the annotation, idle and
// scheduler streams. Task-describing events update the task-state tracker;
// a thread's exit also ends its SPE stream, and its backtrace stream once
// its thread id can no longer name it (the samples that perf gives the
// exiting task after its exit record still count).

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/process/annotation_event_stream.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/idle_event_stream.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/db/write/process/spe_event_stream.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"
#include "db/db_feature_flags.h"
#include "db/write/db_structure_base.h"
#include "jubrelformat/capture/capture_helpers.h"
#include "jubrelformat/db/annotation_trackers.h"
#include "jubrelformat/db/capture_warning.h"
#include "jubrelformat/db/counter_event_router.h"
#include "jubrelformat/db/db_cam_event_streams.h"
#include "jubrelformat/db/gpulayers_timeline_event_streams.h"
#include "jubrelformat/db/perfetto_trace_event_streams.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::db {

/// Raised for an event whose family has no writer in this consumer yet: the
/// event is never dropped silently.
class unsupported_event_error : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace detail {
/// The database root type behind a stream type.
template <typename Stream>
struct stream_root;
template <typename Root>
struct stream_root<corlith::db::write::db_stream_base_t<Root>> {
    using type = Root;
};
}  // namespace detail

template <typename Stream>
class db_writer_event_consumer_t {
public:
    using tracker_t = pass_two::linux_task_state_tracker_t;
    using root_t = typename detail::stream_root<Stream>::type;
    using directory_t = typename root_t::directory_type;
    using annotation_streams_t = analysis::db::write::db_annotation_event_streams_t<Stream>;
    using backtrace_streams_t = analysis::db::write::db_backtrace_event_streams_t<directory_t, Stream>;
    using idle_streams_t = analysis::db::write::db_idle_event_streams_t<Stream>;
    using scheduler_streams_t = analysis::db::write::db_scheduler_event_streams_t<Stream>;
    using spe_streams_t = analysis::db::write::db_spe_event_streams_t<directory_t, Stream>;
    using perfetto_streams_t = perfetto_trace_event_streams_t<Stream>;
    using gpulayers_streams_t = gpulayers_timeline_event_streams_t<Stream>;
    using cam_streams_t = db_cam_event_streams_t<root_t>;

    /// The record thread id of an event without a task.
    static constexpr std::int64_t no_thread = -1;

    /// Opens the VM's annotation, backtrace, idle, scheduler and SPE streams
    /// in `root`. With `off_cpu_profiling` the backtrace streams hold a
    /// thread's off-CPU sample until the thread runs again or exits.
    db_writer_event_consumer_t(tracker_t& tracker, const std::shared_ptr<root_t>& root, vm_uid_t vmuid,
                               const corlith::db::dbgen_feature_flags_t& flags, bool off_cpu_profiling = false)
        : tracker_(tracker), vmuid_(vmuid), flags_(flags), annotations_(root, vmuid),
          backtraces_(root, vmuid, off_cpu_profiling), idle_(root, vmuid), scheduler_(root, vmuid),
          spe_(root, vmuid), gpulayers_(root, vmuid), perfetto_(root, vmuid), cam_(tracker, root, vmuid),
          async_(annotations_, series_), flames_(annotations_, series_),
          maps_pattern_(std::string(capture::executable_mapping_pattern)) {}

    db_writer_event_consumer_t(const db_writer_event_consumer_t&) = delete;
    db_writer_event_consumer_t& operator=(const db_writer_event_consumer_t&) = delete;

    /// Scheduler monitors get every context switch and thread exit, idle
    /// monitors every idle event, in registration order, while counters are
    /// written. The monitors must outlive the consumer.
    void add_scheduler_monitor(analysis::db::write::scheduler_trace_event_stream_consumer_t& monitor) {
        scheduler_monitors_.push_back(&monitor);
    }
    void add_idle_monitor(analysis::db::write::idle_event_stream_consumer_t& monitor) {
        idle_monitors_.push_back(&monitor);
    }
    /// Where counter values go and which counter consumers hear of thread
    /// exits; must outlive the consumer. Without one, a counter value that
    /// should be written raises `unsupported_event_error`.
    void set_counter_sink(counter_event_sink_t& sink) noexcept { counter_sink_ = &sink; }

    // Entry points of the sorted event consumer.

    void consume(std::int64_t timestamp, unique_thread_id_t utid,
                 pass_two::thread_context_switch_event_t<pass_two::task_id_t>&& event) {
        on_context_switch(timestamp, utid, event.core, event.reason);
    }

    /// The sorted consumer has already attributed the stop's task to `utid`.
    void consume(std::int64_t timestamp, std::optional<unique_thread_id_t> utid,
                 pass_two::activity_stop_event_t<pass_two::task_id_t>&& event) {
        on_activity_stop(timestamp, utid, event);
    }

    template <typename Event>
    void consume(std::int64_t timestamp, Event&& event) {
        handle(timestamp, std::forward<Event>(event));
    }

    // Results.

    [[nodiscard]] const std::vector<capture_warning_t>& warnings() const noexcept { return warnings_; }
    [[nodiscard]] std::int64_t last_timestamp() const noexcept { return last_timestamp_; }
    [[nodiscard]] vm_uid_t vmuid() const noexcept { return vmuid_; }
    [[nodiscard]] const boost::regex& maps_pattern() const noexcept { return maps_pattern_; }
    [[nodiscard]] annotation_streams_t& annotation_streams() noexcept { return annotations_; }
    [[nodiscard]] idle_streams_t& idle_streams() noexcept { return idle_; }
    [[nodiscard]] scheduler_streams_t& scheduler_streams() noexcept { return scheduler_; }
    [[nodiscard]] backtrace_streams_t& backtrace_streams() noexcept { return backtraces_; }
    [[nodiscard]] spe_streams_t& spe_streams() noexcept { return spe_; }
    [[nodiscard]] gpulayers_streams_t& gpulayers_timeline_streams() noexcept { return gpulayers_; }
    [[nodiscard]] perfetto_streams_t& perfetto_trace_streams() noexcept { return perfetto_; }
    /// Whether GPU timeline (CAM) output is written.
    [[nodiscard]] bool cam_output() const noexcept { return flags_.cam; }
    [[nodiscard]] cam_streams_t& cam_streams() noexcept { return cam_; }

    /// Adds `warning` to the capture's list unless an equal one is in it.
    void add_warning(capture_warning_t warning) {
        if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
            warnings_.push_back(std::move(warning));
        }
    }

    /// At the end of data: every async slice and nested depth still open
    /// ends with an empty text at the last timestamp.
    void finish_annotation_tracks() {
        if (!flags_.annotations) {
            return;
        }
        const std::int64_t end = std::max<std::int64_t>(last_timestamp_, 0);
        async_.finish(end);
        flames_.finish(end);
    }

    /// At the end of data: the off-CPU samples still held are written with
    /// their time up to the last timestamp, then the call tree of every
    /// backtrace written.
    void finish_backtraces() {
        if (flags_.backtrace) {
            backtraces_.finish(std::max<std::int64_t>(last_timestamp_, 0));
        }
    }

    /// Writes the last index entries of every stream; the first failure
    /// raises after all were closed.
    void close() {
        std::exception_ptr first;
        const auto attempt = [&first](auto&& step) {
            try {
                step();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        };
        attempt([this] { annotations_.close(); });
        attempt([this] { backtraces_.close(); });
        attempt([this] { idle_.close(); });
        attempt([this] { scheduler_.close(); });
        attempt([this] { spe_.close(); });
        attempt([this] { gpulayers_.close(); });
        attempt([this] { perfetto_.close(); });
        attempt([this] { cam_.close(); });
        if (first) {
            std::rethrow_exception(first);
        }
    }

private:
    using task_t = pass_two::task_id_t;

    /// The thread state of `task`, created on first sight, marked as
    /// referenced and as having events of its own.
    pass_two::linux_thread_state_t& resolve(std::int64_t timestamp, const task_t& task) {
        pass_two::linux_thread_state_t& state = tracker_.get_or_create_thread(timestamp, task);
        tracker_.touch_thread(timestamp, state);
        state.has_own_events = true;
        return state;
    }

    std::int64_t resolve_record_thread(std::int64_t timestamp, const task_t& task) {
        return static_cast<std::int64_t>(resolve(timestamp, task).utid);
    }

    void raise_last_timestamp(std::int64_t timestamp) noexcept {
        last_timestamp_ = std::max(last_timestamp_, timestamp);
    }

    // Annotations.

    void handle(std::int64_t timestamp, pass_two::annotation_bookmark_event_t<task_t>&& event) {
        on_annotation_bookmark(timestamp, std::move(event));
    }

    void on_annotation_bookmark(std::int64_t timestamp, pass_two::annotation_bookmark_event_t<task_t>&& event) {
        const std::int64_t thread = event.task ? resolve_record_thread(timestamp, *event.task) : no_thread;
        const std::string label = std::move(event.label);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        annotations_.write_bookmark(timestamp, thread, event.colour, label);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        annotations_.write_text(timestamp, thread, static_cast<std::int64_t>(event.series), event.channel,
                                event.colour, event.text);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_name_channel_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        annotations_.write_channel_name(timestamp, thread, static_cast<std::int64_t>(event.series), event.channel,
                                        event.group, event.name);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_name_group_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        annotations_.write_group_name(timestamp, thread, static_cast<std::int64_t>(event.series), event.group,
                                      event.name);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_visual_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        // The event's text is a caption the database does not keep.
        annotations_.write_visual(timestamp, thread, std::span<const std::uint8_t>(event.image));
    }

    // CAM views, tracks and jobs.

    std::int64_t resolve_optional_thread(std::int64_t timestamp, const std::optional<task_t>& task) {
        return task ? resolve_record_thread(timestamp, *task) : no_thread;
    }

    static std::vector<std::uint32_t> job_ids(const std::vector<std::int32_t>& ids) {
        std::vector<std::uint32_t> result;
        result.reserve(ids.size());
        for (const std::int32_t id : ids) {
            result.push_back(static_cast<std::uint32_t>(id));
        }
        return result;
    }

    void handle(std::int64_t timestamp, pass_two::cam_view_definition_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        cam_.define_view(thread, event.view_uid, event.name);
    }

    void handle(std::int64_t timestamp, pass_two::cam_track_definition_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        cam_.define_track(thread, event.view_uid, event.parent_track, event.track_uid, event.name);
    }

    void handle(std::int64_t timestamp, pass_two::cam_job_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_optional_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(std::max(timestamp, timestamp + event.duration));
        cam_.write_event(timestamp, thread, event.view_uid,
                         analysis::db::write::timeline_job{static_cast<std::uint32_t>(event.job), event.track,
                                                           event.duration, event.colour,
                                                           static_cast<std::uint32_t>(event.primary_dependency),
                                                           job_ids(event.dependencies), event.name,
                                                           event.detail_text});
    }

    void handle(std::int64_t timestamp, pass_two::cam_job_start_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_optional_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        cam_.write_event(timestamp, thread, event.view_uid,
                         analysis::db::write::timeline_job_start{static_cast<std::uint32_t>(event.job), event.track,
                                                                 event.colour, event.name, event.detail_text});
    }

    void handle(std::int64_t timestamp, pass_two::cam_job_stop_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_optional_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        cam_.write_event(timestamp, thread, event.view_uid,
                         analysis::db::write::timeline_job_stop{static_cast<std::uint32_t>(event.job)});
    }

    void handle(std::int64_t timestamp, pass_two::cam_job_dependencies_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_optional_thread(timestamp, event.task);
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        cam_.write_event(timestamp, thread, event.view_uid,
                         analysis::db::write::timeline_job_dependencies{
                             static_cast<std::uint32_t>(event.job),
                             static_cast<std::uint32_t>(event.primary_dependency), job_ids(event.dependencies)});
    }

    // Async and nested annotation slices.

    void handle(std::int64_t timestamp, pass_two::annotation_text_async_begin_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        async_.async_begin(timestamp, thread, event.async_id, event.colour, event.group_name, event.label);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_async_end_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        async_.async_end(timestamp, thread, event.async_id, event.group_name);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_flame_push_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        flames_.flame_push(timestamp, thread, event.colour, event.group_name, event.label);
    }

    void handle(std::int64_t timestamp, pass_two::annotation_text_flame_pop_event_t<task_t>&& event) {
        const std::int64_t thread = resolve_record_thread(timestamp, event.task);
        if (!flags_.annotations) {
            return;
        }
        raise_last_timestamp(timestamp);
        flames_.flame_pop(timestamp, thread, event.group_name);
    }

    // Counters.

    void handle(std::int64_t timestamp, pass_two::counter_event_t<task_t>&& event) {
        route_counter_event(timestamp, std::move(event));
    }

    void route_counter_event(std::int64_t timestamp, pass_two::counter_event_t<task_t>&& event) {
        std::optional<unique_thread_id_t> utid;
        if (event.task) {
            utid = resolve(timestamp, *event.task).utid;
        }
        if (!flags_.counters) {
            return;
        }
        raise_last_timestamp(timestamp);
        counter_sink().route(timestamp, event.core, utid, event.key, event.value);
    }

    void handle(std::int64_t timestamp, pass_two::activity_switch_event_t<task_t>&& event) {
        on_activity_switch(timestamp, std::move(event));
    }

    void on_activity_switch(std::int64_t timestamp, pass_two::activity_switch_event_t<task_t>&& event) {
        std::optional<unique_thread_id_t> utid;
        if (event.task) {
            utid = resolve(timestamp, *event.task).utid;
        }
        if (!flags_.counters) {
            return;
        }
        if (counter_sink().activity_switch(timestamp, event.core, utid, event.key, event.activity, event.value)) {
            raise_last_timestamp(timestamp);
        }
    }

    void on_activity_stop(std::int64_t timestamp, std::optional<unique_thread_id_t> utid,
                          const pass_two::activity_stop_event_t<task_t>& event) {
        if (!flags_.counters) {
            return;
        }
        if (counter_sink().activity_stop(timestamp, event.core, utid, event.key, event.activity)) {
            raise_last_timestamp(timestamp);
        }
    }

    counter_event_sink_t& counter_sink() {
        if (counter_sink_ == nullptr) {
            throw unsupported_event_error("counter values cannot be written: no counter streams were set up");
        }
        return *counter_sink_;
    }

    // Cores and the scheduler.

    void handle(std::int64_t timestamp, pass_two::idle_event_t&& event) {
        if (!flags_.counters) {
            return;
        }
        for (auto* monitor : idle_monitors_) {
            monitor->handle_idle(timestamp, event.core, event.in_use);
        }
        raise_last_timestamp(timestamp);
        idle_.write_idle_event(timestamp, event.core, event.in_use);
    }

    void on_context_switch(std::int64_t timestamp, unique_thread_id_t utid, std::uint32_t core,
                           pass_two::context_switch_reason_t reason) {
        if (flags_.backtrace || flags_.counters) {
            raise_last_timestamp(timestamp);
        }
        if (flags_.backtrace && backtraces_.off_cpu_mode()) {
            // The thread runs again: its off-CPU sample ends here.
            analysis::db::write::close_thread_run(backtraces_, timestamp, utid);
        }
        if (!flags_.counters) {
            return;
        }
        for (auto* monitor : scheduler_monitors_) {
            monitor->handle_context_switch(timestamp, core, static_cast<std::uint64_t>(utid));
        }
        scheduler_.write_scheduler_event(timestamp, analysis::db::write::context_switch_record{core, utid, reason});
    }

    // Tasks.

    void handle(std::int64_t timestamp, pass_two::thread_exit_event_t<task_t>&& event) {
        on_thread_exit(timestamp, event);
    }

    void on_thread_exit(std::int64_t timestamp, const pass_two::thread_exit_event_t<task_t>& event) {
        if (flags_.backtrace) {
            retire_exited_backtraces(timestamp);
        }
        tracker_.on_exit(timestamp, event.task);
        const pass_two::linux_thread_state_t& state = tracker_.get_or_create_thread(timestamp, event.task);
        if (!state.referenced) {
            return;
        }
        const unique_thread_id_t utid = state.utid;
        if (flags_.backtrace || flags_.counters || flags_.spe) {
            raise_last_timestamp(timestamp);
        }
        if (flags_.backtrace) {
            if (backtraces_.off_cpu_mode()) {
                analysis::db::write::close_thread_run(backtraces_, timestamp, utid);
            }
            if (exiting_backtraces_.insert(utid).second) {
                exited_backtraces_.emplace_back(timestamp, utid);
            }
        }
        if (flags_.counters) {
            for (auto* monitor : scheduler_monitors_) {
                monitor->handle_thread_exit(timestamp, static_cast<std::uint64_t>(utid));
            }
            if (counter_sink_ != nullptr) {
                counter_sink_->on_thread_exit(timestamp, utid);
            }
            scheduler_.write_scheduler_event(timestamp, analysis::db::write::thread_exit_record{utid});
        }
        if (flags_.spe) {
            spe_.skip_thread(utid);
            analysis::db::write::flush_thread_sample_buffer(spe_, utid);
        }
    }

    void handle(std::int64_t timestamp, pass_two::thread_fork_event_t<task_t>&& event) {
        tracker_.fork_thread(timestamp, event.parent, event.child, true);
    }

    void handle(std::int64_t timestamp, pass_two::thread_linux_maps_event_t<task_t>&& event) {
        tracker_.on_linux_maps(timestamp, event.task, event.maps, maps_pattern_);
    }

    void handle(std::int64_t timestamp, pass_two::thread_mmap_event_t<task_t>&& event) {
        on_thread_mmap(timestamp, std::move(event));
    }

    void on_thread_mmap(std::int64_t timestamp, pass_two::thread_mmap_event_t<task_t>&& event) {
        const build_id_t build_id = pass_two::to_build_id(event.build_id);
        tracker_.on_mmap(timestamp, event.task, event.file_offset, event.start, event.length, std::move(event.path),
                         &build_id);
    }

    void handle(std::int64_t timestamp, pass_two::thread_properties_event_t<task_t>&& event) {
        on_thread_properties(timestamp, std::move(event));
    }

    void on_thread_properties(std::int64_t timestamp, pass_two::thread_properties_event_t<task_t>&& event) {
        tracker_.on_properties(timestamp, event.parent, event.task, std::move(event.name),
                               std::move(event.executable), event.maps, maps_pattern_);
    }

    void handle(std::int64_t timestamp, pass_two::thread_rename_event_t<task_t>&& event) {
        tracker_.on_rename(timestamp, event.task, std::move(event.name), event.is_exec);
    }

    // GPU-layer timelines. Frames, submits, render passes, dispatches and
    // transfers are CAM output; data-graph dispatches, device metadata and
    // data-graph pipelines and sessions are written whatever the flags.

    template <typename Event>
        requires(pass_two::event_index_v<std::remove_cvref_t<Event>> >= 30 &&
                 pass_two::event_index_v<std::remove_cvref_t<Event>> <= 38)
    void handle(std::int64_t timestamp, Event&& event) {
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        gpulayers_.write(timestamp, event);
    }

    void handle(std::int64_t timestamp, pass_two::dispatch_data_graph_event_t&& event) {
        raise_last_timestamp(timestamp);
        gpulayers_.write(timestamp, event);
    }

    void handle(std::int64_t timestamp, pass_two::timeline_device_metadata_t&& event) {
        gpulayers_.write(timestamp, event);
    }

    void handle(std::int64_t timestamp, pass_two::data_graph_pipeline_event_t&& event) {
        gpulayers_.write(timestamp, event);
    }

    void handle(std::int64_t timestamp, pass_two::data_graph_pipeline_session_event_t&& event) {
        gpulayers_.write(timestamp, event);
    }

    // GPU render stages.

    void handle(std::int64_t timestamp, pass_two::timeline_hw_event_t&& event) {
        if (!flags_.cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        perfetto_.write_render_stage(timestamp, event);
    }

    // Warnings.

    void handle(std::int64_t /*timestamp*/, pass_two::warning_event_t<void>&& event) {
        add_warning({std::move(event.title), std::move(event.description), event.category, event.severity});
    }

    void handle(std::int64_t timestamp, pass_two::warning_event_t<std::optional<task_t>>&& event) {
        if (event.task) {
            resolve(timestamp, *event.task);
        }
        add_warning({std::move(event.title), std::move(event.description), event.category, event.severity});
    }

    // Samples.

    struct resolved_address_t {
        std::uint64_t value = 0;
        /// Null when no mapping names the address.
        const analysis::executable_path_t* path = nullptr;
    };

    void reference_path(const analysis::executable_path_t* path) {
        if (path == nullptr) {
            return;
        }
        // The set only grows: an id met lately is in it already, and most
        // frames of a sample name the image of the frame before.
        const auto slot = static_cast<std::size_t>(static_cast<std::uint64_t>(path->id) % referenced_recently_.size());
        if (referenced_recently_[slot] == path->id) {
            return;
        }
        tracker_.referenced_executable_ids().insert(path->id);
        referenced_recently_[slot] = path->id;
    }

    /// An address inside a mapping with a file becomes its file offset;
    /// anonymous and file-less mappings keep the address. A kernel address
    /// that no mapping covers is attributed to the kernel.
    resolved_address_t resolve_address(const analysis::db::write::executable_path_map& map, std::uint64_t address,
                                       bool kernel) {
        return resolve_in(analysis::db::write::find_memory_mapping(map, address), address, kernel);
    }

    /// The mapping of a map that the last address looked up in it lay in,
    /// while the map stays as it is (through one sample's frames): the
    /// mappings never overlap, so one that covers the next address is the
    /// one the map's lookup finds.
    struct last_mapping_t {
        const analysis::db::write::memory_mapping_t* mapping = nullptr;

        const analysis::db::write::memory_mapping_t* find(const analysis::db::write::executable_path_map& map,
                                                          std::uint64_t address) {
            if (mapping != nullptr && mapping->map_address <= address && address - mapping->map_address < mapping->size) {
                return mapping;
            }
            const analysis::db::write::memory_mapping_t* found = analysis::db::write::find_memory_mapping(map, address);
            if (found != nullptr) {
                mapping = found;
            }
            return found;
        }
    };

    resolved_address_t resolve_address(const analysis::db::write::executable_path_map& map,
                                       last_mapping_t& last, std::uint64_t address, bool kernel) {
        return resolve_in(last.find(map, address), address, kernel);
    }

    /// `address` resolved in `mapping`, the one that covers it (null: none).
    resolved_address_t resolve_in(const analysis::db::write::memory_mapping_t* mapping, std::uint64_t address,
                                  bool kernel) {
        if (mapping == nullptr) {
            if (kernel) {
                const analysis::executable_path_t* path =
                    analysis::builtin_executable_path(analysis::executable_path_id_t::kernel);
                reference_path(path);
                return {address, path};
            }
            return {address, nullptr};
        }
        reference_path(mapping->path);
        if (analysis::is_builtin_executable_path_id(mapping->path->id)) {
            return {address, mapping->path};
        }
        return {address - mapping->map_address + mapping->offset, mapping->path};
    }

    const analysis::db::write::executable_path_map& process_mappings(const pass_two::linux_thread_state_t& state) {
        const pass_two::linux_thread_state_t* process = state.find_process();
        return process != nullptr ? process->mappings : state.mappings;
    }

    void handle(std::int64_t timestamp,
                pass_two::thread_backtrace_event_t<task_t, std::uint64_t, pass_two::perf_register_values_t>&& event) {
        write_backtrace(timestamp, event);
    }

    /// Resolves a perf sample's call chain and registers against the
    /// process's and the kernel's mappings (whatever the flags) and writes
    /// it into the thread's backtrace stream.
    void write_backtrace(std::int64_t timestamp,
                         const pass_two::thread_backtrace_event_t<task_t, std::uint64_t,
                                                                  pass_two::perf_register_values_t>& event) {
        const pass_two::linux_thread_state_t& state = resolve(timestamp, event.task);
        const auto& user_map = process_mappings(state);
        const auto& kernel_map = tracker_.idle_thread().mappings;
        // One sample record reused for every sample: its lists keep their
        // room, so a sample costs no allocation here.
        analysis::db::write::backtrace_sample_t& sample = backtrace_scratch_;
        sample.call_stack.clear();
        sample.register_values.registers.clear();
        sample.counter_values.clear();
        sample.timestamp = timestamp;
        sample.cpu = event.core;
        sample.thread = state.utid;
        sample.classification = event.kind;
        sample.reason = static_cast<pass_two::context_switch_reason_t>(event.switch_reason);
        bool kernel_context = false;
        // Neither map changes while the sample's frames are resolved.
        last_mapping_t last_user;
        last_mapping_t last_kernel;
        for (const std::uint64_t entry : event.call_chain) {
            if (entry > 0xFFFFFFFFFFFFF000ull) {
                const auto marker = static_cast<std::int64_t>(entry);
                kernel_context = marker == -32 || marker == -128 || marker == -2048 || marker == -2176;
                continue;
            }
            const resolved_address_t resolved = kernel_context ? resolve_address(kernel_map, last_kernel, entry, true)
                                                               : resolve_address(user_map, last_user, entry, false);
            sample.call_stack.push_back({resolved.value, resolved.path});
        }
        sample.register_values.abi = event.registers.abi;
        sample.register_values.host_is_64_bit = event.registers.aarch64_numbering;
        for (const auto& [number, value] : event.registers.values) {
            const resolved_address_t resolved = resolve_address(user_map, value, false);
            sample.register_values.registers.push_back({number, resolved.value, resolved.path});
        }
        for (const pass_two::sample_counter_value_t& value : event.counter_values) {
            sample.counter_values.push_back(
                {static_cast<std::int32_t>(value.key), static_cast<std::int64_t>(value.value)});
        }
        if (!flags_.backtrace) {
            return;
        }
        retire_exited_backtraces(timestamp);
        // An exited thread does not come back to end a time off the CPU.
        if (backtraces_.off_cpu_mode() && sample.classification == analysis::db::write::sample_classification_t::off_cpu &&
            exiting_backtraces_.contains(sample.thread)) {
            return;
        }
        raise_last_timestamp(timestamp);
        backtraces_.write_sample_event(sample);
    }

    /// Ends the backtrace streams of the threads whose exit lies so far back
    /// that their thread ids name other threads now: later samples of such a
    /// thread are dropped and its stream is closed.
    void retire_exited_backtraces(std::int64_t timestamp) {
        while (!exited_backtraces_.empty() &&
               timestamp - exited_backtraces_.front().first >= pass_two::exited_tid_lifetime) {
            const unique_thread_id_t utid = exited_backtraces_.front().second;
            exited_backtraces_.pop_front();
            exiting_backtraces_.erase(utid);
            backtraces_.mark_thread_exited(utid);
            analysis::db::write::flush_thread_sample_buffer(backtraces_, utid);
        }
    }

    void handle(std::int64_t timestamp, pass_two::spe_record_event_t<task_t, std::uint64_t>&& event) {
        write_spe(timestamp, event);
    }

    /// Resolves a statistical-profiling sample's instruction address (the low
    /// 56 bits; bit 55 marks a kernel address) whatever the flags, and writes
    /// the sample into its thread's SPE stream unless the thread exited.
    void write_spe(std::int64_t timestamp, const pass_two::spe_record_event_t<task_t, std::uint64_t>& event) {
        constexpr std::uint64_t address_mask = (std::uint64_t{1} << 56) - 1;
        constexpr std::uint64_t kernel_bit = std::uint64_t{1} << 55;
        const pass_two::linux_thread_state_t& state = resolve(timestamp, event.task);
        const std::uint64_t address = event.address & address_mask;
        resolved_address_t resolved{address, nullptr};
        if (const auto* mapping = analysis::db::write::find_memory_mapping(process_mappings(state), address)) {
            reference_path(mapping->path);
            resolved.path = mapping->path;
            if (!analysis::is_builtin_executable_path_id(mapping->path->id)) {
                resolved.value = address - mapping->map_address + mapping->offset;
            }
        } else if ((address & kernel_bit) != 0) {
            if (state.utid != unique_thread_id_t{0}) {
                resolved = resolve_address(tracker_.idle_thread().mappings, address, true);
            } else {
                resolved.path = analysis::builtin_executable_path(analysis::executable_path_id_t::kernel);
                reference_path(resolved.path);
            }
        }
        if (!flags_.spe) {
            return;
        }
        raise_last_timestamp(timestamp);
        if (spe_.is_skipped(state.utid)) {
            return;
        }
        Stream& stream = spe_.thread_stream_for(state.utid);
        const std::uint64_t sequence = spe_.take_sequence();
        namespace codec = corlith::db::codec;
        auto& buffer = stream.buffer();
        const std::span<std::uint8_t> bytes = buffer.allocate({}, 90 + 4 * event.latencies.size());
        std::span<std::uint8_t> rest = codec::pack(bytes, event.device);
        rest = codec::pack(rest, static_cast<std::int64_t>(resolved.value));
        rest = codec::pack(rest, resolved.path == nullptr ? std::int64_t{-1}
                                                          : static_cast<std::int64_t>(resolved.path->id));
        rest = codec::pack_byte(rest, static_cast<std::uint8_t>(event.address >> 56));
        rest = codec::pack(rest, static_cast<std::uint64_t>(event.latencies.size()));
        for (const pass_two::spe_latency_t& latency : event.latencies) {
            rest = codec::pack_byte(rest, latency.kind);
            rest = codec::pack(rest, static_cast<std::uint32_t>(latency.value));
        }
        rest = codec::pack(rest, static_cast<std::int64_t>(event.events));
        rest = codec::pack(rest, static_cast<std::uint32_t>(event.data_source));
        rest = codec::pack_byte(rest, event.op_class);
        rest = codec::pack_byte(rest, event.op_subclass);
        rest = codec::pack_byte(rest, event.record_fields);
        rest = codec::pack_bool(rest, event.time_since_previous.has_value());
        if (event.time_since_previous) {
            rest = codec::pack(rest, *event.time_since_previous);
        }
        rest = codec::pack_bool(rest, event.second_address.has_value());
        if (event.second_address) {
            rest = codec::pack(rest, static_cast<std::int64_t>(*event.second_address));
        }
        const auto location = buffer.commit(rest.size());
        stream.append(timestamp, sequence, location);
    }

    /// Families whose writers are not part of this consumer yet.
    template <typename Event>
    void handle(std::int64_t /*timestamp*/, Event&& /*event*/) {
        throw unsupported_event_error("pass-two event " +
                                      std::to_string(pass_two::event_index_v<std::remove_cvref_t<Event>>) +
                                      " cannot be written yet");
    }

    tracker_t& tracker_;
    vm_uid_t vmuid_;
    const corlith::db::dbgen_feature_flags_t& flags_;
    annotation_streams_t annotations_;
    backtrace_streams_t backtraces_;
    analysis::db::write::backtrace_sample_t backtrace_scratch_;
    /// Ids put into the tracker's referenced set lately, by id modulo size.
    std::array<std::optional<analysis::executable_path_id_t>, 16> referenced_recently_{};
    /// Threads that exited, oldest exit first, whose backtrace streams are
    /// still open for the samples that follow the exit record.
    std::deque<std::pair<std::int64_t, unique_thread_id_t>> exited_backtraces_;
    std::unordered_set<unique_thread_id_t> exiting_backtraces_;
    idle_streams_t idle_;
    scheduler_streams_t scheduler_;
    spe_streams_t spe_;
    gpulayers_streams_t gpulayers_;
    perfetto_streams_t perfetto_;
    cam_streams_t cam_;
    annotation_series_interner_t series_;
    async_annotation_tracker_t<annotation_streams_t> async_;
    push_pop_annotation_tracker_t<annotation_streams_t> flames_;
    boost::regex maps_pattern_;
    std::vector<analysis::db::write::scheduler_trace_event_stream_consumer_t*> scheduler_monitors_;
    std::vector<analysis::db::write::idle_event_stream_consumer_t*> idle_monitors_;
    counter_event_sink_t* counter_sink_ = nullptr;
    std::vector<capture_warning_t> warnings_;
    std::int64_t last_timestamp_ = -1;
};

}  // namespace corlith::jubrelformat::db
