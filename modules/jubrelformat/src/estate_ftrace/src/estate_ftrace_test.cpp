/*
 * Checks the text and page estates by feeding them streams and comparing the exact sequence of
 * times, warnings and cuts they report. Most tests collect that sequence in a recording consumer;
 * a few use a small consumer of their own to see warning texts or to build a real frame index. A
 * recurring check is that the block size must not change the result, as blocks may end anywhere
 * inside a line or page. The last tests use kernel traces, one recorded beforehand and one taken
 * live where the machine allows it.
 */
#include "jubrelformat/estate_ftrace/estate_ftrace.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/codec/codec_exception.h"
#include "core/logging/recording_log_sink.h"
#include "core/types/external_frame_index.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"
#include "modules/data-source/ftrace/testing/kernel_trace_recording.h"

namespace corlith::jubrelformat::external {
namespace {

using event_t = recording_event_consumer_t::event_t;
using kind_t = event_t::kind_t;

// Mirrors the estate's rule that time 0 carries the clock source none, so tests can state plain
// nanoseconds.
event_t time_event(std::uint64_t value) {
    return {kind_t::time, {value == 0 ? clock_source_t::none : clock_source_t::monotonic, value}, 0};
}
event_t cut_event(std::uint64_t offset) {
    return {kind_t::cut, {}, offset};
}
event_t warning_event() {
    return {kind_t::warning, {}, 0};
}

// Builds a line without its newline, so callers add 1 to its size to get the cut offset.
std::string trace_line(const std::string& time, const std::string& event = "sched_switch") {
    return "          <idle>-0       [003] d..2. " + time + ": " + event + ": prev_comm=swapper/3 prev_pid=0";
}

/// Feeds `text` to a fresh text estate in blocks of `block_size` bytes (0:
/// whole) and returns what it reported, cut offsets counted in the stream.
std::vector<event_t> feed_text(const std::string& text, std::size_t block_size = 0) {
    recording_event_consumer_t consumer;
    estate_ftrace_v1_t estate(consumer);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // For empty text the size becomes 1 and the loop does not run, so the result holds no events.
    if (block_size == 0) {
        block_size = std::max<std::size_t>(text.size(), 1);
    }
    for (std::size_t start = 0; start < text.size(); start += block_size) {
        // The estate counts cuts from the start of a block; announcing the block first lets the
        // consumer turn them into stream offsets, which makes results for different block sizes
        // comparable.
        consumer.begin_block(start);
        estate.process_block(bytes + start, std::min(block_size, text.size() - start));
    }
    estate.finish();
    return consumer.events;
}

}  // namespace

// This stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup in the namespace of the event type. Inside the unnamed one it would not be found and
// failures would print raw bytes.
void PrintTo(const recording_event_consumer_t::event_t& event, std::ostream* out) {
    switch (event.kind) {
        case kind_t::time:
            *out << "time " << event.time;
            return;
        case kind_t::warning:
            *out << "warning";
            return;
        case kind_t::cut:
            *out << "cut " << event.offset;
            return;
    }
}

namespace {

// Covers the scaling of the fraction: "12345.678901" has six digits, so 678901 is multiplied by
// 1000. A fraction with more than nine digits is cut off, which turns "0.0000000009" into time 0
// and so into clock source none. The last case is the largest 64-bit value, which must still be
// accepted.
TEST(EstateFtraceText, TimesAreSecondsAndNineFractionDigits) {
    struct time_case_t {
        std::string printed;
        std::uint64_t nanoseconds;
    };
    const time_case_t cases[] = {
        {"12.5", 12500000000ULL},
        {"12345.678901", 12345678901000ULL},
        {"1.123456789123", 1123456789ULL},
        {"0.000000001", 1ULL},
        {"0.000000000", 0ULL},
        {"0.0000000009", 0ULL},
        {"18446744073.709551615", 18446744073709551615ULL},
    };
    for (const time_case_t& c : cases) {
        SCOPED_TRACE(c.printed);
        // The time has to come before the cut, or it would count towards the next piece.
        EXPECT_EQ(feed_text(trace_line(c.printed) + "\n"), (std::vector<event_t>{time_event(c.nanoseconds), cut_event(trace_line(c.printed).size() + 1)}));
    }
}

// Comments, an empty line and a bare "CPU" without its colon each become an untimed piece of their
// own, so no bytes of the stream fall outside the pieces.
TEST(EstateFtraceText, LinesThatDoNotMatchAreCutButNotTimed) {
    const std::string header = "#           TASK-PID     CPU#  |||||  TIMESTAMP  FUNCTION\n";
    const std::string text = "# tracer: nop\n\n" + header + "CPU\n" + trace_line("5.000000001") + "\n";
    const std::vector<event_t> events = feed_text(text);
    // The 15 is the 14 bytes of "# tracer: nop" with its newline plus 1 for the empty line.
    const std::size_t after_header = 15 + header.size();
    std::vector<event_t> expected = {cut_event(14), cut_event(15), cut_event(after_header), cut_event(after_header + 4),
                                     time_event(5000000001ULL), cut_event(text.size())};
    EXPECT_EQ(events, expected);
}

// The recording consumer keeps the default add_warning, so each notice shows up as a time followed
// by a warning. The first one comes before any trace line and therefore carries the initial time,
// none and 0; the last repeats the 2.5 seconds of the line before it.
TEST(EstateFtraceText, LostEventsNoticeMarksAWarningAtTheLastTime) {
    const std::string text = "CPU:1 [LOST 12 EVENTS]\n" + trace_line("2.5") + "\nCPU:3 [LOST 1 EVENTS]\n";
    const std::vector<event_t> events = feed_text(text);
    // The first notice is 22 characters long, plus its newline.
    const std::size_t first = 23;
    const std::size_t second = first + trace_line("2.5").size() + 1;
    const std::vector<event_t> expected = {
        {kind_t::time, {clock_source_t::none, 0}, 0}, warning_event(), cut_event(first),
        time_event(2500000000ULL), cut_event(second),
        time_event(2500000000ULL), warning_event(), cut_event(text.size())};
    EXPECT_EQ(events, expected);
}

// Overrides add_warning itself, because the default implementation discards the title and the
// text.
TEST(EstateFtraceText, TheLostEventsWarningCarriesItsTitleAndLine) {
    struct warning_consumer_t final : i_external_event_consumer_t {
        std::vector<std::string> warnings;
        void extend_time_range(const timestamp_tuple_t&) override {}
        void mark_warning() override {}
        void cut(std::uint64_t) override {}
        void add_warning(const timestamp_tuple_t& time, std::string_view title, std::string_view text) override {
            std::ostringstream out;
            out << time << " " << title << ": " << text;
            warnings.push_back(out.str());
        }
    } consumer;
    estate_ftrace_v1_t estate(consumer);
    const std::string text = trace_line("4.25") + "\nCPU:0 [LOST 9 EVENTS]\n";
    estate.process_block(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::ostringstream time;
    // Printing the expected time through the same operator keeps the test independent of how time
    // stamps are formatted.
    time << timestamp_tuple_t{clock_source_t::monotonic, 4250000000ULL};
    EXPECT_EQ(consumer.warnings, (std::vector<std::string>{time.str() + " Incomplete Capture: CPU:0 [LOST 9 EVENTS]"}));
}

// begin_block is not called here, so the recorded cut offset is relative to the second block: the
// rest of the line after its first 20 bytes, plus the newline.
TEST(EstateFtraceText, ALineSplitOverTwoBlocksIsCutInTheSecond) {
    recording_event_consumer_t consumer;
    estate_ftrace_v1_t estate(consumer);
    const std::string line = trace_line("7.25");
    const std::string first = line.substr(0, 20);
    const std::string second = line.substr(20) + "\nrest";
    estate.process_block(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
    EXPECT_TRUE(consumer.events.empty());
    EXPECT_EQ(estate.carry_size(), 20U);
    // A block without a newline while the carry is pending: no cut.
    estate.process_block(nullptr, 0);
    EXPECT_TRUE(consumer.events.empty());
    estate.process_block(reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
    EXPECT_EQ(consumer.events, (std::vector<event_t>{time_event(7250000000ULL), cut_event(line.size() - 20 + 1)}));
    // The four bytes of "rest" have no newline yet and wait as the new carry.
    EXPECT_EQ(estate.carry_size(), 4U);
    EXPECT_EQ(estate.last_time(), (timestamp_tuple_t{clock_source_t::monotonic, 7250000000ULL}));
}

// The parts join to "  task-1 [000] .... 1.5: e: x", split even inside the time, so the line can
// only be read correctly once it is whole. The final block holds nothing but the newline, hence
// the cut at 1.
TEST(EstateFtraceText, ACarryGrowsWithoutCutsUntilItsNewline) {
    recording_event_consumer_t consumer;
    estate_ftrace_v1_t estate(consumer);
    const std::string parts[] = {"  task-1 ", "[000] .... 1.", "5: e: x"};
    for (const std::string& part : parts) {
        estate.process_block(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    }
    EXPECT_TRUE(consumer.events.empty());
    const std::string end = "\n";
    estate.process_block(reinterpret_cast<const std::uint8_t*>(end.data()), end.size());
    EXPECT_EQ(consumer.events, (std::vector<event_t>{time_event(1500000000ULL), cut_event(1)}));
}

TEST(EstateFtraceText, EveryBlockSizeGivesTheSameCutsAndTimes) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += trace_line(std::to_string(100 + i) + "." + std::to_string(123456 + i)) + "\n";
        if (i % 7 == 0) {
            text += "\nCPU:0 [LOST 3 EVENTS]\n";
        }
    }
    text += "unterminated";
    const std::vector<event_t> whole = feed_text(text);
    // With size 1 every non-empty line passes through the carry, while 4096 exceeds the whole text
    // and exercises the in-place path.
    for (const std::size_t block : {1U, 2U, 3U, 5U, 64U, 4096U}) {
        EXPECT_EQ(feed_text(text, block), whole) << block;
    }
}

// The long lines have 71680 bytes against a limit of 65536. They are cut like other lines but
// never matched, and the trace lines between them must still be read.
TEST(EstateFtraceText, OverlongLinesAreDroppedWithOneWarning) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    const std::string long_line(70 * 1024, 'x');
    const std::string text = long_line + "\n" + trace_line("3.5") + "\n" + long_line + "y\n" + trace_line("4.5") + "\n";
    const std::size_t after_first = long_line.size() + 1;
    const std::size_t after_second = after_first + trace_line("3.5").size() + 1;
    // The 2 stands for the extra "y" and the newline.
    const std::size_t after_third = after_second + long_line.size() + 2;
    const std::vector<event_t> expected = {cut_event(after_first), time_event(3500000000ULL), cut_event(after_second),
                                           cut_event(after_third), time_event(4500000000ULL), cut_event(text.size())};
    // The sizes reach the limit in different ways. Fed whole, the line is measured in place;
    // blocks of 3 and 1000 bytes grow the carry past it; a first block of 65536 bytes just fits
    // the carry and the next one exceeds it.
    for (const std::size_t block : {0U, 3U, 1000U, 65536U}) {
        sink.clear();
        EXPECT_EQ(feed_text(text, block), expected) << block;
        const auto warnings = sink.texts(logging::log_level_t::warn);
        // Two overlong lines give one warning, because each feed uses a fresh estate that warns
        // once.
        ASSERT_EQ(warnings.size(), 1U) << block;
        EXPECT_EQ(warnings[0], "Ftrace text lines longer than 65536 bytes are ignored");
    }
}

TEST(EstateFtraceText, LinesLongerThanAnyKernelLineAreNotMatched) {
    // At the limit a line is still read; one byte more and it is only cut.
    const std::string tail = "-1 [000] .... 1.5: e: x";
    // Padded so that the line has exactly the match limit of 8192 bytes; `over` has one more.
    const std::string fits = std::string(ftrace_text_match_limit - tail.size(), 'a') + tail;
    const std::string over = "b" + fits;
    EXPECT_EQ(feed_text(fits + "\n" + over + "\n"),
              (std::vector<event_t>{time_event(1500000000ULL), cut_event(fits.size() + 1),
                                    cut_event(fits.size() + over.size() + 2)}));
    // Many candidate dashes in a line that cannot match: ignored at once
    // instead of backtracking through every candidate.
    std::string crafted;
    // Reaches 60000 bytes, above the match limit but below the line limit, so the line gets as far
    // as the line handler and is turned away there before the pattern runs.
    while (crafted.size() < 60000) {
        crafted += "a-1 [1] ";
    }
    EXPECT_EQ(feed_text(crafted + "\n"), (std::vector<event_t>{cut_event(crafted.size() + 1)}));
}

// Feeds a million bytes without a newline. The carry grows to 65000 bytes, and the 66th block
// would exceed the limit, so it is emptied and the rest of the line is dropped.
TEST(EstateFtraceText, TheCarryStaysBoundedOnNewlineFreeInput) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    recording_event_consumer_t consumer;
    estate_ftrace_v1_t estate(consumer);
    const std::string block(1000, 'z');
    for (int i = 0; i < 1000; ++i) {
        estate.process_block(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        ASSERT_LE(estate.carry_size(), ftrace_text_line_limit);
    }
    EXPECT_EQ(estate.carry_size(), 0U);
    // The leading newline ends the dropped line and gives the cut at 1; the line after it must be
    // read normally again.
    const std::string tail = "\n" + trace_line("9.0") + "\n";
    estate.process_block(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
    EXPECT_EQ(consumer.events, (std::vector<event_t>{cut_event(1), time_event(9000000000ULL), cut_event(tail.size())}));
}

// The numbers sit just past each limit: 4294967296 does not fit the 32-bit thread id or CPU, and
// 18446744073709551616 does not fit the 64-bit seconds. The last line's seconds do fit, but
// overflow when converted to nanoseconds.
TEST(EstateFtraceText, LinesWithNumbersTooLargeAreDroppedLikeUnmatchedLines) {
    // One garbled line must not lose the rest of the stream: it is cut but
    // gives no time, and the next line is read as usual.
    for (const char* line : {"  t-4294967296 [000] .... 1.5: e: x\n", "  t-99999999999 [000] .... 1.5: e: x\n",
                             "  t-1 [4294967296] .... 1.5: e: x\n",
                             "  t-1 [000] .... 18446744073709551616.5: e: x\n",
                             "  t-1 [000] .... 18446744073709551615.5: e: x\n"}) {
        const std::string text = std::string(line) + "  t-1 [000] .... 2.5: e: x\n";
        EXPECT_EQ(feed_text(text), (std::vector<event_t>{cut_event(std::string(line).size()),
                                                         time_event(2500000000ULL), cut_event(text.size())}))
            << line;
    }
    // The largest thread id that fits is still accepted.
    EXPECT_EQ(feed_text("  t-4294967295 [000] .... 1.5: e: x\n").front(), time_event(1500000000ULL));
}

TEST(EstateFtraceText, TheFrameIndexAcceptsItsCuts) {
    // The pass-one consumer over the stream's frame index: cuts in stream
    // offsets must advance and each piece gets the time range of its lines.
    struct index_consumer_t final : i_external_event_consumer_t {
        external_frame_index_builder_t builder;
        std::uint64_t block_start = 0;
        void extend_time_range(const timestamp_tuple_t& time) override { timestamp_tuple_extend(builder, time); }
        void mark_warning() override { builder.error = true; }
        void cut(std::uint64_t offset) override { frame_index_add_cut(builder, {block_start + offset, std::nullopt}); }
    } consumer;
    estate_ftrace_v1_t estate(consumer);
    const std::string text = trace_line("1.5") + "\n\n" + trace_line("2.5") + "\n";
    // Blocks of 7 bytes make lines span several blocks, so the consumer has to add the block start
    // to each offset before the builder sees it.
    for (std::size_t start = 0; start < text.size(); start += 7) {
        consumer.block_start = start;
        estate.process_block(reinterpret_cast<const std::uint8_t*>(text.data()) + start, std::min<std::size_t>(7, text.size() - start));
    }
    ASSERT_EQ(consumer.builder.entries.size(), 3U);
    EXPECT_EQ(consumer.builder.entries[0].earliest.timestamp, 1500000000ULL);
    // The empty line in the middle is a piece of its own, and no time may leak into it from its
    // neighbours.
    EXPECT_TRUE(consumer.builder.entries[1].untimed);
    EXPECT_EQ(consumer.builder.entries[2].latest.timestamp, 2500000000ULL);
    // The last piece ends exactly at the end of the text, so nothing after the final newline is
    // left over.
    EXPECT_EQ(consumer.builder.entries[2].start_offset + consumer.builder.entries[2].length, text.size());
}

struct page_recorder_t {
    std::vector<std::vector<std::uint8_t>> pages;
    ftrace_page_processor_t processor() {
        // Copies each page, because the bytes are only valid during the call. The lambda holds a
        // pointer to the recorder, which must outlive the estate; the tests declare it first for
        // that reason.
        return [this](std::span<const std::uint8_t> page) { pages.emplace_back(page.begin(), page.end()); };
    }
};

// The i * 7 part repeats every 256 bytes and would make all pages equal. Adding i / 4096 shifts
// each page by its number, so page 4 starts with the byte 4 and a swapped or misplaced page is
// noticed.
std::vector<std::uint8_t> numbered_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    return bytes;
}

TEST(EstateFtracePages, WholePagesInPlaceAndTheRestBuffered) {
    recording_event_consumer_t consumer;
    page_recorder_t recorder;
    estate_ftrace_v2_t estate(consumer, recorder.processor(), 4096);
    const std::vector<std::uint8_t> stream = numbered_bytes(4096 * 3);
    // These 10240 bytes hold two whole pages, handled in place, and half of a third.
    estate.process_block(stream.data(), 4096 * 2 + 2048);
    ASSERT_EQ(recorder.pages.size(), 2U);
    EXPECT_EQ(estate.buffered_size(), 2048U);
    EXPECT_EQ(consumer.events, (std::vector<event_t>{cut_event(4096), cut_event(8192)}));
    consumer.events.clear();
    estate.process_block(stream.data() + 4096 * 2 + 2048, 2048);
    ASSERT_EQ(recorder.pages.size(), 3U);
    // The third page ends 2048 bytes into this block, which is where the cut belongs although the
    // page began in the previous one.
    EXPECT_EQ(consumer.events, (std::vector<event_t>{cut_event(2048)}));
    EXPECT_EQ(estate.buffered_size(), 0U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.pages[i], std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(i * 4096),
                                                               stream.begin() + static_cast<std::ptrdiff_t>((i + 1) * 4096)));
    }
}

// The stream has 100 bytes beyond five pages, which must stay buffered and unprocessed even after
// finish. Sizes of 4095 and 4097 move the page boundary by one byte from block to block, and 30000
// delivers everything at once.
TEST(EstateFtracePages, EveryBlockSizeGivesTheSamePages) {
    const std::vector<std::uint8_t> stream = numbered_bytes(4096 * 5 + 100);
    for (const std::size_t block : {1U, 3U, 1000U, 4095U, 4096U, 4097U, 9000U, 30000U}) {
        recording_event_consumer_t consumer;
        page_recorder_t recorder;
        estate_ftrace_v2_t estate(consumer, recorder.processor(), 4096);
        for (std::size_t start = 0; start < stream.size(); start += block) {
            consumer.begin_block(start);
            estate.process_block(stream.data() + start, std::min(block, stream.size() - start));
        }
        estate.finish();
        ASSERT_EQ(recorder.pages.size(), 5U) << block;
        EXPECT_EQ(recorder.pages[4][0], stream[4 * 4096]);
        std::vector<event_t> cuts;
        for (std::uint64_t page = 1; page <= 5; ++page) {
            cuts.push_back(cut_event(page * 4096));
        }
        EXPECT_EQ(consumer.events, cuts) << block;
        EXPECT_EQ(estate.buffered_size(), 100U) << block;
    }
}

// The size is the field's offset plus its extent: 16 + 4080 gives 4096 and 32 + 8160 gives 8192.
// No fields at all means the default of 4096, whereas fields without "data", or a "data" field
// that adds up to 0, are an error.
TEST(EstateFtracePages, PageSizeComesFromTheDataField) {
    using ds::ftrace::parse_header_page_format;
    EXPECT_EQ(ftrace_page_size(parse_header_page_format("\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                                                         "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n")),
              4096U);
    EXPECT_EQ(ftrace_page_size({}), 4096U);
    EXPECT_EQ(ftrace_page_size(parse_header_page_format("\tfield: char data;\toffset:32;\tsize:8160;\tsigned:0;\n")),
              8192U);
    EXPECT_THROW((void)ftrace_page_size(parse_header_page_format("\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n")),
                 codec_exception_t);
    EXPECT_THROW((void)ftrace_page_size(parse_header_page_format("\tfield: char data;\toffset:0;\tsize:0;\tsigned:0;\n")),
                 codec_exception_t);
}

/// The kernel's text trace fed whole and in 3-byte blocks: the same cuts, one
/// per line, and every event line's printed time.
void check_text_times(const std::string& text);

// The kernel's own text trace and raw pages, recorded on a Linux machine.
class RecordedKernelTrace : public ::testing::Test {
protected:
    // Reads the recording once for the whole suite, as the tests only read from it.
    static void SetUpTestSuite() {
        recording_ = new ds::ftrace::test_support::kernel_trace_recording_t(
            ds::ftrace::test_support::read_kernel_trace_recording(
                ds::ftrace::test_support::committed_recording_folder()));
    }
    static void TearDownTestSuite() {
        delete recording_;
        recording_ = nullptr;
    }
    // Valid only between suite set-up and tear-down, since it dereferences the shared pointer.
    static const ds::ftrace::test_support::kernel_trace_recording_t& recording() { return *recording_; }

private:
    static ds::ftrace::test_support::kernel_trace_recording_t* recording_;
};

ds::ftrace::test_support::kernel_trace_recording_t* RecordedKernelTrace::recording_ = nullptr;

// Being a helper, it returns early when an ASSERT fails, without ending the calling test by
// itself. The text must end in a newline, and its last line must be an event line for the notice
// check at the end to hold.
void check_text_times(const std::string& text) {
    const std::vector<event_t> whole = feed_text(text);
    EXPECT_EQ(feed_text(text, 3), whole);

    // Every line is cut; every event line reports its printed time, read here
    // with a pattern of our own.
    std::vector<event_t> expected;
    // Requires exactly six fraction digits, so the fraction is in microseconds and is multiplied
    // by 1000 below: "12.345678" becomes 12345678000.
    const boost::regex time_pattern(R"(^.*\] \S+ +(\d+)\.(\d{6}): .*$)");
    std::size_t position = 0;
    std::size_t events = 0;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(position, end - position);
        boost::smatch match;
        if (line[0] != '#') {
            // A line that is neither a comment nor an event fails the check instead of being
            // passed over, which would hide a gap in the expected list.
            ASSERT_TRUE(boost::regex_match(line, match, time_pattern)) << line;
            expected.push_back(time_event(std::stoull(match[1]) * 1000000000ULL + std::stoull(match[2]) * 1000ULL));
            ++events;
        }
        position = end + 1;
        expected.push_back(cut_event(position));
    }
    // Without this, a trace holding nothing but comments would pass.
    EXPECT_GT(events, 10U);
    EXPECT_EQ(whole, expected);

    // A lost-events notice after them gives a warning piece at the last time.
    const std::vector<event_t> with_notice = feed_text(text + "CPU:3 [LOST 17 EVENTS]\n", 3);
    // The notice adds three reports: the repeated time, the warning and the cut.
    ASSERT_EQ(with_notice.size(), whole.size() + 3);
    // The last two expected entries are the final event's time and its cut, so the one before the
    // end is the time the notice must repeat.
    EXPECT_EQ(with_notice[whole.size()], expected[expected.size() - 2]);
    EXPECT_EQ(with_notice[whole.size() + 1], warning_event());
    // The notice is 22 characters plus its newline.
    EXPECT_EQ(with_notice.back(), cut_event(text.size() + 23));
}

TEST_F(RecordedKernelTrace, TextTimesAreThePrintedTimesInEveryBlockSize) {
    check_text_times(recording().trace_text);
}

TEST(LiveKernelTrace, TextTimesAreThePrintedTimesInEveryBlockSize) {
    ds::ftrace::test_support::temporary_folder_t folder;
    // The recorder returns a reason when it could not record, and the test is then skipped rather
    // than failed.
    if (const std::string why_not = ds::ftrace::test_support::record_live_kernel_trace(folder.path());
        !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    check_text_times(ds::ftrace::test_support::read_kernel_trace_recording(folder.path()).trace_text);
}

TEST_F(RecordedKernelTrace, RawPagesAreCutAtTheirPageSize) {
    const std::uint64_t page_size =
        ftrace_page_size(ds::ftrace::parse_header_page_format(recording().header_page));
    // The offsets below are written for 4096-byte pages, so another size has to stop the test
    // here.
    ASSERT_EQ(page_size, 4096U);
    const std::vector<std::uint8_t>& pages = recording().pages;
    // The test reads three full pages from the recording.
    ASSERT_GE(pages.size(), 3 * page_size);

    recording_event_consumer_t consumer;
    page_recorder_t recorder;
    estate_ftrace_v2_t estate(consumer, recorder.processor(), page_size);
    estate.process_block(pages.data(), 2 * 4096 + 2048);
    EXPECT_EQ(recorder.pages.size(), 2U);
    EXPECT_EQ(estate.buffered_size(), 2048U);
    EXPECT_EQ(consumer.events, (std::vector<event_t>{cut_event(4096), cut_event(8192)}));
    consumer.events.clear();
    estate.process_block(pages.data() + 2 * 4096 + 2048, 2048);
    EXPECT_EQ(consumer.events, (std::vector<event_t>{cut_event(2048)}));
    ASSERT_EQ(recorder.pages.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::equal(recorder.pages[i].begin(), recorder.pages[i].end(), pages.begin() + static_cast<std::ptrdiff_t>(i * 4096)));
        // Each page starts with its own time stamp, as the page header says.
        const auto header = ds::ftrace::parse_header_page_format(recording().header_page);
        // The first field of the recorded page description is read as the time stamp; a value of 0
        // would suggest that the cut missed the page's start.
        EXPECT_GT(ds::ftrace::get_tracepoint_uint64(false, header[0], recorder.pages[i]).value_or(0), 0U);
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::external
