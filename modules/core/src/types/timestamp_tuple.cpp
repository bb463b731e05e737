/*
 * Orders timestamps that carry a clock source, gathers them into an earliest/latest range, and
 * uses that range to close frames of an external index. Callers feed tuples into the builder's
 * current range, then frame_index_add_cut turns the range and the offsets into one entry and
 * resets the builder for the next frame. Everything rests on timestamp_tuple_compare, which throws
 * for two different real clocks, so a range can mix one clock only with tuples that have none.
 */
#include "core/types/timestamp_tuple.h"

#include <stdexcept>

#include "core/assertion.h"
#include "core/types/external_frame_index.h"

namespace corlith {

std::weak_ordering timestamp_tuple_compare(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    const bool a_none = a.clock_source == clock_source_t::none;
    const bool b_none = b.clock_source == clock_source_t::none;
    // Tuples without a clock are settled before the clock check, so they never throw. They sort
    // before every clocked tuple and tie with each other whatever their timestamps, which is why
    // the result is a weak ordering.
    if (a_none || b_none) {
        if (a_none && b_none) {
            return std::weak_ordering::equivalent;
        }
        return a_none ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (a.clock_source != b.clock_source) {
        throw std::invalid_argument("cannot compare timestamp_tuple_t with different clock sources");
    }
    if (a.clock_source == clock_source_t::monotonic_delta) {
        // Deltas can be negative but are stored unsigned. Without the casts -5 would be 2^64 - 5
        // and sort after 2.
        return static_cast<std::int64_t>(a.timestamp) <=> static_cast<std::int64_t>(b.timestamp);
    }
    return a.timestamp <=> b.timestamp;
}

void timestamp_tuple_extend(timestamp_range_t& range, const timestamp_tuple_t& tuple) {
    if (!range.has_value) {
        range.earliest = tuple;
        range.latest = tuple;
        range.has_value = true;
        return;
    }
    // Both comparisons are made before anything changes, so a tuple of a
    // foreign clock leaves the range as it was.
    const bool earlier = timestamp_tuple_less(tuple, range.earliest);
    const bool later = timestamp_tuple_less(range.latest, tuple);
    if (earlier) {
        range.earliest = tuple;
    }
    if (later) {
        range.latest = tuple;
    }
}

void timestamp_tuple_extend(external_frame_index_builder_t& builder, const timestamp_tuple_t& tuple) {
    timestamp_tuple_extend(builder.current_range, tuple);
}

void frame_index_add_cut(external_frame_index_builder_t& builder, const cut_offset_t& cut_offset) {
    const std::uint64_t start_message_offset = builder.start_message_offset;
    // Strictly greater, so a frame holds at least one unit and the subtraction below cannot wrap.
    CORLITH_CHECK(cut_offset.offset > start_message_offset);
    // The cut's own timestamp belongs to the frame being closed, so it is added before the range
    // is copied. If this throws, no entry has been added and the start offset is unchanged.
    if (cut_offset.timestamp) {
        timestamp_tuple_extend(builder.current_range, *cut_offset.timestamp);
    }
    const timestamp_range_t& range = builder.current_range;
    external_frame_index_entry_t entry;
    if (range.has_value) {
        entry.earliest = range.earliest;
        entry.latest = range.latest;
    }
    entry.start_offset = start_message_offset;
    entry.length = cut_offset.offset - start_message_offset;
    entry.untimed = !range.has_value;
    entry.error = builder.error;
    builder.entries.push_back(entry);

    // Reset only after the entry is stored. The next frame starts where this one ends: a start of
    // 100 and a cut at 120 give length 20 and a new start of 120.
    builder.current_range = timestamp_range_t{};
    builder.error = false;
    builder.start_message_offset = cut_offset.offset;
}

std::ostream& operator<<(std::ostream& out, clock_source_t source) {
    switch (source) {
        case clock_source_t::none:
            return out << "none";
        case clock_source_t::perf:
            return out << "perf";
        case clock_source_t::daemon:
            return out << "daemon";
        case clock_source_t::monotonic_delta:
            return out << "monotonic_delta";
        case clock_source_t::monotonic:
            return out << "monotonic";
    }
    // Values outside the enumerators still print, for example as clock_source_t(9).
    return out << "clock_source_t(" << static_cast<std::uint32_t>(source) << ')';
}

std::ostream& operator<<(std::ostream& out, const timestamp_tuple_t& tuple) {
    out << "{clock_source=" << tuple.clock_source << ", timestamp=";
    if (tuple.clock_source == clock_source_t::monotonic_delta) {
        out << static_cast<std::int64_t>(tuple.timestamp);
    } else {
        out << tuple.timestamp;
    }
    return out << '}';
}

}  // namespace corlith
