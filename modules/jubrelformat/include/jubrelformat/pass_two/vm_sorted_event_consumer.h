#pragma once

// The second pass's consumer of one VM's time-ordered events, between the
// task-state tracker and the database writer.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/regex.hpp>

#include "jubrelformat/capture/capture_helpers.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::pass_two {

/// Receives the events of one virtual machine in time order from the event
/// queue. Forks, /proc maps texts and renames only describe tasks: they go to
/// the task-state tracker and write nothing. Every other event goes to the
/// database writer consumer `Writer`:
/// - `consume(timestamp, unique_thread_id_t, thread_context_switch_event_t&&)`
///   for a context switch, after the thread switched in has been attributed
///   (touched and marked as having events of its own);
/// - `consume(timestamp, std::optional<unique_thread_id_t>, activity_stop_event_t&&)`
///   for an activity stop, attributed the same way when it names a task;
/// - `consume(timestamp, Event&&)` for every other alternative.
template <typename Writer>
class vm_sorted_event_consumer_t {
public:
    vm_sorted_event_consumer_t(executable_path_pool_t& pool, linux_task_state_tracker_t& tracker, Writer& writer)
        : pool_(pool), tracker_(tracker), writer_(writer),
          maps_pattern_(std::string(capture::executable_mapping_pattern)) {}

    /// Raises std::bad_variant_access for an event without a value.
    void consume(std::int64_t timestamp, pass_two_event_t&& event) {
        std::visit([&](auto&& alternative) { route(timestamp, std::move(alternative)); }, std::move(event));
    }

    /// The same for an event held as the alternative itself.
    template <typename Alternative>
    void consume_alternative(std::int64_t timestamp, Alternative&& event) {
        route(timestamp, std::forward<Alternative>(event));
    }

    /// A hint that `event` is consumed soon: starts fetching the storage its
    /// consumption reads first (a backtrace's call chain). Changes nothing.
    /// Inlined always: GCC takes a call that only prefetches for one without
    /// effect and drops it.
    [[gnu::always_inline]] static void prefetch(const pass_two_event_t& event) noexcept {
        if (const auto* backtrace = std::get_if<backtrace_event_t>(&event)) {
            prefetch_call_chain(*backtrace);
        }
    }

    /// The same hint for an event held as the alternative itself.
    template <typename Alternative>
    [[gnu::always_inline]] static void prefetch_alternative(const Alternative& event) noexcept {
        if constexpr (std::is_same_v<Alternative, backtrace_event_t>) {
            prefetch_call_chain(event);
        }
    }

    [[nodiscard]] const boost::regex& maps_pattern() const noexcept { return maps_pattern_; }

private:
    using backtrace_event_t = thread_backtrace_event_t<task_id_t, std::uint64_t, perf_register_values_t>;

    [[gnu::always_inline]] static void prefetch_call_chain(const backtrace_event_t& backtrace) noexcept {
        if (!backtrace.call_chain.empty()) {
            const auto* bytes = reinterpret_cast<const char*>(backtrace.call_chain.data());
            const std::size_t size = backtrace.call_chain.size() * sizeof(backtrace.call_chain[0]);
            // The first few lines: deeper frames are reached later, after
            // the hardware has seen the stream.
            for (std::size_t offset = 0; offset < size && offset < 256; offset += 64) {
                __builtin_prefetch(bytes + offset);
            }
        }
    }

    linux_thread_state_t& attribute(std::int64_t timestamp, const task_id_t& task) {
        linux_thread_state_t& state = tracker_.get_or_create_thread(timestamp, task);
        tracker_.touch_thread(timestamp, state);
        state.has_own_events = true;
        return state;
    }

    void route(std::int64_t timestamp, thread_fork_event_t<task_id_t>&& event) {
        tracker_.fork_thread(timestamp, event.parent, event.child, true);
    }

    void route(std::int64_t timestamp, thread_linux_maps_event_t<task_id_t>&& event) {
        tracker_.on_linux_maps(timestamp, event.task, event.maps, maps_pattern_);
    }

    void route(std::int64_t timestamp, thread_rename_event_t<task_id_t>&& event) {
        tracker_.on_rename(timestamp, event.task, std::move(event.name), event.is_exec);
    }

    void route(std::int64_t timestamp, thread_context_switch_event_t<task_id_t>&& event) {
        const unique_thread_id_t utid = attribute(timestamp, event.task).utid;
        writer_.consume(timestamp, utid, std::move(event));
    }

    void route(std::int64_t timestamp, activity_stop_event_t<task_id_t>&& event) {
        std::optional<unique_thread_id_t> utid;
        if (event.task) {
            utid = attribute(timestamp, *event.task).utid;
        }
        writer_.consume(timestamp, utid, std::move(event));
    }

    template <typename Event>
    void route(std::int64_t timestamp, Event&& event) {
        writer_.consume(timestamp, std::forward<Event>(event));
    }

    executable_path_pool_t& pool_;
    linux_task_state_tracker_t& tracker_;
    Writer& writer_;
    boost::regex maps_pattern_;
};

}  // namespace corlith::jubrelformat::pass_two
