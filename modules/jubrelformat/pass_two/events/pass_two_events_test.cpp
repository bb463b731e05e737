/*
 * Pins down the value rules that pass two's events rest on: how a raw pid and tid become a task
 * id, which index each checked event has in the variant, and how a raw build id is cut to its
 * stated size. The cases share no state, and the index checks run at compile time.
 */
#include "jubrelformat/pass_two/pass_two_events.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corlith::jubrelformat::pass_two {
namespace {

struct perf_case_t {
    std::int32_t pid;
    std::int32_t tid;
    task_id_t expected;
};

TEST(TaskId, FromPerfPidAndTid) {
    // With pid 100, a tid of 0 falls back to the pid, giving thread 100. A negative on either side
    // discards both, so 100/-1 does not keep its 100.
    const perf_case_t cases[] = {
        {100, 200, {100u, thread_id_t{200}}},
        {100, 0, {100u, thread_id_t{100}}},
        {-1, 200, {0u, thread_id_t::idle_or_invalid}},
        {100, -1, {0u, thread_id_t::idle_or_invalid}},
        {0, 0, {0u, thread_id_t::idle_or_invalid}},
    };
    for (const perf_case_t& c : cases) {
        EXPECT_EQ(task_id_t::from_perf(c.pid, c.tid), c.expected) << c.pid << "/" << c.tid;
    }
}

TEST(TaskId, Prints) {
    std::ostringstream out;
    // A missing pid prints as none, distinct from pid 0, which idle or invalid tasks carry.
    out << task_id_t{7u, thread_id_t{9}} << ' ' << task_id_t{std::nullopt, thread_id_t{3}};
    EXPECT_EQ(out.str(), "{pid=7, tid=9} {pid=none, tid=3}");
}

TEST(PassTwoEvents, AlternativesKeepTheirFixedIndices) {
    // Inserting or reordering alternatives ahead of a checked one stops the build here.
    static_assert(event_index_v<activity_stop_event_t<task_id_t>> == 0);
    static_assert(event_index_v<idle_event_t> == 18);
    static_assert(event_index_v<thread_context_switch_event_t<task_id_t>> == 21);
    static_assert(event_index_v<thread_fork_event_t<task_id_t>> == 23);
    static_assert(event_index_v<thread_linux_maps_event_t<task_id_t>> == 24);
    static_assert(event_index_v<thread_rename_event_t<task_id_t>> == 27);
    static_assert(event_index_v<warning_event_t<void>> == 28);
    static_assert(event_index_v<warning_event_t<std::optional<task_id_t>>> == 29);
    static_assert(event_index_v<data_graph_pipeline_session_event_t> == 43);
    pass_two_event_t event{thread_rename_event_t<task_id_t>{task_id_t{1u, thread_id_t{1}}, "top", true}};
    EXPECT_EQ(event.index(), 27u);
    // Handlers take the payload out of the event.
    std::string taken = std::move(std::get<27>(event).name);
    EXPECT_EQ(taken, "top");
}

TEST(PassTwoEvents, MappingBuildIdKeepsItsSizeAtMostTwenty) {
    mmap_build_id_t raw;
    for (std::size_t i = 0; i < raw.bytes.size(); ++i) {
        raw.bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    raw.size = 4;
    EXPECT_EQ(to_build_id(raw), build_id_from_hex("01020304"));
    raw.size = 0;
    EXPECT_TRUE(to_build_id(raw).empty());
    // A size beyond the limit is clamped, so 200 yields 20 bytes.
    raw.size = 200;
    EXPECT_EQ(to_build_id(raw).size(), 20u);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
