/*
 * Counts instructions per thread and reports the counts to the consumer window by window. A
 * context record picks the thread, instructions add to its count, and the first instruction at or
 * past the window's end reports the finished window. A core change or the end of the trace reports
 * what is still held.
 */
#include "ybrt/analysis/counters/instruction_counter.h"

#include <limits>

namespace corlith::ybrt::counters {

void instruction_counter_t::on_context(std::int64_t /*timestamp*/, const ybrt_record_t& record) {
    if (const auto thread = context_thread(record)) {
        current_thread_ = *thread;
        current_count_ = nullptr;
    }
}

void instruction_counter_t::on_instruction(std::int64_t timestamp, const ybrt_record_t& /*record*/) {
    if (timestamp >= window_end_) {
        flush_counts(timestamp);
        // With a length of 100, an instruction at 250 sets the end to 350; near the top of the
        // range the end saturates instead of overflowing.
        window_end_ = timestamp > std::numeric_limits<std::int64_t>::max() - window_length_
                          ? std::numeric_limits<std::int64_t>::max()
                          : timestamp + window_length_;
    }
    if (current_count_ == nullptr) {
        current_count_ = &counts_[current_thread_];
    }
    ++*current_count_;
    last_instruction_ = timestamp;
}

void instruction_counter_t::end_of_trace(std::int64_t /*timestamp*/) {
    flush_held_counts();
    consumer_->flush();
}

void instruction_counter_t::begin_core(std::uint32_t core) {
    // Must run before core_ changes, or the old core's counts would be reported under the new one.
    flush_held_counts();
    core_ = core;
    window_end_ = 0;
}

void instruction_counter_t::flush_counts(std::int64_t timestamp) {
    for (const auto& [thread, count] : counts_) {
        consumer_->on_counter_value(timestamp, core_, static_cast<std::uint64_t>(thread),
                                    static_cast<std::int64_t>(count));
    }
    counts_.clear();
    // The cached pointer refers into counts_, so it cannot outlive the clear.
    current_count_ = nullptr;
}

void instruction_counter_t::flush_held_counts() {
    if (!counts_.empty()) {
        flush_counts(last_instruction_);
    }
}

}  // namespace corlith::ybrt::counters
