#pragma once

// Running one step over a range of indices on several threads, joined
// before the call returns, for work that has no executor to run on. The
// threads are kept waiting between calls and shared by every call of the
// process; each call has as many of them as it asks for at once.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace corlith {

/// Starts a thread running `body`; throws when no thread can be started.
using thread_starter_t = std::function<std::thread(std::function<void()>)>;

/// Calls `step(i)` once for every i below `count`, on the calling thread and
/// on up to `workers - 1` other threads (never more threads than indices;
/// none when `workers` is 0 or 1), taken from those kept waiting or started
/// when too few wait. Each thread takes the next
/// index no thread has taken, so a step that writes only what belongs to its
/// own index gives the same results however many threads run. When a thread
/// cannot be started no more are tried: those running, the calling thread
/// among them, share the rest. The first step to throw keeps the threads
/// from taking further indices; once every thread has ended, the calling
/// thread's own exception is rethrown, or else the first one of another.
void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step);

/// The same, with threads started by `start` for the call and joined before
/// it returns.
void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step,
                        const thread_starter_t& start);

namespace detail {
/// Replaces how the threads kept waiting are started, so that a test can
/// make a system that starts no more; an empty `start` puts std::thread
/// back. Not for use while a fan-out runs.
void replace_waiting_thread_starter(thread_starter_t start);
}  // namespace detail

/// Runs `body` on `count` threads at once, each taken from the threads kept
/// waiting for fan-outs or started when too few wait, until `join` (or the
/// destructor) has seen every one that started return. For workers that
/// loop until their owner tells them to stop: the owner tells them, then
/// joins.
class helper_threads_t {
public:
    helper_threads_t(std::size_t count, std::function<void()> body);
    helper_threads_t(const helper_threads_t&) = delete;
    helper_threads_t& operator=(const helper_threads_t&) = delete;
    ~helper_threads_t();

    /// How many of the `count` threads could be had at once: fewer only
    /// when the system could start no more. A body left without a thread
    /// then runs only if one of them comes free before `join`.
    [[nodiscard]] std::size_t threads() const noexcept { return threads_; }
    /// Waits for every thread running `body` to return; a thread that had
    /// not yet begun it no longer will.
    void join() noexcept;

private:
    struct state_t;
    std::unique_ptr<state_t> state_;
    std::size_t threads_ = 0;
};

/// Sorts `items` as std::stable_sort does (equal items keep their order): in
/// runs sorted side by side on up to `workers` threads, then merged in
/// pairs, the pairs of one round side by side, each merge keeping the
/// earlier run's items before equal ones of the later. Fewer than
/// `min_run` items per thread are sorted on the calling thread alone.
template <typename T, typename Less>
void stable_sort_on_threads(std::span<T> items, Less less, std::size_t workers, std::size_t min_run = 2048) {
    const std::size_t n = items.size();
    const std::size_t runs = std::min(workers, n / std::max<std::size_t>(1, min_run));
    if (runs <= 1) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<std::size_t> bounds(runs + 1);
    for (std::size_t i = 0; i <= runs; ++i) {
        bounds[i] = n / runs * i + std::min(i, n % runs);
    }
    const auto at = [&](std::size_t run) { return items.begin() + static_cast<std::ptrdiff_t>(bounds[run]); };
    fan_out_on_threads(runs, runs, [&](std::size_t run) { std::stable_sort(at(run), at(run + 1), less); });
    for (std::size_t width = 1; width < runs; width *= 2) {
        const std::size_t pairs = (runs + 2 * width - 1) / (2 * width);
        fan_out_on_threads(pairs, pairs, [&](std::size_t pair) {
            const std::size_t first = pair * 2 * width;
            const std::size_t middle = std::min(first + width, runs);
            const std::size_t last = std::min(first + 2 * width, runs);
            if (middle < last) {
                std::inplace_merge(at(first), at(middle), at(last), less);
            }
        });
    }
}

}  // namespace corlith
