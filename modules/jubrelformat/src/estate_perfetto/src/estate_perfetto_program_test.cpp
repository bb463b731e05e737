// A capture with a PERFETTO stream converted by the analyser program: a
// malformed trace ends the conversion with the splitter's error; a
// well-formed one gives its counter series and warnings in the database.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "analysis/cam/readers.h"
#include "core/codec/packed_int.h"
#include "db/db_feature_flags.h"
#include "db/read/db_structure_base.h"
#include "modules/db/src/testing/db_stream_records.h"

namespace corlith::jubrelformat::external {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EstatePerfettoProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("perfetto-capture-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    /// Encodes `text` (a Trace in text form) with protoc, appends `tail`,
    /// writes the capture and converts it; returns the program's exit code.
    int convert(const std::string& text, const std::string& tail = "") {
        // The unnamed stream is destroyed, and so flushed and closed, at the end of the statement;
        // protoc would otherwise risk reading an incomplete file.
        std::ofstream(folder_ / "trace.txt") << text;
        EXPECT_EQ(run(std::string("'") + PERFETTO_PROTOC + "' -I '" + PERFETTO_PROTO_ROOT +
                      "' --encode=perfetto.protos.Trace perfetto/trace/trace.proto < '" +
                      (folder_ / "trace.txt").string() + "' > '" + (folder_ / "trace.bin").string() + "'"),
                  0);
        // Raw bytes are added after encoding because protoc writes well-formed messages only.
        // Append mode keeps the encoded trace, and an empty tail leaves it as it was.
        std::ofstream(folder_ / "trace.bin", std::ios::binary | std::ios::app) << tail;
        EXPECT_EQ(run(std::string("python3 ") + WRITE_PERFETTO_CAPTURE + " '" + (folder_ / "capture").string() +
                      "' '" + (folder_ / "trace.bin").string() + "'"),
                  0);
        return run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export -o '" + (folder_ / "out").string() + "' '" +
                   (folder_ / "capture").string() + "' > '" + log().string() + "' 2>&1");
    }

    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }

private:
    fs::path folder_;
};

// The first packet sets up sequence 1: its defaults put the later packets, which name no clock, on
// clock 5, the raw monotonic clock, and its interned entries describe context 1 and the stage
// named by iid 1. Without the default clock both render stages would count as boot time and be
// dropped.
const std::string render_stages = R"(
packet {
  trusted_packet_sequence_id: 1 incremental_state_cleared: true sequence_flags: 2 timestamp: 3000
  trace_packet_defaults { timestamp_clock_id: 5 }
  interned_data {
    graphics_contexts { iid: 1 pid: 5 api: VULKAN }
    gpu_specifications { iid: 1 name: "fragment" category: GRAPHICS }
  }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3100
  gpu_render_stage_event { event_id: 1 duration: 50 context: 1 hw_queue_iid: 1 stage_iid: 1
                           extra_data { name: "Labels" value: "frame 1" } }
}
packet {
  trusted_packet_sequence_id: 1 timestamp: 3200
  gpu_render_stage_event { event_id: 2 duration: 50 context: 1 hw_queue_iid: 1 stage_iid: 1 }
}
)";

TEST_F(EstatePerfettoProgramTest, AWellFormedTraceConverts) {
    EXPECT_EQ(convert(render_stages), 0) << read_text(log());
    EXPECT_TRUE(fs::exists(capture() / "db" / "state.xml")) << read_text(log());
}

TEST_F(EstatePerfettoProgramTest, AMalformedTraceEndsTheConversionWithTheSplittersError) {
    // The explicit length 2 is needed because the second byte is zero, which would end a plain C
    // string after one byte. The trace before the tail is well formed, so the error can come only
    // from these bytes.
    EXPECT_NE(convert(render_stages, std::string("\x12\x00", 2)), 0);
    EXPECT_NE(read_text(log()).find("invalid field header byte: An invalid Perfetto Trace message was received"),
              std::string::npos)
        << read_text(log());
}

enum class read_key_t : std::uint64_t {};
using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;

/// (timestamp, the record's four fields: device, thread, duration, value) of
/// every value of annotation counter series `key` of machine 0.
std::vector<std::vector<std::int64_t>> series_values(const fs::path& db, std::uint64_t key) {
    const read_root_t read =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db / "index.db", db / "data.db");
    std::vector<std::vector<std::int64_t>> result;
    // Directory 7 below the root holds one directory per series key, with the values in stream 0.
    // If a step is missing the result is empty, so callers check the size before they index a row.
    auto dir = read.find_directory(0, 7);
    if (dir) {
        dir = read.find_directory(*dir, key);
    }
    const auto stream = dir ? read.find_stream(*dir, 0) : std::nullopt;
    if (!stream) {
        return result;
    }
    for (const auto& record : corlith::db::testing::stream_records(read, *stream)) {
        // The four fields stand back to back as signed varints of varying length, so each one is
        // found only by stepping over the one before. A row is then: 0 timestamp, 1 device, 2
        // thread, 3 duration, 4 value.
        std::span<const std::uint8_t> rest(record.bytes);
        std::vector<std::int64_t> fields{record.timestamp};
        for (int i = 0; i < 4; ++i) {
            const auto field = corlith::unpack_signed_varint(rest);
            fields.push_back(field.value);
            rest = rest.subspan(field.length);
        }
        result.push_back(std::move(fields));
    }
    return result;
}

// The capture's summary puts boot time 10 at monotonic time 1000.
const std::string counters = R"(
packet { timestamp: 500 timestamp_clock_id: 5 trusted_packet_sequence_id: 1
         gpu_render_stage_event { event_id: 1 duration: 50 context: 1 hw_queue_iid: 1 } }
packet { ftrace_events { cpu: 0
  event { timestamp: 2000 gpu_frequency { gpu_id: 0 state: 500 } }
  event { timestamp: 3000 gpu_frequency { gpu_id: 0 state: 600000 } }
  event { timestamp: 3500 cpu_frequency { cpu_id: 0 state: 1800000 } }
  event { gpu_frequency { gpu_id: 0 state: 7 } } } }
packet { power_rails { rail_descriptor { index: 3 rail_name: "VDD_GPU" subsys_name: "gpu" }
  energy_data { index: 3 timestamp_ms: 1000 energy: 2000000 }
  energy_data { index: 3 timestamp_ms: 1500 energy: 2500000 } } }
packet { timestamp: 100 gpu_render_stage_event { event_id: 2 duration: 50 } }
)";

TEST_F(EstatePerfettoProgramTest, FrequencyAndPowerRailSeriesAreWrittenWithTheirDefinitions) {
    ASSERT_EQ(convert(counters), 0) << read_text(log());
    const fs::path db = capture() / "db";
    // Capture times count from the earliest sample, the first GPU clock
    // value; boot and monotonic times are 1000 ns apart at the summary.
    const auto gpu = series_values(db, 65535);
    // Three GPU frequency events are in the trace, but the one without a timestamp has no capture
    // time and gives no value.
    ASSERT_EQ(gpu.size(), 2U) << read_text(log());
    EXPECT_EQ(gpu[0][0], 0);
    // The size of the state decides its scale: 500 is multiplied by 1,000,000 and 600000 by 1,000,
    // giving 500 and 600 million.
    EXPECT_EQ(gpu[0][4], 500'000'000);
    // Both events are on the boot clock, so its offset to the capture's clock cancels out: 3000 -
    // 2000 = 1000.
    EXPECT_EQ(gpu[1][0], 1000);
    EXPECT_EQ(gpu[1][4], 600'000'000);
    // Series take their keys downwards from 65535 as they first appear, so the order of the
    // packets fixes them: GPU clock 65535, CPU clock 65534, power rail 65533. Moving a packet in
    // the trace moves the keys.
    const auto cpu = series_values(db, 65534);
    ASSERT_EQ(cpu.size(), 1U);
    EXPECT_EQ(cpu[0][1], 0) << "the event's CPU";
    EXPECT_EQ(cpu[0][4], 1'800'000'000);
    const auto power = series_values(db, 65533);
    // Power is the rise in energy between two samples of a rail, so the first sample only sets the
    // starting point and two samples give one value.
    ASSERT_EQ(power.size(), 1U);
    // The value stands at the later sample: 1500 ms is 1,500,000,000 ns of boot time, less the
    // 2000 ns at which the first GPU clock value lies.
    EXPECT_EQ(power[0][0], 1'500'000'000 - 2000);
    // Energy rises by 2,500,000 - 2,000,000 = 500,000 in 500 ms, which is 1,000,000 per second.
    EXPECT_EQ(power[0][4], 1'000'000);

    const std::string definitions = read_text(db / "counters.xml");
    EXPECT_NE(definitions.find("title=\"GPU Clock\" name=\"Frequency (Device #0)\""), std::string::npos)
        << definitions;
    EXPECT_NE(definitions.find("title=\"CPU Clock\" name=\"Frequency\""), std::string::npos) << definitions;
    EXPECT_NE(definitions.find("title=\"Power - gpu\" name=\"VDD_GPU\""), std::string::npos) << definitions;

    // The untimed ftrace event and the render stage on boot time are dropped
    // and counted; the capture still converts.
    const std::string warnings = read_text(db / "warnings.xml");
    EXPECT_NE(warnings.find("Some tracepoint events from the perfetto stream were dropped: 1"), std::string::npos)
        << warnings;
    // The last packet has a timestamp but names no clock, so its time is not on the raw monotonic
    // clock; the first render stage, on clock 5, is not counted.
    EXPECT_NE(warnings.find("Some render stage events from the perfetto stream were dropped: 1"),
              std::string::npos)
        << warnings;
}

/// The render-stage stream of machine 0: its track records by tag and its
/// timed records.
struct render_stage_stream_t {
    std::vector<corlith::analysis::cam::render_stage_metadata_item_t> tracks;
    // The bytes are kept undecoded and by value: a decoded event holds its tags as string views,
    // so whoever decodes one must keep this object alive while using them.
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> stages;
};

render_stage_stream_t render_stage_stream(const fs::path& db) {
    const read_root_t read =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db / "index.db", db / "data.db");
    render_stage_stream_t result;
    const auto dir = read.find_directory(0, 15);
    const auto stream = dir ? read.find_stream(*dir, 0) : std::nullopt;
    if (!stream) {
        return result;
    }
    // Track definitions are untimed items of the stream: the item's value selects the record type
    // and its chunk tells where the payload lies. The timed stages come from the same stream
    // through stream_records().
    for (const auto& item : read.items(*stream)) {
        result.tracks.push_back(corlith::analysis::cam::decode_render_stage_metadata_item(
            item.value, read.read(item.chunk.offset, item.chunk.size)));
    }
    for (auto& record : corlith::db::testing::stream_records(read, *stream)) {
        result.stages.emplace_back(record.timestamp, std::move(record.bytes));
    }
    return result;
}

// Ids in the trace differ on purpose from the uids expected: GPU 2, context 4 and queue 6 become
// 1, 1 and 2, so a raw id written in place of a uid shows up. Queue 1 has a specification and
// queue 6 has none, and the second stage has duration 0.
const std::string stages_on_two_queues = R"(
packet {
  trusted_packet_sequence_id: 1 incremental_state_cleared: true sequence_flags: 1 timestamp: 2000
  trace_packet_defaults { timestamp_clock_id: 5 }
  interned_data {
    graphics_contexts { iid: 4 pid: 55 api: VULKAN }
    gpu_specifications { iid: 1 name: "fragment" category: GRAPHICS }
  }
}
packet { trusted_packet_sequence_id: 1 timestamp: 3100
  gpu_render_stage_event { event_id: 1 duration: 50 gpu_id: 2 context: 4 hw_queue_iid: 1 submission_id: 9
                           render_pass_handle: 0xFF00000000000001 extra_data { name: "Labels" value: "frame 1" } } }
packet { trusted_packet_sequence_id: 1 timestamp: 3200
  gpu_render_stage_event { event_id: 2 duration: 0 gpu_id: 2 context: 4 hw_queue_iid: 1 } }
packet { trusted_packet_sequence_id: 1 timestamp: 3300
  gpu_render_stage_event { event_id: 3 duration: 20 gpu_id: 2 context: 4 hw_queue_iid: 6 } }
)";

TEST_F(EstatePerfettoProgramTest, RenderStagesAndTheirTracksAreWrittenToTheRenderStageStream) {
    ASSERT_EQ(convert(stages_on_two_queues), 0) << read_text(log());
    namespace cam = corlith::analysis::cam;
    const render_stage_stream_t stream = render_stage_stream(capture() / "db");
    // One track per new uid: the GPU, its context, then the two queues.
    ASSERT_EQ(stream.tracks.size(), 4U) << read_text(log());
    EXPECT_EQ(std::get<cam::hw_device_record_t>(stream.tracks[0]), (cam::hw_device_record_t{1, 2, 0}));
    // Uid 1 on GPU track 1, with the process id 55 that the interned entry gives for context 4.
    // Had that entry not been looked up, the 55 could not appear here.
    EXPECT_EQ(std::get<cam::hw_context_record_t>(stream.tracks[1]), (cam::hw_context_record_t{1, 1, 55, 4, 2}));
    const auto& fragment = std::get<cam::hw_queue_record_t>(stream.tracks[2]);
    EXPECT_EQ(fragment.id, 1U);
    EXPECT_EQ(fragment.handle, 1U);
    EXPECT_EQ(fragment.name, "fragment");
    // No specification with iid 6 was interned, so the queue is still written, with an empty name.
    EXPECT_EQ(std::get<cam::hw_queue_record_t>(stream.tracks[3]), (cam::hw_queue_record_t{2, 1, 6, 8, ""}));

    ASSERT_EQ(stream.stages.size(), 3U);
    // In time order, 100 ns apart.
    EXPECT_EQ(stream.stages[1].first - stream.stages[0].first, 100);
    EXPECT_EQ(stream.stages[2].first - stream.stages[0].first, 200);
    const cam::hw_event_record_t first = cam::decode_hw_event_record(stream.stages[0].second);
    EXPECT_EQ(first.duration, 50);
    EXPECT_EQ(first.hw_queue_id, 1U);
    EXPECT_EQ(first.submission_id, 9U);
    EXPECT_EQ(first.chain_key, 1U) << "the sequence id";
    EXPECT_EQ(first.event_id, 1U);
    // The trace gives 0xFF00000000000001; the set bits of the top byte do not reach the record.
    EXPECT_EQ(first.render_pass_handle, 1U);
    EXPECT_EQ(first.tags, std::vector<std::string_view>{"frame 1"});
    // The event carries no stage_iid, so the field stays unset instead of turning into 0.
    EXPECT_FALSE(first.stage_value.has_value());
    // A duration of 0 in the trace is stored as 1.
    EXPECT_EQ(cam::decode_hw_event_record(stream.stages[1].second).duration, 1);
    // Queue iid 6 is the second queue seen, so the event refers to its track by uid 2.
    EXPECT_EQ(cam::decode_hw_event_record(stream.stages[2].second).hw_queue_id, 2U);
}

TEST_F(EstatePerfettoProgramTest, SamplesEarlierThanARenderStageOfAnEarlierChunkStillConvert) {
    // The capture writer cuts the trace in the middle: the render stage is in
    // the first chunk, the end of the frequency samples, which lie before
    // it, in the second.
    std::string trace = R"(
packet { timestamp: 900000 timestamp_clock_id: 5 trusted_packet_sequence_id: 1
         gpu_render_stage_event { event_id: 1 duration: 50 } }
packet { ftrace_events {)";
    // Forty samples at 2000 to 2039 make this one packet much longer than the render stage, so the
    // middle of the trace falls inside it. The packet is complete only with the second chunk, and
    // its samples are then handed on after the stage at 900000 although they are earlier.
    for (int i = 0; i < 40; ++i) {
        trace += " event { timestamp: " + std::to_string(2000 + i) + " gpu_frequency { gpu_id: 0 state: 500 } }";
    }
    trace += " } }\n";
    ASSERT_EQ(convert(trace), 0) << read_text(log());
    // All 40 must be there: a sample refused for coming after a later event would lower the count
    // or end the conversion.
    EXPECT_EQ(series_values(capture() / "db", 65535).size(), 40U) << read_text(log());
}

TEST_F(EstatePerfettoProgramTest, PacketsWithoutTheirIncrementalStateAreSkippedWithAWarning) {
    // The render stage comes first, so that the warning arises after the walk
    // has handed events on.
    const std::string trace = R"(
packet { timestamp: 3100 timestamp_clock_id: 5 trusted_packet_sequence_id: 1
         gpu_render_stage_event { event_id: 1 duration: 50 } }
packet { trusted_packet_sequence_id: 2 sequence_flags: 2 interned_data { graphics_contexts { iid: 1 pid: 3 } } }
packet { trusted_packet_sequence_id: 2 sequence_flags: 2 interned_data { graphics_contexts { iid: 2 pid: 3 } } }
)";
    // Sequence 2 never clears its incremental state, yet both of its packets say that they need
    // it, so they are skipped; a run of skipped packets is reported at its first one.
    ASSERT_EQ(convert(trace), 0) << read_text(log());
    const std::string warnings = read_text(capture() / "db" / "warnings.xml");
    EXPECT_NE(warnings.find("<warning title=\"Vantor Timeline Error\" category_id=\"corruption\" severity=\"low\">"
                            "Some data was missing from Perfetto traced. Timeline view may be missing or contain "
                            "corrupted data.</warning>"),
              std::string::npos)
        << warnings;
    // State is kept per sequence, so the gap in sequence 2 does not touch the render stage of
    // sequence 1.
    EXPECT_EQ(render_stage_stream(capture() / "db").stages.size(), 1U);
}

TEST_F(EstatePerfettoProgramTest, AStreamWithoutRenderStagesOrCountersSaysNoDataWasCaptured) {
    // The packet has a time but no render stage, ftrace or power-rail content, the three kinds
    // that count as data. The lack of data is known only at the end of the stream and gives a
    // warning, not a failing exit code.
    ASSERT_EQ(convert("packet { timestamp: 3100 timestamp_clock_id: 5 }"), 0) << read_text(log());
    const std::string warnings = read_text(capture() / "db" / "warnings.xml");
    EXPECT_NE(warnings.find("title=\"Vantor Timeline Error\""), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("No Vantor Timeline data was captured"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace corlith::jubrelformat::external
