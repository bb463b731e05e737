#include "core/executors/thread_fan_out.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

// The allocator some programs link in place of the C library's keeps what a
// thread frees in that thread's own heap until the thread allocates again or
// ends; a thread that only waits does neither. When it is there, a thread
// hands back what its helper work freed before it waits.
extern "C" __attribute__((weak)) void mi_collect(bool force);

namespace corlith {
namespace {

/// Threads kept waiting between fan-outs, so that a program that fans out
/// many times (every stage of an analysis does, some once per image or per
/// table) starts each thread once instead of once per call.
///
/// A fan-out offers its helper work as tickets. A waiting thread takes one
/// ticket and runs the helper; when there are fewer waiting threads than
/// tickets, new threads are started for the difference, so every ticket has
/// a thread of its own at once, as when each call started its own threads.
/// The caller, once no index is left, withdraws the tickets nobody took and
/// waits only for the helpers that did take one.
///
/// The threads are never joined: they wait until the process ends. The
/// object is never destroyed either, so a thread still waiting while the
/// program exits never waits on a destroyed lock.
class waiting_threads_t {
public:
    /// One fan-out's helper work.
    struct offer_t {
        const std::function<void()>* helper = nullptr;
        std::size_t tickets = 0;  // not yet taken
        std::size_t running = 0;  // taken and not yet returned
        std::condition_variable helpers_done;
    };

    static waiting_threads_t& shared() {
        static waiting_threads_t* const threads = [] {
            // A child made by fork has only the thread that forked, and the
            // lock may have been held by a thread it does not have: it starts
            // over with no waiting threads, in place (nothing is allocated
            // between fork and exec).
            (void)::pthread_atfork(nullptr, nullptr, [] { new (&storage) waiting_threads_t; });
            return new (&storage) waiting_threads_t;
        }();
        return *threads;
    }

    /// Offers `offer.tickets` tickets and starts threads for those no
    /// waiting thread can take. When a thread cannot be started no more are
    /// tried; tickets left untaken are withdrawn by the caller. Returns how
    /// many tickets have a thread, waiting or started.
    std::size_t offer(offer_t& offer) {
        const std::size_t tickets = offer.tickets;
        std::size_t to_start = 0;
        {
            const std::lock_guard lock(mutex_);
            offers_.push_back(&offer);
            outstanding_ += offer.tickets;
            const std::size_t spare = waiting_ + starting_;
            if (outstanding_ > spare) {
                to_start = std::min(tickets, outstanding_ - spare);
                starting_ += to_start;
            }
        }
        for (std::size_t i = 0; i < tickets - to_start; ++i) {
            ready_.notify_one();
        }
        std::size_t started = 0;
        try {
            for (; started < to_start; ++started) {
                start_thread()([this] { wait_for_work(); }).detach();
            }
        } catch (...) {
            // Fewer threads: the caller and those running share the rest.
        }
        if (started < to_start) {
            const std::lock_guard lock(mutex_);
            starting_ -= to_start - started;
        }
        return tickets - (to_start - started);
    }

    /// Withdraws the tickets of `offer` no thread has taken, then waits for
    /// the helpers that took one to return.
    void withdraw_and_wait(offer_t& offer) {
        std::unique_lock lock(mutex_);
        if (offer.tickets != 0) {
            outstanding_ -= offer.tickets;
            offer.tickets = 0;
            offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
        }
        offer.helpers_done.wait(lock, [&] { return offer.running == 0; });
    }

    /// How new waiting threads are started: std::thread unless replaced.
    /// Never destroyed, like the threads' own state.
    static thread_starter_t& start_thread() {
        static thread_starter_t* const start =
            new thread_starter_t([](std::function<void()> body) { return std::thread(std::move(body)); });
        return *start;
    }

private:
    static unsigned char storage[];

    void wait_for_work() {
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++waiting_;
            ready_.wait(lock, [this] { return !offers_.empty(); });
            --waiting_;
            offer_t& offer = *offers_.front();
            if (--offer.tickets == 0) {
                offers_.erase(offers_.begin());
            }
            --outstanding_;
            ++offer.running;
            lock.unlock();
            (*offer.helper)();
            if (mi_collect != nullptr) {
                mi_collect(false);
            }
            lock.lock();
            if (--offer.running == 0) {
                offer.helpers_done.notify_all();
            }
            // Nested fan-outs can want many more threads at once than there
            // are cores; beyond one waiting thread per core the rest end,
            // and their stacks with them.
            if (waiting_ >= most_waiting_ && offers_.empty()) {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<offer_t*> offers_;  // in the order offered
    std::size_t outstanding_ = 0;  // tickets in offers_
    std::size_t waiting_ = 0;      // threads waiting for a ticket
    std::size_t starting_ = 0;     // threads started that have not yet waited
    const std::size_t most_waiting_ = std::max<std::size_t>(1, std::thread::hardware_concurrency());
};

alignas(waiting_threads_t) unsigned char waiting_threads_t::storage[sizeof(waiting_threads_t)];

/// Runs `helpers` copies of `helper` on waiting threads, started ones if
/// need be, and `own` on the calling thread; returns once every copy that
/// started has returned.
void run_with_waiting_threads(std::size_t helpers, const std::function<void()>& helper,
                              const std::function<void()>& own) {
    if (helpers == 0) {
        own();
        return;
    }
    waiting_threads_t& threads = waiting_threads_t::shared();
    waiting_threads_t::offer_t offer;
    offer.helper = &helper;
    offer.tickets = helpers;
    threads.offer(offer);
    own();
    threads.withdraw_and_wait(offer);
}

}  // namespace

namespace detail {

void replace_waiting_thread_starter(thread_starter_t start) {
    waiting_threads_t::start_thread() =
        start ? std::move(start) : [](std::function<void()> body) { return std::thread(std::move(body)); };
}

}  // namespace detail

struct helper_threads_t::state_t {
    std::function<void()> body;
    waiting_threads_t::offer_t offer;
    bool joined = false;
};

helper_threads_t::helper_threads_t(std::size_t count, std::function<void()> body)
    : state_(std::make_unique<state_t>()) {
    state_->body = std::move(body);
    if (count == 0) {
        state_->joined = true;
        return;
    }
    state_->offer.helper = &state_->body;
    state_->offer.tickets = count;
    threads_ = waiting_threads_t::shared().offer(state_->offer);
}

helper_threads_t::~helper_threads_t() { join(); }

void helper_threads_t::join() noexcept {
    if (!state_->joined) {
        waiting_threads_t::shared().withdraw_and_wait(state_->offer);
        state_->joined = true;
    }
}

namespace {

/// Runs `helpers` copies of a helper on other threads and the caller's own
/// part on this one; returns once every copy that started has returned.
using helper_runner_t = std::function<void(std::size_t helpers, const std::function<void()>& helper,
                                           const std::function<void()>& own)>;

void fan_out_with(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step,
                  const helper_runner_t& run) {
    std::atomic<std::size_t> next{0};
    const auto take_indices = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            step(i);
        }
    };
    std::mutex failure_mutex;
    std::exception_ptr other_failure;
    const std::function<void()> helper = [&] {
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
    std::exception_ptr own_failure;
    const std::function<void()> own = [&] {
        try {
            take_indices();
        } catch (...) {
            own_failure = std::current_exception();
            next = count;
        }
    };
    const std::size_t threads_wanted = std::min(workers, count);
    run(threads_wanted > 1 ? threads_wanted - 1 : 0, helper, own);
    if (own_failure) {
        std::rethrow_exception(own_failure);
    }
    if (other_failure) {
        std::rethrow_exception(other_failure);
    }
}

}  // namespace

void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step) {
    fan_out_with(count, workers, step, run_with_waiting_threads);
}

void fan_out_on_threads(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& step,
                        const thread_starter_t& start) {
    fan_out_with(count, workers, step,
                 [&start](std::size_t helpers, const std::function<void()>& helper, const std::function<void()>& own) {
                     std::vector<std::thread> threads;
                     try {
                         threads.reserve(helpers);
                         for (std::size_t i = 0; i < helpers; ++i) {
                             threads.push_back(start(helper));
                         }
                     } catch (...) {
                         // Fewer threads: this one does the rest.
                     }
                     own();
                     for (std::thread& thread : threads) {
                         if (thread.joinable()) {
                             thread.join();
                         }
                     }
                 });
}

}  // namespace corlith
