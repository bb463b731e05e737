// A hand-made inference-timeline stream through the stream reader, the pipe
// library's handlers, the timeline consumer and the CAM renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data-source/nerida/timeline_event_consumer.h"
#include "data-source/nerida/timeline_stream.h"
#include "jubrelformat/external/cam_renderer.h"
#include "jubrelformat/external/recording_cam_consumer.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace corlith::jubrelformat::external {
namespace {

using lines_t = std::vector<std::string>;

/// Feeds the generator's inference stream block by block as the stream's
/// estate does, with fresh objects over `counters`.
lines_t convert(cam_uid_counters_t counters) {
    // The counters are passed by value, so the renderer advances this call's own copy and the
    // caller's values stay as they were. The second test relies on that when it converts twice
    // from one start.
    recording_cam_consumer_t events;
    cam_renderer_t renderer(counters, events);
    const auto first = orvane::pipe::testing::Fixture("inference-0");
    // Fixture 0 carries the stream's metadata. The handlers are built from it, so it is parsed
    // before the packets in fixtures 1 to 5.
    const auto metadata = ds::nerida::parse_timeline_stream_metadata(first.data(), first.size());
    EXPECT_EQ(metadata.byte_order, byte_order_t::host);
    const auto consumer = ds::nerida::construct_timeline_event_consumer(renderer);
    ds::nerida::timeline_handlers_t handlers = ds::nerida::construct_timeline_handlers(*consumer, metadata);
    for (int i = 1; i <= 5; ++i) {
        const auto block = orvane::pipe::testing::Fixture("inference-" + std::to_string(i));
        const auto packet = ds::nerida::parse_timeline_packet(block.data(), block.size());
        ds::nerida::dispatch_timeline_packet(handlers, packet);
    }
    return events.lines;
}

TEST(nerida_timeline_end_to_end, inference_stream_gives_its_cam_events) {
    const orvane::pipe::testing::ScopedRecordingSink errors;
    // The lines are in order of emission, not of time: "job 4", timed 2100, comes after "stop 1"
    // at 3000, next to the stop of its execution at 2500, which is 2100 plus the duration 400. Job
    // 4 lists job 5 as a dependency before job 5 has a line of its own, so uids are handed out
    // before the jobs are written.
    const lines_t expected = {
        "1000 view 9999 tid 1234 \"Nerida timeline\"",
        "1000 track 1 parent 4294967295 view 9999 tid 1234 \"net\"",
        "1000 track 2 parent 1 view 9999 tid 1234 \"A\"",
        "1000 track 3 parent 1 view 9999 tid 1234 \"B\"",
        "1000 track 4 parent 2 view 9999 tid 1234 \"workload:CpuRef\"",
        "1000 track 5 parent 3 view 9999 tid 1234 \"wb\"",
        "2000 start 1 track 1 view 9999 tid 1234 colour 0 \"inference(40)\" \"\"",
        "2100 start 2 track 4 view 9999 tid 1234 colour 0 \"execution(50)\" \"\"",
        "2200 start 3 track 5 view 9999 tid 1234 colour 0 \"execution(51)\" \"\"",
        "3000 stop 1 view 9999 tid 1234",
        "2100 job 4 track 2 view 9999 tid 1234 duration 400 colour 0 primary -1 \"Job of layer:A\" \"\" deps 1 5",
        "2500 depend 2 on 4 view 9999 tid 1234 list 0",
        "2500 stop 2 view 9999 tid 1234",
        "2200 job 5 track 3 view 9999 tid 1234 duration 400 colour 0 primary -1 \"Job of layer:B\" \"\" deps 1 4",
        "2600 depend 3 on 5 view 9999 tid 1234 list 0",
        "2600 stop 3 view 9999 tid 1234",
    };
    // Empty braces leave both counters at 0, so job and track uids begin at 1.
    EXPECT_EQ(convert({}), expected);
    EXPECT_TRUE(errors.Lines().empty());
}

TEST(nerida_timeline_end_to_end, two_conversions_over_equal_counters_agree) {
    const cam_uid_counters_t start{100, 200};
    const lines_t first = convert(start);
    // Two empty results would also be equal, so the output must hold something before the
    // comparison means anything.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(convert(start), first);
    EXPECT_NE(first[1].find("track 201 "), std::string::npos) << first[1];
}

}  // namespace
}  // namespace corlith::jubrelformat::external
