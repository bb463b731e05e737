#pragma once
// Keeps an attached agent from outliving the injector that drives it: when no
// "ACK" arrived for 1501 ms or more, event delivery is turned off and the
// event handler (with its jitdump file) removed.

#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "jni/src/jvmti/mod.h"

namespace lumetra::agent {

enum class WatchdogState : int { Waiting = 1, Running = 2 };

inline constexpr unsigned __int128 kAckDeadlineMillis = 1501;

// Whole milliseconds of a clock reading; a negative reading counts as zero.
unsigned __int128 clock_millis(const struct timespec& ts);
// Current CLOCK_MONOTONIC as milliseconds.
unsigned __int128 monotonic_now_millis();
// Whether `kAckDeadlineMillis` have passed since the last ACK; a last ACK
// after `now` (recorded meanwhile) has not.
bool ack_deadline_passed(unsigned __int128 now_millis, unsigned __int128 last_millis);

struct LockedAckTime {
  std::mutex mutex;
  unsigned __int128 millis = 0;
};

struct LockedState {
  std::mutex mutex;
  WatchdogState state = WatchdogState::Running;
};

class Watchdog {
 public:
  // Sets last_ack to now and the state to Running, then starts the thread
  // running watchdog_loop.
  static std::unique_ptr<Watchdog> create(jvmti::JavaVm vm, std::shared_ptr<jvmti::SharedJvmtiEnv> env);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void record_ack();
  bool is_running() const;
  void resume();
  // State Waiting, CompiledMethodLoad and DynamicCodeGenerated off, callback
  // table cleared; returns the result of clearing. The caller already holds
  // the shared environment's lock (`env_lock`), taken before the process
  // watchdog's lock as attach-time set-up does.
  std::optional<jvmti::JvmtiError> shutdown(const std::unique_lock<std::mutex>& env_lock);
  WatchdogState state() const;
  unsigned __int128 last_ack_millis() const;

 private:
  Watchdog() = default;

  std::shared_ptr<jvmti::SharedJvmtiEnv> env_;
  std::shared_ptr<LockedAckTime> last_ack_;
  std::shared_ptr<LockedState> state_;
  std::thread thread_;  // kept, never joined
};

// The thread's body; runs until attaching to the JVM fails.
void watchdog_loop(jvmti::JavaVm vm, std::shared_ptr<jvmti::SharedJvmtiEnv> env,
                   std::shared_ptr<LockedAckTime> last_ack, std::shared_ptr<LockedState> state);

// One pass of the loop after its sleep; false when the thread must end.
bool watchdog_check(jvmti::JavaVm vm, jvmti::SharedJvmtiEnv& env, LockedAckTime& last_ack, LockedState& state);

// Turns events off and clears the callback table on the locked environment;
// returns the result of clearing.
std::optional<jvmti::JvmtiError> disable_agent_events(const jvmti::JvmtiEnv& env);

// The one watchdog of the process, behind its own lock. Never destroyed.
struct ProcessWatchdog {
  std::mutex mutex;
  std::unique_ptr<Watchdog> watchdog;
};
ProcessWatchdog& process_watchdog();

}  // namespace lumetra::agent
