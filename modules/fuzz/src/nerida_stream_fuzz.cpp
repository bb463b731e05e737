/*
 * Splits the input into length-prefixed blocks, feeds them to the Nerida stream reader and checks
 * the events it delivers. The whole input is run twice with fresh state, and events and warning
 * counts must match. A warning marks the stream as refused, and one stream may give at most one. A
 * broken rule escapes as std::logic_error.
 */
#include "fuzz/nerida_stream_fuzz.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/log.h"
#include "jubrelformat/external/estate_nerida_v1.h"

namespace corlith::fuzz {
namespace {

namespace external = jubrelformat::external;
namespace p2 = jubrelformat::pass_two;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// Keeps the estate's error lines out of the fuzzer's output.
class silent_sink_t final : public logging::log_sink_t {
public:
    void set_detailed(bool) override {}
    void write(std::uint32_t, logging::log_level_t, const std::int64_t&, const source_location_t&, const char*,
               std::size_t) override {}
};

struct run_t {
    std::vector<std::pair<std::uint64_t, std::size_t>> events;
    std::size_t warnings = 0;
    bool refused = false;
};

run_t run(std::span<const std::uint8_t> data) {
    run_t result;
    const auto enqueue = [&result](const timestamp_tuple_t& time, p2::pass_two_event_t&& event) {
        require(time.clock_source == clock_source_t::monotonic, "an event without the monotonic clock");
        std::visit(
            [](const auto& e) {
                // Event kinds without a view_uid member skip this check at compile time.
                if constexpr (requires { e.view_uid; }) {
                    require(e.view_uid == external::nerida_cam_view_uid, "an event off the Nerida view");
                }
            },
            event);
        result.events.emplace_back(time.timestamp, event.index());
    };
    const auto add_warning = [&result](const std::string&, const std::string&) { ++result.warnings; };
    using consumer_t = external::nerida_pass_two_consumer_t<decltype(enqueue), decltype(add_warning)>;
    // Created anew for each run, so the second run does not continue the numbering of the first.
    external::cam_uid_counters_t counters;
    external::estate_nerida_v1_t<consumer_t> estate(counters, consumer_t(enqueue, add_warning));
    while (!data.empty()) {
        // Zeroed because fewer than four bytes may be left to copy. On a little-endian machine, a
        // tail of 05 00 reads as 5 and leaves an empty block.
        std::uint32_t count = 0;
        std::memcpy(&count, data.data(), std::min<std::size_t>(4, data.size()));
        data = data.subspan(std::min<std::size_t>(4, data.size()));
        // A length beyond the end is cut to what is left. For 02 00 00 00 AA BB CC the first block
        // is AA BB; CC is then read as a short length with an empty block. Every round uses up at
        // least one byte, so the loop ends.
        const std::span<const std::uint8_t> block = data.first(std::min<std::size_t>(count, data.size()));
        data = data.subspan(block.size());
        estate.process_block(block.data(), block.size());
    }
    estate.finish();
    result.refused = result.warnings > 0;
    // Counted after finish, so blocks fed after a refusal, and the finish itself, must not warn
    // again.
    require(result.warnings <= 1, "more than one warning from one stream");
    return result;
}

}  // namespace

input_outcome_t process_nerida_stream_input(std::span<const std::uint8_t> data) {
    silent_sink_t sink;
    // Declared after the sink so that it is uninstalled before the sink is destroyed.
    const logging::scoped_log_sink_t installed(&sink);
    const run_t first = run(data);
    const run_t second = run(data);
    require(first.events == second.events && first.warnings == second.warnings, "two runs over one input differ");
    return first.refused ? input_outcome_t::codec_error : input_outcome_t::accepted;
}

int fuzz_nerida_stream(const std::uint8_t* data, std::size_t size) {
    (void)process_nerida_stream_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
