#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nerida-pipe/profiling/common/Logging.h"
#include "nerida-pipe/profiling/common/PipePacket.h"
#include "nerida-pipe/profiling/common/ProfilingException.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"

namespace orvane::pipe {
namespace {

using testing::RecordingSink;
using testing::ScopedRecordingSink;

TEST(PipeLogging, SeverityNames) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "Trace"}, {1, "Debug"}, {2, "Info"}, {3, "Warning"}, {4, "Error"}, {5, "Fatal"}, {6, "Log"},
        {0xFFFFFFFF, "Log"}};
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(SeverityName(static_cast<PipeSeverity>(value)), name) << value;
    }
}

TEST(PipeLogging, NewLoggerWritesToStandardOutputWithItsPrefix) {
    PipeLogger logger(PipeSeverity::Warning);
    ASSERT_EQ(logger.GetSinks().size(), 1U);
    EXPECT_NE(dynamic_cast<StandardOutputSink*>(logger.GetSinks()[0].get()), nullptr);
    EXPECT_TRUE(logger.IsEnabled());
    ::testing::internal::CaptureStdout();
    PipeLogRecord(logger) << "count " << 42U << " of " << std::uint64_t{18446744073709551615ULL};
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: count 42 of 18446744073709551615\n");
}

TEST(PipeLogging, DisabledLoggerWritesNothingNotEvenThePrefix) {
    PipeLogger logger(PipeSeverity::Error);
    auto sink = std::make_shared<RecordingSink>();
    logger.ReplaceSinks({sink});
    logger.Enable(false);
    PipeLogRecord(logger) << "hidden " << 7U;
    EXPECT_TRUE(sink->m_Lines.empty());
    logger.Enable(true);
    PipeLogRecord(logger) << "shown";
    EXPECT_EQ(sink->m_Lines, std::vector<std::string>{"Error: shown"});
}

TEST(PipeLogging, EmptySinkEntryIsSkippedAndTheOthersStillReached) {
    PipeLogger logger(PipeSeverity::Info);
    auto first = std::make_shared<RecordingSink>();
    auto last = std::make_shared<RecordingSink>();
    logger.ReplaceSinks({first, nullptr, last});
    PipeLogRecord(logger) << "line";
    EXPECT_EQ(first->m_Lines, std::vector<std::string>{"Info: line"});
    EXPECT_EQ(last->m_Lines, std::vector<std::string>{"Info: line"});
}

TEST(PipeLogging, ProcessLoggerIsOnePerSeverityAndMadeOnce) {
    std::vector<PipeLogger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &GetPipeLogger(PipeSeverity::Debug); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (PipeLogger* logger : seen) {
        EXPECT_EQ(logger, seen[0]);
    }
    EXPECT_NE(&GetPipeLogger(PipeSeverity::Error), seen[0]);
    EXPECT_EQ(GetPipeLogger(PipeSeverity::Error).GetSeverity(), PipeSeverity::Error);
    EXPECT_THROW((void)GetPipeLogger(static_cast<PipeSeverity>(6)), InvalidArgumentException);
}

TEST(PipeLogging, ErrorMacroGoesThroughTheProcessErrorLogger) {
    const ScopedRecordingSink recorded;
    PIPE_LOG(Error) << "TimelineCaptureCommandHandler: m_ThreadIdSize has not been set";
    EXPECT_EQ(recorded.Lines(),
              std::vector<std::string>{"Error: TimelineCaptureCommandHandler: m_ThreadIdSize has not been set"});
}

TEST(PipeExceptions, MessageWithAndWithoutLocation) {
    EXPECT_STREQ(ProfilingException("plain message").what(), "plain message");
    const PipeLocation where("ReadThing", LUMETRA_SOURCE_DIR "/nerida-pipe/profiling/common/Thing.cpp", 17);
    EXPECT_STREQ(ProfilingException("bad", where).what(),
                 "bad at function ReadThing [nerida-pipe/profiling/common/Thing.cpp:17]");
    // A file outside the source tree is named whole.
    EXPECT_STREQ(ProfilingException("bad", PipeLocation("f", "/elsewhere/x.cpp", 3)).what(),
                 "bad at function f [/elsewhere/x.cpp:3]");
    const InvalidArgumentException invalid("not acceptable");
    const ProfilingException& base = invalid;
    EXPECT_STREQ(base.what(), "not acceptable");
}

TEST(PipePacketRecord, HeaderFieldsAndOwnedData) {
    auto data = std::make_unique<unsigned char[]>(3);
    data[0] = 9;
    const unsigned char* raw = data.get();
    const PipePacket packet(0xFC01ABCD, 3, data);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(packet.GetHeader(), 0xFC01ABCDU);
    EXPECT_EQ(packet.GetPacketFamily(), 63U);
    EXPECT_EQ(packet.GetPacketId(), 1U);
    EXPECT_EQ(packet.GetLength(), 3U);
    EXPECT_EQ(packet.GetData(), raw);
    EXPECT_EQ(packet.GetData()[0], 9);
    auto none = std::unique_ptr<unsigned char[]>();
    EXPECT_EQ(PipePacket(0x03FF0000, 0, none).GetPacketId(), 0x3FFU);
}

TEST(PipePacketRecord, ZeroLengthWithDataIsRefusedAndTheDataReleased) {
    auto data = std::make_unique<unsigned char[]>(1);
    try {
        PipePacket packet(0x04010000, 0, data);
        FAIL() << "accepted";
    } catch (const InvalidArgumentException& error) {
        EXPECT_STREQ(error.what(), "Data should be null when length is zero");
    }
    EXPECT_EQ(data, nullptr);
}

}  // namespace
}  // namespace orvane::pipe
