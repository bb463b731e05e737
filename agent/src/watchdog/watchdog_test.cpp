#include "agent/src/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "jni/src/jvmti/fake_jvmti.h"
#include "jni/src/jvmti/method.h"

namespace lumetra::agent {
namespace {

using jvmti::testing::FakeJavaVm;
using jvmti::testing::FakeJvmti;
using namespace std::chrono_literals;

TEST(WatchdogClock, MillisecondsAndDeadline) {
  EXPECT_EQ(clock_millis({1, 999999999}), 1999u);
  EXPECT_EQ(clock_millis({-5, 0}), 0u);
  const unsigned __int128 base = 1'700'000'000'000ull;
  struct Case {
    unsigned __int128 now, last;
    bool expired;
  };
  const Case cases[] = {
      {base + 500, base, false},
      {base + 1500, base, false},
      {base + 1501, base, true},
      {base, base + 10, false},  // an ACK recorded after `now` was read
  };
  for (const auto& c : cases) EXPECT_EQ(ack_deadline_passed(c.now, c.last), c.expired);
  // The watch runs on the monotonic clock, which a step of the wall clock
  // does not move.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  const unsigned __int128 now = monotonic_now_millis();
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(now, clock_millis(before));
  EXPECT_LE(now, clock_millis(after));
}

// Handler that tells the test when it is destroyed, optionally running an
// action at that moment.
class ProbeHandler : public jvmti::JvmtiEventHandler {
 public:
  explicit ProbeHandler(std::atomic<int>* destroyed, std::function<void()> on_destroy = {})
      : destroyed_(destroyed), on_destroy_(std::move(on_destroy)) {}
  ~ProbeHandler() override {
    if (on_destroy_) on_destroy_();
    ++*destroyed_;
  }
  void method_entry(jvmti::JvmtiEnv, const jvmti::Method&) override {}
  void compiled_method_load(jvmti::JvmtiEnv, const jvmti::Method&, std::span<const std::uint8_t>,
                            std::span<const jvmtiAddrLocationMap>, const void*) override {}
  void dynamic_code_generated(jvmti::JvmtiEnv, std::string_view, std::uint64_t, std::int64_t) override {}
  void agent_unload() override {}

 private:
  std::atomic<int>* destroyed_;
  std::function<void()> on_destroy_;
};

class WatchdogCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.env.enable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
    env_.env.set_event_callbacks();
    jvmti::install_event_handler(std::make_unique<ProbeHandler>(&destroyed_));
  }
  void TearDown() override { jvmti::clear_event_handler(); }

  FakeJvmti fake_;
  FakeJavaVm vm_{&fake_};
  jvmti::SharedJvmtiEnv env_{jvmti::JvmtiEnv(fake_.env())};
  LockedAckTime ack_;
  LockedState state_;
  std::atomic<int> destroyed_{0};
};

TEST_F(WatchdogCheck, RecentAckChangesNothing) {
  ack_.millis = monotonic_now_millis();
  EXPECT_TRUE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));
  EXPECT_EQ(vm_.attach_calls, 0);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(state_.state, WatchdogState::Running);
}

TEST_F(WatchdogCheck, ExpiredDeadlineTurnsEverythingOff) {
  ack_.millis = monotonic_now_millis() - 1600;
  EXPECT_TRUE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));
  EXPECT_EQ(vm_.attach_calls, 1);
  EXPECT_EQ(fake_.event_modes[JVMTI_EVENT_COMPILED_METHOD_LOAD], JVMTI_DISABLE);
  EXPECT_EQ(fake_.event_modes[JVMTI_EVENT_DYNAMIC_CODE_GENERATED], JVMTI_DISABLE);
  EXPECT_FALSE(fake_.callbacks.has_value());
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(state_.state, WatchdogState::Waiting);
  // Waiting: later checks only sleep.
  EXPECT_TRUE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));
  EXPECT_EQ(vm_.attach_calls, 1);
}

// An ACK recorded while the check waits for the ACK time's lock is a recent
// ACK, not a step of the clock back: the deadline has not passed.
TEST_F(WatchdogCheck, AnAckRecordedDuringTheCheckKeepsItRunning) {
  ack_.millis = monotonic_now_millis();
  std::unique_lock ack_lock(ack_.mutex);
  bool kept = false;
  std::thread check([&] { kept = watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_); });
  // The check starts and waits for the lock; the ACK then comes a few
  // milliseconds later than anything the check could have read before.
  std::this_thread::sleep_for(50ms);
  ack_.millis = monotonic_now_millis();
  ack_lock.unlock();
  check.join();
  EXPECT_TRUE(kept);
  EXPECT_EQ(vm_.attach_calls, 0);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(state_.state, WatchdogState::Running);
}

TEST_F(WatchdogCheck, FailuresAreReported) {
  ack_.millis = monotonic_now_millis() - 1600;
  fake_.clear_callbacks_result = JVMTI_ERROR_WRONG_PHASE;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[JVM Agent][ERROR] [WATCHDOG] Could not disable JVMTI callbacks\n");
  EXPECT_EQ(destroyed_, 1);  // the handler still goes

  state_.state = WatchdogState::Running;
  vm_.attach_result = JNI_ERR;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));  // the thread ends
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[JVM Agent][ERROR] [WATCHDOG] Could not attach watchdog thread to JVM\n");
}

TEST_F(WatchdogCheck, BusyStateLockIsRetriedLater) {
  jvmti::clear_event_handler();
  // While the handler is being destroyed another thread takes the state lock
  // and keeps it until the check has tried it.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder;
  jvmti::install_event_handler(std::make_unique<ProbeHandler>(&destroyed_, [&] {
    holder = std::thread([&] {
      std::lock_guard state_lock(state_.mutex);
      std::unique_lock lk(m);
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return held; });
  }));
  ack_.millis = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(watchdog_check(jvmti::JavaVm(vm_.vm()), env_, ack_, state_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(err,
            "[JVM Agent][ERROR] [WATCHDOG] Could not set watchdog state to WAITING: try_lock failed because the "
            "operation would block\n");
  EXPECT_EQ(state_.state, WatchdogState::Running);
}

// The real thread: no ACK after creation expires the deadline no earlier
// than 1501 ms; ACKs keep it running; a SHUTDOWN-style stop and resume.
TEST(WatchdogThread, ExpiresWithoutAcksAndNotWhileAcked) {
  // The thread outlives the test; what it uses is never freed.
  static auto* fake = new FakeJvmti;
  static auto* vm = new FakeJavaVm(fake);
  auto env = std::make_shared<jvmti::SharedJvmtiEnv>(jvmti::JvmtiEnv(fake->env()));
  std::atomic<int> destroyed{0};

  jvmti::install_event_handler(std::make_unique<ProbeHandler>(&destroyed));
  const auto created = std::chrono::steady_clock::now();
  auto dog = Watchdog::create(jvmti::JavaVm(vm->vm()), env);
  EXPECT_TRUE(dog->is_running());
  // Acknowledge for a while: still running. The deadline is in wall-clock
  // time: a loaded machine that stalls this thread, or a step of the wall
  // clock, can put more than the deadline between two ACKs, and then the
  // watchdog is right to expire.
  unsigned __int128 longest_gap = 0;
  const auto note_gap = [&] {
    const unsigned __int128 now = monotonic_now_millis();
    const unsigned __int128 previous = dog->last_ack_millis();
    longest_gap = std::max(longest_gap, now >= previous ? now - previous : kAckDeadlineMillis);
  };
  while (std::chrono::steady_clock::now() - created < 2500ms) {
    note_gap();
    dog->record_ack();
    std::this_thread::sleep_for(100ms);
  }
  note_gap();
  if (!dog->is_running() && longest_gap >= kAckDeadlineMillis) {
    GTEST_SKIP() << "this thread went " << static_cast<std::uint64_t>(longest_gap)
                 << " ms of wall-clock time without an ACK (a stalled machine or a step of the clock)";
  }
  EXPECT_TRUE(dog->is_running());
  EXPECT_EQ(destroyed, 0);

  const auto last_ack = std::chrono::steady_clock::now();
  dog->record_ack();
  while (dog->is_running() && std::chrono::steady_clock::now() - last_ack < 30s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(dog->is_running());
  EXPECT_GE(std::chrono::steady_clock::now() - last_ack, 1500ms);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(dog->state(), WatchdogState::Waiting);

  // An ACK after expiry does not bring it back; resume does.
  dog->record_ack();
  EXPECT_FALSE(dog->is_running());
  const auto before = dog->last_ack_millis();
  dog->resume();
  EXPECT_TRUE(dog->is_running());
  EXPECT_GE(dog->last_ack_millis(), before);
}

TEST(WatchdogShutdown, StopsEventsAndReportsClearingResult) {
  static auto* fake = new FakeJvmti;
  static auto* vm = new FakeJavaVm(fake);
  auto env = std::make_shared<jvmti::SharedJvmtiEnv>(jvmti::JvmtiEnv(fake->env()));
  auto dog = Watchdog::create(jvmti::JavaVm(vm->vm()), env);
  {
    std::unique_lock lock(env->mutex);
    EXPECT_EQ(dog->shutdown(lock), std::nullopt);
  }
  EXPECT_EQ(dog->state(), WatchdogState::Waiting);
  fake->clear_callbacks_result = JVMTI_ERROR_INTERNAL;
  std::unique_lock lock(env->mutex);
  EXPECT_EQ(dog->shutdown(lock), jvmti::JvmtiError::Internal);
}

}  // namespace
}  // namespace lumetra::agent
