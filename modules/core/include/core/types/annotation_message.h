#pragma once

// The decoding of annotation stream messages into annotation events, and the
// per-stream state it keeps.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/types/annotation_events.h"
#include "core/types/external_frame_index.h"
#include "core/types/timestamp_tuple.h"

namespace corlith {

/// The decoding state of one annotation stream; it belongs to the stream's
/// reader and lives as long as the stream.
struct annotation_decoding_state_t {
    external_frame_index_builder_t frame_index;
    /// The largest timestamp of the timed messages seen so far.
    std::uint64_t largest_timestamp = 0;
    /// `monotonic` from the first timed message on.
    clock_source_t clock_source = clock_source_t::none;
    /// The two values of the stream's connection header.
    std::uint32_t tid = 0;
    std::uint32_t pid = 0;
};

/// Stored counter keys are the received key plus this offset.
inline constexpr std::uint32_t annotation_counter_key_offset = 0x10000u;

/// Decodes one complete message of the given type (1 to 16) from its payload,
/// updates the stream's time and hands the message's timestamp tuple to the
/// frame index. Returns the event the message describes; other types decode
/// nothing.
///
/// Malformed payloads raise codec_exception_t: code 2 when the payload ends
/// inside a field, code 15 for an over-long packed integer (both "Invalid
/// encoding in annotation data"), code 3 for a counter key that cannot be
/// stored ("Invalid counter key in annotation data").
[[nodiscard]] jubrelformat::events::annotation_event_t decode_annotation_event(annotation_decoding_state_t& state,
                                                                               std::uint8_t type,
                                                                               std::span<const std::uint8_t> payload);

/// As `decode_annotation_event`; returns whether the message defines
/// something (a counter, a CAM track or a CAM view).
bool decode_annotation_message(annotation_decoding_state_t& state, std::uint8_t type,
                               std::span<const std::uint8_t> payload);

/// A 64-bit packed integer at `position`, which moves past it.
[[nodiscard]] std::int64_t read_annotation_int64(std::span<const std::uint8_t> payload, std::size_t& position);

/// A packed integer of which only the low 32 bits are kept.
[[nodiscard]] std::int32_t read_annotation_int32(std::span<const std::uint8_t> payload, std::size_t& position);

}  // namespace corlith
