/*
 * Runs tasks on worker threads that are started on demand, up to a size fixed at construction.
 * Executor, workers and queue meet in one reference-counted state block: a submitted task enters
 * the queue under the mutex, and a worker takes the oldest one out and runs it unlocked. With a
 * size of one no worker starts and the submitting call runs the task itself. Destroying the pool
 * sets a flag, wakes and joins the workers, and lets queued tasks die unrun with the state.
 */
#include "core/executors/simple_thread_executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith {

executor_task_t::~executor_task_t() = default;
executor_interface_t::~executor_interface_t() = default;

struct simple_thread_executor_t::common_state_t {
    common_state_t(percent_progress_monitor_factory_t& progress_factory, std::uint64_t size)
        : factory(progress_factory), pool_size(size) {}

    // Held by reference, so the factory must outlive the pool and its running tasks.
    percent_progress_monitor_factory_t& factory;
    std::vector<std::thread> workers;
    const std::uint64_t pool_size;
    std::deque<std::unique_ptr<executor_task_t>> queue;
    std::uint64_t idle_count = 0;
    mutable std::mutex mutex;
    std::condition_variable condition;
    bool terminate = false;
};

// A request of 0 takes the default, others are capped: 0 on 2 processors gives max(2, 4) = 4, and
// 1000000 on 2 gives min(1000000, 4 * 4) = 16. The minimum of 4 also covers hardware_concurrency()
// returning 0 when the count is unknown.
std::uint64_t simple_thread_executor_t::choose_pool_size(std::uint64_t requested, std::uint64_t processors) noexcept {
    const std::uint64_t floor = std::max<std::uint64_t>(processors, 4);
    if (requested == 0) {
        return floor;
    }
    // Far more threads than processors only costs memory and start-up time.
    return std::min<std::uint64_t>(requested, 4 * floor);
}

simple_thread_executor_t::simple_thread_executor_t(percent_progress_monitor_factory_t& factory,
                                                   std::uint64_t requested_size) {
    const std::uint64_t size = choose_pool_size(requested_size, std::thread::hardware_concurrency());
    CORLITH_LOG(debug) << "SIMPLE THREAD POOL SIZE: " << requested_size << " -> " << size;
    state_ = std::make_shared<common_state_t>(factory, size);
}

simple_thread_executor_t::simple_thread_executor_t(std::shared_ptr<common_state_t> state) : state_(std::move(state)) {}

simple_thread_executor_t::~simple_thread_executor_t() {
    std::shared_ptr<common_state_t> state = std::move(state_);
    if (!state) {
        return;
    }
    std::vector<std::thread> workers;
    {
        // Taking the threads and setting the flag under one lock leaves no gap: a concurrent
        // submission either adds its worker before the swap, so it is joined below, or sees
        // terminate and adds none.
        std::lock_guard lock(state->mutex);
        workers.swap(state->workers);
        state->terminate = true;
    }
    state->condition.notify_all();
    // Joined without the mutex, which each worker needs to see the flag and leave.
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

std::uint64_t simple_thread_executor_t::pool_size() const {
    CORLITH_CHECK(state_ != nullptr);
    return state_->pool_size;
}

std::size_t simple_thread_executor_t::worker_count() const {
    CORLITH_CHECK(state_ != nullptr);
    std::lock_guard lock(state_->mutex);
    return state_->workers.size();
}

std::uint64_t simple_thread_executor_t::idle_worker_count() const {
    CORLITH_CHECK(state_ != nullptr);
    std::lock_guard lock(state_->mutex);
    return state_->idle_count;
}

bool simple_thread_executor_t::is_terminating() const {
    CORLITH_CHECK(state_ != nullptr);
    std::lock_guard lock(state_->mutex);
    return state_->terminate;
}

void simple_thread_executor_t::submit_task(std::unique_ptr<executor_task_t> task) {
    const std::shared_ptr<common_state_t>& current_state = state_;
    CORLITH_CHECK(current_state != nullptr);
    if (current_state->pool_size <= 1) {
        task->run(current_state->factory, *this);
        return;
    }
    {
        std::lock_guard lock(current_state->mutex);
        current_state->queue.push_back(std::move(task));
        // Each idle worker takes one queued task; a task beyond those starts
        // a worker of its own, so a burst submitted while a few workers wait
        // does not queue behind them. A pool that is shutting down starts
        // nothing new: its queued tasks are dropped with it.
        if (current_state->queue.size() > current_state->idle_count &&
            current_state->workers.size() < current_state->pool_size && !current_state->terminate) {
            current_state->workers.emplace_back(&simple_thread_executor_t::worker_main, current_state);
        }
    }
    current_state->condition.notify_one();
}

void simple_thread_executor_t::run_task_inline(std::unique_ptr<executor_task_t> task) {
    const std::shared_ptr<common_state_t>& current_state = state_;
    CORLITH_CHECK(current_state != nullptr);
    task->run(current_state->factory, *this);
}

void simple_thread_executor_t::worker_main(std::shared_ptr<common_state_t> state) {
    const logging::thread_id_t id{logging::current_thread_id()};
    const void* const pool = state.get();
    CORLITH_LOG(trace) << "LAUNCHED WORKER THREAD FOR " << id << " = " << pool;
    {
        // Tasks get this executor, which shares the pool's state. It is declared before the lock
        // so that the lock is released first on exit; its destructor takes the same mutex, and
        // finds no threads left to join.
        simple_thread_executor_t local(state);
        std::unique_lock lock(state->mutex);
        for (;;) {
            // Checked before the queue, so shutdown wins over pending work.
            if (state->terminate) {
                CORLITH_LOG(trace) << "TERMINATING " << id << " = " << pool;
                break;
            }
            if (state->queue.empty()) {
                CORLITH_LOG(trace) << "WAITING " << id << " = " << pool;
                ++state->idle_count;
                // A wake-up may be spurious, or another worker may have taken the task, so the
                // loop checks everything again.
                state->condition.wait(lock);
                --state->idle_count;
                continue;
            }
            CORLITH_LOG(trace) << "GOT WORK ITEM " << id << " = " << pool;
            std::unique_ptr<executor_task_t> task = std::move(state->queue.front());
            state->queue.pop_front();
            // Unlocked while running, so that tasks can submit to the pool and other workers
            // proceed.
            lock.unlock();
            CORLITH_LOG(trace) << "RUNNING " << id << " = " << pool;
            try {
                task->run(state->factory, local);
            } catch (const assertion_failure_t& failure) {
                CORLITH_LOG(error) << "EXECUTOR EXCEPTION: " << failure.what() << " @ " << failure.location();
            } catch (const std::exception& failure) {
                CORLITH_LOG(error) << "EXECUTOR EXCEPTION: " << failure.what();
            } catch (...) {
                CORLITH_LOG(error) << "EXECUTOR EXCEPTION: <unknown>";
            }
            // Destroyed before relocking, so the task's destructor does not run under the mutex.
            task.reset();
            CORLITH_LOG(trace) << "COMPLETE " << id << " = " << pool;
            lock.lock();
        }
    }
}

}  // namespace corlith
