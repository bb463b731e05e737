#pragma once

// The "Context Switches" counter of a YBRT trace, fed from its context
// records.

#include <cstdint>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::counters {

/// Feeds the "Context Switches" counter: a value of 1 for the context's
/// thread on the core at every context record.
class context_switch_counter_t final : public record_consumer_t, non_copyable_t {
public:
    /// `consumer` is the counter's consumer; it must outlive this object.
    explicit context_switch_counter_t(analysis::db::write::counter_event_stream_consumer_t& consumer) noexcept
        : consumer_(&consumer) {}

    void on_context(std::int64_t timestamp, const ybrt_record_t& record) override;
    void begin_core(std::uint32_t core) override { core_ = core; }

private:
    std::uint32_t core_ = 0;
    analysis::db::write::counter_event_stream_consumer_t* consumer_;
};

}  // namespace corlith::ybrt::counters
