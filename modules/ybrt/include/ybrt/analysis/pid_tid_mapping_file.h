#pragma once

// The PID/TID mapping file of a YBRT capture: the traced system's threads as
// "ps -eLww -o pid,tid,comm" lists them. It names the processes and threads
// of the trace; a file that cannot be used only costs the names.

#include <cstdint>
#include <filesystem>
#include <unordered_map>

#include "analysis/images/warning_tracker.h"
#include "ybrt/analysis/counters/process_tree_collector.h"

namespace corlith::ybrt {

/// Thread id to process id and name. Every process id of the file is also a
/// key (with an empty name unless it is listed as a thread).
using pid_tid_map_t = std::unordered_map<std::uint64_t, counters::mapped_thread_t>;

/// Reads the file at `path`. Problems are "File Parsing Warning"s (medium,
/// category ybrt) in `warnings` and leave the map empty or partial; a thread
/// id listed twice raises ybrt_exception_t "Duplicate TID in pidmap.".
[[nodiscard]] pid_tid_map_t read_pid_tid_mapping_file(const std::filesystem::path& path,
                                                      analysis::images::warning_tracker_t& warnings);

/// Reads the file into the collector's mapped threads.
template <typename Collector>
void load_pid_tid_mapping_file(Collector& collector, const std::filesystem::path& path,
                               analysis::images::warning_tracker_t& warnings) {
    for (auto& [thread_id, entry] : read_pid_tid_mapping_file(path, warnings)) {
        collector.add_mapped_thread(thread_id, entry.process_id, std::move(entry.name));
    }
}

}  // namespace corlith::ybrt
