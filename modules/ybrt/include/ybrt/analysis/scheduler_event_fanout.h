#pragma once

// The scheduler events of a trace go to the database's scheduler stream set
// and, as they are written, to the scheduler monitors of the counter streams,
// which tell the per-thread counter consumers which thread runs on which core.

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "core/assertion.h"

namespace corlith::ybrt {

template <typename SchedulerStreams>
class scheduler_event_fanout_t {
public:
    /// `streams` and every consumer must outlive the fan-out.
    scheduler_event_fanout_t(SchedulerStreams& streams,
                             std::vector<analysis::db::write::scheduler_trace_event_stream_consumer_t*> consumers)
        : streams_(&streams), consumers_(std::move(consumers)) {
        for (const auto* consumer : consumers_) {
            CORLITH_CHECK(consumer != nullptr);
        }
    }

    void write_scheduler_event(std::int64_t timestamp, const analysis::db::write::scheduler_event_t& event) {
        streams_->write_scheduler_event(timestamp, event);
        if (const auto* change = std::get_if<analysis::db::write::context_switch_record>(&event)) {
            for (auto* consumer : consumers_) {
                consumer->handle_context_switch(timestamp, change->cpu, static_cast<std::uint64_t>(change->thread));
            }
        } else {
            const auto thread = std::get<analysis::db::write::thread_exit_record>(event).thread;
            for (auto* consumer : consumers_) {
                consumer->handle_thread_exit(timestamp, static_cast<std::uint64_t>(thread));
            }
        }
    }

private:
    SchedulerStreams* streams_;
    std::vector<analysis::db::write::scheduler_trace_event_stream_consumer_t*> consumers_;
};

}  // namespace corlith::ybrt
