#pragma once

// The index of the closed frames of an external stream: their time and byte
// ranges.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/types/timestamp_tuple.h"

namespace corlith {

/// One closed frame of an external stream: its time range, its byte range and
/// whether it was readable.
struct external_frame_index_entry_t {
    /// Both all zero when the frame received no timestamp.
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    std::uint64_t start_offset = 0;
    std::uint64_t length = 0;
    /// Set when no timestamp was added to the frame.
    bool untimed = false;
    /// Set when the stream proved unreadable within the frame.
    bool error = false;

    friend bool operator==(const external_frame_index_entry_t&, const external_frame_index_entry_t&) = default;
};

/// Where the current frame of a stream ends, with an optional timestamp to add
/// to the frame before it is closed.
struct cut_offset_t {
    std::uint64_t offset = 0;
    std::optional<timestamp_tuple_t> timestamp;
};

/// Builds the frame index of one external stream while it is read; one per
/// stream, owned by the task that reads the stream.
struct external_frame_index_builder_t {
    std::vector<external_frame_index_entry_t> entries;
    /// The time range of the current frame.
    timestamp_range_t current_range;
    /// Where the current frame starts in the stream.
    std::uint64_t start_message_offset = 0;
    /// Set by the stream reader when the stream became unreadable in the
    /// current frame.
    bool error = false;
};

/// Widens the current frame's time range by `tuple`.
void timestamp_tuple_extend(external_frame_index_builder_t& builder, const timestamp_tuple_t& tuple);

/// Closes the current frame at `cut.offset`, which must lie after the frame's
/// start, and starts the next frame there.
void frame_index_add_cut(external_frame_index_builder_t& builder, const cut_offset_t& cut_offset);

}  // namespace corlith
