#pragma once

// The highest device numbers of a counter's value and activity streams.

#include <cstdint>
#include <optional>

namespace corlith::jubrelformat::db {

/// The highest device number of a counter's value stream and of its
/// activity stream, each when the counter has that stream.
struct counter_stream_devices_t {
    std::optional<std::uint32_t> values;
    std::optional<std::uint32_t> activities;
};

}  // namespace corlith::jubrelformat::db
