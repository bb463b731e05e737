#pragma once

// Running one step over a range of indices on threads started for the call
// and joined before it returns, for work that has no executor to run on.

#include <cstddef>
#include <functional>
#include <thread>

namespace corlith {

/// Starts a thread running `body`; throws when no thread can be started.
using thread_starter_t = std::function<std::thread(std::function<void()>)>;

/// Calls `step(i)` once for every i below `count`, on the calling thread and
/// on up to `workers - 1` threads started for the call (never more threads
/// than indices; none when `workers` is 0 or 1). Each thread takes the next
/// index no thread has taken, so a step that writes only what belongs to its
/// own index gives the same results however many threads run. When a thread
/// cannot be started no more are tried: those running, the calling thread
/// among them, share the rest. The first step to throw keeps the threads
/// from taking further indices; once every thread has ended, the calling
/// thread's own exception is rethrown, or else the first one of another.
void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step);

/// The same, with the threads started by `start`.
void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step,
                        const thread_starter_t& start);

}  // namespace corlith
