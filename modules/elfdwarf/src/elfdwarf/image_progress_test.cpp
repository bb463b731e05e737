/*
 * Checks the exact percentages and completions that a recording monitor receives as images
 * advance. The state outlives each progress object, so the last percentage shown carries over to
 * the next image.
 */
#include "elfdwarf/image_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corlith::elfdwarf {
namespace {

struct recording_monitor_t final : percent_progress_monitor_t {
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t percent) override { percents.push_back(percent); }
    void complete() override { ++completions; }
    void write_message(std::string_view) override {}
    std::vector<int> percents;
    int completions = 0;
};

TEST(image_progress, the_image_share_is_added_to_the_images_done) {
    recording_monitor_t monitor;
    image_progress_state_t state{monitor, 1, 4, 0};
    image_progress_t progress(state);
    EXPECT_EQ(progress.step_count(), 1U);
    progress.set_step_count(10);
    progress.step();
    progress.step();
    // Setting the total reports 25 at once, for 1 of 4 images; the steps then add 10 / 4 = 2 and
    // 20 / 4 = 5.
    EXPECT_EQ(monitor.percents, (std::vector<int>{25, 27, 30}));
    // Fewer steps than already done: no report; steps past the total: none.
    progress.set_step_count(1);
    EXPECT_EQ(monitor.percents.size(), 3U);
    progress.step();
    EXPECT_EQ(progress.steps_done(), 2U);
    // The next image starts below what was shown: nothing is reported until
    // its share passes it.
    state.current = 2;
    image_progress_t next(state);
    next.set_step_count(100);
    // 2 of 4 images give 50, which exceeds the 30 kept in the state.
    EXPECT_EQ(monitor.percents.back(), 50);
    EXPECT_EQ(monitor.completions, 0);
}

TEST(image_progress, the_last_image_completes_the_monitor) {
    recording_monitor_t monitor;
    image_progress_state_t state{monitor, 3, 4, 74};
    image_progress_t progress(state);
    progress.set_step_count(2);
    EXPECT_EQ(monitor.percents, (std::vector<int>{75}));
    progress.step();
    progress.step();
    // Half the image adds 50 / 4 = 12 to 75; the whole adds 25 and reaches 100, which completes
    // the monitor.
    EXPECT_EQ(monitor.percents, (std::vector<int>{75, 87, 100}));
    EXPECT_EQ(monitor.completions, 1);
    EXPECT_EQ(state.last_percent, 100);
}

TEST(image_progress, no_images_or_no_total_report_nothing_of_the_image) {
    recording_monitor_t monitor;
    image_progress_state_t empty{monitor, 0, 0, 0};
    image_progress_t none(empty);
    none.set_step_count(5);
    // The step is counted, but a count of 0 ends the report before it divides.
    none.step();
    EXPECT_TRUE(monitor.percents.empty());

    image_progress_state_t state{monitor, 0, 2, 0};
    image_progress_t zero_total(state);
    zero_total.set_step_count(0);
    // A total of 0 leaves no step to count, and 0 percent does not exceed the initial 0.
    zero_total.step();
    EXPECT_EQ(zero_total.steps_done(), 0U);
    EXPECT_TRUE(monitor.percents.empty());
}

}  // namespace
}  // namespace corlith::elfdwarf
