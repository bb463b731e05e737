/*
 * Reads one ftrace stream, binary pages or text, with the readers of both passes and checks that
 * they behave consistently. The first byte of the input picks the stream kind and a piece size;
 * the rest is the stream. The first pass is run once to check its cuts, then the second pass runs
 * twice, over the whole stream and over pieces, and both runs must agree. Formats, page layout and
 * counters are fixed tables built in code, so a result depends on the input alone. A broken rule
 * escapes as std::logic_error.
 */
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "fuzz/kernel_trace_fuzz.h"
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_trace_estates.h"

namespace corlith::fuzz {
namespace {

namespace external = jubrelformat::external;
namespace pass_two = jubrelformat::pass_two;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// This machine's ring-buffer descriptions and the formats the processor
// treats specially.
const char* const header_page =
    "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
    "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
    "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
    "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";
const char* const header_event =
    "# compressed entry header\n\ttype_len    :    5 bits\n\ttime_delta  :   27 bits\n\tarray       :   32 bits\n\n"
    "\tpadding     : type == 29\n\ttime_extend : type == 30\n\ttime_stamp : type == 31\n";
// These fields fill bytes 0 to 7 of a record, which is why the fields of each format in
// machine_formats start at offset 8.
const char* const common_fields =
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n";

// Wraps each field list in the text layout of a tracepoint format file and runs it through the
// real parser. The map key is the same number that is written on the ID line, so the two cannot
// drift apart.
std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t> machine_formats() {
    const std::vector<std::tuple<int, const char*, const char*>> formats = {
        {1, "cpu_idle", "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n"},
        {2, "cpu_frequency", "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n"},
        {3, "print", "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n\tfield:char buf[];\toffset:16;\tsize:0;\tsigned:0;\n"},
        {4, "sched_switch", "\tfield:long prev_state;\toffset:8;\tsize:8;\tsigned:1;\n\tfield:pid_t next_pid;\toffset:16;\tsize:4;\tsigned:1;\n"},
        {5, "my_count", "\tfield:int v;\toffset:8;\tsize:4;\tsigned:1;\n"},
    };
    std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t> result;
    for (const auto& [id, name, fields] : formats) {
        const std::string text = std::string("name: ") + name + "\nID: " + std::to_string(id) + "\nformat:\n" +
                                 common_fields + fields + "\nprint fmt: \"\"\n";
        result.emplace(id, ds::ftrace::parse_tracepoint_format(text));
    }
    return result;
}

analysis::counter_definition_map_t machine_counters() {
    analysis::counter_definition_map_t counters;
    counter_record_t record;
    record.key = mostek_key_t{7};
    record.common.counter_name = "my_count";
    record.common.ftrace_tracepoint_name = "sys/my_count";
    // The group captures a signed decimal: "v=-12" yields "-12". The tracepoint name ends in
    // my_count, the name that format 5 has in machine_formats.
    record.common.ftrace_regex = "v=(-?\\d+)";
    (void)analysis::counter_definition_map_insert(counters, record);
    return counters;
}

// What two runs are compared by. An event is kept as its mapped time and its variant index, so a
// difference in its other contents does not show. The listed count grows in the text reader's
// warning callback and stays 0 for a binary stream.
struct pass_two_run_t {
    std::vector<std::pair<std::int64_t, std::size_t>> events;
    std::size_t listed = 0;
    input_outcome_t outcome = input_outcome_t::accepted;
};

/// One pass-two reader fed `stream` in pieces of `piece` bytes (0: whole).
pass_two_run_t run_pass_two(std::span<const std::uint8_t> stream, bool binary, std::size_t piece) {
    // Static because building the tables parses text and their content does not change between
    // inputs. The settings keep a pointer to the formats, which therefore have to outlive the
    // processor.
    static const auto formats = machine_formats();
    static const auto layout = external::make_ftrace_page_layout(ds::ftrace::parse_header_event_format(header_event),
                                                                 ds::ftrace::parse_header_page_format(header_page));
    pass_two_run_t run;
    // Declared ahead of the processor, which gets a pointer to it through the settings; locals are
    // destroyed in reverse order, so the mapper goes last.
    pass_two::atrace_counter_key_mapper_t keys;
    pass_two::kernel_tracepoint_settings_t settings;
    settings.formats = &formats;
    settings.map_time = [](const timestamp_tuple_t& t) {
        // A timestamp without a clock source maps to -1, so it stays visible in the recorded
        // events instead of passing for a real time.
        return t.clock_source == clock_source_t::none ? std::int64_t{-1} : static_cast<std::int64_t>(t.timestamp);
    };
    settings.sink = [&run](std::int64_t time, pass_two::pass_two_event_t&& event) {
        run.events.emplace_back(time, event.index());
    };
    settings.define_counter = [](pass_two::counter_key_t, const counter_record_t&) {};
    settings.cpufreq_single_key = 3;
    settings.series = pass_two::tracepoint_counter_series_mapper_t(machine_counters());
    settings.atrace_counters = &keys;
    settings.atrace_enabled = true;
    settings.sched_switch_enabled = true;
    pass_two::kernel_tracepoint_processor_t processor(std::move(settings));
    std::unique_ptr<external::external_protocol_processor_t> estate =
        binary ? pass_two::make_ftrace_page_estate(processor, layout, 1)
               : pass_two::make_ftrace_text_estate(processor, [&run](pass_two::warning_event_t<void>&&) { ++run.listed; });
    if (piece == 0) {
        // The loop below advances by this value, so it must not be zero, even for an empty stream.
        piece = std::max<std::size_t>(stream.size(), 1);
    }
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be shorter: 10 bytes in pieces of 4 go in as 4, 4 and 2.
            estate->process_block(stream.data() + at, std::min(piece, stream.size() - at));
        }
        // Inside the try block because input held back until the end can still be refused here.
        // Events recorded before an exception stay in the run.
        estate->finish();
    } catch (const codec_exception_t&) {
        run.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        run.outcome = input_outcome_t::assertion_failure;
    }
    return run;
}

/// The first pass's reader over the same stream; its cuts must advance.
void run_pass_one(std::span<const std::uint8_t> stream, bool binary) {
    // Unlike run_pass_two, this function catches nothing, so an exception from the first-pass
    // reader leaves process_kernel_trace_input as well.
    static const auto layout = external::make_ftrace_page_layout(ds::ftrace::parse_header_event_format(header_event),
                                                                 ds::ftrace::parse_header_page_format(header_page));
    external::recording_event_consumer_t consumer;
    std::unique_ptr<external::external_protocol_processor_t> estate;
    if (binary) {
        estate = external::make_ftrace_page_time_estate(consumer, layout, 1);
    } else {
        estate = std::make_unique<external::estate_ftrace_v1_t>(consumer);
    }
    estate->process_block(stream.data(), stream.size());
    estate->finish();
    std::uint64_t previous = 0;
    for (const auto& event : consumer.events) {
        if (event.kind == external::recording_event_consumer_t::event_t::kind_t::cut) {
            // Offsets must rise strictly from 0: a cut at 0 or a repeated one fails, while a cut
            // exactly at the end of the stream passes.
            require(event.offset > previous && event.offset <= stream.size(), "cuts do not advance");
            previous = event.offset;
        }
    }
}

}  // namespace

input_outcome_t process_kernel_trace_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const bool binary = (data[0] & 1U) != 0;
    // The upper seven bits give a piece size from 1 to 128. A first byte of 0x07 means a binary
    // stream in pieces of 3 + 1 = 4 bytes.
    const std::size_t piece = 1 + (data[0] >> 1);
    const std::span<const std::uint8_t> stream = data.subspan(1);
    run_pass_one(stream, binary);
    const pass_two_run_t whole = run_pass_two(stream, binary, 0);
    const pass_two_run_t split = run_pass_two(stream, binary, piece);
    require(whole.outcome == split.outcome, "the outcome depends on the piece size");
    // For a refused stream the matching outcome is enough; events and warnings gathered before the
    // refusal are not compared.
    if (whole.outcome == input_outcome_t::accepted) {
        require(whole.events == split.events, "events depend on the piece size");
        require(whole.listed == split.listed, "listed warnings depend on the piece size");
    }
    return whole.outcome;
}

int fuzz_kernel_trace(const std::uint8_t* data, std::size_t size) {
    (void)process_kernel_trace_input({data, size});
    // libFuzzer expects 0 from an ordinary run; a failed check shows up as an uncaught exception
    // instead.
    return 0;
}

}  // namespace corlith::fuzz
