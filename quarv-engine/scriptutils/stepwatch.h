#pragma once

// The engine's watchdog can end script code only where the engine looks for
// it: at loop edges and calls of script functions. A builtin that works for
// long in the engine's own code (listing the index names of a large typed
// array or string, say) reaches no such point, so neither its time limit nor
// the engine's stop ends it, and the thread stays in the engine for good.
//
// The step watch is a thread of its own that sees each outermost step of
// script code from outside: the CPU clock of the step's thread, and when the
// watchdog last looked. A step is unstoppable once
//   - it has a time limit, and its thread used that limit and
//     kUnstoppableCpuGrace more CPU time since the watchdog's last look; or
//   - the engine's stop (or a stop of its interpreter) was asked for, and the
//     step has not ended kUnstoppableStopGrace later.
// Nothing can end such a thread but the end of its process, so the handler
// is told (once, on the watch's thread) and, by default, ends the process.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumetra::scriptutils {

inline constexpr std::chrono::seconds kUnstoppableCpuGrace{10};
inline constexpr std::chrono::seconds kUnstoppableStopGrace{3};
// The status the default handler ends the process with.
inline constexpr int kUnstoppableExitStatus = 70;

struct UnstoppableStep {
  // Found by its CPU time in one engine call, or by a stop it did not end
  // at (which a host function that waits too long can also cause).
  enum class Found { kInOneCall, kAtAStop } found = Found::kInOneCall;
  // The interpreter's own file: the first script it evaluated that is not
  // one of the engine's ("<recipe>").
  std::string script;
  // "ran 20 s of CPU time in one engine call that nothing can interrupt, past
  // its time limit of 10 s", or "did not end within 3 s of the engine's stop".
  std::string reason;
};

// Called for the first step found unstoppable, on the watch's thread. The
// default handler writes "script code cannot be stopped: <script> <reason>;
// the process ends" on standard error and ends the process with
// kUnstoppableExitStatus. A handler that returns leaves the step as it is.
using UnstoppableHandler = std::function<void(const UnstoppableStep&)>;
void SetUnstoppableHandler(UnstoppableHandler handler);

// For tests: the graces above, in force until set again.
void SetUnstoppableGraces(std::chrono::nanoseconds cpu, std::chrono::nanoseconds stop);

// One interpreter's outermost step, as the watch sees it. Only the thread of
// the step calls Begin, Looked and End.
class StepWatch {
 public:
  StepWatch() = default;
  ~StepWatch() { End(); }
  StepWatch(const StepWatch&) = delete;
  StepWatch& operator=(const StepWatch&) = delete;

  // The calling thread begins a step at its CPU time `cpu_now`; `time_limit`
  // is none (zero) or the CPU time it may use between two looks at most.
  // The stop flags are read by the watch while the step is on.
  void Begin(std::chrono::nanoseconds cpu_now, std::chrono::nanoseconds time_limit, std::string_view script,
             const std::atomic<bool>* stop_all, const std::atomic<bool>* stop_requested);
  // The watchdog looked at the step, at the thread's CPU time `cpu_now`.
  void Looked(std::chrono::nanoseconds cpu_now) { last_look_.store(cpu_now.count(), std::memory_order_relaxed); }
  // The step's thread came back from one engine call and makes another:
  // whatever it does, it is in no single call any more. Counted only; the
  // watch takes the thread's clock when it sees the count move.
  void Returned() { returns_.fetch_add(1, std::memory_order_relaxed); }
  // The step's thread enters (or leaves) a host function: its own work
  // there is no engine call's.
  void InHost(bool entering) {
    in_host_.fetch_add(entering ? 1 : -1, std::memory_order_relaxed);
    Returned();
  }
  void End();

 private:
  friend struct StepWatchState;
  bool on_ = false;
  clockid_t clock_{};
  std::atomic<int64_t> last_look_{0};
  std::atomic<uint64_t> returns_{0};
  std::atomic<int> in_host_{0};
  int64_t time_limit_ = 0;
  std::string script_;
  const std::atomic<bool>* stop_all_ = nullptr;
  const std::atomic<bool>* stop_requested_ = nullptr;
  // Kept by the watch's thread: the count of returns it saw last, and the
  // thread's CPU time when it saw it move.
  uint64_t returns_seen_ = 0;
  int64_t returned_at_ = 0;
  std::chrono::steady_clock::time_point stop_seen_{};
  bool reported_ = false;
};

}  // namespace lumetra::scriptutils
