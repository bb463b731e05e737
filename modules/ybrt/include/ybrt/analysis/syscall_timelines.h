#pragma once

// The system calls that the system-call tracker found, as two timeline
// views: one track per core and one per process and thread, with one job
// per call on the call's core track and on its thread track.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "analysis/db/write/process/external_timeline_streams.h"
#include "core/logging/log.h"
#include "ybrt/analysis/counters/process_tree_collector.h"
#include "ybrt/analysis/counters/syscall_tracker.h"
#include "ybrt/xml/ybrt_trace_xml.h"

namespace corlith::ybrt {

inline constexpr std::uint32_t syscalls_per_core_view = 20250916;
inline constexpr std::uint32_t syscalls_per_thread_view = 20250925;
inline constexpr std::uint32_t syscall_job_colour = 0xFF648A10U;
inline constexpr std::uint32_t no_dependency = 0xFFFFFFFFU;

/// Track ids of one view, each used once: a wanted id that is taken (or is
/// the top-level marker) gives way to the next id above the largest in use.
class unique_track_ids_t {
public:
    std::uint32_t claim(std::uint32_t wanted, std::string_view what) {
        std::uint32_t id = wanted;
        if (id == analysis::db::write::timeline_top_level_track || used_.contains(id)) {
            id = largest_ + 1;
            while (id == analysis::db::write::timeline_top_level_track || used_.contains(id)) {
                ++id;
            }
            CORLITH_LOG(debug) << "Track id " << wanted << " of " << what << " is taken; using " << id;
        }
        used_.insert(id);
        if (used_.size() == 1 || id > largest_) {
            largest_ = id;
        }
        return id;
    }

private:
    std::unordered_set<std::uint32_t> used_;
    std::uint32_t largest_ = 0;
};

/// Writes the calls into `timelines` (root directory 6, virtual machine 0).
/// `mapped` gives the PID/TID map entry of a thread id; `highest_thread` is
/// the process tree collector's highest unique thread id.
template <typename Timelines>
void write_syscall_timelines(Timelines& timelines, const std::set<counters::syscall_entry_t>& calls,
                             const std::map<std::uint32_t, core_description_t>& cores,
                             const std::function<std::optional<counters::mapped_thread_t>(std::uint64_t)>& mapped,
                             std::uint64_t highest_thread) {
    namespace dbw = analysis::db::write;
    if (calls.empty()) {
        return;
    }
    timelines.define_view(syscalls_per_core_view, "Linux Syscalls (per core)");
    timelines.define_view(syscalls_per_thread_view, "Linux Syscalls (per thread)");
    for (const auto& [id, core] : cores) {
        timelines.define_track(syscalls_per_core_view, dbw::timeline_top_level_track, id,
                               "Cluster " + std::to_string(core.cluster_id) + " - #" +
                                   std::to_string(core.relativeid));
    }
    auto& per_core = timelines.streams_for(dbw::timeline_view_key_t{syscalls_per_core_view, -1});
    auto& per_thread = timelines.streams_for(dbw::timeline_view_key_t{syscalls_per_thread_view, -1});
    unique_track_ids_t thread_view_ids;
    std::unordered_map<std::uint64_t, std::uint32_t> process_tracks;
    std::unordered_map<std::uint64_t, std::uint32_t> thread_tracks;
    const auto label = [](const std::optional<counters::mapped_thread_t>& entry) {
        return entry && !entry->name.empty() ? entry->name : std::string("Unknown");
    };
    std::uint32_t job = 0;
    for (const counters::syscall_entry_t& call : calls) {
        const std::string name(counters::syscall_name(call.number));
        dbw::write_job(*per_core.events, per_core.events_sequence, call.start, job, call.core, 1, syscall_job_colour,
                       no_dependency, {}, name, "");
        const std::optional<counters::mapped_thread_t> thread = mapped(call.context_id);
        std::uint32_t parent = dbw::timeline_top_level_track;
        if (thread) {
            const std::uint64_t pid = thread->process_id;
            auto process = process_tracks.find(pid);
            if (process == process_tracks.end()) {
                const auto wanted = static_cast<std::uint32_t>(pid + highest_thread + 1);
                const std::uint32_t id = thread_view_ids.claim(wanted, "process " + std::to_string(pid));
                process = process_tracks.emplace(pid, id).first;
                timelines.define_track(syscalls_per_thread_view, dbw::timeline_top_level_track, id,
                                       label(mapped(pid)) + " #" + std::to_string(pid));
            }
            parent = process->second;
        }
        auto track = thread_tracks.find(call.context_id);
        if (track == thread_tracks.end()) {
            const std::uint32_t id = thread_view_ids.claim(static_cast<std::uint32_t>(call.context_id),
                                                           "thread " + std::to_string(call.context_id));
            track = thread_tracks.emplace(call.context_id, id).first;
            timelines.define_track(syscalls_per_thread_view, parent, id,
                                   label(thread) + " #" + std::to_string(call.context_id));
        }
        dbw::write_job(*per_thread.events, per_thread.events_sequence, call.start, job, track->second, 1,
                       syscall_job_colour, no_dependency, {}, name, "");
        ++job;
    }
}

}  // namespace corlith::ybrt
