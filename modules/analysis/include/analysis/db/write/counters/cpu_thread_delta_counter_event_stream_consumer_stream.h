#pragma once

// Per CPU, the intervals during which each thread ran there, kept for the
// per-thread delta counters until a sample of the thread shares its value out.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

/// One thread's running intervals on one CPU: starts at even positions, ends
/// at odd ones; an odd count means the thread runs there now.
struct thread_activity_t {
    std::vector<std::int64_t> transitions;
    std::uint64_t utid = 0;
    std::int64_t accumulated = 0;
    bool no_sample_yet = true;

    [[nodiscard]] bool running() const noexcept { return transitions.size() % 2 == 1; }
};

struct cpu_activity_t {
    std::unordered_map<std::uint64_t, std::unique_ptr<thread_activity_t>> threads;
    std::unordered_set<std::uint64_t> exited;
    std::uint64_t sample_sequence = 0;
    std::int64_t last_timestamp = -1;
    std::uint32_t cpu = 0;

    /// The record of `utid`, made when new.
    thread_activity_t& thread(std::uint64_t utid) {
        auto& slot = threads[utid];
        if (!slot) {
            slot = std::make_unique<thread_activity_t>();
            slot->utid = utid;
        }
        return *slot;
    }
};

/// Moves the CPU's clock to `timestamp`; exited threads are dropped once time
/// has moved past their exit.
inline void advance_to(cpu_activity_t& record, std::int64_t timestamp) {
    if (timestamp > record.last_timestamp && !record.exited.empty()) {
        for (const std::uint64_t utid : record.exited) {
            record.threads.erase(utid);
        }
        record.exited.clear();
    }
    record.last_timestamp = timestamp;
}

/// Opens or closes the running interval of `utid` on the record's CPU.
inline void set_thread_active(cpu_activity_t& record, std::int64_t timestamp, std::uint64_t utid, bool active) {
    thread_activity_t& thread = record.thread(utid);
    if (timestamp < 0) {
        return;
    }
    if (thread.running() == active) {
        return;
    }
    if (!active) {
        const std::int64_t start = thread.transitions.back();
        thread.accumulated += timestamp - start;
        if (timestamp == start) {
            thread.transitions.pop_back();
            return;
        }
    }
    thread.transitions.push_back(timestamp);
}

/// The CPU table of a per-thread delta consumer and what the scheduling
/// notifications do to it.
class cpu_thread_delta_counter_event_stream_consumer_stream_t {
public:
    cpu_activity_t& cpu_record(std::uint32_t cpu) { return cpus_.cpu_record(cpu); }
    [[nodiscard]] const cpu_activity_t* find_cpu(std::uint32_t cpu) const { return cpus_.find_cpu(cpu); }
    [[nodiscard]] std::uint32_t max_cpu() const noexcept { return cpus_.max_cpu; }

    void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid, std::uint64_t new_utid) {
        cpu_activity_t& record = cpu_record(cpu);
        advance_to(record, timestamp);
        set_thread_active(record, timestamp, old_utid, false);
        advance_to(record, timestamp);
        set_thread_active(record, timestamp, new_utid, true);
    }

    void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid, bool active) {
        cpu_activity_t& record = cpu_record(cpu);
        advance_to(record, timestamp);
        set_thread_active(record, timestamp, utid, active);
    }

    void on_thread_exit(std::int64_t timestamp, std::uint64_t utid) {
        using counter_ids::unique_thread_id_t;
        for (auto& [cpu, record] : cpus_.cpus) {
            CORLITH_CHECK(utid != unique_thread_id_t::system_wide);
            advance_to(*record, timestamp);
            record->exited.insert(utid);
        }
    }

private:
    cpu_table_t<cpu_activity_t> cpus_;
};

}  // namespace corlith::analysis::db::write
