#pragma once

// Tasks, their futures and the executor interface that runs them; waiting
// threads help by running queued tasks themselves.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith {

class executor_interface_t;

/// One unit of work. It runs with the progress factory of the context that
/// runs it and an executor through which it may submit and wait for further
/// tasks.
class executor_task_t {
public:
    virtual ~executor_task_t();
    virtual void run(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) = 0;
};

/// A task that calls one callable, passing the factory and the executor on
/// when the callable takes them.
template <typename F>
class simple_executor_task_t final : public executor_task_t {
public:
    explicit simple_executor_task_t(F callable) : callable_(std::move(callable)) {}

    void run(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) override {
        if constexpr (std::is_invocable_v<F&, percent_progress_monitor_factory_t&, executor_interface_t&>) {
            callable_(factory, executor);
        } else {
            callable_();
        }
    }

private:
    F callable_;
};

template <typename F>
[[nodiscard]] std::unique_ptr<executor_task_t> make_simple_task(F&& callable) {
    return std::make_unique<simple_executor_task_t<std::decay_t<F>>>(std::forward<F>(callable));
}

/// The waiting side of a task whose result has type R (R may be void). A
/// result is handed out once.
template <typename R>
class executor_future_task_t {
public:
    virtual ~executor_future_task_t() = default;
    /// Waits without helping, then hands out the result or rethrows the task's
    /// exception.
    virtual R get_blocking() = 0;
    /// Waits by helping: a task nobody has started runs on the calling thread.
    virtual R get_helping(executor_interface_t& executor) = 0;
    /// Waits by helping and leaves the result for a later get.
    virtual void wait_helping(executor_interface_t& executor) = 0;
    /// True when the task is finished, running it here first if nobody has
    /// started it; false while another thread runs it.
    virtual bool poll_helping(executor_interface_t& executor) = 0;
};

template <typename R>
using executor_future_t = std::shared_ptr<executor_future_task_t<R>>;

namespace detail {

template <typename F, typename... Args>
constexpr bool takes_context_v =
    std::is_invocable_v<F&, percent_progress_monitor_factory_t&, executor_interface_t&, Args&...>;

template <typename F, typename... Args>
struct task_result {
    using type = std::invoke_result_t<F&, Args&...>;
};

template <typename F, typename... Args>
    requires takes_context_v<F, Args...>
struct task_result<F, Args...> {
    using type = std::invoke_result_t<F&, percent_progress_monitor_factory_t&, executor_interface_t&, Args&...>;
};

}  // namespace detail

/// The future of a task made from a callable and bound arguments.
template <typename R, typename F, typename... Args>
class executor_future_task_from_callable_t final : public executor_future_task_t<R> {
    static_assert(!std::is_reference_v<R>, "tasks return values, not references");

public:
    enum class state_t : std::int32_t { pending = 0, executing = 1, complete = 2, failed = 3, consumed = 4 };

    template <typename G, typename... A>
    explicit executor_future_task_from_callable_t(G&& callable, A&&... arguments)
        : callable_(std::forward<G>(callable)), arguments_(std::forward<A>(arguments)...) {}

    R get_blocking() override {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return state_ >= state_t::complete; });
        return hand_out();
    }

    R get_helping(executor_interface_t& executor) override {
        std::unique_lock lock(mutex_);
        wait_inner(executor, lock);
        return hand_out();
    }

    void wait_helping(executor_interface_t& executor) override {
        std::unique_lock lock(mutex_);
        wait_inner(executor, lock);
    }

    bool poll_helping(executor_interface_t& executor) override {
        std::unique_lock lock(mutex_);
        switch (state_) {
            case state_t::complete:
            case state_t::failed:
            case state_t::consumed: return true;
            case state_t::executing: return false;
            case state_t::pending: wait_inner(executor, lock); return true;
        }
        CORLITH_FAIL("unexpected state_t value in executor");
    }

    /// Run by the queued runner: executes the task unless a waiter already
    /// took it.
    void run_if_pending(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) {
        std::unique_lock lock(mutex_);
        if (state_ == state_t::pending) {
            execute(lock, factory, executor);
        }
    }

private:
    // Entered and left with the lock held; the callable runs without it.
    void execute(std::unique_lock<std::mutex>& lock, percent_progress_monitor_factory_t& factory,
                 executor_interface_t& executor) {
        state_ = state_t::executing;
        lock.unlock();
        std::exception_ptr error;
        result_holder_t value;
        try {
            value = invoke(factory, executor);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) {
            error_ = std::move(error);
            state_ = state_t::failed;
        } else {
            value_ = std::move(value);
            state_ = state_t::complete;
        }
        condition_.notify_all();
    }

    void wait_inner(executor_interface_t& executor, std::unique_lock<std::mutex>& lock);

    R hand_out() {
        switch (state_) {
            case state_t::complete:
                if constexpr (std::is_void_v<R>) {
                    state_ = state_t::consumed;
                    return;
                } else {
                    if (!value_) {
                        CORLITH_FAIL("v != nullptr");
                    }
                    R result = std::move(*value_);
                    value_.reset();
                    state_ = state_t::consumed;
                    return result;
                }
            case state_t::failed: {
                if (!error_) {
                    CORLITH_FAIL("v != nullptr");
                }
                std::exception_ptr error = std::move(error_);
                error_ = nullptr;
                state_ = state_t::consumed;
                std::rethrow_exception(error);
            }
            case state_t::consumed: CORLITH_FAIL("executor is in consumed state");
            default: break;
        }
        CORLITH_FAIL("unexpected state_t value in executor");
    }

    struct no_value_t {};
    using result_holder_t = std::optional<std::conditional_t<std::is_void_v<R>, no_value_t, R>>;

    result_holder_t invoke(percent_progress_monitor_factory_t& factory, executor_interface_t& executor) {
        auto call = [&](auto&... bound) -> R {
            if constexpr (detail::takes_context_v<F, Args...>) {
                return std::invoke(callable_, factory, executor, bound...);
            } else {
                return std::invoke(callable_, bound...);
            }
        };
        if constexpr (std::is_void_v<R>) {
            std::apply(call, arguments_);
            return no_value_t{};
        } else {
            return std::apply(call, arguments_);
        }
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    result_holder_t value_;
    std::exception_ptr error_;
    state_t state_ = state_t::pending;
    F callable_;
    std::tuple<Args...> arguments_;
};

/// Runs tasks. Tasks that wait for other tasks should wait by helping.
class executor_interface_t {
public:
    virtual ~executor_interface_t();
    /// Takes ownership of a task and queues it, or runs it at once.
    virtual void submit_task(std::unique_ptr<executor_task_t> task) = 0;
    /// Runs a task on the calling thread, then destroys it.
    virtual void run_task_inline(std::unique_ptr<executor_task_t> task) = 0;

    /// Submits a task that calls `callable` with the factory and executor of
    /// whichever thread runs it (when it takes them) and the bound
    /// `arguments`, and returns its future.
    template <typename F, typename... Args>
    static auto make_task_and_future(executor_interface_t& executor, F&& callable, Args&&... arguments) {
        using callable_t = std::decay_t<F>;
        using result_t = typename detail::task_result<callable_t, std::decay_t<Args>...>::type;
        using future_t = executor_future_task_from_callable_t<result_t, callable_t, std::decay_t<Args>...>;
        auto future = std::make_shared<future_t>(std::forward<F>(callable), std::forward<Args>(arguments)...);
        executor.submit_task(make_simple_task(
            [runner = future](percent_progress_monitor_factory_t& factory, executor_interface_t& runner_executor) {
                runner->run_if_pending(factory, runner_executor);
            }));
        return executor_future_t<result_t>(std::move(future));
    }
};

template <typename R, typename F, typename... Args>
void executor_future_task_from_callable_t<R, F, Args...>::wait_inner(executor_interface_t& executor,
                                                                    std::unique_lock<std::mutex>& lock) {
    for (;;) {
        switch (state_) {
            case state_t::pending:
                executor.run_task_inline(make_simple_task(
                    [this, &lock](percent_progress_monitor_factory_t& factory, executor_interface_t& inline_executor) {
                        execute(lock, factory, inline_executor);
                    }));
                if (!((state_ == state_t::complete) || (state_ == state_t::failed) || (state_ == state_t::consumed))) {
                    CORLITH_FAIL(
                        "(state == state_t::complete) || (state == state_t::failed) || (state == state_t::consumed)");
                }
                break;
            case state_t::executing:
                condition_.wait(lock);
                if (!((state_ == state_t::complete) || (state_ == state_t::failed) || (state_ == state_t::consumed) ||
                      (state_ == state_t::executing))) {
                    CORLITH_FAIL(
                        "(state == state_t::complete) || (state == state_t::failed) || (state == state_t::consumed) "
                        "|| (state == state_t::executing)");
                }
                break;
            case state_t::complete:
            case state_t::failed:
            case state_t::consumed: return;
            default: CORLITH_FAIL("unexpected state_t value in executor");
        }
    }
}

/// Waits, when it goes, for every task whose future `futures` still holds
/// (helping `executor`), so that tasks that refer to the caller's locals end
/// before those do, on every way out; their results and failures stay
/// unread.
template <typename R>
class pending_futures_guard_t {
public:
    pending_futures_guard_t(std::vector<executor_future_t<R>>& futures, executor_interface_t& executor) noexcept
        : futures_(futures), executor_(executor) {}
    pending_futures_guard_t(const pending_futures_guard_t&) = delete;
    pending_futures_guard_t& operator=(const pending_futures_guard_t&) = delete;
    ~pending_futures_guard_t() {
        for (executor_future_t<R>& future : futures_) {
            if (future) {
                try {
                    future->wait_helping(executor_);
                } catch (...) {
                    // Only the wait is wanted here.
                }
            }
        }
    }

private:
    std::vector<executor_future_t<R>>& futures_;
    executor_interface_t& executor_;
};

/// Waits for `futures` in three passes, calling `progress` after each one
/// that is done: each task that has finished or that nobody has started yet
/// (run here), then - when some were running on other threads - every task
/// again, then each result in order, releasing its future. True when every
/// task answered true; the first exception leaves once every task has
/// finished.
inline bool join_bool_futures(std::vector<executor_future_t<bool>>& futures, executor_interface_t& executor,
                              const std::function<void()>& progress) {
    bool running_elsewhere = false;
    for (executor_future_t<bool>& future : futures) {
        if (future->poll_helping(executor)) {
            progress();
        } else {
            running_elsewhere = true;
        }
    }
    if (running_elsewhere) {
        for (executor_future_t<bool>& future : futures) {
            future->wait_helping(executor);
            progress();
        }
    }
    bool all = true;
    std::exception_ptr failure;
    for (executor_future_t<bool>& future : futures) {
        executor_future_t<bool> holder = std::move(future);
        try {
            all = holder->get_helping(executor) && all;
        } catch (...) {
            all = false;
            if (!failure) {
                failure = std::current_exception();
            }
        }
        holder.reset();
        progress();
    }
    futures.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return all;
}

}  // namespace corlith
