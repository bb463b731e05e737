#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "modules/data-source/nerida/testdata/timeline_script.h"
#include "data-source/nerida/timeline_event_consumer.h"

namespace corlith::ds::nerida {
namespace {

using lines_t = std::vector<std::string>;

/// A consumer over a recording renderer, with a script to feed it.
struct timeline_t {
    testing::recording_renderer_t renderer;
    std::unique_ptr<timeline_event_consumer_t> consumer = construct_timeline_event_consumer(renderer);
    testing::timeline_script_t script{*consumer};

    /// Network 17 "net" of process 42 started at 10, layer 20 "A" in it and
    /// workload 30 (backend CpuRef) of that layer; inference 40 of the
    /// network started at 100.
    void network_layer_workload_inference() {
        script.entity(17, "network", "net");
        script.property(17, "processId", "42");
        script.life(17, "start_of_life", 10);
        script.entity(20, "layer", "A");
        script.structure("child", 17, 20);
        script.entity(30, "workload");
        script.property(30, "backendId", "CpuRef");
        script.structure("child", 20, 30);
        script.entity(40, "inference");
        script.structure("execution_of", 17, 40);
        script.life(40, "start_of_life", 100);
    }

    /// Execution `id` of inference 40 on `workload`.
    void execution(std::uint64_t id, std::uint64_t workload) {
        script.entity(id, "workload_execution");
        script.structure("execution_of", workload, id);
        script.structure("child", 40, id);
    }

    std::string error_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(nothing raised)";
    }
};

const lines_t set_up = {
    "view tid=42 ts=10",
    "track 1 parent=4294967295 tid=42 ts=10 net",
    "track 2 parent=1 tid=42 ts=10 A",
    "track 3 parent=2 tid=42 ts=10 workload:CpuRef",
    "start 1 track=1 tid=42 ts=100 inference(40)",
};

lines_t with_set_up(const lines_t& more) {
    lines_t all = set_up;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(nerida_cam_output, inference_with_two_executions_on_one_layer) {
    timeline_t t;
    t.network_layer_workload_inference();
    t.execution(50, 30);
    t.script.life(50, "start_of_life", 100);
    t.execution(51, 30);
    t.script.life(51, "start_of_life", 150);
    t.script.life(50, "end_of_life", 180);
    t.script.life(51, "end_of_life", 260);
    t.script.life(40, "end_of_life", 300);
    EXPECT_EQ(t.renderer.calls, with_set_up({
                                    "start 2 track=3 tid=42 ts=100 execution(50)",
                                    "start 3 track=3 tid=42 ts=150 execution(51)",
                                    "stop 1 tid=42 ts=300",
                                    "job 4 track=2 tid=42 100-260 Job of layer:A deps=1",
                                    "depend 2 on=4 tid=42 ts=180",
                                    "stop 2 tid=42 ts=180",
                                    "depend 3 on=4 tid=42 ts=260",
                                    "stop 3 tid=42 ts=260",
                                }));
}

TEST(nerida_cam_output, layer_jobs_depend_on_the_jobs_of_their_input_layers) {
    for (const bool b_ran : {false, true}) {
        SCOPED_TRACE(b_ran ? "B ran" : "B idle");
        timeline_t t;
        t.network_layer_workload_inference();
        t.script.entity(21, "layer", "B");
        t.script.structure("child", 17, 21);
        t.script.entity(31, "workload", "wb");
        t.script.structure("child", 21, 31);
        // Both ways: B is an input of A and A of B.
        t.script.structure("connection", 21, 20);
        t.script.structure("connection", 20, 21);
        t.execution(50, 30);
        t.script.life(50, "start_of_life", 100);
        t.script.life(50, "end_of_life", 180);
        if (b_ran) {
            t.execution(52, 31);
            t.script.life(52, "start_of_life", 120);
            t.script.life(52, "end_of_life", 200);
        }
        t.renderer.calls.clear();
        t.script.life(40, "end_of_life", 300);
        if (b_ran) {
            EXPECT_EQ(t.renderer.calls, (lines_t{"stop 1 tid=42 ts=300",
                                                 "job 4 track=2 tid=42 100-180 Job of layer:A deps=1,5",
                                                 "depend 2 on=4 tid=42 ts=180", "stop 2 tid=42 ts=180",
                                                 "job 5 track=4 tid=42 120-200 Job of layer:B deps=1,4",
                                                 "depend 3 on=5 tid=42 ts=200", "stop 3 tid=42 ts=200"}));
        } else {
            EXPECT_EQ(t.renderer.calls,
                      (lines_t{"stop 1 tid=42 ts=300", "job 3 track=2 tid=42 100-180 Job of layer:A deps=1",
                               "depend 2 on=3 tid=42 ts=180", "stop 2 tid=42 ts=180"}));
        }
    }
}

TEST(nerida_cam_output, network_without_process_id_sends_nothing) {
    timeline_t t;
    t.script.entity(17, "network", "net");
    t.script.life(17, "start_of_life", 10);
    t.script.entity(20, "layer", "A");
    t.script.structure("child", 17, 20);
    t.script.entity(40, "inference");
    t.script.structure("execution_of", 17, 40);
    t.script.life(40, "start_of_life", 100);
    t.script.life(40, "end_of_life", 200);
    EXPECT_TRUE(t.renderer.calls.empty());
}

TEST(nerida_cam_output, network_track_waits_for_start_tid_and_takes_a_late_name) {
    timeline_t named;
    named.script.entity(17, "network");
    named.script.property(17, "processId", "42");
    named.script.life(17, "start_of_life", 10);
    EXPECT_TRUE(named.renderer.calls.empty());
    named.script.property(17, "name", "late");
    EXPECT_EQ(named.renderer.calls, (lines_t{"view tid=42 ts=10", "track 1 parent=4294967295 tid=42 ts=10 late"}));

    // Never named: defined when a layer first needs it.
    timeline_t unnamed;
    unnamed.script.entity(17, "network");
    unnamed.script.property(17, "processId", "42");
    unnamed.script.life(17, "start_of_life", 10);
    unnamed.script.entity(20, "layer", "\x01\x80 ");
    unnamed.script.structure("child", 17, 20);
    EXPECT_EQ(unnamed.renderer.calls,
              (lines_t{"view tid=42 ts=10", "track 1 parent=4294967295 tid=42 ts=10 network(17)",
                       "track 2 parent=1 tid=42 ts=10 layer(20)"}));
}

TEST(nerida_cam_output, each_network_of_a_process_defines_the_view_once) {
    timeline_t t;
    for (const std::uint64_t id : {17, 18}) {
        t.script.entity(id, "network", "n" + std::to_string(id));
        t.script.property(id, "processId", "42");
        t.script.life(id, "start_of_life", id * 10);
        t.script.life(id, "start_of_life", 999);  // ignored
        t.script.property(id, "processId", "43");  // ignored
        t.script.property(id, "name", "n" + std::to_string(id));
    }
    EXPECT_EQ(t.renderer.calls, (lines_t{"view tid=42 ts=170", "track 1 parent=4294967295 tid=42 ts=170 n17",
                                         "view tid=42 ts=180", "track 2 parent=4294967295 tid=42 ts=180 n18"}));
}

TEST(nerida_cam_output, lifecycle_errors_of_inferences_and_executions) {
    struct case_t {
        std::string name;
        std::function<void(timeline_t&)> before;
        std::function<void(timeline_t&)> failing;
        std::string message;
        lines_t sent;  // after the set-up and the `before` steps
    };
    const std::string codec = ": Invalid Neridex timeline data was received";
    const auto started = [](timeline_t& t) {
        t.execution(50, 30);
        t.script.life(50, "start_of_life", 100);
    };
    const std::vector<case_t> cases = {
        {"execution not ended", started, [](timeline_t& t) { t.script.life(40, "end_of_life", 300); },
         "!!end_timestamp", {"stop 1 tid=42 ts=300"}},
        {"execution never started", [](timeline_t& t) { t.execution(50, 30); },
         [](timeline_t& t) { t.script.life(40, "end_of_life", 300); }, "!!start_timestamp",
         {"stop 1 tid=42 ts=300"}},
        {"second end of an inference",
         [](timeline_t& t) { t.script.life(40, "end_of_life", 300); },
         [](timeline_t& t) { t.script.life(40, "end_of_life", 400); },
         "Invalid end timestamp: multiple end-of-life packets received." + codec, {}},
        {"inference ends before its start", [](timeline_t&) {},
         [](timeline_t& t) { t.script.life(40, "end_of_life", 99); },
         "Invalid end timestamp: inference cannot end before it has started." + codec, {}},
        {"execution ends a tick before its start", started,
         [](timeline_t& t) { t.script.life(50, "end_of_life", 99); },
         "Invalid workload end timestamp: workload cannot end before it has started." + codec, {}},
        {"second start of an execution", started,
         [](timeline_t& t) { t.script.life(50, "start_of_life", 120); },
         "Invalid workload start timestamp: multiple start-of-life packets received." + codec, {}},
        {"execution without workload", [](timeline_t& t) { t.script.entity(50, "workload_execution"); },
         [](timeline_t& t) { t.script.life(50, "start_of_life", 120); },
         "Invalid workload start time: no workload." + codec, {}},
        {"inference without network", [](timeline_t& t) { t.script.entity(41, "inference"); },
         [](timeline_t& t) { t.script.life(41, "start_of_life", 120); },
         "Invalid start timestamp: inference is not associated with a network." + codec, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        timeline_t t;
        t.network_layer_workload_inference();
        c.before(t);
        const std::size_t before = t.renderer.calls.size();
        EXPECT_EQ(t.error_of([&] { c.failing(t); }), c.message);
        EXPECT_EQ(lines_t(t.renderer.calls.begin() + static_cast<std::ptrdiff_t>(before), t.renderer.calls.end()),
                  c.sent);
    }
}

TEST(nerida_cam_output, execution_ending_at_its_start_and_one_without_layer) {
    timeline_t t;
    t.network_layer_workload_inference();
    t.script.entity(32, "workload", "orphan");  // no parent layer
    t.execution(50, 30);
    t.execution(53, 32);
    t.script.life(50, "start_of_life", 150);
    t.script.life(50, "end_of_life", 150);
    t.script.life(53, "start_of_life", 160);
    t.script.life(53, "end_of_life", 170);
    t.script.life(40, "end_of_life", 300);
    EXPECT_EQ(t.renderer.calls, with_set_up({"start 2 track=3 tid=42 ts=150 execution(50)", "stop 1 tid=42 ts=300",
                                             "job 4 track=2 tid=42 150-150 Job of layer:A deps=1",
                                             "depend 2 on=4 tid=42 ts=150", "stop 2 tid=42 ts=150"}));
}

}  // namespace
}  // namespace corlith::ds::nerida
