/*
 * Builds a list of running and stopped segments per CPU from switch and idle notifications, and
 * uses it up at each counter sample. on_counter_value closes the list at the sample's time, split
 * writes one share per running stretch in proportion to its length, and the record is then reset
 * for the next sample. The shares add up to the sampled value exactly, since each is the
 * difference of two cumulative targets and the last takes the rest. The monitor must already have
 * seen the switches up to a sample, as it is asked for the thread running then.
 */
#pragma once

// Delta counters of CPUs charged to the threads that ran there: each sample's
// increment is shared out over the running time of every thread on the CPU
// since the CPU's previous sample.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

/// The segments of one CPU since its last sample. A segment lasts from its
/// start to the next segment's start or the next sample; the time from the
/// last sample to the first segment belongs to the last thread.
struct cpu_segment_list {
    struct segment {
        std::int64_t start = 0;
        std::uint64_t utid = 0;
        bool running = false;
    };

    std::vector<segment> segments;
    std::uint64_t sequence = 0;
    std::uint64_t last_utid = system_wide_utid;
    // Negative until the clock starts. The first switch or idle change can start it too, so this
    // is not necessarily the time of a sample.
    std::int64_t last_sample_timestamp = -1;
    std::int64_t active_time = 0;
    std::uint32_t cpu = 0;
    bool nothing_active = true;

    /// Counts running time up to `timestamp` from `since`, or starts the
    /// clock when the CPU has no sample yet.
    void account(std::int64_t timestamp, std::int64_t since) {
        // The first event has no earlier point to measure from, so it adds no time and leaves
        // nothing_active set. Later events add their distance from `since`, with steps back in
        // time counted as zero.
        if (last_sample_timestamp < 0) {
            last_sample_timestamp = timestamp;
            active_time = 0;
        } else {
            active_time += std::max<std::int64_t>(0, timestamp - since);
            nothing_active = false;
        }
    }

    void open(std::int64_t timestamp, std::uint64_t utid) {
        if (timestamp < 0) {
            return;
        }
        if (segments.empty()) {
            account(timestamp, last_sample_timestamp);
        } else {
            const segment& last = segments.back();
            // A repeated switch to the running thread keeps the old segment start. Its time has
            // not been counted yet and is added once, when the segment ends.
            if (last.running && last.utid == utid) {
                return;
            }
            if (last.running) {
                account(timestamp, last.start);
            }
        }
        segments.push_back({timestamp, utid, true});
    }

    void close(std::int64_t timestamp) {
        if (timestamp < 0) {
            return;
        }
        if (segments.empty()) {
            account(timestamp, last_sample_timestamp);
        } else {
            const segment& last = segments.back();
            if (!last.running) {
                return;
            }
            account(timestamp, last.start);
        }
        // The 0 is a filler: the utid of a stopped segment is not read, since both open and split
        // look at `running` first.
        segments.push_back({timestamp, 0, false});
    }
};

/// The stream type of the attributable delta consumer: its CPU table.
using cpu_attributable_delta_counter_event_stream_consumer_stream_t = cpu_table_t<cpu_segment_list>;

/// `value × part / whole` truncated toward zero, kept between 0 and `value`.
[[nodiscard]] inline std::int64_t cumulative_target(std::int64_t value, std::int64_t part, std::int64_t whole) noexcept {
    // `whole` must not be zero; split is reached only with a non-zero active_time. Dividing first
    // keeps the product from overflowing, at the price of rounding.
    const double exact = static_cast<double>(part) / static_cast<double>(whole) * static_cast<double>(value);
    const double lowest = static_cast<double>(std::min<std::int64_t>(0, value));
    const double highest = static_cast<double>(std::max<std::int64_t>(0, value));
    const double clamped = std::clamp(exact, lowest, highest);
    // The bounds are exact for |value| up to 2^53; above that the double of
    // `value` may round up past it, so the conversion is bounded again.
    if (clamped >= 9223372036854775807.0) {
        return std::max<std::int64_t>(0, value);
    }
    if (clamped <= -9223372036854775808.0) {
        return std::min<std::int64_t>(0, value);
    }
    const auto target = static_cast<std::int64_t>(clamped);
    return value >= 0 ? std::clamp<std::int64_t>(target, 0, value) : std::clamp<std::int64_t>(target, value, 0);
}

// Keeps a reference to the monitor, which must outlive the consumer, and shares ownership of the
// output stream.
template <typename Stream, typename Monitor = cpu_attributable_counter_scheduler_monitor_t,
          typename ConsumerStream = cpu_attributable_delta_counter_event_stream_consumer_stream_t,
          typename Encoder = counter_value_stream_encoder_t<Stream>>
class cpu_attributable_delta_counter_event_stream_consumer_t final
    : public cpu_attributable_counter_event_stream_consumer_t {
public:
    cpu_attributable_delta_counter_event_stream_consumer_t(const Monitor& monitor, std::shared_ptr<Stream> stream,
                                                           bool honour_idle)
        : monitor_(monitor), stream_(std::move(stream)), honour_idle_(honour_idle) {}

    void on_thread_exit(std::int64_t /*timestamp*/, std::uint64_t utid) override {
        using counter_ids::unique_thread_id_t;
        // No per-thread state has to be dropped here: segments hold plain ids and are cleared at
        // the next sample, so a thread that has ended still gets its share.
        if (!cpus_.cpus.empty()) {
            CORLITH_CHECK(utid != unique_thread_id_t::system_wide);
        }
    }

    void flush() override {}

    void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t /*old_utid*/,
                   std::uint64_t new_utid) override {
        cpus_.cpu_record(cpu).open(timestamp, new_utid);
    }

    void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid, bool active) override {
        // Without this flag, idle stretches count as running time of the thread that was current
        // when they began.
        if (!honour_idle_) {
            return;
        }
        cpu_segment_list& record = cpus_.cpu_record(cpu);
        if (active) {
            record.open(timestamp, utid);
        } else {
            record.close(timestamp);
        }
    }

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device_no,
                          std::optional<std::uint64_t> /*utid*/, std::int64_t value) override {
        CORLITH_CHECK(!!device_no);
        cpu_segment_list& record = cpus_.cpu_record(*device_no);
        const std::uint64_t runner = monitor_.current_thread(*device_no);
        // Read before open and account run, because they clear the flag. It tells a first sample,
        // which only sets the starting point, from a later one that happens to have no running
        // time.
        const bool nothing_active = record.nothing_active;
        if (timestamp >= 0 && value != 0) {
            // Ensures the list is not empty and ends with the current runner, which both back()
            // and the final share in split rely on. If that thread's segment is already open,
            // nothing is added.
            record.open(timestamp, runner);
            if (record.segments.back().running) {
                record.account(timestamp, record.segments.back().start);
            }
            if (record.active_time == 0) {
                // The clock was running but no thread time has passed, for example at a second
                // sample with the same timestamp. There is nothing to divide by, so the current
                // thread gets the whole value with duration 0.
                if (!nothing_active) {
                    Encoder::write(*stream_, timestamp, record.sequence++, *device_no, runner, 0, value);
                }
            } else {
                split(record, timestamp, runner, value);
            }
        }
        record.segments.clear();
        record.active_time = 0;
        record.last_utid = runner;
        // A sample that arrives out of order must not move the clock back, or time already shared
        // out would be counted again.
        record.last_sample_timestamp = std::max(record.last_sample_timestamp, timestamp);
        record.nothing_active = record.last_sample_timestamp < 0;
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return cpus_.max_cpu; }

    /// The per-CPU bookkeeping, for inspection.
    [[nodiscard]] const ConsumerStream& cpus() const noexcept { return cpus_; }

private:
    // With the last sample at 0, switches from A to B at 1 and to C at 2, and a sample of 10 at 3,
    // active_time is 3. The cumulative targets are 3, 6 and 10, so A gets 3, B gets 3 and C gets
    // 4. Rounding each third by itself would hand out only 9.
    void split(cpu_segment_list& record, std::int64_t timestamp, std::uint64_t runner_now, std::int64_t value) {
        std::int64_t position = record.last_sample_timestamp;
        std::uint64_t runner = record.last_utid;
        bool running = true;
        std::int64_t cumulative = 0;
        std::int64_t handed_out = 0;
        for (const auto& segment : record.segments) {
            if (running) {
                const std::int64_t duration = std::max<std::int64_t>(0, segment.start - position);
                cumulative += duration;
                // Once all running time is covered the target is the value itself, free of
                // floating-point rounding. This matters when the CPU went idle before the sample:
                // the last running stretch then takes the full rest.
                const std::int64_t target = cumulative >= record.active_time
                                                ? value
                                                : cumulative_target(value, cumulative, record.active_time);
                const std::int64_t share = target - handed_out;
                // A share that rounds to zero is not written. It is not lost, because handed_out
                // stays behind and a later stretch picks up the difference.
                if (share != 0) {
                    Encoder::write(*stream_, position, record.sequence++, record.cpu, runner, duration, share);
                    handed_out = target;
                }
            }
            running = segment.running;
            if (running) {
                runner = segment.utid;
            }
            position = std::max(position, segment.start);
        }
        // The stretch from the last segment to the sample belongs to runner_now, for whom
        // on_counter_value made sure a segment is open.
        const std::int64_t share = value - handed_out;
        if (share != 0) {
            Encoder::write(*stream_, position, record.sequence++, record.cpu, runner_now,
                           std::max<std::int64_t>(0, timestamp - position), share);
        }
    }

    const Monitor& monitor_;
    std::shared_ptr<Stream> stream_;
    ConsumerStream cpus_;
    bool honour_idle_;
};

}  // namespace corlith::analysis::db::write
