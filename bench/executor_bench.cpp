// Cost of the analyser's task executor for many tiny tasks: submit N empty
// tasks to a 16-thread pool (and, for comparison, a 4-thread one) and get
// every result, beside the same pattern
// through std::async (one thread per task, so it runs with a smaller N).
// Compare the per-task times (1 / items_per_second) as a ratio:
// `build/bench/bench/bench_executor`.
#include <benchmark/benchmark.h>

#include <future>
#include <string_view>
#include <vector>

#include "core/executors/simple_thread_executor.h"

namespace {
using namespace corlith;

class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

// Waiting by helping: the getting thread runs tasks that no worker has
// started yet, as the analyser's own waits do.
void BM_ExecutorSubmitGetHelping(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    null_factory_t factory;
    simple_thread_executor_t pool(factory, static_cast<std::uint64_t>(state.range(1)));
    std::vector<executor_future_t<int>> futures;
    futures.reserve(count);
    for (auto _ : state) {
        futures.clear();
        for (std::size_t i = 0; i < count; ++i) {
            futures.push_back(executor_interface_t::make_task_and_future(pool, [] { return 1; }));
        }
        int sum = 0;
        for (auto& future : futures) {
            sum += future->get_helping(pool);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
// Arguments: task count, pool size.
BENCHMARK(BM_ExecutorSubmitGetHelping)
    ->Args({10000, 16})
    ->Args({1000000, 16})
    ->Args({1000000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Waiting without helping: every task runs on a worker.
void BM_ExecutorSubmitGetBlocking(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    null_factory_t factory;
    simple_thread_executor_t pool(factory, static_cast<std::uint64_t>(state.range(1)));
    std::vector<executor_future_t<int>> futures;
    futures.reserve(count);
    for (auto _ : state) {
        futures.clear();
        for (std::size_t i = 0; i < count; ++i) {
            futures.push_back(executor_interface_t::make_task_and_future(pool, [] { return 1; }));
        }
        int sum = 0;
        for (auto& future : futures) {
            sum += future->get_blocking();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ExecutorSubmitGetBlocking)
    ->Args({10000, 16})
    ->Args({1000000, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StdAsyncSubmitGet(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::future<int>> futures;
    futures.reserve(count);
    for (auto _ : state) {
        futures.clear();
        for (std::size_t i = 0; i < count; ++i) {
            futures.push_back(std::async(std::launch::async, [] { return 1; }));
        }
        int sum = 0;
        for (auto& future : futures) {
            sum += future.get();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_StdAsyncSubmitGet)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
