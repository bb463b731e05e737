/*
 * Exercises the thread pool together with the futures, the inline runner and the batch and join
 * helpers that work on top of it. Most of the scheduling is forced rather than hoped for: tasks
 * block on a gate to occupy workers, and the test thread polls counters until the pool has reached
 * the state it needs. Which getter a test uses matters, because a helping wait may run a queued
 * task on the waiting thread while a blocking one leaves it to the workers. Tasks capture locals
 * by reference, so those locals have to live until the tasks are done with them.
 */
#include "core/executors/simple_thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/executors/task_batch.h"
#include "core/logging/recording_log_sink.h"

namespace corlith {
namespace {

using namespace std::chrono_literals;

/// A factory whose monitors do nothing; the executor only passes it on.
class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

/// Closed until opened; tasks wait on it to keep workers busy.
class gate_t {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Several tasks can wait on one gate, so all of them are woken. There is no way to close
        // it again.
        condition_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate lets a wait that begins after open() return at once, and sends spurious
        // wake-ups back to sleep.
        condition_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

/// Waits (bounded) until `predicate` holds.
template <typename P>
bool eventually(P predicate) {
    // 5000 polls with at least 1 ms between them give a condition five seconds or more before the
    // wait gives up. The predicate runs many times, and a timeout is only returned as false, so
    // callers have to assert on the result.
    for (int i = 0; i < 5000; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return predicate();
}

struct pool_size_case {
    std::uint64_t requested;
    std::uint64_t processors;
    std::uint64_t expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const pool_size_case& c, std::ostream* out) {
    *out << "requested " << c.requested << " on " << c.processors << " processors";
}

class PoolSize : public ::testing::TestWithParam<pool_size_case> {};

TEST_P(PoolSize, FollowsTheRequestAndTheProcessorCount) {
    const auto& c = GetParam();
    EXPECT_EQ(simple_thread_executor_t::choose_pool_size(c.requested, c.processors), c.expected);
}

// The cap is four times max(processors, 4). On 16 processors it is 64, so 64 passes unchanged and
// 65 is the first request to be cut. On 2 processors it is 16, so 3 is kept. Zero processors count
// as 4.
INSTANTIATE_TEST_SUITE_P(Cases, PoolSize,
                         ::testing::Values(pool_size_case{0, 2, 4}, pool_size_case{0, 16, 16},
                                           pool_size_case{0, 0, 4}, pool_size_case{1, 16, 1},
                                           pool_size_case{3, 2, 3}, pool_size_case{64, 16, 64},
                                           // far beyond the machine: clamped to 4 x max(processors, 4)
                                           pool_size_case{65, 16, 64}, pool_size_case{1000000, 2, 16},
                                           pool_size_case{UINT64_MAX, 16, 64}));

TEST(SimpleThreadExecutor, ConstructionLogsRequestedAndActualSize) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    null_factory_t factory;
    // A request of 3 is kept on any machine, since the cap is at least 4 * 4 = 16.
    simple_thread_executor_t pool(factory, 3);
    EXPECT_EQ(pool.pool_size(), 3U);
    EXPECT_EQ(pool.worker_count(), 0U);  // threads start lazily
    EXPECT_EQ(sink.texts(logging::log_level_t::debug),
              std::vector<std::string>{"SIMPLE THREAD POOL SIZE: 3 -> 3"});
}

TEST(SimpleThreadExecutor, SizeOneRunsEveryTaskInlineOnTheCaller) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 1);
    const auto caller = std::this_thread::get_id();
    // True only while submit_task is on the stack, so the task can check that it runs before the
    // submission returns. Plain variables are enough here because everything happens on one
    // thread.
    bool inside_submit = false;
    std::thread::id ran_on;
    percent_progress_monitor_factory_t* seen_factory = nullptr;
    executor_interface_t* seen_executor = nullptr;
    inside_submit = true;
    pool.submit_task(make_simple_task([&](percent_progress_monitor_factory_t& f, executor_interface_t& e) {
        EXPECT_TRUE(inside_submit);
        ran_on = std::this_thread::get_id();
        seen_factory = &f;
        seen_executor = &e;
    }));
    inside_submit = false;
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(seen_factory, &factory);
    // Inline tasks receive the pool itself; a worker would pass its own executor object sharing
    // the same state.
    EXPECT_EQ(seen_executor, &pool);

    auto future = executor_interface_t::make_task_and_future(pool, [] { return std::this_thread::get_id(); });
    EXPECT_EQ(future->get_blocking(), caller);  // already done: blocking cannot hang
    EXPECT_EQ(pool.worker_count(), 0U);

    // An exception from a task reaches the submitter directly.
    EXPECT_THROW(pool.submit_task(make_simple_task([] { throw std::runtime_error("inline"); })),
                 std::runtime_error);
}

TEST(SimpleThreadExecutor, FutureCarriesResultAndBoundArguments) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 4);
    // The arguments after the callable are kept and passed when it runs: 40 + size of "xy" = 42,
    // unsigned because size() is.
    auto sum = executor_interface_t::make_task_and_future(pool, [](int a, std::string b) { return a + b.size(); },
                                                          40, std::string("xy"));
    // A callable may also take the factory and the executor; they come first, ahead of the bound
    // 21.
    auto with_context = executor_interface_t::make_task_and_future(
        pool, [&factory](percent_progress_monitor_factory_t& f, executor_interface_t&, int v) {
            EXPECT_EQ(&f, &factory);
            return v * 2;
        },
        21);
    // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way to
    // the caller.
    auto move_only = executor_interface_t::make_task_and_future(pool, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(sum->get_helping(pool), 42U);
    EXPECT_EQ(with_context->get_blocking(), 42);
    EXPECT_EQ(*move_only->get_helping(pool), 7);
}

// Both workers are held at the gate, which leaves the test thread as the only one able to run what
// is queued next.
TEST(SimpleThreadExecutor, HelpingWaitRunsAQueuedTaskOnTheCaller) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 2);
    gate_t gate;
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i) {
        pool.submit_task(make_simple_task([&] {
            ++busy;
            gate.wait();
        }));
    }
    // Without this wait a worker could still be on its way to its first task, and the checks below
    // would depend on timing.
    ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
    ASSERT_EQ(pool.worker_count(), 2U);

    std::atomic<int> runs{0};
    auto future = executor_interface_t::make_task_and_future(pool, [&] {
        ++runs;
        return std::this_thread::get_id();
    });
    // The callable returns the id of the thread it ran on, so equality shows that the waiting
    // thread did the work.
    EXPECT_EQ(future->get_helping(pool), std::this_thread::get_id());
    EXPECT_EQ(runs.load(), 1);

    // A second queued task, polled: runs here as well and reports done.
    auto polled = executor_interface_t::make_task_and_future(pool, [&] { ++runs; });
    // The first poll runs the task, the second finds it done. Neither takes the result, so the get
    // that follows still succeeds.
    EXPECT_TRUE(polled->poll_helping(pool));
    EXPECT_TRUE(polled->poll_helping(pool));
    polled->get_blocking();

    gate.open();
    // The workers reach both queued runners later; they must not run the
    // callables again.
    ASSERT_TRUE(eventually([&] { return pool.idle_worker_count() == 2; }));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(pool.worker_count(), 2U);
}

// Waiting and polling may be repeated in any mix; only a get consumes the result.
TEST(SimpleThreadExecutor, WaitHelpingLeavesTheResultForALaterGet) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 4);
    auto future = executor_interface_t::make_task_and_future(pool, [] { return std::string("kept"); });
    future->wait_helping(pool);
    future->wait_helping(pool);
    EXPECT_TRUE(future->poll_helping(pool));
    EXPECT_EQ(future->get_helping(pool), "kept");
}

TEST(SimpleThreadExecutor, PollWhileAnotherThreadRunsTheTaskIsFalse) {
    null_factory_t factory;
    // With a size of 1 the submission would run the task inline and block at the gate for good.
    simple_thread_executor_t pool(factory, 2);
    gate_t gate;
    std::atomic<bool> started{false};
    auto future = executor_interface_t::make_task_and_future(pool, [&] {
        started = true;
        gate.wait();
        return 5;
    });
    // The poll below must find the task already running on a worker. If it were still queued,
    // polling would run it here and this thread would wait at a gate that only it can open.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(future->poll_helping(pool));
    gate.open();
    EXPECT_EQ(future->get_helping(pool), 5);  // waits on the condition, then hands out
}

struct getter_case {
    const char* name;
    bool helping;
};

void PrintTo(const getter_case& c, std::ostream* out) {
    *out << c.name;
}

class ConsumedAndFailed : public ::testing::TestWithParam<getter_case> {};

TEST_P(ConsumedAndFailed, ResultIsHandedOutOnce) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 4);
    const bool helping = GetParam().helping;
    // Generic because it serves futures of int and of void. Both getters return the same type for
    // a given future, as the conditional operator requires.
    auto get = [&](auto& future) { return helping ? future->get_helping(pool) : future->get_blocking(); };

    auto value = executor_interface_t::make_task_and_future(pool, [] { return 3; });
    EXPECT_EQ(get(value), 3);
    // A try block rather than EXPECT_THROW, because the message is compared as well.
    try {
        get(value);
        FAIL() << "second get returned";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "executor is in consumed state");
    }

    // A void future has no value to hand out, yet its first get consumes it just the same.
    auto nothing = executor_interface_t::make_task_and_future(pool, [] {});
    get(nothing);
    EXPECT_THROW(get(nothing), assertion_failure_t);

    std::atomic<int> calls{0};
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto failing = executor_interface_t::make_task_and_future(pool, [&]() -> int {
        ++calls;
        throw std::invalid_argument("bad frame 12");
    });
    try {
        get(failing);
        FAIL() << "exception not rethrown";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "bad frame 12");
    }
    // Rethrown once: afterwards the future is consumed.
    try {
        get(failing);
        FAIL() << "second get returned";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "executor is in consumed state");
    }
    // The second get reports the consumed state and does not run the failed callable again.
    EXPECT_EQ(calls.load(), 1);
}

// The generator turns each name into a test name suffix, so names must be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Getters, ConsumedAndFailed,
                         ::testing::Values(getter_case{"blocking", false}, getter_case{"helping", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleThreadExecutor, WorkersStartOnlyWhileNoneIsIdleAndNeverBeyondThePoolSize) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 8);
    gate_t gate;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    // Every task blocks at the gate, so no worker goes idle and each of the first eight
    // submissions starts one. The other twelve tasks stay queued because the pool is full.
    for (int i = 0; i < 20; ++i) {
        pool.submit_task(make_simple_task([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
            // either when this thread stores its count or when another has stored one at least as
            // high. With now = 5 and seen = 3, a rival storing 6 makes seen 6 and ends the loop.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
        }));
    }
    // Exact without waiting, since submit_task adds the worker before it returns.
    EXPECT_EQ(pool.worker_count(), 8U);
    ASSERT_TRUE(eventually([&] { return running.load() == 8; }));
    gate.open();
    // Queued behind the twenty tasks and taken in order, so a worker reaches it only after all of
    // them have been taken. A helping get could run it here ahead of them.
    auto done = executor_interface_t::make_task_and_future(pool, [] { return true; });
    EXPECT_TRUE(done->get_blocking());
    EXPECT_EQ(most.load(), 8);
    EXPECT_EQ(pool.worker_count(), 8U);
}

TEST(SimpleThreadExecutor, ABurstBeyondTheIdleWorkersStartsWorkersForTheRest) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 8);
    // Two workers started and left waiting, as after an earlier phase.
    {
        gate_t gate;
        std::atomic<int> busy{0};
        std::vector<executor_future_t<bool>> first;
        // Both tasks must overlap at the gate. If the first could finish early, its worker might
        // take the second task and the pool would stay at one thread.
        for (int i = 0; i < 2; ++i) {
            first.push_back(executor_interface_t::make_task_and_future(pool, [&] {
                ++busy;
                gate.wait();
                return true;
            }));
        }
        ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
        gate.open();
        for (auto& future : first) {
            EXPECT_TRUE(future->get_blocking());
        }
        // A future is ready before its worker has gone back to waiting, so finished results alone
        // do not show that both workers are idle.
        ASSERT_TRUE(eventually([&] { return pool.idle_worker_count() == 2; }));
    }
    ASSERT_EQ(pool.worker_count(), 2U);

    // Six tasks that each wait until all six run at once: they finish only
    // if the pool gives every one of them a worker.
    std::atomic<int> running{0};
    std::vector<executor_future_t<bool>> burst;
    for (int i = 0; i < 6; ++i) {
        burst.push_back(executor_interface_t::make_task_and_future(pool, [&] {
            ++running;
            // The count is not lowered again, so once it reaches 6 every task sees it. With too
            // few workers the tasks return false after the timeout instead of hanging the test.
            return eventually([&] { return running.load() == 6; });
        }));
    }
    // Blocking on purpose: a helping wait would lend this thread as an extra runner and could hide
    // a missing worker.
    for (auto& future : burst) {
        EXPECT_TRUE(future->get_blocking());
    }
    // The two idle workers cover the first two submissions. From the third on the queue is longer
    // than the idle count, so four more start: 2 + 4 = 6.
    EXPECT_EQ(pool.worker_count(), 6U);
}

TEST(SimpleThreadExecutor, IdleWorkerIsReusedInsteadOfStartingAnother) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 8);
    for (int i = 0; i < 50; ++i) {
        auto future = executor_interface_t::make_task_and_future(pool, [] { return 1; });
        EXPECT_EQ(future->get_blocking(), 1);
        // The next submission has to find the worker waiting. Arriving earlier, it would see one
        // queued task against an idle count of 0 and start a second thread.
        ASSERT_TRUE(eventually([&] { return pool.idle_worker_count() == pool.worker_count(); }));
    }
    EXPECT_EQ(pool.worker_count(), 1U);
}

// Has to stay exactly two lines above the failing macro, because the expected log text below
// contains that line number. Inserting or removing a line in between breaks the test.
constexpr int failing_check_line = __LINE__ + 2;
[[noreturn]] void fail_queue_check() {
    CORLITH_FAIL("queue != nullptr");
}

// Each kind ends in a different handler of the worker loop: 0 raises an assertion failure, which
// is logged with its location, 1 a standard exception, and any other value an int.
class failing_task_t final : public executor_task_t {
public:
    explicit failing_task_t(int kind) : kind_(kind) {}
    void run(percent_progress_monitor_factory_t&, executor_interface_t&) override {
        if (kind_ == 0) {
            fail_queue_check();
        }
        if (kind_ == 1) {
            throw std::runtime_error("decoder failed");
        }
        // An int has no message to log, so only the catch-all handler takes it.
        throw 17;
    }

private:
    int kind_;
};

TEST(SimpleThreadExecutor, WorkerLogsEscapingExceptionsAndCarriesOn) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    null_factory_t factory;
    {
        // The inner scope destroys the pool, and so joins its workers, before the log is read.
        simple_thread_executor_t pool(factory, 2);
        gate_t gate;
        std::atomic<bool> started{false};
        // Keep one worker busy so that all failing tasks go to the same one.
        pool.submit_task(make_simple_task([&] {
            started = true;
            gate.wait();
        }));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        // The one free worker takes these in queue order, which is what lets the checks below
        // expect the messages by index.
        for (int kind = 0; kind < 3; ++kind) {
            pool.submit_task(std::make_unique<failing_task_t>(kind));
        }
        auto after = executor_interface_t::make_task_and_future(pool, [] { return 9; });
        // Shows that the worker survived all three exceptions. A blocking get is needed, since a
        // helping one could run the task on this thread.
        EXPECT_EQ(after->get_blocking(), 9);
        // The pool's destructor joins the worker waiting here, so it would not return with the
        // gate closed.
        gate.open();
    }
    const auto errors = sink.texts(logging::log_level_t::error);
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_EQ(errors[0], "EXECUTOR EXCEPTION: queue != nullptr @ "
                         "modules/core/src/executors/simple_thread_executor_test.cpp:" +
                             std::to_string(failing_check_line));
    EXPECT_EQ(errors[1], "EXECUTOR EXCEPTION: decoder failed");
    EXPECT_EQ(errors[2], "EXECUTOR EXCEPTION: <unknown>");
}

// Counts runs and destructions separately, so a task that was dropped shows up as destroyed but
// not run. The counters must outlive the pool.
class counting_task_t final : public executor_task_t {
public:
    counting_task_t(std::atomic<int>& runs, std::atomic<int>& destroyed) : runs_(runs), destroyed_(destroyed) {}
    ~counting_task_t() override { ++destroyed_; }
    void run(percent_progress_monitor_factory_t&, executor_interface_t&) override { ++runs_; }

private:
    std::atomic<int>& runs_;
    std::atomic<int>& destroyed_;
};

TEST(SimpleThreadExecutor, DestructionDropsQueuedTasksUnrun) {
    null_factory_t factory;
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> busy{0};
    std::atomic<int> finished{0};
    std::atomic<int> late_runs{0};
    {
        // Held by pointer so that the test chooses the moment of destruction.
        auto pool = std::make_unique<simple_thread_executor_t>(factory, 2);
        for (int i = 0; i < 2; ++i) {
            pool->submit_task(make_simple_task([&](percent_progress_monitor_factory_t&, executor_interface_t& local) {
                ++busy;
                // The worker's own executor is used because the pool object is already inside its
                // destructor when the loop below ends. Both share one state, so the terminate flag
                // is visible here.
                auto& worker_executor = dynamic_cast<simple_thread_executor_t&>(local);
                // Keeps both workers occupied until shutdown has begun, which leaves the five
                // counting tasks in the queue.
                while (!worker_executor.is_terminating()) {
                    std::this_thread::sleep_for(1ms);
                }
                // Submitting while the pool shuts down starts no new worker.
                worker_executor.submit_task(make_simple_task([&] { ++late_runs; }));
                ++finished;
            }));
        }
        ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));
        for (int i = 0; i < 5; ++i) {
            pool->submit_task(std::make_unique<counting_task_t>(runs, destroyed));
        }
        pool.reset();  // returns once the two running tasks have finished
        EXPECT_EQ(finished.load(), 2);
    }
    EXPECT_EQ(runs.load(), 0);
    // The five tasks were released along with the pool's state, not leaked.
    EXPECT_EQ(destroyed.load(), 5);
    EXPECT_EQ(late_runs.load(), 0);
}

TEST(SimpleThreadExecutor, NestedTasksWaitByHelpingWithoutDeadlock) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 2);
    // Every task waits for two children: with only two workers this finishes
    // only because waiting threads run queued children themselves.
    std::function<std::uint64_t(executor_interface_t&, int)> fib = [&](executor_interface_t& executor,
                                                                      int n) -> std::uint64_t {
        if (n < 2) {
            return static_cast<std::uint64_t>(n);
        }
        // The child gets n - 1 as a bound argument and uses the executor of whichever thread runs
        // it, so nested submissions go through that worker's own object.
        auto a = executor_interface_t::make_task_and_future(
            executor, [&](percent_progress_monitor_factory_t&, executor_interface_t& e, int k) { return fib(e, k); },
            n - 1);
        auto b = executor_interface_t::make_task_and_future(
            executor, [&](percent_progress_monitor_factory_t&, executor_interface_t& e, int k) { return fib(e, k); },
            n - 2);
        // A child that nobody has started is run right here; otherwise this waits for the thread
        // that has it. Both gets finish before the lambdas and their captured references go away.
        return a->get_helping(executor) + b->get_helping(executor);
    };
    // fib(16) makes 3193 calls in all. The first is direct, so 3192 tasks pass through two workers
    // and this thread.
    EXPECT_EQ(fib(pool, 16), 987U);
}

TEST(RunCallableInline, RunsOnTheCallingThreadAndHandsOutTheResultOrTheFailure) {
    null_factory_t factory;
    // A size of 2 matters: with 1, even an ordinary submission would run on the caller.
    simple_thread_executor_t pool(factory, 2);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    executor_interface_t* task_executor = nullptr;
    const int value = run_callable_inline(pool, [&](percent_progress_monitor_factory_t&, executor_interface_t& e) {
        ran_on = std::this_thread::get_id();
        task_executor = &e;
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(ran_on, caller);
    // Only the presence of an executor is checked, not which object it is.
    EXPECT_NE(task_executor, nullptr);
    EXPECT_THROW(run_callable_inline(pool,
                                     [](percent_progress_monitor_factory_t&, executor_interface_t&) -> int {
                                         throw std::runtime_error("inline task failed");
                                     }),
                 std::runtime_error);
}

/// A factory that records what its monitors are told.
class recording_monitor_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view label) override {
        // Monitors may report from other threads, so events are written and read under one mutex.
        std::lock_guard lock(mutex);
        events.push_back("create " + std::string(label));
        // The monitor keeps a reference to this factory, which therefore has to outlive it.
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // Returns the events and leaves the list empty, so each check sees only what happened
        // since the previous one.
        return std::exchange(events, {});
    }

private:
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(recording_monitor_factory_t& owner) : owner_(owner) {}
        void set_label(std::string_view) override {}
        // The uint8_t is promoted to int, so 50 is recorded as the digits "50" and not as a
        // character.
        void set_percent(std::uint8_t percent) override { record("percent " + std::to_string(percent)); }
        void complete() override { record("complete"); }
        void write_message(std::string_view) override {}

    private:
        void record(std::string text) {
            std::lock_guard lock(owner_.mutex);
            owner_.events.push_back(std::move(text));
        }
        recording_monitor_factory_t& owner_;
    };

    std::mutex mutex;
    std::vector<std::string> events;
};

TEST(TaskBatch, AMonitoredTaskStartsAtZeroAndAFailureCancelsTheOthers) {
    recording_monitor_factory_t factory;
    cancellation_predicate_t cancellation;
    EXPECT_TRUE(run_monitored_task(factory, "first", cancellation, [](percent_progress_monitor_t& monitor) {
        monitor.set_percent(50);
        return true;
    }));
    EXPECT_FALSE(cancellation.is_set());
    // The task itself only reports 50; the zero before it and the completion after it come from
    // run_monitored_task.
    EXPECT_EQ(factory.taken(), (std::vector<std::string>{"create first", "percent 0", "percent 50", "complete"}));
    EXPECT_THROW(run_monitored_task(factory, "second", cancellation,
                                    [](percent_progress_monitor_t&) -> bool { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(cancellation.is_set());
    // The monitor of a failed task is completed all the same.
    EXPECT_EQ(factory.taken(), (std::vector<std::string>{"create second", "percent 0", "complete"}));
}

TEST(TaskBatch, EveryTaskEndsBeforeTheBatchDoesAndAFailureCancels) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 2);
    // The two flags pick the callback that throws. When one does, run_task_batch returns nothing
    // and answer keeps its initial false.
    struct case_t {
        const char* name;
        bool submit_fails;
        bool join_fails;
        bool answer;
    };
    const case_t cases[] = {
        {"answered", false, false, true},
        {"submission fails", true, false, false},
        {"join fails", false, true, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        cancellation_predicate_t cancellation;
        std::atomic<int> finished{0};
        gate_t gate;
        bool answer = false;
        const auto run = [&] {
            answer = run_task_batch(
                pool, cancellation,
                [&](std::vector<executor_future_t<bool>>& futures) {
                    for (int i = 0; i < 3; ++i) {
                        futures.push_back(executor_interface_t::make_task_and_future(
                            pool, [&](percent_progress_monitor_factory_t&, executor_interface_t&) {
                                gate.wait();
                                ++finished;
                                return true;
                            }));
                    }
                    // Opened only after all three tasks are submitted, and before the possible
                    // throw. Otherwise the tasks would stay at the gate while the batch waits for
                    // them to end.
                    gate.open();
                    if (c.submit_fails) {
                        throw std::runtime_error("submission failed");
                    }
                },
                [&](std::vector<executor_future_t<bool>>& futures) {
                    if (c.join_fails) {
                        throw std::runtime_error("join failed");
                    }
                    return join_bool_futures(futures, pool, [] {});
                });
        };
        if (c.submit_fails || c.join_fails) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            run();
        }
        // Read right after the batch returns or throws, so a task left running would show as a
        // lower count. The tasks refer to this iteration's locals and must not outlast it.
        EXPECT_EQ(finished, 3);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(cancellation.is_set(), c.submit_fails || c.join_fails);
    }
}

TEST(SimpleThreadExecutor, Stress16ThreadsTenThousandTasks) {
    null_factory_t factory;
    // 16 is granted on any machine, because the smallest possible cap is 4 * 4 = 16.
    simple_thread_executor_t pool(factory, 16);
    constexpr int task_count = 10000;
    std::atomic<std::uint64_t> executed{0};
    std::vector<executor_future_t<std::uint64_t>> futures;
    futures.reserve(task_count);
    for (int i = 0; i < task_count; ++i) {
        futures.push_back(executor_interface_t::make_task_and_future(
            pool,
            [&executed](percent_progress_monitor_factory_t&, executor_interface_t& executor,
                        std::uint64_t value) -> std::uint64_t {
                // Counted before the possible throw, so failing tasks are included in the total.
                ++executed;
                if (value % 16 == 0) {
                    // A child task, waited for by helping from the worker.
                    auto child = executor_interface_t::make_task_and_future(executor, [&executed](std::uint64_t v) {
                        ++executed;
                        return v + 1;
                    }, value);
                    // The child returns value + 1, so the parent yields value itself. That differs
                    // from the value * 2 of ordinary tasks and shows that the child's result was
                    // used.
                    return child->get_helping(executor) - 1;
                }
                // Matches 999, 1999 and so on up to 9999, which is ten values. All are odd, so
                // none was caught by the multiple-of-16 branch above.
                if (value % 1000 == 999) {
                    throw std::runtime_error(std::to_string(value));
                }
                return value * 2;
            },
            static_cast<std::uint64_t>(i)));
    }
    std::uint64_t failures = 0;
    // Collected from the back while workers take from the front, so helping waits often meet tasks
    // that are still queued.
    for (int i = task_count - 1; i >= 0; --i) {
        const auto value = static_cast<std::uint64_t>(i);
        try {
            // Even indices help and odd ones block, which mixes both kinds of wait. The failing
            // values are odd, so their exceptions arrive through the blocking getter.
            const std::uint64_t got = (i % 2 == 0) ? futures[i]->get_helping(pool) : futures[i]->get_blocking();
            EXPECT_EQ(got, value % 16 == 0 ? value : value * 2) << i;
        } catch (const std::runtime_error& error) {
            ++failures;
            EXPECT_EQ(error.what(), std::to_string(value));
        }
    }
    EXPECT_EQ(failures, 10U);
    // Every sixteenth task adds a child: 10000 + 625 = 10625 runs. A lost or repeated task would
    // change the sum.
    EXPECT_EQ(executed.load(), static_cast<std::uint64_t>(task_count + task_count / 16));
    // Only an upper bound, since the number of workers started depends on timing.
    EXPECT_LE(pool.worker_count(), 16U);
}

TEST(JoinBoolFutures, AnswersTheAndOfTheResultsAndRethrowsTheFirstFailureAfterAll) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 3);
    const struct {
        const char* name;
        // The empty list is expected to give true, as an AND over nothing does. For the throwing
        // case the expected value is not looked at.
        std::vector<int> outcomes;  // 1 true, 0 false, -1 throws
        bool expected;
        bool throws;
    } cases[] = {
        {"all true", {1, 1, 1, 1}, true, false},
        {"one false", {1, 0, 1, 1}, false, false},
        {"none", {}, true, false},
        {"a failure before the others", {-1, 1, 1, 0}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate_t gate;
        std::atomic<int> finished{0};
        std::vector<executor_future_t<bool>> futures;
        for (const int outcome : c.outcomes) {
            // The outcome is copied because the loop variable is gone by the time the task runs;
            // the gate and the counter are shared by reference.
            futures.push_back(executor_interface_t::make_task_and_future(pool, [&, outcome] {
                gate.wait();
                // Counted before the throw, so a failing task counts as finished too.
                ++finished;
                if (outcome < 0) {
                    throw std::runtime_error("task failed");
                }
                return outcome == 1;
            }));
        }
        std::size_t reports = 0;
        gate.open();
        if (c.throws) {
            EXPECT_THROW((void)join_bool_futures(futures, pool, [&] { ++reports; }), std::runtime_error);
        } else {
            EXPECT_EQ(join_bool_futures(futures, pool, [&] { ++reports; }), c.expected);
        }
        // Every task finished, each result was reported, the futures went.
        EXPECT_EQ(finished.load(), static_cast<int>(c.outcomes.size()));
        // A lower bound, because the join may go over the futures more than once and report a
        // finished one again.
        EXPECT_GE(reports, c.outcomes.size());
        EXPECT_TRUE(futures.empty());
    }
}

TEST(JoinBoolFutures, ATaskRunningElsewhereIsWaitedForInASecondPass) {
    null_factory_t factory;
    simple_thread_executor_t pool(factory, 2);
    gate_t gate;
    std::atomic<bool> started{false};
    std::vector<executor_future_t<bool>> futures;
    futures.push_back(executor_interface_t::make_task_and_future(pool, [&] {
        started = true;
        gate.wait();
        return true;
    }));
    // The first task must be held by a worker before the join starts. Still queued, it could be
    // run by the joining thread, which would then block at the gate.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    futures.push_back(executor_interface_t::make_task_and_future(pool, [] { return true; }));
    std::size_t reports = 0;
    // The gate needs a thread of its own, as this one is busy in the join. The delay gives the
    // first pass time to meet the unfinished task.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
    });
    EXPECT_TRUE(join_bool_futures(futures, pool, [&] { ++reports; }));
    // A std::thread destroyed while still joinable would end the process.
    opener.join();
    // The first pass reports the finished task only; the second pass both;
    // the third both again.
    EXPECT_EQ(reports, 5U);
}

}  // namespace
}  // namespace corlith
