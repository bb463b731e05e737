/*
 * Feeds hand-built Perfetto traces to estate_perfetto_t and compares the ordered events left in a
 * recording consumer with an expected list. Helpers build single packets, frame each as its own
 * serialized trace and join them as strings, and the result is pushed through in chunks before
 * finish closes the stream. Expected lists mix times with warning-kind entries, so they pin down
 * order as well as content.
 */
#include "jubrelformat/estate_perfetto/estate_perfetto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "perfetto/trace/trace.pb.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"

namespace corlith::jubrelformat::external {
namespace {

using ::perfetto::protos::TracePacket;
using event_t = recording_event_consumer_t::event_t;
using kind_t = event_t::kind_t;

// Serialized protobuf messages can be concatenated: repeated fields append. Joining several of
// these strings therefore reads as one trace holding the packets in that order.
std::string framed(const TracePacket& packet) {
    ::perfetto::protos::Trace trace;
    *trace.add_packet() = packet;
    return trace.SerializeAsString();
}

// Clock id 5 is the one the tests expect to yield a monotonic time. Passing 6 produces a stage
// that gets dropped.
TracePacket render_stage(std::uint64_t time, std::int32_t gpu, std::uint64_t context, std::uint64_t queue,
                         std::uint32_t clock = 5) {
    TracePacket packet;
    packet.set_trusted_packet_sequence_id(1);
    packet.set_timestamp(time);
    packet.set_timestamp_clock_id(clock);
    auto* event = packet.mutable_gpu_render_stage_event();
    event->set_gpu_id(gpu);
    event->set_context(context);
    event->set_hw_queue_iid(queue);
    event->set_duration(10);
    return packet;
}

// Carries interned data but does not clear the incremental state, so it is expected to be skipped
// until its sequence has seen a reset.
TracePacket needs_state(std::uint32_t sequence) {
    TracePacket packet;
    packet.set_trusted_packet_sequence_id(sequence);
    packet.set_sequence_flags(2);
    packet.mutable_interned_data()->add_gpu_specifications()->set_iid(1);
    return packet;
}

event_t at(std::uint64_t time) {
    return {kind_t::time, {clock_source_t::monotonic, time}, 0};
}
// Stands for anything recorded as a warning kind; in these lists that covers a newly seen queue, a
// skipped run and an end-of-stream report alike.
const event_t described{kind_t::warning, {}, 0};
const event_t untimed{kind_t::time, {}, 0};

// The chunk must not be zero, or the offset would never advance. Consumer and estate are new for
// each call, so runs share no state.
std::vector<event_t> run(const std::string& stream, std::size_t chunk) {
    recording_event_consumer_t consumer;
    estate_perfetto_t estate(consumer);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t size = std::min(chunk, stream.size() - at);
        estate.process_block(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, size);
    }
    estate.finish();
    return consumer.events;
}

TEST(EstatePerfetto, RenderStageEventsGiveTimesAndDescribeNewQueues) {
    // The third packet repeats queue 1 of the first and adds only a time. The fourth reuses
    // context 7 and queue 1 on GPU 1, which counts as a new queue.
    const std::string stream = framed(render_stage(100, 0, 7, 1)) + framed(render_stage(200, 0, 7, 2)) +
                               framed(render_stage(300, 0, 7, 1)) + framed(render_stage(400, 1, 7, 1));
    const std::vector<event_t> expected = {described, at(100), described, at(200), at(300), described, at(400)};
    // Sizes 1 and 5 cut packets in the middle, so the result must not depend on block boundaries.
    for (const std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{5}}) {
        EXPECT_EQ(run(stream, chunk), expected) << "chunks of " << chunk;
    }
}

TEST(EstatePerfetto, EachRunOfSkippedPacketsWarnsOnceAtTheLastTime) {
    TracePacket reset;
    reset.set_trusted_packet_sequence_id(2);
    reset.set_incremental_state_cleared(true);
    const std::string stream = framed(needs_state(2)) + framed(needs_state(2)) + framed(render_stage(50, 0, 1, 1)) +
                               framed(needs_state(3)) + framed(needs_state(3)) + framed(reset) +
                               framed(needs_state(2));
    // The first run comes before any time, giving untimed and described. The stage at 50 gives
    // described and at(50), and the second run repeats at(50) before its description. After the
    // reset, the last packet on sequence 2 is used and adds nothing.
    const std::vector<event_t> expected = {untimed, described, described, at(50), at(50), described};
    EXPECT_EQ(run(stream, stream.size()), expected);
}

TEST(EstatePerfetto, RenderStageEventOffTheRawMonotonicClockIsDroppedAndMarksTheEnd) {
    const std::string stream = framed(render_stage(100, 0, 7, 1, 6)) + framed(render_stage(200, 0, 7, 1));
    // The dropped event describes no queue: the timed one is the first.
    EXPECT_EQ(run(stream, 4), (std::vector<event_t>{described, at(200), described}));
}

TEST(EstatePerfetto, AStreamWithoutRenderStagesOrCountersEndsDescribed) {
    TracePacket unrelated;
    unrelated.set_timestamp(5);
    EXPECT_EQ(run(framed(unrelated), 3), std::vector<event_t>{described});
    // A rails packet counts as data even though its one sample is incomplete, so no closing entry
    // appears.
    TracePacket rails;
    rails.mutable_power_rails()->add_energy_data()->set_energy(1);
    EXPECT_TRUE(run(framed(rails), 3).empty());
}

TEST(EstatePerfetto, FrequencyAndEnergySamplesGiveTheirCaptureTimes) {
    TracePacket ftrace;
    auto* bundle = ftrace.mutable_ftrace_events();
    bundle->add_event()->set_timestamp(5000);
    bundle->add_event()->set_timestamp(999);  // before the reference
    bundle->add_event();                      // no time
    TracePacket rails;
    auto* sample = rails.mutable_power_rails()->add_energy_data();
    sample->set_index(1);
    sample->set_timestamp_ms(2);
    sample->set_energy(10);
    rails.mutable_power_rails()->add_energy_data()->set_timestamp_ms(3);  // incomplete
    const std::string stream = framed(ftrace) + framed(rails);

    // Boot time 1000 is monotonic time 700.
    recording_event_consumer_t consumer;
    estate_perfetto_t estate(consumer, perfetto_clock_reference_t{1000, 700});
    estate.process_block(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    estate.finish();
    // 5000 lies 4000 past the boot reference, and 700 + 4000 is 4700. The energy sample at 2 ms is
    // 2,000,000 ns and lands on 1,999,700.
    EXPECT_EQ(consumer.events, (std::vector<event_t>{at(4700), at(2'000'000 - 1000 + 700)}));

    // Without the host's clocks the samples have no time.
    EXPECT_TRUE(run(stream, 7).empty());
}

TEST(EstatePerfetto, MalformedStreamsRaiseTheSplittersError) {
    recording_event_consumer_t consumer;
    estate_perfetto_t estate(consumer);
    const std::uint8_t bad[] = {0x12, 0x00};
    // The error surfaces while the bytes are being taken in; finish is not needed to provoke it.
    EXPECT_THROW(estate.process_block(bad, sizeof bad), codec_exception_t);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
