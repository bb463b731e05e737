#pragma once
// Work over many runs split across a few threads, for listings of large
// run stores whose per-run work is mostly waiting on system calls.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace lumetra::run {

// Calls fn(begin, end) for contiguous ranges that together cover [0, n),
// each on its own thread (the caller's among them), and returns when every
// call has. A range holds at least `min_range` items, so small counts stay
// on the caller's thread; there are at most kMaxRangeThreads ranges. An
// exception from any call is rethrown here once all have returned.
inline constexpr size_t kMaxRangeThreads = 8;

template <typename F>
void ForEachRange(size_t n, size_t min_range, F&& fn) {
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t ranges = std::min({kMaxRangeThreads, hardware, std::max<size_t>(1, n / std::max<size_t>(1, min_range))});
  if (ranges <= 1) {
    fn(size_t{0}, n);
    return;
  }
  const size_t per = (n + ranges - 1) / ranges;
  std::vector<std::exception_ptr> failures(ranges);
  std::vector<std::thread> threads;
  threads.reserve(ranges - 1);
  for (size_t r = 1; r < ranges; ++r) {
    const size_t begin = std::min(n, r * per), end = std::min(n, begin + per);
    auto run = [&fn, &failures, r, begin, end] {
      try {
        fn(begin, end);
      } catch (...) {
        failures[r] = std::current_exception();
      }
    };
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      run();  // no thread to be had: this one does the range
    }
  }
  try {
    fn(size_t{0}, std::min(n, per));
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

}  // namespace lumetra::run
