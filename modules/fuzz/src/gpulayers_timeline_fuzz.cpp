/*
 * Checks that the timeline record parser gives the same visits, error and number of leftover bytes
 * whether a stream arrives whole or in chunks of at most 22 bytes. The first input byte seeds the
 * chunk sizes. Each run uses a fresh parser and checks its buffer and state after every chunk, and
 * the two results are then compared. A malformed record is an ordinary outcome, while a failed
 * assertion is rethrown as std::logic_error.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/gpulayers_timeline/recording_visitor.h"
#include "data-source/gpulayers_timeline/timeline_record_parser.h"
#include "fuzz/gpulayers_timeline_fuzz.h"

namespace corlith::fuzz {
namespace {

namespace gt = ds::gpulayers_timeline;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

struct feed_result_t {
    std::vector<gt::recorded_visit_t> visits;
    std::string error;
    // Bytes the parser still holds after the last chunk; stays 0 when an error ends the feed.
    std::size_t buffered = 0;
    input_outcome_t outcome = input_outcome_t::accepted;
};

feed_result_t feed(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    gt::timeline_record_parser_t parser;
    gt::recording_visitor_t visitor;
    std::uint32_t random = seed * 2654435761U + 7U;
    const std::size_t total = stream.size();
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Seed 0 gives a first chunk of 14 bytes, or the whole stream if it is shorter. A
                // size of 0 feeds an empty chunk.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 23);
            }
            gt::feed(parser, stream.first(size), visitor);
            // Bounds the capacity, not the size, so a large announced length must not reserve
            // memory ahead of its bytes. A stream of 100 bytes allows 264.
            require(parser.buffer.capacity() <= 2 * total + 64, "buffer beyond the bytes that arrived");
            require(parser.state == gt::state_t::reading_length || parser.state == gt::state_t::reading_frame,
                    "invalid state");
            stream = stream.subspan(size);
        }
        result.buffered = parser.buffer.size();
    } catch (const codec_exception_t& error) {
        require(error.codec_code() == codec_error_code_t::invalid_gpu_timeline_layer_message, "another codec code");
        // The framer has moved past the frame that failed.
        require(parser.state == gt::state_t::reading_length && parser.buffer.empty(), "parser not past the frame");
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        throw std::logic_error(std::string("internal check: ") + error.what());
    }
    // Also reached after a codec error, so the visits made before it are compared too.
    result.visits = std::move(visitor.visits);
    return result;
}

}  // namespace

input_outcome_t process_gpulayers_timeline_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const feed_result_t whole = feed(data.subspan(1), seed, false);
    const feed_result_t chunks = feed(data.subspan(1), seed, true);
    require(whole.outcome == chunks.outcome && whole.error == chunks.error, "the outcome depends on the chunks");
    require(whole.visits == chunks.visits, "visits depend on the chunks");
    require(whole.buffered == chunks.buffered, "buffered bytes depend on the chunks");
    return whole.outcome;
}

int fuzz_gpulayers_timeline(const std::uint8_t* data, std::size_t size) {
    (void)process_gpulayers_timeline_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
