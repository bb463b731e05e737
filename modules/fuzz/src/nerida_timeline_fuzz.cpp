/*
 * Cuts the input into length-prefixed blocks and feeds them to the timeline reader: blocks are
 * parsed as stream metadata until one succeeds and yields the handlers, and later blocks are
 * parsed as packets and dispatched through them. An input goes through this four times, twice into
 * a decoder that records a digest and twice into the analyser's consumer over a recording
 * renderer, and the two runs of each pair must agree. A refused block is noted and the next one is
 * still read, while a broken expectation leaves as std::logic_error. Error lines from the pipe
 * library are counted through a sink installed for the whole input.
 */
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/nerida/timeline_event_consumer.h"
#include "data-source/nerida/timeline_stream.h"
#include "modules/data-source/nerida/testdata/timeline_script.h"
#include "fuzz/nerida_timeline_fuzz.h"
#include "nerida-pipe/profiling/common/Logging.h"
#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace corlith::fuzz {
namespace {

using orvane::pipe::ITimelineDecoder;

// None of the handlers in run names std::logic_error, so a failed check is not booked as a refused
// block but leaves the harness as an exception.
void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

class counting_sink_t final : public orvane::pipe::LogSink {
public:
    void Consume(const std::string& text) override {
        // With start position 0, rfind can match only at the beginning, so this is a prefix test
        // that does not search the rest of the line.
        require(text.rfind("Error: ", 0) == 0, "error line without its prefix");
        ++lines;
    }
    // Shared by the four runs over one input and not reset between them, so users compare
    // differences or multiples of it.
    std::size_t lines = 0;
};

/// Keeps a digest of every call, so that two runs can be compared.
class recording_decoder_t final : public ITimelineDecoder {
public:
    DecodeStatus OnEntity(const TimelineEntity& e) override { return note(1, e.id, 0, 0); }
    DecodeStatus OnEventClass(const TimelineEventClass& c) override { return note(2, c.id, c.name_id, 0); }
    DecodeStatus OnEvent(const TimelineEvent& e) override { return note(4, e.id, e.timestamp, e.thread_id); }
    DecodeStatus OnLabel(const TimelineLabel& l) override {
        // The length and last byte stand for the name. The empty test must come first because
        // back() on an empty string is undefined, and the cast keeps a byte such as 0xFF at 255
        // where char is signed.
        return note(0, l.id, l.name.size(), l.name.empty() ? 0 : static_cast<unsigned char>(l.name.back()));
    }
    DecodeStatus OnRelationship(const TimelineRelationship& r) override {
        // Five fields share the three slots that note takes, so some are combined with XOR.
        return note(3, static_cast<std::uint32_t>(r.kind) ^ r.id, r.head_id ^ r.tail_id, r.attribute_id);
    }

    std::vector<std::uint64_t> calls;

private:
    DecodeStatus note(std::uint64_t kind, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        // A call adds four numbers, so the size is 28 after the seventh call and 56 after the
        // fourteenth, the points where the modulo test reports a failure. Changing how many
        // numbers are stored shifts that rhythm.
        calls.insert(calls.end(), {kind, a, b, c});
        // Every seventh call fails, which ends its packet with one line.
        return calls.size() % 28 == 0 ? DecodeStatus::Failed : DecodeStatus::Ok;
    }
};

struct run_t {
    // Stays empty in a consumer run, where the messages bypass the recorder.
    std::vector<std::uint64_t> calls;
    std::vector<std::string> cam;
    // One entry per block, in input order: 0 accepted, 1 codec error, 2 pipe library exception, 3
    // assertion failure, 4 system error.
    std::vector<int> block_outcomes;
    // Set by the first refused block and kept from then on; block outcomes 2 to 4 all become
    // pipe_error.
    nerida_timeline_outcome_t outcome = nerida_timeline_outcome_t::accepted;
};

/// Reads the input's blocks as the stream's estate does, each block's error
/// costing only that block. With `consumer` the analyser's timeline consumer
/// decodes the messages over a recording renderer; the exceptions that it,
/// its entity model and the entities raise on bad input (assertion failures
/// and the "processId" system error) count as refused blocks too.
run_t run(std::span<const std::uint8_t> data, counting_sink_t& sink, bool consumer) {
    run_t result;
    recording_decoder_t recorder;
    ds::nerida::testing::recording_renderer_t renderer;
    const auto timeline = ds::nerida::construct_timeline_event_consumer(renderer);
    // Both decoders exist in either kind of run, and the flag only picks which one receives the
    // messages.
    ITimelineDecoder& decoder = consumer ? static_cast<ITimelineDecoder&>(*timeline) : recorder;
    // Empty until a metadata block parses, so after a refused first block the second is tried as
    // metadata too. Being declared after the decoders, it is destroyed before them.
    std::optional<ds::nerida::timeline_handlers_t> handlers;
    while (!data.empty()) {
        std::uint32_t count = 0;
        // A tail shorter than four bytes fills only part of count and leaves the rest zero: on a
        // little-endian host a final 05 00 gives 5, followed by an empty block. At least one byte
        // is consumed per round, so the loop ends.
        std::memcpy(&count, data.data(), std::min<std::size_t>(4, data.size()));
        data = data.subspan(std::min<std::size_t>(4, data.size()));
        // The claimed length is clamped to what is left, since first() must not go past the span:
        // a count of 1000 with 10 bytes remaining gives a 10-byte last block.
        const std::span<const std::uint8_t> block = data.first(std::min<std::size_t>(count, data.size()));
        data = data.subspan(block.size());

        int block_outcome = 0;
        try {
            if (!handlers) {
                const auto metadata = ds::nerida::parse_timeline_stream_metadata(block.data(), block.size());
                require(metadata.byte_order == byte_order_t::host, "foreign byte order accepted");
                handlers = ds::nerida::construct_timeline_handlers(decoder, metadata);
            } else {
                const auto packet = ds::nerida::parse_timeline_packet(block.data(), block.size());
                // The packet's own length leaves out 8 bytes of the block, so a 24-byte block must
                // report 16.
                require(packet.GetLength() + std::size_t{8} == block.size(), "packet length differs from its block");
                // The sink already holds the lines of earlier packets and runs, so only the growth
                // across this dispatch says anything about this packet.
                const std::size_t lines_before = sink.lines;
                ds::nerida::dispatch_timeline_packet(*handlers, packet);
                require(sink.lines - lines_before <= 1, "more than one error line for one packet");
            }
        } catch (const codec_exception_t& error) {
            // An exception thrown inside a handler is not caught by its sibling handlers, so a
            // foreign code leaves run instead of becoming another block outcome.
            require(error.codec_code() == codec_error_code_t::invalid_neridex_timeline_data, "foreign codec code");
            block_outcome = 1;
        } catch (const orvane::pipe::ProfilingException&) {
            block_outcome = 2;
        } catch (const assertion_failure_t&) {
            // The recording decoder raises no assertions, so one in a run without the consumer
            // would come from the reader itself.
            require(consumer, "assertion failure without the consumer");
            block_outcome = 3;
        } catch (const std::system_error& error) {
            require(consumer && error.code().category() == std::generic_category(),
                    "system error other than a processId value");
            block_outcome = 4;
        }
        // Later refusals do not overwrite the first: block outcomes 0, 2, 1 give pipe_error.
        if (block_outcome != 0 && result.outcome == nerida_timeline_outcome_t::accepted) {
            result.outcome = block_outcome == 1 ? nerida_timeline_outcome_t::codec_error
                                                : nerida_timeline_outcome_t::pipe_error;
        }
        result.block_outcomes.push_back(block_outcome);
    }
    result.calls = std::move(recorder.calls);
    result.cam = std::move(renderer.calls);
    return result;
}

/// Sends the pipe library's error lines to a counting sink while it lives.
class scoped_counting_sink_t {
public:
    // The members are initialised in declaration order, so sink_ already exists when previous_
    // installs it and takes the sinks it displaced.
    scoped_counting_sink_t()
        : logger_(orvane::pipe::GetPipeLogger(orvane::pipe::PipeSeverity::Error)),
          sink_(std::make_shared<counting_sink_t>()),
          previous_(logger_.ReplaceSinks({sink_})) {}
    // A copy would restore the displaced sinks a second time from its own destructor.
    scoped_counting_sink_t(const scoped_counting_sink_t&) = delete;
    scoped_counting_sink_t& operator=(const scoped_counting_sink_t&) = delete;
    ~scoped_counting_sink_t() { logger_.ReplaceSinks(std::move(previous_)); }

    counting_sink_t& sink() { return *sink_; }

private:
    orvane::pipe::PipeLogger& logger_;
    std::shared_ptr<counting_sink_t> sink_;
    orvane::pipe::PipeLogger::Sinks previous_;
};

}  // namespace

// These names are what the replay test compares with the seeds' names, so a changed string needs
// its list and the seed files changed too.
std::string_view nerida_timeline_outcome_name(nerida_timeline_outcome_t outcome) noexcept {
    switch (outcome) {
        case nerida_timeline_outcome_t::accepted:
            return "ok";
        case nerida_timeline_outcome_t::codec_error:
            return "codec";
        case nerida_timeline_outcome_t::pipe_error:
            return "pipe";
    }
    return "unknown";
}

nerida_timeline_outcome_t process_nerida_timeline_input(std::span<const std::uint8_t> data) {
    // Lives through all four runs, and its destructor also puts the old sinks back when a check
    // throws and the stack unwinds.
    scoped_counting_sink_t counting;
    const run_t first = run(data, counting.sink(), false);
    const std::size_t first_lines = counting.sink().lines;
    const run_t second = run(data, counting.sink(), false);
    require(first.calls == second.calls && first.block_outcomes == second.block_outcomes,
            "two runs over one input differ");
    // The sink starts at zero, so if the first run wrote 3 lines the total must now be 6. This has
    // to be tested before the consumer runs add their own lines.
    require(counting.sink().lines == 2 * first_lines, "two runs wrote different error lines");
    // The analyser's consumer over the same input, twice: the same CAM calls.
    const run_t model = run(data, counting.sink(), true);
    const run_t again = run(data, counting.sink(), true);
    require(model.cam == again.cam && model.block_outcomes == again.block_outcomes,
            "two consumer runs over one input differ");
    // The outcome is that of the recorder runs: a block that only the consumer refuses leaves it
    // unchanged.
    return first.outcome;
}

int fuzz_nerida_timeline(const std::uint8_t* data, std::size_t size) {
    (void)process_nerida_timeline_input({data, size});
    // The outcome is dropped, since a refused input is a normal result for libFuzzer; only an
    // escaping exception or a crash counts as a finding.
    return 0;
}

}  // namespace corlith::fuzz
