#pragma once

// The CAM (custom activity map) data of one virtual machine: views, tracks
// and jobs written into one timeline instance per (view, process). The
// instance numbers run 1, 2, 3 in order of first use; definitions are
// written at time -1 into the instance's definitions stream, jobs and their
// changes at their own time into its events stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/write/process/external_timeline_streams.h"
#include "core/types/strong_ids.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"

namespace corlith::jubrelformat::db {

/// The timeline directory is made with the first record: a capture without
/// CAM data has none.
template <typename Root>
class db_cam_event_streams_t {
public:
    using stream_t = typename Root::stream_type;
    using timelines_t = analysis::db::write::external_timeline_streams<typename Root::directory_type, stream_t>;

    /// The thread id of a record without a task.
    static constexpr std::int64_t no_thread = -1;

    db_cam_event_streams_t(pass_two::linux_task_state_tracker_t& tracker, std::shared_ptr<Root> root, vm_uid_t vm)
        : tracker_(tracker), root_(std::move(root)), vm_(vm) {}

    /// The process of thread `thread`; -1 (no task) and 0 (idle) stay.
    [[nodiscard]] std::int64_t process_of(std::int64_t thread) const {
        if (thread <= 0) {
            return thread;
        }
        return static_cast<std::int64_t>(
            tracker_.get_process_utid(unique_thread_id_t{static_cast<std::uint64_t>(thread)}));
    }

    void define_view(std::int64_t thread, std::uint32_t view_uid, const std::string& name) {
        const std::int64_t process = process_of(thread);
        auto& streams = streams_for(view_uid, process);
        analysis::db::write::write_timeline_record(*streams.definitions, streams.definitions_sequence, -1,
                                                   analysis::db::write::timeline_view_definition{view_uid, process,
                                                                                                 name});
    }

    void define_track(std::int64_t thread, std::uint32_t view_uid, std::uint32_t parent_track,
                      std::uint32_t track_uid, const std::string& name) {
        auto& streams = streams_for(view_uid, process_of(thread));
        analysis::db::write::write_timeline_record(
            *streams.definitions, streams.definitions_sequence, -1,
            analysis::db::write::timeline_track_definition{parent_track, track_uid, name});
    }

    /// Any event record (job, start, stop, dependencies) at `timestamp`.
    void write_event(std::int64_t timestamp, std::int64_t thread, std::uint32_t view_uid,
                     analysis::db::write::timeline_record record) {
        auto& streams = streams_for(view_uid, process_of(thread));
        analysis::db::write::write_timeline_record(*streams.events, streams.events_sequence, timestamp,
                                                   std::move(record));
    }

    /// How many (view, process) pairs have a stream.
    [[nodiscard]] std::size_t stream_count() const noexcept { return count_; }

    void close() {
        if (timelines_) {
            timelines_->close();
        }
    }

private:
    analysis::db::write::view_streams<stream_t>& streams_for(std::uint32_t view_uid, std::int64_t process) {
        if (!timelines_) {
            timelines_.emplace(root_, vm_);
        }
        const analysis::db::write::timeline_view_key_t key{view_uid, process};
        auto& streams = timelines_->streams_for(key);
        if (known_.insert(std::pair{view_uid, process}).second) {
            ++count_;
        }
        return streams;
    }

    pass_two::linux_task_state_tracker_t& tracker_;
    std::shared_ptr<Root> root_;
    vm_uid_t vm_;
    std::optional<timelines_t> timelines_;
    std::set<std::pair<std::uint32_t, std::int64_t>> known_;
    std::size_t count_ = 0;
};

}  // namespace corlith::jubrelformat::db
