#include "layers/common/layer_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <string>
#include <vector>

namespace tarnix {
namespace {

struct gate {
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    std::atomic<int> runs{0};
    std::string thread_name;
};

void blocking_job(void* argument) {
    auto* g = static_cast<gate*>(argument);
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    g->thread_name = name;
    g->entered.release();
    g->release.acquire();
    g->runs.fetch_add(1);
}

void counting_job(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

TEST(LayerWorker, WaitIdleReturnsAtOnceWhenIdle) {
    layer_worker worker(1, true, "TARNIX screenshot");
    EXPECT_TRUE(worker.is_idle());
    worker.wait_idle();  // must not block
    EXPECT_TRUE(worker.is_idle());
}

TEST(LayerWorker, WaitIdleWaitsForTheRunningJob) {
    layer_worker worker(1, true, "TARNIX screenshot");
    gate g;
    worker.submit(blocking_job, &g);
    g.entered.acquire();
    EXPECT_FALSE(worker.is_idle());
    auto waiting = std::async(std::launch::async, [&] {
        worker.wait_idle();
        return g.runs.load();
    });
    // wait_idle can't return before the job was released.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    g.release.release();
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_TRUE(worker.is_idle());
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(g.thread_name, "TARNIX screensh");
}

TEST(LayerWorker, JobsRunInOrder) {
    layer_worker worker(1, false, "ordered");
    std::vector<int> order;
    std::mutex mutex;
    struct item {
        std::vector<int>* order;
        std::mutex* mutex;
        int value;
    };
    std::vector<item> items;
    for (int i = 0; i < 20; ++i) {
        items.push_back({&order, &mutex, i});
    }
    for (item& it : items) {
        worker.submit(
            [](void* argument) {
                auto* it = static_cast<item*>(argument);
                std::lock_guard lock(*it->mutex);
                it->order->push_back(it->value);
            },
            &it);
    }
    worker.wait_idle();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(order, expected);
}

TEST(LayerWorker, DestructorWithTwoQueuedJobsAndNoneRunningRunsNeither) {
    std::atomic<int> runs{0};
    layer_worker* worker = nullptr;
    {
        // Zero threads: nothing can take a job, so two stay queued.
        worker = new layer_worker(0, true, "idle");
        worker->submit(counting_job, &runs);
        worker->submit(counting_job, &runs);
        EXPECT_FALSE(worker->is_idle());
        delete worker;
    }
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace tarnix
