#pragma once

// Running work as tasks: one task on the calling thread, and batches of tasks
// that share a cancellation predicate and refer to the caller's state, where
// a failure makes the others stop early and leaves only once every task of
// the batch has finished.

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith {

/// Runs `callable` as a task of `executor` on the calling thread, with the
/// factory and executor a waiting helper hands its tasks, and returns its
/// result (or rethrows its exception).
template <typename F>
auto run_callable_inline(executor_interface_t& executor, F&& callable) {
    using callable_t = std::decay_t<F>;
    using result_t = std::invoke_result_t<callable_t&, percent_progress_monitor_factory_t&, executor_interface_t&>;
    auto future =
        std::make_shared<executor_future_task_from_callable_t<result_t, callable_t>>(std::forward<F>(callable));
    return future->get_helping(executor);
}

/// Runs `work(monitor)` under a monitor `label` made from `factory` and
/// started at 0 %, and returns its answer. A failure sets `cancellation`, so
/// that the other tasks of the batch stop after their current step, and is
/// rethrown.
template <typename Work>
bool run_monitored_task(percent_progress_monitor_factory_t& factory, std::string_view label,
                        cancellation_predicate_t& cancellation, Work&& work) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor(label);
    monitor.set_percent(0);
    try {
        return std::forward<Work>(work)(monitor);
    } catch (...) {
        cancellation.set();
        throw;
    }
}

/// Runs one batch of tasks: `submit(futures)` makes them, `join(futures)`
/// waits for them and gives the batch's answer. However the batch ends,
/// every task whose future is still held has finished before this returns,
/// so the tasks may refer to state the caller made before the call. A
/// failure sets `cancellation`, so that the tasks still queued stop after
/// their current step, and is rethrown.
template <typename Submit, typename Join>
bool run_task_batch(executor_interface_t& executor, cancellation_predicate_t& cancellation, Submit&& submit,
                    Join&& join) {
    std::vector<executor_future_t<bool>> futures;
    const pending_futures_guard_t<bool> wait_all(futures, executor);
    try {
        std::forward<Submit>(submit)(futures);
        return std::forward<Join>(join)(futures);
    } catch (...) {
        cancellation.set();
        throw;
    }
}

}  // namespace corlith
