/*
 * Checks the thread and core filter with a table of requests, each run against the same small
 * process model and CPU topology. A case pairs a request with the expected threads, window and
 * cores, and one parameterised test compares all result fields. The model includes a reused pid, a
 * child process and threads with different lifetimes, so that id, name, child and time rules give
 * different results.
 */
#include "analysis/report/time_and_thread_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace corlith::analysis::report {
namespace {

// Expected window start when no thread is selected.
constexpr std::int64_t max_time = std::numeric_limits<std::int64_t>::max();

/// Processes (unique id, pid, name, parent) with threads (utid, tid, name,
/// first, last):
///   10 pid 123 "myapp":             100/123 "main" [100,500], 101/456 "worker" [200,1500]
///   11 pid 123 "app" (pid reused):  110/700 "main" [2000,3000]
///   12 pid 200 "child" of 10:       120/201 "c" [900,2500]
///   13 pid 300 "other":             130/301 "o" [50,999]
generic_process_model_t make_model() {
    generic_process_model_t model;
    const auto add_process = [&](std::uint64_t upid, std::uint32_t pid, const char* name,
                                 std::optional<std::uint64_t> parent) {
        // The parent id is wrapped only when present; a process without one is a root that no
        // child walk reaches.
        model.add_process(unique_process_id_t{upid}, 0, pid,
                          parent ? std::optional(unique_process_id_t{*parent}) : std::nullopt, name);
    };
    const auto add_thread = [&](std::uint64_t upid, std::uint64_t utid, std::int32_t tid, const char* name,
                                std::int64_t first, std::int64_t last) {
        model.add_thread(unique_process_id_t{upid}, unique_thread_id_t{utid}, tid, false, false, false, name, first,
                         last, false);
    };
    add_process(10, 123, "myapp", std::nullopt);
    add_thread(10, 100, 123, "main", 100, 500);
    add_thread(10, 101, 456, "worker", 200, 1500);
    // Same pid as process 10 but another unique id, so a filter on pid 123 has to reach both.
    add_process(11, 123, "app", std::nullopt);
    add_thread(11, 110, 700, "main", 2000, 3000);
    add_process(12, 200, "child", 10);
    add_thread(12, 120, 201, "c", 900, 2500);
    add_process(13, 300, "other", std::nullopt);
    add_thread(13, 130, 301, "o", 50, 999);
    return model;
}

capture_cpu_topology_t make_topology() {
    capture_cpu_topology_t topology;
    // Core names repeat within a cluster, so a name pattern can pick a whole cluster while an id
    // picks one core.
    topology.clusters[0] = {{0, "A53"}, {1, "A53"}};
    topology.clusters[1] = {{2, "A72"}, {3, "A72"}};
    return topology;
}

// The core fields come last and have defaults, so cases without a core filter can leave them out.
struct filter_case_t {
    const char* name;
    filter_request_t request;
    std::unordered_set<std::uint64_t> threads;
    std::int64_t window_start;
    std::int64_t window_end;
    bool core_filter_given = false;
    bool core_filter_matched = false;
    std::map<std::uint64_t, std::unordered_set<std::uint32_t>> cores = {};
};

// Lets a table entry set just the fields it tests; all others keep the defaults of
// filter_request_t.
filter_request_t request(const std::function<void(filter_request_t&)>& fill) {
    filter_request_t r;
    fill(r);
    return r;
}

class time_and_thread_filter_test : public ::testing::TestWithParam<filter_case_t> {};

TEST_P(time_and_thread_filter_test, selects) {
    const filter_case_t& c = GetParam();
    const time_and_thread_filter_t filter = make_time_and_thread_filter(make_model(), make_topology(), c.request);
    EXPECT_EQ(filter.selected_threads, c.threads);
    EXPECT_EQ(filter.window_start, c.window_start);
    EXPECT_EQ(filter.window_end, c.window_end);
    EXPECT_EQ(filter.core_filter_given, c.core_filter_given);
    EXPECT_EQ(filter.core_filter_matched, c.core_filter_matched);
    EXPECT_EQ(filter.selected_cores, c.cores);
}

// The case name becomes part of the test name, so it has to be unique and use only letters, digits
// and underscores. Among the short cases, "app" selects process 11 but not "myapp", since the
// whole name must match. The unknown tid 999 still counts as an inclusion and so selects nothing,
// while the unknown core 7 gives a filter that is set but unmatched.
INSTANTIATE_TEST_SUITE_P(
    cases, time_and_thread_filter_test,
    ::testing::Values(
        filter_case_t{"no_options", {}, {100, 101, 110, 120, 130}, 50, 3000},
        filter_case_t{"pid_excluded", request([](auto& r) { r.pids[123] = true; }), {120, 130}, 50, 2500},
        filter_case_t{"pid_excluded_with_children", request([](auto& r) {
                          // Process 12 inherits the exclusion from its parent 10, which leaves
                          // only thread 130 and its window of 50 to 999.
                          r.pids[123] = true;
                          r.include_child_processes = true;
                      }),
                      {130}, 50, 999},
        filter_case_t{"pid_included_tid_excluded", request([](auto& r) {
                          // Pid 123 brings in threads 100, 101 and 110; the excluded tid 456 then
                          // removes 101.
                          r.pids[123] = false;
                          r.tids[456] = true;
                      }),
                      {100, 110}, 100, 3000},
        filter_case_t{"explicit_tid_wins", request([](auto& r) {
                          // Thread 101 is selected although its process is excluded. The inclusion
                          // also turns off the default, so threads 120 and 130 drop out.
                          r.tids[456] = false;
                          r.pids[123] = true;
                      }),
                      {101}, 200, 1500},
        filter_case_t{"two_processes_one_pid", request([](auto& r) { r.pids[123] = false; }), {100, 101, 110}, 100,
                      3000},
        filter_case_t{"whole_name_regex", request([](auto& r) { r.process_name_patterns = {"app"}; }), {110}, 2000,
                      3000},
        filter_case_t{"thread_name_regex", request([](auto& r) { r.thread_name_patterns = {"ma.n"}; }), {100, 110},
                      100, 3000},
        filter_case_t{"time_clipping", request([](auto& r) {
                          // Threads 100 and 130 end before 1000 and thread 110 starts exactly at
                          // 2000, so 101 and 120 remain. Their span of 200 to 2500 is clipped to
                          // the range.
                          r.time_range_given = true;
                          r.from = 1000;
                          r.to = 2000;
                      }),
                      {101, 120}, 1000, 2000},
        filter_case_t{"empty_selection", request([](auto& r) { r.tids[999] = false; }), {}, max_time, -1},
        filter_case_t{"core_excluded", request([](auto& r) { r.core_ids[3] = true; }), {100, 101, 110, 120, 130}, 50,
                      3000, true, true, {{0, {0, 1}}, {1, {2}}}},
        filter_case_t{"unknown_core", request([](auto& r) { r.core_ids[7] = false; }), {100, 101, 110, 120, 130}, 50,
                      3000, true, false, {}},
        filter_case_t{"core_name_pattern", request([](auto& r) { r.core_name_patterns = {"A7."}; }),
                      {100, 101, 110, 120, 130}, 50, 3000, true, true, {{1, {2, 3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corlith::analysis::report
