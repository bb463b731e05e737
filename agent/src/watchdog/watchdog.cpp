#include "agent/src/watchdog/watchdog.h"

#include <chrono>

namespace lumetra::agent {

unsigned __int128 clock_millis(const struct timespec& ts) {
  if (ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000u + static_cast<unsigned __int128>(ts.tv_nsec / 1000000);
}

unsigned __int128 monotonic_now_millis() {
  struct timespec ts {};
  // Steady: a step of the wall clock neither ends a live agent's watch nor
  // lengthens it.
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return clock_millis(ts);
}

bool ack_deadline_passed(unsigned __int128 now_millis, unsigned __int128 last_millis) {
  // An ACK recorded after `now` was read (on another thread) is no delay.
  if (now_millis < last_millis) return false;
  return now_millis - last_millis >= kAckDeadlineMillis;
}

std::unique_ptr<Watchdog> Watchdog::create(jvmti::JavaVm vm, std::shared_ptr<jvmti::SharedJvmtiEnv> env) {
  std::unique_ptr<Watchdog> w(new Watchdog);
  w->env_ = std::move(env);
  w->last_ack_ = std::make_shared<LockedAckTime>();
  w->last_ack_->millis = monotonic_now_millis();
  w->state_ = std::make_shared<LockedState>();
  w->state_->state = WatchdogState::Running;
  w->thread_ = std::thread(watchdog_loop, vm, w->env_, w->last_ack_, w->state_);
  return w;
}

Watchdog::~Watchdog() {
  // The process watchdog lives until the process ends; a watchdog destroyed
  // earlier (only in tests) leaves its thread running on shared state.
  if (thread_.joinable()) thread_.detach();
}

void Watchdog::record_ack() {
  std::lock_guard lock(last_ack_->mutex);
  last_ack_->millis = monotonic_now_millis();
}

bool Watchdog::is_running() const { return state() == WatchdogState::Running; }

void Watchdog::resume() {
  record_ack();
  std::lock_guard lock(state_->mutex);
  state_->state = WatchdogState::Running;
}

std::optional<jvmti::JvmtiError> Watchdog::shutdown(const std::unique_lock<std::mutex>&) {
  {
    std::lock_guard lock(state_->mutex);
    state_->state = WatchdogState::Waiting;
  }
  return disable_agent_events(env_->env);
}

WatchdogState Watchdog::state() const {
  std::lock_guard lock(state_->mutex);
  return state_->state;
}

unsigned __int128 Watchdog::last_ack_millis() const {
  std::lock_guard lock(last_ack_->mutex);
  return last_ack_->millis;
}

std::optional<jvmti::JvmtiError> disable_agent_events(const jvmti::JvmtiEnv& env) {
  env.disable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  env.disable_event(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  return env.clear_event_callbacks();
}

bool watchdog_check(jvmti::JavaVm vm, jvmti::SharedJvmtiEnv& env, LockedAckTime& last_ack, LockedState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.state != WatchdogState::Running) return true;
  }
  unsigned __int128 last;
  {
    std::lock_guard lock(last_ack.mutex);
    last = last_ack.millis;
  }
  // The time is read after the last ACK: read before, an ACK recorded in
  // between would lie after it and pass for a step of the clock back, which
  // expires the deadline although the ACKs keep coming.
  const unsigned __int128 now = monotonic_now_millis();
  if (!ack_deadline_passed(now, last)) return true;

  if (vm.attach_current_thread_as_daemon()) {
    jvmti::write_agent_error_line("[WATCHDOG] Could not attach watchdog thread to JVM");
    return false;
  }
  {
    std::lock_guard lock(env.mutex);
    if (disable_agent_events(env.env)) jvmti::write_agent_error_line("[WATCHDOG] Could not disable JVMTI callbacks");
  }
  jvmti::clear_event_handler();
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    state.state = WatchdogState::Waiting;
  } else {
    jvmti::write_agent_error_line(
        "[WATCHDOG] Could not set watchdog state to WAITING: try_lock failed because the operation would block");
  }
  return true;
}

void watchdog_loop(jvmti::JavaVm vm, std::shared_ptr<jvmti::SharedJvmtiEnv> env,
                   std::shared_ptr<LockedAckTime> last_ack, std::shared_ptr<LockedState> state) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
      if (!watchdog_check(vm, *env, *last_ack, *state)) return;
    } catch (...) {
      jvmti::write_agent_error_line("[WATCHDOG] Unexpected failure; retrying at the next check");
    }
  }
}

ProcessWatchdog& process_watchdog() {
  static ProcessWatchdog* p = new ProcessWatchdog;
  return *p;
}

}  // namespace lumetra::agent
