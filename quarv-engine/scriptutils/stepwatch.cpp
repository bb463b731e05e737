/*
 * Keeps one process-wide list of running script steps and a detached thread that looks at them
 * every 200 ms. Begin puts a step on the list, and starts the thread if none runs yet; End takes
 * it off. One mutex guards the list, the settings and the plain fields of listed steps, while the
 * step's thread reports looks, returns and host calls through atomics without taking it. A step
 * found over its limits goes to the handler with the mutex released.
 */
#include "quarv-engine/scriptutils/stepwatch.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lumetra::scriptutils {

namespace {

// A raw write and _exit avoid the locks of stdio and run no exit handlers or static destructors,
// any of which could wait on the stuck thread.
void EndTheProcess(const UnstoppableStep& step) {
  const std::string text =
      "script code cannot be stopped: " + step.script + " " + step.reason + "; the process ends\n";
  // Nothing else of the process may run any more: another thread holds the
  // engine and whatever locks it took.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(kUnstoppableExitStatus);
}

// Whole seconds, or tenths below ten.
std::string Seconds(std::chrono::nanoseconds t) {
  // Cuts off, never rounds up: 9950 ms is 99 tenths and gives "9.9 s", 10000 ms is 100 tenths and
  // gives "10 s".
  const int64_t tenths = std::chrono::duration_cast<std::chrono::milliseconds>(t).count() / 100;
  if (tenths >= 100) return std::to_string(tenths / 10) + " s";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

// Never destroyed: the watch's thread may still wait on it while the
// process exits.
struct StepWatchState {
  std::mutex mu;
  std::condition_variable cv;
  // Not owned. A pointer stays valid while listed because the destructor of StepWatch calls End,
  // which removes it under mu.
  std::vector<StepWatch*> steps;
  UnstoppableHandler handler = EndTheProcess;
  std::chrono::nanoseconds cpu_grace = kUnstoppableCpuGrace;
  std::chrono::nanoseconds stop_grace = kUnstoppableStopGrace;
  bool started = false;

  static StepWatchState& Get() {
    static auto* state = new StepWatchState;
    return *state;
  }

  // How often the watch looks while steps are on.
  static constexpr std::chrono::milliseconds kPeriod{200};

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (steps.empty()) {
        cv.wait(lock, [&] { return !steps.empty(); });
      } else {
        // Waits without a predicate, since an early wake only costs one more look.
        cv.wait_for(lock, kPeriod);
      }
      const auto now = std::chrono::steady_clock::now();
      for (StepWatch* s : steps) {
        if (s->reported_) continue;
        std::string reason;
        UnstoppableStep::Found found = UnstoppableStep::Found::kInOneCall;
        struct timespec ts {};
        // With no time limit, or when the clock cannot be read, the CPU check is skipped and the
        // stop check below still runs.
        if (s->time_limit_ > 0 && ::clock_gettime(s->clock_, &ts) == 0) {
          const std::chrono::nanoseconds cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
          // A moved count, or a thread inside a host function, restarts the measure at the present
          // CPU time. The true return may lie up to one look earlier, so the error delays a report
          // and never hastens it.
          if (const uint64_t returns = s->returns_.load(std::memory_order_relaxed);
              returns != s->returns_seen_ || s->in_host_.load(std::memory_order_relaxed) > 0) {
            s->returns_seen_ = returns;
            s->returned_at_ = cpu.count();
          }
          // Counts from the later of the two marks. With a limit of 10 s, a last look at 4 s, a
          // return seen at 6 s and the clock at 27 s, this is 21 s, which is past 10 s plus the
          // default grace of 10 s.
          const std::chrono::nanoseconds since_look =
              cpu - std::chrono::nanoseconds(std::max(s->last_look_.load(std::memory_order_relaxed), s->returned_at_));
          const std::chrono::nanoseconds limit(s->time_limit_);
          if (since_look > limit + cpu_grace) {
            reason = "ran " + Seconds(since_look) +
                     " of CPU time in one engine call that nothing can interrupt, past its time limit of " +
                     Seconds(limit);
          }
        }
        const bool stop = (s->stop_all_ != nullptr && s->stop_all_->load()) ||
                          (s->stop_requested_ != nullptr && s->stop_requested_->load());
        if (reason.empty() && stop) {
          // The grace runs from when the watch first sees the stop, in elapsed time and not CPU
          // time, so a step that merely sleeps is found too.
          if (s->stop_seen_ == std::chrono::steady_clock::time_point{}) {
            s->stop_seen_ = now;
          } else if (now - s->stop_seen_ > stop_grace) {
            reason = "did not end within " + Seconds(stop_grace) + " of the engine's stop";
            found = UnstoppableStep::Found::kAtAStop;
          }
        }
        if (reason.empty()) continue;
        s->reported_ = true;
        // Once the mutex is released, End may return and the StepWatch may be destroyed, so the
        // handler gets copies and s is not touched again.
        UnstoppableStep step{found, s->script_.empty() ? std::string("(no script)") : s->script_, std::move(reason)};
        UnstoppableHandler h = handler;
        // The step may end while the handler runs; it is not looked at again.
        lock.unlock();
        h(step);
        lock.lock();
        break;  // the list may have changed
      }
    }
  }
};

void SetUnstoppableHandler(UnstoppableHandler handler) {
  auto& state = StepWatchState::Get();
  std::lock_guard lock(state.mu);
  // An empty handler restores the default; calling an empty std::function would throw on the
  // watch's thread.
  state.handler = handler ? std::move(handler) : UnstoppableHandler(EndTheProcess);
}

void SetUnstoppableGraces(std::chrono::nanoseconds cpu, std::chrono::nanoseconds stop) {
  auto& state = StepWatchState::Get();
  std::lock_guard lock(state.mu);
  state.cpu_grace = cpu;
  state.stop_grace = stop;
}

void StepWatch::Begin(std::chrono::nanoseconds cpu_now, std::chrono::nanoseconds time_limit, std::string_view script,
                      const std::atomic<bool>* stop_all, const std::atomic<bool>* stop_requested) {
  auto& state = StepWatchState::Get();
  // pthread_self makes this the caller's clock, so Begin must run on the step's own thread.
  clockid_t clock{};
  // Without the thread's clock only the stop is watched.
  const bool have_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;
  std::lock_guard lock(state.mu);
  // A Begin inside a running step changes nothing; the outer step keeps its limit and marks.
  if (on_) return;
  clock_ = clock;
  last_look_.store(cpu_now.count(), std::memory_order_relaxed);
  time_limit_ = have_clock ? std::max<int64_t>(time_limit.count(), 0) : 0;
  script_.assign(script);
  stop_all_ = stop_all;
  stop_requested_ = stop_requested;
  // The count runs on from step to step, so its present value is the baseline; starting from zero
  // would take old returns for a new one.
  returns_seen_ = returns_.load(std::memory_order_relaxed);
  returned_at_ = 0;
  stop_seen_ = {};
  reported_ = false;
  on_ = true;
  // The watch waits without end only while no step is on.
  const bool first = state.steps.empty();
  state.steps.push_back(this);
  if (!state.started) {
    // A thread that cannot start now is asked for again at the next step.
    try {
      // The new thread blocks on mu until this call releases it, by which time the step is listed.
      std::thread([&state] { state.Run(); }).detach();
      state.started = true;
    } catch (const std::system_error&) {
    }
  }
  if (first) state.cv.notify_all();
}

// May be called again without effect, as the destructor does after an explicit End. When it
// returns, the watch holds no pointer to this object.
void StepWatch::End() {
  auto& state = StepWatchState::Get();
  std::lock_guard lock(state.mu);
  if (!on_) return;
  on_ = false;
  std::erase(state.steps, this);
}

}  // namespace lumetra::scriptutils
