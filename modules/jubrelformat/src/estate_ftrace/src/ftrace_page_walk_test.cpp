/*
 * Builds ftrace ring-buffer pages by hand, runs them through the page walker and compares the
 * records, times and warnings that come out. Pages are filled word by word and then sealed with a
 * timestamp and commit word, and a sink with record and warning callbacks gathers what the walker
 * reports. Further tests drive the same walker through estates, which cut a byte stream into
 * pages, and check that incomplete or altered header descriptions are refused. The last test
 * decodes a recorded kernel trace and expects the same events and microseconds as its text form.
 */
#include "jubrelformat/estate_ftrace/ftrace_page_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"
#include "modules/data-source/ftrace/testing/kernel_trace_recording.h"

namespace corlith::jubrelformat::external {
namespace {

// The data field starts at offset 16 and holds 4080 bytes, which together give the 4096-byte page.
// The commit and overwrite fields share offset 8, so a field has to be found by name and not by
// position alone.
const char* const machine_header_page =
    "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
    "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";
// type_len and time_delta together fill one 32-bit word. The type codes 29, 30 and 31 listed here
// are the ones the tests below write as literal numbers.
const char* const machine_header_event =
    "# compressed entry header\n\ttype_len    :    5 bits\n\ttime_delta  :   27 bits\n\tarray       :   32 bits\n\n"
    "\tpadding     : type == 29\n\ttime_extend : type == 30\n\ttime_stamp : type == 31\n";

ftrace_page_layout_t machine_layout() {
    return make_ftrace_page_layout(ds::ftrace::parse_header_event_format(machine_header_event),
                                   ds::ftrace::parse_header_page_format(machine_header_page));
}

/// Builds one 4096-byte page: the header, then the event words.
struct page_builder_t {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 0);
    // Offset of the next write. The first 16 bytes stay free for the timestamp and commit word,
    // which finish() fills in last because the commit depends on how much was written.
    std::size_t at = 16;

    page_builder_t& word(std::uint32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
        at += 4;
        return *this;
    }
    // The type sits in the low 5 bits and the delta in the 27 above. For example, event(30, 3)
    // gives 30 | 96 = 126.
    page_builder_t& event(std::uint32_t type_len, std::uint32_t delta) { return word(type_len | (delta << 5)); }
    /// A data record of `words` payload words, each holding `tag`.
    page_builder_t& data(std::uint32_t words, std::uint32_t delta, std::uint32_t tag) {
        // The word count doubles as type_len, so it must be 1 to 28: 0 means that a length word
        // follows, and 29 to 31 are the special types.
        event(words, delta);
        for (std::uint32_t i = 0; i < words; ++i) word(tag);
        return *this;
    }
    /// Commits what was written (plus `extra` bytes) with the flag bits.
    page_builder_t& finish(std::uint64_t timestamp, std::uint64_t flags = 0, std::size_t extra = 0) {
        std::memcpy(bytes.data(), &timestamp, 8);
        // The commit counts only bytes after the 16-byte header. The addition is unsigned and
        // wraps, so an extra of -2 shortens the commit by two bytes: 12 written bytes become 10.
        // Flags go into high bits that the byte count never reaches here.
        const std::uint64_t commit = (at - 16 + extra) | flags;
        std::memcpy(bytes.data() + 8, &commit, 8);
        return *this;
    }
};

// Sink handed to walk_ftrace_page, which calls record() and warning() on it. Both calls append, so
// the vectors keep the order in which the walker reported.
struct seen_t {
    struct record_t {
        std::uint64_t time;
        std::vector<std::uint8_t> payload;
    };
    std::vector<record_t> records;
    std::vector<std::pair<std::uint64_t, std::string>> warnings;

    void record(std::uint64_t time, std::span<const std::uint8_t> payload) {
        // The span only refers to the page's bytes, so the payload is copied to outlive the page.
        records.push_back({time, {payload.begin(), payload.end()}});
    }
    void warning(std::uint64_t time, std::string_view title, const std::string& message) {
        // Checking the title here covers every walk that uses this sink, so the tests compare only
        // time and message.
        EXPECT_EQ(title, "Incomplete Capture");
        warnings.emplace_back(time, message);
    }
    [[nodiscard]] std::vector<std::uint64_t> times() const {
        std::vector<std::uint64_t> result;
        for (const auto& r : records) result.push_back(r.time);
        return result;
    }
};

// Each call starts with an empty sink, so results of different pages never mix. The CPU number
// shows up in the expected warning texts.
seen_t walk(const page_builder_t& page, std::uint32_t cpu = 3) {
    seen_t seen;
    walk_ftrace_page(machine_layout(), page.bytes, cpu, seen);
    return seen;
}

TEST(FtracePageWalk, TheMachinesDescriptionsGiveAPageOf4096) {
    EXPECT_EQ(machine_layout().page_size, 4096U);
    EXPECT_EQ(machine_layout().type_len_bits, 5U);
    EXPECT_EQ(machine_layout().time_delta_bits, 27U);
}

// A time_extend adds its word shifted left by 27 to the running time, while a time_stamp replaces
// it. The extended time is 1005 + 3 + 268435456 = 268436464, yet the stamp sets 134217737, so the
// last record, one later, lies before the earlier ones. A padding's length includes its own length
// word: 12 covers that word and two more.
TEST(FtracePageWalk, RecordTimesFollowDeltasExtensionsAndStamps) {
    page_builder_t page;
    page.data(1, 5, 0xA)           // 1005
        .event(30, 3).word(2)      // time_extend: + 3 + (2 << 27)
        .data(3, 0, 0xB)           // 12-byte payload at the extended time
        .event(29, 1).word(12)     // padding with delta 1: a filler, time kept; its
        .word(0).word(0)           // length counts from the length word
        .data(1, 2, 0xC)
        .event(29, 7).word(8).word(0)  // padding with delta 7: time advances
        .data(1, 0, 0xD)
        .event(31, 9).word(1)      // time_stamp: (1 << 27) + 9
        .data(1, 1, 0xE)
        .finish(1000);
    const seen_t seen = walk(page);
    const std::uint64_t extended = 1005 + 3 + (std::uint64_t{2} << 27);
    EXPECT_EQ(seen.times(), (std::vector<std::uint64_t>{1005, extended, extended + 2, extended + 9,
                                                        (std::uint64_t{1} << 27) + 10}));
    ASSERT_EQ(seen.records.size(), 5U);
    EXPECT_EQ(seen.records[1].payload.size(), 12U);
    EXPECT_EQ(seen.records[1].payload[0], 0xB);
    EXPECT_TRUE(seen.warnings.empty());
}

// The length word counts its own 4 bytes, so 13 leaves 9 payload bytes, which take up three words.
// Padding with delta 0 has no length word and stops the walk, so the 0xF record behind it must not
// appear although it lies within the commit.
TEST(FtracePageWalk, LengthWordRecordsAndPaddingThatEndsThePage) {
    page_builder_t page;
    page.event(0, 4).word(13).word(1).word(2).word(3)  // L 13: payload of 9 rounded to 12
        .event(29, 0)                                  // ends the page
        .data(1, 1, 0xF)
        .finish(50);
    const seen_t seen = walk(page);
    ASSERT_EQ(seen.records.size(), 1U);
    EXPECT_EQ(seen.records[0].time, 54U);
    EXPECT_EQ(seen.records[0].payload.size(), 12U);
}

// Bit 31 of the commit word marks lost events, and bit 30 adds that their count is stored right
// behind the committed data. The warning carries the time reached at the end of the page: 100 plus
// six deltas of 1 gives 106. A page with no records uses its own timestamp, 77.
TEST(FtracePageWalk, LostEventsWarnings) {
    struct case_t {
        std::uint64_t flags;
        bool count_stored;
        const char* message;
    };
    for (const case_t& c : {case_t{1ULL << 31, false, "Missed some ftrace events on CPU 3"},
                            case_t{(1ULL << 31) | (1ULL << 30), true, "Missed 12 ftrace events on CPU 3"}}) {
        page_builder_t page;
        for (int i = 0; i < 6; ++i) page.data(1, 1, 0);  // 48 bytes
        // Equals 64, the 16-byte header plus 48 bytes of records. The count written there stays
        // outside the commit, so it is not walked as an event.
        const std::size_t after = page.at;
        page.finish(100, c.flags);
        if (c.count_stored) {
            const std::uint32_t count = 12;
            std::memcpy(page.bytes.data() + after, &count, 4);
        }
        const seen_t seen = walk(page);
        EXPECT_EQ(seen.records.size(), 6U);
        EXPECT_EQ(seen.warnings, (std::vector<std::pair<std::uint64_t, std::string>>{{106, c.message}}));
    }
    page_builder_t empty;
    empty.finish(77, 1ULL << 31);
    const seen_t seen = walk(empty, 0);
    EXPECT_TRUE(seen.records.empty());
    EXPECT_EQ(seen.warnings, (std::vector<std::pair<std::uint64_t, std::string>>{{77, "Missed some ftrace events on CPU 0"}}));
}

// Each page begins with one valid record of 8 bytes, so the defect is met in mid-page, except in
// the last case, where the commit itself is too large.
TEST(FtracePageWalk, AMalformedPageIsSkippedWithOneWarning) {
    struct case_t {
        const char* what;
        page_builder_t page;
    };
    std::vector<case_t> cases;
    {
        page_builder_t p;
        p.data(1, 1, 0).event(0, 1).word(2).word(0);  // length word 2 < 4
        cases.push_back({"length below 4", p.finish(10)});
    }
    {
        page_builder_t p;
        p.data(1, 1, 0).event(0, 1).word(400);  // 396 bytes promised, 0 committed
        cases.push_back({"length past the commit", p.finish(10)});
    }
    {
        page_builder_t p;
        p.data(1, 1, 0).event(4, 1).word(0);  // 16 bytes promised, 4 committed
        cases.push_back({"type_len past the commit", p.finish(10)});
    }
    {
        page_builder_t p;
        p.data(1, 1, 0).word(1);
        // Leaves 10 committed bytes: the 8 of the first record and only half of the next header
        // word.
        cases.push_back({"header word cut", p.finish(10, 0, -2)});
    }
    {
        page_builder_t p;
        // The nonzero delta makes this a padding with a length word. A length of 0 would not move
        // the walk forward, so it has to count as malformed.
        p.data(1, 1, 0).event(29, 3).word(0);  // padding of aligned length 0
        cases.push_back({"padding of length 0", p.finish(10)});
    }
    {
        page_builder_t p;
        p.data(1, 1, 0);
        // The commit becomes 8 + 4080 = 4088, more than the 4080 data bytes of a page.
        cases.push_back({"commit past the page", p.finish(10, 0, 4080)});
    }
    for (const case_t& c : cases) {
        const seen_t seen = walk(c.page, 2);
        // Whether the valid first record is delivered before the defect is noticed is left open,
        // but nothing after the defect may be.
        EXPECT_LE(seen.records.size(), 1U) << c.what;
        // Fatal, because the next line reads the first warning.
        ASSERT_EQ(seen.warnings.size(), 1U) << c.what;
        EXPECT_EQ(seen.warnings[0].second, "Malformed ftrace page skipped on CPU 2") << c.what;
    }
}

TEST(FtracePageWalk, TheNextPageAfterAMalformedOneIsRead) {
    page_builder_t bad;
    bad.event(0, 1).word(2).word(0);
    bad.finish(10);
    page_builder_t good;
    good.data(2, 4, 7).finish(20);
    // The builder's buffer has the full page size however little was written, so joining two
    // buffers keeps the second page at offset 4096.
    std::vector<std::uint8_t> stream = bad.bytes;
    stream.insert(stream.end(), good.bytes.begin(), good.bytes.end());
    stream.resize(stream.size() + 100);  // trailing bytes of less than a page

    recording_event_consumer_t consumer;
    auto estate = make_ftrace_page_time_estate(consumer, machine_layout(), 0);
    estate->process_block(stream.data(), stream.size());
    estate->finish();
    using event_t = recording_event_consumer_t::event_t;
    // The malformed page still yields a time, its timestamp 10, and a cut at its end. The good
    // page yields 20 + 4 = 24. Cuts fall on multiples of 4096, and the 100 trailing bytes add no
    // event.
    EXPECT_EQ(consumer.events,
              (std::vector<event_t>{{event_t::kind_t::time, {clock_source_t::monotonic, 10}, 0},
                                    {event_t::kind_t::cut, {}, 4096},
                                    {event_t::kind_t::time, {clock_source_t::monotonic, 24}, 0},
                                    {event_t::kind_t::cut, {}, 8192}}));
}

// A missing description raises a codec_exception_t, while one that is present but does not fit
// raises an assertion_failure_t.
TEST(FtracePageWalk, TheDescriptionsAreChecked) {
    const auto header_event = ds::ftrace::parse_header_event_format(machine_header_event);
    const auto header_page = ds::ftrace::parse_header_page_format(machine_header_page);
    // Caught by hand because both the error code and the message are checked; ADD_FAILURE reports
    // the case where nothing is thrown.
    try {
        (void)make_ftrace_page_layout(header_event, std::nullopt);
        ADD_FAILURE();
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code(), codec_error_code_t::missing_tracepoint_headers);
        EXPECT_NE(std::string(error.what()).find("No tracepoint header_event / header_page received"),
                  std::string::npos);
    }
    EXPECT_THROW((void)make_ftrace_page_layout(std::nullopt, header_page), codec_exception_t);
    // Changes the first match only, and the searched text must occur in the description, since
    // replace() throws std::out_of_range otherwise. "offset:0;\tsize:8" therefore hits the
    // timestamp field.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = machine_header_page;
        text.replace(text.find(from), from.size(), to);
        return ds::ftrace::parse_header_page_format(text);
    };
    EXPECT_THROW((void)make_ftrace_page_layout(header_event, with("size:4080", "size:0")), assertion_failure_t);
    EXPECT_THROW((void)make_ftrace_page_layout(header_event, with("u64 timestamp", "u64 stamp")), assertion_failure_t);
    EXPECT_THROW((void)make_ftrace_page_layout(header_event, with("offset:0;\tsize:8", "offset:0;\tsize:4")),
                 assertion_failure_t);
    // The overwrite field still sits at offset 8 here, but it must not stand in for the missing
    // commit.
    EXPECT_THROW((void)make_ftrace_page_layout(header_event, with("local_t commit", "local_t count")),
                 assertion_failure_t);
    auto wide = header_event;
    // The description gives 32 bits for the array; any test of another width needs only this field
    // changed.
    wide.event_array_bits = 64;
    EXPECT_THROW((void)make_ftrace_page_layout(wide, header_page), assertion_failure_t);
}

/// The recorded kernel pages against the text trace of the same events.
class RecordedKernelPages : public ::testing::Test {
protected:
    static ds::ftrace::test_support::kernel_trace_recording_t recording() {
        return ds::ftrace::test_support::read_kernel_trace_recording(
            ds::ftrace::test_support::committed_recording_folder());
    }
};

/// (event id, time in microseconds) of every record of `pages`, fed in
/// blocks of `block` bytes.
std::multiset<std::pair<std::uint64_t, std::uint64_t>> page_records(
    const ds::ftrace::test_support::kernel_trace_recording_t& recording, std::size_t block) {
    // Uses the descriptions stored with the recording, not the constants above, so page size and
    // bit widths match the recorded pages.
    const ftrace_page_layout_t layout =
        make_ftrace_page_layout(ds::ftrace::parse_header_event_format(recording.header_event),
                                ds::ftrace::parse_header_page_format(recording.header_page));
    // A multiset, because the same event can occur twice within one microsecond and both
    // occurrences must count.
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> result;
    struct collect_t {
        std::multiset<std::pair<std::uint64_t, std::uint64_t>>& out;
        void record(std::uint64_t time, std::span<const std::uint8_t> payload) {
            ASSERT_GE(payload.size(), 2U);
            // The text trace prints microseconds rounded to the nearest.
            out.emplace(payload[0] | (payload[1] << 8), (time + 500) / 1000);
        }
        // The recording is expected to be whole, so any warning fails the test.
        void warning(std::uint64_t, std::string_view, const std::string& message) { ADD_FAILURE() << message; }
    } collect{result};
    null_external_event_consumer_t none;
    // The estate calls the lambda with one page at a time. The lambda refers to layout and
    // collect, so both must outlive the estate.
    estate_ftrace_v2_t estate(
        none, [&](std::span<const std::uint8_t> page) { walk_ftrace_page(layout, page, 0, collect); },
        layout.page_size);
    // The block size must be greater than 0, or the loop would not advance. The last block is cut
    // to the bytes that remain.
    for (std::size_t at = 0; at < recording.pages.size(); at += block) {
        estate.process_block(recording.pages.data() + at, std::min(block, recording.pages.size() - at));
    }
    return result;
}

TEST_F(RecordedKernelPages, EveryTextLineHasItsRecordAtTheSameMicrosecond) {
    const auto kernel = recording();
    std::map<std::string, std::uint64_t> ids;
    for (const auto& [path, text] : kernel.formats) {
        const auto format = ds::ftrace::parse_tracepoint_format(text);
        // The text trace names events while the pages carry ids, so this map links the two.
        ids.emplace(std::string(ds::ftrace::short_name(format)), format.id);
    }
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> expected;
    // Captures seconds, six digits of microseconds and the event name. A time of 12.000345 becomes
    // 12 * 1000000 + 345 = 12000345.
    const boost::regex line(R"(^.*\] \S+ +(\d+)\.(\d{6}): ([^:]+): .*$)");
    std::size_t position = 0;
    while (position < kernel.trace_text.size()) {
        const std::size_t end = kernel.trace_text.find('\n', position);
        const std::string text = kernel.trace_text.substr(position, end - position);
        position = end + 1;
        boost::smatch match;
        if (text.empty() || text[0] == '#') continue;
        // A line in an unexpected form fails the test instead of being dropped, which would
        // quietly shrink the expected set.
        ASSERT_TRUE(boost::regex_match(text, match, line)) << text;
        ASSERT_TRUE(ids.count(match[3])) << text;
        expected.emplace(ids.at(match[3]), std::stoull(match[1]) * 1000000ULL + std::stoull(match[2]));
    }
    // Keeps the comparisons below from passing on an empty or nearly empty trace.
    ASSERT_GT(expected.size(), 10U);
    EXPECT_EQ(page_records(kernel, kernel.pages.size()), expected);
    // Feeding single bytes makes the estate assemble each page over many calls, and the result
    // must equal that of one large block.
    EXPECT_EQ(page_records(kernel, 1), expected);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
