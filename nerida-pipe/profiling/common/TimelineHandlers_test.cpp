/*
 * Checks both timeline handlers by feeding them fixture packets and comparing the recorded decoder
 * calls and error lines with exact text. Each HandlerPair wires a directory handler to a capture
 * handler, so a test can set the thread-id width through a directory packet or directly with
 * SetThreadIdSize. Calls and error lines accumulate over the packets sent to one pair, which is
 * why cases that need a clean record build a new one. Many fixtures end in a 12-byte entity, whose
 * decoding shows that the message before it advanced the offset correctly.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "nerida-pipe/profiling/common/ProfilingException.h"
#include "nerida-pipe/profiling/common/TimelineCaptureCommandHandler.h"
#include "nerida-pipe/profiling/common/TimelineDirectoryCaptureCommandHandler.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace orvane::pipe {
namespace {

using testing::FixtureData;
using testing::MakePacket;
using testing::RecordingDecoder;
using testing::ScopedRecordingSink;
using Lines = std::vector<std::string>;

/// The handler pair as the analyser builds it (quiet directory handler), over
/// a recording decoder, with the error lines recorded.
struct HandlerPair {
    // The member order matters: capture is built with a reference to decoder, and directory with
    // one to capture. The error sink comes last, so it is the first to be destroyed and the logger
    // gets its former sinks back before the handlers go.
    RecordingDecoder decoder;
    TimelineCaptureCommandHandler capture{1, 1, 7, decoder};
    TimelineDirectoryCaptureCommandHandler directory{1, 0, 6, capture, true};
    ScopedRecordingSink errors;

    // The handlers are called directly, so no lookup by family or packet id takes part in these
    // tests.
    void Directory(const std::string& fixture) { directory(MakePacket(1, 0, FixtureData(fixture))); }
    void Messages(const std::vector<std::uint8_t>& data) { capture(MakePacket(1, 1, data)); }
    void Messages(const std::string& fixture) { Messages(FixtureData(fixture)); }
};

// Builds the whole logged line, severity prefix included, because the tests compare complete
// lines. The offset is the one reached when decoding ended, not the start of the message.
std::string DecodeFailed(std::uint32_t id, std::uint32_t offset) {
    return "Error: Decode of timeline message type [" + std::to_string(id) + "] at offset [" +
           std::to_string(offset) + "] failed";
}

const std::string unsetWidth = "Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set";

// Eight bytes is the shortest directory packet that is read: three header bytes and a u32 count
// use seven of them, and one is left over.
TEST(TimelineDirectoryHandler, EightBytesWithNoDeclarationsStoreTheHeaderAndTheWidth) {
    HandlerPair h;
    EXPECT_EQ(h.capture.GetFamilyId(), 1U);
    EXPECT_EQ(h.capture.GetPacketId(), 1U);
    EXPECT_EQ(h.capture.GetVersion(), 7U);
    EXPECT_EQ(h.directory.GetPacketId(), 0U);
    EXPECT_EQ(h.directory.GetVersion(), 6U);
    ASSERT_EQ(FixtureData("directory-count-zero").size(), 8U);
    h.Directory("directory-count-zero");
    EXPECT_EQ(h.directory.GetStreamHeader().m_StreamVersion, 3U);
    EXPECT_EQ(h.directory.GetStreamHeader().m_PointerBytes, 8U);
    EXPECT_EQ(h.directory.GetStreamHeader().m_ThreadIdBytes, 8U);
    EXPECT_TRUE(h.directory.GetDeclarations().empty());
    EXPECT_EQ(h.capture.GetThreadIdSize(), 8U);
    EXPECT_TRUE(h.errors.Lines().empty());
}

TEST(TimelineDirectoryHandler, SevenBytesChangeNothingAndMessagesStayUndecoded) {
    HandlerPair h;
    ASSERT_EQ(FixtureData("directory-seven-bytes").size(), 7U);
    h.Directory("directory-seven-bytes");
    EXPECT_EQ(h.directory.GetStreamHeader().m_PointerBytes, 0U);
    EXPECT_EQ(h.capture.GetThreadIdSize(), 0U);
    // The ignored directory packet left the width at 0, so the event is refused with the
    // unset-width line before its first byte is read.
    h.Messages("messages-event-width-4");
    EXPECT_TRUE(h.decoder.m_Calls.empty());
    EXPECT_EQ(h.errors.Lines(), Lines{unsetWidth});
}

TEST(TimelineDirectoryHandler, DeclarationsAccumulateAndTheLastHeaderWins) {
    HandlerPair h;
    h.Directory("directory-five");
    EXPECT_EQ(h.capture.GetThreadIdSize(), 4U);
    h.Directory("directory-width-8-one");
    const auto& declarations = h.directory.GetDeclarations();
    // Five declarations from the first packet and one from the second: the list grows, while the
    // header and the width are replaced.
    ASSERT_EQ(declarations.size(), 6U);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(declarations[i].decl_id, i);
    }
    EXPECT_EQ(declarations[0].decl_name, "declareLabel");
    EXPECT_EQ(declarations[0].arg_names, (std::vector<std::string>{"guid", "value"}));
    EXPECT_EQ(declarations[3].arg_types, (std::vector<char>{'I', 'p', 'p', 'p', 'p'}));
    EXPECT_EQ(declarations[5].decl_id, 9U);
    EXPECT_EQ(declarations[5].ui_name, "second kind");
    EXPECT_EQ(h.directory.GetStreamHeader().m_StreamVersion, 2U);
    EXPECT_EQ(h.capture.GetThreadIdSize(), 8U);
}

TEST(TimelineDirectoryHandler, OverrunningStringRaisesKeepsEarlierDeclarationsAndTheOldWidth) {
    HandlerPair h;
    h.Directory("directory-five");
    ASSERT_EQ(h.capture.GetThreadIdSize(), 4U);
    try {
        h.Directory("directory-second-overruns");
        // Reached only when nothing was thrown. An exception of another type is not caught below,
        // and the test fails on it as well.
        FAIL() << "accepted";
    } catch (const ProfilingException& error) {
        // The source line in the message is matched as digits only, so moving code inside
        // SwTrace.cpp does not break the test.
        EXPECT_TRUE(std::regex_match(
            error.what(), std::regex("Error swTraceUINameLength is an invalid size at function "
                                     R"(ReadSwTraceMessage \[nerida-pipe/profiling/common/SwTrace\.cpp:[0-9]+\])")))
            << error.what();
    }
    // Five from the first packet plus the first declaration of the second, which was stored before
    // the next one raised.
    ASSERT_EQ(h.directory.GetDeclarations().size(), 6U);
    EXPECT_EQ(h.directory.GetDeclarations()[5].decl_name, "declareLabel");
    EXPECT_EQ(h.capture.GetThreadIdSize(), 4U);
}

TEST(TimelineCaptureHandler, EveryKindDecodesItsFieldsInOrder) {
    HandlerPair h;
    h.capture.SetThreadIdSize(4);
    // The three packets go through one handler, so the expected list holds their calls in the
    // order of sending.
    h.Messages("messages-label-entity-class");
    h.Messages("messages-relationship");
    h.Messages("messages-entity");
    EXPECT_EQ(h.decoder.m_Calls, (Lines{"label 1 [abc]", "entity 2", "class 3 1", "relationship 7 10 11 12 13",
                                        "entity 1234605616436508552"}));
    EXPECT_TRUE(h.errors.Lines().empty());
}

TEST(TimelineCaptureHandler, EventSizeAndThreadIdFollowTheWidth) {
    struct Case {
        std::uint32_t width;
        std::string fixture;
        // An event is a 4-byte declaration id, an 8-byte timestamp, the thread id and an 8-byte
        // id, thus 20 + width: 24, 28, 23 and 36 bytes for the cases below.
        std::size_t eventBytes;
        std::string call;
    };
    // The id expected for width 4 is 0x89ABCDEF, the low half of the 0x0123456789ABCDEF expected
    // for width 8, so reading with the wrong width would show in the call.
    const std::vector<Case> cases = {
        {4, "messages-event-width-4-entity", 24, "event 5 1000 2309737967"},
        {8, "messages-event-width-8-entity", 28, "event 5 1000 81985529216486895"},
        // Other widths: the bytes are skipped, the thread id is 0.
        {3, "messages-event-width-3-entity", 23, "event 5 1000 0"},
        {16, "messages-event-width-16-entity", 36, "event 5 1000 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        HandlerPair h;
        h.capture.SetThreadIdSize(c.width);
        const auto data = FixtureData(c.fixture);
        // The 12 bytes are the entity after the event, a 4-byte declaration id and an 8-byte id.
        ASSERT_EQ(data.size(), c.eventBytes + 12);
        h.Messages(data);
        EXPECT_EQ(h.decoder.m_Calls, (Lines{c.call, "entity 99"}));
        EXPECT_TRUE(h.errors.Lines().empty());
    }
}

// SetThreadIdSize is not called here; the width can come only from the directory packet.
TEST(TimelineCaptureHandler, WidthFromTheDirectoryPacketReachesEventDecoding) {
    HandlerPair h;
    h.Directory("directory-count-zero");  // width 8
    h.Messages("messages-event-width-8");
    EXPECT_EQ(h.decoder.m_Calls, Lines{"event 5 1000 81985529216486895"});
}

TEST(TimelineCaptureHandler, LabelNameLengthCountsTheTerminator) {
    struct Case {
        std::string fixture;
        std::size_t labelBytes;
        std::string call;
    };
    // A label takes 16 bytes before its name, and the name is padded to words: length 1 adds 4 and
    // makes 20, length 5 adds 8 and makes 24. The second expected string is given its size of 14
    // because its zero byte would otherwise end it.
    const std::vector<Case> cases = {
        {"messages-label-length-1-entity", 20, "label 8 []"},
        {"messages-label-length-5-entity", 24, std::string("label 8 [ab\0d]", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        HandlerPair h;
        h.capture.SetThreadIdSize(4);
        const auto data = FixtureData(c.fixture);
        ASSERT_EQ(data.size(), c.labelBytes + 12);
        h.Messages(data);
        EXPECT_EQ(h.decoder.m_Calls, (Lines{c.call, "entity 99"}));
    }
}

TEST(TimelineCaptureHandler, FailedStatusEndsThePacketWithOneLine) {
    HandlerPair h;
    h.capture.SetThreadIdSize(4);
    // Calls are counted from 0, so the first event fails and the two after it are not decoded.
    h.decoder.m_FailedCall = 0;
    h.Messages("messages-three-events");
    EXPECT_EQ(h.decoder.m_Calls, Lines{"event 1 10 1"});
    EXPECT_EQ(h.errors.Lines(), Lines{DecodeFailed(4, 24)});

    // Failing the second message names the offset past it.
    HandlerPair second;
    second.capture.SetThreadIdSize(4);
    second.decoder.m_FailedCall = 1;
    second.Messages("messages-label-entity-class");
    EXPECT_EQ(second.decoder.m_Calls, (Lines{"label 1 [abc]", "entity 2"}));
    // The label takes 16 + 4 bytes, as "abc" and its terminator fill one word, and the entity 12,
    // which puts the offset at 32. The event class behind them is not reached.
    EXPECT_EQ(second.errors.Lines(), Lines{DecodeFailed(1, 32)});
}

TEST(TimelineCaptureHandler, AnyStatusButFailedContinues) {
    HandlerPair h;
    h.capture.SetThreadIdSize(4);
    // A cast value stands in for a status that is not Failed. DecodeMessage compares with Failed
    // alone, so all three events are still decoded.
    h.decoder.m_Status = static_cast<ITimelineDecoder::DecodeStatus>(2);
    h.Messages("messages-three-events");
    EXPECT_EQ(h.decoder.m_Calls.size(), 3U);
    EXPECT_TRUE(h.errors.Lines().empty());
}

TEST(TimelineCaptureHandler, UnsetWidthAndShortPackets) {
    HandlerPair h;
    h.Messages("messages-seven-bytes");
    // The width is tested before the length, so seven bytes log the line here, while the same
    // packet below, with a width set, is dropped silently.
    EXPECT_EQ(h.errors.Lines(), Lines{unsetWidth});
    h.Messages("messages-entity");
    EXPECT_EQ(h.errors.Lines(), (Lines{unsetWidth, unsetWidth}));
    EXPECT_TRUE(h.decoder.m_Calls.empty());

    HandlerPair set;
    set.capture.SetThreadIdSize(4);
    ASSERT_EQ(FixtureData("messages-seven-bytes").size(), 7U);
    set.Messages("messages-seven-bytes");
    EXPECT_TRUE(set.decoder.m_Calls.empty());
    EXPECT_TRUE(set.errors.Lines().empty());
}

TEST(TimelineCaptureHandler, UndecodableMessagesEndThePacketWithoutACall) {
    struct Case {
        std::string fixture;
        std::string line;
    };
    // A label is rejected at 16, after its declaration id, its id and its length (4 + 8 + 4),
    // because the name does not move the offset when it is refused. An unknown kind stops at 4,
    // right after its declaration id.
    const std::vector<Case> cases = {
        {"messages-label-length-0-entity", DecodeFailed(0, 16)},
        {"messages-declaration-5", DecodeFailed(5, 4)},
        {"messages-declaration-255", DecodeFailed(255, 4)},
        {"messages-label-name-past", DecodeFailed(0, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        HandlerPair h;
        h.capture.SetThreadIdSize(4);
        h.Messages(c.fixture);
        EXPECT_TRUE(h.decoder.m_Calls.empty());
        EXPECT_EQ(h.errors.Lines(), Lines{c.line});
    }
}

TEST(TimelineCaptureHandler, EveryMessageCutAtEveryByteReadsNothingPastTheData) {
    // Each packet buffer is exactly as long as its cut, so AddressSanitizer
    // reports any read beyond it.
    struct Case {
        std::string fixture;
        std::uint32_t id;
        std::uint32_t width;
    };
    const std::vector<Case> cases = {
        {"messages-label-abc", 0, 4},     {"messages-entity", 1, 4},        {"messages-event-class", 2, 4},
        {"messages-relationship", 3, 4},  {"messages-event-width-4", 4, 4}, {"messages-event-width-8", 4, 8},
        {"messages-event-width-16-entity", 4, 16},
    };
    const std::regex line(R"(Error: Decode of timeline message type \[([0-9]+)\] at offset \[([0-9]+)\] failed)");
    const auto entity = FixtureData("messages-entity");
    for (const Case& c : cases) {
        const auto whole = FixtureData(c.fixture);
        // Starts at 1 and stops before the full size, so each packet lacks at least one byte of
        // its fixture.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            SCOPED_TRACE(c.fixture + " cut at " + std::to_string(cut));
            const std::vector<std::uint8_t> alone(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            HandlerPair h;
            h.capture.SetThreadIdSize(c.width);
            h.Messages(alone);
            // In the last case the 36-byte event is whole from cut 36 on and
            // the entity after it is what is cut.
            const bool eventWhole = c.fixture == "messages-event-width-16-entity" && cut >= 36;
            if (eventWhole) {
                EXPECT_EQ(h.decoder.m_Calls, Lines{"event 5 1000 0"});
            } else {
                EXPECT_TRUE(h.decoder.m_Calls.empty());
            }
            // Two cuts leave no error line: packets under 8 bytes are ignored, and a cut at 36
            // falls exactly between the event and the entity, so the loop ends normally.
            if (cut < 8 || (cut == 36 && eventWhole)) {
                EXPECT_TRUE(h.errors.Lines().empty());
                continue;
            }
            ASSERT_EQ(h.errors.Lines().size(), 1U);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(h.errors.Lines()[0], m, line)) << h.errors.Lines()[0];
            // Once the event is whole, the message that fails is the entity, whose declaration id
            // is 1.
            EXPECT_EQ(std::stoul(m[1]), eventWhole ? 1U : c.id);
            // The reported offset may not pass the end of the data, and it is at least 4 because a
            // whole declaration id was read first.
            EXPECT_LE(std::stoul(m[2]), cut);
            EXPECT_GE(std::stoul(m[2]), 4U);

            // The same cut after a whole entity: the entity is decoded, then
            // the one line; a cut inside the second declaration id names it
            // with the bytes that are there.
            std::vector<std::uint8_t> after = entity;
            after.insert(after.end(), alone.begin(), alone.end());
            HandlerPair h2;
            h2.capture.SetThreadIdSize(c.width);
            h2.Messages(after);
            ASSERT_FALSE(h2.decoder.m_Calls.empty());
            // Only the first call is compared, since the width-16 fixture can add its whole event
            // after the entity.
            EXPECT_EQ(h2.decoder.m_Calls[0], "entity 1234605616436508552");
            EXPECT_EQ(h2.errors.Lines().size(), 1U);
        }
    }
}

TEST(TimelineCaptureHandler, DeclarationIdCutByTheEndIsNamedFromItsBytes) {
    HandlerPair h;
    h.capture.SetThreadIdSize(4);
    auto data = FixtureData("messages-entity");
    // Two bytes of a declaration id, lowest first, which the handler joins to 0x0104, or 260.
    data.push_back(0x04);
    data.push_back(0x01);
    h.Messages(data);
    EXPECT_EQ(h.decoder.m_Calls.size(), 1U);
    // The entity ends at 12 and the cut id does not advance the offset, so the line names 12.
    EXPECT_EQ(h.errors.Lines(), Lines{DecodeFailed(0x0104, 12)});
}

}  // namespace
}  // namespace orvane::pipe
