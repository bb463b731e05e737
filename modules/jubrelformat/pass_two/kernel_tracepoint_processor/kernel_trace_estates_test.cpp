/*
 * Drives the text and page estates with hand-made input and checks the events that come out of the
 * processor's sink. The text tests share a fixture whose clock mapping is plain, so expected times
 * can be read straight off the input lines. The page test builds a small binary stream word by
 * word, with its own tracepoint format and page layout. Both forms are also fed in odd-sized
 * pieces, because the position of block borders must not change the events.
 */
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_trace_estates.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::pass_two {
namespace {

struct pushed_t {
    // The time as the sink receives it, after map_time.
    std::int64_t time;
    pass_two_event_t event;
};

/// A text trace stream of pass two over a processor that records its events.
struct text_fixture_t {
    std::vector<pushed_t> events;
    // Warnings handed to the adder because no timed line came before them; they do not pass
    // through the sink and so are missing from events.
    std::vector<warning_event_t<void>> listed;
    // The settings keep a pointer to this mapper, so it is declared before the processor and
    // outlives it.
    atrace_counter_key_mapper_t keys;
    std::unique_ptr<kernel_tracepoint_processor_t> processor;
    // Declared last so that it is destroyed before the processor it pushes into.
    std::unique_ptr<external::external_protocol_processor_t> estate;

    // The callbacks capture this, so a fixture must not be copied or moved once built.
    explicit text_fixture_t(analysis::counter_definition_map_t counters = {}) {
        kernel_tracepoint_settings_t settings;
        settings.map_time = [](const timestamp_tuple_t& t) {
            // The value -1 makes a time without a clock source visible in the checks; other times
            // pass through unchanged, in nanoseconds.
            return t.clock_source == clock_source_t::none ? std::int64_t{-1} : static_cast<std::int64_t>(t.timestamp);
        };
        settings.sink = [this](std::int64_t time, pass_two_event_t&& event) {
            events.push_back({time, std::move(event)});
        };
        settings.atrace_counters = &keys;
        settings.atrace_enabled = true;
        // The key expected on cpu_frequency samples when no counter is configured for that
        // tracepoint.
        settings.cpufreq_single_key = 9;
        settings.series = tracepoint_counter_series_mapper_t(counters);
        processor = std::make_unique<kernel_tracepoint_processor_t>(std::move(settings));
        estate = make_ftrace_text_estate(*processor, [this](warning_event_t<void>&& w) { listed.push_back(w); });
    }
    // A piece of 0 sends the text as one block, other values cut it every so many bytes, also in
    // the middle of a line. The estate is not finished here, so the tests end their lines with a
    // newline.
    void write(std::string_view text, std::size_t piece = 0) {
        if (piece == 0) piece = std::max<std::size_t>(text.size(), 1);
        for (std::size_t at = 0; at < text.size(); at += piece) {
            const std::string_view part = text.substr(at, piece);
            estate->process_block(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
        }
    }
    // Picks the events of one type out of the recorded ones, keeping their order and times.
    template <typename T>
    std::vector<std::pair<std::int64_t, T>> of() const {
        std::vector<std::pair<std::int64_t, T>> result;
        for (const auto& pushed : events) {
            if (const T* e = std::get_if<T>(&pushed.event)) result.emplace_back(pushed.time, *e);
        }
        return result;
    }
};

// With the defaults this gives a line such as "  bash-1234 [002] d..2 1.5: cpu_idle: state=1
// cpu_id=2".
std::string line(std::string_view time, std::string_view event, std::string_view fields, std::string_view task = "bash-1234",
                 std::string_view cpu = "002") {
    return "  " + std::string(task) + " [" + std::string(cpu) + "] d..2 " + std::string(time) + ": " +
           std::string(event) + ": " + std::string(fields) + "\n";
}

TEST(FtraceTextLines, IdleLineTimes) {
    struct case_t {
        std::string time;
        std::int64_t mapped;
    };
    // The fraction is scaled by its digit count, so "5.5" is 5500000000 ns, and digits after the
    // ninth are cut. A time of zero counts as no time at all and is mapped to -1.
    for (const case_t& c : {case_t{"5123.456789", 5123456789000}, case_t{"5.5", 5500000000},
                            case_t{"1.123456789123", 1123456789}, case_t{"0.000000", -1}}) {
        text_fixture_t f;
        f.write(line(c.time, "cpu_idle", "state=1 cpu_id=2"));
        const auto idle = f.of<idle_event_t>();
        ASSERT_EQ(idle.size(), 1U) << c.time;
        EXPECT_EQ(idle[0].first, c.mapped) << c.time;
        EXPECT_EQ(idle[0].second.core, 2U);
        // A state other than the exit value means that the core went idle.
        EXPECT_FALSE(idle[0].second.in_use);
    }
}

TEST(FtraceTextLines, LinesThatCannotBeReadGiveNothing) {
    text_fixture_t f;
    // The first three lines fail on numbers too large for their type: a thread id beyond 32 bits,
    // a CPU of 2^32 and seconds beyond 64 bits. The next two have an unreadable and a missing
    // state.
    f.write(line("1.5", "cpu_idle", "state=1 cpu_id=2", "bash-99999999999"));
    f.write(line("1.5", "cpu_idle", "state=1 cpu_id=2", "bash-1", "4294967296"));
    f.write(line("99999999999999999999.5", "cpu_idle", "state=1 cpu_id=2"));
    f.write(line("1.5", "cpu_idle", "state=x cpu_id=2"));
    f.write(line("1.5", "cpu_idle", "cpu_id=2"));
    f.write("not a trace line\n");
    EXPECT_TRUE(f.events.empty());
    // A readable line still works after the bad ones, and its values may be hexadecimal or start
    // with a zero.
    f.write(line("1.6", "cpu_idle", "state=0x1 cpu_id=02"));
    EXPECT_EQ(f.of<idle_event_t>().size(), 1U);
}

TEST(FtraceTextLines, LostEventsWarnAtThePreviousLineAndListTheFixedWarningOnce) {
    text_fixture_t f;
    // No timed line has come yet, so this warning and the fixed one go to the list instead of the
    // sink.
    f.write("CPU:0 [LOST 1 EVENTS]\n");
    ASSERT_EQ(f.listed.size(), 2U);
    EXPECT_EQ(f.listed[0].description, "CPU:0 [LOST 1 EVENTS]");
    EXPECT_EQ(f.listed[1].description, ftrace_text_lost_description);
    f.write(line("7.25", "cpu_idle", "state=1 cpu_id=2"));
    f.write("CPU:1 [LOST 50 EVENTS]\nCPU:1 [LOST 2 EVENTS]\n");
    const auto warnings = f.of<warning_event_t<void>>();
    // Two lost-events lines give two warnings each, the line's own text at even positions and the
    // fixed text at odd ones.
    ASSERT_EQ(warnings.size(), 4U);
    // The time of the idle line before them, 7.25 seconds, as neither lost-events line has one.
    EXPECT_EQ(warnings[0].first, 7250000000);
    EXPECT_EQ(warnings[0].second.title, "Incomplete Capture");
    EXPECT_EQ(warnings[0].second.description, "CPU:1 [LOST 50 EVENTS]");
    EXPECT_EQ(warnings[0].second.category, 14U);
    EXPECT_EQ(warnings[0].second.severity, 2U);
    // The fixed warning travels with each; the capture's list keeps one.
    EXPECT_EQ(warnings[1].second.description, ftrace_text_lost_description);
    EXPECT_EQ(warnings[3].second.description, ftrace_text_lost_description);
}

TEST(FtraceTextLines, MarkersFrequencyAndPieces) {
    // Mixes lines that give events with two that must not: the marker name that is one letter
    // short and the print line without text.
    const std::string text = line("1.000001", "tracing_mark_write", "B|42|frame") +
                             line("1.000002", "tracing_mark_write_foo", "B|42|inner") +
                             line("1.000003", "print", "C|42|queued|5") +
                             line("1.000004", "cpu_frequency", "state=0x3e8 cpu_id=1") +
                             line("1.000005", "tracing_mark_writ", "B|42|no") + line("1.000006", "print", "") +
                             "CPU:2 [LOST 3 EVENTS]\n" + line("1.000007", "cpu_idle", "state=4294967295 cpu_id=1");
    text_fixture_t whole;
    whole.write(text);
    const auto pushes = whole.of<annotation_text_flame_push_event_t<task_id_t>>();
    ASSERT_EQ(pushes.size(), 2U);
    EXPECT_EQ(pushes[0].second.label, "frame");
    // The thread comes from the task column "bash-1234"; the 42 inside the marker text does not
    // become the process id.
    EXPECT_EQ(pushes[0].second.task, (task_id_t{std::nullopt, thread_id_t{1234}}));
    EXPECT_EQ(pushes[1].second.label, "inner");
    const auto counters = whole.of<counter_event_t<task_id_t>>();
    ASSERT_EQ(counters.size(), 2U);
    // The first counter name seen by a new mapper gets key 0, in a key space separate from that of
    // the configured counters.
    EXPECT_EQ(counters[0].second.key, (counter_key_t{0, counter_key_kind_t::android_trace}));
    EXPECT_EQ(counters[0].second.value, 5);
    EXPECT_EQ(counters[1].second.key, (counter_key_t{9, counter_key_kind_t::static_series}));
    // The state 0x3e8 is 1000 kHz, reported in Hz.
    EXPECT_EQ(counters[1].second.value, 1000000);
    EXPECT_EQ(counters[1].second.core, 1U);
    // Two pushes, two counters, two warnings for the lost-events line and one idle event.
    EXPECT_EQ(whole.events.size(), 7U);

    // These sizes put block borders inside names, numbers and line ends. The time and the type of
    // each event are compared, not its content.
    for (const std::size_t piece : {1, 2, 7}) {
        text_fixture_t split;
        split.write(text, piece);
        ASSERT_EQ(split.events.size(), whole.events.size()) << piece;
        for (std::size_t i = 0; i < whole.events.size(); ++i) {
            EXPECT_EQ(split.events[i].time, whole.events[i].time) << piece;
            EXPECT_EQ(split.events[i].event.index(), whole.events[i].event.index()) << piece;
        }
    }
}

// Builds a map with a single counter of key 12. Its tracepoint is named "sys/my_event" while the
// trace lines say "my_event", so the tests using it also cover the match without the group in
// front of the slash.
analysis::counter_definition_map_t pattern_counter(const std::string& pattern, const std::string& field = "") {
    analysis::counter_definition_map_t counters;
    counter_record_t record;
    record.key = mostek_key_t{12};
    record.common.counter_name = "pattern_counter";
    record.common.ftrace_tracepoint_name = "sys/my_event";
    record.common.ftrace_tracepoint_field = field;
    record.common.ftrace_regex = pattern;
    EXPECT_TRUE(analysis::counter_definition_map_insert(counters, record));
    return counters;
}

TEST(FtraceTextLines, PatternCounters) {
    struct case_t {
        std::string fields;
        std::optional<std::int64_t> value;  // nothing: the numeric error
    };
    // The group takes everything up to a space. The largest unsigned value wraps to -1, but the
    // same digits with a minus fit no 64-bit reading, and an empty group or "1x" is not a number.
    for (const case_t& c : {case_t{"v=42", 42}, case_t{"v=+7", 7}, case_t{"v=-3", -3},
                            case_t{"v=18446744073709551615", -1}, case_t{"v=-18446744073709551615", std::nullopt},
                            case_t{"v=", std::nullopt}, case_t{"v=1x", std::nullopt}}) {
        text_fixture_t f(pattern_counter("v=([^ ]*)"));
        const std::string text = line("2.0", "my_event", c.fields, "t-5", "001");
        if (!c.value) {
            try {
                f.write(text);
                // Reached if no exception came out of process_block, which is itself the failure.
                ADD_FAILURE() << c.fields;
            } catch (const codec_exception_t& error) {
                EXPECT_EQ(error.code(), codec_error_code_t::invalid_ftrace_counter_regex);
                EXPECT_NE(std::string(error.what()).find("Does not match a numeric value"), std::string::npos);
            }
            continue;
        }
        f.write(text);
        const auto samples = f.of<counter_event_t<task_id_t>>();
        ASSERT_EQ(samples.size(), 1U) << c.fields;
        EXPECT_EQ(samples[0].second.value, *c.value);
        EXPECT_EQ(samples[0].second.key, (counter_key_t{12, counter_key_kind_t::static_series}));
        EXPECT_EQ(samples[0].second.core, 1U);
        EXPECT_EQ(samples[0].second.task, (task_id_t{std::nullopt, thread_id_t{5}}));
    }
    // A pattern that finds nothing in the line is no error, in contrast to a match without a
    // number.
    text_fixture_t no_match(pattern_counter("w=(\\d+)"));
    no_match.write(line("2.0", "my_event", "v=1"));
    EXPECT_TRUE(no_match.events.empty());
}

TEST(FtraceTextLines, FieldAndCountCounters) {
    analysis::counter_definition_map_t counters;
    // Key 20 reads its value from the field "bytes"; key 21 has no field and counts lines.
    for (const auto& [key, field] : {std::pair{20, "bytes"}, std::pair{21, ""}}) {
        counter_record_t record;
        record.key = mostek_key_t{key};
        record.common.ftrace_tracepoint_name = key == 20 ? "kmem/kmalloc" : "irq/irq_handler_entry";
        record.common.ftrace_tracepoint_field = field;
        counters.emplace(record.key, analysis::counter_definition_t{record, nullptr});
    }
    text_fixture_t f(counters);
    f.write(line("1.0", "kmalloc", "ptr=0x1 bytes=0x10"));
    f.write(line("1.1", "kmalloc", "ptr=0x1 bytes=lots"));
    f.write(line("1.2", "irq_handler_entry", "irq=5"));
    f.write(line("1.3", "unknown_event", "x=1"));
    const auto samples = f.of<counter_event_t<task_id_t>>();
    // The line with "bytes=lots" and the one for an unknown tracepoint leave no sample, so two of
    // the four lines count.
    ASSERT_EQ(samples.size(), 2U);
    // The field text 0x10 is read as hexadecimal.
    EXPECT_EQ(samples[0].second.value, 16);
    EXPECT_EQ(samples[0].second.key.key, 20U);
    EXPECT_EQ(samples[1].second.value, 1);
    EXPECT_EQ(samples[1].second.key.key, 21U);
}

TEST(FtracePagesInPassTwo, RecordsAndLostEventsOfEveryPiecing) {
    // One format is known, id 568, whose payload is 16 bytes: the type at 0, the process id at 4,
    // the state at 8 and the CPU at 12.
    std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t> formats;
    formats.emplace(568, ds::ftrace::parse_tracepoint_format(
                             "name: cpu_idle\nID: 568\nformat:\n"
                             "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                             "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
                             "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                             "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n\nprint fmt: \"\"\n"));
    // The layout has a 16-byte page header followed by 4080 bytes of data, so a page is 4096
    // bytes. A record's header word keeps type_len in the low 5 bits and the time delta in the 27
    // bits above.
    const auto layout = external::make_ftrace_page_layout(
        ds::ftrace::parse_header_event_format("\ttype_len    :    5 bits\n\ttime_delta  :   27 bits\n"
                                              "\tarray       :   32 bits\n"),
        ds::ftrace::parse_header_page_format("\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                                             "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
                                             "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n"));
    // Two pages: an idle entry and exit with events lost before the first;
    // an unknown record type in the second.
    std::vector<std::uint8_t> stream(2 * 4096 + 10, 0);
    // Copies the value's bytes to any offset without alignment concerns.
    const auto put = [&](std::size_t at, auto value) { std::memcpy(stream.data() + at, &value, sizeof value); };
    put(0, std::uint64_t{1000});
    // The low part is the number of data bytes, 40 for the ten words below, and bit 31 says that
    // events were lost before this page.
    put(8, std::uint64_t{40} | (std::uint64_t{1} << 31));
    // Two records of five words each. In the first, type_len 4 means four payload words and the
    // delta is 5, followed by type 568, process 7, state 2 and CPU 3. The second has a delta of 6
    // and the state 0xFFFFFFFF, which marks the exit from idle.
    const std::uint32_t idle_words[] = {4 | (5 << 5), 568, 7, 2, 3, 4 | (6 << 5), 568, 7, 0xFFFFFFFF, 3};
    std::memcpy(stream.data() + 16, idle_words, sizeof idle_words);
    put(4096, std::uint64_t{3000});
    put(4096 + 8, std::uint64_t{12});
    // A record of type 999 with a two-word payload, 12 bytes with its header; no format has that
    // id, so it must be skipped without an event.
    const std::uint32_t other[] = {2 | (1 << 5), 999, 0};
    std::memcpy(stream.data() + 4096 + 16, other, sizeof other);

    // Builds a new processor and estate for each piece size, so that no state carries over between
    // runs.
    const auto run = [&](std::size_t piece) {
        std::vector<std::pair<std::int64_t, pass_two_event_t>> events;
        kernel_tracepoint_settings_t settings;
        settings.formats = &formats;
        // The shift by 100 shows in the expected times that each one was mapped exactly once.
        settings.map_time = [](const timestamp_tuple_t& t) { return static_cast<std::int64_t>(t.timestamp) - 100; };
        settings.sink = [&](std::int64_t time, pass_two_event_t&& event) { events.emplace_back(time, std::move(event)); };
        kernel_tracepoint_processor_t processor(std::move(settings));
        auto estate = make_ftrace_page_estate(processor, layout, 3);
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be shorter, and min keeps it from running past the end of the
            // stream.
            estate->process_block(stream.data() + at, std::min(piece, stream.size() - at));
        }
        estate->finish();
        return events;
    };
    const auto whole = run(stream.size());
    // Two idle events and one warning; the unknown record and the 10 bytes left over after the
    // second page add nothing.
    ASSERT_EQ(whole.size(), 3U);
    // The page time 1000 plus the delta 5, less the shift of 100.
    EXPECT_EQ(whole[0].first, 905);
    EXPECT_EQ(std::get<idle_event_t>(whole[0].second).core, 3U);
    EXPECT_FALSE(std::get<idle_event_t>(whole[0].second).in_use);
    // Deltas add up: 1000 + 5 + 6 is 1011, mapped to 911.
    EXPECT_EQ(whole[1].first, 911);
    EXPECT_TRUE(std::get<idle_event_t>(whole[1].second).in_use);
    const auto& lost = std::get<warning_event_t<void>>(whole[2].second);
    // The warning comes after the page's records and bears the time of the last one, although the
    // loss was before the first.
    EXPECT_EQ(whole[2].first, 911);
    EXPECT_EQ(lost.description, "Missed some ftrace events on CPU 3");
    EXPECT_EQ(lost.category, 14U);
    EXPECT_EQ(lost.severity, 2U);
    // Single bytes, pieces smaller than a page and pieces one byte longer than a page, so that
    // pages are both put together from parts and cut out of larger blocks.
    for (const std::size_t piece : {1, 1000, 4097}) {
        const auto split = run(piece);
        ASSERT_EQ(split.size(), whole.size()) << piece;
        for (std::size_t i = 0; i < split.size(); ++i) {
            EXPECT_EQ(split[i].first, whole[i].first) << piece;
            EXPECT_EQ(split[i].second.index(), whole[i].second.index()) << piece;
        }
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
