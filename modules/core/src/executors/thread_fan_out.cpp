#include "core/executors/thread_fan_out.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace corlith {

void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step) {
    fan_out_on_threads(count, workers, step, [](std::function<void()> body) { return std::thread(std::move(body)); });
}

void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step,
                        const thread_starter_t& start) {
    std::atomic<std::size_t> next{0};
    const auto take_indices = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            step(i);
        }
    };
    std::mutex failure_mutex;
    std::exception_ptr other_failure;
    const auto helper = [&] {
        try {
            take_indices();
        } catch (...) {
            next = count;
            const std::lock_guard lock(failure_mutex);
            if (!other_failure) {
                other_failure = std::current_exception();
            }
        }
    };
    const std::size_t threads_wanted = std::min(workers, count);
    const std::size_t helpers = threads_wanted > 1 ? threads_wanted - 1 : 0;
    std::vector<std::thread> threads;
    try {
        threads.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) {
            threads.push_back(start(helper));
        }
    } catch (...) {
        // Fewer threads: this one does the rest.
    }
    std::exception_ptr own_failure;
    try {
        take_indices();
    } catch (...) {
        own_failure = std::current_exception();
        next = count;
    }
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    if (own_failure) {
        std::rethrow_exception(own_failure);
    }
    if (other_failure) {
        std::rethrow_exception(other_failure);
    }
}

}  // namespace corlith
