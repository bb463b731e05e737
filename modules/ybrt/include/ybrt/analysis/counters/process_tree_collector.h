#pragma once

// Follows which thread runs on the core and when the core is idle, writes
// that as scheduler events, and collects the threads of the trace for the
// process model.
//
// Idle periods are known at timestamp granularity: a core that executed no
// instruction between two timestamp records is idle from the first of them
// until the timestamp that precedes its next instruction or context record.
// Before a core's first context record its thread is not known (idle).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "analysis/db/write/process/scheduler_event_stream.h"
#include "core/logging/log.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"
#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::counters {

/// A thread seen in the trace.
struct thread_record_t {
    std::uint64_t process_id = 0;
    unique_thread_id_t thread{};
    std::uint64_t context_id = 0;
    std::uint8_t exception_level = 0;
    std::optional<std::string> name;

    friend bool operator==(const thread_record_t&, const thread_record_t&) = default;
};

/// A thread of the trace's PID/TID mapping file.
struct mapped_thread_t {
    std::uint64_t process_id = 0;
    std::string name;

    friend bool operator==(const mapped_thread_t&, const mapped_thread_t&) = default;
};

/// `SchedulerStreams` takes `write_scheduler_event` (timestamp, scheduler
/// event); `WarningTracker` is the decoder's warning set, into which the
/// collector reports context ids it cannot make a thread of.
template <typename SchedulerStreams, typename WarningTracker>
class process_tree_collector_t final : public record_consumer_t {
public:
    using context_switch_record = analysis::db::write::context_switch_record;
    using context_switch_reason_t = analysis::db::write::context_switch_reason_t;

    /// `streams` (and `warnings`, when given) must outlive the collector.
    explicit process_tree_collector_t(SchedulerStreams& streams, WarningTracker* warnings = nullptr)
        : streams_(&streams), warnings_(warnings) {}

    process_tree_collector_t(const process_tree_collector_t&) = delete;
    process_tree_collector_t& operator=(const process_tree_collector_t&) = delete;

    void on_timestamp(std::int64_t timestamp, const ybrt_record_t& /*record*/) override {
        if (timestamp_pending_) {
            // Two timestamp records with no instruction between them.
            if (!core_idle_) {
                idle_seen_ = true;
                write(last_timestamp_, idle_thread_id, context_switch_reason_t::idle);
                core_idle_ = true;
            }
        } else if (core_idle_) {
            write(last_timestamp_, current_thread_, context_switch_reason_t::scheduled);
            core_idle_ = false;
        }
        last_timestamp_ = timestamp;
        timestamp_pending_ = true;
    }

    void on_instruction(std::int64_t /*timestamp*/, const ybrt_record_t& /*record*/) override {
        timestamp_pending_ = false;
    }

    void on_context(std::int64_t timestamp, const ybrt_record_t& record) override {
        const std::uint64_t id = context_id(record);
        if (!context_id_makes_thread(id)) {
            warn_unusable_context(id);
            return;
        }
        constexpr std::uint8_t meaningful = ybrt_context_exception_level_mask | ybrt_context_has_process_id;
        if ((context_flags(record) & meaningful) == 0) {
            return;
        }
        if (!timestamp_pending_ && core_idle_) {
            write(last_timestamp_, current_thread_, context_switch_reason_t::scheduled);
        }
        core_idle_ = false;

        const auto mapped = mapped_threads_.find(id);
        const unique_thread_id_t thread{id + 1};
        thread_record_t& entry = threads_[thread];
        entry.thread = thread;
        entry.context_id = id;
        entry.exception_level = context_exception_level(record);
        if (mapped != mapped_threads_.end()) {
            entry.process_id = mapped->second.process_id;
            if (mapped->second.name.empty()) {
                entry.name.reset();
            } else {
                entry.name = mapped->second.name;
            }
        } else {
            entry.process_id = context_word_1(record);
            entry.name.reset();
        }
        highest_thread_ = std::max(highest_thread_, thread);
        current_thread_ = thread;
        write(timestamp, thread, context_switch_reason_t::scheduled);
    }

    void end_of_batch() override {
        if (timestamp_pending_ && !core_idle_) {
            idle_seen_ = true;
            write(last_timestamp_, idle_thread_id, context_switch_reason_t::idle);
        } else if (!timestamp_pending_ && core_idle_) {
            write(last_timestamp_, current_thread_, context_switch_reason_t::scheduled);
        }
        const auto highest = static_cast<std::uint64_t>(highest_thread_);
        idle_thread_ = unique_thread_id_t{highest + 1};
        next_free_thread_ = unique_thread_id_t{highest + 2};
    }

    /// Each core has its own time base and idle state: the latest timestamp,
    /// the idle flags and the current thread start afresh.
    void begin_core(std::uint32_t core) override {
        core_ = core;
        last_timestamp_ = 0;
        timestamp_pending_ = false;
        core_idle_ = false;
        current_thread_ = unique_thread_id_t{0};
    }

    /// Fills the mapped threads (from the trace's PID/TID mapping file),
    /// before the first record.
    void add_mapped_thread(std::uint64_t context_id, std::uint64_t process_id, std::string name) {
        mapped_threads_.insert_or_assign(context_id, mapped_thread_t{process_id, std::move(name)});
    }

    /// The mapped process id and name of `context_id`, or none.
    [[nodiscard]] std::optional<mapped_thread_t> find_mapped_thread(std::uint64_t context_id) const {
        const auto found = mapped_threads_.find(context_id);
        if (found == mapped_threads_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    [[nodiscard]] const std::unordered_map<unique_thread_id_t, thread_record_t>& threads() const noexcept {
        return threads_;
    }
    [[nodiscard]] bool idle_seen() const noexcept { return idle_seen_; }
    /// The id the process model gives the idle thread (set by `end_of_batch`).
    [[nodiscard]] unique_thread_id_t idle_thread() const noexcept { return idle_thread_; }
    [[nodiscard]] unique_thread_id_t next_free_thread() const noexcept { return next_free_thread_; }
    [[nodiscard]] unique_thread_id_t highest_thread() const noexcept { return highest_thread_; }
    [[nodiscard]] unique_thread_id_t current_thread() const noexcept { return current_thread_; }

private:
    void write(std::int64_t timestamp, unique_thread_id_t thread, context_switch_reason_t reason) {
        streams_->write_scheduler_event(timestamp, context_switch_record{core_, thread, reason});
    }

    void warn_unusable_context(std::uint64_t id) {
        if (unusable_context_reported_) {
            return;
        }
        unusable_context_reported_ = true;
        std::string text = "Context id " + std::to_string(id) +
                           " cannot be given a thread; context records with it were skipped";
        CORLITH_LOG(warn) << text;
        if (warnings_ != nullptr) {
            add_warning(*warnings_, "YBRT trace", std::move(text), warning_severity_t::medium,
                        warning_category_t::ybrt);
        }
    }

    std::unordered_map<unique_thread_id_t, thread_record_t> threads_;
    std::uint32_t core_ = 0;
    SchedulerStreams* streams_;
    unique_thread_id_t highest_thread_{0};
    unique_thread_id_t idle_thread_{0};
    unique_thread_id_t next_free_thread_{0};
    std::int64_t last_timestamp_ = 0;
    bool idle_seen_ = false;
    unique_thread_id_t current_thread_{0};
    bool timestamp_pending_ = false;
    bool core_idle_ = false;
    std::unordered_map<std::uint64_t, mapped_thread_t> mapped_threads_;
    WarningTracker* warnings_;
    bool unusable_context_reported_ = false;
};

}  // namespace corlith::ybrt::counters
