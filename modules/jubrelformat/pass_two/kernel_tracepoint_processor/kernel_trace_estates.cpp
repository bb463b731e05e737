/*
 * Feeds kernel trace data into pass two, from either of two forms: text lines or binary
 * ring-buffer pages. In both cases process_block takes raw bytes in pieces and an inner estate
 * puts them together again, handing complete lines to the line processor or complete pages to a
 * page walk. Both paths end in the same kernel tracepoint processor, which receives idle,
 * frequency, marker and counter data as well as warnings about lost events. Input that cannot be
 * read is mostly dropped quietly, but a counter pattern that captures something other than a
 * number raises an exception through process_block.
 */
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_trace_estates.h"

#include <array>
#include <optional>

#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/parse_integer_text.h"

namespace corlith::jubrelformat::pass_two {
namespace {

// Title, category and severity are the same for both lost-events warnings of the text stream; the
// description alone tells them apart.
warning_event_t<void> incomplete_capture(std::string description) {
    return warning_event_t<void>{external::ftrace_incomplete_capture_title, std::move(description),
                                 external::ftrace_warning_category, external::ftrace_warning_severity};
}

/// The values of `cpu_id` and `state` of a fields text as 32-bit integers.
struct cpu_state_t {
    std::uint32_t cpu = 0;
    std::uint32_t state = 0;
};

// Both values are required, and one that is missing or unreadable makes the whole text give
// nothing. They are found by name, so "state=1 cpu_id=2" gives cpu 2 and state 1 whatever their
// order.
std::optional<cpu_state_t> read_cpu_state(std::string_view fields) {
    // The positions here match those in values: index 0 is the cpu and index 1 the state.
    static constexpr std::array<std::string_view, 2> names = {"cpu_id", "state"};
    std::array<std::optional<std::string_view>, 2> values;
    ds::ftrace::parse_key_value_text(fields, names, values);
    if (!values[0] || !values[1]) {
        return std::nullopt;
    }
    const auto cpu = try_parse_integer_text<std::uint32_t>(*values[0]);
    const auto state = try_parse_integer_text<std::uint32_t>(*values[1]);
    if (!cpu || !state) {
        return std::nullopt;
    }
    return cpu_state_t{*cpu, *state};
}

/// Optional plus, optional minus, decimal digits as a signed 64-bit number;
/// failing that, the digits (plus allowed, minus not) as unsigned 64 bits.
std::optional<std::int64_t> read_pattern_value(std::string_view text) {
    std::string_view rest = text;
    // The plus is taken off before a minus is looked for, so "+-5" reads as -5.
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
    }
    const bool negative = !rest.empty() && rest.front() == '-';
    std::string_view digits = negative ? rest.substr(1) : rest;
    const auto all_digits = [](std::string_view s) {
        // This makes an empty text, or a sign with nothing after it, give no value instead of
        // zero.
        if (s.empty()) return false;
        for (const char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (all_digits(digits)) {
        try {
            const std::uint64_t magnitude = parse_integer_text(digits, 10);
            const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (!negative && magnitude <= limit) {
                return static_cast<std::int64_t>(magnitude);
            }
            // The negative range reaches one further than the positive one: for
            // 9223372036854775808 the unsigned subtraction gives the same bits, which are the
            // smallest signed value.
            if (negative && magnitude <= limit + 1) {
                return static_cast<std::int64_t>(0 - magnitude);
            }
            // Above the signed maximum the bits are kept, so 18446744073709551615 becomes -1. A
            // negative number beyond the range has no such reading and falls through to no value.
            if (!negative) {
                return static_cast<std::int64_t>(magnitude);
            }
        } catch (const std::system_error&) {
        }
    }
    return std::nullopt;
}

}  // namespace

void ftrace_text_line_processor_t::on_lost_events(const timestamp_tuple_t& last_time, std::string_view line) {
    // The lost-events line carries no time of its own, so its warnings are placed at the time of
    // the line before it. A clock source of none means that no timed line has been seen yet.
    if (last_time.clock_source != clock_source_t::none) {
        const std::int64_t time = processor_.settings().map_time(last_time);
        processor_.push(time, incomplete_capture(std::string(line)));
        // The capture's list keeps one of these however many lines follow.
        processor_.push(time, incomplete_capture(std::string(ftrace_text_lost_description)));
    } else {
        // Before any timed line the warnings have no place in time (and the
        // queue may already be past every early time); their time does not
        // matter to the list they end up in.
        add_warning_(incomplete_capture(std::string(line)));
        add_warning_(incomplete_capture(std::string(ftrace_text_lost_description)));
    }
}

// Idle, marker and frequency lines are handled by name and return early, so a configured series
// does not turn an idle or marker line into a counter here. Other names need a series, which
// counts by pattern, by field or by line, in that order of preference.
void ftrace_text_line_processor_t::on_trace_line(const external::ftrace_text_line_t& line) {
    const std::int64_t time = processor_.settings().map_time(line.time);
    const std::string_view name = line.event_name;
    if (name == "cpu_idle") {
        if (const auto values = read_cpu_state(line.fields)) {
            processor_.on_cpu_idle(time, values->cpu, values->state);
        }
        return;
    }
    const tracepoint_counter_series_t* series = processor_.find_series_by_tracepoint(name);
    // The bare name has 18 characters, so "tracing_mark_write_foo" is a marker too, while
    // "tracing_mark_writ" is not.
    const bool marker = name == "print" || (name.size() >= 18 && name.starts_with("tracing_mark_write"));
    if (marker) {
        if (!line.fields.empty()) {
            processor_.atrace().process_atrace_marker(time, std::nullopt, line.thread, line.fields);
        }
        return;
    }
    if (name == "cpu_frequency") {
        if (const auto values = read_cpu_state(line.fields)) {
            // The series may be null here; unlike for the general counters below, frequency lines
            // are passed on without one.
            processor_.on_cpu_frequency(time, values->cpu, values->state, series);
        }
        return;
    }
    if (series == nullptr) {
        return;
    }
    // The pattern wins over a field name if a series has both.
    if (series->regex) {
        count_by_pattern(time, line, *series);
        return;
    }
    // Without a field name each matching line counts as one.
    std::int64_t value = 1;
    if (!series->field.empty()) {
        const std::array<std::string_view, 1> names = {series->field};
        std::array<std::optional<std::string_view>, 1> values;
        ds::ftrace::parse_key_value_text(line.fields, names, values);
        // A missing field gives no sample, since falling back to the default of 1 would mix line
        // counts with field values.
        if (!values[0]) {
            return;
        }
        const auto parsed = try_parse_integer_text<std::int64_t>(*values[0]);
        if (!parsed) {
            return;
        }
        value = *parsed;
    }
    counter_event_t<task_id_t> event;
    event.core = line.cpu;
    // The line names a thread but no process, hence the empty process id.
    event.task = task_id_t{std::nullopt, thread_id_t{static_cast<std::int32_t>(line.thread)}};
    event.key = counter_key_t{series->key, counter_key_kind_t::static_series};
    event.value = value;
    processor_.push(time, std::move(event));
}

// Takes the counter's value from the first capture group of its pattern. A line the pattern does
// not match is skipped, whereas a match without a number in that group is an error: with "v=([^
// ]*)", "w=1" gives nothing and "v=1x" throws.
void ftrace_text_line_processor_t::count_by_pattern(std::int64_t time, const external::ftrace_text_line_t& line,
                                                    const tracepoint_counter_series_t& series) {
    boost::match_results<std::string_view::const_iterator> match;
    bool matched = false;
    try {
        matched = boost::regex_search(line.fields.begin(), line.fields.end(), match, *series.regex);
    } catch (const std::runtime_error&) {
        // Boost.Regex gave up (complexity or memory limit): no match.
        if (gave_up_warned_.insert(series.key).second) {
            CORLITH_LOG(warn) << "Regular expression of counter " << series.record.common.counter_name
                              << " gave up on a line; such lines are not counted";
        }
        return;
    }
    if (!matched) {
        return;
    }
    std::string_view group;
    if (match.size() > 1 && match[1].matched) {
        group = std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length()));
    }
    const auto value = read_pattern_value(group);
    // A pattern without a capture group also ends here, because group is then empty and holds no
    // digits.
    if (!value) {
        throw codec_exception_t(codec_error_code_t::invalid_ftrace_counter_regex, "Does not match a numeric value");
    }
    counter_event_t<task_id_t> event;
    event.core = line.cpu;
    event.task = task_id_t{std::nullopt, thread_id_t{static_cast<std::int32_t>(line.thread)}};
    event.key = counter_key_t{series.key, counter_key_kind_t::static_series};
    event.value = *value;
    processor_.push(time, std::move(event));
}

namespace {

// Member order matters: estate_ is given the addresses of no_cuts_ and lines_, so it is declared
// last, to be built after them and destroyed before them.
class text_estate_t final : public external::external_protocol_processor_t {
public:
    text_estate_t(kernel_tracepoint_processor_t& processor, capture_warning_adder_t add_warning)
        : lines_(processor, std::move(add_warning)), estate_(no_cuts_, &lines_) {}
    void process_block(const std::uint8_t* bytes, std::size_t size) override { estate_.process_block(bytes, size); }
    void finish() override { estate_.finish(); }

private:
    external::null_external_event_consumer_t no_cuts_;
    ftrace_text_line_processor_t lines_;
    external::estate_ftrace_v1_t estate_;
};

// Serves the pages of a single CPU and acts as the visitor of its own page walk. The callback
// given to estate_ holds this object's address, so the object must stay where it was built; the
// factory below creates it on the heap.
class page_estate_t final : public external::external_protocol_processor_t {
public:
    page_estate_t(kernel_tracepoint_processor_t& processor, const external::ftrace_page_layout_t& layout,
                  std::uint32_t cpu)
        : processor_(processor),
          layout_(layout),
          cpu_(cpu),
          estate_(no_cuts_, [this](std::span<const std::uint8_t> page) { walk(page); }, layout.page_size) {}
    void process_block(const std::uint8_t* bytes, std::size_t size) override { estate_.process_block(bytes, size); }
    void finish() override { estate_.finish(); }

    // The page walk's visitor.
    void record(std::uint64_t time, std::span<const std::uint8_t> payload) {
        // The raw time goes along with its clock source and is mapped by the processor, so it must
        // not be mapped here as well.
        processor_.push_ftrace_record(tracepoint_record_t{clock_source_t::monotonic, time, cpu_, payload});
    }
    void warning(std::uint64_t time, std::string_view title, std::string message) {
        // push expects a time that is already mapped, unlike push_ftrace_record, so the warning's
        // time is converted first.
        processor_.push(processor_.settings().map_time(timestamp_tuple_t{clock_source_t::monotonic, time}),
                        warning_event_t<void>{std::string(title), std::move(message),
                                              external::ftrace_warning_category, external::ftrace_warning_severity});
    }

private:
    void walk(std::span<const std::uint8_t> page) { external::walk_ftrace_page(layout_, page, cpu_, *this); }

    // Held by reference, so the processor must outlive the estate.
    kernel_tracepoint_processor_t& processor_;
    // A copy, which lets the caller's layout go away once the estate is built.
    external::ftrace_page_layout_t layout_;
    std::uint32_t cpu_;
    external::null_external_event_consumer_t no_cuts_;
    external::estate_ftrace_v2_t estate_;
};

}  // namespace

std::unique_ptr<external::external_protocol_processor_t> make_ftrace_text_estate(
    kernel_tracepoint_processor_t& processor, capture_warning_adder_t add_warning) {
    return std::make_unique<text_estate_t>(processor, std::move(add_warning));
}

// The CPU number is fixed for the life of the estate and is attached to its records, so pages of
// different CPUs need separate estates.
std::unique_ptr<external::external_protocol_processor_t> make_ftrace_page_estate(
    kernel_tracepoint_processor_t& processor, const external::ftrace_page_layout_t& layout, std::uint32_t cpu) {
    return std::make_unique<page_estate_t>(processor, layout, cpu);
}

}  // namespace corlith::jubrelformat::pass_two
