#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/progress/progress_monitor.h"

namespace corlith {
namespace {

/// Records what the adapter asks of its percent monitor.
class recording_monitor_t final : public percent_progress_monitor_t {
public:
    void set_label(std::string_view label) override { calls.push_back("label:" + std::string(label)); }
    void set_percent(std::uint8_t percent) override { calls.push_back("percent:" + std::to_string(percent)); }
    void complete() override { calls.push_back("complete"); }
    void write_message(std::string_view message) override { calls.push_back("message:" + std::string(message)); }
    std::vector<std::string> calls;
};

enum class two_steps_t : int { none = 0, indexing = 1, generating = 2, done = 3 };
struct two_step_labels_t {
    std::string_view operator()(two_steps_t step) const {
        return step == two_steps_t::indexing ? "Indexing capture" : "Database generation";
    }
};
using two_step_adapter_t =
    progress_monitor_to_percent_progress_t<two_steps_t, two_steps_t::none, two_steps_t::done, two_step_labels_t>;

enum class seven_steps_t : int { none = 0, s1, s2, s3, s4, s5, s6, s7, done };
struct seven_step_labels_t {
    std::string_view operator()(seven_steps_t step) const {
        static const char* const names[] = {"", "one", "two", "three", "four", "five", "six", "seven"};
        return names[static_cast<int>(step)];
    }
};
using seven_step_adapter_t =
    progress_monitor_to_percent_progress_t<seven_steps_t, seven_steps_t::none, seven_steps_t::done, seven_step_labels_t>;

TEST(ProgressAdapter, TwoStepWalkThrough) {
    recording_monitor_t monitor;
    {
        two_step_adapter_t adapter(monitor);
        adapter.begin_step(two_steps_t::indexing, 0, 0);
        EXPECT_EQ(monitor.calls, (std::vector<std::string>{"label:Indexing capture"}));
        EXPECT_EQ(adapter.shown_percent(), 0);

        adapter.begin_step(two_steps_t::generating, 3, 4);  // 50 + 75 / 2
        adapter.update_step_progress(1, 2);                 // + 50 / (4 * 2)
        EXPECT_EQ(adapter.shown_percent(), 93);
        adapter.write_message("note");
        adapter.complete();
        adapter.complete();
        EXPECT_EQ(adapter.shown_percent(), 100);
    }
    EXPECT_EQ(monitor.calls, (std::vector<std::string>{"label:Indexing capture", "label:Database generation",
                                                        "percent:87", "percent:93", "message:note", "complete"}));
}

TEST(ProgressAdapter, SevenStepsReachNinetyNineThenComplete) {
    recording_monitor_t monitor;
    seven_step_adapter_t adapter(monitor);
    adapter.begin_step(seven_steps_t::s7, 1, 1);  // 85 + 14
    EXPECT_EQ(adapter.shown_percent(), 99);
    adapter.complete();
    EXPECT_EQ(monitor.calls, (std::vector<std::string>{"label:seven", "percent:99", "complete"}));
}

TEST(ProgressAdapter, IgnoresStepsThatGoBackOrOutOfRange) {
    recording_monitor_t monitor;
    seven_step_adapter_t adapter(monitor);
    adapter.begin_step(seven_steps_t::s3, 1, 2);  // 28 + 50 / 7 = 35
    adapter.begin_step(seven_steps_t::s2, 0, 1);  // lower step: ignored
    adapter.begin_step(seven_steps_t::none, 0, 1);
    adapter.begin_step(static_cast<seven_steps_t>(12), 0, 1);
    EXPECT_EQ(adapter.shown_percent(), 35);
    // The same step again with fewer items done does not lower the percentage
    // and does not set the label again.
    adapter.begin_step(seven_steps_t::s3, 0, 2);
    adapter.update_step_progress(0, 0);
    EXPECT_EQ(adapter.shown_percent(), 35);
    // Beginning the last step completes the job; later calls are ignored.
    adapter.begin_step(seven_steps_t::done, 0, 0);
    adapter.begin_step(seven_steps_t::s7, 0, 1);
    adapter.update_step_progress(1, 2);
    EXPECT_EQ(monitor.calls, (std::vector<std::string>{"label:three", "percent:35", "complete"}));
}

TEST(ProgressAdapter, UpdatesWithoutItemTotalUseTheStepShare) {
    recording_monitor_t monitor;
    two_step_adapter_t adapter(monitor);
    adapter.begin_step(two_steps_t::generating, 0, 0);  // base 50, no items
    adapter.update_step_progress(1, 4);                 // 50 + 25 / 2
    EXPECT_EQ(adapter.shown_percent(), 62);
    adapter.update_step_progress(9, 4);  // done beyond total counts as all
    EXPECT_EQ(adapter.shown_percent(), 100);
}

TEST(ProgressAdapter, UpdateBeforeAnyStepIsIgnored) {
    recording_monitor_t monitor;
    two_step_adapter_t adapter(monitor);
    adapter.update_step_progress(1, 2);
    EXPECT_EQ(adapter.shown_percent(), 0);
    EXPECT_TRUE(monitor.calls.empty());
}

TEST(ProgressAdapter, HugeItemCountsDoNotOverflow) {
    recording_monitor_t monitor;
    two_step_adapter_t adapter(monitor);
    const std::uint64_t total = 1ULL << 63;
    adapter.begin_step(two_steps_t::indexing, total / 2, total);  // 50 / 2
    EXPECT_EQ(adapter.shown_percent(), 25);
    adapter.update_step_progress(total - 1, total);  // sub is 99, divided by a huge total
    EXPECT_EQ(adapter.shown_percent(), 25);
}

TEST(ProgressAdapter, DestructorCompletes) {
    recording_monitor_t monitor;
    { two_step_adapter_t adapter(monitor); }
    EXPECT_EQ(monitor.calls, std::vector<std::string>{"complete"});
}

}  // namespace
}  // namespace corlith
