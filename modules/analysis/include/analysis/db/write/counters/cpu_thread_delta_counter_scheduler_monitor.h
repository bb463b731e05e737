/*
 * Passes scheduler and idle events on to the shared base, which keeps the per-CPU state and
 * notifies the consumers.
 */
#pragma once

// Tells the per-thread delta counter consumers which thread runs on which
// CPU; a thread switched in elsewhere is switched out where it was.

#include <cstdint>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/counters/counter_scheduler_monitor_base.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

// Consumer needs on_switch, on_idle and on_thread_exit. The base is used with migration handling
// on, because these consumers keep an open interval per thread and CPU: without the switch-out,
// the interval on the old CPU would go on while the thread runs elsewhere.
template <typename Consumer>
class cpu_thread_delta_counter_scheduler_monitor_t final : public scheduler_trace_event_stream_consumer_t,
                                                           public idle_event_stream_consumer_t,
                                                           public counter_scheduler_monitor_base_t<Consumer, true> {
    using base_t = counter_scheduler_monitor_base_t<Consumer, true>;

public:
    explicit cpu_thread_delta_counter_scheduler_monitor_t(bool idle_mode) : base_t(idle_mode) {}

    void handle_context_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid) override {
        this->context_switch(timestamp, cpu, utid);
    }

    void handle_thread_exit(std::int64_t timestamp, std::uint64_t utid) override {
        using counter_ids::unique_thread_id_t;
        // Checked before the base is touched, where system_wide marks a CPU that has no thread and
        // so cannot exit.
        CORLITH_CHECK(utid != unique_thread_id_t::system_wide);
        this->thread_exit(timestamp, utid);
    }

    void handle_idle(std::int64_t timestamp, std::uint32_t cpu, bool active) override {
        this->idle(timestamp, cpu, active);
    }
};

}  // namespace corlith::analysis::db::write
