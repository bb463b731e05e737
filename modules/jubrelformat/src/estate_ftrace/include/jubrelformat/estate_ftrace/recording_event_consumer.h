#pragma once

// An external event consumer that records what an estate reports, for tests
// and fuzz targets.

#include <cstdint>
#include <string>
#include <vector>

#include "jubrelformat/estate_ftrace/external_event_consumer.h"

namespace corlith::jubrelformat::external {

/// A consumer that writes down what an estate reports, with cut offsets
/// counted from the start of the stream (the caller announces each block),
/// for tests and the fuzz targets.
class recording_event_consumer_t final : public i_external_event_consumer_t {
public:
    struct event_t {
        enum class kind_t { time, warning, cut } kind;
        timestamp_tuple_t time;
        /// For cuts: the offset in the stream.
        std::uint64_t offset = 0;

        friend bool operator==(const event_t&, const event_t&) = default;
    };

    /// The next reports belong to the block that starts at `block_start` in
    /// the stream.
    void begin_block(std::uint64_t block_start) noexcept { block_start_ = block_start; }

    void extend_time_range(const timestamp_tuple_t& time) override {
        events.push_back({event_t::kind_t::time, time, 0});
    }
    void mark_warning() override { events.push_back({event_t::kind_t::warning, {}, 0}); }
    void cut(std::uint64_t offset) override { events.push_back({event_t::kind_t::cut, {}, block_start_ + offset}); }

    std::vector<event_t> events;

private:
    std::uint64_t block_start_ = 0;
};

}  // namespace corlith::jubrelformat::external
