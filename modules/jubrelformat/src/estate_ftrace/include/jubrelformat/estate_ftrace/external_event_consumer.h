#pragma once

// The interface through which the estates of the first pass report what they
// read in an external stream.

#include <cstdint>
#include <string_view>

#include "core/types/timestamp_tuple.h"

namespace corlith::jubrelformat::external {

/// What an estate of the first pass reports while it reads one block: the
/// times of its messages, warnings, and where the block can be cut. The first
/// pass's timestamp-tracking consumer implements it over the stream's
/// external frame index builder.
class i_external_event_consumer_t {
public:
    virtual ~i_external_event_consumer_t() = default;
    /// Widens the time range of the current piece by `time` (tuples of two
    /// different clock sources raise std::invalid_argument).
    virtual void extend_time_range(const timestamp_tuple_t& time) = 0;
    /// Marks the current piece as holding a warning.
    virtual void mark_warning() = 0;
    /// Closes the current piece at `offset`, counted from the start of the
    /// current block.
    virtual void cut(std::uint64_t offset) = 0;
    /// A warning for the user at `time`. The first pass only needs to know
    /// that the piece holds one: it widens the range by `time` and marks the
    /// piece; a consumer that reports warnings overrides it.
    virtual void add_warning(const timestamp_tuple_t& time, std::string_view title, std::string_view text) {
        (void)title;
        (void)text;
        extend_time_range(time);
        mark_warning();
    }
};

}  // namespace corlith::jubrelformat::external
