/*
 * Walks the input as consecutive annotation messages (type byte, four-byte little-endian length,
 * payload) and decodes each complete one twice, as an event and as a plain state update. The two
 * decodings start from equal states, and check_event compares the event with the state before and
 * after the message. The updated state, including its frame index, carries over to the next
 * message, so one message's checks depend on those read earlier. The first codec error ends the
 * input, while a broken check escapes as std::logic_error.
 */
#include "fuzz/annotation_fuzz.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/types/annotation_message.h"
#include "fuzz/annotation_stream_fuzz.h"

namespace corlith::fuzz {
namespace {

namespace events = jubrelformat::events;

// The codec handler in the message loop does not catch std::logic_error, so a failed check leaves
// the fuzz entry as an uncaught exception instead of being reported as malformed input.
void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// Type 8 counts as a definition here, although the stream-time rule in check_event names only 11
// and 13.
bool is_definition(std::uint8_t type) noexcept { return type == 8 || type == 11 || type == 13; }

/// Messages whose timestamp moves the stream's time.
bool is_timed(std::uint8_t type) noexcept {
    // The remaining types, 0, 8 to 11, 13 and anything above 16, must leave the clock source and
    // the largest timestamp exactly as they were.
    return (type >= 1 && type <= 7) || type == 12 || type == 14 || type == 15 || type == 16;
}

/// What callers rely on in one decoded event.
void check_event(const events::annotation_event_t& event, std::uint8_t type, std::size_t payload_size,
                 const annotation_decoding_state_t& before, const annotation_decoding_state_t& after) {
    // The comparison works both ways: a known type that yields an empty event fails just like an
    // unknown type that yields a filled one.
    require(std::holds_alternative<std::monostate>(event) == (type == 0 || type > 16),
            "event kind does not match the message type");
    std::visit(
        [&](const auto& decoded) {
            using decoded_t = std::decay_t<decltype(decoded)>;
            // The checks are picked by the members an event has, not by a list of event types, so
            // a new event type with a key or a time is covered without a change here.
            if constexpr (requires { decoded.key; }) {
                require(decoded.key >= annotation_counter_key_offset, "counter key below the annotation range");
            }
            if constexpr (requires { decoded.time; }) {
                // These two are compared with the state from before the message, because they take
                // over the stream's time and do not advance it.
                if (type == 11 || type == 13) {
                    require(decoded.time.clock_source == before.clock_source &&
                                decoded.time.timestamp == before.largest_timestamp,
                            "definition not stamped with the stream time");
                } else {
                    require(decoded.time.clock_source == clock_source_t::monotonic, "timed event without clock");
                }
                require(decoded.pid == before.pid && decoded.tid == before.tid, "header values not copied");
            }
            if constexpr (std::is_same_v<decoded_t, events::cam_job_event_t> ||
                          std::is_same_v<decoded_t, events::cam_job_dependencies_event_t>) {
                // Each dependency takes at least one byte of the payload.
                require(decoded.dependencies.size() <= payload_size, "more dependencies than payload bytes");
            }
            if constexpr (std::is_same_v<decoded_t, events::annotation_counter_definition_t>) {
                // Each activity takes at least the four bytes of its colour.
                require(decoded.properties.activities.size() * 4 <= payload_size,
                        "more activities than payload bytes");
            }
        },
        event);
    // Equality is allowed, since a timed message may carry a timestamp older than the largest one
    // seen.
    require(after.largest_timestamp >= before.largest_timestamp, "stream time went backwards");
    if (is_timed(type)) {
        require(after.clock_source == clock_source_t::monotonic, "timed message left the clock unset");
    } else {
        require(after.clock_source == before.clock_source && after.largest_timestamp == before.largest_timestamp,
                "untimed message moved the stream time");
    }
}

// Needs four readable bytes. They are widened to 32 bits before the shift, so a top byte of 0x80
// or more does not overflow a signed int.
std::uint32_t little_endian_32(const std::uint8_t* bytes) noexcept {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

}  // namespace

input_outcome_t process_annotation_input(std::span<const std::uint8_t> data) {
    annotation_decoding_state_t state;
    // Two different nonzero ids, so that an event which swaps them or leaves them at zero fails
    // the header check.
    state.tid = 7;
    state.pid = 9;
    std::size_t offset = 0;
    // The offset never passes the size, so the subtraction cannot wrap. A tail of fewer than five
    // bytes ends the loop and the input is still accepted.
    while (data.size() - offset >= 5) {
        const std::uint8_t type = data[offset];
        const auto length = static_cast<std::int32_t>(little_endian_32(data.data() + offset + 1));
        offset += 5;
        // The length is signed: FF FF FF FF reads as -1 and gives an empty payload, so the message
        // is still decoded and only its header is consumed.
        const std::size_t payload_size = length <= 0 ? 0 : static_cast<std::size_t>(length);
        // Compared with what is left, not by adding to the offset, so a huge length cannot
        // overflow the test.
        if (payload_size > data.size() - offset) {
            break;
        }
        const std::span<const std::uint8_t> payload = data.subspan(offset, payload_size);
        offset += payload_size;

        const annotation_decoding_state_t before = state;
        // A separate copy for the event decoder; if both decoders ran on `state`, the second would
        // start from an already advanced time.
        annotation_decoding_state_t replay = state;
        try {
            const events::annotation_event_t event = decode_annotation_event(replay, type, payload);
            const bool definition = decode_annotation_message(state, type, payload);
            require(definition == is_definition(type), "definition flag does not match the message type");
            check_event(event, type, payload.size(), before, state);
            require(replay.largest_timestamp == state.largest_timestamp && replay.clock_source == state.clock_source &&
                        replay.frame_index.current_range.has_value == state.frame_index.current_range.has_value,
                    "decoding the same message twice differs");
        } catch (const codec_exception_t& error) {
            const codec_error_code_t code = error.codec_code();
            // Only these three codes count as malformed input. The throw below leaves the handler
            // and is not caught again by this try block.
            if (code != codec_error_code_t::input_too_short && code != codec_error_code_t::invalid_packed_int &&
                code != codec_error_code_t::invalid_activity_counter_value) {
                throw std::logic_error(std::string("unexpected codec error: ") + error.what());
            }
            return input_outcome_t::codec_error;
        }

        // The stream reader closes a frame after every message; a definition
        // pins its frame to the start of the timeline.
        cut_offset_t cut{offset, std::nullopt};
        if (is_definition(type)) {
            cut.timestamp = timestamp_tuple_t{};
        }
        // Offsets count from the start of the input, headers included: a first message with a
        // 3-byte payload is cut at 8.
        frame_index_add_cut(state.frame_index, cut);
        const external_frame_index_entry_t& entry = state.frame_index.entries.back();
        require(entry.start_offset + entry.length == offset, "frame does not end at the cut");
    }
    return input_outcome_t::accepted;
}

int fuzz_annotation_decoder(const std::uint8_t* data, std::size_t size) {
    (void)process_annotation_input({data, size});
    (void)process_annotation_stream_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
