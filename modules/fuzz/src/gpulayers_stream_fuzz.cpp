/*
 * Runs one stream through both passes of the GPU layers timeline reader, each once whole and once
 * in chunks of at most 28 bytes, and demands that chunking changes nothing and that both passes
 * end alike. The first input byte seeds the chunk sizes. Pass one's events and pass two's records
 * and warnings are turned into text lines, so comparing two runs means comparing two lists of
 * strings. A header with an unsupported version leads to a shorter set of comparisons. Broken
 * expectations throw std::logic_error, which is not caught here.
 */
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "fuzz/gpulayers_stream_fuzz.h"
#include "jubrelformat/db/gpulayers_timeline_event_streams.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"
#include "jubrelformat/external/estate_gpulayers_timeline.h"

namespace corlith::fuzz {
namespace {

namespace ext = jubrelformat::external;
namespace p2 = jubrelformat::pass_two;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Two digits for each byte, high half first, so 0x0a 0xff becomes "0aff" and different payloads
// never share a text.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

/// Stands in for the database: the records the stream set writes become
/// lines.
struct line_stream_t {
    // Not owned: it points at the lines of the running pass's result, which must outlive the
    // writes.
    std::vector<std::string>* lines;

    int write_record(std::int64_t timestamp, std::uint64_t sequence, std::span<const std::uint8_t> /*prefix*/,
                     std::span<const std::uint8_t> payload) {
        // Timestamp 5, sequence 2 and payload 0a ff give "r5/2 0aff". With the sequence in the
        // line, a difference in numbering between two runs shows up as well.
        lines->push_back("r" + std::to_string(timestamp) + "/" + std::to_string(sequence) + " " + hex(payload));
        return 0;
    }
    int write_tagged_record(std::uint64_t tag, std::span<const std::uint8_t> bytes) {
        // The leading letter keeps these apart from the timestamped records: tag 7 with the byte
        // 01 gives "t7 01".
        lines->push_back("t" + std::to_string(tag) + " " + hex(bytes));
        return 0;
    }
    void close() {}
};

// Supplies the types and calls that the stream set template uses on its root. Whatever key a
// stream is opened with, the same line stream is returned, so all records land in one list and
// their order across streams is compared too.
struct line_root_t {
    using stream_type = line_stream_t;
    using root_key_type = std::uint64_t;

    struct directory_t {
        std::shared_ptr<line_stream_t> stream;
        [[nodiscard]] std::shared_ptr<line_stream_t> open_stream(std::uint64_t /*key*/) const { return stream; }
    };

    [[nodiscard]] directory_t add_directory(root_key_type key) const {
        require(key == jubrelformat::db::gpulayers_timeline_directory_key, "another directory");
        return directory_t{stream};
    }

    std::shared_ptr<line_stream_t> stream;
};

using streams_t = jubrelformat::db::gpulayers_timeline_event_streams_t<line_stream_t>;

struct feed_result_t {
    std::vector<std::string> lines;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
    /// The stream announced a version the estate does not read.
    bool disabled = false;
};

/// Hands `stream` to `process` whole or in pseudo-random chunks, then calls
/// `finish`, keeping what ended the feed.
template <typename Estate>
void feed(feed_result_t& result, std::span<const std::uint8_t> stream, std::uint32_t seed, bool split,
          Estate& estate) {
    std::uint32_t random = seed * 2654435761U + 13U;
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // The size lies between 0 and 28. A size of 0 hands over an empty block and leaves
                // the stream as it is; a later round moves it on.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 29);
            }
            estate.process_block(stream.data(), size);
            stream = stream.subspan(size);
        }
        estate.finish();
    } catch (const codec_exception_t& error) {
        // Any other codec code becomes a logic_error, so malformed records have exactly one way to
        // be reported.
        require(error.codec_code() == codec_error_code_t::invalid_gpu_timeline_layer_message,
                "a codec error other than a malformed record");
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        // The message is kept along with the outcome, since callers compare the texts of the whole
        // and the split run.
        result.error = error.what();
        result.outcome = input_outcome_t::assertion_failure;
    }
    // Set after an error too. A stream that ends before its header is complete does not count as
    // disabled.
    result.disabled = estate.header_parsed() && !estate.version_supported();
}

feed_result_t first_pass(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    ext::recording_event_consumer_t consumer;
    ext::estate_gpulayers_timeline_pass_one_t estate(ext::gpulayers_timeline_pass_one_sink_t(consumer), 2);
    // Events collected before an error stay in the consumer, so the loop below turns them into
    // lines in that case as well.
    feed(result, stream, seed, split, estate);
    for (const auto& event : consumer.events) {
        require(event.kind != ext::recording_event_consumer_t::event_t::kind_t::cut, "the estate cut a block");
        result.lines.push_back(std::to_string(static_cast<int>(event.kind)) + " " +
                               std::to_string(static_cast<int>(event.time.clock_source)) + " " +
                               std::to_string(event.time.timestamp));
    }
    return result;
}

feed_result_t second_pass(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    const auto root = std::make_shared<line_root_t>(line_root_t{std::make_shared<line_stream_t>(&result.lines)});
    streams_t records(root, vm_uid_t{0});
    auto enqueue = [&](const timestamp_tuple_t& time, p2::pass_two_event_t&& event) {
        // Device metadata may come without a clock, and then only at timestamp 0. Other events
        // must be on the monotonic clock.
        const bool device = event.index() == p2::event_index_v<p2::timeline_device_metadata_t>;
        require(time.clock_source == clock_source_t::monotonic ||
                    (device && time.clock_source == clock_source_t::none && time.timestamp == 0),
                "an event off the monotonic clock");
        std::visit(
            [&](auto& alternative) {
                // The visitor is instantiated for every alternative of the variant, including
                // those the stream set has no write for. The constexpr test lets these compile and
                // makes one fail only when it really arrives.
                if constexpr (requires { records.write(std::int64_t{}, alternative); }) {
                    records.write(static_cast<std::int64_t>(time.timestamp), alternative);
                } else {
                    require(false, "an event that is no layer event");
                }
            },
            event);
    };
    auto add_warning = [&](const std::string& title, const std::string& text) {
        // Warnings share the list with the records, so their place among the records must not
        // depend on the chunks either.
        result.lines.push_back("w" + title + ": " + text);
    };
    auto write_stats = [&](std::int64_t stream_id, std::uint64_t data_id, std::uint64_t session_uid,
                           std::span<const std::uint8_t> data, std::int64_t format) {
        // The estate has to filter out empty data and formats other than 0 and 1 before this
        // callback.
        require(!data.empty() && (format == 0 || format == 1), "statistics that should have been dropped");
        records.write_neural_stats({stream_id, data_id, session_uid, data, format});
    };
    using sink_t = ext::gpulayers_timeline_pass_two_sink_t<decltype(enqueue), decltype(add_warning),
                                                           decltype(write_stats)>;
    ext::estate_gpulayers_timeline_t<sink_t> estate(sink_t(enqueue, add_warning, write_stats), -2);
    feed(result, stream, seed, split, estate);
    // Closed before the lines are returned, so whatever closing writes is compared too.
    records.close();
    return result;
}

}  // namespace

input_outcome_t process_gpulayers_stream_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const std::span<const std::uint8_t> stream = data.subspan(1);
    const feed_result_t one = first_pass(stream, seed, false);
    // An input of a single byte leaves an empty stream; both runs then only call finish.
    const feed_result_t one_split = first_pass(stream, seed, true);
    // After an unsupported header the rest of its chunk is still decoded
    // (and ignored) but later chunks are not read, so what follows it depends
    // on where the chunks end.
    require(one.disabled == one_split.disabled, "the header's verdict depends on the chunks");
    if (one.disabled) {
        // A whole run has just one chunk, so the passes can still be compared with each other.
        // Only verdict and outcome are, and pass two is not run split.
        const feed_result_t two = second_pass(stream, seed, false);
        require(two.disabled, "the passes read the header differently");
        require(one.outcome == two.outcome, "the passes end differently");
        return two.outcome;
    }
    require(one.outcome == one_split.outcome && one.error == one_split.error, "pass one depends on the chunks");
    require(one.lines == one_split.lines, "pass one's times depend on the chunks");
    const feed_result_t two = second_pass(stream, seed, false);
    const feed_result_t two_split = second_pass(stream, seed, true);
    require(two.outcome == two_split.outcome && two.error == two_split.error, "pass two depends on the chunks");
    require(two.lines == two_split.lines, "pass two's records depend on the chunks");
    // Lines differ in kind between the passes and are compared within a pass only; across passes
    // the outcome must agree.
    require(one.outcome == two.outcome, "the passes end differently");
    return two.outcome;
}

int fuzz_gpulayers_stream(const std::uint8_t* data, std::size_t size) {
    (void)process_gpulayers_stream_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
