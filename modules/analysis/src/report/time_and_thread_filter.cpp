/*
 * Turns a filter request into the set of selected threads, the time window they span and the cores
 * chosen per cluster. The id maps hold true for an exclusion and false for an inclusion, and each
 * step relies on that sense. Pids are first resolved to unique processes, then process and thread
 * flags are combined for each thread, and the window is built from the threads that pass. Cores
 * are decided separately at the end and have no effect on the threads.
 */
#include "analysis/report/time_and_thread_filter.h"

#include <algorithm>
#include <deque>
#include <regex>
#include <utility>

namespace corlith::analysis::report {

namespace {

// An invalid pattern makes std::regex throw std::regex_error, so such a request fails before any
// process is looked at.
std::vector<std::regex> compile(const std::vector<std::string>& patterns) {
    std::vector<std::regex> compiled;
    compiled.reserve(patterns.size());
    for (const std::string& pattern : patterns) {
        compiled.emplace_back(pattern, std::regex::ECMAScript);
    }
    return compiled;
}

template <typename Map>
bool has_inclusion(const Map& map) {
    // The value tells whether the entry excludes: {123: true} gives false here, {123: false} gives
    // true, and an empty map gives false.
    return std::any_of(map.begin(), map.end(), [](const auto& entry) { return !entry.second; });
}

/// Sets `included` or `excluded` from the map's entry for `key`, if any.
template <typename Map, typename Key>
bool apply_entry(const Map& map, const Key& key, bool& included, bool& excluded) {
    // Flags are raised but not cleared, so entries from different maps can leave both set and the
    // caller has to rank them.
    const auto found = map.find(key);
    if (found == map.end()) {
        return false;
    }
    (found->second ? excluded : included) = true;
    return true;
}

}  // namespace

time_and_thread_filter_t make_time_and_thread_filter(const generic_process_model_t& processes,
                                                     const capture_cpu_topology_t& topology,
                                                     const filter_request_t& request) {
    const std::vector<std::regex> process_patterns = compile(request.process_name_patterns);
    const std::vector<std::regex> thread_patterns = compile(request.thread_name_patterns);
    const std::vector<std::regex> core_patterns = compile(request.core_name_patterns);

    // Once something is included, a thread must be chosen to be selected. With exclusions only,
    // all threads not excluded stay in. Core filters are left out because they don't choose
    // threads.
    const bool inclusion_filters = has_inclusion(request.pids) || has_inclusion(request.tids) ||
                                   has_inclusion(request.unique_process_ids) ||
                                   has_inclusion(request.unique_thread_ids) || !process_patterns.empty() ||
                                   !thread_patterns.empty();

    // Processes chosen by process id, with their descendants on request.
    std::unordered_map<std::uint64_t, bool> by_process_id;
    std::deque<std::pair<unique_process_id_t, bool>> queue;
    for (const auto& [pid, excluded] : request.pids) {
        for (const unique_process_id_t upid : processes.processes_with_process_id(pid)) {
            queue.emplace_back(upid, excluded);
        }
    }
    // Breadth first, each descendant taking the flag of the process that led to it. The chosen
    // roots are all queued before any child and a later visit overwrites an earlier one, so an
    // inherited flag replaces a child's own pid entry. No visited set is kept, so the walk relies
    // on child links without cycles.
    while (!queue.empty()) {
        const auto [upid, excluded] = queue.front();
        queue.pop_front();
        by_process_id[static_cast<std::uint64_t>(upid)] = excluded;
        if (request.include_child_processes) {
            for (const unique_process_id_t child : processes.child_processes(upid)) {
                queue.emplace_back(child, excluded);
            }
        }
    }

    // A negative start, or an end at the maximum, leaves that side of the range open.
    const bool has_from = request.time_range_given && request.from >= 0;
    const bool has_to = request.time_range_given && request.to != std::numeric_limits<std::int64_t>::max();

    time_and_thread_filter_t filter;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest = -1;
    for (const auto& [upid, process] : processes.processes()) {
        const auto upid_value = static_cast<std::uint64_t>(upid);
        bool process_included = false;
        bool process_excluded = false;
        apply_entry(by_process_id, upid_value, process_included, process_excluded);
        apply_entry(request.unique_process_ids, upid_value, process_included, process_excluded);
        for (const std::regex& pattern : process_patterns) {
            if (std::regex_match(process.name, pattern)) {
                process_included = true;
            }
        }

        for (const auto& [utid, thread] : process.threads) {
            const auto utid_value = static_cast<std::uint64_t>(utid);
            bool included = false;
            bool excluded = false;
            apply_entry(request.unique_thread_ids, utid_value, included, excluded);
            apply_entry(request.tids, static_cast<std::uint32_t>(thread.thread_id), included, excluded);
            if (std::any_of(thread_patterns.begin(), thread_patterns.end(),
                            [&](const std::regex& pattern) { return std::regex_match(thread.name, pattern); })) {
                // A name match yields to an exclusion by id.
                included = !excluded;
            }
            // The range is half open: with 1000 to 2000, a thread ending at 1000 or starting at
            // 2000 is dropped.
            if (has_from && thread.end_timestamp <= request.from) {
                continue;
            }
            if (has_to && thread.start_timestamp >= request.to) {
                continue;
            }
            bool selected = false;
            // An included thread wins even over an excluded process. An included process yields to
            // an excluded thread, and process_excluded counts only when nothing in the request
            // includes.
            if (included) {
                selected = true;
            } else if (process_included && !excluded) {
                selected = true;
            } else if (!inclusion_filters) {
                selected = !excluded && !process_excluded;
            }
            if (selected) {
                filter.selected_threads.insert(utid_value);
                earliest = std::min(earliest, thread.start_timestamp);
                latest = std::max(latest, thread.end_timestamp);
            }
        }
    }
    // The window is the threads' span clipped to the requested range. With no thread selected, the
    // start is the maximum and the end at most -1, so start lies after end.
    filter.window_start = std::max(request.time_range_given ? request.from : -1, earliest);
    filter.window_end =
        std::min(request.time_range_given ? request.to : std::numeric_limits<std::int64_t>::max(), latest);

    filter.core_filter_given = !request.core_ids.empty() || !core_patterns.empty();
    if (filter.core_filter_given) {
        // With exclusions only, each core not excluded is kept.
        const bool all_by_default = !has_inclusion(request.core_ids) && core_patterns.empty();
        for (const auto& [key, cores] : topology.clusters) {
            for (const capture_core_t& core : cores) {
                bool included = false;
                bool excluded = false;
                // An exclusion counts as a match too; the flag stays false only if no id or name
                // met a core.
                if (apply_entry(request.core_ids, core.id, included, excluded)) {
                    filter.core_filter_matched = true;
                }
                for (const std::regex& pattern : core_patterns) {
                    if (std::regex_match(core.name, pattern)) {
                        included = true;
                        filter.core_filter_matched = true;
                    }
                }
                if (!excluded && (included || all_by_default)) {
                    // Inserting here creates the cluster's entry, so a cluster without selected
                    // cores has no key.
                    filter.selected_cores[key].insert(core.id);
                }
            }
        }
    }
    return filter;
}

}  // namespace corlith::analysis::report
