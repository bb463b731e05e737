// Captures with kernel trace streams converted by the analyser program: the
// ring-buffer pages of two CPUs, or the same events as text lines, become
// idle records and an Android trace counter.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/jubrelformat/pass_two/testing/capture_program_support.h"

namespace corlith::jubrelformat::pass_two {
namespace {

namespace fs = std::filesystem;
namespace support = jubrelformat::testing;

// Numbers of the stream directories in the converted database that the test reads its records
// from.
constexpr std::uint64_t idle_directory = 11;
constexpr std::uint64_t android_trace_directory = 9;

// The parameter, "pages" or "text", selects the form of the trace stream; it goes to the script
// that writes the capture and into the folder name.
class KernelTraceCaptureProgramTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The process id and the parameter keep runs that happen at the same time out of each
        // other's folders.
        folder_ = fs::temp_directory_path() /
                  ("ftrace-capture-" + std::to_string(::getpid()) + "-" + std::string(GetParam()));
        // A folder left by an earlier process with the same id would mix old output into this run.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Writes the capture, then converts it and returns the status of the conversion. A failing
    // script is recorded but does not stop the second step.
    int convert() {
        EXPECT_EQ(support::run(std::string("python3 ") + WRITE_FTRACE_CAPTURE + " '" + capture().string() + "' " +
                               GetParam()),
                  0);
        return support::run(std::string(CR_VAVUZIZ_PATH) + " --quarv-export -o '" + (folder_ / "out").string() +
                            "' '" + capture().string() + "' > '" + log().string() + "' 2>&1");
    }
    [[nodiscard]] fs::path log() const { return folder_ / "analyser.log"; }
    [[nodiscard]] fs::path capture() const { return folder_ / "capture"; }

private:
    fs::path folder_;
};

TEST_P(KernelTraceCaptureProgramTest, IdleRecordsAndTheMarkerCounter) {
    ASSERT_EQ(convert(), 0) << support::read_text(log());
    const fs::path db = capture() / "db";
    // (core, in use) of every idle record, in time order.
    std::vector<std::pair<std::int64_t, int>> idle;
    std::vector<std::int64_t> times;
    for (const auto& record : support::stream_records(db, idle_directory, false, 0)) {
        std::size_t at = 0;
        // unpack moves at past the core number, which leaves it on the byte with the in-use flag;
        // the check below keeps that read inside the record.
        const std::int64_t core = support::unpack(record.bytes, at);
        ASSERT_LT(at, record.bytes.size());
        idle.emplace_back(core, record.bytes[at]);
        times.push_back(record.timestamp);
    }
    EXPECT_EQ(idle, (std::vector<std::pair<std::int64_t, int>>{{0, 0}, {0, 1}, {1, 1}, {1, 1}}));
    ASSERT_EQ(times.size(), 4U);
    // Differences are compared rather than absolute times, so the test does not depend on where
    // the capture's time line begins.
    EXPECT_EQ(times[1] - times[0], 2000);
    EXPECT_EQ(times[3] - times[2], 1000);

    const std::string counters = support::read_text(db / "counters.xml");
    EXPECT_NE(counters.find("queued"), std::string::npos) << counters;
    const auto samples = support::stream_records(db, android_trace_directory, true, 0);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].timestamp - times[0], 1000);
    bool holds_five = false;
    // Walks through all packed numbers of the sample and looks for the marker's value 5, without
    // relying on its position in the record.
    for (std::size_t at = 0; at < samples[0].bytes.size();) {
        holds_five = holds_five || support::unpack(samples[0].bytes, at) == 5;
    }
    EXPECT_TRUE(holds_five);

    // The text stream's lost-events line: its own warning and the fixed one.
    const std::string warnings = support::read_text(db / "warnings.xml");
    // Both checks below compare against this flag, so they also demand that the page stream gives
    // neither warning.
    const bool text = std::string(GetParam()) == "text";
    EXPECT_EQ(warnings.find("CPU:1 [LOST 3 EVENTS]") != std::string::npos, text) << warnings;
    EXPECT_EQ(warnings.find("Some ftrace data was lost during the capture process.") != std::string::npos, text)
        << warnings;
}

INSTANTIATE_TEST_SUITE_P(Streams, KernelTraceCaptureProgramTest, ::testing::Values("pages", "text"));

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
