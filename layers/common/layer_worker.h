#pragma once
// A small pool of named worker threads that run queued jobs in order; the
// layers use one per device or context for screenshot encoding and writing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {

class layer_worker {
public:
    using job_function = void (*)(void* argument);

    /// Starts `thread_count` workers named `name`; with `detach` each is
    /// detached right after its start. Throws std::system_error
    /// ("thread constructor failed") when a thread can't be started.
    layer_worker(std::uint32_t thread_count, bool detach, std::string name);
    /// Stops the workers and waits until all left their loop; queued jobs
    /// are dropped without being run.
    ~layer_worker();
    layer_worker(const layer_worker&) = delete;
    layer_worker& operator=(const layer_worker&) = delete;

    void submit(job_function job, void* argument);
    /// Blocks until the queue is empty and no job runs.
    void wait_idle();
    bool is_idle();

private:
    struct job {
        job_function function;
        void* argument;
    };
    void run();

    std::vector<std::thread> threads_;
    std::deque<job> queue_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable state_changed_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int32_t> active_{0};
    std::atomic<std::int32_t> thread_count_{0};
};

}  // namespace tarnix
