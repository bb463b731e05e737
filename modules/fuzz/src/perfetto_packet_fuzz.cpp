/*
 * Feeds one byte stream to the trace packet parser twice, once whole and once in pseudo-random
 * chunks seeded by the first input byte, and requires the same packets, digests and error from
 * both. Each packet also goes through the sequence state and the interned lookups, whose results
 * are range-checked and added to the digest. A codec error is an ordinary outcome here, but an
 * assertion failure is rethrown as std::logic_error.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/perfetto/trace_packet_parser.h"
#include "fuzz/perfetto_packet_fuzz.h"

namespace corlith::fuzz {
namespace {

namespace pf = ds::perfetto;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// The readers' steps for one packet; returns a digest line of what they saw.
std::string convert(pf::sequence_state_map_t& sequences, const pf::trace_packet_t& packet) {
    // Updates the sequence state, so packets must arrive here in stream order and once each; the
    // lookups below read that state.
    const pf::sequence_packet_t step = sequences.begin_packet(packet);
    require(step.state != nullptr, "no sequence state");
    require(!step.used || !step.starts_skipped_run, "a used packet starts a skipped run");
    std::string line = std::to_string(step.state->sequence_id) + (step.used ? " used" : " skipped");
    if (step.timestamp) {
        require(step.timestamp->clock_source == clock_source_t::monotonic, "timestamp of another clock");
        // A timestamp may only come from the packet itself, with its value unchanged.
        require(packet.has_timestamp() && step.timestamp->timestamp == packet.timestamp(), "timestamp changed");
        line += " t" + std::to_string(step.timestamp->timestamp);
    }
    // Skipped packets stop at the line built so far, as their interned ids are not to be resolved.
    if (step.used && packet.has_gpu_render_stage_event()) {
        const auto& event = packet.gpu_render_stage_event();
        const std::int32_t api = pf::graphics_context_api(*step.state, event.context());
        require(api >= 0 && api <= 3, "api outside 0 to 3");
        line += " pid" + std::to_string(pf::graphics_context_pid(*step.state, event.context()));
        // A null result means that the id is not interned. It is no error, and the queue is then
        // just missing from the digest.
        if (const pf::interned_spec_t* queue = pf::find_interned_entry(*step.state, event.hw_queue_iid())) {
            require(queue->kind <= 8, "queue kind above 8");
            line += " q" + std::to_string(queue->kind) + queue->name;
        }
        if (event.has_stage_iid()) {
            if (const pf::interned_spec_t* stage = pf::find_interned_entry_2(*step.state, event.stage_iid())) {
                require(stage->kind <= 16 && stage->kind != 12, "stage kind outside the table");
                line += " s" + std::to_string(stage->kind) + stage->name;
            }
        }
    }
    return line;
}

struct feed_result_t {
    // Two lines per packet, its serialized bytes and then its digest. Lines gathered before an
    // error stay and are compared too.
    std::vector<std::string> lines;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
};

feed_result_t feed(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    feed_result_t result;
    pf::trace_packet_parser_t parser;
    pf::sequence_state_map_t sequences;
    // Unsigned arithmetic wraps, so a seed gives the same chunks on every run. Seed 0 starts at
    // 11, the next state is 3548745448, and (state >> 8) % 37 makes the first chunk 14 bytes.
    std::uint32_t random = seed * 2654435761U + 11U;
    const std::size_t total = stream.size();
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Chunks have 0 to 36 bytes. An empty one leaves the stream as it is, and the next
                // round draws a new size.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 37);
            }
            const std::uint8_t* bytes = stream.data();
            std::uint64_t left = size;
            // The body runs at least once, so an empty chunk still reaches the parser as a feed of
            // length 0.
            do {
                const std::uint64_t before = left;
                pf::trace_packet_feed_result_t fed = pf::trace_packet_parser_feed(parser, bytes, left);
                // Consuming bytes or returning a packet counts as progress. Without this check, a
                // feed that did neither would keep the loop going forever.
                require(fed.rest_length < before || fed.packet || before == 0, "a feed made no progress");
                // Keeps a large length field in the input from driving the allocation. The factor
                // of two leaves room for a buffer that doubles as it grows.
                require(parser.buffer.capacity() <= 2 * total + 64, "buffer beyond the bytes that arrived");
                if (fed.packet) {
                    result.lines.push_back(fed.packet->SerializeAsString());
                    result.lines.push_back(convert(sequences, *fed.packet));
                }
                bytes = fed.rest;
                left = fed.rest_length;
            } while (left != 0);
            stream = stream.subspan(size);
        }
    } catch (const codec_exception_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        // Malformed input has to be refused with a codec error, so an assertion raised here is a
        // finding even if both feeds would raise it.
        throw std::logic_error(std::string("internal check: ") + error.what());
    }
    return result;
}

}  // namespace

input_outcome_t process_perfetto_packet_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const feed_result_t whole = feed(data.subspan(1), seed, false);
    const feed_result_t chunks = feed(data.subspan(1), seed, true);
    // The error text is compared as well, so a message that mentions chunk-dependent state would
    // fail here.
    require(whole.outcome == chunks.outcome && whole.error == chunks.error, "the outcome depends on the chunks");
    require(whole.lines == chunks.lines, "packets depend on the chunks");
    return whole.outcome;
}

int fuzz_perfetto_packet(const std::uint8_t* data, std::size_t size) {
    (void)process_perfetto_packet_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
