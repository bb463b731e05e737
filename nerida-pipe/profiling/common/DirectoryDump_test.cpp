#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nerida-pipe/profiling/common/DirectoryDump.h"
#include "nerida-pipe/profiling/common/ProfilingException.h"
#include "nerida-pipe/profiling/common/ProfilingUids.h"
#include "nerida-pipe/profiling/common/TimelineDirectoryCaptureCommandHandler.h"
#include "nerida-pipe/profiling/common/testdata/pipe_test_support.h"
#include "nerida-pipe/profiling/common/testdata/timeline_fixtures.h"

namespace orvane::pipe {
namespace {

TEST(PipeDump, CentreAlign) {
    struct Case {
        std::string text;
        int width;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 8, "  abc   "}, {"abc", 7, "  abc  "}, {"abc", 4, "abc "}, {"abc", 3, "abc"},
        {"abc", 2, "abc"},      {"abc", -5, "abc"},    {"", 3, "   "},     {"toolong", 1, "toolong"}};
    for (const Case& c : cases) {
        EXPECT_EQ(CentreAlign(c.text, c.width), c.expected) << c.text << " " << c.width;
    }
}

TEST(PipeDump, DirectoryOfTwoDeclarations) {
    testing::RecordingDecoder decoder;
    TimelineCaptureCommandHandler capture(1, 1, 0, decoder);
    TimelineDirectoryCaptureCommandHandler directory(1, 0, 0, capture, true);
    directory(testing::MakePacket(1, 0, testing::FixtureData("directory-two")));
    ASSERT_EQ(directory.GetDeclarations().size(), 2U);

    std::ostringstream out;
    DumpDirectory(directory, out);
    // Column widths 12, 20, 20, 16 and 80; the header is 161 characters with
    // its line end, the banner is centred on that.
    const std::string header =
        "  decl_id    |      decl_name       |       ui_name        |    arg_types     |"
        "                                    arg_names                                    \n";
    ASSERT_EQ(header.size(), 161U);
    const std::string rows[] = {
        "     0       |     declareLabel     |    declare label     |       p s        |"
        "                                   guid value                                    \n",
        "     1       |    declareEntity     |    declare entity    |        p         |"
        "                                      guid                                       \n"};
    const std::string expected = "\n\n" + std::string(74, ' ') + "SW DIRECTORY" + std::string(75, ' ') + "\n" +
                                 std::string(161, '=') + "\n" + header + std::string(161, '-') + "\n" + rows[0] +
                                 std::string(161, '-') + "\n" + rows[1];
    EXPECT_EQ(out.str(), expected);
}

TEST(PipeDump, LoudDirectoryHandlerPrintsAfterEachPacketAndQuietOneNever) {
    testing::RecordingDecoder decoder;
    TimelineCaptureCommandHandler capture(1, 1, 0, decoder);
    TimelineDirectoryCaptureCommandHandler loud(1, 0, 0, capture);
    TimelineDirectoryCaptureCommandHandler quiet(1, 0, 0, capture, true);
    const auto packet = testing::MakePacket(1, 0, testing::FixtureData("directory-two"));

    ::testing::internal::CaptureStdout();
    quiet(packet);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::ostringstream direct;
    ::testing::internal::CaptureStdout();
    loud(packet);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    DumpDirectory(loud, direct);
    EXPECT_EQ(printed, direct.str());
    EXPECT_NE(printed.find("declareEntity"), std::string::npos);
}

class SmallCounterDirectory final : public ICounterDirectory {
public:
    SmallCounterDirectory() {
        m_Devices[3] = std::make_unique<Device>(Device{3, "gpu", 4});
        m_CounterSets[5] = std::make_unique<CounterSet>(CounterSet{5, "set", 2});
        auto counter = std::make_shared<Counter>();
        counter->m_Uid = 7;
        counter->m_MaxCounterUid = 10;
        counter->m_Class = 1;
        counter->m_Interpolation = 2;
        counter->m_Multiplier = 1.5;
        counter->m_Name = "cycles";
        counter->m_Description = "GPU cycles";
        counter->m_Units = "ticks";
        counter->m_DeviceUid = 3;
        counter->m_CounterSetUid = 5;
        m_Counters[7] = counter;
        m_Categories.push_back(std::make_unique<Category>(Category{"core", {7, 99}}));
    }
    std::uint16_t GetCategoryCount() const override { return 1; }
    std::uint16_t GetDeviceCount() const override { return 1; }
    std::uint16_t GetCounterSetCount() const override { return 1; }
    std::uint16_t GetCounterCount() const override { return 1; }
    const Categories& GetCategories() const override { return m_Categories; }
    const Devices& GetDevices() const override { return m_Devices; }
    const CounterSets& GetCounterSets() const override { return m_CounterSets; }
    const Counters& GetCounters() const override { return m_Counters; }

private:
    Categories m_Categories;
    Devices m_Devices;
    CounterSets m_CounterSets;
    Counters m_Counters;
};

TEST(PipeDump, CounterDirectoryTablesInOrder) {
    std::ostringstream out;
    DumpCounterDirectory(SmallCounterDirectory(), out);
    const std::string text = out.str();
    const std::vector<std::string> inOrder = {
        "DEVICES",
        "    Device name      |      UID      |   Cores   \n",
        "        gpu          |       3       |     4     \n",
        "COUNTER SETS",
        "  Counter set name   |      UID      |   Count   \n",
        "CATEGORY",
        "        Name         |  Event Count  \n",
        "        core         |       2       \n",
        "EVENTS IN CATEGORY: core",
        "       cycles        | ",
        "      1.500000       | ",
    };
    std::size_t at = 0;
    for (const std::string& piece : inOrder) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found + piece.size();
    }
    // The category's second uid names no counter: one counter row only.
    std::size_t rows = 0;
    for (std::size_t p = text.find("ticks"); p != std::string::npos; p = text.find("ticks", p + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, 1U);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(PipeUids, ProcessCounterStartsAtOneAndPeekDoesNotMove) {
    // The only test of this program that uses the process-wide counter.
    EXPECT_EQ(NextProfilingUid(true), 1U);
    EXPECT_EQ(NextProfilingUid(true), 1U);
    EXPECT_EQ(NextProfilingUid(), 1U);
    EXPECT_EQ(NextProfilingUid(), 2U);
    EXPECT_EQ(NextProfilingUid(true), 3U);
}

TEST(PipeUids, CounterUidsAndTheirRoom) {
    EXPECT_EQ(NextCounterUids(10, 0), std::vector<std::uint16_t>{10});
    EXPECT_EQ(NextCounterUids(10, 1), std::vector<std::uint16_t>{10});
    EXPECT_EQ(NextCounterUids(65531, 4), (std::vector<std::uint16_t>{65531, 65532, 65533, 65534}));
    EXPECT_EQ(NextCounterUids(65534, 1), std::vector<std::uint16_t>{65534});
    try {
        (void)NextCounterUids(65532, 4);
        FAIL() << "no overflow reported";
    } catch (const ProfilingException& error) {
        EXPECT_STREQ(error.what(), "Generating the next UID for profiling would result in an overflow");
    }
    EXPECT_THROW(CheckUidRoom(65535, 0), ProfilingException);
    EXPECT_THROW(CheckUidRoom(65535, 1), ProfilingException);
    EXPECT_NO_THROW(CheckUidRoom(65534, 1));
    EXPECT_THROW(CheckUidRoom(65534, 2), ProfilingException);
    EXPECT_NO_THROW(CheckUidRoom(65533, 2));
}

}  // namespace
}  // namespace orvane::pipe
