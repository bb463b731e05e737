/*
 * Runs a Perfetto stream through both conversion passes, each once whole and once in pseudo-random
 * chunks seeded by the first input byte. The first pass records event times, while the second
 * collects events, counters, warnings and tracks through the sink's callbacks. Within a pass, the
 * outcome, the error text and the collected lines must not depend on the chunking, and both passes
 * must end with the same outcome. The shared feed helper turns codec errors and assertion failures
 * into results, and other exceptions escape.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "fuzz/perfetto_stream_fuzz.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"
#include "jubrelformat/estate_perfetto/estate_perfetto.h"
#include "jubrelformat/estate_perfetto/perfetto_conversion.h"

namespace corlith::fuzz {
namespace {

namespace ext = jubrelformat::external;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Boot time 1000 is monotonic time 700.
constexpr ext::perfetto_clock_reference_t reference{1000, 700};

// Filled from two sides: the passes add the lines and feed sets how the stream ended, so lines
// from before an error are kept.
struct feed_result_t {
    std::vector<std::string> lines;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
};

/// Hands `stream` to `process` whole or in pseudo-random chunks, then calls
/// `finish`, keeping what ended the feed.
template <typename Process, typename Finish>
void feed(feed_result_t& result, std::span<const std::uint8_t> stream, std::uint32_t seed, bool split,
          Process&& process, Finish&& finish) {
    // Depends on the seed alone, so both passes split a given input at the same places.
    std::uint32_t random = seed * 2654435761U + 11U;
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Gives 0 to 36 bytes, so process must also cope with an empty block.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 37);
            }
            process(stream.data(), size);
            stream = stream.subspan(size);
        }
        // Inside the try block, so that an error about a stream that stops short is recorded like
        // one found midway. It is not called after a failed block.
        finish();
    } catch (const codec_exception_t& error) {
        // Only the malformed-trace code is an acceptable refusal. Another one throws from inside
        // this handler, and the handler below does not catch that.
        require(error.code() == make_error_code(codec_error_code_t::invalid_perfetto_trace_message),
                "a codec error other than a malformed trace");
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        // An assertion failure is a result here, so it has to occur with the same text however the
        // stream is split.
        result.error = error.what();
        result.outcome = input_outcome_t::assertion_failure;
    }
}

feed_result_t first_pass(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    ext::recording_event_consumer_t consumer;
    ext::estate_perfetto_t estate(consumer, reference);
    feed(
        result, stream, seed, split, [&](const std::uint8_t* bytes, std::size_t size) { estate.process_block(bytes, size); },
        [&] { estate.finish(); });
    // Also runs after a refused stream, so the events recorded before the error are checked and
    // compared.
    for (const auto& event : consumer.events) {
        require(event.kind != ext::recording_event_consumer_t::event_t::kind_t::cut, "the estate cut a block");
        // Kind, clock and timestamp form the line; other contents of the event are not compared.
        result.lines.push_back(std::to_string(static_cast<int>(event.kind)) + " " +
                               std::to_string(static_cast<int>(event.time.clock_source)) + " " +
                               std::to_string(event.time.timestamp));
    }
    return result;
}

feed_result_t second_pass(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    ext::perfetto_conversion_sink_t sink;
    sink.cam_output = true;
    // The callbacks hold a reference to result, which is declared before the estate and so
    // outlives it. They all append to one list, so the order between events, counters, warnings
    // and tracks is compared too.
    sink.enqueue = [&](const timestamp_tuple_t& time, jubrelformat::pass_two::pass_two_event_t&& event) {
        // Warnings are exempt from the clock check; the other events must already be on the
        // monotonic clock, which the reference pair relates to boot time.
        if (event.index() != jubrelformat::pass_two::event_index_v<jubrelformat::pass_two::warning_event_t<void>>) {
            require(time.clock_source == clock_source_t::monotonic, "an event off the monotonic clock");
        }
        // An event is reduced to its variant index and time, so a difference elsewhere in its
        // payload does not show.
        result.lines.push_back("e" + std::to_string(event.index()) + " " + std::to_string(time.timestamp));
    };
    sink.define_counter = [&](jubrelformat::pass_two::counter_key_t key, const counter_record_t& record) {
        result.lines.push_back("d" + std::to_string(key.key) + " " + record.common.basic_properties.name);
    };
    sink.add_warning = [&](jubrelformat::db::capture_warning_t warning) {
        result.lines.push_back("w" + warning.title + ": " + warning.description);
    };
    sink.write_track = [&](const ext::perfetto_track_record_t& track) {
        result.lines.push_back("t" + std::to_string(track.index()));
    };
    // Declared before the estate that is built with it, and therefore destroyed after it.
    ext::perfetto_counter_keys_t keys;
    ext::estate_perfetto_conversion_t estate(std::move(sink), keys, 4, reference);
    feed(
        result, stream, seed, split, [&](const std::uint8_t* bytes, std::size_t size) { estate.process_block(bytes, size); },
        [&] { estate.finish(); });
    return result;
}

}  // namespace

input_outcome_t process_perfetto_stream_input(std::span<const std::uint8_t> data) {
    // There is no seed byte to read, so neither pass runs.
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const std::span<const std::uint8_t> stream = data.subspan(1);
    const feed_result_t one = first_pass(stream, seed, false);
    const feed_result_t one_split = first_pass(stream, seed, true);
    require(one.outcome == one_split.outcome && one.error == one_split.error, "pass one depends on the chunks");
    // Checked apart from the outcome, so a failure tells whether the ending or the collected times
    // differ.
    require(one.lines == one_split.lines, "pass one's times depend on the chunks");
    const feed_result_t two = second_pass(stream, seed, false);
    const feed_result_t two_split = second_pass(stream, seed, true);
    require(two.outcome == two_split.outcome && two.error == two_split.error, "pass two depends on the chunks");
    require(two.lines == two_split.lines, "pass two's results depend on the chunks");
    // Only the outcomes are compared across the passes, not the error texts, so each may word its
    // error differently.
    require(one.outcome == two.outcome, "the passes end differently");
    return two.outcome;
}

int fuzz_perfetto_stream(const std::uint8_t* data, std::size_t size) {
    (void)process_perfetto_stream_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
