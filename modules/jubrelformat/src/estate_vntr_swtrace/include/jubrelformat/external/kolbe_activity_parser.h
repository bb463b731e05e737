#pragma once

// The job-slot activity of a vipra stream handed to capture conversion's
// consumers as activity counter switches.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "data-source/vipra/kolbe_processor.h"

namespace corlith::jubrelformat::external {

/// What capture conversion's consumer of either pass offers for the job-slot
/// activity of a vipra stream: one busy (active 1, with the task when the job is
/// known) or idle (active 0, no task) switch of an activity counter at a raw
/// timestamp of the GPU clock.
template <typename consumer_t>
concept kolbe_activity_consumer = requires(consumer_t& consumer, std::uint32_t key, std::uint64_t timestamp,
                                           std::optional<ds::vipra::task_id_t> task, std::uint32_t value) {
    consumer.on_kolbe_activity(key, timestamp, task, value, value);
};

/// The job-manager processor of one vipra stream together with the receiver of
/// its reports, shared by every software-trace stream processor of that stream.
template <kolbe_activity_consumer consumer_t>
class vntr_uds_kolbe_activity_parser_t final : public ds::vipra::i_kolbe_event_consumer_t {
public:
    vntr_uds_kolbe_activity_parser_t(consumer_t& consumer, std::uint32_t stream_word,
                                     std::span<const ds::vipra::kolbe_counter_t> counters)
        : consumer_(consumer), processor_(stream_word, counters) {}

    void on_activity(std::uint32_t counter_key, std::uint64_t timestamp, std::optional<ds::vipra::task_id_t> task,
                     std::uint32_t active, std::uint32_t value) override {
        consumer_.on_kolbe_activity(counter_key, timestamp, task, active, value);
    }

    [[nodiscard]] ds::vipra::kolbe_processor_t& processor() noexcept { return processor_; }

private:
    consumer_t& consumer_;
    ds::vipra::kolbe_processor_t processor_;
};

}  // namespace corlith::jubrelformat::external
