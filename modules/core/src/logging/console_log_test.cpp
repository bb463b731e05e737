/*
 * Drives the console sink directly with string streams, then through the logging entry points with
 * a sink installed. The direct tests pin which stream gets a line, the exact detailed layout and
 * the behaviour on unknown levels. The later ones send text through the log macro, log_printf and
 * the Protocol Buffers handler and read it back from the console streams or a recording sink.
 */
#include "core/logging/console_log.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::logging {
namespace {

using level = log_level_t;

constexpr std::string_view here_file = "modules\\core\\src\\logging\\console_log";
// The fields are the text, its length and the line number. The text is a literal, so the stored
// pointer stays valid for the whole run.
const source_location_t here{here_file.data(), here_file.size(), 77};

struct plain_case {
    level lvl;
    const char* out;
    const char* err;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it the struct would be dumped as raw bytes.
void PrintTo(const plain_case& c, std::ostream* out) {
    *out << log_level_name(c.lvl);
}

class ConsolePlain : public ::testing::TestWithParam<plain_case> {};

TEST_P(ConsolePlain, ShowsBareLinesOnTheirStream) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    const std::string text = "bare text";
    // The thread id, timestamp and location are real values here, so a plain line that leaked one
    // of them would fail the comparison.
    sink.write(7, GetParam().lvl, 1234567890123, here, text.data(), text.size());
    EXPECT_EQ(out.str(), GetParam().out);
    EXPECT_EQ(err.str(), GetParam().err);
}

// Trace and debug vanish in plain mode, output alone goes to the first stream, and info and above
// go to the error stream.
INSTANTIATE_TEST_SUITE_P(Levels, ConsolePlain,
                         ::testing::Values(plain_case{level::trace, "", ""}, plain_case{level::debug, "", ""},
                                           plain_case{level::output, "bare text\n", ""},
                                           plain_case{level::info, "", "bare text\n"},
                                           plain_case{level::warn, "", "bare text\n"},
                                           plain_case{level::error, "", "bare text\n"},
                                           plain_case{level::fatal, "", "bare text\n"}));

struct detailed_case {
    level lvl;
    std::int64_t timestamp;
    const char* err;
};

void PrintTo(const detailed_case& c, std::ostream* out) {
    *out << log_level_name(c.lvl) << " at " << c.timestamp;
}

class ConsoleDetailed : public ::testing::TestWithParam<detailed_case> {};

// Compares the full line, punctuation and spacing included, and checks that nothing reaches the
// output stream for these levels.
TEST_P(ConsoleDetailed, GoldenLine) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(true, out, err);
    const std::string text = "opened capture";
    sink.write(4242, GetParam().lvl, GetParam().timestamp, here, text.data(), text.size());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), GetParam().err);
}

// The timestamps also exercise the padding: 345999 ns is cut, not rounded, to 345 us; 5000001000
// ns is 5 s and 1 us, hence 5000001; zero still prints one digit for the seconds and six for the
// rest.
INSTANTIATE_TEST_SUITE_P(
    Levels, ConsoleDetailed,
    ::testing::Values(
        // 1,234,567,890,123 ns = 1234 s and 567890 us.
        detailed_case{level::info, 1234567890123,
                      "[1234567890] INFO:  #4242 (modules\\core\\src\\logging\\console_log:77): opened capture\n"},
        detailed_case{level::trace, 1234567890123,
                      "[1234567890] TRACE: #4242 (modules\\core\\src\\logging\\console_log:77): opened capture\n"},
        detailed_case{level::debug, 1000000000, "[1000000] DEBUG: #4242 (modules\\core\\src\\logging\\console_log:77): "
                                                "opened capture\n"},
        detailed_case{level::warn, 345999, "[0000345] WARN:  #4242 (modules\\core\\src\\logging\\console_log:77): "
                                           "opened capture\n"},
        detailed_case{level::error, 5000001000, "[5000001] ERROR: #4242 (modules\\core\\src\\logging\\console_log:77): "
                                                "opened capture\n"},
        detailed_case{level::fatal, 0, "[0000000] FATAL: #4242 (modules\\core\\src\\logging\\console_log:77): "
                                       "opened capture\n"}));

// The streams are not cleared between steps, so the last expectation holds the earlier line as
// well. Its 2000 ns are 2 us, printed as 0 and 000002.
TEST(ConsoleLogSink, OutputStaysBareWhenDetailedAndDetailCanBeSwitched) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(true, out, err);
    sink.write(1, level::output, 5, here, "progress", 8);
    EXPECT_EQ(out.str(), "progress\n");
    EXPECT_EQ(err.str(), "");

    sink.set_detailed(false);
    sink.write(1, level::debug, 5, here, "hidden", 6);
    sink.write(1, level::warn, 5, here, "shown", 5);
    EXPECT_EQ(err.str(), "shown\n");

    sink.set_detailed(true);
    sink.write(1, level::debug, 2000, here, "now shown", 9);
    EXPECT_EQ(err.str(), "shown\n[0000002] DEBUG: #1 (modules\\core\\src\\logging\\console_log:77): now shown\n");
}

TEST(ConsoleLogSink, UnknownLevelIsAnAssertionAndReleasesTheLock) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    // A try block rather than EXPECT_THROW, so that the message can be compared too.
    try {
        sink.write(1, static_cast<level>(7), 0, here, "x", 1);
        FAIL() << "no assertion";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Unexpected log_level_t");
    }
    // write takes the mutex before it checks the level, so this call already relies on the first
    // failure having released it.
    EXPECT_THROW(sink.write(1, static_cast<level>(-1), 0, here, "x", 1), assertion_failure_t);
    // The mutex was released on the way out.
    sink.write(1, level::warn, 0, here, "still works", 11);
    EXPECT_EQ(err.str(), "still works\n");
}

// The constructor sets the flag on the streams it is given, so it can be read back from them
// without writing a line.
TEST(ConsoleLogSink, StreamsFlushAfterEveryOutput) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    EXPECT_TRUE(out.flags() & std::ios::unitbuf);
    EXPECT_TRUE(err.flags() & std::ios::unitbuf);
}

TEST(ConsoleLogSink, ConcurrentWritersNeverMixLines) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    // Declared after the sink, so it is destroyed before the sink it refers to.
    scoped_log_sink_t installed(&sink);
    constexpr int per_thread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([t] {
            // Each thread repeats its own letter 40 times, so a mixed line would show a wrong
            // length or a second letter.
            const std::string text(40, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) {
                CORLITH_LOG(warn) << text;
            }
        });
    }
    // The joins must precede err.str(), which reads the stream without the sink's mutex.
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(err.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 40U);
        EXPECT_EQ(line, std::string(40, line[0]));
    }
    // Four threads with 300 lines each give 1200; a lost or split line changes the count.
    EXPECT_EQ(count, 4 * per_thread);
}

// The minimum level is applied by log records, not by log_printf, so a debug message arrives
// although the minimum is warn. The percent signs inside the argument must come out unchanged.
TEST(LogPrintf, FormatsAndReachesTheSinkWhateverTheMinimumLevel) {
    recording_log_sink_t recorder;
    scoped_log_sink_t installed(&recorder);
    scoped_minimum_level_t minimum(level::warn);
    const char* capture_text = "100% %s %n";  // text from a capture is an argument, never a format
    EXPECT_EQ(log_printf(level::debug, here, "frame %d of %s: %s", 3, "cpu0", capture_text), 0);
    EXPECT_EQ(recorder.texts(level::debug), std::vector<std::string>{"frame 3 of cpu0: 100% %s %n"});
}

TEST(LogPrintf, DebugMessageIsDroppedByThePlainConsole) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    scoped_log_sink_t installed(&sink);
    // The result is 0 even though the plain console drops the message: it reports on formatting,
    // not on display.
    EXPECT_EQ(log_printf(level::debug, here, "%s", "quiet"), 0);
    // 3.25 is exact in binary, so one decimal is a tie that rounds to the even digit, 3.2; zero
    // padding to width 5 makes it 003.2. 255 in hex is ff.
    EXPECT_EQ(log_printf(level::error, here, "%05.1f|%x", 3.25, 255U), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "003.2|ff\n");
}

// The message is 10002 characters with its brackets; the buffer is sized from the measuring pass,
// so no fixed limit cuts it.
TEST(LogPrintf, LongMessagesAreNotTruncated) {
    recording_log_sink_t recorder;
    scoped_log_sink_t installed(&recorder);
    const std::string big(10000, 'x');
    EXPECT_EQ(log_printf(level::warn, here, "<%s>", big.c_str()), 0);
    EXPECT_EQ(recorder.texts(level::warn), std::vector<std::string>{"<" + big + ">"});
}

TEST(ProtobufLogs, ReachTheSinkWithMappedLevels) {
    recording_log_sink_t recorder;
    scoped_log_sink_t installed(&recorder);
    // The number refers to the statement directly below, so the two lines must stay adjacent.
    const int line = __LINE__ + 1;
    GOOGLE_LOG(WARNING) << "descriptor is odd";
    GOOGLE_LOG(ERROR) << "parse failed";
    GOOGLE_LOG(INFO) << "informational";

    // The entries are expected in the order of the statements, with the library's levels already
    // translated.
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].level, level::warn);
    EXPECT_EQ(entries[0].text, "descriptor is odd");
    EXPECT_EQ(entries[0].file, "modules/core/src/logging/console_log_test.cpp");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[1].level, level::error);
    EXPECT_EQ(entries[1].text, "parse failed");
    EXPECT_EQ(entries[2].level, level::info);
    EXPECT_EQ(entries[2].text, "informational");
}

// Follows a library message to the console: one line break at the end, no prefix, and nothing on
// the output stream.
TEST(ProtobufLogs, WarningShowsOnTheConsoleAsABareLine) {
    std::ostringstream out;
    std::ostringstream err;
    console_log_sink_t sink(false, out, err);
    scoped_log_sink_t installed(&sink);
    GOOGLE_LOG(WARNING) << "unknown field";
    EXPECT_EQ(err.str(), "unknown field\n");
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corlith::logging
