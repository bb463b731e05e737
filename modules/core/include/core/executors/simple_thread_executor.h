#pragma once

// The analyser's executor: a lazily grown pool of worker threads over one
// first-in first-out queue.

#include <cstdint>
#include <memory>

#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith {

/// A pool of worker threads with one first-in first-out queue. Workers start
/// lazily, one per submission that finds more queued tasks than idle workers,
/// up to the pool size.
/// With a pool size of 1 every task runs on the submitting thread. Destroying
/// the pool lets running tasks finish, joins the workers and drops queued
/// tasks unrun.
class simple_thread_executor_t final : public executor_interface_t {
public:
    /// `requested_size` 0 lets the pool use the processor count (at least 4).
    simple_thread_executor_t(percent_progress_monitor_factory_t& factory, std::uint64_t requested_size);
    simple_thread_executor_t(const simple_thread_executor_t&) = delete;
    simple_thread_executor_t& operator=(const simple_thread_executor_t&) = delete;
    ~simple_thread_executor_t() override;

    void submit_task(std::unique_ptr<executor_task_t> task) override;
    void run_task_inline(std::unique_ptr<executor_task_t> task) override;

    /// The maximum number of worker threads.
    [[nodiscard]] std::uint64_t pool_size() const;
    /// The number of worker threads started so far.
    [[nodiscard]] std::size_t worker_count() const;
    /// The number of workers waiting for work.
    [[nodiscard]] std::uint64_t idle_worker_count() const;
    /// Whether the pool is shutting down (long tasks may poll this).
    [[nodiscard]] bool is_terminating() const;

    /// The pool size for a requested size on a machine with `processors`
    /// processors: the request, or max(processors, 4) for 0; never more than
    /// 4 * max(processors, 4).
    [[nodiscard]] static std::uint64_t choose_pool_size(std::uint64_t requested, std::uint64_t processors) noexcept;

    struct common_state_t;

private:
    explicit simple_thread_executor_t(std::shared_ptr<common_state_t> state);
    static void worker_main(std::shared_ptr<common_state_t> state);

    std::shared_ptr<common_state_t> state_;
};

}  // namespace corlith
