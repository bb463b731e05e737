#pragma once
// The event loop of a script runtime: one interpreter and one task that runs
// posted jobs in the order they were posted, the script timers, and a
// `console` that writes through a sink. Only the loop task touches the
// interpreter while the loop runs; other tasks post jobs. The worker pool
// runs blocking engine work for every loop of the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::scriptutils {

// Threads that run blocking engine work for scripts, shared by the whole
// process. Threads are reused, more are started on demand up to
// kMaxThreads, idle ones end after a while; work beyond the cap waits in
// order. A work must never wait for another work of the pool.
class WorkerPool {
 public:
  static constexpr size_t kMaxThreads = 256;
  static constexpr std::chrono::seconds kIdleTimeout{5};

  static WorkerPool& Shared();

  void Submit(std::function<void()> work);
  // Threads alive now, and the most that were ever alive at once.
  size_t Threads() const;
  size_t PeakThreads() const;

 private:
  void Worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
};

// Receives what scripts write with console.log, info, warn, error and debug:
// the method's name and the arguments' texts joined by blanks.
using ConsoleSink = std::function<void(std::string_view method, std::string_view text)>;

class EventLoop {
 public:
  using Job = std::function<void(Interpreter&)>;

  // A stopped loop with a new interpreter that has the timer functions and a
  // `console` writing to `sink`.
  explicit EventLoop(ConsoleSink sink);
  // Stops the loop; queued jobs and pending timers are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Interpreter& Vm() { return *vm_; }

  // Queues a job; accepted at any time, also while stopped, until the loop
  // is terminated (then false).
  bool Post(Job job);
  // Starts the loop task; it runs until Stop, also with nothing to do.
  void Start();
  // Lets the current job finish and waits until the loop task has left.
  // Queued jobs stay queued. Not to be called on the loop task.
  void Stop();
  // Stops and refuses every later job.
  void Terminate();
  bool OnLoopTask() const;
  bool Running() const;

  // Limits of every script call the loop makes itself (timers) and that
  // jobs make through Limits().
  void SetLimits(CallLimits limits);
  const CallLimits& Limits() const { return limits_; }

  // Receives what the loop itself reports (a timer callback that threw).
  void SetConsoleSink(ConsoleSink sink);
  void Report(std::string_view method, std::string_view text);

 private:
  struct Timer {
    uint64_t Id = 0;
    std::chrono::steady_clock::time_point Due;
    std::chrono::milliseconds Interval{0};
    bool Repeat = false;
    ScriptValue Fn;
    std::vector<ScriptValue> Args;
  };

  void Run();
  void InstallGlobals();
  uint64_t AddTimer(ScriptValue fn, std::vector<ScriptValue> args, std::chrono::milliseconds delay, bool repeat);
  void ClearTimer(uint64_t id);

  std::unique_ptr<Interpreter> vm_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  // Ordered by due time, then by creation.
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> due_;
  std::map<uint64_t, Timer> timers_;
  uint64_t next_timer_ = 1;
  bool stop_ = false;
  bool terminated_ = false;
  std::thread thread_;
  std::thread::id loop_id_;
  CallLimits limits_;
  std::mutex sink_mu_;
  ConsoleSink sink_;
};

}  // namespace lumetra::scriptutils
