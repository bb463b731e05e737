#include "jubrelformat/pass_two/vm_sorted_event_consumer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "jubrelformat/pass_two/vm_event_queue.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using analysis::executable_path_id_t;

/// Stands in for the database writer consumer: records what reaches it and
/// what the tracker said about the thread at that moment.
struct recording_writer_t {
    linux_task_state_tracker_t* tracker = nullptr;
    std::vector<std::size_t> indices;
    std::vector<unique_thread_id_t> switch_utids;
    bool switched_thread_was_attributed = false;
    std::vector<std::optional<unique_thread_id_t>> stop_utids;

    void consume(std::int64_t timestamp, unique_thread_id_t utid, thread_context_switch_event_t<task_id_t>&& event) {
        indices.push_back(21);
        switch_utids.push_back(utid);
        const linux_thread_state_t* state = tracker->find_thread(timestamp, event.task.tid);
        switched_thread_was_attributed =
            (state != nullptr) && state->referenced && state->has_own_events && (state->utid == utid);
    }
    void consume(std::int64_t, std::optional<unique_thread_id_t> utid, activity_stop_event_t<task_id_t>&&) {
        indices.push_back(0);
        stop_utids.push_back(utid);
    }
    template <typename Event>
    void consume(std::int64_t, Event&&) {
        indices.push_back(event_index_v<std::decay_t<Event>>);
    }
};

task_id_t task(pid_numeric_t pid, std::int32_t tid) { return task_id_t{pid, thread_id_t{tid}}; }

class SortedConsumerTest : public ::testing::Test {
protected:
    SortedConsumerTest() { writer.tracker = &tracker; }

    executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<executable_path_id_t> referenced_ids;
    unique_thread_id_allocator_t allocator{1};
    linux_task_state_tracker_t tracker{pool, kernel_build_id, referenced_ids, allocator, vm_uid_t{0}, {}};
    recording_writer_t writer;
    vm_sorted_event_consumer_t<recording_writer_t> consumer{pool, tracker, writer};
};

TEST_F(SortedConsumerTest, TaskDescriptionsReachTheTrackerAndWriteNothing) {
    vm_event_queue_t<pass_two_event_t, vm_sorted_event_consumer_t<recording_writer_t>> queue(consumer);
    queue.push(30, thread_rename_event_t<task_id_t>{task(10, 11), "worker", false});
    queue.push(10, thread_fork_event_t<task_id_t>{std::nullopt, task(10, 10)});
    queue.push(20, thread_fork_event_t<task_id_t>{task(10, 10), task(10, 11)});
    queue.push(25, thread_linux_maps_event_t<task_id_t>{
                       task(10, 10), "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus-daemon\n"
                                     "00651000-00652000 r--p 00051000 08:02 173521 /usr/bin/dbus-daemon\n"});
    queue.drain();
    EXPECT_TRUE(writer.indices.empty());
    const linux_thread_state_t* thread = tracker.find_thread(30, thread_id_t{11});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->name, "worker");
    const linux_thread_state_t* process = thread->process_thread;
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->tid, thread_id_t{10});
    ASSERT_EQ(process->mappings.size(), 1u);
    EXPECT_EQ(process->mappings[0].map_address, 0x400000u);
    EXPECT_EQ(process->mappings[0].size, 0x52000u);
    EXPECT_EQ(process->mappings[0].path->path, "/usr/bin/dbus-daemon");
    EXPECT_FALSE(thread->referenced) << "describing events do not touch";
}

TEST_F(SortedConsumerTest, ContextSwitchIsAttributedBeforeTheWriterGetsIt) {
    consumer.consume(50, thread_context_switch_event_t<task_id_t>{task(20, 21), 3, context_switch_reason_t::wait_io});
    ASSERT_EQ(writer.indices, (std::vector<std::size_t>{21}));
    EXPECT_TRUE(writer.switched_thread_was_attributed);
    EXPECT_NE(writer.switch_utids[0], utid_idle);
    const linux_thread_state_t* process = tracker.find_thread(50, thread_id_t{20});
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(process->referenced) << "the process of the thread is touched too";
    EXPECT_FALSE(process->has_own_events);
}

TEST_F(SortedConsumerTest, OtherEventsGoToTheWriterByAlternative) {
    consumer.consume(1, activity_stop_event_t<task_id_t>{std::nullopt, std::nullopt, {}, 0});
    consumer.consume(2, activity_stop_event_t<task_id_t>{std::nullopt, task(5, 5), {}, 0});
    consumer.consume(3, idle_event_t{1, true});
    consumer.consume(4, thread_exit_event_t<task_id_t>{task(5, 5)});
    consumer.consume(5, warning_event_t<void>{"t", "d", 14, 2});
    consumer.consume(6, data_graph_pipeline_session_event_t{});
    EXPECT_EQ(writer.indices, (std::vector<std::size_t>{0, 0, 18, 22, 28, 43}));
    ASSERT_EQ(writer.stop_utids.size(), 2u);
    EXPECT_FALSE(writer.stop_utids[0].has_value());
    ASSERT_TRUE(writer.stop_utids[1].has_value());
    EXPECT_TRUE(tracker.find_thread(2, thread_id_t{5})->has_own_events);
}

TEST_F(SortedConsumerTest, EmptyVariantIsABadVariantAccess) {
    struct throws_on_conversion_t {
        operator warning_event_t<void>() const { throw std::runtime_error("no"); }
    };
    pass_two_event_t event{idle_event_t{}};
    EXPECT_THROW(event.emplace<28>(throws_on_conversion_t{}), std::runtime_error);
    ASSERT_TRUE(event.valueless_by_exception());
    EXPECT_THROW(consumer.consume(1, std::move(event)), std::bad_variant_access);
    EXPECT_TRUE(writer.indices.empty());
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
