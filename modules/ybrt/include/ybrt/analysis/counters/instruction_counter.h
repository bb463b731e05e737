#pragma once

// The "Instructions" counter of a YBRT trace: instruction records counted
// per thread over short windows.

#include <cstdint>
#include <map>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/types/strong_ids.h"
#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::counters {

/// Feeds the "Instructions" counter: the instruction records of each thread,
/// counted over windows of at least `window_length` time units and written at
/// the time of the first instruction after the window. The counts still held
/// for a core are written under that core, at the time of its last
/// instruction, when the next core begins and at the end of the trace.
class instruction_counter_t final : public record_consumer_t, non_copyable_t {
public:
    static constexpr std::int64_t window_length = 1000;

    /// `consumer` is the counter's consumer; it must outlive this object.
    explicit instruction_counter_t(analysis::db::write::counter_event_stream_consumer_t& consumer) noexcept
        : consumer_(&consumer) {}

    void on_context(std::int64_t timestamp, const ybrt_record_t& record) override;
    void on_instruction(std::int64_t timestamp, const ybrt_record_t& record) override;
    /// Writes the counts still held, then flushes the counter's consumer.
    void end_of_trace(std::int64_t timestamp) override;
    void begin_core(std::uint32_t core) override;

    [[nodiscard]] unique_thread_id_t current_thread() const noexcept { return current_thread_; }
    [[nodiscard]] const std::map<unique_thread_id_t, std::uint64_t>& counts() const noexcept { return counts_; }

private:
    void flush_counts(std::int64_t timestamp);
    /// Writes the held counts at the time of the core's last instruction.
    void flush_held_counts();

    std::int64_t window_length_ = window_length;
    std::uint32_t core_ = 0;
    analysis::db::write::counter_event_stream_consumer_t* consumer_;
    std::int64_t window_end_ = window_length;
    unique_thread_id_t current_thread_{1};
    std::map<unique_thread_id_t, std::uint64_t> counts_;
    std::int64_t last_instruction_ = 0;
    /// The count of the current thread in `counts_`, once looked up.
    std::uint64_t* current_count_ = nullptr;
};

}  // namespace corlith::ybrt::counters
