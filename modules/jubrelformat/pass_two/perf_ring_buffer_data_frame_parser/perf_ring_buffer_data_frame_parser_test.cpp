/*
 * Builds packed perf ring buffer blocks by hand, runs them through a perf_record_parser_t and
 * compares the events that come out. record() packs a header and body words into a byte block,
 * parse() hands the block to the parser, and the parser's callback stores each event with its
 * capture time in `events`, where all() and kinds() read it back. The fixture's attribute table
 * links the event ids in the records to attribute keys, and so to the field layout each sample
 * must have. The fixture's option members are copied into the parser's settings when parser()
 * first creates it, so a test sets them earlier or resets `parser_`. The plain PerfThrottleTest
 * cases drive perf_state_tracker_t directly, without records.
 */
#include "jubrelformat/pass_two/perf_ring_buffer_data_frame_parser/perf_ring_buffer_data_frame_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>

#include <cstdint>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace flag = pass_one::perf_attr_flag;

// The kernel puts these context markers into a call chain in front of the addresses they describe.
// They are small negative numbers seen as unsigned, so they sit at the very top of the 64-bit
// range and cannot be mistaken for real addresses.
constexpr std::uint64_t user_marker = static_cast<std::uint64_t>(PERF_CONTEXT_USER);
constexpr std::uint64_t kernel_marker = static_cast<std::uint64_t>(PERF_CONTEXT_KERNEL);
/// Raw perf times map to capture time minus this origin; earlier is -1.
constexpr std::uint64_t origin = 1000;
// Capture times are nanoseconds, so `10 * ms` in the throttle tests is 10,000,000.
constexpr std::int64_t ms = 1'000'000;

// Writes a signed LEB128 number: seven bits a byte, low group first, with 0x80 on every byte but
// the last. Small negative values stay short this way. The user marker, -512 as a signed number,
// becomes the two bytes 0x80 0x7C instead of ten.
void packed(std::vector<std::uint8_t>& out, std::int64_t value) {
    while (true) {
        const auto group = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        // The last group's bit 0x40 is the sign the reader extends, so the loop may stop only when
        // that bit agrees with what is left of the value. For 64 the group is 0x40 and the rest is
        // 0, which would read back as -64, so a second byte 0x00 follows: 0xC0 0x00.
        const bool done = (value == 0 && (group & 0x40) == 0) || (value == -1 && (group & 0x40) != 0);
        out.push_back(done ? group : static_cast<std::uint8_t>(group | 0x80));
        if (done) {
            return;
        }
    }
}

// Matches the two adjacent 32-bit fields of a perf record read as one little-endian word: the
// first field in the low half, the second in the high half. Other pairs of 32-bit fields, as in
// the fork records, are built with it too.
std::uint64_t pid_tid(std::uint32_t pid, std::uint32_t tid) { return pid | (std::uint64_t{tid} << 32); }

/// Appends one record: its header word and `words`, each word packed.
void record(std::vector<std::uint8_t>& block, std::uint32_t type, std::uint16_t misc,
            const std::vector<std::uint64_t>& words) {
    // The header's size field counts the record unpacked: eight bytes a word, plus eight for the
    // header itself. Three body words give 32, however few bytes they take once packed. The field
    // has 16 bits, so a body must stay below 8191 words.
    const std::uint64_t size = 8 * (words.size() + 1);
    // The layout of perf_event_header: type in bits 0 to 31, misc in 32 to 47, size in 48 to 63.
    packed(block, static_cast<std::int64_t>(type | (std::uint64_t{misc} << 32) | (size << 48)));
    for (const std::uint64_t word : words) {
        packed(block, static_cast<std::int64_t>(word));
    }
}

// Joins the parts of a record body in the order written, which is the order the parser reads them.
// A bare braced list cannot be an operand, which is why the callers spell out the vector type.
std::vector<std::uint64_t> operator+(std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The name text of a packed perf string (eight bytes a word, zero padded).
std::vector<std::uint64_t> text_words(const std::string& text) {
    // The extra word guarantees at least one zero byte after the text, so the name is terminated
    // even when it fills its words exactly. "/bin/prog" has nine characters and takes two words; a
    // name of eight also takes two, the second all zero.
    std::vector<std::uint64_t> words((text.size() / 8) + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to an unsigned byte comes before the widening; a char above 0x7F could
        // otherwise be sign extended and overwrite the bytes after it.
        words[i / 8] |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << (8 * (i % 8));
    }
    return words;
}

// One call of the parser's event callback, kept so that tests can check times and emission order
// as well as content.
struct emitted_t {
    std::int64_t time;
    pass_two_event_t event;
};

using backtrace_t = thread_backtrace_event_t<task_id_t, std::uint64_t, perf_register_values_t>;
using counter_t = counter_event_t<task_id_t>;
using context_switch_t = thread_context_switch_event_t<task_id_t>;

// The expected form of a task that has a process id. A task without one, as after a switch-out, is
// compared field by field or built in place.
task_id_t task(std::uint32_t pid, std::int32_t tid) { return task_id_t{pid, thread_id_t{tid}}; }

/// The attribute keys of the tests.
constexpr std::int32_t clock_key = 1;        // cpu-clock, ids 100
constexpr std::int32_t switch_key = 2;       // software context switches, id 200
constexpr std::int32_t group_key = 3;        // hardware event, grouped read, ids 300 (leader) and 301
// Follower of group_key in the same read group, with id 301.
constexpr std::int32_t group_second_key = 4;
constexpr std::int32_t metric_key = 7;       // ungrouped EBS metric, id 700
constexpr std::int32_t metric_other_key = 8; // another event of the metric, id 800
// The series listed by the metric records of both metric events. Throttle state is looked up by
// CPU and this series, so the two events share it.
constexpr std::int32_t metric_series = 50;
constexpr std::int32_t untasked_key = 11;   // no TID in its samples, id 1100
constexpr std::int32_t spe_key = 20;        // the SPE source, id 2000
constexpr std::int32_t tracepoint_key = 30; // a tracepoint (config 372) with its raw record, id 3000
constexpr std::int32_t group_tracepoint_key = 31;  // a tracepoint (config 373) read in group 300, id 302

/// Sample and trailer layout shared by every attribute: IDENTIFIER first in
/// a sample, last in a trailer; TID, TIME and CPU.
constexpr std::uint64_t base_type = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME |
                                    PERF_SAMPLE_CPU;

// Makes an attribute whose samples start with the fields sample_head() writes. Bits in
// `extra_sample_type` add fields after those, and the sample body in a test must then supply them
// in perf's fixed order: period, read values, call chain, raw data, user registers.
pass_one::perf_event_attr attribute(std::uint32_t type, std::uint64_t config, std::uint64_t extra_sample_type,
                                    std::uint64_t read_format = 0, std::uint64_t extra_flags = 0) {
    pass_one::perf_event_attr a;
    a.type = type;
    a.size = 120;
    a.config = config;
    // Shows up in results: a metric sample's backtrace carries this period as its counter value,
    // so the expected value there is 1.
    a.sample_period = 1;
    a.sample_type = base_type | extra_sample_type;
    a.read_format = read_format;
    // sample_id_all makes non-sample records end with the identifying fields too. Without it the
    // words of trailer() would not belong to the record.
    a.flag_bits = flag::bit(flag::sample_id_all) | extra_flags;
    return a;
}

// Holds the attribute table, the options and the collected events of one test. `table` is declared
// ahead of `parser_` and so outlives it, which matters because the parser's settings keep a
// pointer to the table.
class PerfRecordParserTest : public ::testing::Test {
protected:
    PerfRecordParserTest() {
        auto& t = table;
        // Samples of this event end with a call chain and user registers, so even an empty body
        // needs two more words: a chain length of 0 and a register ABI of 0.
        t.add_attribute(clock_key, attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK,
                                             PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER, 0,
                                             flag::bit(flag::exclude_callchain_kernel)));
        t.add_id(100, clock_key);
        t.add_attribute(switch_key, attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, PERF_SAMPLE_CALLCHAIN));
        t.add_id(200, switch_key);
        // With this format a read is a count followed by value and id pairs, as group_read()
        // builds it. The metric events below use PERF_FORMAT_ID alone, which gives a single value
        // and its id.
        constexpr std::uint64_t group_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID;
        t.add_attribute(group_key, attribute(PERF_TYPE_HARDWARE, 0, PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN, group_format));
        t.add_id(300, group_key);
        t.add_attribute(group_second_key, attribute(PERF_TYPE_HARDWARE, 1, PERF_SAMPLE_READ, group_format));
        t.add_id(301, group_second_key);
        t.add_attribute(metric_key, attribute(PERF_TYPE_HARDWARE, 2, PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN, PERF_FORMAT_ID));
        t.add_id(700, metric_key);
        t.add_attribute(metric_other_key, attribute(PERF_TYPE_HARDWARE, 3, PERF_SAMPLE_READ, PERF_FORMAT_ID));
        t.add_id(800, metric_other_key);
        // Key 9 has no constant because no test looks at it. Its id 900 goes into the trailers of
        // records that just need some known event with the common layout.
        t.add_attribute(9, attribute(PERF_TYPE_RAW, 4, 0, 0, flag::bit(flag::context_switch)));
        t.add_id(900, 9);
        // Without TID: id, IP, time, CPU and period.
        pass_one::perf_event_attr untasked;
        // Filled in by hand because attribute() would add PERF_SAMPLE_TID. Its period of 1000
        // differs from the 5 its test sample carries, which shows which of the two is counted.
        untasked.type = PERF_TYPE_HARDWARE;
        untasked.size = 120;
        untasked.config = 9;
        untasked.sample_period = 1000;
        untasked.sample_type =
            PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD;
        untasked.flag_bits = flag::bit(flag::sample_id_all);
        t.add_attribute(untasked_key, untasked);
        t.add_id(1100, untasked_key);
        // Has the context_switch flag as well, so its switch records can be read in two ways: as
        // SPE task changes when `spe` is set, and as ordinary scheduler switches when it is null.
        t.add_attribute(spe_key, attribute(PERF_TYPE_RAW + 100, 0, 0, 0, flag::bit(flag::context_switch)));
        t.add_id(2000, spe_key);
        t.add_attribute(tracepoint_key, attribute(PERF_TYPE_TRACEPOINT, 372, PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_RAW));
        t.add_id(3000, tracepoint_key);
        t.add_attribute(group_tracepoint_key, attribute(PERF_TYPE_TRACEPOINT, 373, PERF_SAMPLE_READ, group_format));
        t.add_id(302, group_tracepoint_key);
    }

    // Creates the parser on the first call and returns the same one afterwards. `suppress`
    // therefore counts only on the creating call, and since parse() passes the default false, a
    // test that wants suppression must call parser(true) before its first parse().
    perf_record_parser_t& parser(bool suppress = false) {
        if (!parser_) {
            perf_capture_settings_t settings;
            settings.attributes = &table;
            // Counter values of these keys come out as static_series counters. The tracepoint with
            // id 3000 is left out, so its samples produce a counter only when the tracepoint
            // answer names a count key.
            settings.static_series_keys = {group_key, group_second_key, untasked_key, group_tracepoint_key};
            settings.metric_series_keys = metric_series_keys;
            settings.thread_series_keys = thread_series_keys;
            settings.tracepoint_consumed_elsewhere = tracepoint_consumed_elsewhere;
            // Both metric events point at the same series, and the leading 0 leaves them open to
            // throttling; the throttle table test shows a record with 2 there being exempt.
            settings.metric_records[metric_key] = metric_record_t{0, {metric_series}};
            settings.metric_records[metric_other_key] = metric_record_t{0, {metric_series}};
            settings.suppress_sample_switches = suppress;
            settings.off_cpu_samples = off_cpu_samples;
            settings.spe = spe;
            // The key is listed even when `spe` is null. The tests show that the processor pointer
            // decides whether the event's records are handled as SPE.
            settings.spe_keys = {spe_key};
            settings.bind_spe_device = [this](std::uint32_t cpu, std::int32_t key) { binds.emplace_back(cpu, key); };
            settings.tracepoint_sample = tracepoint_sample;
            settings.tracepoint_name = tracepoint_name;
            parser_.emplace(
                std::move(settings),
                [](const timestamp_tuple_t& raw) -> std::int64_t {
                    // A record without a clock gets the same -1 as one from before the capture
                    // start, so a test can drop a record simply by giving it a raw time below
                    // 1000.
                    if (raw.clock_source == clock_source_t::none || raw.timestamp < origin) {
                        return -1;
                    }
                    return static_cast<std::int64_t>(raw.timestamp - origin);
                },
                [this](std::int64_t time, pass_two_event_t&& event) { events.push_back({time, std::move(event)}); });
        }
        return *parser_;
    }

    void parse(std::uint32_t cpu, const std::vector<std::uint8_t>& block) { parser().parse_block(cpu, block); }

    /// The trailer of a non-sample record of attribute key `id`'s event.
    static std::vector<std::uint64_t> trailer(std::uint32_t pid, std::uint32_t tid, std::int64_t time,
                                              std::uint32_t cpu, std::uint64_t id) {
        // The order perf fixes for these fields: task, time, CPU and then the identifier, which
        // comes last here but first in a sample. `id` is the event id passed to add_id(), such as
        // 900, not the attribute key 9. The origin is added so that tests can write capture times.
        return {pid_tid(pid, tid), static_cast<std::uint64_t>(time) + origin, cpu, id};
    }

    /// A sample's fields up to CPU.
    static std::vector<std::uint64_t> sample_head(std::uint64_t id, std::uint64_t ip, std::uint32_t pid,
                                                  std::uint32_t tid, std::int64_t time, std::uint32_t cpu) {
        // Further fields are appended by the caller to suit the event. Id 100 needs a chain and
        // registers, for example {1, 0x1000, 0}: one chain entry, the address, and no registers.
        return {id, ip, pid_tid(pid, tid), static_cast<std::uint64_t>(time) + origin, cpu};
    }

    // Copies out the events of one type in emission order, skipping the rest, so a test is not
    // disturbed by switches or counters it does not care about. Use kinds() where the order across
    // types matters.
    template <typename Event>
    std::vector<Event> all() const {
        std::vector<Event> result;
        for (const auto& e : events) {
            if (const auto* event = std::get_if<Event>(&e.event)) {
                result.push_back(*event);
            }
        }
        return result;
    }

    // Returns each event's position in the variant, to be compared with event_index_v constants.
    // This checks the full emission order and also that nothing extra came out.
    std::vector<std::size_t> kinds() const {
        std::vector<std::size_t> result;
        for (const auto& e : events) {
            result.push_back(e.event.index());
        }
        return result;
    }

    pass_one::perf_attribute_table table;
    std::optional<perf_record_parser_t> parser_;
    std::vector<emitted_t> events;
    /// SPE processing is on when set before the parser is made.
    spe_data_processor_t* spe = nullptr;
    // Each call of the parser's bind_spe_device callback as CPU and attribute key, in call order.
    std::vector<std::pair<std::uint32_t, std::int32_t>> binds;
    /// Set before the parser is made: what tracepoint samples are answered.
    perf_tracepoint_sample_fn_t tracepoint_sample;
    std::function<bool(std::int32_t, std::uint64_t)> tracepoint_consumed_elsewhere;
    std::function<std::string(std::int32_t, std::uint64_t)> tracepoint_name;
    std::set<std::int32_t> metric_series_keys;
    std::set<std::int32_t> thread_series_keys;
    /// Set before the parser is made: the capture records off-CPU time.
    bool off_cpu_samples = true;
};

// Variant positions of the event types that the kinds() checks name most often.
constexpr std::size_t bookmark_index = event_index_v<annotation_bookmark_event_t<task_id_t>>;
constexpr std::size_t counter_index = event_index_v<counter_t>;
constexpr std::size_t backtrace_index = event_index_v<backtrace_t>;
constexpr std::size_t switch_index = event_index_v<context_switch_t>;
constexpr std::size_t mmap_index = event_index_v<thread_mmap_event_t<task_id_t>>;
constexpr std::size_t warning_index = event_index_v<warning_event_t<std::optional<task_id_t>>>;

// ---- records ----

TEST_F(PerfRecordParserTest, MmapGivesAMappingUnlessItMapsData) {
    // Two mappings that differ in the misc bit 1 << 13, which perf sets on a mapping of data
    // rather than code. Only the first may come out. The body words are task, start, length, file
    // offset and path.
    std::vector<std::uint8_t> block;
    record(block, PERF_RECORD_MMAP, 0,
           std::vector<std::uint64_t>{pid_tid(10, 11), 0x400000, 0x2000, 0x1000} + text_words("/bin/prog") +
               trailer(10, 11, 5, 0, 900));
    record(block, PERF_RECORD_MMAP, 1u << 13,
           std::vector<std::uint64_t>{pid_tid(10, 11), 0x800000, 0x1000, 0} + text_words("/data") +
               trailer(10, 11, 6, 0, 900));
    parse(0, block);
    const auto maps = all<thread_mmap_event_t<task_id_t>>();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].task, task(10, 11));
    EXPECT_EQ(maps[0].start, 0x400000u);
    EXPECT_EQ(maps[0].length, 0x2000u);
    EXPECT_EQ(maps[0].file_offset, 0x1000u);
    EXPECT_EQ(maps[0].path, "/bin/prog");
    EXPECT_EQ(events[0].time, 5);
}

TEST_F(PerfRecordParserTest, Mmap2BuildIdFormKeepsTwentyBytes) {
    // Misc bit 1 << 14 tells perf readers that the words after the file offset hold a build id
    // instead of device, inode and generation numbers.
    std::vector<std::uint8_t> block;
    // Size byte 40, then bytes 1..20 over the high half and two words.
    std::uint64_t first = 40;
    for (unsigned i = 0; i < 4; ++i) {
        // The four bytes after the size byte's 32-bit half are build id bytes 0 to 3, here the
        // values 1 to 4. The next two words carry on with 5 to 12 and 13 to 20, so each byte's
        // value is its index plus one.
        first |= std::uint64_t{i + 1} << (32 + 8 * i);
    }
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    for (unsigned i = 0; i < 8; ++i) {
        second |= std::uint64_t{i + 5} << (8 * i);
        third |= std::uint64_t{i + 13} << (8 * i);
    }
    record(block, PERF_RECORD_MMAP2, 1u << 14,
           std::vector<std::uint64_t>{pid_tid(10, 10), 0x1000, 0x1000, 0, first, second, third, 0} +
               text_words("/lib/x.so") + trailer(10, 10, 5, 0, 900));
    // The plain form: maj/min, ino and generation are not a build id.
    record(block, PERF_RECORD_MMAP2, 0,
           std::vector<std::uint64_t>{pid_tid(10, 10), 0x9000, 0x1000, 0, 0x0803, 77, 1, 0} +
               text_words("/lib/y.so") + trailer(10, 10, 6, 0, 900));
    parse(0, block);
    const auto maps = all<thread_mmap_event_t<task_id_t>>();
    ASSERT_EQ(maps.size(), 2u);
    // The record claims 40 bytes but has room for 20, so the stored size must be held to 20.
    EXPECT_EQ(maps[0].build_id.size, 20u);
    for (unsigned i = 0; i < 20; ++i) {
        EXPECT_EQ(maps[0].build_id.bytes[i], i + 1) << i;
    }
    EXPECT_EQ(maps[0].path, "/lib/x.so");
    // The plain form's device word is 0x0803. If the misc bit were ignored, its low byte would
    // read as a build id of three bytes, so a size of 0 proves the bit was tested.
    EXPECT_EQ(maps[1].build_id.size, 0u);
    EXPECT_EQ(maps[1].path, "/lib/y.so");
}

TEST_F(PerfRecordParserTest, UnknownRecordIsSkippedAndTheBlockChecksHold) {
    std::vector<std::uint8_t> block;
    // Has neither known content nor a trailer. The parser has to step over it by its size to find
    // the rename record behind it.
    record(block, 16, 0, {1, 2, 3});
    record(block, PERF_RECORD_COMM, 0, std::vector<std::uint64_t>{pid_tid(4, 4)} + text_words("name") +
                                           trailer(4, 4, 7, 0, 900));
    parse(0, block);
    EXPECT_THAT(kinds(), ElementsAre(event_index_v<thread_rename_event_t<task_id_t>>));

    // A record running past its block breaks the block check.
    std::vector<std::uint8_t> cut;
    record(cut, 16, 0, {1, 2, 3});
    // All the bytes are there, but the limit passed is one short of the record's end. The record
    // packs into 11 bytes, eight for the header word and one for each small value, and the limit
    // is 10. That is an assertion, not a decoding error.
    EXPECT_THROW((void)parser().parse_perf_record(0, cut, 0, cut.size() - 1), assertion_failure_t);
    // A record whose words run out in the data is cut-off input.
    cut.pop_back();
    EXPECT_THROW(parse(0, cut), codec_exception_t);
}

TEST_F(PerfRecordParserTest, LossWarnsBookmarksAndMarksTheCpu) {
    std::vector<std::uint8_t> block;
    // A LOST body holds an event id and a count, a LOST_SAMPLES body just the count. The third
    // record writes its trailer out by hand because trailer() would add the origin, and its raw
    // time of 10 has to stay below it.
    record(block, PERF_RECORD_LOST, 0, std::vector<std::uint64_t>{900, 12} + trailer(5, 6, 20, 3, 900));
    record(block, PERF_RECORD_LOST_SAMPLES, 0, std::vector<std::uint64_t>{3} + trailer(5, 6, 30, 3, 900));
    // Before the capture start: dropped.
    record(block, PERF_RECORD_LOST, 0,
           std::vector<std::uint64_t>{900, 1} + std::vector<std::uint64_t>{pid_tid(5, 6), 10, 3, 900});
    parse(0, block);
    // A lost-records report gives a warning and then a bookmark, a lost-samples report a warning
    // alone, and the early record nothing.
    ASSERT_THAT(kinds(), ElementsAre(warning_index, bookmark_index, warning_index));
    const auto warnings = all<warning_event_t<std::optional<task_id_t>>>();
    EXPECT_EQ(warnings[0].title, "Incomplete Capture");
    EXPECT_EQ(warnings[1].title, "Incomplete Capture (PERF_RECORD_LOST_SAMPLES)");
    for (const auto& warning : warnings) {
        EXPECT_EQ(warning.description,
                  "Some data was lost during the capture process. This report will be incomplete.");
        EXPECT_EQ(warning.category, 14u);
        EXPECT_EQ(warning.severity, 2u);
        EXPECT_EQ(warning.task, task(5, 6));
    }
    const auto bookmark = all<annotation_bookmark_event_t<task_id_t>>().at(0);
    EXPECT_EQ(bookmark.colour, 0xFFFF0000u);
    EXPECT_EQ(bookmark.label, warnings[0].description);
    EXPECT_EQ(events[1].time, 20);
    // The CPU keeps the time of the latest loss, 30 rather than 20, and the dropped record did not
    // replace it with -1. Later samples on that CPU are checked against this mark.
    EXPECT_EQ(parser().state().data_loss_time.at(3), 30);
}

TEST_F(PerfRecordParserTest, CpuWideSwitchesUseTheRecordsTaskAndWarnOnAMismatch) {
    // The sink must outlive the scope object that installs it, so it is declared first and
    // destroyed last.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    std::vector<std::uint8_t> block;
    // Out on CPU 2 towards tid 8, then in with tid 9.
    record(block, PERF_RECORD_SWITCH_CPU_WIDE, 1u << 13,
           std::vector<std::uint64_t>{pid_tid(8, 8)} + trailer(7, 7, 10, 2, 900));
    // The outgoing record announced tid 8 as the next task, yet tid 9 arrives. That is the
    // mismatch the warning reports, and the switch still uses the record's own task, 9.
    record(block, PERF_RECORD_SWITCH_CPU_WIDE, 0, std::vector<std::uint64_t>{pid_tid(7, 7)} + trailer(9, 9, 11, 2, 900));
    // A preempting switch-out.
    record(block, PERF_RECORD_SWITCH, (1u << 13) | (1u << 14), trailer(9, 9, 12, 2, 900));
    parse(0, block);
    const auto switches = all<context_switch_t>();
    ASSERT_EQ(switches.size(), 3u);
    // A switch-out leaves the CPU without a task. The task named as next in the record is used for
    // the consistency check and not reported as running.
    EXPECT_FALSE(switches[0].task.pid.has_value());
    EXPECT_EQ(switches[0].task.tid, thread_id_t::idle_or_invalid);
    EXPECT_EQ(switches[1].task, task(9, 9));
    EXPECT_EQ(switches[1].core, 2u);
    // The second misc bit, 1 << 14, marks a task that was preempted while still runnable, which
    // gives contention. A switch-out without it counts as scheduled.
    EXPECT_EQ(switches[2].reason, context_switch_reason_t::contention);
    EXPECT_EQ(switches[0].reason, context_switch_reason_t::scheduled);
    EXPECT_THAT(sink.texts(logging::log_level_t::warn),
                ElementsAre("Possible state tracking issue or data loss event. Previous outgoing tid does not match "
                            "incoming tid"));
}

/// An aux stream source without stored bytes.
class no_aux_bytes_t final : public aux_range_source_t {
public:
    std::uint64_t load(std::uint32_t, std::uint64_t, std::uint64_t,
                       std::vector<std::span<const std::uint8_t>>&) override {
        // Reports zero bytes and leaves the span list as it was, so there is nothing to decode for
        // any range.
        return 0;
    }
};

TEST_F(PerfRecordParserTest, RecordsOfSpeEventsFeedTheSpeTaskListOfTheirCpu) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    std::vector<std::uint8_t> block;
    // One record of each kind that can set the CPU's task, with body and trailer naming different
    // tasks so that the expected list shows which one was used. Words are appended to the captured
    // `block`, which parse() reads later.
    const auto spe_records = [&block] {
        record(block, PERF_RECORD_AUX, 0, std::vector<std::uint64_t>{0, 64, 0} + trailer(5, 6, 10, 2, 2000));
        record(block, PERF_RECORD_ITRACE_START, 0, std::vector<std::uint64_t>{pid_tid(7, 8)} + trailer(1, 1, 11, 2, 2000));
        record(block, PERF_RECORD_SWITCH, 1u << 13, trailer(7, 8, 12, 2, 2000));
        record(block, PERF_RECORD_SWITCH, 0, trailer(9, 9, 13, 2, 2000));
        record(block, PERF_RECORD_SWITCH_CPU_WIDE, 1u << 13,
               std::vector<std::uint64_t>{pid_tid(4, 4)} + trailer(9, 9, 14, 2, 2000));
        record(block, PERF_RECORD_SWITCH_CPU_WIDE, 0,
               std::vector<std::uint64_t>{pid_tid(9, 9)} + trailer(3, 3, 15, 2, 2000));
        // A CPU without SPE stream, and the AUX record of another event.
        record(block, PERF_RECORD_AUX, 0, std::vector<std::uint64_t>{0, 64, 0} + trailer(5, 6, 16, 5, 2000));
        record(block, PERF_RECORD_AUX, 0, std::vector<std::uint64_t>{0, 64, 0} + trailer(5, 6, 17, 2, 900));
    };
    no_aux_bytes_t bytes;
    // Its own clock function passes raw values through and its events are thrown away. The times
    // in the task list come from the parser, which has already taken off the origin.
    spe_data_processor_t processor(bytes, [](std::uint64_t raw) { return static_cast<std::int64_t>(raw); },
                                   [](std::int64_t, pass_two_event_t&&) {});
    // Just CPU 2 gets a device. The record on CPU 5 must therefore be tolerated without one,
    // although its binding is still reported.
    processor.add_device(2, {}, {});
    // Has to come before parse(), which creates the parser and copies the pointer.
    spe = &processor;
    spe_records();
    parse(0, block);

    std::vector<std::pair<std::int64_t, task_id_t>> tasks;
    for (const spe_task_entry_t& entry : processor.devices().at(2).tasks) {
        tasks.emplace_back(entry.time, entry.task);
    }
    // The entry expected after a switch-out: no process, and the idle thread id.
    const task_id_t none{std::nullopt, thread_id_t::idle_or_invalid};
    // The AUX record takes the trailer's task (5, 6), while the ITRACE_START record takes the
    // body's (7, 8) and ignores the trailer's (1, 1). Switch-ins take the trailer's task, and both
    // kinds of switch-out clear it. The entry at time 15 also triggers the warning below, since
    // tid 4 was announced and tid 3 came in.
    EXPECT_EQ(tasks, (std::vector<std::pair<std::int64_t, task_id_t>>{
                         {10, task(5, 6)}, {11, task(7, 8)}, {12, none}, {13, task(9, 9)}, {14, none}, {15, task(3, 3)}}));
    // CPU 2 is bound once although six of its records belong to the SPE event. The AUX record with
    // id 900 binds nothing.
    EXPECT_EQ(binds, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{2, spe_key}, {5, spe_key}}));
    // No scheduler switches come of them, and the CPU counts as without
    // switch data.
    EXPECT_THAT(all<context_switch_t>(), IsEmpty());
    EXPECT_EQ(parser().state().cpus_with_context_switches.count(2), 0u);
    EXPECT_THAT(sink.texts(logging::log_level_t::warn),
                ElementsAre("Possible state tracking issue or data loss event. Previous outgoing tid does not match "
                            "incoming tid"));

    // A switch before the time the device's stream reached breaks the order.
    processor.catch_up(20);
    // Without this the earlier records would be parsed a second time, and the throw could come
    // from one of them.
    block.clear();
    record(block, PERF_RECORD_ITRACE_START, 0, std::vector<std::uint64_t>{pid_tid(7, 8)} + trailer(1, 1, 19, 2, 2000));
    EXPECT_THROW(parse(0, block), assertion_failure_t);
}

TEST_F(PerfRecordParserTest, WithSpeProcessingOffSpeSwitchesAreOrdinarySwitches) {
    std::vector<std::uint8_t> block;
    // With `spe` left null the AUX record yields neither a binding nor a switch, and the switch
    // record goes down the ordinary path.
    record(block, PERF_RECORD_AUX, 0, std::vector<std::uint64_t>{0, 64, 0} + trailer(5, 6, 10, 2, 2000));
    record(block, PERF_RECORD_SWITCH, 0, trailer(9, 9, 13, 2, 2000));
    parse(0, block);
    EXPECT_THAT(binds, IsEmpty());
    const auto switches = all<context_switch_t>();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].task, task(9, 9));
}

TEST_F(PerfRecordParserTest, ForkAndExitUseTheirOwnTime) {
    // Each pair here is child then parent: the first word holds the process ids 20 and 10, the
    // second the thread ids 21 and 10. The trailers say capture time 0, so the expected 40 and 50
    // can only come from the time word in the body.
    std::vector<std::uint8_t> block;
    record(block, PERF_RECORD_FORK, 0,
           std::vector<std::uint64_t>{pid_tid(20, 10), pid_tid(21, 10), 40 + origin} + trailer(20, 21, 0, 0, 900));
    record(block, PERF_RECORD_EXIT, 0,
           std::vector<std::uint64_t>{pid_tid(20, 10), pid_tid(21, 10), 50 + origin} + trailer(20, 21, 0, 0, 900));
    parse(0, block);
    ASSERT_EQ(events.size(), 2u);
    const auto fork = std::get<thread_fork_event_t<task_id_t>>(events[0].event);
    EXPECT_EQ(fork.parent, task(10, 10));
    EXPECT_EQ(fork.child, task(20, 21));
    EXPECT_EQ(events[0].time, 40);
    EXPECT_EQ(std::get<thread_exit_event_t<task_id_t>>(events[1].event).task, task(20, 21));
    EXPECT_EQ(events[1].time, 50);
}

// ---- samples ----

TEST_F(PerfRecordParserTest, CpuClockSampleWithoutAddressGivesTheFirstSwitchOnly) {
    // The parser has no address to build a chain from, so no backtrace comes out. The sample still
    // tells which task runs on CPU 1, and as the first word on that CPU it gives a switch.
    std::vector<std::uint8_t> block;
    // No chain, IP 0, no registers (abi word 0).
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER, sample_head(100, 0, 5, 5, 10, 1) + std::vector<std::uint64_t>{0, 0});
    parse(0, block);
    ASSERT_THAT(kinds(), ElementsAre(switch_index));
    EXPECT_EQ(all<context_switch_t>()[0].task, task(5, 5));
}

TEST_F(PerfRecordParserTest, UnknownCpumodeTakesTheUserPcWhenTheKernelIpIsExcluded) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    // The expected line is logged at debug level, so the minimum has to be lowered for the sink to
    // receive it.
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    // Chain of markers only; an excluded kernel IP; the user registers of
    // an AArch64 process with its PC.
    ds::perf::perf_register_values_t registers;
    registers.abi = ds::perf::perf_sample_regs_abi_t::abi_64;
    // In perf's AArch64 numbering register 31 is the stack pointer and 32 the program counter, so
    // 0x400000 is the address that must take the place of the excluded kernel IP.
    registers.values = {{31, 0x7ff000}, {32, 0x400000}};
    registers.aarch64_numbering = true;
    // The marker-only chain offers no address and the kernel IP is ruled out, which leaves the
    // user PC. Cpumode 0 does not say which context it belongs to, so user is assumed and the
    // assumption is logged.
    EXPECT_THAT(prepare_call_chain({user_marker, kernel_marker}, 0, 0xFFFFFFC010000000ull, registers, true),
                ElementsAre(user_marker, 0x400000u));
    EXPECT_THAT(sink.texts(logging::log_level_t::debug),
                ElementsAre("Could not determine callchain context: assuming user for address 0x0000000000400000"));
}

TEST_F(PerfRecordParserTest, CallChainPreparation) {
    const ds::perf::perf_register_values_t none;
    struct case_t {
        const char* name;
        std::vector<std::uint64_t> chain;
        std::uint16_t cpumode;
        std::uint64_t ip;
        bool exclude_kernel;
        std::vector<std::uint64_t> expected;
    };
    // Covers two decisions: which address to use when the chain has none, and which marker goes in
    // front. Zero entries are dropped, so {0x1000, 0, 0x2000} in user mode becomes the user
    // marker, 0x1000 and 0x2000. A chain of markers alone counts as empty and falls back to the
    // IP, and with no IP either the result is empty. A chain that starts with a marker is left
    // alone.
    const std::vector<case_t> cases = {
        {"32-bit kernel address, unknown mode", {0xC0001000}, 0, 0, false, {kernel_marker, 0xC0001000}},
        {"user address, unknown mode", {0x1000}, 6, 0, false, {user_marker, 0x1000}},
        {"known mode leads", {0x1000, 0, 0x2000}, PERF_RECORD_MISC_USER, 0, false, {user_marker, 0x1000, 0x2000}},
        {"chain already led", {kernel_marker, 0xffff0000, user_marker, 0x10}, 0, 0, false,
         {kernel_marker, 0xffff0000, user_marker, 0x10}},
        {"no chain: the IP", {}, PERF_RECORD_MISC_KERNEL, 0xFFFF800000001000ull, false,
         {kernel_marker, 0xFFFF800000001000ull}},
        {"excluded kernel IP and no PC: still the IP", {}, PERF_RECORD_MISC_KERNEL, 0xFFFF800000001000ull, true,
         {kernel_marker, 0xFFFF800000001000ull}},
        {"markers only, excluded kernel IP", {user_marker}, PERF_RECORD_MISC_KERNEL, 0xFFFF800000001000ull, true,
         {kernel_marker, 0xFFFF800000001000ull}},
        {"nothing at all", {user_marker}, PERF_RECORD_MISC_USER, 0, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepare_call_chain(c.chain, c.cpumode, c.ip, none, c.exclude_kernel), c.expected) << c.name;
    }
    // Mode 6 is accepted as unknown in the table above, whereas 7 is refused with an assertion.
    EXPECT_THROW((void)prepare_call_chain({0x10}, 7, 0, none, false), assertion_failure_t);
}

TEST_F(PerfRecordParserTest, ContextSwitchSampleGivesASwitchWithoutTaskAndAnOffCpuBacktrace) {
    std::vector<std::uint8_t> block;
    // The CPU already saw a task, so only the sample's own switch follows.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_KERNEL,
           sample_head(200, 0xffff000000001000ull, 5, 6, 10, 1) + std::vector<std::uint64_t>{2, kernel_marker, 0xffff000000001000ull});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_KERNEL,
           sample_head(200, 0xffff000000001000ull, 5, 6, 11, 1) + std::vector<std::uint64_t>{2, kernel_marker, 0xffff000000001000ull});
    parse(0, block);
    // First sample: the CPU's first task, then the switch-out; second: the
    // switch-out only.
    EXPECT_THAT(kinds(), ElementsAre(switch_index, switch_index, backtrace_index, switch_index, backtrace_index));
    const auto switches = all<context_switch_t>();
    // Comes from seeing task (5, 6) on CPU 1 for the first time. The next switch is the sample's
    // own and has no task, because the sampled thread is just leaving the CPU.
    EXPECT_EQ(switches[0].task, task(5, 6));
    EXPECT_FALSE(switches[1].task.pid.has_value());
    EXPECT_EQ(switches[1].task.tid, thread_id_t::idle_or_invalid);
    const auto backtrace = all<backtrace_t>()[0];
    EXPECT_EQ(backtrace.kind, sample_kind_t::off_cpu);
    // The context-switches event says nothing about why the thread left, so the reason stays 0.
    // Tracepoint samples can supply one through their answer.
    EXPECT_EQ(backtrace.switch_reason, 0u);
    EXPECT_THAT(backtrace.call_chain, ElementsAre(kernel_marker, 0xffff000000001000ull));
}

TEST_F(PerfRecordParserTest, SuppressedSampleSwitchesLeaveOnlyTheFirstOfACpu) {
    // Has to precede parse(), which would otherwise create a parser that does not suppress
    // switches.
    parser(true);
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 3; ++i) {
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(100, 0x1000, 5, 5, 10 + i, 1) + std::vector<std::uint64_t>{1, 0x1000, 0});
    }
    parse(0, block);
    EXPECT_THAT(kinds(), ElementsAre(switch_index, backtrace_index, backtrace_index, backtrace_index));
    const auto backtrace = all<backtrace_t>()[0];
    EXPECT_EQ(backtrace.kind, sample_kind_t::periodic);
    EXPECT_EQ(backtrace.task, task(5, 5));
    EXPECT_EQ(backtrace.core, 1u);
    // The sample's chain held only 0x1000. The user marker was put in front because the record's
    // misc field says user mode.
    EXPECT_THAT(backtrace.call_chain, ElementsAre(user_marker, 0x1000u));
}

TEST_F(PerfRecordParserTest, OnlyTheFirstTimerEventGivesPeriodicSamplesAndTheRestAreCounted) {
    // cpu-clock (key 1) is the first timer event; task-clock would add its
    // samples to the same periodic counts, and page-faults has no counter
    // series: neither can be shown, and both are counted per event.
    constexpr std::int32_t task_clock_key = 40;
    constexpr std::int32_t page_faults_key = 41;
    // Added to the table before the first parse(), so these events are already known when the
    // parser is created.
    table.add_attribute(task_clock_key, attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, PERF_SAMPLE_CALLCHAIN));
    table.add_id(4000, task_clock_key);
    table.add_attribute(page_faults_key,
                        attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS, PERF_SAMPLE_PERIOD | PERF_SAMPLE_CALLCHAIN));
    table.add_id(4100, page_faults_key);
    std::vector<std::uint8_t> block;
    // The bodies differ with the attributes. Cpu-clock ends with a register word, task-clock has a
    // chain alone, and page-faults puts its period, 2000, before the chain.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(100, 0x1000, 5, 5, 10, 1) + std::vector<std::uint64_t>{1, 0x1000, 0});
    for (int i = 0; i < 2; ++i) {
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(4000, 0x2000, 5, 5, 11 + i, 1) + std::vector<std::uint64_t>{1, 0x2000});
    }
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(4100, 0x3000, 5, 5, 13, 1) + std::vector<std::uint64_t>{2000, 1, 0x3000});
    parse(0, block);
    const auto backtraces = all<backtrace_t>();
    ASSERT_EQ(backtraces.size(), 1U);
    EXPECT_EQ(backtraces[0].kind, sample_kind_t::periodic);
    EXPECT_THAT(backtraces[0].call_chain, ElementsAre(user_marker, 0x1000u));
    // The counts are samples, not periods: the page fault sample with period 2000 adds 1.
    // Cpu-clock is missing from the map because its sample was shown.
    EXPECT_EQ(parser().unshown_samples(),
              (std::map<std::int32_t, std::uint64_t>{{task_clock_key, 2}, {page_faults_key, 1}}));
    const std::string text = parser().unshown_samples_text();
    EXPECT_THAT(text, HasSubstr("3 samples are in no report"));
    EXPECT_THAT(text, HasSubstr("2 of task-clock (key 40)"));
    EXPECT_THAT(text, HasSubstr("1 of page-faults (key 41)"));
}

TEST_F(PerfRecordParserTest, UnshownTracepointSamplesTakeTheNameTheCaptureGivesThem) {
    struct case_t {
        const char* description;
        std::function<std::string(std::int32_t, std::uint64_t)> name;
        const char* expected;
    };
    // A missing function and one that returns an empty name must give the same fallback text,
    // built from the event type and the config in hex: 372 is 0x174.
    const case_t cases[] = {
        {"no description", nullptr, "1 of event type 2 config 0x174 (key 30)"},
        {"named", [](std::int32_t key, std::uint64_t config) {
             return key == tracepoint_key && config == 372 ? std::string("sched:sched_switch") : std::string();
         }, "1 of sched:sched_switch (key 30)"},
        {"described without a name", [](std::int32_t, std::uint64_t) { return std::string(); },
         "1 of event type 2 config 0x174 (key 30)"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.description);
        // The name function is copied when the parser is created, so each case needs a new parser.
        // That also clears the counts, which keeps every case at one sample.
        parser_.reset();
        tracepoint_name = c.name;
        std::vector<std::uint8_t> block;
        // The raw field begins with a 32-bit byte count, so the first four data bytes share its
        // word. The remaining two sit in the next word, 0x0605, padded with zeros.
        const std::uint64_t raw_head = 6 | (std::uint64_t{0x04030201} << 32);
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(3000, 0x1000, 5, 6, 10, 2) + std::vector<std::uint64_t>{1, 0x1000, raw_head, 0x0605});
        parse(0, block);
        EXPECT_THAT(parser().unshown_samples_text(), HasSubstr(std::string("1 samples are in no report: ") + c.expected));
    }
}

TEST_F(PerfRecordParserTest, EverySampleShownLeavesNoWarning) {
    std::vector<std::uint8_t> block;
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(100, 0x1000, 5, 5, 10, 1) + std::vector<std::uint64_t>{1, 0x1000, 0});
    parse(0, block);
    EXPECT_TRUE(parser().unshown_samples().empty());
    EXPECT_EQ(parser().unshown_samples_text(), "");
}

/// A grouped read: nr, then (value, id) pairs.
std::vector<std::uint64_t> group_read(std::uint64_t leader, std::uint64_t second) {
    return {2, leader, 300, second, 301};
}

TEST_F(PerfRecordParserTest, GroupedReadWithADroppedValueIsDiscarded) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    // Keeps the samples' switches down to the first of the CPU; the assertions below look at
    // counters and backtraces.
    parser(true);
    std::vector<std::uint8_t> block;
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(300, 0x1000, 5, 5, 10, 1) + group_read(100, 50) + std::vector<std::uint64_t>{1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(300, 0x1000, 5, 5, 20, 1) + group_read(130, 80) + std::vector<std::uint64_t>{1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(300, 0x1000, 5, 5, 30, 1) + group_read(160, 70) + std::vector<std::uint64_t>{1, 0x1000});
    parse(0, block);
    const auto counters = all<counter_t>();
    // Two counters a sample for three samples, so index 4 starts the third.
    ASSERT_EQ(counters.size(), 6u);
    // First sample: deltas 0; second: 30 and 30; third: second value fell.
    EXPECT_EQ(counters[2].value, 30);
    EXPECT_EQ(counters[3].value, 30);
    EXPECT_EQ(counters[4].key, (counter_key_t{group_key, counter_key_kind_t::static_series}));
    // The leader went from 130 to 160 and would count 30 by itself, but the second value fell from
    // 80 to 70. One negative difference spoils the whole group, so both counters are 0.
    EXPECT_EQ(counters[4].value, 0);
    EXPECT_EQ(counters[5].key, (counter_key_t{group_second_key, counter_key_kind_t::static_series}));
    EXPECT_EQ(counters[5].value, 0);
    const auto backtraces = all<backtrace_t>();
    ASSERT_EQ(backtraces.size(), 2u) << "the discarded sample has no backtrace";
    EXPECT_EQ(backtraces[1].kind, sample_kind_t::counter_overflow);
    // The grouped values travel with the backtrace too, as differences and not totals: 130 - 100 =
    // 30.
    ASSERT_EQ(backtraces[1].counter_values.size(), 2u);
    EXPECT_EQ(backtraces[1].counter_values[0].value, 30u);
    const auto traces = sink.texts(logging::log_level_t::trace);
    ASSERT_EQ(traces.size(), 1u);
    // Matches the start of the line because just the sample's time, CPU and task are of interest
    // here.
    EXPECT_THAT(traces[0], ::testing::StartsWith("Discarding sample due to negative value { T=30, CPU=1, TASK={5, 5}"));
}

TEST_F(PerfRecordParserTest, FirstSampleAfterALossOnItsCpuIsDiscarded) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    parser(true);
    std::vector<std::uint8_t> block;
    // The loss carries another event's id but the same CPU. The mark belongs to the CPU, so it
    // still affects the samples of id 300.
    record(block, PERF_RECORD_LOST_SAMPLES, 0, std::vector<std::uint64_t>{3} + trailer(5, 5, 5, 1, 900));
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(300, 0x1000, 5, 5, 10, 1) + group_read(100, 50) + std::vector<std::uint64_t>{1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(300, 0x1000, 5, 5, 20, 1) + group_read(110, 60) + std::vector<std::uint64_t>{1, 0x1000});
    parse(0, block);
    // The sample at 10 uses up the loss mark, so the one at 20 is shown again. Were the mark kept,
    // everything later on this CPU would be dropped.
    EXPECT_EQ(all<backtrace_t>().size(), 1u);
    const auto traces = sink.texts(logging::log_level_t::trace);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_THAT(traces[0], ::testing::StartsWith("Discarding sample due to data lost { T=10, CPU=1"));
}

TEST_F(PerfRecordParserTest, UngroupedMetricWithANegativeDeltaCountsZeroAndStaysAMetricSample) {
    parser(true);
    std::vector<std::uint8_t> block;
    // An ungrouped read is the value and then the id, with no count in front, followed by the
    // chain.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 10, 1) + std::vector<std::uint64_t>{100, 700, 1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 20, 1) + std::vector<std::uint64_t>{130, 700, 1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 30, 1) + std::vector<std::uint64_t>{120, 700, 1, 0x1000});
    parse(0, block);
    const auto counters = all<counter_t>();
    ASSERT_EQ(counters.size(), 3u);
    EXPECT_EQ(counters[1].value, 30);
    EXPECT_EQ(counters[2].key, (counter_key_t{metric_key, counter_key_kind_t::metric_series}));
    // The total fell from 130 to 120. The counter becomes 0 as in a group, but the sample is kept,
    // so three backtraces are expected where the grouped case loses one.
    EXPECT_EQ(counters[2].value, 0);
    const auto backtraces = all<backtrace_t>();
    ASSERT_EQ(backtraces.size(), 3u);
    EXPECT_EQ(backtraces[2].kind, sample_kind_t::other);
    ASSERT_EQ(backtraces[2].counter_values.size(), 1u);
    EXPECT_EQ(backtraces[2].counter_values[0].key, static_cast<std::uint32_t>(metric_key));
    // The backtrace of a metric sample counts the sample by its period, 1 from attribute(), and
    // not by the difference that goes to the counter.
    EXPECT_EQ(backtraces[2].counter_values[0].value, 1u) << "the attribute's sample period";
}

TEST_F(PerfRecordParserTest, SampleWithoutTidHasNoBacktraceButItsCounterValues) {
    std::vector<std::uint8_t> block;
    // With no task word the time follows the IP directly, which is why sample_head() cannot be
    // used. The last word is the sample's period.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER, {1100, 0x1000, 10 + origin, 1, 5});
    parse(0, block);
    ASSERT_THAT(kinds(), ElementsAre(counter_index));
    const auto counter = all<counter_t>()[0];
    EXPECT_EQ(counter.key, (counter_key_t{untasked_key, counter_key_kind_t::static_series}));
    // Uses the period recorded in the sample, 5, not the attribute's 1000.
    EXPECT_EQ(counter.value, 5);
    EXPECT_EQ(counter.core, 1u);
    // With no task there can be no backtrace and no switch either, so the counter stands alone in
    // kinds().
    EXPECT_FALSE(counter.task.has_value());
}

TEST_F(PerfRecordParserTest, TracepointSamplesAskTheProcessorForTheirCountKeyAndSwitchReason) {
    struct call_t {
        std::int64_t time;
        std::uint32_t cpu;
        std::optional<task_id_t> task;
        std::uint64_t config;
        std::vector<std::uint8_t> raw;
    };
    std::vector<call_t> calls;
    // Records the arguments and gives a fixed answer. The raw bytes are copied because a span owns
    // nothing and must not be relied on after the call.
    tracepoint_sample = [&calls](std::int64_t time, std::uint32_t cpu, const std::optional<task_id_t>& task,
                                 std::uint64_t config, std::span<const std::uint8_t> raw) {
        calls.push_back({time, cpu, task, config, {raw.begin(), raw.end()}});
        perf_tracepoint_answer_t answer;
        answer.count_key = 55;
        answer.switch_reason = context_switch_reason_t(2);
        return answer;
    };
    std::vector<std::uint8_t> block;
    // Chain of one user address; raw record of 6 bytes (size word, then the
    // bytes, padded to the next word).
    const std::uint64_t raw_head = 6 | (std::uint64_t{0x04030201} << 32);
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(3000, 0x1000, 5, 6, 10, 2) + std::vector<std::uint64_t>{1, 0x1000, raw_head, 0x0605});
    parse(0, block);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].time, 10);
    EXPECT_EQ(calls[0].cpu, 2U);
    EXPECT_EQ(calls[0].task, task(5, 6));
    EXPECT_EQ(calls[0].config, 372U);
    // The six data bytes without the size in front or the padding behind.
    EXPECT_EQ(calls[0].raw, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    const auto counters = all<counter_t>();
    ASSERT_EQ(counters.size(), 1U);
    // The key comes from the answer, 55, and not from the sample's attribute key 30. It needs no
    // entry in static_series_keys.
    EXPECT_EQ(counters[0].key, (counter_key_t{55, counter_key_kind_t::static_series}));
    EXPECT_EQ(counters[0].value, 1);
    const auto backtraces = all<backtrace_t>();
    ASSERT_EQ(backtraces.size(), 1U);
    EXPECT_EQ(backtraces[0].switch_reason, 2U);
    EXPECT_EQ(backtraces[0].kind, sample_kind_t::off_cpu) << "a switch reason makes a context-switch sample";
    ASSERT_EQ(backtraces[0].counter_values.size(), 1U);
    EXPECT_EQ(backtraces[0].counter_values[0].key, 55U);
}

TEST_F(PerfRecordParserTest, TracepointSwitchWithoutCountValuesStillGivesAnOffCpuBacktrace) {
    struct case_t {
        std::optional<context_switch_reason_t> reason;
        bool backtrace;
    };
    // The same sample is parsed with and without a reason, so the answer's reason is the sole
    // cause of any difference in the result.
    for (const case_t& c : {case_t{context_switch_reason_t(1), true}, case_t{std::nullopt, false}}) {
        SCOPED_TRACE(c.reason ? "with a switch reason" : "without a switch reason");
        events.clear();
        // The parser holds the previous case's answer function, which refers to that case's `c`.
        // It has to be replaced before the next parse.
        parser_.reset();
        tracepoint_sample = [&c](std::int64_t, std::uint32_t, const std::optional<task_id_t>&, std::uint64_t,
                                 std::span<const std::uint8_t>) {
            perf_tracepoint_answer_t answer;
            answer.switch_reason = c.reason;
            return answer;
        };
        std::vector<std::uint8_t> block;
        // A tracepoint of no series: the sample carries no counter value.
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_KERNEL,
               sample_head(3000, 0xffff000000002000ull, 5, 6, 10, 2) +
                   std::vector<std::uint64_t>{2, kernel_marker, 0xffff000000002000ull, 0});
        parse(0, block);
        EXPECT_TRUE(all<counter_t>().empty());
        const auto backtraces = all<backtrace_t>();
        if (!c.backtrace) {
            // With neither a count nor a reason the sample has nothing to show, and no backtrace
            // is made.
            EXPECT_TRUE(backtraces.empty());
            continue;
        }
        ASSERT_EQ(backtraces.size(), 1U);
        EXPECT_EQ(backtraces[0].kind, sample_kind_t::off_cpu);
        EXPECT_EQ(backtraces[0].switch_reason, 1U);
        EXPECT_TRUE(backtraces[0].counter_values.empty());
        EXPECT_THAT(backtraces[0].call_chain, ElementsAre(kernel_marker, 0xffff000000002000ull));
    }
}

TEST_F(PerfRecordParserTest, WithoutOffCpuRecordingContextSwitchSamplesAreNoCpuTimeAndAreCounted) {
    // Like the other options, this must be set before parse() creates the parser.
    off_cpu_samples = false;
    tracepoint_sample = [](std::int64_t, std::uint32_t, const std::optional<task_id_t>&, std::uint64_t,
                           std::span<const std::uint8_t>) {
        perf_tracepoint_answer_t answer;
        // Giving both a count and a reason separates two effects: the count must survive while the
        // off-CPU backtrace is withheld.
        answer.count_key = 55;
        answer.switch_reason = context_switch_reason_t(1);
        return answer;
    };
    tracepoint_name = [](std::int32_t key, std::uint64_t) {
        return key == tracepoint_key ? std::string("sched:sched_switch") : std::string();
    };
    std::vector<std::uint8_t> block;
    // A cpu-clock sample, two sched_switch samples and one of the
    // context-switches event.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(100, 0x1000, 5, 6, 10, 0) + std::vector<std::uint64_t>{1, 0x1000, 0});
    const std::uint64_t raw_head = 6 | (std::uint64_t{0x04030201} << 32);
    for (int i = 0; i < 2; ++i) {
        // The header says kernel mode and the chain starts with the kernel marker, as expected
        // when a task is sampled inside the scheduler.
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_KERNEL,
               sample_head(3000, 0xffff000000002000ull, 5, 6, 11 + i, 0) +
                   std::vector<std::uint64_t>{2, kernel_marker, 0xffff000000002000ull, raw_head, 0x0605});
    }
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_KERNEL,
           sample_head(200, 0xffff000000001000ull, 5, 6, 13, 0) +
               std::vector<std::uint64_t>{2, kernel_marker, 0xffff000000001000ull});
    parse(0, block);
    const auto backtraces = all<backtrace_t>();
    ASSERT_EQ(backtraces.size(), 1U) << "only the timer sample is CPU time";
    EXPECT_EQ(backtraces[0].kind, sample_kind_t::periodic);
    // The tracepoint still counts in its series, and the switches still
    // switch the CPU's task.
    EXPECT_EQ(all<counter_t>().size(), 2U);
    EXPECT_FALSE(all<context_switch_t>().empty());
    // The tracepoint samples are listed as unshown although they were counted in a series, since
    // what is missing is their backtrace. With the context-switches sample that makes the 3 in the
    // text.
    EXPECT_EQ(parser().unshown_samples(), (std::map<std::int32_t, std::uint64_t>{{switch_key, 1}, {tracepoint_key, 2}}));
    const std::string text = parser().unshown_samples_text();
    EXPECT_THAT(text, HasSubstr("3 samples are in no report"));
    EXPECT_THAT(text, HasSubstr("2 of sched:sched_switch (key 30)"));
}

/// A grouped read of three: the hardware leader 300, its second event 301
/// and the tracepoint 302.
std::vector<std::uint64_t> group_read_with_tracepoint(std::uint64_t leader, std::uint64_t second,
                                                      std::uint64_t tracepoint) {
    // The leading count must match the number of pairs, here three, because the chain starts right
    // after the last pair.
    return {3, leader, 300, second, 301, tracepoint, 302};
}

TEST_F(PerfRecordParserTest, GroupedReadSkipsATracepointTheProcessorCountsItself) {
    struct case_t {
        const char* name;
        bool consumed;
        std::vector<std::int32_t> keys;
        std::vector<std::uint64_t> values;
    };
    // The tracepoint's total goes from 7 to 9, so when counted here it adds a third value of 2.
    // When counted elsewhere it disappears from the group and the hardware values keep their 30
    // each.
    const std::vector<case_t> cases{
        {"counted elsewhere", true, {group_key, group_second_key}, {30, 30}},
        {"counted here", false, {group_key, group_second_key, group_tracepoint_key}, {30, 30, 2}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The parser still holds a callback that refers to the last round's `asked` and `c`.
        // Dropping it here comes before those references could be used again.
        parser_.reset();
        std::vector<std::pair<std::int32_t, std::uint64_t>> asked;
        tracepoint_consumed_elsewhere = [&c, &asked](std::int32_t key, std::uint64_t config) {
            asked.emplace_back(key, config);
            return c.consumed;
        };
        parser(true);
        std::vector<std::uint8_t> block;
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(300, 0x1000, 5, 5, 10, 1) + group_read_with_tracepoint(100, 50, 7) +
                   std::vector<std::uint64_t>{1, 0x1000});
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(300, 0x1000, 5, 5, 20, 1) + group_read_with_tracepoint(130, 80, 9) +
                   std::vector<std::uint64_t>{1, 0x1000});
        parse(0, block);
        // Only the tracepoint of the group is asked about, once a sample.
        EXPECT_THAT(asked, ElementsAre(std::pair<std::int32_t, std::uint64_t>{group_tracepoint_key, 373},
                                       std::pair<std::int32_t, std::uint64_t>{group_tracepoint_key, 373}));
        const auto backtraces = all<backtrace_t>();
        ASSERT_EQ(backtraces.size(), 2U);
        // Looks at the second sample because the first has no earlier read to compare with and its
        // differences would be 0.
        const auto& values = backtraces[1].counter_values;
        ASSERT_EQ(values.size(), c.keys.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].key, static_cast<std::uint32_t>(c.keys[i]));
            EXPECT_EQ(values[i].value, c.values[i]);
        }
        EXPECT_EQ(backtraces[1].kind, sample_kind_t::counter_overflow);
        std::size_t tracepoint_counters = 0;
        for (const auto& counter : all<counter_t>()) {
            tracepoint_counters += counter.key.key == static_cast<std::uint32_t>(group_tracepoint_key) ? 1 : 0;
        }
        // One counter event for each of the two samples when counted here. When the processor
        // counts the tracepoint itself, a second series for it would count the same hits twice.
        EXPECT_EQ(tracepoint_counters, c.consumed ? 0U : 2U);
    }
}

TEST_F(PerfRecordParserTest, GroupedReadIntoAMetricOrPerThreadSeriesIsAnAssertion) {
    struct case_t {
        const char* name;
        std::set<std::int32_t> metric;
        std::set<std::int32_t> thread;
        const char* expression;
    };
    // The group's second key is already a static series; each case adds it to one more set. A
    // grouped read cannot feed such a series, and the parser asserts rather than counting it
    // wrongly.
    const std::vector<case_t> cases{
        {"metric series", {group_second_key}, {}, "!metric_series"},
        {"per-thread series", {}, {group_second_key}, "!thread_series"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        parser_.reset();
        // Both sets are assigned in each round, so the entry from the previous case does not carry
        // over. They are copied when parser(true) runs just below.
        metric_series_keys = c.metric;
        thread_series_keys = c.thread;
        parser(true);
        std::vector<std::uint8_t> block;
        record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
               sample_head(300, 0x1000, 5, 5, 10, 1) + group_read(100, 50) + std::vector<std::uint64_t>{1, 0x1000});
        // Caught by hand instead of with EXPECT_THROW so that the message can be checked. It must
        // contain the asserted expression, so the texts in the table are tied to variable names
        // inside the parser.
        try {
            parse(0, block);
            ADD_FAILURE() << "no assertion";
        } catch (const assertion_failure_t& failure) {
            EXPECT_THAT(failure.what(), HasSubstr(c.expression));
        }
    }
}

TEST_F(PerfRecordParserTest, TracepointSamplesTheProcessorCountsItselfGiveNoPeriodCounter) {
    tracepoint_sample = [](std::int64_t, std::uint32_t, const std::optional<task_id_t>&, std::uint64_t,
                           std::span<const std::uint8_t>) {
        perf_tracepoint_answer_t answer;
        // Neither a count key nor a switch reason is set, so this flag alone tells the parser to
        // leave the sample uncounted. With no value to carry there is no backtrace either.
        answer.consumed_elsewhere = true;
        return answer;
    };
    std::vector<std::uint8_t> block;
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(3000, 0x1000, 5, 6, 10, 2) + std::vector<std::uint64_t>{1, 0x1000, 0});
    parse(0, block);
    EXPECT_TRUE(all<counter_t>().empty());
    EXPECT_TRUE(all<backtrace_t>().empty());
}

// ---- throttling ----

struct throttle_step_t {
    enum kind_t { throttle, unthrottle, sample } kind;
    std::int32_t key;
    std::int64_t time;
    bool discarded = false;  // for samples
};

TEST(PerfThrottleTest, Table) {
    // One record for all steps puts keys 7 and 8 into the same series and so into the same
    // throttle state.
    const metric_record_t record{0, {metric_series}};
    struct case_t {
        const char* name;
        std::vector<throttle_step_t> steps;
    };
    using s = throttle_step_t;
    // A throttle lapses without an unthrottle once enough time has passed: a sample 2 ms later is
    // discarded and one 5 ms later is not. With keys 7 and 8 throttled and only 8 released, the
    // first sample of 7 is still discarded, even 10 ms on, and the second passes. An unthrottle at
    // 30 ms does not help a sample at 20 ms, and one at 9 ms does not cancel a throttle at 10 ms.
    const std::vector<case_t> cases = {
        {"still throttled", {{s::throttle, 7, 10 * ms}, {s::sample, 7, 12 * ms, true}}},
        {"timed out", {{s::throttle, 7, 10 * ms}, {s::sample, 7, 15 * ms, false}}},
        {"unthrottled", {{s::throttle, 7, 10 * ms}, {s::unthrottle, 7, 11 * ms}, {s::sample, 7, 12 * ms, false}}},
        {"first after an unthrottle of the group",
         {{s::throttle, 7, 10 * ms},
          {s::throttle, 8, 10 * ms},
          {s::unthrottle, 8, 11 * ms},
          {s::sample, 7, 20 * ms, true},
          {s::sample, 7, 21 * ms, false}}},
        {"future unthrottle", {{s::throttle, 7, 10 * ms}, {s::unthrottle, 7, 30 * ms}, {s::sample, 7, 20 * ms, true}}},
        {"unthrottle before the throttle changes nothing",
         {{s::unthrottle, 7, 9 * ms}, {s::throttle, 7, 10 * ms}, {s::sample, 7, 12 * ms, true}}},
    };
    for (const auto& c : cases) {
        // A new tracker for each case, since throttle state would otherwise leak from one case
        // into the next.
        perf_state_tracker_t state;
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case s::throttle:
                case s::unthrottle:
                    state.throttle_metric(step.kind == s::unthrottle, 1, step.time, step.key, record);
                    break;
                case s::sample:
                    // The query also changes the state: asking about a first sample after an
                    // unthrottle uses it up, so the same question for the next sample can get a
                    // different answer. The steps must therefore run in order, each once.
                    EXPECT_EQ(state.is_throttled_ebs_sample(1, step.time, record, step.key), step.discarded)
                        << c.name << " at " << step.time;
                    break;
            }
        }
    }
    perf_state_tracker_t state;
    const metric_record_t exempt{2, {metric_series}};
    state.throttle_metric(false, 1, 10 * ms, 7, exempt);
    // At 1 ms after the throttle an ordinary record would be discarded, as the check after this
    // one shows. The 2 in the record is what exempts it.
    EXPECT_FALSE(state.is_throttled_ebs_sample(1, 11 * ms, exempt, 7));
    // Another CPU has its own state.
    state.throttle_metric(false, 1, 10 * ms, 7, record);
    EXPECT_TRUE(state.is_throttled_ebs_sample(1, 11 * ms, record, 7));
    EXPECT_FALSE(state.is_throttled_ebs_sample(2, 11 * ms, record, 7));
}

TEST(PerfThrottleTest, TimeoutLinesAreTraced) {
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::trace);
    perf_state_tracker_t state;
    const metric_record_t record{0, {50}};
    // The throttle is at 10 ns and the sample exactly 4,000,000 ns later, at 4000010. The sample
    // passes, so a gap of 4 ms already counts as a timeout.
    state.throttle_metric(false, 1, 10, 7, record);
    EXPECT_FALSE(state.is_throttled_ebs_sample(1, 10 + 4'000'000, record, 7));
    // The first line prints the state before the change, with unthrottle_timestamp at -1, and the
    // second the state after it, with the sample's own time filled in. The order of the two lines
    // and the state's text form are both part of the check.
    EXPECT_THAT(sink.texts(logging::log_level_t::trace),
                ElementsAre("Found a sample after a throttle, but there was no unthrottle received. Moving to "
                            "unthrottled state for 7 on 1 @ 4000010 for key 50 with state { unthrottle_timestamp=-1, "
                            "pending_removal_timestamp={}, event_key_to_throttle_timestamp={{7, 10}} }",
                            "Assuming EBS metric sample was unthrottled due to timeout for 7 on 1 @ 4000010 due to 7 "
                            "with state { unthrottle_timestamp=4000010, pending_removal_timestamp={}, "
                            "event_key_to_throttle_timestamp={{7, 10}} }"));
}

TEST(PerfThrottleTest, EventKeysPerThreadOnlyForInheritedCounters) {
    perf_state_tracker_t state;
    const task_id_t a = task(5, 5);
    const task_id_t b = task(5, 6);
    // The last argument says whether the counter is inherited by threads. If so, the same perf id
    // needs a separate key for each task, because each thread has its own running total and mixing
    // them would give false differences.
    const auto first = state.event_key_for_id(42, a, true);
    const auto second = state.event_key_for_id(42, b, true);
    EXPECT_NE(first, second);
    EXPECT_EQ(state.event_key_for_id(42, a, true), first);
    const auto shared = state.event_key_for_id(42, a, false);
    EXPECT_EQ(state.event_key_for_id(42, b, false), shared);
    // For a counter that is not inherited the task plays no part, so a missing one gives the same
    // key.
    EXPECT_EQ(state.event_key_for_id(42, std::nullopt, false), shared);
    // Keys are handed out from 0 in the order they are first asked for. Repeated requests used up
    // none, or the shared key would be higher than 2.
    EXPECT_THAT((std::vector<std::uint64_t>{first, second, shared}), ElementsAre(0u, 1u, 2u));
}

TEST_F(PerfRecordParserTest, ThrottleRecordsDriveTheMetricState) {
    parser(true);
    std::vector<std::uint8_t> block;
    // The body is the time, the event id and the stream id. Its time word is a raw one, so the
    // origin is added by hand.
    record(block, PERF_RECORD_THROTTLE, 0,
           std::vector<std::uint64_t>{10 * ms + origin, 700, 700} + trailer(5, 5, 10 * ms, 1, 700));
    // 2 ms later the metric is still throttled (and assumed unthrottled);
    // the next sample is the first after that and is dropped too; the third
    // clears the throttle and counts.
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 12 * ms, 1) + std::vector<std::uint64_t>{100, 700, 1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 15 * ms, 1) + std::vector<std::uint64_t>{150, 700, 1, 0x1000});
    record(block, PERF_RECORD_SAMPLE, PERF_RECORD_MISC_USER,
           sample_head(700, 0x1000, 5, 5, 16 * ms, 1) + std::vector<std::uint64_t>{170, 700, 1, 0x1000});
    parse(0, block);
    const auto counters = all<counter_t>();
    ASSERT_EQ(counters.size(), 1u);
    // The third read minus the second: 170 - 150. The dropped samples thus still update the
    // remembered total; measured from the first read, the result would have been 70.
    EXPECT_EQ(counters[0].value, 20);
    const auto backtraces = all<backtrace_t>();
    // Throttling takes away the counter values but not the backtraces. All three samples stay, the
    // first two with empty value lists.
    ASSERT_EQ(backtraces.size(), 3u);
    EXPECT_THAT(backtraces[0].counter_values, IsEmpty());
    EXPECT_THAT(backtraces[1].counter_values, IsEmpty());
    EXPECT_EQ(backtraces[0].kind, sample_kind_t::other);
    // Once a sample has counted again, no throttle time may remain for the series on this CPU, or
    // later samples would be measured against an old throttle.
    EXPECT_TRUE(parser().state().throttle_state(1, metric_series).event_key_to_throttle_timestamp.empty());
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
