/*
 * Drives the tracepoint processor with format descriptions and raw record bytes built in memory,
 * then compares the events it pushes with expected ones. Settings from the fixture route events
 * and counter definitions back into the fixture's vectors, so a case runs from record bytes
 * through a processor call to a typed list of captured events. A processor keeps state between
 * records (idle states, channel numbers, power masks, totals), so the order of calls within a case
 * is part of what it checks. Settings have to be adjusted before they are moved into the
 * processor, and the fixture has to outlive it.
 */
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_tracepoint_processor.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/assertion.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using ds::ftrace::tracepoint_format_t;

/// A format from its field lines ("type name;offset;size;signed").
tracepoint_format_t make_format(std::uint64_t id, const std::string& name, const std::string& fields) {
    // The common fields fill bytes 0 to 7, so the fields a caller passes start at offset 8. Each
    // caller line has to end in its own newline, because the text is joined as it stands and then
    // goes through the real parser.
    std::string text = "name: " + name + "\nID: " + std::to_string(id) +
                       "\nformat:\n"
                       "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
                       "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
                       "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
                       "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n" +
                       fields + "\nprint fmt: \"\"\n";
    return ds::ftrace::parse_tracepoint_format(text);
}

/// A record of `size` bytes with common_type `id` and common_pid `pid`.
struct record_builder_t {
    // Starts at the size given to the constructor and grows when data_loc places a string past the
    // end.
    std::vector<std::uint8_t> bytes;
    // Zero-filling matters: fields a case does not set read as 0, and strings get their terminator
    // from it. The size must be at least 8, since the id goes to bytes 0-1 and the pid to bytes
    // 4-7.
    record_builder_t(std::size_t size, std::uint16_t id, std::int32_t pid = 0) : bytes(size, 0) {
        put(0, id);
        put(4, pid);
    }
    // The type T decides how many bytes are written, so callers name it or pass a variable of the
    // right width; a plain literal would go in as an int. The value is stored in host byte order,
    // and memcpy allows unaligned offsets. The caller keeps offset + sizeof(T) within the record.
    template <typename T>
    record_builder_t& put(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
        return *this;
    }
    // Copies the characters without a terminator; the zero byte after them comes from the record's
    // zero fill, so the caller leaves room for it.
    record_builder_t& text(std::size_t offset, std::string_view value) {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
        return *this;
    }
    /// A __data_loc string at `offset` whose bytes go to `at`.
    record_builder_t& data_loc(std::size_t offset, std::size_t at, std::string_view value) {
        // Grows the record to hold the string and its terminator. With "mark" at 20 in a 20-byte
        // record the size becomes 20 + 4 + 1 = 25.
        if (bytes.size() < at + value.size() + 1) bytes.resize(at + value.size() + 1, 0);
        // The low 16 bits hold the string's offset in the record and the high 16 bits its length
        // with the terminator. For "mark" at 20 that is 20 | (5 << 16) = 327700. Both parts have
        // to fit in 16 bits.
        const auto word = static_cast<std::uint32_t>(at | ((value.size() + 1) << 16));
        put(offset, word);
        return text(at, value);
    }
};

// One call of the sink: the mapped time and the event, kept together so that a case can check
// both.
struct pushed_t {
    std::int64_t time;
    pass_two_event_t event;
};

// Collects what a processor emits. The settings it hands out point at its members and capture its
// address, so it must stay in place for as long as a processor made from them is used; each case
// therefore declares it before the processor.
struct fixture_t {
    // Holds events of all types in the order they were pushed; cases that run in stages clear it
    // between stages, which leaves the processor's own state untouched.
    std::vector<pushed_t> events;
    // Gets one entry for each define_counter call, so a counter registered twice would show up as
    // an extra element.
    std::vector<std::pair<counter_key_t, counter_record_t>> defined;
    // Keyed by the tracepoint id stored in a record's first two bytes. Cases that hand a format
    // straight to process_tracepoint can leave it empty.
    std::unordered_map<std::uint64_t, tracepoint_format_t> formats;
    atrace_counter_key_mapper_t atrace_keys;

    kernel_tracepoint_settings_t settings() {
        kernel_tracepoint_settings_t s;
        s.formats = &formats;
        // Timestamps pass through unchanged, so a record stamped 7 is expected at time 7. A tuple
        // without a clock source maps to -1.
        s.map_time = [](const timestamp_tuple_t& t) {
            return t.clock_source == clock_source_t::none ? std::int64_t{-1} : static_cast<std::int64_t>(t.timestamp);
        };
        s.sink = [this](std::int64_t time, pass_two_event_t&& event) { events.push_back({time, std::move(event)}); };
        // Captures by address like the sink, but copies the record, so the entry stays valid after
        // the call returns.
        s.define_counter = [this](counter_key_t key, const counter_record_t& record) {
            defined.emplace_back(key, record);
        };
        s.atrace_counters = &atrace_keys;
        s.atrace_enabled = true;
        return s;
    }
    // Copies out the events of one type in push order and drops their times. A type that was never
    // pushed gives an empty vector, which is why cases assert the size before indexing.
    template <typename T>
    std::vector<T> of() const {
        std::vector<T> result;
        for (const auto& pushed : events) {
            if (const T* e = std::get_if<T>(&pushed.event)) result.push_back(*e);
        }
        return result;
    }
};

// Two 4-byte fields after the common header, so a matching record is 16 bytes long.
const std::string idle_fields =
    "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n";

TEST(kernel_tracepoint_processor, ring_buffer_record_of_unknown_type_gives_nothing) {
    fixture_t f;
    f.formats.emplace(568, make_format(568, "cpu_idle", idle_fields));
    kernel_tracepoint_processor_t processor(f.settings());
    // Id 999 has no entry in formats, so the record has to be dropped without an event and without
    // an exception.
    record_builder_t record(16, 999);
    processor.push_ftrace_record({clock_source_t::monotonic, 5, 0, record.bytes});
    EXPECT_TRUE(f.events.empty());
    record_builder_t idle(16, 568);
    // State 1 means the core is idle, so in_use is false. The core is expected to be 3, from the
    // cpu_id field, and not the 0 passed in the tuple.
    idle.put<std::uint32_t>(8, 1).put<std::uint32_t>(12, 3);
    processor.push_ftrace_record({clock_source_t::monotonic, 7, 0, idle.bytes});
    const auto idles = f.of<idle_event_t>();
    ASSERT_EQ(idles.size(), 1U);
    EXPECT_EQ(idles[0].core, 3U);
    EXPECT_FALSE(idles[0].in_use);
    EXPECT_EQ(f.events[0].time, 7);
    // One byte cannot hold the two-byte type id. Unlike an unknown id, which is skipped, this is
    // expected to raise an assertion failure.
    const std::uint8_t one_byte[1] = {0};
    EXPECT_THROW(processor.push_ftrace_record({clock_source_t::monotonic, 7, 0, one_byte}), assertion_failure_t);
}

TEST(kernel_tracepoint_processor, idle_stack_flags) {
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    // 4294967295 (all 32 bits set) leaves an idle state and other values enter one. Core 4 leaves
    // without having entered, which gives in use. Core 0 enters 2 (idle), enters 0 (in use),
    // leaves back to 2 (idle), then leaves the last state (in use). A single remembered state
    // instead of a stack would get the fourth flag wrong.
    processor.on_cpu_idle(1, 4, 4294967295U);
    processor.on_cpu_idle(2, 0, 2);
    processor.on_cpu_idle(3, 0, 0);
    processor.on_cpu_idle(4, 0, 4294967295U);
    processor.on_cpu_idle(5, 0, 4294967295U);
    std::vector<bool> flags;
    for (const auto& idle : f.of<idle_event_t>()) flags.push_back(idle.in_use);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false, true}));
}

TEST(kernel_tracepoint_processor, idle_with_64_bit_state_gives_nothing) {
    fixture_t f;
    f.formats.emplace(1, make_format(1, "cpu_idle",
                                     "\tfield:u64 state;\toffset:8;\tsize:8;\tsigned:0;\n"
                                     "\tfield:u32 cpu_id;\toffset:16;\tsize:4;\tsigned:0;\n"));
    kernel_tracepoint_processor_t processor(f.settings());
    // The 20 bytes cover both fields, so the record is not too short; the 8-byte state is what
    // makes it unusable. Its zero value would otherwise be reported, as state 0 is when passed to
    // on_cpu_idle.
    record_builder_t record(20, 1);
    processor.process_tracepoint(0, 0, std::nullopt, 1, f.formats.at(1), record.bytes, true);
    EXPECT_TRUE(f.events.empty());
}

// Checks the order in which the key for a frequency sample is chosen: the per-core map, then the
// single key, then the counter series, and with none of them no sample at all.
TEST(kernel_tracepoint_processor, cpu_frequency_key_choice) {
    analysis::counter_definition_map_t counters;
    counter_record_t record;
    record.key = mostek_key_t{40};
    record.common.counter_name = "freq";
    // The series is registered with its category prefix, while the format below is named just
    // "cpu_frequency"; the two still have to match.
    record.common.ftrace_tracepoint_name = "power/cpu_frequency";
    counters.emplace(record.key, analysis::counter_definition_t{record, nullptr});
    const auto format = make_format(2, "cpu_frequency",
                                    "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                                    "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
    record_builder_t bytes(16, 2);
    bytes.put<std::uint32_t>(8, 1200000).put<std::uint32_t>(12, 1);
    // The flags say which key sources are set up; key is the one expected to win, or empty when
    // nothing should be pushed.
    struct case_t {
        bool per_cpu, single, series;
        std::optional<std::uint32_t> key;
    };
    // Each row removes the source that won the row before, so the next one in the order shows
    // through: 10, 20, 40, none.
    for (const case_t& c : {case_t{true, true, true, 10}, case_t{false, true, true, 20},
                            case_t{false, false, true, 40}, case_t{false, false, false, std::nullopt}}) {
        fixture_t f;
        // A local copy, so that keys can be set per row; its callbacks still write into f.
        auto settings = f.settings();
        // The record is for core 1, so 10 is expected; the entry for core 2 shows that the map is
        // looked up by core.
        if (c.per_cpu) settings.cpufreq_keys = {{1, 10}, {2, 11}};
        if (c.single) settings.cpufreq_single_key = 20;
        if (c.series) settings.series = tracepoint_counter_series_mapper_t(counters);
        kernel_tracepoint_processor_t processor(std::move(settings));
        processor.process_tracepoint(9, 0, std::nullopt, std::nullopt, format, bytes.bytes, true);
        const auto samples = f.of<counter_event_t<task_id_t>>();
        if (!c.key) {
            EXPECT_TRUE(samples.empty());
            continue;
        }
        ASSERT_EQ(samples.size(), 1U);
        EXPECT_EQ(samples[0].key, (counter_key_t{*c.key, counter_key_kind_t::static_series}));
        // The record carries 1200000 and the sample has to be 1000 times that.
        EXPECT_EQ(samples[0].value, 1200000000);
        // Taken from the cpu_id field; the core argument of the call is 0.
        EXPECT_EQ(samples[0].core, 1U);
        EXPECT_FALSE(samples[0].task.has_value());
    }
}

// Feeds the same bytes twice to one processor, first flagged as a ring buffer record and then not.
// The second call alone may return a switch reason and push an event.
TEST(kernel_tracepoint_processor, sched_switch_reason_only_from_perf) {
    const auto format = make_format(372, "sched_switch",
                                    "\tfield:long prev_state;\toffset:8;\tsize:8;\tsigned:1;\n"
                                    "\tfield:pid_t next_pid;\toffset:16;\tsize:4;\tsigned:1;\n");
    struct case_t {
        std::int64_t prev_state;
        context_switch_reason_t reason;
    };
    for (const case_t& c : {case_t{256, context_switch_reason_t(0)}, case_t{2, context_switch_reason_t(2)},
                            case_t{0, context_switch_reason_t(1)}}) {
        fixture_t f;
        auto settings = f.settings();
        settings.sched_switch_enabled = true;
        settings.prev_state_layout = 5;
        kernel_tracepoint_processor_t processor(std::move(settings));
        record_builder_t bytes(20, 372);
        // prev_state is a signed 8-byte field here, so it has to be written with that width to
        // fill bytes 8 to 15.
        bytes.put<std::int64_t>(8, c.prev_state).put<std::int32_t>(16, 77);
        EXPECT_FALSE(processor.process_tracepoint(1, 2, 5, 6, format, bytes.bytes, true).switch_reason);
        // Checked before the second call, so the one switch counted later must come from that
        // call.
        EXPECT_TRUE(f.events.empty());
        const tracepoint_result_t result = processor.process_tracepoint(1, 2, 5, 6, format, bytes.bytes, false);
        ASSERT_TRUE(result.switch_reason);
        EXPECT_EQ(*result.switch_reason, c.reason) << c.prev_state;
        const auto switches = f.of<thread_context_switch_event_t<task_id_t>>();
        ASSERT_EQ(switches.size(), 1U);
        // The event names the thread being switched in, 77 from next_pid, and not the process 5
        // and thread 6 passed with the call.
        EXPECT_EQ(switches[0].task, (task_id_t{std::nullopt, thread_id_t{77}}));
        EXPECT_EQ(switches[0].core, 2U);
        EXPECT_EQ(switches[0].reason, c.reason);
    }
}

// The same prev_state bit can mean different things under different layouts, so each row fixes a
// layout, a raw value and the expected reason.
TEST(kernel_tracepoint_processor, prev_state_layouts) {
    struct case_t {
        std::uint32_t layout;
        std::uint64_t prev_state;
        int reason;
    };
    // Examples of the dependence: 512 gives 0 under layout 0 but 3 under layout 1, and 64 gives 5
    // under layout 3 but 0 under layout 6. When 4096 and 256 are both set under layout 4, 4096
    // decides: the result is 1, while 256 alone gives 0. State 0 gives 1, also under layout 9.
    for (const case_t& c : {case_t{5, 128, 6}, case_t{5, 1, 3}, case_t{5, 16, 5}, case_t{4, 4096, 1},
                            case_t{4, 4096 | 256, 1}, case_t{4, 256, 0}, case_t{0, 512, 0}, case_t{0, 256, 0},
                            case_t{1, 512, 3}, case_t{3, 64, 5}, case_t{6, 64, 0}, case_t{6, 32, 5},
                            case_t{6, 4, 4}, case_t{9, 0, 1}}) {
        // Compared as integers so that a failure prints the reason's number; the layout and state
        // are added to tell the rows apart.
        EXPECT_EQ(static_cast<int>(prev_state_to_reason(c.layout, c.prev_state)), c.reason)
            << "layout " << c.layout << " state " << c.prev_state;
    }
}

TEST(kernel_tracepoint_processor, series_counts_and_field_values) {
    analysis::counter_definition_map_t counters;
    // Registers one series. An empty field makes it count occurrences of the tracepoint, and a
    // named field makes it sample that field's value.
    const auto add = [&](std::int32_t key, std::string tracepoint, std::string field, bool metric = false) {
        counter_record_t record;
        record.key = mostek_key_t{key};
        record.common.ftrace_tracepoint_name = std::move(tracepoint);
        record.common.ftrace_tracepoint_field = std::move(field);
        record.common.metric = metric;
        counters.emplace(record.key, analysis::counter_definition_t{record, nullptr});
    };
    add(3, "irq/irq_handler_entry", "");
    add(4, "kmem/kmalloc", "bytes_alloc");
    // A metric series without a field is rejected when it is looked up, not when the mapper is
    // built, so it can sit here while the other series are used.
    add(5, "x/bad", "", true);
    fixture_t f;
    auto settings = f.settings();
    settings.series = tracepoint_counter_series_mapper_t(counters);
    kernel_tracepoint_processor_t processor(std::move(settings));
    // This format name carries the category and the next one does not; both have to find their
    // series.
    const auto irq = make_format(10, "irq/irq_handler_entry", "\tfield:int irq;\toffset:8;\tsize:4;\tsigned:1;\n");
    const auto kmalloc = make_format(11, "kmalloc", "\tfield:int bytes_alloc;\toffset:8;\tsize:4;\tsigned:1;\n");
    // Counting needs no field, so even an empty record yields the count key, and no sample is
    // pushed for it.
    EXPECT_EQ(processor.process_tracepoint(1, 0, std::nullopt, 1, irq, {}, true).count_key, 3U);
    record_builder_t bytes(12, 10);
    EXPECT_EQ(processor.process_tracepoint(1, 0, std::nullopt, 1, irq, bytes.bytes, true).count_key, 3U);
    // A value series has to read its field. The empty record does not contain it, so there is
    // neither a count key nor a sample; the size check further down confirms the latter.
    EXPECT_FALSE(processor.process_tracepoint(1, 0, std::nullopt, 1, kmalloc, {}, true).count_key);
    // These bytes still carry id 10 but are used with the format of id 11. The format passed to
    // the call decides how the record is read.
    bytes.put<std::int32_t>(8, -12);
    EXPECT_FALSE(processor.process_tracepoint(2, 1, 7, 8, kmalloc, bytes.bytes, true).count_key);
    const auto samples = f.of<counter_event_t<task_id_t>>();
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].value, -12);
    EXPECT_EQ(samples[0].key, (counter_key_t{4, counter_key_kind_t::static_series}));
    // The third argument of the call becomes the process and the fourth the thread.
    EXPECT_EQ(samples[0].task, (task_id_t{7, thread_id_t{8}}));
    EXPECT_THROW((void)processor.find_series_by_tracepoint("bad"), assertion_failure_t);
}

// Checks which tracepoints have their samples made by the processor itself, either through a
// built-in handler or through a series that reads a field.
TEST(kernel_tracepoint_processor, tracepoints_whose_samples_the_processor_makes) {
    analysis::counter_definition_map_t counters;
    for (const auto& [key, name, field] : {std::tuple{1, "kmem/kmalloc", "bytes"}, std::tuple{2, "irq/irq", ""}}) {
        counter_record_t record;
        record.key = mostek_key_t{key};
        record.common.ftrace_tracepoint_name = name;
        record.common.ftrace_tracepoint_field = field;
        counters.emplace(record.key, analysis::counter_definition_t{record, nullptr});
    }
    const tracepoint_counter_series_mapper_t series(counters);
    struct case_t {
        const char* name;
        bool consumed;
    };
    // cpu_idle and sched_switch lead to events other than counter samples and are not consumed.
    // kmalloc is consumed because its series names a field; irq is not, because its series has
    // none and just counts.
    for (const case_t& c : {case_t{"cpu_idle", false}, case_t{"sched_switch", false}, case_t{"cpu_frequency", true},
                            case_t{"vntr_pm_status", true}, case_t{"mostek_text", true}, case_t{"kmalloc", true},
                            case_t{"irq", false}, case_t{"other", false}}) {
        EXPECT_EQ(tracepoint_consumed_elsewhere(c.name, series), c.consumed) << c.name;
    }
}

TEST(kernel_tracepoint_processor, print_record_reaches_atrace) {
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    // buf is declared with size 0, so the text runs from offset 16 to the end of the record.
    const auto print = make_format(5, "print",
                                   "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
                                   "\tfield:char buf[];\toffset:16;\tsize:0;\tsigned:0;\n");
    const auto with_text = [](std::string_view text) {
        // Sized to the text plus one zero byte, so the record's length is what bounds the string.
        record_builder_t bytes(16 + text.size() + 1, 5);
        bytes.text(16, text);
        return bytes;
    };
    // A well-formed marker, but without a thread there is nothing to attach it to, so nothing is
    // pushed.
    processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, print, with_text("B|1|x\n").bytes, true);
    // Trailing newlines are cut before the marker is read, which leaves this text empty.
    processor.process_tracepoint(1, 0, std::nullopt, 4, print, with_text("\n\n").bytes, true);
    EXPECT_TRUE(f.events.empty());
    processor.process_tracepoint(1, 0, std::nullopt, 4, print, with_text("B|1|frame\n\n").bytes, true);
    const auto pushes = f.of<annotation_text_flame_push_event_t<task_id_t>>();
    ASSERT_EQ(pushes.size(), 1U);
    // Both trailing newlines are gone from the label.
    EXPECT_EQ(pushes[0].label, "frame");
    // The thread is the 4 given to the call; the 1 inside the marker text does not end up in the
    // task.
    EXPECT_EQ(pushes[0].task, (task_id_t{std::nullopt, thread_id_t{4}}));
}

// Runs one marker per row through a new processor and checks which event type comes out, then the
// members specific to that type.
TEST(atrace_tracepoint_processor, markers) {
    struct case_t {
        std::string_view text;
        std::size_t index;  // alternative pushed, or npos for nothing
        std::string label;
        // The counter value for C rows and the async id for S and F rows; other rows leave it at
        // 0.
        std::int64_t number = 0;
    };
    // npos can never be a real variant index, so it can stand for "no event".
    constexpr std::size_t none = std::string_view::npos;
    const std::size_t push = event_index_v<annotation_text_flame_push_event_t<task_id_t>>;
    const std::size_t pop = event_index_v<annotation_text_flame_pop_event_t<task_id_t>>;
    const std::size_t counter = event_index_v<counter_event_t<task_id_t>>;
    const std::size_t begin = event_index_v<annotation_text_async_begin_event_t<task_id_t>>;
    const std::size_t end = event_index_v<annotation_text_async_end_event_t<task_id_t>>;
    // The rows pin the grammar. A label keeps any later '|' ("a|b"). The process number must parse
    // in full and fit its type, so 99999999999 and 12a4 are refused. E may stand alone or be
    // followed by '|', but not by other text. A counter needs a name and a value with nothing
    // after it. Async ids must lie in 0 to 4294967295, so -7 and 4294967296 give nothing.
    const std::vector<case_t> cases = {
        {"B|1234|draw frame", push, "draw frame"},
        {"B|1234|a|b", push, "a|b"},
        {"B|+12|x", push, "x"},
        {"B|99999999999|x", none, ""},
        {"B|", none, ""},
        {"B|12", none, ""},
        {"E", pop, ""},
        {"E|1234", pop, ""},
        {"E|", pop, ""},
        {"EX", none, ""},
        {"C|1234|queued|-5", counter, "", -5},
        {"C|1234|queued", none, ""},
        {"C|12a4|queued|5", none, ""},
        {"C|1234||5", none, ""},
        {"C|1234|queued|5x", none, ""},
        {"S|1234|load|7", begin, "load", 7},
        {"F|1234|load|7", end, "", 7},
        {"S|1234|load|-7", none, ""},
        {"S|1234|load|4294967296", none, ""},
        {"X|1|a|1", none, ""},
    };
    for (const case_t& c : cases) {
        std::vector<pushed_t> events;
        // A new mapper for each row, so the counter row always gets key 0 whatever ran before it.
        atrace_counter_key_mapper_t keys;
        atrace_tracepoint_processor_t processor(
            [&](std::int64_t time, pass_two_event_t&& event) { events.push_back({time, std::move(event)}); }, keys,
            true);
        processor.process_atrace_marker(11, std::nullopt, 42, c.text);
        if (c.index == none) {
            EXPECT_TRUE(events.empty()) << c.text;
            continue;
        }
        // Stops here if nothing was pushed, since the checks below index the first event.
        ASSERT_EQ(events.size(), 1U) << c.text;
        EXPECT_EQ(events[0].event.index(), c.index) << c.text;
        EXPECT_EQ(events[0].time, 11);
        const task_id_t task{std::nullopt, thread_id_t{42}};
        // Each event type has different members, so the checks are picked at compile time by if
        // constexpr. The index was compared above, so a wrong type has already been reported and
        // does not slip through an unmatched branch.
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, annotation_text_flame_push_event_t<task_id_t>>) {
                    EXPECT_EQ(e.label, c.label);
                    EXPECT_EQ(e.group_name, "Android Flamechart");
                    EXPECT_EQ(e.colour, atrace_colour(c.label));
                    EXPECT_EQ(e.task, task);
                } else if constexpr (std::is_same_v<E, annotation_text_flame_pop_event_t<task_id_t>>) {
                    EXPECT_EQ(e.group_name, "Android Flamechart");
                } else if constexpr (std::is_same_v<E, counter_event_t<task_id_t>>) {
                    EXPECT_EQ(e.value, c.number);
                    EXPECT_EQ(e.key, (counter_key_t{0, counter_key_kind_t::android_trace}));
                    EXPECT_FALSE(e.core);
                    EXPECT_EQ(e.task, task);
                } else if constexpr (std::is_same_v<E, annotation_text_async_begin_event_t<task_id_t>>) {
                    EXPECT_EQ(e.async_id, c.number);
                    EXPECT_EQ(e.label, c.label);
                    EXPECT_EQ(e.group_name, "Android Async");
                } else if constexpr (std::is_same_v<E, annotation_text_async_end_event_t<task_id_t>>) {
                    EXPECT_EQ(e.async_id, c.number);
                    EXPECT_EQ(e.group_name, "Android Async");
                }
            },
            events[0].event);
    }
}

TEST(atrace_tracepoint_processor, counter_keys_and_disabled_flag) {
    std::vector<std::int64_t> keys_seen;
    atrace_counter_key_mapper_t keys;
    atrace_tracepoint_processor_t processor(
        [&](std::int64_t, pass_two_event_t&& event) {
            // std::get throws if the event is not a counter sample, so another event type would
            // fail the case rather than be ignored.
            keys_seen.push_back(std::get<counter_event_t<task_id_t>>(event).key.key);
        },
        keys, true);
    // Names are numbered from 0 in order of first use, and a repeated name gets its old number
    // back: queued 0, other 1, queued 0.
    for (const char* text : {"C|1|queued|1", "C|1|other|2", "C|1|queued|3"}) {
        processor.process_atrace_marker(0, std::nullopt, 1, text);
    }
    EXPECT_EQ(keys_seen, (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_EQ(keys.name_of(1), "other");

    bool any = false;
    // Shares the mapper but is built with the flag off, so one marker of each kind below must
    // reach no sink call.
    atrace_tracepoint_processor_t off([&](std::int64_t, pass_two_event_t&&) { any = true; }, keys, false);
    for (const char* text : {"B|1|x", "E", "C|1|queued|1", "S|1|a|1"}) {
        off.process_atrace_marker(0, std::nullopt, 1, text);
    }
    EXPECT_FALSE(any);
}

TEST(atrace_tracepoint_processor, colours) {
    EXPECT_EQ(atrace_colour(""), 33554432U);
    // The colours are 1 to 4 times 16777216; for these names it is enough that the result is one
    // of them.
    for (const char* name : {"a", "frame", "draw frame", "queued", "x"}) {
        const std::uint32_t colour = atrace_colour(name);
        EXPECT_TRUE(colour == 16777216U || colour == 33554432U || colour == 50331648U || colour == 67108864U)
            << name;
    }
    // FNV-1a of "a" is 0xaf63dc4c8601ec8c: low bits 0 give the first colour.
    EXPECT_EQ(atrace_colour("a"), 16777216U);
}

// The two string fields hold just their 4-byte location words, so the fixed part ends at 24 and
// the strings follow there.
const std::string mostek_text_fields =
    "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
    "\tfield:int color;\toffset:12;\tsize:4;\tsigned:1;\n"
    "\tfield:__data_loc char[] channel;\toffset:16;\tsize:4;\tsigned:0;\n"
    "\tfield:__data_loc char[] label;\toffset:20;\tsize:4;\tsigned:0;\n";

// Builds a text annotation record with the strings one after the other. With channel "frames" the
// channel takes bytes 24 to 30, terminator included, and the label starts at 24 + 6 + 1 = 31.
record_builder_t mostek_text(std::int32_t tid, std::string_view channel, std::string_view label) {
    record_builder_t bytes(24, 30);
    bytes.put<std::int32_t>(8, tid).put<std::int32_t>(12, 0xff00);
    bytes.data_loc(16, 24, channel);
    bytes.data_loc(20, 24 + channel.size() + 1, label);
    return bytes;
}

// Channels are numbered by name on first use, and a name event is pushed just for that first use.
// Two records use "frames" from different threads yet share channel 0, and "other" gets channel 1.
TEST(kernel_annotations, text_channels) {
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    const auto format = make_format(30, "mostek_text", mostek_text_fields);
    processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, mostek_text(-5, "frames", "one").bytes,
                                 false);
    processor.process_tracepoint(2, 0, std::nullopt, std::nullopt, format, mostek_text(7, "frames", "two").bytes,
                                 false);
    processor.process_tracepoint(3, 0, std::nullopt, std::nullopt, format, mostek_text(7, "other", "three").bytes,
                                 false);
    // Flagged as a ring buffer record, so it yields neither a text nor a name event for "x"; the
    // sizes below would be one higher otherwise.
    processor.process_tracepoint(4, 0, std::nullopt, std::nullopt, format, mostek_text(7, "x", "ring").bytes, true);
    const auto names = f.of<annotation_text_name_channel_event_t<task_id_t>>();
    const auto texts = f.of<annotation_text_event_t<task_id_t>>();
    ASSERT_EQ(names.size(), 2U);
    ASSERT_EQ(texts.size(), 3U);
    // The name has to come before the first text that refers to the channel.
    EXPECT_EQ(f.events[0].event.index(), event_index_v<annotation_text_name_channel_event_t<task_id_t>>);
    EXPECT_EQ(names[0].name, "frames");
    EXPECT_EQ(names[0].group, 0U);
    EXPECT_EQ(names[0].channel, 0);
    EXPECT_EQ(names[1].channel, 1);
    // A negative tid becomes thread 0 for texts, whereas counters and bookmarks drop the task
    // altogether.
    EXPECT_EQ(texts[0].task, (task_id_t{std::nullopt, thread_id_t{0}}));
    EXPECT_EQ(texts[0].channel, 0);
    EXPECT_EQ(texts[1].channel, 0);
    EXPECT_EQ(texts[1].text, "two");
    EXPECT_EQ(texts[2].channel, 1);
    EXPECT_EQ(texts[0].colour, 0xff00U);
}

TEST(kernel_annotations, numbering_restarts_for_each_processor) {
    const auto format = make_format(30, "mostek_text", mostek_text_fields);
    // The second run would see higher numbers, or no name events, if the channel table were shared
    // between processors. "b" is used before "a", so the numbers also show order of use rather
    // than alphabetical order.
    for (int run = 0; run < 2; ++run) {
        fixture_t f;
        kernel_tracepoint_processor_t processor(f.settings());
        processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, mostek_text(1, "b", "x").bytes, false);
        processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, mostek_text(1, "a", "x").bytes, false);
        const auto names = f.of<annotation_text_name_channel_event_t<task_id_t>>();
        ASSERT_EQ(names.size(), 2U);
        EXPECT_EQ(names[0].channel, 0);
        EXPECT_EQ(names[1].channel, 1);
    }
}

TEST(kernel_annotations, missing_field_skips_record) {
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    // Has no label field. The record cannot be turned into a text, and no channel name may be
    // pushed for it either.
    const auto format = make_format(31, "mostek_text",
                                    "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                    "\tfield:int color;\toffset:12;\tsize:4;\tsigned:1;\n"
                                    "\tfield:__data_loc char[] channel;\toffset:16;\tsize:4;\tsigned:0;\n");
    record_builder_t bytes(24, 31);
    bytes.data_loc(16, 20, "c");
    EXPECT_NO_THROW(processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, bytes.bytes, false));
    // Repeated on the same processor, so the skip has to hold for later records too and not just
    // for the first.
    EXPECT_NO_THROW(processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, bytes.bytes, false));
    EXPECT_TRUE(f.events.empty());
}

// A counter is defined when its title is first seen, and later records with that title just add
// samples under the same key.
TEST(kernel_annotations, counters_register_once) {
    const auto format = make_format(32, "mostek_counter",
                                    "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                    "\tfield:int isdelta;\toffset:12;\tsize:4;\tsigned:1;\n"
                                    "\tfield:s64 value;\toffset:16;\tsize:8;\tsigned:1;\n"
                                    "\tfield:__data_loc char[] title;\toffset:24;\tsize:4;\tsigned:0;\n"
                                    "\tfield:__data_loc char[] name;\toffset:28;\tsize:4;\tsigned:0;\n"
                                    "\tfield:__data_loc char[] units;\toffset:32;\tsize:4;\tsigned:0;\n");
    // Packs the three strings after the 36 fixed bytes. With title "t" the name "n" sits at 38 and
    // the units at 40; the 3 covers the title's terminator, the "n" and its terminator.
    const auto counter = [](std::int32_t tid, std::int32_t delta, std::int64_t value, std::string_view title,
                            std::string_view units) {
        record_builder_t bytes(36, 32);
        bytes.put<std::int32_t>(8, tid).put<std::int32_t>(12, delta).put<std::int64_t>(16, value);
        bytes.data_loc(24, 36, title);
        bytes.data_loc(28, 36 + title.size() + 1, "n");
        bytes.data_loc(32, 36 + title.size() + 3, units);
        return bytes;
    };
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    processor.process_tracepoint(1, 3, std::nullopt, std::nullopt, format, counter(-5, 1, 10, "t", "ms").bytes, false);
    // Same title with other units and no delta flag. The first definition stands, so the units
    // stay "ms" and the class stays delta.
    processor.process_tracepoint(2, 3, std::nullopt, std::nullopt, format, counter(9, 0, 20, "t", "s").bytes, false);
    // A new title gets the next key, 1, although the name string is the same.
    processor.process_tracepoint(3, 3, std::nullopt, std::nullopt, format, counter(9, 0, 30, "u", "s").bytes, false);
    ASSERT_EQ(f.defined.size(), 2U);
    const counter_record_t& first = f.defined[0].second;
    EXPECT_EQ(f.defined[0].first, (counter_key_t{0, counter_key_kind_t::kernel_annotation_user}));
    EXPECT_EQ(first.common.basic_properties.units, "ms");
    // The isdelta field picks the pair: 1 gives delta with accumulate, 0 gives absolute with
    // average.
    EXPECT_EQ(first.common.basic_properties.counter_class, counter_class_t::delta);
    EXPECT_EQ(first.common.basic_properties.counter_display, counter_display_t::accumulate);
    EXPECT_TRUE(first.common.basic_properties.average_selection);
    EXPECT_EQ(first.common.basic_properties.description, "A custom user-generated kernel counter");
    EXPECT_EQ(first.common.basic_properties.colour, 0xffd0d0d0U);
    const counter_record_t& second = f.defined[1].second;
    EXPECT_EQ(f.defined[1].first.key, 1U);
    EXPECT_EQ(second.common.basic_properties.counter_class, counter_class_t::absolute);
    EXPECT_EQ(second.common.basic_properties.counter_display, counter_display_t::average);
    const auto samples = f.of<counter_event_t<task_id_t>>();
    ASSERT_EQ(samples.size(), 3U);
    // The first record's tid is -5. The sample is kept, but without a task.
    EXPECT_FALSE(samples[0].task);
    EXPECT_EQ(samples[1].task, (task_id_t{std::nullopt, thread_id_t{9}}));
    EXPECT_EQ(samples[1].key.key, 0U);
    EXPECT_EQ(samples[1].value, 20);
    EXPECT_EQ(samples[2].key, (counter_key_t{1, counter_key_kind_t::kernel_annotation_user}));
    EXPECT_EQ(samples[0].core, 3U);
}

TEST(kernel_annotations, bookmark_thread) {
    const auto format = make_format(33, "mostek_bookmark",
                                    "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                    "\tfield:int color;\toffset:12;\tsize:4;\tsigned:1;\n"
                                    "\tfield:__data_loc char[] label;\toffset:16;\tsize:4;\tsigned:0;\n");
    fixture_t f;
    kernel_tracepoint_processor_t processor(f.settings());
    // A negative tid gives a bookmark that belongs to no task, and a positive one gives a bookmark
    // on that thread.
    for (const std::int32_t tid : {-5, 6}) {
        record_builder_t bytes(20, 33);
        bytes.put<std::int32_t>(8, tid).put<std::int32_t>(12, 3);
        bytes.data_loc(16, 20, "mark");
        processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, bytes.bytes, false);
    }
    const auto marks = f.of<annotation_bookmark_event_t<task_id_t>>();
    ASSERT_EQ(marks.size(), 2U);
    EXPECT_FALSE(marks[0].task);
    EXPECT_EQ(marks[1].task, (task_id_t{std::nullopt, thread_id_t{6}}));
    EXPECT_EQ(marks[1].label, "mark");
    EXPECT_EQ(marks[1].colour, 3U);
}

/// Slot keys 100 + slot index for every slot.
vntr_slots_t all_slots() {
    // 23 slots give keys 100 to 122, so in the cases below an expected key minus 100 is the slot
    // index.
    vntr_slots_t slots(23);
    for (std::uint32_t i = 0; i < slots.size(); ++i) slots[i] = 100 + i;
    return slots;
}

// Reduces the captured counter samples to key and value, for cases where core, time and task do
// not matter.
std::vector<std::pair<std::uint32_t, std::int64_t>> key_values(const fixture_t& f) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> result;
    for (const auto& sample : f.of<counter_event_t<task_id_t>>()) result.emplace_back(sample.key.key, sample.value);
    return result;
}

// gpu_id ends at 12 and event_id starts at 16; the gap keeps the 8-byte fields aligned.
const std::string vntr_fields =
    "\tfield:u32 gpu_id;\toffset:8;\tsize:4;\tsigned:0;\n"
    "\tfield:u64 event_id;\toffset:16;\tsize:8;\tsigned:0;\n"
    "\tfield:u64 value;\toffset:24;\tsize:8;\tsigned:0;\n";

// The parameter types set the widths written, 4 bytes for gpu and 8 for the other two, so they
// have to match the field list above.
record_builder_t vntr(std::uint16_t id, std::uint32_t gpu, std::uint64_t event_id, std::uint64_t value) {
    record_builder_t bytes(32, id);
    bytes.put(8, gpu).put(16, event_id).put(24, value);
    return bytes;
}

// Samples are pushed for mask bits that differ from the last mask seen for that event, with 100
// for a bit now set and 0 for one now clear. Clearing the captured events between steps does not
// reset the remembered masks.
TEST(vntr_software_counters, power_masks) {
    fixture_t f;
    auto settings = f.settings();
    settings.vntr_slots = all_slots();
    kernel_tracepoint_processor_t processor(std::move(settings));
    const auto format = make_format(40, "vntr_pm_status", vntr_fields);
    // Mask 5 is binary 101: bits 0 and 2 turn on, giving slots 0 and 2. Bit 1 was off already and
    // gives no sample.
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, format, vntr(40, 0, 256, 5).bytes, false);
    EXPECT_EQ(key_values(f), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{100, 100}, {102, 100}}));
    f.events.clear();
    // Mask 4 keeps bit 2 and clears bit 0, so key 100 drops to 0 and key 102 is not sent again.
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, format, vntr(40, 0, 256, 4).bytes, false);
    EXPECT_EQ(key_values(f), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{100, 0}}));
    f.events.clear();
    // Five bits are set, but this event has two slots, 9 and 10, so the other bits produce
    // nothing.
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, format, vntr(40, 0, 288, 31).bytes, false);
    EXPECT_EQ(key_values(f), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{109, 100}, {110, 100}}));
    f.events.clear();
    // Going from mask 4 to 0 would push a 0 for key 102; the ring buffer flag has to suppress it.
    // The next call uses an event id that maps to no slot.
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, format, vntr(40, 0, 256, 0).bytes, true);
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, format, vntr(40, 0, 300, 0).bytes, false);
    EXPECT_TRUE(f.events.empty());
}

TEST(vntr_software_counters, address_spaces_and_totals) {
    fixture_t f;
    auto settings = f.settings();
    settings.vntr_slots = all_slots();
    kernel_tracepoint_processor_t processor(std::move(settings));
    const auto in_use = make_format(41, "vntr_mmu_as_in_use", vntr_fields);
    // Leaves out gpu_id, although the record bytes hold 1 at that offset.
    const auto no_gpu = make_format(42, "vntr_mmu_as_released", "\tfield:u64 event_id;\toffset:16;\tsize:8;\tsigned:0;\n");
    // Address space 5 has no slot, so it is ignored.
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, in_use, vntr(41, 1, 5, 0).bytes, false);
    EXPECT_TRUE(f.events.empty());
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, in_use, vntr(41, 1, 2, 0).bytes, false);
    processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, no_gpu, vntr(42, 1, 2, 0).bytes, false);
    auto samples = f.of<counter_event_t<task_id_t>>();
    ASSERT_EQ(samples.size(), 2U);
    // The sample's core is the record's gpu_id, not the core argument 2. Without a gpu_id field it
    // falls back to 0, as the second sample shows.
    EXPECT_EQ(samples[0].core, 1U);
    EXPECT_EQ(samples[0].key.key, 113U);
    // In use is reported as 100 and released as 0.
    EXPECT_EQ(samples[0].value, 100);
    EXPECT_EQ(samples[1].core, 0U);
    EXPECT_EQ(samples[1].value, 0);
    f.events.clear();
    const auto totals = make_format(43, "vntr_total_alloc_pages_change", vntr_fields);
    // This tracepoint carries its total in event_id, so it is passed as the third argument.
    for (const std::uint64_t total : {10, 30, 20}) {
        processor.process_tracepoint(1, 2, std::nullopt, std::nullopt, totals, vntr(43, 0, total, 0).bytes, false);
    }
    // Each sample carries the total from the record before it, starting from 0: totals 10, 30, 20
    // give 0, 10, 30. The last total stays pending.
    EXPECT_EQ(key_values(f), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{119, 0}, {119, 10}, {119, 30}}));
}

TEST(vntr_software_counters, job_slots) {
    fixture_t f;
    auto settings = f.settings();
    settings.vntr_slots = all_slots();
    kernel_tracepoint_processor_t processor(std::move(settings));
    const auto format = make_format(44, "vntr_job_slots_event",
                                    "\tfield:u32 gpu_id;\toffset:8;\tsize:4;\tsigned:0;\n"
                                    "\tfield:u32 event_id;\toffset:12;\tsize:4;\tsigned:0;\n"
                                    "\tfield:u32 tgid;\toffset:16;\tsize:4;\tsigned:0;\n"
                                    "\tfield:u32 pid;\toffset:20;\tsize:4;\tsigned:0;\n");
    // tgid is always 50 and gpu_id stays 0, so the rows differ just in event_id and pid.
    const auto job = [](std::uint32_t event_id, std::uint32_t pid) {
        record_builder_t bytes(24, 44);
        bytes.put<std::uint32_t>(12, event_id).put<std::uint32_t>(16, 50).put<std::uint32_t>(20, pid);
        return bytes;
    };
    processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, job(0x01010000, 60).bytes, false);
    processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, job(0x02010000, 0).bytes, false);
    processor.process_tracepoint(1, 0, std::nullopt, std::nullopt, format, job(0x01030000, 0).bytes, false);
    const auto switches = f.of<activity_switch_event_t<task_id_t>>();
    // Three records go in but two switches come out; one of the event ids is not reported.
    ASSERT_EQ(switches.size(), 2U);
    EXPECT_EQ(switches[0].key.key, 122U);
    EXPECT_EQ(switches[0].activity, 1U);
    // A nonzero pid names the thread. With pid 0 the tgid, 50, is used instead, as the second
    // switch shows.
    EXPECT_EQ(switches[0].task, (task_id_t{std::nullopt, thread_id_t{60}}));
    EXPECT_EQ(switches[1].activity, 0U);
    EXPECT_EQ(switches[1].task, (task_id_t{std::nullopt, thread_id_t{50}}));
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
