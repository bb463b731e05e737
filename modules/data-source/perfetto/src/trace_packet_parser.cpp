/*
 * Cuts a byte stream that arrives in chunks of any size into length-prefixed Perfetto trace
 * packets, and tracks what each packet sequence has set up for its later packets. A feed hands
 * back at most one packet with the unread rest, so a caller feeds that rest again until it is
 * empty; progress between calls lives in the parser. begin_packet then picks the state of the
 * packet's sequence, resets or invalidates it, and only after that decides whether the packet may
 * be used and fill the lookup tables.
 */
#include "data-source/perfetto/trace_packet_parser.h"

#include <algorithm>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/perfetto/render_stage_classification.h"

namespace corlith::ds::perfetto {

namespace {

constexpr std::uint8_t packet_field_header = 0x0A;  // field 1, length-delimited
// ParseFromArray takes its size as an int, so 2^31 - 1 bytes is the most a packet may hold; the
// cast in decode_packet relies on this bound.
constexpr std::uint32_t largest_packet = 2147483647U;
constexpr std::uint32_t seq_incremental_state_cleared = 1;
constexpr std::uint32_t seq_needs_incremental_state = 2;

[[noreturn]] void raise(const char* text) {
    throw codec_exception_t(codec_error_code_t::invalid_perfetto_trace_message, text);
}

// Parses into parser.decoded, which the next decoded packet overwrites, so the returned pointer is
// good only until then. The state moves on only after a successful parse.
const trace_packet_t* decode_packet(trace_packet_parser_t& parser, const std::uint8_t* bytes, std::size_t size) {
    if (!parser.decoded.ParseFromArray(bytes, static_cast<int>(size))) {
        raise("failed to parse message");
    }
    parser.state = state_t::field_header;
    return &parser.decoded;
}

trace_packet_feed_result_t with_rest(const std::uint8_t* rest, const std::uint8_t* end,
                                     const trace_packet_t* packet) {
    trace_packet_feed_result_t result;
    result.rest = rest;
    result.rest_length = static_cast<std::uint64_t>(end - rest);
    result.packet = packet;
    return result;
}

}  // namespace

trace_packet_feed_result_t trace_packet_parser_feed(trace_packet_parser_t& parser, const std::uint8_t* bytes,
                                                    std::uint64_t length) {
    const std::uint8_t* in = bytes;
    const std::uint8_t* const end = bytes + length;
    while (in != end) {
        switch (parser.state) {
            case state_t::field_header:
                if (*in != packet_field_header) {
                    raise("invalid field header byte");
                }
                ++in;
                parser.pending = 0;
                parser.shift = 0;
                parser.state = state_t::length;
                break;
            case state_t::length: {
                const std::uint8_t byte = *in++;
                const std::uint64_t group = static_cast<std::uint64_t>(byte & 0x7FU) << parser.shift;
                // The fifth byte may add only the top four bits of a 32-bit
                // length, and it must be the last one.
                if (parser.shift > 28 || group > 0xFFFFFFFFULL || (parser.shift == 28 && (byte & 0x80U) != 0)) {
                    raise("invalid packet length");
                }
                // Groups come lowest first: 0xAC 0x02 gives 0x2C, then 2 << 7 = 256, together 300.
                parser.pending |= static_cast<std::uint32_t>(group);
                parser.shift += 7;
                if ((byte & 0x80U) != 0) {
                    break;
                }
                // Known as soon as the length is: a longer packet cannot be
                // decoded, and waiting for its bytes would only buffer them.
                if (parser.pending > largest_packet) {
                    raise("msg_bytes.size() <= 2147483647");
                }
                parser.state = state_t::packet_bytes;
                // The buffered path leaves its bytes behind after decoding, and packet_bytes takes
                // an empty buffer to mean that no part of this packet has arrived yet.
                parser.buffer.clear();
                // An empty packet has to come out here: if the chunk ends at its length byte, the
                // loop stops before packet_bytes could run.
                if (parser.pending == 0) {
                    return with_rest(in, end, decode_packet(parser, in, 0));
                }
                break;
            }
            case state_t::packet_bytes: {
                const std::uint32_t n = parser.pending;
                const auto remaining = static_cast<std::uint64_t>(end - in);
                // A packet wholly inside the chunk is parsed in place, without a copy. Once a part
                // is buffered, the remainder must join it: 5 bytes arriving in chunks of 3 and 4
                // buffer 3, then take 2 and return 2 as the rest.
                if (parser.buffer.empty() && remaining >= n) {
                    const std::uint8_t* packet_bytes = in;
                    in += n;
                    parser.pending = 0;
                    return with_rest(in, end, decode_packet(parser, packet_bytes, n));
                }
                const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, remaining));
                // Grows with the bytes that arrive, never by the announced length.
                parser.buffer.insert(parser.buffer.end(), in, in + take);
                in += take;
                parser.pending -= take;
                if (parser.pending > 0) {
                    return {};
                }
                return with_rest(in, end, decode_packet(parser, parser.buffer.data(), parser.buffer.size()));
            }
            default:
                CORLITH_FAIL("Invalid state_t");
        }
    }
    return {};
}

// Emptying the tables and turning valid on belong together: entries interned from here on build on
// a known start, not on leftovers.
void clear_interned_map(sequence_state_t& state) {
    state.graphics_contexts.clear();
    state.hardware_queues.clear();
    state.render_stages.clear();
    state.default_clock_id = builtin_clock_boottime;
    state.valid = true;
}

// Keeps the tables and the default clock, so lookups still find the old entries; valid stays false
// until the next clear_interned_map.
void invalidate_incremental_state(sequence_state_t& state) noexcept {
    state.valid = false;
}

void apply_packet_defaults(sequence_state_t& state, const ::perfetto::protos::TracePacketDefaults& defaults) noexcept {
    if (defaults.has_timestamp_clock_id()) {
        state.default_clock_id = defaults.timestamp_clock_id();
    }
}

// The packet's own clock id wins over the sequence default. A time on any clock but raw monotonic
// is dropped, not converted.
std::optional<timestamp_tuple_t> packet_timestamp(const sequence_state_t& state,
                                                  const trace_packet_t& packet) noexcept {
    if (!packet.has_timestamp()) {
        return std::nullopt;
    }
    const std::uint32_t clock =
        packet.has_timestamp_clock_id() ? packet.timestamp_clock_id() : state.default_clock_id;
    if (clock != builtin_clock_monotonic_raw) {
        return std::nullopt;
    }
    return timestamp_tuple_t{clock_source_t::monotonic, packet.timestamp()};
}

// Each specification goes into both tables under one iid, the queue judged by category and name,
// the stage by name alone. A repeated iid overwrites the earlier entry.
void process_interned_render_stage_data(sequence_state_t& state, const ::perfetto::protos::InternedData& interned) {
    for (const auto& context : interned.graphics_contexts()) {
        const std::int32_t api = context.api();
        state.graphics_contexts[context.iid()] = graphics_context_t{context.pid(), (api >= 1 && api <= 3) ? api : 0};
    }
    for (const auto& spec : interned.gpu_specifications()) {
        const std::string& name = spec.name();
        state.hardware_queues[spec.iid()] =
            interned_spec_t{static_cast<std::uint32_t>(classify_hw_queue(spec.category(), name)), name};
        state.render_stages[spec.iid()] =
            interned_spec_t{static_cast<std::uint32_t>(classify_render_stage_name(name)), name};
    }
}

// An unknown iid gives 0, the same as a stored pid of 0.
std::int32_t graphics_context_pid(const sequence_state_t& state, std::uint64_t iid) noexcept {
    const auto it = state.graphics_contexts.find(iid);
    return it == state.graphics_contexts.end() ? 0 : it->second.pid;
}

std::int32_t graphics_context_api(const sequence_state_t& state, std::uint64_t iid) noexcept {
    const auto it = state.graphics_contexts.find(iid);
    return it == state.graphics_contexts.end() ? 0 : it->second.api;
}

const interned_spec_t* find_interned_entry(const sequence_state_t& state, std::uint64_t iid) noexcept {
    const auto it = state.hardware_queues.find(iid);
    return it == state.hardware_queues.end() ? nullptr : &it->second;
}

const interned_spec_t* find_interned_entry_2(const sequence_state_t& state, std::uint64_t iid) noexcept {
    const auto it = state.render_stages.find(iid);
    return it == state.render_stages.end() ? nullptr : &it->second;
}

sequence_packet_t sequence_state_map_t::begin_packet(const trace_packet_t& packet) {
    const std::uint32_t id = packet.has_trusted_packet_sequence_id() ? packet.trusted_packet_sequence_id() : 0;
    sequence_state_t& state = states_.try_emplace(id, id).first->second;

    // Must run before the validity check: a packet with flags 3 both clears and needs state, and
    // is used because the clear has just made the state valid. A clear also outranks a reported
    // drop.
    if (packet.incremental_state_cleared() || (packet.sequence_flags() & seq_incremental_state_cleared) != 0) {
        clear_interned_map(state);
    } else if (packet.previous_packet_dropped()) {
        invalidate_incremental_state(state);
    }

    sequence_packet_t result;
    result.state = &state;
    const bool needs_state = (packet.has_interned_data() || packet.has_trace_packet_defaults()) &&
                             (packet.sequence_flags() & seq_needs_incremental_state) != 0;
    if (needs_state && !state.valid) {
        // The run is shared by all sequences, so a used packet of any sequence ends it. A skipped
        // packet's defaults, time and interned data are not applied.
        result.starts_skipped_run = !in_skipped_run_;
        in_skipped_run_ = true;
        return result;
    }
    in_skipped_run_ = false;
    result.used = true;
    // Defaults go first because the packet's own time may depend on the clock they set.
    if (packet.has_trace_packet_defaults()) {
        apply_packet_defaults(state, packet.trace_packet_defaults());
    }
    result.timestamp = packet_timestamp(state, packet);
    if (packet.has_interned_data()) {
        process_interned_render_stage_data(state, packet.interned_data());
    }
    return result;
}

}  // namespace corlith::ds::perfetto
