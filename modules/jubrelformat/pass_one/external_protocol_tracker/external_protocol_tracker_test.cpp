/*
 * Tests the tracker with hand-built frames: frame_builder_t lays out the payload, feed gives it
 * the next address in data file 0 and passes it to the tracker, and pieces reads back what the
 * frame index recorded. The fixture's tracker keeps its state from frame to frame, so within a
 * test the order of the feed calls decides the ordinals, sequence numbers and offsets expected.
 * identify_external_protocol is also tested on its own.
 */
#include "jubrelformat/pass_one/external_protocol_tracker/external_protocol_tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"

namespace corlith::jubrelformat::pass_one {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using state::frame_address;
using state::sub_frame_address;

constexpr std::uint8_t external_kind = 10;

// Builds the payload of one external frame: the kind byte, the descriptors
// (packed ints) and the raw bytes.
struct frame_builder_t {
    // The kind byte sits at index 0, which is why feed starts the tracker at position 1.
    bytes_t payload{external_kind};

    frame_builder_t& fd(std::int32_t value) {
        append_packed_int(payload, value);
        return *this;
    }
    frame_builder_t& text(std::string_view value) {
        payload.insert(payload.end(), value.begin(), value.end());
        return *this;
    }
    frame_builder_t& bytes(std::size_t count, std::uint8_t value = 0xEE) {
        payload.insert(payload.end(), count, value);
        return *this;
    }
};

class ExternalProtocolTrackerTest : public ::testing::Test {
protected:
    state::frame_index_t index_;
    external_protocol_tracker tracker_{index_, vm_uid_t{0}};
    // Frames start at 4 and lie 4 bytes apart, so a piece recorded without its frame's own offset
    // would not match.
    std::uint64_t next_offset_ = 4;

    // Feeds the frame as the next frame of data file 0; returns its address.
    frame_address feed(const frame_builder_t& frame) {
        const frame_address address{0, next_offset_, frame.payload.size()};
        next_offset_ += frame.payload.size() + 4;
        EXPECT_EQ(tracker_.track_external_frame(address, frame.payload, 1), frame.payload.size());
        return address;
    }

    // A stream without pieces gives an empty vector, so a test can compare without looking the
    // stream up first.
    [[nodiscard]] std::vector<sub_frame_address> pieces(const properties& stream) const {
        const auto found = index_.external_stream_pieces.find(stream);
        return found == index_.external_stream_pieces.end() ? std::vector<sub_frame_address>{} : found->second;
    }
};

// `ordinal` counts from 0 within a protocol and `sequence` from 1 over all connections, both in
// the order in which the lines were completed.
properties connection(external_protocol_t protocol, std::uint64_t ordinal, std::int32_t fd, std::int32_t sequence) {
    return {protocol, {vm_uid_t{0}, ordinal, fd, sequence, false}};
}

TEST(IdentifyExternalProtocol, MatchesWholeLinesExactly) {
    const auto id = [](std::string_view line) {
        return identify_external_protocol(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    };
    EXPECT_EQ(id("VANTOR_GRAPHICS 1"), external_protocol_t::vantor_graphics_1);
    EXPECT_EQ(id("ANNOTATE 1"), external_protocol_t::annotate_1);
    EXPECT_EQ(id("ANNOTATE 5"), external_protocol_t::annotate_5);
    EXPECT_EQ(id("NERIDA_V1"), external_protocol_t::nerida_v1);
    EXPECT_EQ(id("FTRACE 1"), external_protocol_t::ftrace_1);
    EXPECT_EQ(id("FTRACE 2"), external_protocol_t::ftrace_2);
    EXPECT_EQ(id("PERFETTO"), external_protocol_t::perfetto);
    EXPECT_EQ(id("VANTOR_GPU_TIMELINE"), external_protocol_t::vantor_gpu_timeline);
    // Wrong case, an unknown number, a carriage return, a space on either side and an empty line
    // must each miss.
    for (const std::string_view other : {"perfetto", "ANNOTATE 6", "PERFETTO\r", " PERFETTO", "", "FTRACE 2 "}) {
        EXPECT_EQ(id(other), external_protocol_t::unrecognised) << other;
    }
}

TEST_F(ExternalProtocolTrackerTest, IdentifiesAndRecordsTheDataAfterTheLine) {
    const frame_address address = feed(frame_builder_t{}.fd(7).text("PERFETTO\n").bytes(100));
    const properties expected = connection(external_protocol_t::perfetto, 0, 7, 1);
    ASSERT_EQ(tracker_.open_channels().count(7), 1U);
    EXPECT_EQ(tracker_.open_channels().at(7), expected);
    // Kind byte, one byte of fd, nine of the line.
    EXPECT_EQ(pieces(expected), (std::vector<sub_frame_address>{{0, address.offset + 11, 100}}));
    EXPECT_TRUE(tracker_.pending_lines().empty());

    const frame_address more = feed(frame_builder_t{}.fd(7).bytes(30));
    // An open channel has no line to skip, so the data starts at 2, after the kind byte and the
    // descriptor.
    EXPECT_EQ(pieces(expected).back(), (sub_frame_address{0, more.offset + 2, 30}));
    // Nothing after the descriptor records nothing.
    feed(frame_builder_t{}.fd(7));
    EXPECT_EQ(pieces(expected).size(), 2U);
}

TEST_F(ExternalProtocolTrackerTest, LineSpreadOverTwoFrames) {
    feed(frame_builder_t{}.fd(5).text("ANNO"));
    EXPECT_TRUE(tracker_.open_channels().empty());
    EXPECT_EQ(tracker_.pending_lines().at(5), (bytes_t{'A', 'N', 'N', 'O'}));
    const frame_address second = feed(frame_builder_t{}.fd(5).text("TATE 5\n").bytes(3));
    const properties expected = connection(external_protocol_t::annotate_5, 0, 5, 1);
    EXPECT_EQ(tracker_.open_channels().at(5), expected);
    // The data starts at 9, after the kind byte, the descriptor and the 7 bytes that end the line.
    // The first frame held nothing but line bytes and gives no piece.
    EXPECT_EQ(pieces(expected), (std::vector<sub_frame_address>{{0, second.offset + 9, 3}}));
    EXPECT_TRUE(tracker_.pending_lines().empty());
}

TEST_F(ExternalProtocolTrackerTest, UnrecognisedLinesStillRecordTheirData) {
    feed(frame_builder_t{}.fd(3).text("perfetto\n").bytes(10));
    feed(frame_builder_t{}.fd(4).text("ANNOTATE 6\n").bytes(20));
    // Unrecognised connections share one count, hence the ordinals 0 and 1, but they remain
    // separate streams.
    const properties first = connection(external_protocol_t::unrecognised, 0, 3, 1);
    const properties second = connection(external_protocol_t::unrecognised, 1, 4, 2);
    EXPECT_EQ(tracker_.open_channels().at(3), first);
    EXPECT_EQ(tracker_.open_channels().at(4), second);
    EXPECT_EQ(pieces(first).at(0).length, 10U);
    EXPECT_EQ(pieces(second).at(0).length, 20U);
}

TEST_F(ExternalProtocolTrackerTest, CloseNotices) {
    feed(frame_builder_t{}.fd(7).text("FTRACE 2\n"));
    feed(frame_builder_t{}.fd(9).text("ANNOTATE 1\n"));
    // This line stays unfinished, so the later close notice for 11 finds a pending line and no
    // open channel.
    feed(frame_builder_t{}.fd(11).text("PERF"));
    feed(frame_builder_t{}.fd(-1).fd(7));
    EXPECT_EQ(tracker_.open_channels().count(7), 0U);
    EXPECT_EQ(tracker_.open_channels().count(9), 1U);

    feed(frame_builder_t{}.fd(12).text("PERFETTO\n"));
    // Two notices stand before the data of descriptor 12. The kind byte and the five one-byte
    // values -1, 9, -1, 11 and 12 put the data at 6.
    const frame_address data = feed(frame_builder_t{}.fd(-1).fd(9).fd(-1).fd(11).fd(12).bytes(5));
    EXPECT_EQ(tracker_.open_channels().size(), 1U);
    EXPECT_TRUE(tracker_.pending_lines().empty());
    // Descriptors 7 and 9 took the sequence numbers 1 and 2. Descriptor 11 took none because its
    // line never ended, so 12 gets 3.
    const properties twelve = connection(external_protocol_t::perfetto, 0, 12, 3);
    EXPECT_EQ(pieces(twelve), (std::vector<sub_frame_address>{{0, data.offset + 6, 5}}));

    // A reopened descriptor is a new connection with the next ordinal.
    feed(frame_builder_t{}.fd(7).text("FTRACE 2\n").bytes(8));
    // The ordinal is 1 because the closed connection was the first of this protocol, and the
    // sequence goes on to 4.
    const properties reopened = connection(external_protocol_t::ftrace_2, 1, 7, 4);
    EXPECT_EQ(tracker_.open_channels().at(7), reopened);
    EXPECT_EQ(pieces(reopened).size(), 1U);
    // The first connection on descriptor 7 had no data, and the new bytes must not be filed under
    // it.
    EXPECT_TRUE(pieces(connection(external_protocol_t::ftrace_2, 0, 7, 1)).empty());
}

TEST_F(ExternalProtocolTrackerTest, FrameEndingWithTheLineFeedRecordsNothing) {
    feed(frame_builder_t{}.fd(7).text("PERFETTO\n"));
    EXPECT_EQ(tracker_.open_channels().count(7), 1U);
    EXPECT_TRUE(index_.external_stream_pieces.empty());
    // An empty body and a descriptor without bytes change nothing.
    feed(frame_builder_t{});
    feed(frame_builder_t{}.fd(8));
    EXPECT_EQ(tracker_.open_channels().size(), 1U);
    EXPECT_TRUE(index_.external_stream_pieces.empty());
}

TEST_F(ExternalProtocolTrackerTest, CutOffDescriptorFails) {
    // 0x80 announces a further byte that is not there. 0x7F is a complete -1, a close notice,
    // after which the closed descriptor is absent or itself cut off.
    for (const bytes_t& payload : {bytes_t{external_kind, 0x80}, bytes_t{external_kind, 0x7F}, bytes_t{external_kind, 0x7F, 0x80}}) {
        try {
            (void)tracker_.track_external_frame({0, 4, payload.size()}, payload, 1);
            ADD_FAILURE() << "no exception";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.code().value(), 2);
            // The message has to begin with the name of the field that could not be read.
            EXPECT_EQ(std::string(e.what()).find("external.fd"), 0U);
        }
    }
}

TEST_F(ExternalProtocolTrackerTest, LongLinesWithoutLineFeedAreUnrecognised) {
    feed(frame_builder_t{}.fd(7).bytes(200, 'x'));
    // 200 bytes are below the limit of 256, so they wait for the next frame.
    EXPECT_EQ(tracker_.pending_lines().at(7).size(), 200U);
    const frame_address second = feed(frame_builder_t{}.fd(7).bytes(100, 'x'));
    const properties expected = connection(external_protocol_t::unrecognised, 0, 7, 1);
    EXPECT_EQ(tracker_.open_channels().at(7), expected);
    EXPECT_TRUE(tracker_.pending_lines().empty());
    // 56 bytes completed the 256; the other 44 are data.
    EXPECT_EQ(pieces(expected), (std::vector<sub_frame_address>{{0, second.offset + 2 + 56, 44}}));

    // A single frame of exactly 256 bytes without a line feed.
    feed(frame_builder_t{}.fd(8).bytes(256, 'y'));
    EXPECT_EQ(tracker_.open_channels().at(8).protocol_type, external_protocol_t::unrecognised);
    EXPECT_TRUE(tracker_.pending_lines().empty());
    // The frame's last byte reaches the limit, so the channel opens with no data left to record.
    EXPECT_TRUE(pieces(tracker_.open_channels().at(8)).empty());

    // A line feed at byte 255 still identifies.
    feed(frame_builder_t{}.fd(9).bytes(255, 'z').text("\n").bytes(1));
    // The line feed is the 256th byte, just inside the limit. The 255 bytes before it match no
    // known name, and the single byte after it is data.
    EXPECT_EQ(tracker_.open_channels().at(9).protocol_type, external_protocol_t::unrecognised);
    EXPECT_EQ(pieces(tracker_.open_channels().at(9)).at(0).length, 1U);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
