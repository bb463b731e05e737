#include "ybrt/analysis/scheduler_event_fanout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/ybrt/src/analysis/testing/ybrt_db_support.h"

namespace corlith::ybrt {
namespace {

using namespace corlith::ybrt::testing;
using scheduler_t = dbw::db_scheduler_event_streams_t<stream_t>;

/// Notes the scheduler events it is told about.
class noting_consumer_t final : public dbw::scheduler_trace_event_stream_consumer_t {
public:
    std::vector<std::string> seen;

    void handle_context_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid) override {
        seen.push_back("switch " + std::to_string(timestamp) + " " + std::to_string(cpu) + " " + std::to_string(utid));
    }
    void handle_thread_exit(std::int64_t timestamp, std::uint64_t utid) override {
        seen.push_back("exit " + std::to_string(timestamp) + " " + std::to_string(utid));
    }
};

TEST(SchedulerEventFanout, WritesEachEventAndTellsEveryConsumer) {
    test_db db;
    noting_consumer_t first;
    noting_consumer_t second;
    {
        scheduler_t scheduler(db.root(), vm_uid_t{0});
        scheduler_event_fanout_t<scheduler_t> fanout(scheduler, {&first, &second});
        fanout.write_scheduler_event(
            5, dbw::context_switch_record{2, unique_thread_id_t{9}, dbw::context_switch_reason_t::scheduled});
        fanout.write_scheduler_event(7, dbw::thread_exit_record{unique_thread_id_t{9}});
        fanout.write_scheduler_event(
            8, dbw::context_switch_record{2, idle_thread_id, dbw::context_switch_reason_t::idle});
        scheduler.close();
    }
    const std::vector<std::string> expected = {"switch 5 2 9", "exit 7 9", "switch 8 2 0"};
    EXPECT_EQ(first.seen, expected);
    EXPECT_EQ(second.seen, expected);
    const auto read = db.close_and_open();
    std::vector<exit_record> exits;
    EXPECT_EQ(scheduler_records(read, 0, &exits), (std::vector<switch_record>{{5, 2, 9, 0}, {8, 2, 0, 6}}));
    EXPECT_EQ(exits, (std::vector<exit_record>{{7, 9}}));
}

TEST(SchedulerEventFanout, RefusesAMissingConsumer) {
    test_db db;
    scheduler_t scheduler(db.root(), vm_uid_t{0});
    EXPECT_EQ(corlith::db::testing::assertion_text([&] {
                  scheduler_event_fanout_t<scheduler_t> fanout(scheduler, {nullptr});
              }),
              "consumer != nullptr");
    scheduler.close();
}

}  // namespace
}  // namespace corlith::ybrt
