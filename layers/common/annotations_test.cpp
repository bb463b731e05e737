/*
 * Checks the annotation stream that device and instance annotations produce, by decoding what a
 * fake daemon receives and comparing ids, texts, times and order. Each case creates its
 * annotations, moves a hand-set clock, reports frames or memory, and then waits for the number of
 * messages it expects. Small helpers filter the decoded messages by event type and keep their
 * arrival order, so a check by index is also a check of sending order. Ids are handed out
 * process-wide, so the literal ids hold only for the first case run in a process.
 */
#include "layers/common/annotations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"

namespace tarnix {
namespace {

namespace events = corlith::jubrelformat::events;
using testing::fake_mostekd;
using testing::received_message;
using namespace std::chrono_literals;

// Decoded counter keys carry this offset on top of the id shared with the track numbering, so
// checks either add it to an id or take it off a key.
constexpr std::uint32_t key_offset = corlith::annotation_counter_key_offset;

// Global because clock_function is a plain function pointer, which cannot carry a capturing lambda
// or fixture state.
std::atomic<std::int64_t> test_now{1'000'000'000};
std::int64_t test_clock() {
    return test_now.load();
}

class Annotations : public ::testing::Test {
protected:
    // A skip here leaves the test body unrun, so neither the clock nor the daemon is needed on
    // that path; TearDown still runs.
    void SetUp() override {
        if (!testing::first_test_in_process()) {
            GTEST_SKIP() << "identifiers are process-wide: run each case in its own process (ctest does)";
        }
        device_annotations::set_clock(test_clock);
        // The daemon has to listen before a body makes its first annotation. A sender that cannot
        // connect switches annotation off, which drops samples and jobs. Kept definitions would be
        // sent again, but from the head of their lists, newest first, which would upset the checks
        // by index.
        daemon_.start();
    }
    void TearDown() override { device_annotations::set_clock(nullptr); }

    // Every message received once `count` arrived.
    std::vector<received_message> received(std::size_t count) {
        // Callers write the count as a sum that follows the protocol, for example eight
        // definitions, three samples and one job start.
        EXPECT_TRUE(daemon_.wait_for_messages(count));
        // Gives surplus messages time to arrive, so that the size checks in the tests can see
        // them.
        std::this_thread::sleep_for(300ms);  // and nothing more
        return daemon_.messages();
    }

    fake_mostekd daemon_;
    // Tests change this before calling create, since the window length ends up in the text of the
    // frame rate definition.
    layer_config config_;
};

// A counter value reduced to what the tests compare. The key has the offset already removed, and
// the defaulted equality lets whole vectors be compared in order.
struct sample {
    std::uint32_t key;
    std::uint64_t time;
    std::int64_t value;
    bool operator==(const sample&) const = default;
};

std::vector<sample> samples(const std::vector<received_message>& messages) {
    std::vector<sample> out;
    for (const auto& m : messages) {
        if (const auto* s = std::get_if<events::counter_event_t>(&m.event)) {
            out.push_back({s->key - key_offset, s->time.timestamp, s->value});
        }
    }
    return out;
}

std::vector<events::annotation_counter_definition_t> definitions(const std::vector<received_message>& messages) {
    std::vector<events::annotation_counter_definition_t> out;
    for (const auto& m : messages) {
        if (const auto* d = std::get_if<events::annotation_counter_definition_t>(&m.event)) {
            out.push_back(*d);
        }
    }
    return out;
}

// Unlike the two helpers above, this also checks that every message decoded without error,
// including messages of other event types.
template <typename Event>
std::vector<Event> all_of(const std::vector<received_message>& messages) {
    std::vector<Event> out;
    for (const auto& m : messages) {
        EXPECT_EQ(m.decode_error, "");
        if (const auto* e = std::get_if<Event>(&m.event)) {
            out.push_back(*e);
        }
    }
    return out;
}

TEST_F(Annotations, CreationDefinesViewTracksAndCounters) {
    config_.fps_window = 6;
    auto device = device_annotations::create(0xFF000000000ABCDEull, false, config_);
    // One view, two tracks and five counters.
    const auto messages = received(8);
    const auto views = all_of<events::cam_view_definition_event_t>(messages);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].view_uid, 32768u);
    EXPECT_EQ(views[0].name, "Pacewise");
    const auto tracks = all_of<events::cam_track_definition_event_t>(messages);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].track_uid, 32768u + 4096u);
    EXPECT_EQ(tracks[0].parent_track, -1);
    // The handle's top byte, 0xFF here, does not appear in the name.
    EXPECT_EQ(tracks[0].name, "VkDevice 0xabcde");
    EXPECT_EQ(tracks[1].track_uid, 32768u + 4097u);
    EXPECT_EQ(tracks[1].parent_track, 32768 + 4096);
    EXPECT_EQ(tracks[1].name, "Frames");
    const auto defined = definitions(messages);
    ASSERT_EQ(defined.size(), 5u);
    const char* titles[] = {"Frame Rate", "Render Passes / Frame", "Draw Calls / Frame", "Compute Dispatches / Frame",
                            "Trace Rays / Frame"};
    const char* units[] = {"fps", "passes", "calls", "dispatches", "calls"};
    for (std::size_t i = 0; i < 5; ++i) {
        // Counters continue the numbering of the tracks: the tracks take 36864 and 36865, so the
        // counters run from 36866 to 36870 before the offset.
        EXPECT_EQ(defined[i].key, 32768u + 4098u + i + key_offset);
        EXPECT_EQ(defined[i].properties.title, titles[i]);
        EXPECT_EQ(defined[i].properties.units, units[i]);
        EXPECT_EQ(defined[i].properties.name, "VkDevice 0xabcde");
    }
    EXPECT_EQ(defined[0].properties.description, "The average frame rate over 6 frames.");
    // Rates travel as integers in hundredths of a frame per second, while the other counters are
    // plain counts.
    EXPECT_DOUBLE_EQ(defined[0].properties.multiplier, 0.01);
    EXPECT_DOUBLE_EQ(defined[1].properties.multiplier, 1.0);
}

TEST_F(Annotations, FirstFrameSendsZerosAndStartsFrameZero) {
    auto device = device_annotations::create(0x10, false, config_);
    const std::uint32_t rate_key = 32768 + 4098;
    test_now = 5'000'000'000;
    const float fps = device->end_frame(0, 3, 40, 0, 0);
    EXPECT_TRUE(std::isnan(fps));
    // The first boundary has no earlier one to measure from. Comparisons with NaN are false, so a
    // caller that tests for a low rate does not take the first frame for a slow one.
    EXPECT_FALSE(fps < 50.0f);
    // Eight definitions, three zero samples and one job start. The dispatch and trace ray counters
    // send nothing, as neither has had a value other than zero.
    const auto messages = received(8 + 3 + 1);
    EXPECT_EQ(samples(messages), (std::vector<sample>{{rate_key, 5'000'000'000, 0},
                                                      {rate_key + 1, 5'000'000'000, 0},
                                                      {rate_key + 2, 5'000'000'000, 0}}));
    const auto starts = all_of<events::cam_job_start_event_t>(messages);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].name, "Frame #0");
    // Vulkan job ids start above 2^30, whereas a GLES context starts at 1.
    EXPECT_EQ(starts[0].job_uid, 1u + (1u << 30));
    EXPECT_EQ(starts[0].track_uid, 32768u + 4097u);
    EXPECT_EQ(starts[0].time.timestamp, 5'000'000'000u);
    EXPECT_TRUE(all_of<events::cam_job_stop_event_t>(messages).empty());
}

TEST_F(Annotations, FrameRateOverTheWindowAndDispatchCounter) {
    config_.fps_window = 6;
    auto device = device_annotations::create(0x10, false, config_);
    const std::uint32_t rate_key = 32768 + 4098, passes_key = rate_key + 1, draws_key = rate_key + 2,
                        dispatch_key = rate_key + 3;
    std::int64_t t = 1'000'000'000;
    float fps = 0;
    for (int frame = 0; frame < 7; ++frame) {
        test_now = t;
        // The third frame (number 2) has 3 dispatches.
        fps = device->end_frame(frame, 1, 10 + frame, frame == 2 ? 3 : 0, 0);
        t += 16'600'000;
    }
    // Seven boundaries enclose six intervals of 16.6 ms, 99.6 ms in all, and 6 / 0.0996 s gives
    // 60.24.
    EXPECT_NEAR(fps, 60.24f, 0.01f);
    // The loop leaves t one step beyond the last boundary. The last boundary is therefore at
    // 1,099,600,000 and the one before it at 1,083,000,000.
    const std::int64_t last = t - 16'600'000, previous = last - 16'600'000;
    const auto messages = received(8 + 3 + 1 + 4 * 2 + 1 + 2 + 5 * 8 + 4 * 2 - 2);
    const auto all = samples(messages);
    // The seventh boundary sends the sixth frame's values at its start, then
    // zeros at the boundary.
    const std::vector<sample> tail(all.end() - 8, all.end());
    // 6024 is 60.24 in hundredths, and 16 is 10 + 6 from the last call. The dispatch counter is
    // sent even at zero, because it stays in use once frame 2 has had dispatches.
    EXPECT_EQ(tail, (std::vector<sample>{{rate_key, static_cast<std::uint64_t>(previous), 6024},
                                         {passes_key, static_cast<std::uint64_t>(previous), 1},
                                         {draws_key, static_cast<std::uint64_t>(previous), 16},
                                         {dispatch_key, static_cast<std::uint64_t>(previous), 0},
                                         {rate_key, static_cast<std::uint64_t>(last), 0},
                                         {passes_key, static_cast<std::uint64_t>(last), 0},
                                         {draws_key, static_cast<std::uint64_t>(last), 0},
                                         {dispatch_key, static_cast<std::uint64_t>(last), 0}}));
    // Dispatches appear from the frame that had them on.
    std::vector<std::int64_t> dispatch_values;
    for (const sample& s : all) {
        if (s.key == dispatch_key && s.value != 0) dispatch_values.push_back(s.value);
    }
    EXPECT_EQ(dispatch_values, std::vector<std::int64_t>{3});
    EXPECT_EQ(all.front().key, rate_key);
    // These six samples are the three zeros of the first boundary and the three values of frame 1.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(all[i].key, dispatch_key);  // not before frame 2
    // One job per frame, each ended at the next boundary.
    EXPECT_EQ(all_of<events::cam_job_start_event_t>(messages).size(), 7u);
    // One fewer than the starts, since the job begun at the seventh boundary is still open.
    EXPECT_EQ(all_of<events::cam_job_stop_event_t>(messages).size(), 6u);
    for (const sample& s : all) EXPECT_NE(s.key, rate_key + 4);  // no trace rays seen
}

TEST_F(Annotations, GlesContextNeverHasTraceRays) {
    auto context = device_annotations::create(0x20, true, config_);
    test_now = 1'000'000'000;
    context->end_frame(1, 1, 1, 0, 5);
    test_now = 1'020'000'000;
    context->end_frame(2, 1, 1, 0, 5);
    // Seven definitions, then three zeros and a start at the first boundary, then three values,
    // three zeros, a stop and a start at the second. The five trace rays passed in add nothing.
    const auto messages = received(2 + 1 + 4 + 3 + 1 + 6 + 2);
    const auto defined = definitions(messages);
    ASSERT_EQ(defined.size(), 4u);
    for (const auto& d : defined) {
        EXPECT_NE(d.properties.title, "Trace Rays / Frame");
        EXPECT_EQ(d.properties.name, "EGLContext 0x20");
    }
    // GLES takes no Vulkan offsets: ids start at 32768 and jobs at 1.
    EXPECT_EQ(all_of<events::cam_track_definition_event_t>(messages)[0].track_uid, 32768u);
    EXPECT_EQ(all_of<events::cam_job_start_event_t>(messages)[0].job_uid, 1u);
    // The two tracks take 32768 and 32769, so the four counters end at 32773.
    for (const sample& s : samples(messages)) EXPECT_LE(s.key, 32768u + 2u + 3u);
}

TEST_F(Annotations, SecondVulkanDeviceIdsAreOffset) {
    auto first = device_annotations::create(0x1, false, config_);
    test_now = 1'000'000'000;
    first->end_frame(0, 0, 0, 0, 0);
    auto second = device_annotations::create(0x2, false, config_);
    second->end_frame(0, 0, 0, 0, 0);
    // The view is defined once per process, hence one message fewer than twice eight. Each device
    // then adds three zeros and a job start.
    const auto messages = received(2 * 8 - 1 + 2 * 4);
    const auto tracks = all_of<events::cam_track_definition_event_t>(messages);
    ASSERT_EQ(tracks.size(), 4u);
    const std::uint32_t first_last_id = tracks[0].track_uid + 6;  // two tracks and five counters
    // The Vulkan offset is added again for each device, on top of the next free id: 36870 + 1 +
    // 4096 = 40967.
    EXPECT_EQ(tracks[2].track_uid, first_last_id + 1 + 4096);
    EXPECT_EQ(tracks[2].name, "VkDevice 0x2");
    const auto defined = definitions(messages);
    ASSERT_EQ(defined.size(), 10u);
    EXPECT_EQ(defined[4].key - key_offset, first_last_id);
    const auto jobs = all_of<events::cam_job_start_event_t>(messages);
    ASSERT_EQ(jobs.size(), 2u);
    // Job ids follow the same pattern, with 2^30 added anew for the second device.
    EXPECT_EQ(jobs[1].job_uid, jobs[0].job_uid + 1 + (1u << 30));
}

TEST_F(Annotations, MemoryCounterIsDefinedBeforeItsFirstValue) {
    set_category_names([](std::uint32_t category) { return category == 1 ? std::string("Buffers") : std::string("Images"); });
    auto device = device_annotations::create(0x30, false, config_);
    device->report_device_memory({{1, 4096}, {2, 100}});
    device->report_device_memory({{1, 8192}});
    const auto messages = received(8 + 2 * 2 + 1);
    std::vector<std::uint8_t> types;
    for (std::size_t i = 8; i < messages.size(); ++i) types.push_back(messages[i].type);
    // Type 8 is a counter definition and 9 a sample. Each category is defined just before its
    // first value, in ascending category order. The second report adds a lone sample: category 1
    // is already defined, and category 2, absent from that report, gets no zero.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{8, 9, 8, 9, 9}));
    const auto defined = definitions(messages);
    ASSERT_EQ(defined.size(), 7u);
    EXPECT_EQ(defined[5].properties.title, "GPU Memory");
    EXPECT_EQ(defined[5].properties.name, "Buffers VkDevice 0x30");
    EXPECT_EQ(defined[5].properties.units, "bytes");
    EXPECT_EQ(defined[5].properties.description, "The number of bytes allocated for Buffers");
    EXPECT_EQ(defined[6].properties.name, "Images VkDevice 0x30");
    const auto values = samples(messages);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].key + key_offset, defined[5].key);
    EXPECT_EQ(values[2].key, values[0].key);
    EXPECT_EQ(values[2].value, 8192);
    set_category_names(nullptr);
}

TEST_F(Annotations, BoundMemoryCountersOfAnInstance) {
    set_category_names([](std::uint32_t) { return std::string("Buffers"); });
    auto instance = instance_annotations::create(0xAA00000000000042ull, config_);
    instance->report_bound_memory({{3, 10}});
    instance->report_bound_memory({{3, 20}});
    // One definition and two samples; an instance sends no view or tracks, and the handle's top
    // byte is again left out of its name.
    const auto messages = received(3);
    const auto defined = definitions(messages);
    ASSERT_EQ(defined.size(), 1u);
    EXPECT_EQ(defined[0].key, 40960u + key_offset);
    EXPECT_EQ(defined[0].properties.title, "GPU Memory Bindings");
    EXPECT_EQ(defined[0].properties.name, "Buffers VkInstance 0x42");
    EXPECT_EQ(defined[0].properties.description, "The number of bytes bound for Buffers");
    const auto values = samples(messages);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].value, 20);
    set_category_names(nullptr);
}

TEST_F(Annotations, SecondResetSendsZerosAtTheFirstResetsTime) {
    auto context = device_annotations::create(0x40, true, config_);
    const std::uint32_t rate_key = 32768 + 2;
    test_now = 1'000;
    context->end_frame(1, 2, 3, 0, 0);
    test_now = 2'000;
    context->reset_frame_clock();
    test_now = 3'000;
    context->reset_frame_clock();
    // Seven definitions, three zeros and a start for the frame, three zeros and a stop for the
    // first reset, and three zeros for the second, which finds no open job to stop.
    const auto messages = received(7 + 3 + 1 + 3 + 1 + 3);
    const auto all = samples(messages);
    ASSERT_EQ(all.size(), 9u);
    // Samples 0 to 2 come from end_frame, 3 to 5 from the first reset and 6 to 8 from the second,
    // each group led by the frame rate.
    EXPECT_EQ(all[3], (sample{rate_key, 1'000, 0}));  // the first reset: zeros at the frame's boundary
    EXPECT_EQ(all[6], (sample{rate_key, 2'000, 0}));  // the second: at the first reset's time
    const auto ends = all_of<events::cam_job_stop_event_t>(messages);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].time.timestamp, 2'000u);
    // The next frame measures from the last reset.
    test_now = 3'000 + 20'000'000;
    // 20 ms after the reset at 3,000 gives 50 frames per second; measured from the frame boundary
    // at 1,000, the interval would be longer.
    EXPECT_NEAR(context->end_frame(2, 0, 0, 0, 0), 50.0f, 0.001f);
}

}  // namespace
}  // namespace tarnix
