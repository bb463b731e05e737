/*
 * Drives the renderer directly, with the recording consumer behind it, and compares counter values
 * and text lines. No stream is parsed, so the uids passed to the operations are free choices and
 * need not come from the counters.
 */
#include "jubrelformat/external/cam_renderer.h"

#include <gtest/gtest.h>

#include "jubrelformat/external/recording_cam_consumer.h"

namespace corlith::jubrelformat::external {
namespace {

using lines_t = std::vector<std::string>;

TEST(nerida_cam_renderer, uid_counters_are_separate_and_shared) {
    cam_uid_counters_t counters;
    recording_cam_consumer_t consumer;
    cam_renderer_t renderer(counters, consumer);
    EXPECT_EQ(renderer.next_track_uid(), 1U);
    EXPECT_EQ(renderer.next_job_uid(), 1U);
    EXPECT_EQ(renderer.next_track_uid(), 2U);
    // A second producer over the same counters continues them.
    cam_renderer_t other(counters, consumer);
    EXPECT_EQ(other.next_job_uid(), 2U);
    EXPECT_EQ(counters.job, 2U);
    EXPECT_EQ(counters.track, 2U);
    // The renderer refers to the counters instead of copying them, so a value assigned from
    // outside counts at once: 41 and 7 give 42 and 8 next.
    counters = {41, 7};
    EXPECT_EQ(renderer.next_job_uid(), 42U);
    EXPECT_EQ(renderer.next_track_uid(), 8U);
    EXPECT_TRUE(consumer.lines.empty());
}

TEST(nerida_cam_renderer, each_operation_builds_its_event) {
    cam_uid_counters_t counters;
    recording_cam_consumer_t consumer;
    cam_renderer_t renderer(counters, consumer);
    renderer.define_view(42, 5);
    // The renderer doesn't remember which views it has defined, so the second call gives a second
    // event with the same view uid.
    renderer.define_view(43, 6);
    renderer.define_track(42, 7, 0xFFFFFFFF, 3, "network(17)");
    renderer.start_job(42, 100, 3, 9, "inference(5)");
    renderer.stop_job(42, 300, 9);
    renderer.set_job_dependency(4294967295U, 310, 11, 12);
    // The event is timed at the start, 100, and its duration is 260 - 100 = 160. The dependencies
    // stay in the given order, unsorted.
    renderer.add_job(42, 100, 260, 4, 12, "Job of layer:A", {9, 13, 10});
    renderer.add_warning("Neridex Timeline", "Invalid Neridex timeline data found.");
    EXPECT_EQ(consumer.lines,
              (lines_t{"5 view 9999 tid 42 \"Nerida timeline\"", "6 view 9999 tid 43 \"Nerida timeline\"",
                       "7 track 3 parent 4294967295 view 9999 tid 42 \"network(17)\"",
                       "100 start 9 track 3 view 9999 tid 42 colour 0 \"inference(5)\" \"\"",
                       "300 stop 9 view 9999 tid 42", "310 depend 11 on 12 view 9999 tid 4294967295 list 0",
                       "100 job 12 track 4 view 9999 tid 42 duration 160 colour 0 primary -1 \"Job of layer:A\" "
                       "\"\" deps 9 13 10",
                       "warning \"Neridex Timeline\" \"Invalid Neridex timeline data found.\""}));
}

}  // namespace
}  // namespace corlith::jubrelformat::external
