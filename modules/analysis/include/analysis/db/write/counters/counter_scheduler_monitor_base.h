/*
 * Turns context switches, exits and idle changes into ordered notifications for a list of
 * consumers. context_switch compares the incoming thread with the one recorded for the CPU,
 * updates the records and then calls notify_switch, which also delivers an exit that thread_exit
 * parked because the thread was still current. In idle mode a switch to something that is not a
 * real thread is reported through on_idle instead, and the recorded thread stays current.
 * Consumers are held as raw pointers, so they must outlive their use here.
 */
#pragma once

// What both counter scheduler monitors share: the current thread of every
// CPU, where each thread was last switched in, exits held back until the
// thread leaves its CPU, and the notifications to the registered consumers.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"

namespace corlith::analysis::db::write {

// With MigrationSwitchesOut false, a thread that turns up on a second CPU stays recorded as
// current on the first until that CPU has a switch of its own; with true it is switched out there
// first.
template <typename Consumer, bool MigrationSwitchesOut>
class counter_scheduler_monitor_base_t {
public:
    struct current_thread_entry {
        std::uint64_t utid = idle_utid;
        std::int64_t timestamp = 0;
    };

    explicit counter_scheduler_monitor_base_t(bool idle_mode) : idle_mode_(idle_mode) {}

    /// Registers `consumer` (not owned) and replays the current scheduling
    /// state into it.
    void add_consumer(Consumer& consumer) {
        if (std::find(consumers_.begin(), consumers_.end(), &consumer) != consumers_.end()) {
            return;
        }
        consumers_.push_back(&consumer);
        for (const auto& [cpu, entry] : current_) {
            consumer.on_switch(entry.timestamp, cpu, system_wide_utid, entry.utid);
            if (idle_cpus_.contains(cpu)) {
                consumer.on_idle(entry.timestamp, cpu, entry.utid, false);
            }
        }
    }

    /// The current thread of `cpu`, or `system_wide` when it has none.
    [[nodiscard]] std::uint64_t current_thread(std::uint32_t cpu) const {
        const auto it = current_.find(cpu);
        return it == current_.end() ? system_wide_utid : it->second.utid;
    }

    [[nodiscard]] bool idle_mode() const noexcept { return idle_mode_; }

protected:
    void context_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid) {
        const bool special = !is_real_thread(utid);
        // Leaving current_ untouched lets the same thread resume without a switch: thread 7, idle,
        // thread 7 on one CPU gives on_idle false and then on_idle true, with no on_switch
        // between. A CPU without a real thread has nothing to pause, so the event is dropped.
        if (special && idle_mode_) {
            const auto it = current_.find(cpu);
            if (it == current_.end() || !is_real_thread(it->second.utid)) {
                return;
            }
            for (Consumer* consumer : consumers_) {
                consumer->on_idle(timestamp, cpu, it->second.utid, false);
            }
            idle_cpus_.insert(cpu);
            return;
        }
        if constexpr (MigrationSwitchesOut) {
            if (!special) {
                const auto location = locations_.find(utid);
                if (location != locations_.end() && location->second != cpu) {
                    const std::uint32_t previous_cpu = location->second;
                    const auto previous = current_.find(previous_cpu);
                    // If thread 7 is current on CPU 0 and arrives on CPU 1, consumers first see 7
                    // replaced by system_wide on CPU 0, then the switch to 7 on CPU 1. The entry
                    // is checked because a location can outlast the stay, for instance after CPU 0
                    // went to idle outside idle mode.
                    if (previous != current_.end() && previous->second.utid == utid) {
                        previous->second = {system_wide_utid, timestamp};
                        notify_switch(timestamp, previous_cpu, utid, system_wide_utid);
                    }
                }
                const auto here = current_.find(cpu);
                if (here != current_.end()) {
                    locations_.erase(here->second.utid);
                }
            }
        }
        auto [entry, inserted] = current_.try_emplace(cpu);
        const std::uint64_t old = inserted ? idle_utid : entry->second.utid;
        entry->second = {utid, timestamp};
        // Must come after the erase above, or a thread switched in again on its own CPU would lose
        // its location.
        locations_[utid] = cpu;
        if (old != utid) {
            notify_switch(timestamp, cpu, old, utid);
        } else if (is_real_thread(old) && idle_mode_) {
            idle(timestamp, cpu, true);
        }
    }

    void thread_exit(std::int64_t timestamp, std::uint64_t utid) {
        const auto location = locations_.find(utid);
        if (location != locations_.end()) {
            const auto entry = current_.find(location->second);
            // A thread that is still current cannot be reported as ended yet. Its exit waits for
            // notify_switch and then carries the switch's timestamp, not this one. In idle mode,
            // going idle does not release it, because the thread stays current.
            if (entry != current_.end() && entry->second.utid == utid) {
                pending_exits_.insert(utid);
                return;
            }
            locations_.erase(location);
        }
        for (Consumer* consumer : consumers_) {
            consumer->on_thread_exit(timestamp, utid);
        }
    }

    void idle(std::int64_t timestamp, std::uint32_t cpu, bool active) {
        const std::uint64_t utid = current_thread(cpu);
        for (Consumer* consumer : consumers_) {
            consumer->on_idle(timestamp, cpu, utid, active);
        }
        if (active) {
            idle_cpus_.erase(cpu);
        } else {
            idle_cpus_.insert(cpu);
        }
    }

private:
    void notify_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid, std::uint64_t new_utid) {
        for (Consumer* consumer : consumers_) {
            consumer->on_switch(timestamp, cpu, old_utid, new_utid);
        }
        // Runs after the on_switch loop, so a consumer already knows the thread as the outgoing
        // one when its exit arrives.
        if (pending_exits_.erase(old_utid) != 0) {
            locations_.erase(old_utid);
            for (Consumer* consumer : consumers_) {
                consumer->on_thread_exit(timestamp, old_utid);
            }
        }
    }

    std::unordered_map<std::uint32_t, current_thread_entry> current_;
    std::unordered_map<std::uint64_t, std::uint32_t> locations_;
    std::unordered_set<std::uint64_t> pending_exits_;
    std::vector<Consumer*> consumers_;
    std::unordered_set<std::uint32_t> idle_cpus_;
    bool idle_mode_;
};

}  // namespace corlith::analysis::db::write
