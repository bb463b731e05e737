#include "layers/common/layer_worker.h"

#include <pthread.h>

#include <system_error>

namespace tarnix {

layer_worker::layer_worker(std::uint32_t thread_count, bool detach, std::string name) : name_(std::move(name)) {
    for (std::uint32_t i = 0; i < thread_count; ++i) {
        {
            std::lock_guard lock(mutex_);
            thread_count_.fetch_add(1);
        }
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error& error) {
            std::unique_lock lock(mutex_);
            thread_count_.fetch_sub(1);
            // Let the workers already started leave before the object goes.
            stop_.store(true);
            work_available_.notify_all();
            state_changed_.wait(lock, [this] { return thread_count_.load() == 0; });
            lock.unlock();
            for (std::thread& thread : threads_) {
                if (thread.joinable()) {
                    thread.detach();
                }
            }
            throw std::system_error(error.code(), "thread constructor failed");
        }
        if (detach) {
            threads_.back().detach();
        }
    }
}

layer_worker::~layer_worker() {
    std::unique_lock lock(mutex_);
    stop_.store(true);
    work_available_.notify_all();
    state_changed_.wait(lock, [this] { return thread_count_.load() == 0; });
    lock.unlock();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void layer_worker::submit(job_function function, void* argument) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job{function, argument});
    }
    work_available_.notify_one();
}

void layer_worker::wait_idle() {
    std::unique_lock lock(mutex_);
    state_changed_.wait(lock, [this] { return queue_.empty() && active_.load() == 0; });
}

bool layer_worker::is_idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && active_.load() == 0;
}

void layer_worker::run() {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        work_available_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
        if (stop_.load()) {
            break;
        }
        const job next = queue_.front();
        queue_.pop_front();
        active_.fetch_add(1);
        lock.unlock();
        next.function(next.argument);
        lock.lock();
        active_.fetch_sub(1);
        state_changed_.notify_all();
    }
    thread_count_.fetch_sub(1);
    // Notify while holding the mutex: once it is released the destructor may
    // free this object.
    state_changed_.notify_all();
}

}  // namespace tarnix
