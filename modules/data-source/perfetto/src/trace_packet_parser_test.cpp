/*
 * Checks the packet splitter and the per-sequence state with hand-made byte streams and with
 * packets built through the protobuf classes. The framing helpers turn a packet into stream bytes,
 * and the feeding helpers push a stream through one parser in chosen chunk sizes, so the same
 * stream can be compared across different splits. The later tests drive the state functions
 * directly first, then through begin_packet, where the order of the packets matters because each
 * step builds on the state the previous one left.
 */
#include "data-source/perfetto/trace_packet_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/perfetto/render_stage_classification.h"
#include "split_stream_testing.h"

namespace corlith::ds::perfetto {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using ::perfetto::protos::InternedData;
using ::perfetto::protos::TracePacket;

// Writes the header byte, the length as a varint and then the packet. A size of 300 becomes 0xAC
// 0x02: the low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
bytes_t framed(const std::string& packet) {
    bytes_t out{0x0A};
    auto size = static_cast<std::uint32_t>(packet.size());
    // The test sits at the end so that an empty packet still gets its one length byte, 0x00.
    do {
        std::uint8_t byte = size & 0x7FU;
        size >>= 7;
        out.push_back(size != 0 ? static_cast<std::uint8_t>(byte | 0x80U) : byte);
    } while (size != 0);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

bytes_t framed(const TracePacket& packet) {
    return framed(packet.SerializeAsString());
}

/// Every packet of `stream` fed in the given chunk sizes (the last chunk
/// takes what is left), re-serialised.
std::vector<std::string> split(const bytes_t& stream, const std::vector<std::size_t>& chunks) {
    // Counts through the list across calls, hence the capture by reference. With an empty list the
    // first call already returns the whole stream.
    std::size_t chunk = 0;
    return testing::split_stream(stream, [&](std::size_t at) {
        return chunk < chunks.size() ? chunks[chunk++] : stream.size() - at;
    });
}

/// The codec failure of feeding `stream` whole, or "" when there is none.
std::string feed_error(const bytes_t& stream, std::size_t chunk_size) {
    // One parser serves all the chunks, since a header, length or packet may be cut anywhere and
    // its progress has to carry over.
    trace_packet_parser_t parser;
    try {
        // Steps by chunk_size, which therefore has to be above zero; the last slice is cut to what
        // is left.
        for (std::size_t at = 0; at < stream.size(); at += chunk_size) {
            const std::size_t size = std::min(chunk_size, stream.size() - at);
            const std::uint8_t* bytes = stream.data() + at;
            std::uint64_t left = size;
            // One slice may hold several packets and each call returns at most one, so the rest
            // goes back in until nothing remains.
            do {
                const trace_packet_feed_result_t result = trace_packet_parser_feed(parser, bytes, left);
                bytes = result.rest;
                left = result.rest_length;
            } while (left != 0);
        }
    } catch (const codec_exception_t& error) {
        // Checked here so that the callers need to compare only the text.
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_perfetto_trace_message);
        return error.what();
    }
    return "";
}

// The full what() text: the detail given at the point of failure comes first, the general message
// of the error code after it.
std::string perfetto_error(const std::string& detail) {
    return detail + ": An invalid Perfetto Trace message was received";
}

// Sets no clock id, so begin_packet reads the time on the default clock of the sequence; after a
// reset that is boot time, and no timestamp comes out.
TracePacket timed_packet(std::uint64_t timestamp, std::uint32_t sequence) {
    TracePacket packet;
    packet.set_timestamp(timestamp);
    packet.set_trusted_packet_sequence_id(sequence);
    return packet;
}

// 0x85 carries the value 5 with the continuation bit set, so the parser stops in the middle of the
// length with pending 5 and shift 7. The empty feed must keep exactly that.
TEST(TracePacketParser, EmptyChunkLeavesTheParserAsItWas) {
    trace_packet_parser_t parser;
    const std::uint8_t partial[] = {0x0A, 0x85};
    (void)trace_packet_parser_feed(parser, partial, sizeof partial);
    const std::uint8_t none[1] = {};
    const trace_packet_feed_result_t result = trace_packet_parser_feed(parser, none, 0);
    EXPECT_FALSE(result.packet);
    EXPECT_EQ(result.rest_length, 0U);
    EXPECT_EQ(parser.state, state_t::length);
    EXPECT_EQ(parser.pending, 5U);
    EXPECT_EQ(parser.shift, 7U);
    EXPECT_TRUE(parser.buffer.empty());
}

// The first call stops after 0x0A 0x00 even though more packets follow in the chunk, which leaves
// three of the five bytes. The packet is present but has no fields, which differs from a null
// packet.
TEST(TracePacketParser, ZeroLengthIsOneEmptyPacketWithTheRestAfterIt) {
    const std::uint8_t bytes[] = {0x0A, 0x00, 0x0A, 0x00, 0x0A};
    trace_packet_parser_t parser;
    const trace_packet_feed_result_t first = trace_packet_parser_feed(parser, bytes, sizeof bytes);
    ASSERT_TRUE(first.packet);
    EXPECT_EQ(first.packet->ByteSizeLong(), 0U);
    EXPECT_EQ(first.rest, bytes + 2);
    EXPECT_EQ(first.rest_length, 3U);
    EXPECT_EQ(parser.state, state_t::field_header);
}

TEST(TracePacketParser, TwoPacketsInOneChunkComeOutOneCallEach) {
    bytes_t stream = framed(timed_packet(11, 1));
    const std::size_t first_size = stream.size();
    const bytes_t second = framed(timed_packet(22, 2));
    stream.insert(stream.end(), second.begin(), second.end());

    trace_packet_parser_t parser;
    const trace_packet_feed_result_t first = trace_packet_parser_feed(parser, stream.data(), stream.size());
    ASSERT_TRUE(first.packet);
    // Read before the second feed, because both results point at the one message inside the
    // parser.
    EXPECT_EQ(first.packet->timestamp(), 11U);
    EXPECT_EQ(first.rest, stream.data() + first_size);
    EXPECT_EQ(first.rest_length, second.size());
    const trace_packet_feed_result_t next = trace_packet_parser_feed(parser, first.rest, first.rest_length);
    ASSERT_TRUE(next.packet);
    EXPECT_EQ(next.packet->timestamp(), 22U);
    EXPECT_EQ(next.rest_length, 0U);
}

TEST(TracePacketParser, SplitPacketsAreBufferedAndTheBufferIsReused) {
    TracePacket big = timed_packet(7, 3);
    // 300 characters push the packet past 127 bytes, so its length takes two bytes and can itself
    // be split between chunks.
    big.mutable_gpu_render_stage_event()->add_extra_data()->set_value(std::string(300, 'x'));
    bytes_t stream = framed(big);
    const bytes_t small = framed(timed_packet(8, 3));
    stream.insert(stream.end(), small.begin(), small.end());

    const std::vector<std::string> expected = {big.SerializeAsString(), timed_packet(8, 3).SerializeAsString()};
    // Whole stream in one chunk: both packets are parsed in place and nothing is buffered.
    EXPECT_EQ(split(stream, {}), expected);
    // One byte at a time: every packet goes through the buffer, and the small one would come out
    // wrong if bytes of the big one were still in it.
    EXPECT_EQ(split(stream, std::vector<std::size_t>(stream.size(), 1)), expected);
    // Cuts after the header byte, after the two length bytes and twice inside the big packet; the
    // last chunk holds its tail together with the whole small packet.
    EXPECT_EQ(split(stream, {1, 2, 200, 3}), expected);
    // The big packet is parsed in place, while the small one is buffered until its last byte comes
    // alone.
    EXPECT_EQ(split(stream, {stream.size() - 1}), expected);
}

// The known field 8 stands first in the bytes because protobuf writes unknown fields after the
// known ones; another order would not come back unchanged. The literal is split before "abc"
// because those letters are hex digits and would otherwise join the \x03 escape.
TEST(TracePacketParser, UnknownFieldsSurviveSoRealPacketsReserialiseUnchanged) {
    // Field 3 (varint) and field 11 (bytes) are not in the definitions here.
    const std::string packet = std::string("\x40\x05\x18\x2a\x5a\x03" "abc", 9);
    const std::vector<std::string> packets = split(framed(packet), {});
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0], packet);
}

TEST(TracePacketParser, MalformedStreamsRaiseThePerfettoCodecError) {
    const std::string header = perfetto_error("invalid field header byte");
    const std::string length = perfetto_error("invalid packet length");
    const std::string too_long = perfetto_error("msg_bytes.size() <= 2147483647");
    const std::string parse = perfetto_error("failed to parse message");
    bytes_t after_good = framed(timed_packet(1, 1));
    // 0x12 is field 2 with the same wire type, so only the field number makes this header wrong.
    // It also shows that the header is checked again after a good packet.
    after_good.push_back(0x12);
    // The length cases turn on the fifth byte, shifted by 28. 0x80 there asks for a sixth byte and
    // 0x1F gives 0x1F0000000, above 32 bits, so both are invalid lengths. 0x0F gives 2^32 - 1 and
    // 0x08 gives 2^31, which fit 32 bits but exceed the packet limit. 0x00 makes a length of zero,
    // an empty packet. In the 0x42 0x01 case, field 8 announces one byte of data that the packet
    // does not contain.
    const struct {
        const char* what;
        bytes_t stream;
        std::string error;
    } cases[] = {
        {"first byte 0x12", {0x12, 0x00}, header},
        {"bad header after a packet", after_good, header},
        {"six-byte length", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, length},
        {"length above 32 bits", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, length},
        {"length 2^32 - 1", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, too_long},
        {"length 2 GiB", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x08, 0x01, 0x02}, too_long},
        {"undecodable packet", {0x0A, 0x02, 0xFF, 0xFF}, parse},
        {"wrong wire type in packet", {0x0A, 0x02, 0x42, 0x01}, parse},
        {"five-byte length is fine", {0x0A, 0x80, 0x80, 0x80, 0x80, 0x00}, ""},
        {"truncated packet produces nothing", {0x0A, 0x05, 0x40}, ""},
    };
    for (const auto& c : cases) {
        // The error must not depend on the split: whole streams reach the in-place parse, while
        // chunks of one byte reach the buffered one.
        for (const std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{2}}) {
            EXPECT_EQ(feed_error(c.stream, chunk), c.error) << c.what << ", chunks of " << chunk;
        }
    }
}

// decode_packet changes the state only after a successful parse, so the exception leaves the
// parser where it was when it began to decode.
TEST(TracePacketParser, FailedDecodeLeavesTheParserInThePacketState) {
    const std::uint8_t bytes[] = {0x0A, 0x02, 0xFF, 0xFF};
    trace_packet_parser_t parser;
    EXPECT_THROW((void)trace_packet_parser_feed(parser, bytes, sizeof bytes), codec_exception_t);
    EXPECT_EQ(parser.state, state_t::packet_bytes);
}

// The fifth length byte 0x07 adds 0x70000000 to 28 one bits, which makes 0x7FFFFFFF, exactly the
// largest length accepted. The three bytes after it are buffered and taken off pending.
TEST(TracePacketParser, AnnouncedLengthAllocatesNothingBeforeTheBytesArrive) {
    // 2 GiB - 1 announced, a few bytes delivered.
    const std::uint8_t bytes[] = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x40, 0x01, 0x50};
    trace_packet_parser_t parser;
    const trace_packet_feed_result_t result = trace_packet_parser_feed(parser, bytes, sizeof bytes);
    EXPECT_FALSE(result.packet);
    EXPECT_EQ(result.rest_length, 0U);
    EXPECT_EQ(parser.state, state_t::packet_bytes);
    EXPECT_EQ(parser.pending, 2147483647U - 3U);
    EXPECT_EQ(parser.buffer.size(), 3U);
    // Reserving the announced length would make the capacity about 2 GiB, so a small bound is
    // enough to tell the two apart.
    EXPECT_LT(parser.buffer.capacity(), 4096U);
}

TEST(TracePacketParser, AStateOutsideTheKnownOnesIsAnInternalError) {
    trace_packet_parser_t parser;
    // 3 matches no case of the switch, so the default branch runs. One byte has to be fed, because
    // an empty chunk never enters the loop.
    parser.state = static_cast<state_t>(3);
    const std::uint8_t byte = 0x0A;
    try {
        (void)trace_packet_parser_feed(parser, &byte, 1);
        FAIL() << "no error";
    } catch (const assertion_failure_t& error) {
        // An assertion failure and not a codec error: the fault lies in the parser's own state,
        // not in the stream.
        EXPECT_STREQ(error.what(), "Invalid state_t");
    }
}

// Builds the specifications in the order given and allows an iid to repeat, which a test needs to
// see which entry wins. The category is a plain int so that the test tables stay short.
InternedData interned(std::initializer_list<std::tuple<std::uint64_t, const char*, int>> specs) {
    InternedData data;
    for (const auto& [iid, name, category] : specs) {
        auto* spec = data.add_gpu_specifications();
        spec->set_iid(iid);
        spec->set_name(name);
        spec->set_category(
            static_cast<::perfetto::protos::InternedGpuRenderStageSpecification::RenderStageCategory>(category));
    }
    return data;
}

TEST(SequenceState, StartsInvalidOnBootTimeAndResetsToIt) {
    sequence_state_t state(9);
    EXPECT_EQ(state.sequence_id, 9U);
    EXPECT_FALSE(state.valid);
    EXPECT_EQ(state.default_clock_id, 6U);
    ::perfetto::protos::TracePacketDefaults defaults;
    // A defaults message without a clock id must leave the current clock alone, not set it to 0.
    apply_packet_defaults(state, defaults);
    EXPECT_EQ(state.default_clock_id, 6U);
    defaults.set_timestamp_clock_id(5);
    apply_packet_defaults(state, defaults);
    EXPECT_EQ(state.default_clock_id, 5U);
    clear_interned_map(state);
    EXPECT_TRUE(state.valid);
    EXPECT_EQ(state.default_clock_id, 6U);
    // Only valid changes here; the tables and the default clock stay.
    invalidate_incremental_state(state);
    EXPECT_FALSE(state.valid);
}

// Clock 5 is the only one taken, 6 is the boot-time default and 3 stands for any other. The steps
// share one packet and one state, so each check depends on the clock set before it.
TEST(SequenceState, OnlyRawMonotonicTimesAreTaken) {
    sequence_state_t state(1);
    TracePacket packet;
    EXPECT_FALSE(packet_timestamp(state, packet));
    packet.set_timestamp(1234);
    EXPECT_FALSE(packet_timestamp(state, packet)) << "boot time by default";
    packet.set_timestamp_clock_id(5);
    EXPECT_EQ(packet_timestamp(state, packet), (timestamp_tuple_t{clock_source_t::monotonic, 1234}));
    packet.set_timestamp_clock_id(3);
    EXPECT_FALSE(packet_timestamp(state, packet));

    ::perfetto::protos::TracePacketDefaults defaults;
    defaults.set_timestamp_clock_id(5);
    apply_packet_defaults(state, defaults);
    // The packet still says clock 3, so the new default of 5 is not consulted until that field is
    // cleared.
    EXPECT_FALSE(packet_timestamp(state, packet)) << "the packet's own clock wins";
    packet.clear_timestamp_clock_id();
    EXPECT_EQ(packet_timestamp(state, packet), (timestamp_tuple_t{clock_source_t::monotonic, 1234}));
    // The reset puts the default back to 6, so the same packet loses its time again.
    clear_interned_map(state);
    EXPECT_FALSE(packet_timestamp(state, packet));
}

TEST(SequenceState, InterningClassifiesEachSpecificationIntoBothTables) {
    sequence_state_t state(1);
    InternedData data = interned({{1, "fragment", 2}, {2, "fragment", 1}, {3, "binning", 0}, {1, "Vertex", 0},
                                  {4, "Fragment", 0}});
    auto* context = data.add_graphics_contexts();
    context->set_iid(5);
    context->set_pid(321);
    context->set_api(::perfetto::protos::InternedGraphicsContext::OPEN_CL);
    process_interned_render_stage_data(state, data);

    ASSERT_NE(find_interned_entry(state, 2), nullptr);
    // Category 1 with the name "fragment" gives the fragment queue; iid 3 has category 0, and its
    // name "binning" decides.
    EXPECT_EQ(find_interned_entry(state, 2)->kind, static_cast<std::uint32_t>(queue_type_t::fragment));
    EXPECT_EQ(find_interned_entry_2(state, 2)->kind, static_cast<std::uint32_t>(render_stage_kind_t::fragment));
    EXPECT_EQ(find_interned_entry(state, 3)->kind, static_cast<std::uint32_t>(queue_type_t::binning));
    EXPECT_EQ(find_interned_entry_2(state, 3)->kind, static_cast<std::uint32_t>(render_stage_kind_t::binning));
    // iid 1 came twice: the later ("Vertex", other category) wins in both.
    EXPECT_EQ(find_interned_entry(state, 1)->kind, static_cast<std::uint32_t>(queue_type_t::vertex));
    EXPECT_EQ(find_interned_entry(state, 1)->name, "Vertex");
    EXPECT_EQ(find_interned_entry_2(state, 1)->kind, static_cast<std::uint32_t>(render_stage_kind_t::vertex));
    EXPECT_EQ(find_interned_entry_2(state, 1)->name, "Vertex");
    EXPECT_EQ(find_interned_entry(state, 4)->name, "Fragment");
    EXPECT_EQ(find_interned_entry(state, 9), nullptr);
    EXPECT_EQ(find_interned_entry_2(state, 9), nullptr);
    EXPECT_EQ(graphics_context_pid(state, 5), 321);
    // OPEN_CL is 3, the upper end of the range that is stored as it is.
    EXPECT_EQ(graphics_context_api(state, 5), 3);
    EXPECT_EQ(graphics_context_pid(state, 6), 0);
    EXPECT_EQ(graphics_context_api(state, 6), 0);

    // Category 2 outweighs the name for the queue, while the stage still follows the name
    // "fragment". This is why the two tables can disagree on one iid.
    sequence_state_t compute(2);
    process_interned_render_stage_data(compute, interned({{7, "fragment", 2}}));
    EXPECT_EQ(find_interned_entry(compute, 7)->kind, static_cast<std::uint32_t>(queue_type_t::compute));
    EXPECT_EQ(find_interned_entry_2(compute, 7)->kind, static_cast<std::uint32_t>(render_stage_kind_t::fragment));
}

TEST(SequenceState, AnApiOutsideTheKnownOnesIsStoredAsUndefined) {
    // InternedData { graphics_contexts (23) { iid 1, pid 42, api 7 },
    //                graphics_contexts { iid 2, pid 43, api 2 } }
    const std::string wire("\xBA\x01\x06\x08\x01\x10\x2A\x18\x07"
                           "\xBA\x01\x06\x08\x02\x10\x2B\x18\x02",
                           18);
    // Each entry is nine bytes: two for the tag of field 23, one for the length 6 and six for the
    // three fields, hence 18 in all.
    InternedData data;
    ASSERT_TRUE(data.ParseFromString(wire));
    sequence_state_t state(1);
    process_interned_render_stage_data(state, data);
    EXPECT_EQ(graphics_context_pid(state, 1), 42);
    // Only the api falls back to 0; the pid of the same context is kept, as checked above.
    EXPECT_EQ(graphics_context_api(state, 1), 0);
    EXPECT_EQ(graphics_context_api(state, 2), 2);
}

TEST(SequenceStateMap, PacketsNeedingStateWaitForAResetAndSurviveADrop) {
    sequence_state_map_t sequences;
    TracePacket interning = timed_packet(10, 4);
    // Flag 2 alone marks the packet as needing state without resetting it, and a new sequence
    // starts out invalid.
    interning.set_sequence_flags(2);
    *interning.mutable_interned_data() = interned({{1, "fragment", 1}});

    sequence_packet_t step = sequences.begin_packet(interning);
    EXPECT_FALSE(step.used);
    EXPECT_TRUE(step.starts_skipped_run);
    // The state pointer is set for a skipped packet too, and the empty lookup shows that its
    // interned data was not applied.
    EXPECT_EQ(find_interned_entry(*step.state, 1), nullptr);
    step = sequences.begin_packet(interning);
    EXPECT_FALSE(step.used);
    EXPECT_FALSE(step.starts_skipped_run) << "one warning per run";

    // A packet without interned data is used whatever the state.
    step = sequences.begin_packet(timed_packet(11, 4));
    EXPECT_TRUE(step.used);

    TracePacket reset = interning;
    // 3 is both bits: the clear runs first and makes the state valid, so the need for state is met
    // within the same packet.
    reset.set_sequence_flags(3);
    step = sequences.begin_packet(reset);
    EXPECT_TRUE(step.used);
    EXPECT_EQ(step.state->sequence_id, 4U);
    ASSERT_NE(find_interned_entry(*step.state, 1), nullptr);

    // Carries no interned data or defaults, so it is used although it invalidates the state.
    TracePacket dropped = timed_packet(12, 4);
    dropped.set_previous_packet_dropped(true);
    step = sequences.begin_packet(dropped);
    EXPECT_TRUE(step.used);
    EXPECT_FALSE(step.state->valid);
    EXPECT_NE(find_interned_entry(*step.state, 1), nullptr) << "a loss keeps the entries";
    EXPECT_NE(find_interned_entry_2(*step.state, 1), nullptr);
    step = sequences.begin_packet(interning);
    EXPECT_FALSE(step.used);
    // The used packets in between ended the earlier run, so this skip starts a new one.
    EXPECT_TRUE(step.starts_skipped_run);

    TracePacket cleared = timed_packet(13, 4);
    // Resets through the separate field, with no sequence flags set; either form leads to the same
    // clear.
    cleared.set_incremental_state_cleared(true);
    auto* context = cleared.mutable_interned_data()->add_graphics_contexts();
    context->set_iid(8);
    context->set_pid(1);
    step = sequences.begin_packet(cleared);
    EXPECT_TRUE(step.used);
    EXPECT_EQ(find_interned_entry(*step.state, 1), nullptr) << "a reset empties every table";
    EXPECT_EQ(find_interned_entry_2(*step.state, 1), nullptr);
    // The tables are emptied before the packet's own entries go in, so the context it brings
    // survives its own reset.
    EXPECT_EQ(graphics_context_pid(*step.state, 8), 1);
    step.state->graphics_contexts.clear();
    // Every packet above used sequence 4, so one state has served them all.
    EXPECT_EQ(sequences.states().size(), 1U);
}

TEST(SequenceStateMap, DefaultsApplyBeforeTheirOwnPacketsTime) {
    sequence_state_map_t sequences;
    TracePacket packet;
    packet.set_timestamp(50);
    // Without the reset, flag 2 together with the defaults would get the packet skipped, as its
    // sequence is new and still invalid.
    packet.set_incremental_state_cleared(true);
    packet.set_sequence_flags(2);
    packet.mutable_trace_packet_defaults()->set_timestamp_clock_id(5);
    sequence_packet_t step = sequences.begin_packet(packet);
    ASSERT_TRUE(step.used);
    EXPECT_EQ(step.state->sequence_id, 0U) << "no sequence id is sequence 0";
    // The packet names no clock itself. Its time is taken only because its defaults set clock 5
    // before the time is read.
    EXPECT_EQ(step.timestamp, (timestamp_tuple_t{clock_source_t::monotonic, 50}));

    TracePacket other;
    other.set_trusted_packet_sequence_id(1);
    other.set_timestamp(60);
    // Sequence 1 gets a state of its own that starts on boot time, so the time 60 is not taken
    // although sequence 0 now defaults to clock 5.
    step = sequences.begin_packet(other);
    EXPECT_FALSE(step.timestamp) << "defaults belong to their own sequence";
}

}  // namespace
}  // namespace corlith::ds::perfetto
