#pragma once

// Per-thread delta counters of CPUs: each sample names its thread, and its
// value is shared out over the intervals that thread ran on the CPU since
// its previous sample there.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_thread_delta_counter_event_stream_consumer_stream.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

/// `duration × value / total`, truncated toward zero, without overflowing on
/// the way; 0 when `total` is 0.
[[nodiscard]] inline std::int64_t proportional_share(std::int64_t duration, std::int64_t value,
                                                     std::int64_t total) noexcept {
    if (total == 0) {
        return 0;
    }
    const __int128 share = static_cast<__int128>(duration) * value / total;
    constexpr __int128 lowest = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 highest = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(share, lowest, highest));
}

template <typename Stream, typename ConsumerStream = cpu_thread_delta_counter_event_stream_consumer_stream_t,
          typename Encoder = counter_value_stream_encoder_t<Stream>>
class cpu_thread_delta_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    explicit cpu_thread_delta_counter_event_stream_consumer_t(std::shared_ptr<Stream> stream)
        : stream_(std::move(stream)) {}

    void on_thread_exit(std::int64_t timestamp, std::uint64_t utid) override { cpus_.on_thread_exit(timestamp, utid); }

    void flush() override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device_no,
                          std::optional<std::uint64_t> utid, std::int64_t value) override {
        CORLITH_CHECK(!!device_no);
        cpu_activity_t& record = cpus_.cpu_record(*device_no);
        advance_to(record, timestamp);
        thread_activity_t& thread = record.thread(utid.value_or(system_wide_utid));
        const std::uint64_t sequence = record.sample_sequence++;
        if (timestamp >= 0 && value != 0) {
            split(thread, timestamp, sequence, *device_no, value);
        }
        thread.transitions.clear();
        thread.accumulated = 0;
        thread.no_sample_yet = timestamp < 0;
        if (timestamp >= 0) {
            thread.transitions.push_back(timestamp);
        }
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return cpus_.max_cpu(); }

    /// Scheduling notifications from the thread-delta monitor.
    void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid, std::uint64_t new_utid) {
        cpus_.on_switch(timestamp, cpu, old_utid, new_utid);
    }
    void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid, bool active) {
        cpus_.on_idle(timestamp, cpu, utid, active);
    }

    [[nodiscard]] const ConsumerStream& activity() const noexcept { return cpus_; }

private:
    void split(thread_activity_t& thread, std::int64_t timestamp, std::uint64_t sequence, device_no_t cpu,
               std::int64_t value) {
        auto& transitions = thread.transitions;
        if (transitions.size() % 2 == 0) {
            transitions.push_back(timestamp);
        }
        const std::int64_t last = transitions.back();
        const std::int64_t open = timestamp - last;
        thread.accumulated += open;
        const std::int64_t total = thread.accumulated;
        std::int64_t remainder = value;
        for (std::size_t i = 0; i + 1 < transitions.size(); i += 2) {
            const std::int64_t start = transitions[i];
            const std::int64_t duration = transitions[i + 1] - start;
            const std::int64_t share = proportional_share(duration, value, total);
            if (share != 0 && (start > 0 || (start == 0 && duration > 0))) {
                Encoder::write(*stream_, start, sequence, cpu, thread.utid, duration, share);
            }
            remainder -= share;
        }
        // A first sample without any running time before it only marks where
        // the thread's time starts; once time has run, the remainder is kept
        // so the written shares always add up to the value.
        const bool skip = thread.no_sample_yet && open <= 0 && total == 0;
        if (!skip && remainder != 0) {
            Encoder::write(*stream_, last, sequence, cpu, thread.utid, open, remainder);
        }
    }

    std::shared_ptr<Stream> stream_;
    ConsumerStream cpus_;
};

}  // namespace corlith::analysis::db::write
