/*
 * Reports the value 1 for the thread of a context record on the current core; a record without a
 * thread reports nothing.
 */
#include "ybrt/analysis/counters/context_switch_counter.h"

namespace corlith::ybrt::counters {

void context_switch_counter_t::on_context(std::int64_t timestamp, const ybrt_record_t& record) {
    const auto thread = context_thread(record);
    if (!thread) {
        return;
    }
    consumer_->on_counter_value(timestamp, core_, static_cast<std::uint64_t>(*thread), 1);
}

}  // namespace corlith::ybrt::counters
