/*
 * Feeds fixture blocks to the timeline stream parser and checks the resulting versions, decoder
 * calls and error texts word for word. The first block of a stream goes to
 * parse_timeline_stream_metadata, whose versions build the handlers; later blocks go through
 * parse_timeline_packet and then dispatch_timeline_packet. A directory packet has to come before
 * message packets, because it sets the thread id size that the capture handler needs. The handler
 * tests follow that whole path, while the metadata and packet tests call one parse function
 * directly.
 */
#include "data-source/nerida/timeline_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "nerida-pipe/profiling/common/ProfilingException.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace corlith::ds::nerida {
namespace {

using orvane::pipe::testing::Fixture;
using orvane::pipe::testing::RecordingDecoder;
using orvane::pipe::testing::ScopedRecordingSink;
using Lines = std::vector<std::string>;

// Tail of the codec error texts; the failed check's own message goes in front, as in "packet too
// short: Invalid Neridex timeline data was received".
const std::string category = ": Invalid Neridex timeline data was received";

/// The text of the codec error raised by `action`, after checking its code.
template <typename Action>
std::string codec_error_of(Action action) {
    // Only codec errors are caught here; an exception of another type passes through to the
    // calling test and fails it.
    try {
        action();
    } catch (const codec_exception_t& error) {
        // EXPECT rather than ASSERT, because the fatal form does a plain return, which does not
        // compile in a function returning a string.
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_neridex_timeline_data);
        return error.what();
    }
    // Matches none of the expected messages, so a block that is wrongly accepted fails the
    // caller's comparison.
    return "(nothing raised)";
}

std::string metadata_error(const std::string& fixture) {
    const auto block = Fixture(fixture);
    return codec_error_of([&] { (void)parse_timeline_stream_metadata(block.data(), block.size()); });
}

TEST(nerida_timeline_metadata, refused_records_name_the_first_failed_check) {
    struct case_t {
        std::string fixture;
        std::size_t size;  // 0: not checked
        std::string message;
    };
    // The 43-byte and 44-byte blocks lie on either side of the length limit: the first is refused
    // as too short, the second gets as far as the type field.
    const std::vector<case_t> cases = {
        {"metadata-43-bad-header", 43, "stream metadata too short"},
        {"metadata-44-header-1", 44, "invalid stream metadata type field"},
        {"metadata-swapped-magic", 0, "cross-endian not supported"},
        {"metadata-bad-magic", 0, "invalid stream metadata magic field"},
        {"metadata-size-short", 0, "invalid stream metadata size field"},
        {"metadata-size-long", 0, "invalid stream metadata size field"},
        {"metadata-offset-past", 0, "invalid stream metadata version table offset"},
        {"metadata-count-past", 0, "invalid stream metadata version table count"},
        {"metadata-count-zero", 0, "missing stream metadata timeline version"},
        {"metadata-only-directory", 0, "missing stream metadata timeline version"},
        {"metadata-only-message", 0, "missing stream metadata timeline version"},
        {"metadata-offset-last-word", 48, "missing stream metadata timeline version"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.fixture);
        if (c.size != 0) {
            // Pins the fixture's length, since a block of another size could raise the same
            // message without testing the boundary.
            EXPECT_EQ(Fixture(c.fixture).size(), c.size);
        }
        EXPECT_EQ(metadata_error(c.fixture), c.message + category);
    }
}

TEST(nerida_timeline_metadata, accepted_records_give_the_last_listed_versions) {
    struct case_t {
        std::string fixture;
        std::uint32_t directory;
        std::uint32_t message;
    };
    const std::vector<case_t> cases = {
        {"metadata-good", 1, 2},
        {"metadata-reversed-unrelated", 6, 7},
        {"metadata-repeated", 11, 2},
        {"metadata-later-table", 1, 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto block = Fixture(c.fixture);
        const timeline_stream_metadata_t metadata = parse_timeline_stream_metadata(block.data(), block.size());
        // The two versions differ in each case, so a parser that swapped them would fail.
        EXPECT_EQ(metadata.directory_version, c.directory);
        EXPECT_EQ(metadata.message_version, c.message);
        EXPECT_EQ(metadata.byte_order, byte_order_t::host);
    }
}

TEST(nerida_timeline_metadata, every_cut_of_a_good_record_is_refused) {
    const auto block = Fixture("metadata-good");
    // Starts with an empty block and stops one byte short of the full record, which is the one
    // length that must be accepted.
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
        // The copy ends exactly at the cut. Passing a smaller size over the full block would leave
        // the missing bytes readable and could hide a read past the end.
        const std::vector<std::uint8_t> part(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW((void)parse_timeline_stream_metadata(part.data(), part.size()), codec_exception_t) << cut;
    }
}

TEST(nerida_timeline_packet, refused_blocks) {
    struct case_t {
        std::string fixture;
        std::string message;
    };
    for (const case_t& c : {case_t{"packet-seven-bytes", "packet too short"},
                            case_t{"packet-length-one-below", "invalid packet size field"}}) {
        SCOPED_TRACE(c.fixture);
        const auto block = Fixture(c.fixture);
        EXPECT_EQ(codec_error_of([&] { (void)parse_timeline_packet(block.data(), block.size()); }),
                  c.message + category);
    }
    // A null block of size 0 must be refused on its length, before a byte of it is read.
    EXPECT_EQ(codec_error_of([] { (void)parse_timeline_packet(nullptr, 0); }), "packet too short" + category);
}

// Here the refusal comes from the PipePacket record and not from a codec check, so the exception
// type differs and codec_error_of cannot be used.
TEST(nerida_timeline_packet, empty_packet_is_refused_by_the_packet_record) {
    const auto block = Fixture("packet-length-zero");
    // The payload starts at byte 8, so a block of this size is a header and a length with nothing
    // behind them.
    ASSERT_EQ(block.size(), 8U);
    try {
        (void)parse_timeline_packet(block.data(), block.size());
        // Without this, a packet that was accepted would let the test pass with nothing checked.
        FAIL() << "accepted";
    } catch (const orvane::pipe::InvalidArgumentException& error) {
        EXPECT_STREQ(error.what(), "Data should be null when length is zero");
    }
}

TEST(nerida_timeline_packet, packet_record_copies_the_block) {
    auto block = Fixture("messages-entity");
    const orvane::pipe::PipePacket packet = parse_timeline_packet(block.data(), block.size());
    // Bits 26 and 16 are the ones set in this header; they read back as family 1 and packet id 1.
    EXPECT_EQ(packet.GetHeader(), 0x04010000U);
    EXPECT_EQ(packet.GetPacketFamily(), 1U);
    EXPECT_EQ(packet.GetPacketId(), 1U);
    ASSERT_EQ(packet.GetLength(), 12U);
    // Flips the first payload byte in the source block. The packet must still show the old value,
    // 1, which proves that it holds its own copy.
    block[8] ^= 0xFF;
    EXPECT_EQ(packet.GetData()[0], 1U);
    EXPECT_NE(packet.GetData(), block.data() + 8);
}

/// A stream's handlers over a recording decoder, fed whole blocks.
struct stream_t {
    // Declared before the handlers, so it is destroyed after them; they go on calling it for as
    // long as packets are dispatched.
    RecordingDecoder decoder;
    ScopedRecordingSink errors;
    timeline_handlers_t handlers;

    // This fixture gives directory version 6 and message version 7, two distinct values that show
    // which handler received which.
    stream_t() {
        const auto block = Fixture("metadata-reversed-unrelated");
        handlers = construct_timeline_handlers(decoder, parse_timeline_stream_metadata(block.data(), block.size()));
    }

    void feed(const std::string& fixture) {
        const auto block = Fixture(fixture);
        const orvane::pipe::PipePacket packet = parse_timeline_packet(block.data(), block.size());
        dispatch_timeline_packet(handlers, packet);
    }
};

TEST(nerida_timeline_handlers, built_for_the_stream_with_its_versions) {
    stream_t s;
    const auto& capture = *s.handlers.capture_handler;
    const auto& directory = *s.handlers.directory_handler;
    EXPECT_EQ(capture.GetFamilyId(), 1U);
    EXPECT_EQ(capture.GetPacketId(), 1U);
    EXPECT_EQ(capture.GetVersion(), 7U);
    // Stays 0 until a directory packet has been dispatched.
    EXPECT_EQ(capture.GetThreadIdSize(), 0U);
    EXPECT_EQ(directory.GetFamilyId(), 1U);
    EXPECT_EQ(directory.GetPacketId(), 0U);
    EXPECT_EQ(directory.GetVersion(), 6U);
    // The record moves without breaking the directory handler's link.
    timeline_handlers_t moved = std::move(s.handlers);
    // Moves the handlers out and back again. The directory packet fed next must still reach the
    // same capture handler, raising its thread id size from 0 to 4.
    s.handlers = std::move(moved);
    s.feed("directory-five");
    EXPECT_EQ(s.handlers.capture_handler->GetThreadIdSize(), 4U);
}

TEST(nerida_timeline_handlers, directory_then_messages_are_dispatched_quietly) {
    stream_t s;
    ::testing::internal::CaptureStdout();
    s.feed("directory-five");
    s.feed("messages-label-entity-class");
    // A second directory changes the thread id width in mid-stream, and the messages after it must
    // be read with the new width.
    s.feed("directory-width-8-one");
    s.feed("messages-event-width-8");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The last number is 0x0123456789ABCDEF, which does not fit in four bytes, so it shows the
    // wider read. The parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(s.decoder.m_Calls,
              (Lines{"label 1 [abc]", "entity 2", "class 3 1", "event 5 1000 81985529216486895"}));
    // Counts the declarations of both directories, five and then one: the second adds to the first
    // and does not replace it.
    EXPECT_EQ(s.handlers.directory_handler->GetDeclarations().size(), 6U);
    EXPECT_TRUE(s.errors.Lines().empty());
}

// The packet is lost but nothing is raised, and the stream stays usable: the same block is decoded
// once a directory has arrived.
TEST(nerida_timeline_handlers, message_packet_before_any_directory_is_dropped_with_a_line) {
    stream_t s;
    s.feed("messages-entity");
    EXPECT_TRUE(s.decoder.m_Calls.empty());
    EXPECT_EQ(s.errors.Lines(), Lines{"Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set"});
    s.feed("directory-five");
    s.feed("messages-entity");
    // The id is 0x1122334455667788, so all eight of its bytes were read although the thread id
    // size is 4.
    EXPECT_EQ(s.decoder.m_Calls, Lines{"entity 1234605616436508552"});
}

TEST(nerida_timeline_handlers, packets_of_other_kinds_are_refused) {
    for (const std::string fixture : {"packet-family-1-id-2", "packet-family-0"}) {
        SCOPED_TRACE(fixture);
        // A fresh stream per fixture, so that calls or state from one case cannot affect the next.
        stream_t s;
        EXPECT_EQ(codec_error_of([&] { s.feed(fixture); }), "invalid packet type" + category);
        EXPECT_TRUE(s.decoder.m_Calls.empty());
    }
}

TEST(nerida_timeline_handlers, whole_stream_of_the_generator) {
    RecordingDecoder decoder;
    const ScopedRecordingSink errors;
    const auto first = Fixture("stream-0");
    timeline_handlers_t handlers =
        construct_timeline_handlers(decoder, parse_timeline_stream_metadata(first.data(), first.size()));
    // Block 0 was the metadata; blocks 1 to 3 are packets and must be dispatched in this order.
    for (int i = 1; i <= 3; ++i) {
        const auto block = Fixture("stream-" + std::to_string(i));
        dispatch_timeline_packet(handlers, parse_timeline_packet(block.data(), block.size()));
    }
    // Read together, entity 7 gets label 100 (network) under label 101 (type), and event 400 of
    // class 300 is then linked to it.
    EXPECT_EQ(decoder.m_Calls, (Lines{"label 100 [network]", "label 101 [type]", "entity 7",
                                      "relationship 3 200 7 100 101", "class 300 102", "event 400 1000 73588229205",
                                      "relationship 1 201 7 400 300"}));
    EXPECT_TRUE(errors.Lines().empty());
}

}  // namespace
}  // namespace corlith::ds::nerida
