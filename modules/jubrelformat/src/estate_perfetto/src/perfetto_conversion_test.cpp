/*
 * Feeds hand-built perfetto traces through the conversion and compares what it reports with
 * expected counter values, tracks, definitions and warnings. Builder functions make one packet
 * each; these are serialised as a trace, cut into small blocks and pushed in, and the stream is
 * then finished so that the end-of-stream warnings appear. The conversion reports through a sink
 * of callbacks that append to a recording, which the tests read afterwards. That recording has to
 * outlive the conversion and stay at one address, because the callbacks hold a pointer to it. The
 * counter key allocator is a separate object, so several streams can share it.
 */
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "perfetto/trace/trace.pb.h"

namespace corlith::jubrelformat::external {
namespace {

using ::perfetto::protos::TracePacket;

/// One queued counter value.
struct value_t {
    // Monotonic time after conversion from the boot clock, not the timestamp written in the
    // packet.
    std::uint64_t time = 0;
    // Set for CPU series, where the core travels beside the key; empty for GPU and power rail
    // series.
    std::optional<std::uint32_t> core;
    std::uint32_t key = 0;
    std::int64_t value = 0;
    friend bool operator==(const value_t&, const value_t&) = default;
};

// Googletest finds this by argument-dependent lookup when an EXPECT_EQ on values fails, so it has
// to stay in the namespace of value_t. A missing core prints as "-", which keeps it distinct from
// core 0.
std::ostream& operator<<(std::ostream& out, const value_t& v) {
    return out << "{t " << v.time << " core " << (v.core ? std::to_string(*v.core) : "-") << " key " << v.key
               << " value " << v.value << "}";
}

// Collects everything a conversion reports, split by kind so that a test can compare whole
// vectors. The order within each vector is the order of the callbacks, but the order between two
// vectors is lost.
struct recording_t {
    // Read once, when sink() is called; a change after that doesn't reach a sink already handed
    // out.
    bool cam = true;
    std::vector<value_t> values;
    // Pairs the queue time with the event, because the time arrives as a separate argument and not
    // inside the event.
    std::vector<std::pair<std::uint64_t, pass_two::timeline_hw_event_t>> stages;
    std::vector<perfetto_track_record_t> tracks;
    std::vector<pass_two::warning_event_t<void>> timed_warnings;
    // Runs parallel to timed_warnings: entry i is the time of warning i. The clock source is kept
    // too, since a warning may come with a default time.
    std::vector<timestamp_tuple_t> warning_times;
    std::map<std::uint32_t, counter_record_t> definitions;
    std::vector<jubrelformat::db::capture_warning_t> warnings;

    // Builds callbacks that capture this recording's address, so the recording must not be moved
    // or destroyed while a conversion uses them. It may be called more than once; all the sinks
    // then append to the same vectors, which is how one test follows two streams of a machine.
    perfetto_conversion_sink_t sink() {
        perfetto_conversion_sink_t sink;
        sink.enqueue = [this](const timestamp_tuple_t& time, pass_two::pass_two_event_t&& event) {
            // The checks in this branch hold for every counter value of every test: monotonic
            // time, an annotation series key and no task. They sit here so that the single tests
            // need to compare only time, core, key and value.
            if (auto* counter = std::get_if<pass_two::counter_event_t<pass_two::task_id_t>>(&event)) {
                EXPECT_EQ(time.clock_source, clock_source_t::monotonic);
                EXPECT_EQ(counter->key.kind, pass_two::counter_key_kind_t::annotation_series);
                EXPECT_FALSE(counter->task.has_value());
                values.push_back({time.timestamp, counter->core, counter->key.key, counter->value});
            } else if (auto* stage = std::get_if<pass_two::timeline_hw_event_t>(&event)) {
                EXPECT_EQ(time.clock_source, clock_source_t::monotonic);
                stages.emplace_back(time.timestamp, *stage);
            } else if (auto* warning = std::get_if<pass_two::warning_event_t<void>>(&event)) {
                timed_warnings.push_back(*warning);
                warning_times.push_back(time);
            } else {
                // Any other alternative of the event variant fails the test at once, so an event
                // kind the conversion newly emits can't pass unnoticed.
                ADD_FAILURE() << "unexpected event " << event.index();
            }
        };
        sink.define_counter = [this](pass_two::counter_key_t key, const counter_record_t& record) {
            // emplace leaves an existing entry alone and reports false, so a second definition of
            // a key fails here, and the map still holds the first record.
            EXPECT_TRUE(definitions.emplace(key.key, record).second) << "key " << key.key << " defined twice";
        };
        sink.add_warning = [this](jubrelformat::db::capture_warning_t warning) { warnings.push_back(warning); };
        sink.cam_output = cam;
        sink.write_track = [this](const perfetto_track_record_t& track) { tracks.push_back(track); };
        return sink;
    }
};

// Boot time 1000 is monotonic time 700.
constexpr perfetto_clock_reference_t reference{1000, 700};

// Wraps the packets in a Trace message, which puts a field tag and a length before each packet.
// The conversion has to find the packet borders from these bytes, as it gets no other hint of
// them.
std::string framed(const std::vector<TracePacket>& packets) {
    ::perfetto::protos::Trace trace;
    for (const TracePacket& packet : packets) {
        *trace.add_packet() = packet;
    }
    return trace.SerializeAsString();
}

// Drives one stream from start to end. Blocks of 3 bytes split tags, lengths and payloads across
// calls, so the conversion must keep partial packets between blocks.
void convert(estate_perfetto_conversion_t& estate, const std::vector<TracePacket>& packets, std::size_t chunk = 3) {
    const std::string stream = framed(packets);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The last block may be short: a stream of 8 bytes with chunk 3 goes in as 3, 3 and 2.
        estate.process_block(reinterpret_cast<const std::uint8_t*>(stream.data()) + at,
                             std::min(chunk, stream.size() - at));
    }
    // The summaries of dropped events are expected only after this call, so a test must not look
    // for them earlier.
    estate.finish();
}

// The bundle names no clock, so its event time counts as boot time: with the reference above, 5000
// is reported as 4700. Render stage times are not shifted this way.
TracePacket gpu_frequency(std::uint64_t time, std::uint32_t gpu, std::uint32_t state) {
    TracePacket packet;
    auto* event = packet.mutable_ftrace_events()->add_event();
    event->set_timestamp(time);
    event->mutable_gpu_frequency()->set_gpu_id(gpu);
    event->mutable_gpu_frequency()->set_state(state);
    return packet;
}

TracePacket cpu_frequency(std::uint64_t time, std::uint32_t cpu, std::uint32_t state) {
    TracePacket packet;
    auto* event = packet.mutable_ftrace_events()->add_event();
    event->set_timestamp(time);
    event->mutable_cpu_frequency()->set_cpu_id(cpu);
    event->mutable_cpu_frequency()->set_state(state);
    return packet;
}

TracePacket rail(std::uint32_t index, const std::string& name, const std::string& subsystem = "") {
    TracePacket packet;
    auto* descriptor = packet.mutable_power_rails()->add_rail_descriptor();
    descriptor->set_index(index);
    descriptor->set_rail_name(name);
    // An empty subsystem leaves the field unset instead of writing an empty string. The counter's
    // title depends on it: "Power" without one, "Power - gpu" with "gpu".
    if (!subsystem.empty()) {
        descriptor->set_subsys_name(subsystem);
    }
    return packet;
}

// Takes milliseconds, while the ftrace builders take nanoseconds; 1500 here is boot time
// 1'500'000'000.
TracePacket energy(std::uint32_t index, std::uint64_t ms, std::uint64_t value) {
    TracePacket packet;
    auto* sample = packet.mutable_power_rails()->add_energy_data();
    sample->set_index(index);
    sample->set_timestamp_ms(ms);
    sample->set_energy(value);
    return packet;
}

TracePacket render_stage(std::uint64_t time, std::int32_t gpu, std::uint64_t context, std::uint64_t queue) {
    TracePacket packet;
    packet.set_trusted_packet_sequence_id(1);
    packet.set_timestamp(time);
    // Clock 5 is perfetto's raw monotonic clock. The stage is kept with its time unchanged;
    // without this line the packet would count as boot time and its stage would be dropped.
    packet.set_timestamp_clock_id(5);
    auto* event = packet.mutable_gpu_render_stage_event();
    event->set_gpu_id(gpu);
    event->set_context(context);
    event->set_hw_queue_iid(queue);
    event->set_duration(10);
    return packet;
}

/// (tag, uid, parent uid) of each track.
std::vector<std::array<std::uint64_t, 3>> track_outline(const std::vector<perfetto_track_record_t>& tracks) {
    std::vector<std::array<std::uint64_t, 3>> outline;
    for (const auto& track : tracks) {
        if (const auto* gpu = std::get_if<jubrelformat::db::perfetto_gpu_track_t>(&track)) {
            // A GPU track has no parent, so its third number is the GPU id instead. In the
            // expected lists {0, 2, 1} therefore means GPU track 2 for GPU id 1.
            outline.push_back({0, gpu->uid, static_cast<std::uint64_t>(gpu->gpu_id)});
        } else if (const auto* context = std::get_if<jubrelformat::db::perfetto_context_track_t>(&track)) {
            outline.push_back({1, context->uid, context->gpu_uid});
        } else {
            const auto& queue = std::get<jubrelformat::db::perfetto_queue_track_t>(track);
            outline.push_back({2, queue.uid, queue.context_uid});
        }
    }
    return outline;
}

// Uids count up from 1 separately for GPU, context and queue tracks. The fourth stage reuses
// context 7 and queue 1 but on GPU 1, and so gets GPU track 2, context track 2 and queue track 3:
// the same ids on another GPU are not the same track.
TEST(PerfettoConversion, RenderStagesHangOnTracksMadeOnFirstUse) {
    const std::vector<TracePacket> packets = {render_stage(100, 0, 7, 1), render_stage(200, 0, 7, 2),
                                              render_stage(300, 0, 7, 1), render_stage(400, 1, 7, 1)};
    for (const bool cam : {true, false}) {
        recording_t out;
        out.cam = cam;
        perfetto_counter_keys_t keys;
        estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference, 3);
        convert(estate, packets, 5);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> queued;
        for (const auto& [time, stage] : out.stages) {
            queued.emplace_back(time, stage.queue_track_uid);
        }
        // The uids follow first appearance whether or not tracks are written.
        EXPECT_EQ(queued, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 1}, {200, 2}, {300, 1}, {400, 3}}))
            << "CAM " << cam;
        if (cam) {
            EXPECT_EQ(track_outline(out.tracks), (std::vector<std::array<std::uint64_t, 3>>{
                                                     {0, 1, 0}, {1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {0, 2, 1}, {1, 2, 2},
                                                     {2, 3, 2}}));
            // The record value is the last constructor argument, 3, passed through to the GPU
            // track.
            EXPECT_EQ(std::get<jubrelformat::db::perfetto_gpu_track_t>(out.tracks[0]).record_value, 3);
        } else {
            EXPECT_TRUE(out.tracks.empty());
        }
        EXPECT_TRUE(out.warnings.empty());
    }
}

TEST(PerfettoConversion, RenderStageFieldsComeFromTheEventAndTheSequencesInternedData) {
    TracePacket reset;
    reset.set_trusted_packet_sequence_id(9);
    // Perfetto packets may refer to interned data only after their sequence has cleared its
    // incremental state, so this packet has to come first and carry the same sequence id, 9, as
    // the stages that use its entries.
    reset.set_incremental_state_cleared(true);
    reset.set_sequence_flags(1);
    auto* interned = reset.mutable_interned_data();
    auto* context = interned->add_graphics_contexts();
    context->set_iid(7);
    context->set_pid(55);
    context->set_api(::perfetto::protos::InternedGraphicsContext::VULKAN);
    auto* queue = interned->add_gpu_specifications();
    queue->set_iid(1);
    queue->set_name("fragment");
    queue->set_category(::perfetto::protos::InternedGpuRenderStageSpecification::GRAPHICS);

    TracePacket stage = render_stage(500, 0, 7, 1);
    stage.set_trusted_packet_sequence_id(9);
    auto* event = stage.mutable_gpu_render_stage_event();
    // An explicit duration of 0 and, in the later packet, a missing one are both reported as 1, so
    // no stage ends up with zero length.
    event->set_duration(0);
    // The expected render pass is 1: the 0xFF in the top byte doesn't reach the event.
    event->set_render_pass_handle(0xFF00000000000001ULL);
    event->set_render_target_handle(0x44);
    event->set_submission_id(6);
    event->set_event_id(77);
    // Points at the same interned entry as the hardware queue id, so one specification supplies
    // both the stage kind and the queue's name.
    event->set_stage_iid(1);
    auto* label = event->add_extra_data();
    label->set_name("Labels");
    label->set_value("frame 1");
    // Label names are matched with case, so this entry must not show up; neither may the next one,
    // which has the right name but no value. One label remains.
    auto* lower = event->add_extra_data();
    lower->set_name("labels");
    lower->set_value("not a label");
    event->add_extra_data()->set_name("Labels");  // without a value
    // Context 8 and queue 2 have no interned entries. The stage must still be reported, on tracks
    // with placeholder values: pid 0, api 0, an empty name and queue kind 8.
    TracePacket bare = render_stage(600, 0, 8, 2);
    bare.set_trusted_packet_sequence_id(9);
    bare.mutable_gpu_render_stage_event()->clear_duration();

    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
    convert(estate, {reset, stage, bare});
    ASSERT_EQ(out.stages.size(), 2U);
    const pass_two::timeline_hw_event_t& first = out.stages[0].second;
    EXPECT_EQ(first.duration, 1U);
    EXPECT_EQ(first.render_pass, 1U);
    EXPECT_EQ(first.render_target, 0x44U);
    EXPECT_FALSE(first.command_buffer.has_value());
    EXPECT_EQ(first.submission_id, 6U);
    EXPECT_EQ(first.sequence_id, 9U);
    EXPECT_EQ(first.event_id, 77U);
    EXPECT_EQ(first.labels, std::vector<std::string>{"frame 1"});
    ASSERT_TRUE(first.stage_kind.has_value());
    const pass_two::timeline_hw_event_t& second = out.stages[1].second;
    EXPECT_EQ(second.duration, 1U);
    EXPECT_FALSE(second.render_pass.has_value());
    EXPECT_FALSE(second.stage_kind.has_value());

    // The second stage is on the same GPU: a new context and queue only.
    ASSERT_EQ(out.tracks.size(), 5U);
    const auto& known = std::get<jubrelformat::db::perfetto_context_track_t>(out.tracks[1]);
    EXPECT_EQ(known.pid, 55);
    EXPECT_EQ(known.api, 2);
    EXPECT_EQ(known.context, 7U);
    const auto& named = std::get<jubrelformat::db::perfetto_queue_track_t>(out.tracks[2]);
    EXPECT_EQ(named.name, "fragment");
    EXPECT_NE(named.queue_kind, 8);
    const auto& unknown_context = std::get<jubrelformat::db::perfetto_context_track_t>(out.tracks[3]);
    EXPECT_EQ(unknown_context.pid, 0);
    EXPECT_EQ(unknown_context.api, 0);
    const auto& unnamed = std::get<jubrelformat::db::perfetto_queue_track_t>(out.tracks[4]);
    EXPECT_EQ(unnamed.queue_kind, 8);
    EXPECT_EQ(unnamed.name, "");
}

// The unit is inferred from the size of the number. Below 10'000 it is taken as MHz, below
// 10'000'000 as kHz, and from there on as Hz, so 9'999 becomes 9'999'000'000 while 10'000 becomes
// only 10'000'000. The cases sit on both sides of each limit.
TEST(PerfettoConversion, GpuFrequencyStatesAreScaledToHertzByTheirSize) {
    struct case_t {
        std::uint32_t state;
        std::int64_t hz;
    };
    const std::vector<case_t> cases = {{500, 500'000'000},          {9'999, 9'999'000'000},
                                       {10'000, 10'000'000},        {600'000, 600'000'000},
                                       {9'999'999, 9'999'999'000},  {10'000'000, 10'000'000},
                                       {600'000'000, 600'000'000},  {0, 0}};
    for (const case_t& c : cases) {
        recording_t out;
        perfetto_counter_keys_t keys;
        estate_perfetto_conversion_t estate(out.sink(), keys, 4, reference);
        convert(estate, {gpu_frequency(5000, 2, c.state)});
        // Each case has a fresh allocator, so its one series gets the first key, 65535; later
        // series count down from there.
        EXPECT_EQ(out.values, (std::vector<value_t>{{4700, std::nullopt, 65535, c.hz}})) << "state " << c.state;
    }
}

TEST(PerfettoConversion, SeriesAreDefinedOnFirstUseWithKeysFromTheMachinesAllocator) {
    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t first(out.sink(), keys, 4, reference);
    convert(first, {gpu_frequency(2000, 1, 500), cpu_frequency(2100, 3, 1'800'000), gpu_frequency(2200, 1, 600),
                    gpu_frequency(2300, 0, 700)});
    // A second stream of the machine continues below the first one's keys.
    estate_perfetto_conversion_t second(out.sink(), keys, 4, reference);
    // GPU 1 already has key 65535 from the first stream, yet it gets 65532 here. The allocator is
    // shared but the record of known series is not, so each stream defines its own.
    convert(second, {gpu_frequency(2400, 1, 800)});

    const std::vector<value_t> expected = {{1700, std::nullopt, 65535, 500'000'000},
                                           {1800, 3, 65534, 1'800'000'000},
                                           {1900, std::nullopt, 65535, 600'000'000},
                                           {2000, std::nullopt, 65533, 700'000'000},
                                           {2100, std::nullopt, 65532, 800'000'000}};
    EXPECT_EQ(out.values, expected);
    ASSERT_EQ(out.definitions.size(), 4U);

    const counter_basic_properties_t& gpu = out.definitions.at(65535).common.basic_properties;
    EXPECT_EQ(gpu.title, "GPU Clock");
    EXPECT_EQ(gpu.name, "Frequency (Device #1)");
    EXPECT_EQ(gpu.description, "GPU clock frequency in Hz");
    EXPECT_EQ(gpu.units, "Hz");
    EXPECT_EQ(gpu.device_type.basic_device_type, basic_device_type_t::gpu);
    EXPECT_EQ(gpu.counter_class, counter_class_t::absolute);
    EXPECT_EQ(gpu.counter_display, counter_display_t::maximum);
    EXPECT_EQ(gpu.graph_rendering_type, graph_rendering_type_t::line);
    EXPECT_EQ(gpu.series_composition, series_composition_t::overlay);
    EXPECT_EQ(gpu.is_process_counter, is_process_counter_t::no);
    EXPECT_EQ(gpu.multiplier, 1.0);
    EXPECT_EQ(gpu.core_count, 0U);
    EXPECT_FALSE(gpu.average_cores);
    EXPECT_EQ(out.definitions.at(65533).common.basic_properties.name, "Frequency (Device #0)");

    const counter_basic_properties_t& cpu = out.definitions.at(65534).common.basic_properties;
    EXPECT_EQ(cpu.title, "CPU Clock");
    EXPECT_EQ(cpu.name, "Frequency");
    EXPECT_EQ(cpu.device_type.basic_device_type, basic_device_type_t::cpu);
    // The core count is the third constructor argument, 4. The GPU series reports 0 instead and
    // does not average over cores.
    EXPECT_EQ(cpu.core_count, 4U);
    EXPECT_TRUE(cpu.average_cores);
}

// Times on the shifted clocks are first moved to boot time and then to monotonic time. For event
// time 300 with ftrace time 100 and boot time 10'000, that gives 300 - 100 + 10'000 = 10'200, then
// 10'200 - 1000 + 700 = 9'900. An event earlier than either starting point is dropped, as the
// unsigned difference would wrap.
TEST(PerfettoConversion, BootTimesBecomeCaptureTimesOrAreDropped) {
    struct case_t {
        const char* what;
        std::optional<int> clock;
        std::optional<std::int64_t> ftrace_timestamp;
        std::optional<std::int64_t> boot_timestamp;
        std::uint64_t time;
        std::optional<std::uint64_t> capture_time;
    };
    const std::vector<case_t> cases = {
        {"no clock: boot time", std::nullopt, std::nullopt, std::nullopt, 5000, 4700},
        {"clock 0: boot time", 0, std::nullopt, std::nullopt, 1000, 700},
        {"before the reference", 0, std::nullopt, std::nullopt, 999, std::nullopt},
        {"global clock shifted", 2, 100, 10'000, 300, 10'200 - 1000 + 700},
        {"local clock shifted", 3, 100, 10'000, 100, 10'000 - 1000 + 700},
        {"unknown clock shifted", 1, 100, 10'000, 300, 10'200 - 1000 + 700},
        {"before the ftrace time", 2, 100, 10'000, 99, std::nullopt},
        {"only the ftrace time", 2, 100, std::nullopt, 300, std::nullopt},
        {"only the boot time", 2, std::nullopt, 10'000, 300, std::nullopt},
        {"raw monotonic clock", 4, 100, 10'000, 300, std::nullopt},
    };
    for (const case_t& c : cases) {
        recording_t out;
        perfetto_counter_keys_t keys;
        estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
        TracePacket packet = gpu_frequency(c.time, 0, 20'000'000);
        auto* bundle = packet.mutable_ftrace_events();
        if (c.clock) bundle->set_ftrace_clock(static_cast<::perfetto::protos::FtraceClock>(*c.clock));
        if (c.ftrace_timestamp) bundle->set_ftrace_timestamp(*c.ftrace_timestamp);
        if (c.boot_timestamp) bundle->set_boot_timestamp(*c.boot_timestamp);
        // A second event of the bundle shares its clock.
        *bundle->add_event() = bundle->event(0);
        convert(estate, {packet});
        if (c.capture_time) {
            ASSERT_EQ(out.values.size(), 2U) << c.what;
            EXPECT_EQ(out.values[0].time, *c.capture_time) << c.what;
            EXPECT_EQ(estate.dropped_tracepoints(), 0U) << c.what;
            EXPECT_TRUE(out.warnings.empty()) << c.what;
        } else {
            EXPECT_TRUE(out.values.empty()) << c.what;
            // Both events are counted, but they share one warning that carries the total.
            EXPECT_EQ(estate.dropped_tracepoints(), 2U) << c.what;
            ASSERT_EQ(out.warnings.size(), 1U) << c.what;
            EXPECT_EQ(out.warnings[0], (jubrelformat::db::capture_warning_t{
                                           "Perfetto Tracepoint",
                                           "Some tracepoint events from the perfetto stream were dropped: 2", 14, 0}))
                << c.what;
        }
    }
}

TEST(PerfettoConversion, IncompleteTracepointsAndAMissingReferenceAreCounted) {
    TracePacket packet;
    auto* bundle = packet.mutable_ftrace_events();
    bundle->add_event()->mutable_gpu_frequency()->set_state(5);          // no timestamp
    auto* no_gpu = bundle->add_event();
    no_gpu->set_timestamp(2000);
    no_gpu->mutable_gpu_frequency()->set_state(5);
    auto* no_state = bundle->add_event();
    no_state->set_timestamp(2000);
    no_state->mutable_cpu_frequency()->set_cpu_id(1);
    bundle->add_event()->set_timestamp(2000);                             // another kind: not counted
    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
    convert(estate, {packet});
    EXPECT_EQ(estate.dropped_tracepoints(), 3U);
    // A dropped event must not define its series, or the capture would list counters without
    // values and use up keys.
    EXPECT_TRUE(out.definitions.empty());

    recording_t unreferenced;
    estate_perfetto_conversion_t without(unreferenced.sink(), keys, 1, std::nullopt);
    // The first energy sample is only a starting point and yields no value, so the pair counts as
    // one dropped sample, not two.
    convert(without, {gpu_frequency(2000, 0, 5), energy(1, 10, 1), energy(1, 20, 2)});
    EXPECT_EQ(without.dropped_tracepoints(), 1U);
    EXPECT_EQ(without.dropped_power_rail_samples(), 1U);
    EXPECT_TRUE(unreferenced.values.empty());
}

// Power is the energy difference over the time between accepted samples: 2'500'000 - 2'000'000 =
// 500'000 over 0.5 s gives 1'000'000, which the multiplier of 1e-6 turns into 1 watt. Had the
// sample at 1200 replaced the stored one, the result would be 1'500'000 over 0.3 s, or 5'000'000.
// Ignored samples don't count as dropped.
TEST(PerfettoConversion, EnergySamplesBecomeMeanPowerBetweenAcceptedSamples) {
    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
    // The second descriptor for index 3 changes nothing: the first name stays and no second key is
    // taken.
    convert(estate, {rail(3, "VDD_GPU", "gpu"), rail(3, "other"), energy(3, 1000, 2'000'000),
                     // Smaller energy: ignored, the stored sample stays.
                     energy(3, 1200, 1'000'000),
                     // Not later: ignored.
                     energy(3, 1000, 3'000'000), energy(3, 1500, 2'500'000)});
    EXPECT_EQ(out.values, (std::vector<value_t>{{1'500'000'000ULL - 1000 + 700, std::nullopt, 65535, 1'000'000}}));
    ASSERT_EQ(out.definitions.size(), 1U);
    const counter_basic_properties_t& power = out.definitions.at(65535).common.basic_properties;
    EXPECT_EQ(power.title, "Power - gpu");
    EXPECT_EQ(power.name, "VDD_GPU");
    EXPECT_EQ(power.description, "On-device power rail monitor for VDD_GPU");
    EXPECT_EQ(power.units, "watt");
    EXPECT_EQ(power.multiplier, 1e-6);
    EXPECT_EQ(power.device_type.basic_device_type, basic_device_type_t::system_wide);
    EXPECT_EQ(estate.dropped_power_rail_samples(), 0U);
    EXPECT_TRUE(out.warnings.empty());
}

// The three drops are one for the pair of rail 7, one for the sample without time and energy, and
// one for the pair of rail 8, whose descriptor has no name and therefore doesn't announce it.
TEST(PerfettoConversion, UnannouncedRailsAndIncompleteSamplesAreDropped) {
    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
    TracePacket incomplete;
    incomplete.mutable_power_rails()->add_energy_data()->set_index(7);
    TracePacket unnamed;
    unnamed.mutable_power_rails()->add_rail_descriptor()->set_index(8);
    convert(estate, {rail(1, "VDD"), unnamed, energy(7, 1000, 10), energy(7, 2000, 20), incomplete,
                     energy(8, 1000, 10), energy(8, 2000, 20)});
    EXPECT_TRUE(out.values.empty());
    // A named rail is defined when its descriptor arrives, even without samples, unlike a
    // frequency series, which waits for its first usable event.
    EXPECT_EQ(out.definitions.size(), 1U);
    EXPECT_EQ(out.definitions.at(65535).common.basic_properties.title, "Power");
    ASSERT_EQ(out.warnings.size(), 1U);
    EXPECT_EQ(out.warnings[0], (jubrelformat::db::capture_warning_t{
                                   "Perfetto Power Rails",
                                   "Some power rail events from the perfetto stream were dropped: 3", 14, 0}));
}

TEST(PerfettoConversion, EachRunOfPacketsWithoutStateWarnsOnce) {
    TracePacket needs_state;
    needs_state.set_trusted_packet_sequence_id(4);
    // Flag 2 is perfetto's mark for a packet that needs incremental state. Sequence 4 never clears
    // its state, so none of these packets can be used.
    needs_state.set_sequence_flags(2);
    needs_state.mutable_interned_data()->add_gpu_specifications()->set_iid(1);
    TracePacket usable;
    usable.set_trusted_packet_sequence_id(5);
    usable.set_timestamp(900);
    usable.set_timestamp_clock_id(5);
    std::vector<TracePacket> packets(10, needs_state);
    // A usable packet of another sequence ends the run, so the packet after it warns again: ten
    // packets give one warning and the eleventh a second.
    packets.push_back(usable);
    packets.push_back(needs_state);
    recording_t out;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t estate(out.sink(), keys, 1, reference);
    convert(estate, packets);
    ASSERT_EQ(out.timed_warnings.size(), 2U);
    // Each at the time of the last usable packet.
    EXPECT_EQ(out.warning_times, (std::vector<timestamp_tuple_t>{{}, {clock_source_t::monotonic, 900}}));
    for (const auto& warning : out.timed_warnings) {
        EXPECT_EQ(warning.title, "Vantor Timeline Error");
        EXPECT_EQ(warning.description,
                  "Some data was missing from Perfetto traced. Timeline view may be missing or contain corrupted "
                  "data.");
        EXPECT_EQ(warning.category, 14U);
        EXPECT_EQ(warning.severity, 0U);
    }
}

TEST(PerfettoConversion, EndOfStreamWarnings) {
    recording_t quiet;
    perfetto_counter_keys_t keys;
    estate_perfetto_conversion_t nothing(quiet.sink(), keys, 1, reference);
    TracePacket unrelated;
    // A timestamp alone is not data the conversion can use, so the stream counts as empty and ends
    // with the no-data warning.
    unrelated.set_timestamp(5);
    convert(nothing, {unrelated});
    EXPECT_EQ(quiet.warnings,
              (std::vector<jubrelformat::db::capture_warning_t>{{"Vantor Timeline Error",
                                                                 std::string(perfetto_no_data_text), 17, 0}}));

    // A render stage on the boot clock is dropped; one on the raw monotonic
    // clock is kept.
    TracePacket boot_time;
    boot_time.set_timestamp(100);
    boot_time.mutable_gpu_render_stage_event()->set_duration(3);
    TracePacket raw = boot_time;
    raw.set_timestamp_clock_id(5);
    recording_t out;
    estate_perfetto_conversion_t stages(out.sink(), keys, 1, reference);
    // The kept stage lies between two dropped ones, yet a single warning gives the total of 2:
    // drops are summed over the stream, not per run. The kept stage also means that no no-data
    // warning is expected.
    convert(stages, {boot_time, raw, boot_time});
    EXPECT_EQ(stages.dropped_render_stages(), 2U);
    EXPECT_EQ(out.warnings, (std::vector<jubrelformat::db::capture_warning_t>{
                                {"Perfetto Render Stages",
                                 "Some render stage events from the perfetto stream were dropped: 2", 14, 0}}));
}

}  // namespace
}  // namespace corlith::jubrelformat::external
