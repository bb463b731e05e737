/*
 * Writes each sample with duration 0 against a single thread, chosen by comparing the sample's
 * time with the CPU's last switch. Switches and exits maintain a small record per CPU, whose
 * zero_runs filter decides whether a value is written at all. An ended thread's marks in that
 * filter are kept while a sample at the switch's own timestamp may still be charged to it, and are
 * removed once a later event arrives.
 */
#pragma once

// Instant counters of CPUs (incident, absolute, constant) charged to the
// thread running on the CPU at the sample's time.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

/// The last switch on one CPU, and the zero-run marks of its threads.
struct cpu_switch_state {
    std::uint64_t sequence = 0;
    zero_run_filter zero_runs;
    std::uint64_t current_utid = system_wide_utid;
    std::uint64_t previous_utid = system_wide_utid;
    std::int64_t switch_timestamp = 0;
    std::uint32_t cpu = 0;
    /// The current thread ended while current.
    bool current_exited = false;
    /// The previous thread ended; its marks go once time is past the switch.
    bool release = false;

    // The comparison is strict because a sample at exactly switch_timestamp still goes to
    // previous_utid and needs its marks.
    void release_before(std::int64_t timestamp) {
        if (release && switch_timestamp < timestamp) {
            zero_runs.unmark(previous_utid);
            release = false;
        }
    }
};

/// The stream type of the incident consumer: its CPU table.
using cpu_attributable_incident_counter_event_stream_consumer_stream_t = cpu_table_t<cpu_switch_state>;

template <typename Stream, typename Monitor = cpu_attributable_counter_scheduler_monitor_t,
          typename ConsumerStream = cpu_attributable_incident_counter_event_stream_consumer_stream_t,
          typename Encoder = counter_value_stream_encoder_t<Stream>>
class cpu_attributable_incident_counter_event_stream_consumer_t final
    : public cpu_attributable_counter_event_stream_consumer_t {
public:
    cpu_attributable_incident_counter_event_stream_consumer_t(const Monitor& monitor, std::shared_ptr<Stream> stream)
        : monitor_(monitor), stream_(std::move(stream)) {}

    void on_thread_exit(std::int64_t timestamp, std::uint64_t utid) override {
        using counter_ids::unique_thread_id_t;
        for (auto& [cpu, record] : cpus_.cpus) {
            CORLITH_CHECK(utid != unique_thread_id_t::system_wide);
            // Comes first, so that a release left from an earlier switch is settled before this
            // exit can set the flag again.
            record->release_before(timestamp);
            // The thread can still be charged, so its marks stay; the next on_switch turns this
            // flag into `release`.
            if (utid == record->current_utid) {
                record->current_exited = true;
            } else if (utid == record->previous_utid && timestamp == record->switch_timestamp) {
                // The switch and the exit share one timestamp, so a sample at that time may still
                // follow for this thread. Other threads can be unmarked at once.
                record->release = true;
            } else {
                record->zero_runs.unmark(utid);
            }
        }
    }

    void flush() override {}

    void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid,
                   std::uint64_t new_utid) override {
        cpu_switch_state& record = cpus_.cpu_record(cpu);
        // Has to happen before previous_utid is overwritten below, or the id whose marks are due
        // for removal would be lost.
        if (record.release) {
            record.zero_runs.unmark(record.previous_utid);
        }
        // The current thread becomes the previous one, so its exit flag moves along with it.
        record.release = record.current_exited;
        record.current_exited = false;
        record.previous_utid = old_utid;
        record.switch_timestamp = timestamp;
        record.current_utid = new_utid;
    }

    void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t /*utid*/, bool /*active*/) override {
        // Going idle does not change who is charged; only the passing of time matters here.
        cpus_.cpu_record(cpu).release_before(timestamp);
    }

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device_no,
                          std::optional<std::uint64_t> /*utid*/, std::int64_t value) override {
        CORLITH_CHECK(!!device_no);
        cpu_switch_state& record = cpus_.cpu_record(*device_no);
        // After a switch from thread 5 to thread 9 at 100, a sample at 100 is charged to 5 and one
        // at 101 to 9.
        const std::uint64_t charged =
            record.switch_timestamp < timestamp ? monitor_.current_thread(*device_no) : record.previous_utid;
        if (record.zero_runs.should_write(*device_no, charged, value)) {
            Encoder::write(*stream_, timestamp, record.sequence++, *device_no, charged, 0, value);
        }
        record.release_before(timestamp);
    }

    [[nodiscard]] device_no_t get_max_device_no() const override { return cpus_.max_cpu; }

    /// The per-CPU bookkeeping, for inspection.
    [[nodiscard]] const ConsumerStream& cpus() const noexcept { return cpus_; }

private:
    const Monitor& monitor_;
    std::shared_ptr<Stream> stream_;
    ConsumerStream cpus_;
};

}  // namespace corlith::analysis::db::write
