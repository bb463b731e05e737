// Traces made by protoc from text over the vendored definitions, split by the
// packet splitter and checked against protoc's own decoding.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data-source/perfetto/render_stage_classification.h"
#include "data-source/perfetto/trace_packet_parser.h"
#include "split_stream_testing.h"

namespace corlith::ds::perfetto {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// A temporary directory that lives as long as one test. Its name joins the process id and the
// test's name, so test processes running side by side don't share files. It must be created inside
// a running test, because current_test_info() is null elsewhere.
class scratch_dir_t {
public:
    scratch_dir_t() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("perfetto-test-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~scratch_dir_t() { fs::remove_all(path_); }
    [[nodiscard]] fs::path file(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/// protoc over the vendored definitions: `mode` is "--encode=..." or
/// "--decode=...", reading `in` and writing `out`.
void run_protoc(const std::string& mode, const fs::path& in, const fs::path& out) {
    const std::string command = std::string("'") + PERFETTO_PROTOC + "' -I '" + PERFETTO_PROTO_ROOT + "' " + mode +
                                " perfetto/trace/trace.proto < '" + in.string() + "' > '" + out.string() + "'";
    // A fatal assertion only returns from the function it stands in, which therefore has to be
    // void. The test is marked as failed, but the caller goes on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Leaves trace.txt and trace.bin in `dir`. The decoding test later hands the same trace.bin back
// to protoc, so the file names matter beyond this function.
bytes_t encode_trace(const scratch_dir_t& dir, const std::string& text) {
    write_file(dir.file("trace.txt"), text);
    run_protoc("--encode=perfetto.protos.Trace", dir.file("trace.txt"), dir.file("trace.bin"));
    const std::string bytes = read_file(dir.file("trace.bin"));
    return {bytes.begin(), bytes.end()};
}

/// The packets' byte ranges in the file, found by protobuf's own wire reader.
struct packet_range_t {
    std::size_t header;  // offset of the 0x0A
    std::size_t begin;
    std::size_t size;
};

// Walks only the outer message: tag, length, then a jump over the payload. For a first packet of
// 300 bytes the tag takes one byte and the length two, so header is 0, begin is 3 and size is 300,
// and the next header lies at 303.
std::vector<packet_range_t> packet_ranges(const bytes_t& trace) {
    google::protobuf::io::CodedInputStream in(trace.data(), static_cast<int>(trace.size()));
    std::vector<packet_range_t> ranges;
    while (true) {
        const std::size_t header = static_cast<std::size_t>(in.CurrentPosition());
        const std::uint32_t tag = in.ReadTag();
        // ReadTag gives 0 at the end of the input, but also for a tag it can't read; the test's
        // check for 1000 ranges would show a walk that stopped early.
        if (tag == 0) {
            break;
        }
        EXPECT_EQ(tag, 0x0AU);
        std::uint32_t size = 0;
        EXPECT_TRUE(in.ReadVarint32(&size));
        ranges.push_back({header, static_cast<std::size_t>(in.CurrentPosition()), size});
        EXPECT_TRUE(in.Skip(static_cast<int>(size)));
    }
    return ranges;
}

// `next_chunk` is called with the offset reached so far and returns the size of the next chunk. It
// may ask for more than is left, as the two-chunk splits below do with their second chunk.
template <typename chunker_t>
std::vector<std::string> feed(const bytes_t& trace, chunker_t next_chunk) {
    return testing::split_stream(trace, next_chunk);
}

/// 1000 packets over several sequences: resets by field and by flag, interned
/// contexts and specifications, defaults, losses, render-stage events, ftrace
/// bundles, power rails, empty packets, and packets long enough for two- and
/// three-byte lengths.
std::string thousand_packet_trace() {
    // A name's position is also its iid in the specifications written below, so an iid defined
    // again keeps its name, though its category may change.
    static const char* const names[] = {"fragment", "Vertex", "binning", "compute", "trace rays", "clear image",
                                        "neural",   "main",   "transfer", "copy buffer"};
    std::ostringstream text;
    // The seed is fixed and the standard defines this engine's output exactly, so each call builds
    // the same text.
    std::mt19937 random(67);
    std::uint64_t time = 1'000'000;
    for (int i = 0; i < 1000; ++i) {
        const int sequence = i % 4;
        time += random() % 5000;
        text << "packet {\n";
        if (sequence != 0) {
            text << "  trusted_packet_sequence_id: " << sequence << "\n";
        }
        text << "  timestamp: " << time << "\n";
        if (i % 7 == 3) {
            text << "  timestamp_clock_id: " << (i % 2 == 0 ? 5 : 6) << "\n";
        }
        // The first four packets reset each of the four sequences once. After that the resets come
        // at 151, 301 and so on up to 901. Those numbers are odd, so the field
        // incremental_state_cleared appears only in packets 0 and 2, and the other resets use the
        // flag.
        const bool reset = i < 4 || i % 150 == 1;
        // Packets 9, 59, 109 and so on bring interned data without a reset, on top of what the
        // sequence already holds.
        const bool interning = reset || i % 50 == 9;
        unsigned flags = interning ? 2U : 0U;
        if (reset && i % 2 == 0) {
            text << "  incremental_state_cleared: true\n";
        } else if (reset) {
            // Joins the bit set above: packet 1 gets flags 3, packet 9 gets 2, and packet 5 gets
            // no flags line.
            flags |= 1U;
        }
        if (flags != 0) {
            text << "  sequence_flags: " << flags << "\n";
        }
        if (i % 97 == 5) {
            text << "  previous_packet_dropped: true\n";
        }
        // The branches from here on exclude each other, so an interning packet carries no event
        // even when its number also matches a later condition.
        if (interning) {
            text << "  trace_packet_defaults { timestamp_clock_id: " << (i % 3 == 0 ? 6 : 5) << " }\n";
            text << "  interned_data {\n";
            text << "    graphics_contexts { iid: " << i % 5 << " pid: " << 1000 + i << " api: VULKAN }\n";
            for (int s = 0; s < 3; ++s) {
                text << "    gpu_specifications { iid: " << (i + s) % 10 << " name: \"" << names[(i + s) % 10]
                     << "\" description: \"d\" category: " << (s == 2 ? "COMPUTE" : "GRAPHICS") << " }\n";
            }
            text << "  }\n";
        } else if (i % 31 == 4) {
            text << "  ftrace_events { cpu: " << i % 8 << " ftrace_clock: FTRACE_CLOCK_GLOBAL ftrace_timestamp: " << time
                 << " boot_timestamp: " << time + 7 << "\n";
            text << "    event { timestamp: " << time << " pid: 7 cpu_frequency { state: 1200000 cpu_id: 3 } }\n";
            text << "    event { timestamp: " << time + 1 << " gpu_frequency { gpu_id: 0 state: 500 } }\n";
            text << "  }\n";
        } else if (i % 43 == 6) {
            text << "  power_rails { rail_descriptor { index: 1 rail_name: \"VDD\" subsys_name: \"cpu\" }"
                 << " energy_data { index: 1 timestamp_ms: " << time / 1000000 << " energy: " << i << " } }\n";
        } else if (i % 113 != 8) {
            // A label of 20000 bytes pushes packet 10 past 16383, where a length needs three
            // varint bytes; labels of 150 and more pass 127, where it needs two. Packets that skip
            // this branch too, such as number 8, hold little more than a timestamp.
            const std::size_t label = i == 10 ? 20000 : (i % 9 == 0 ? 150 + i % 200 : 5);
            text << "  gpu_render_stage_event { event_id: " << i << " duration: " << random() % 100000
                 << " hw_queue_iid: " << i % 10 << " stage_iid: " << (i + 1) % 10 << " context: " << i % 5
                 << " gpu_id: 0 render_target_handle: " << 0xABCDEF00ULL + i << " render_pass_handle: " << i * 3
                 << " command_buffer_handle: " << i * 5 << " submission_id: " << i / 3
                 << " extra_data { name: \"Labels\" value: \"" << std::string(label, 'a' + i % 26) << "\" } }\n";
        }
        text << "}\n";
    }
    return text.str();
}

TEST(TraceStreamProtoc, EveryChunkingGivesTheFilesPacketsInOrder) {
    scratch_dir_t dir;
    const bytes_t trace = encode_trace(dir, thousand_packet_trace());
    const std::vector<packet_range_t> ranges = packet_ranges(trace);
    ASSERT_EQ(ranges.size(), 1000U);
    std::vector<std::string> expected;
    for (const packet_range_t& range : ranges) {
        expected.emplace_back(reinterpret_cast<const char*>(trace.data()) + range.begin, range.size);
    }
    // One tag byte and three length bytes make 4. Packet 10 has to be among the first 20, because
    // only their headers are split byte by byte further down.
    ASSERT_GT(ranges[10].begin - ranges[10].header, 3U) << "a three-byte length among the first packets";

    EXPECT_EQ(feed(trace, [&](std::size_t) { return trace.size(); }), expected) << "whole";
    EXPECT_EQ(feed(trace, [](std::size_t) { return std::size_t{1}; }), expected) << "one byte at a time";
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        std::mt19937 random(seed);
        EXPECT_EQ(feed(trace, [&](std::size_t) { return std::size_t{1} + random() % 700; }), expected)
            << "random chunks, seed " << seed;
    }
    // Two chunks split at every byte of the first 20 headers and lengths.
    for (std::size_t p = 0; p < 20; ++p) {
        // For packet 10 this cuts after the tag, after each of the first two length bytes, and
        // after the whole length, where the second chunk starts with the payload. Starting one
        // past the header keeps the first chunk from being empty for packet 0.
        for (std::size_t cut = ranges[p].header + 1; cut <= ranges[p].begin; ++cut) {
            EXPECT_EQ(feed(trace, [&](std::size_t at) { return at == 0 ? cut : trace.size(); }), expected)
                << "split at byte " << cut << " of packet " << p;
        }
    }
}

TEST(TraceStreamProtoc, PacketsPrintAsProtocDecodesThem) {
    scratch_dir_t dir;
    const bytes_t trace = encode_trace(dir, thousand_packet_trace());
    // Packet 10 is longer than 4096 bytes, so it has to be put together from several chunks.
    const std::vector<std::string> packets = feed(trace, [](std::size_t) { return std::size_t{4096}; });
    ASSERT_EQ(packets.size(), 1000U);

    // The whole trace: protoc prints each packet nested under "packet {".
    run_protoc("--decode=perfetto.protos.Trace", dir.file("trace.bin"), dir.file("trace.decoded"));
    std::string ours;
    trace_packet_parser_t parser;
    for (const std::string& bytes : packets) {
        trace_packet_t packet;
        ASSERT_TRUE(packet.ParseFromString(bytes));
        std::string printed;
        ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(packet, &printed));
        ours += "packet {\n";
        std::istringstream lines(printed);
        // protoc indents the fields of a nested message by two spaces, while PrintToString starts
        // at the left edge, so each line is shifted to match.
        for (std::string line; std::getline(lines, line);) {
            ours += "  " + line + "\n";
        }
        ours += "}\n";
    }
    EXPECT_EQ(ours, read_file(dir.file("trace.decoded")));

    // Single packets as protoc decodes a TracePacket.
    for (std::size_t i = 0; i < packets.size(); i += 97) {
        write_file(dir.file("packet.bin"), packets[i]);
        // Built here because run_protoc always names trace.proto, while a single packet is decoded
        // as TracePacket from trace_packet.proto.
        const std::string command = std::string("'") + PERFETTO_PROTOC + "' -I '" + PERFETTO_PROTO_ROOT +
                                    "' --decode=perfetto.protos.TracePacket perfetto/trace/trace_packet.proto < '" +
                                    dir.file("packet.bin").string() + "' > '" + dir.file("packet.txt").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        trace_packet_t packet;
        ASSERT_TRUE(packet.ParseFromString(packets[i]));
        std::string printed;
        ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(packet, &printed));
        EXPECT_EQ(printed, read_file(dir.file("packet.txt"))) << "packet " << i;
    }
}

/// What the calling order gives for one packet of the handwritten fixture.
struct step_t {
    bool used;
    std::optional<std::uint64_t> time;
    std::uint32_t sequence;
};

TEST(TraceStreamProtoc, SequenceStepsOverAHandwrittenTrace) {
    scratch_dir_t dir;
    const std::string text = read_file(fs::path(LUMETRA_SOURCE_DIR) / "modules/data-source/perfetto/testdata/sequences.textproto");
    const bytes_t trace = encode_trace(dir, text);

    sequence_state_map_t sequences;
    trace_packet_parser_t parser;
    std::vector<step_t> steps;
    const std::uint8_t* bytes = trace.data();
    std::uint64_t left = trace.size();
    std::vector<std::string> checks;
    // All bytes are at hand, so each call must complete a packet. The fatal check below also ends
    // the loop if the parser returns none.
    while (left != 0) {
        trace_packet_feed_result_t result = trace_packet_parser_feed(parser, bytes, left);
        bytes = result.rest;
        left = result.rest_length;
        ASSERT_TRUE(result.packet);
        const trace_packet_t& packet = *result.packet;
        // Has to run for each packet in stream order, including those without events, because it
        // brings the sequence state up to date for the lookups below.
        const sequence_packet_t step = sequences.begin_packet(packet);
        steps.push_back({step.used,
                         step.timestamp ? std::optional<std::uint64_t>(step.timestamp->timestamp) : std::nullopt,
                         step.state->sequence_id});
        if (step.timestamp) {
            EXPECT_EQ(step.timestamp->clock_source, clock_source_t::monotonic);
        }
        if (step.used && packet.has_gpu_render_stage_event()) {
            const auto& event = packet.gpu_render_stage_event();
            const interned_spec_t* queue = find_interned_entry(*step.state, event.hw_queue_iid());
            // An event without a stage iid must print "none" and must not be looked up as iid 0,
            // the value protobuf returns for an unset number.
            const interned_spec_t* stage =
                event.has_stage_iid() ? find_interned_entry_2(*step.state, event.stage_iid()) : nullptr;
            std::ostringstream line;
            line << "event " << event.event_id() << " pid " << graphics_context_pid(*step.state, event.context())
                 << " api " << graphics_context_api(*step.state, event.context()) << " queue "
                 << (queue ? std::to_string(queue->kind) + " " + queue->name : "none") << " stage "
                 << (stage ? std::to_string(stage->kind) + " " + stage->name : "none");
            checks.push_back(line.str());
        }
        if (packet.has_ftrace_events()) {
            EXPECT_EQ(packet.ftrace_events().event(1).gpu_frequency().state(), 850000000U);
        }
        if (packet.has_power_rails()) {
            EXPECT_EQ(packet.power_rails().rail_descriptor(0).rail_name(), "VDD_GPU");
        }
    }
    // One row per packet: used, time, sequence. The first row is a packet of sequence 1 that is
    // not used; the second is used and has time 1000. A used packet may still lack a time, as the
    // fourth row shows.
    const std::vector<std::tuple<bool, std::optional<std::uint64_t>, std::uint32_t>> expected = {
        {false, std::nullopt, 1}, {true, 1000, 1},         {true, 2000, 1},
        {true, std::nullopt, 2},  {true, 4000, 1},         {false, std::nullopt, 1},
        {true, 4200, 2},          {true, std::nullopt, 1}, {true, 6000, 0},
        {true, std::nullopt, 3},  {true, std::nullopt, 0},
    };
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].used, std::get<0>(expected[i])) << "packet " << i;
        EXPECT_EQ(steps[i].time, std::get<1>(expected[i])) << "packet " << i;
        EXPECT_EQ(steps[i].sequence, std::get<2>(expected[i])) << "packet " << i;
    }
    // In event 2 the name fragment has kind 0 as queue and kind 3 as stage, so the two lookups
    // can't stand in for each other. Event 3 shows the misses: a null entry prints none, and pid
    // and api are 0.
    EXPECT_EQ(checks, (std::vector<std::string>{
                          "event 1 pid 42 api 2 queue 4 fragment stage 0 Compute",
                          "event 2 pid 42 api 2 queue 0 fragment stage 3 fragment",
                          "event 3 pid 0 api 0 queue none stage none",
                      }));
    // Sequence state outlives the loop: sequence 2 must still hold its own default clock and its
    // entry 10 after the last packet.
    const sequence_state_t& two = sequences.states().at(2);
    EXPECT_EQ(two.default_clock_id, 5U);
    EXPECT_EQ(find_interned_entry(two, 10)->kind, static_cast<std::uint32_t>(queue_type_t::vertex));
}

}  // namespace
}  // namespace corlith::ds::perfetto
