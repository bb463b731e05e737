/*
 * Parses the input as one block of perf records against a fixed set of attributes, and maps codec
 * errors and assertion failures to outcomes. The attribute table is built once and shared by all
 * inputs, while settings and parser are new for each, so no parser state carries over. Parsed
 * events are only counted.
 */
#include "fuzz/perf_block_input.h"

#include <linux/perf_event.h>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/pass_two/perf_ring_buffer_data_frame_parser/perf_ring_buffer_data_frame_parser.h"

namespace corlith::fuzz {
namespace {

using namespace corlith::jubrelformat;
namespace flag = pass_one::perf_attr_flag;

// Every attribute in the table samples these fields, so the record layouts differ only in what
// each one adds.
constexpr std::uint64_t common_type =
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU;

pass_one::perf_event_attr attribute(std::uint32_t type, std::uint64_t config, std::uint64_t sample_type,
                                    std::uint64_t read_format, std::uint64_t flags) {
    pass_one::perf_event_attr a;
    a.type = type;
    a.size = 120;
    a.config = config;
    a.sample_period = 1;
    a.sample_type = common_type | sample_type;
    a.read_format = read_format;
    // With sample_id_all, records other than samples also end in the id fields, which lets the
    // parser tie them to an attribute.
    a.flag_bits = flag::bit(flag::sample_id_all) | flags;
    return a;
}

/// Keys 1 (cpu-clock, id 100), 2 and 3 (a grouped read, ids 300 and 301),
/// 4 (an EBS metric event, id 400), 5 (context switches, id 500) and 6 (side
/// band records with switch events, id 600).
const pass_one::perf_attribute_table& attributes() {
    static const pass_one::perf_attribute_table table = [] {
        pass_one::perf_attribute_table t;
        auto clock = attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK,
                               PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER, 0, 0);
        // Two bits are set in the mask, so a sample with user registers carries two register
        // values.
        clock.sample_regs_user = (std::uint64_t{1} << 30) | (std::uint64_t{1} << 32);
        t.add_attribute(1, clock);
        t.add_id(100, 1);
        // Keys 2 and 3 must share this read format, because one grouped read carries the values of
        // both and the ids 300 and 301 tell them apart.
        const std::uint64_t group = PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_LOST;
        t.add_attribute(2, attribute(PERF_TYPE_HARDWARE, 0, PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN, group, 0));
        t.add_id(300, 2);
        t.add_attribute(3, attribute(PERF_TYPE_HARDWARE, 1, PERF_SAMPLE_READ, group, 0));
        t.add_id(301, 3);
        t.add_attribute(4, attribute(PERF_TYPE_HARDWARE, 2, PERF_SAMPLE_READ | PERF_SAMPLE_PERIOD, PERF_FORMAT_ID,
                                     flag::bit(flag::inherit)));
        t.add_id(400, 4);
        t.add_attribute(5, attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, PERF_SAMPLE_CALLCHAIN, 0, 0));
        t.add_id(500, 5);
        t.add_attribute(6, attribute(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, 0, 0, flag::bit(flag::context_switch)));
        t.add_id(600, 6);
        return t;
    }();
    return table;
}

}  // namespace

input_outcome_t process_perf_block_input(std::span<const std::uint8_t> data) {
    pass_two::perf_capture_settings_t settings;
    // Only the address is stored. The table is a function-level static, so it outlives the parser.
    settings.attributes = &attributes();
    // These keys must match the table: 2 and 3 are the grouped pair, and 4 below is the attribute
    // that samples a period and reads by id.
    settings.static_series_keys = {2, 3};
    settings.metric_records[4] = pass_two::metric_record_t{0, {40}};
    std::size_t events = 0;
    pass_two::perf_record_parser_t parser(
        std::move(settings),
        [](const timestamp_tuple_t& raw) -> std::int64_t {
            // Stands in for the real clock conversion by halving the time, so raw 8 and 9 both
            // become 4. For an unsigned 64-bit timestamp the shift also clears the top bit, which
            // keeps converted times apart from the -1 given for no clock.
            return raw.clock_source == clock_source_t::none ? -1 : static_cast<std::int64_t>(raw.timestamp >> 1);
        },
        [&events](std::int64_t, pass_two::pass_two_event_t&&) { ++events; });
    try {
        parser.parse_block(1, data);
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    return input_outcome_t::accepted;
}

int fuzz_perf_block(const std::uint8_t* data, std::size_t size) {
    (void)process_perf_block_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
