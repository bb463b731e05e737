#include "core/executors/thread_fan_out.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corlith {
namespace {

/// Starts real threads, up to `limit` of them, and fails to start any more
/// the way std::thread does when the system has none to give.
class limited_starter_t {
public:
    explicit limited_starter_t(std::size_t limit) : limit_(limit) {}

    thread_starter_t starter() {
        return [this](std::function<void()> body) {
            ++asked_;
            if (started_ == limit_) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started_;
            return std::thread(std::move(body));
        };
    }
    std::size_t asked() const { return asked_; }
    std::size_t started() const { return started_; }

private:
    std::size_t limit_;
    std::size_t asked_ = 0;
    std::size_t started_ = 0;
};

/// What one run saw: how often each index was stepped and on which threads.
struct run_t {
    std::vector<std::atomic<int>> steps;
    std::mutex mutex;
    std::set<std::thread::id> threads;

    explicit run_t(std::size_t count) : steps(count) {}

    std::function<void(std::size_t)> step() {
        return [this](std::size_t i) {
            ++steps[i];
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
    }
    bool each_index_once() const {
        for (const std::atomic<int>& n : steps) {
            if (n.load() != 1) {
                return false;
            }
        }
        return true;
    }
};

TEST(ThreadFanOut, StepsEveryIndexOnceOnNoMoreThreadsThanIndices) {
    struct case_t {
        std::size_t count;
        std::size_t workers;
        std::size_t started;
    };
    const case_t cases[] = {
        {0, 4, 0}, {1, 4, 0}, {5, 0, 0}, {5, 1, 0}, {3, 8, 2}, {100, 3, 2}, {1000, 8, 7},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " indices, " + std::to_string(c.workers) + " workers");
        run_t run(c.count);
        limited_starter_t starter(100);
        fan_out_on_threads(c.count, c.workers, run.step(), starter.starter());
        EXPECT_TRUE(run.each_index_once());
        EXPECT_EQ(starter.started(), c.started);
        EXPECT_LE(run.threads.size(), c.started + 1);
        if (c.started == 0 && c.count > 0) {
            EXPECT_EQ(run.threads, std::set{std::this_thread::get_id()});
        }
    }
}

TEST(ThreadFanOut, TheStartedThreadsAndTheCallerDoTheWorkOfThreadsThatCannotStart) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::to_string(limit) + " threads can start");
        run_t run(500);
        limited_starter_t starter(limit);
        fan_out_on_threads(500, 8, run.step(), starter.starter());
        EXPECT_TRUE(run.each_index_once());
        EXPECT_EQ(starter.started(), limit);
        // The first thread that cannot start ends the starting.
        EXPECT_EQ(starter.asked(), limit + 1);
        EXPECT_LE(run.threads.size(), limit + 1);
        if (limit == 0) {
            EXPECT_EQ(run.threads, std::set{std::this_thread::get_id()});
        }
    }
}

TEST(ThreadFanOut, AFailureOfTheCallingThreadIsRethrownAndStopsTheSteps) {
    std::vector<std::size_t> stepped;
    try {
        fan_out_on_threads(10, 1, [&](std::size_t i) {
            stepped.push_back(i);
            if (i == 3) {
                throw std::runtime_error("step 3");
            }
        });
        FAIL() << "the failure was not rethrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "step 3");
    }
    EXPECT_EQ(stepped, (std::vector<std::size_t>{0, 1, 2, 3}));
}

/// A step for two indices on two threads: each thread's step waits until the
/// other thread is inside its own, so each takes one index. The other
/// thread's step then fails, and the calling thread's when `caller_fails`.
class two_sided_step_t {
public:
    explicit two_sided_step_t(bool caller_fails) : caller_fails_(caller_fails) {}

    std::function<void(std::size_t)> step() {
        return [this](std::size_t) {
            const bool caller = std::this_thread::get_id() == caller_;
            {
                std::unique_lock lock(mutex_);
                ++inside_;
                both_inside_.notify_all();
                both_inside_.wait(lock, [this] { return inside_ == 2; });
            }
            if (!caller) {
                throw std::runtime_error("other");
            }
            if (caller_fails_) {
                throw std::runtime_error("caller");
            }
        };
    }

private:
    const std::thread::id caller_ = std::this_thread::get_id();
    const bool caller_fails_;
    std::mutex mutex_;
    std::condition_variable both_inside_;
    int inside_ = 0;
};

TEST(ThreadFanOut, AFailureOfAStartedThreadIsRethrownUnlessTheCallingThreadFailsToo) {
    for (const bool caller_fails : {false, true}) {
        SCOPED_TRACE(caller_fails ? "both fail" : "the other fails");
        two_sided_step_t step(caller_fails);
        try {
            fan_out_on_threads(2, 2, step.step());
            ADD_FAILURE() << "the failure was not rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), caller_fails ? "caller" : "other");
        }
    }
}

/// The threads of this process, as the kernel lists them.
std::size_t task_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

/// A step for `count` indices that returns only once `count` steps are
/// inside at the same time: it needs a thread for each index at once.
class all_inside_step_t {
public:
    explicit all_inside_step_t(int count) : count_(count) {}

    std::function<void(std::size_t)> step() {
        return [this](std::size_t) {
            std::unique_lock lock(mutex_);
            ++inside_;
            all_inside_.notify_all();
            all_inside_.wait(lock, [this] { return inside_ >= count_; });
        };
    }

private:
    const int count_;
    std::mutex mutex_;
    std::condition_variable all_inside_;
    int inside_ = 0;
};

TEST(ThreadFanOut, LaterFanOutsRunOnTheThreadsOfEarlierOnes) {
    // Every helper of the first call has a thread at once; the calls after
    // it, one after another and never wider, start none: their steps run on
    // the kernel threads of the first call (or on the calling thread).
    const auto eight_at_once = [] {
        std::mutex mutex;
        std::set<pid_t> threads;
        all_inside_step_t step(8);
        fan_out_on_threads(8, 8, [&](std::size_t i) {
            {
                const std::lock_guard lock(mutex);
                threads.insert(::gettid());
            }
            step.step()(i);
        });
        return threads;
    };
    const std::set<pid_t> first_threads = eight_at_once();
    ASSERT_EQ(first_threads.size(), 8U);
    const std::size_t after_first = task_count();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(eight_at_once(), first_threads);
        run_t run(200);
        fan_out_on_threads(200, 1 + round % 8, run.step());
        EXPECT_TRUE(run.each_index_once());
        EXPECT_LE(run.threads.size(), std::size_t(1 + round % 8));
        EXPECT_EQ(task_count(), after_first);
    }
}

TEST(ThreadFanOut, NestedFanOutsGiveEveryHelperAThreadAtOnce) {
    // Each of four outer steps fans out three inner steps that must all be
    // inside together, while the outer four wait for each other too: it
    // ends only if all sixteen steps run at the same time.
    all_inside_step_t outer(4);
    std::atomic<int> inner_steps{0};
    fan_out_on_threads(4, 4, [&](std::size_t i) {
        all_inside_step_t inner(3);
        fan_out_on_threads(3, 3, [&](std::size_t j) {
            inner.step()(j);
            ++inner_steps;
        });
        outer.step()(i);
    });
    EXPECT_EQ(inner_steps.load(), 12);
}

/// Whether this build runs under ThreadSanitizer, which cannot start
/// threads in the child of a process that has several.
constexpr bool thread_sanitizer_build() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

TEST(ThreadFanOut, AForkedChildStartsThreadsOfItsOwn) {
    // The parent's waiting threads do not exist in a child: its fan-outs
    // must start new ones, or a step that needs two threads at once never
    // returns.
    if (thread_sanitizer_build()) {
        GTEST_SKIP() << "ThreadSanitizer cannot start threads after a fork of a process with several";
    }
    {
        all_inside_step_t step(4);
        fan_out_on_threads(4, 4, step.step());
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        all_inside_step_t step(4);
        fan_out_on_threads(4, 4, step.step());
        run_t run(100);
        fan_out_on_threads(100, 4, run.step());
        ::_exit(run.each_index_once() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HelperThreads, RunTheBodyOnEveryThreadAtOnceUntilTheOwnerStopsThem) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{6}}) {
        SCOPED_TRACE(std::to_string(count) + " threads");
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t inside = 0;
        bool stop = false;
        std::set<pid_t> threads;
        helper_threads_t helpers(count, [&] {
            std::unique_lock lock(mutex);
            threads.insert(::gettid());
            ++inside;
            changed.notify_all();
            changed.wait(lock, [&] { return stop; });
            --inside;
        });
        EXPECT_EQ(helpers.threads(), count);
        {
            // Every body is running before any is told to stop.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return inside == count; });
            stop = true;
        }
        changed.notify_all();
        helpers.join();
        const std::lock_guard lock(mutex);
        EXPECT_EQ(inside, 0U);
        EXPECT_EQ(threads.size(), count);
        EXPECT_EQ(threads.count(::gettid()), 0U);
    }
}

TEST(ThreadFanOut, WhenNoMoreThreadsStartTheWaitingOnesAndTheCallerShareTheWork) {
    // Wider than the threads that can be waiting (one per core), so that a
    // call must start threads of its own; the system starts none.
    const std::size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
    const std::size_t wide = 3 * cores + 2;
    limited_starter_t starter(0);
    detail::replace_waiting_thread_starter(starter.starter());
    struct restore_t {
        ~restore_t() { detail::replace_waiting_thread_starter({}); }
    } const restore;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_t run(5000);
        fan_out_on_threads(5000, wide, run.step());
        EXPECT_TRUE(run.each_index_once());
        EXPECT_LE(run.threads.size(), cores + 1);
        std::atomic<std::size_t> ran{0};
        helper_threads_t helpers(wide, [&] { ++ran; });
        EXPECT_LE(helpers.threads(), cores);
        helpers.join();
        // A thread that came free may have run a body nobody had taken.
        EXPECT_LE(ran.load(), wide);
    }
    EXPECT_GE(starter.asked(), 1U);
    EXPECT_EQ(starter.started(), 0U);
}

TEST(StableSortOnThreads, GivesWhatStdStableSortGives) {
    struct item_t {
        std::uint32_t key;
        std::size_t position;
        std::string payload;
        bool operator==(const item_t&) const = default;
    };
    const auto by_key = [](const item_t& a, const item_t& b) { return a.key < b.key; };
    struct case_t {
        std::size_t count;
        std::uint32_t distinct_keys;
        std::size_t workers;
        std::size_t min_run;
    };
    // Empty, one item, too few per thread, runs of uneven length, more
    // workers than runs can use, odd run counts (a run left without a pair),
    // all keys equal, keys already in order.
    const std::vector<case_t> cases = {
        {0, 1, 8, 1},      {1, 1, 8, 1},      {100, 7, 8, 4096}, {1000, 13, 3, 10},  {1001, 5, 7, 10},
        {4099, 1, 16, 64}, {5000, 100000, 16, 1}, {777, 3, 5, 100}, {20000, 1000, 16, 4096}, {64, 64, 2, 8},
    };
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525U + 1013904223U;
        return seed >> 8;
    };
    for (const case_t& c : cases) {
        for (const bool ascending : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.distinct_keys << " keys, " << c.workers
                                              << " workers, runs of " << c.min_run << (ascending ? ", in order" : ""));
            std::vector<item_t> items;
            for (std::size_t i = 0; i < c.count; ++i) {
                const std::uint32_t key = ascending ? static_cast<std::uint32_t>(i / 3) : next() % c.distinct_keys;
                items.push_back({key, i, "item " + std::to_string(i) + std::string(i % 40, 'x')});
            }
            std::vector<item_t> expected = items;
            std::stable_sort(expected.begin(), expected.end(), by_key);
            stable_sort_on_threads(std::span(items), by_key, c.workers, c.min_run);
            EXPECT_TRUE(items == expected);
        }
    }
}

}  // namespace
}  // namespace corlith
