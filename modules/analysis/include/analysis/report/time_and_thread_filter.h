#pragma once

// The --pid/--tid/--upid/--utid/--core/--between/--include-child-processes
// selection of a capture's threads, time window and cores.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/model/generic_process_model.h"

namespace corlith::analysis::report {

/// The filter options as given; a true flag marks an exclusion ("!<id>").
struct filter_request_t {
    std::vector<std::string> process_name_patterns;
    std::vector<std::string> thread_name_patterns;
    std::vector<std::string> core_name_patterns;
    std::unordered_map<std::uint32_t, bool> pids;
    std::unordered_map<std::uint32_t, bool> tids;
    std::unordered_map<std::uint64_t, bool> unique_process_ids;
    std::unordered_map<std::uint64_t, bool> unique_thread_ids;
    std::unordered_map<std::uint32_t, bool> core_ids;
    bool time_range_given = false;
    /// Below 0: no lower bound.
    std::int64_t from = -1;
    /// The largest value: no upper bound.
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    bool include_child_processes = false;
};

struct capture_core_t {
    std::uint32_t id = 0;
    std::string name;
};

/// The capture's CPU clusters in key order, each with its cores in order.
struct capture_cpu_topology_t {
    std::map<std::uint64_t, std::vector<capture_core_t>> clusters;
};

struct time_and_thread_filter_t {
    std::unordered_set<std::uint64_t> selected_threads;
    std::int64_t window_start = -1;
    std::int64_t window_end = std::numeric_limits<std::int64_t>::max();
    bool core_filter_given = false;
    bool core_filter_matched = false;
    std::map<std::uint64_t, std::unordered_set<std::uint32_t>> selected_cores;
};

/// Resolves the request against the capture's processes and cores. Name
/// patterns must match whole names; a malformed pattern raises
/// std::regex_error.
[[nodiscard]] time_and_thread_filter_t make_time_and_thread_filter(const generic_process_model_t& processes,
                                                                   const capture_cpu_topology_t& topology,
                                                                   const filter_request_t& request);

}  // namespace corlith::analysis::report
