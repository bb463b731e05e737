#pragma once

// Periodic sampling of a trace: every `period` instruction records (plus a
// random 0 to 255 with jitter) the instruction's address is written as a
// backtrace sample with a one-frame call stack.

#include <cstdint>
#include <random>

#include "analysis/db/executable_path.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "ybrt/analysis/record_consumer.h"

namespace corlith::ybrt::counters {

/// `BacktraceStreams` takes `write_sample_event` (backtrace sample).
/// `ExecutablePathsTracker` answers `lookup_pid_address` (process id,
/// address) and `lookup_exception_level_address` (exception level, address)
/// with a result whose `found`, `offset` and `executable` (a pointer to the
/// executable path) tell the mapping that holds the address, and gives
/// `exception_level_executable` (level), the executable of addresses that no
/// mapping holds (null for a level above 3).
template <typename BacktraceStreams, typename ExecutablePathsTracker>
class cpu_profiling_t final : public record_consumer_t, non_copyable_t {
public:
    /// `streams` and `tracker` must outlive the profiler. `seed` seeds the
    /// jitter; the default draws it from the random device.
    cpu_profiling_t(BacktraceStreams& streams, const ExecutablePathsTracker& tracker, std::int64_t period,
                    bool jitter, std::uint32_t seed = std::random_device{}())
        : random_(seed), streams_(&streams), tracker_(&tracker), period_(period), countdown_(period),
          jitter_(jitter) {
        if (period == 0) {
            CORLITH_FAIL("sample period must be > 0");
        }
    }

    void on_context(std::int64_t /*timestamp*/, const ybrt_record_t& record) override {
        const auto thread = context_thread(record);
        if (!thread) {
            return;
        }
        exception_level_ = context_exception_level(record);
        thread_ = *thread;
        context_valid_ = true;
        process_id_ = context_has_process_id(record) ? context_process_id(record) : 0;
    }

    void on_instruction(std::int64_t timestamp, const ybrt_record_t& record) override {
        if (--countdown_ > 0) {
            return;
        }
        const std::uint64_t address = instruction_address(record);
        if (address != 0 && context_valid_) {
            sample(timestamp, address);
        }
        countdown_ = period_;
        if (jitter_) {
            countdown_ += jitter_distribution_(random_);
        }
    }

    void begin_core(std::uint32_t core) override {
        core_ = core;
        context_valid_ = false;
    }

private:
    void sample(std::int64_t timestamp, std::uint64_t address) {
        analysis::db::write::call_stack_frame_t frame{address, tracker_->exception_level_executable(exception_level_)};
        bool found = false;
        if (exception_level_ == 0) {
            const auto lookup = tracker_->lookup_pid_address(process_id_, address);
            if (lookup.found) {
                frame = {lookup.offset, lookup.executable};
                found = true;
            }
        }
        if (!found) {
            const auto lookup = tracker_->lookup_exception_level_address(exception_level_, address);
            if (lookup.found) {
                frame = {lookup.offset, lookup.executable};
            }
        }
        analysis::db::write::backtrace_sample_t sample;
        sample.timestamp = timestamp;
        sample.cpu = core_;
        sample.thread = thread_;
        sample.classification = analysis::db::write::sample_classification_t::periodic;
        sample.reason = analysis::db::write::context_switch_reason_t::scheduled;
        sample.call_stack.push_back(frame);
        sample.register_values = {0, {}, false};
        streams_->write_sample_event(sample);
    }

    std::mt19937 random_;
    std::uniform_int_distribution<std::int32_t> jitter_distribution_{0, 255};
    std::uint32_t core_ = 0;
    std::uint32_t process_id_ = 0;
    unique_thread_id_t thread_{1};
    std::uint8_t exception_level_ = 0;
    BacktraceStreams* streams_;
    const ExecutablePathsTracker* tracker_;
    std::int64_t period_;
    std::int64_t countdown_;
    bool jitter_;
    bool context_valid_ = false;
};

}  // namespace corlith::ybrt::counters
