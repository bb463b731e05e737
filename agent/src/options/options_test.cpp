/*
 * Checks option parsing and attach text classification against tables of worked results, then runs
 * the control messages against the process-wide watchdog and event handler. The last test uses a
 * fake JVM and moves through its states in a fixed order, from no watchdog to a running one to one
 * that is shut down. Its stages share global state, so each depends on those before it.
 */
#include "agent/src/options/options.h"

#include <gtest/gtest.h>

#include "agent/src/watchdog/watchdog.h"
#include "jni/src/jvmti/fake_jvmti.h"
#include "jni/src/jvmti/method.h"

namespace lumetra::agent {
namespace {

using jvmti::testing::FakeJavaVm;
using jvmti::testing::FakeJvmti;

TEST(ParseOptions, WorkedResults) {
  // A comma in key position stores an item even when it is empty, so "a,,b" yields an empty key,
  // while the comma that ends "a=1," adds nothing.
  const std::pair<std::string, AgentOptions> cases[] = {
      {"filename=/data/jit-42.dump", {{"filename", "/data/jit-42.dump"}}},
      {"a=b=c,d", {{"a", "b=c"}, {"d", ""}}},
      {"a,b=1", {{"a", ""}, {"b", "1"}}},
      {"a,,b", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"a=1,", {{"a", "1"}}},
      {"a=,b", {{"a", ""}, {"b", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1,a=2", {{"a", "2"}}},
      // A final item ending in "=": the key with an empty value.
      {"filename=", {{"filename", ""}}},
      {"x,filename=", {{"x", ""}, {"filename", ""}}},
      // Blanks are ordinary bytes.
      {" a = 1", {{" a ", " 1"}}},
      {"ACK", {{"ACK", ""}}},
      {"", {}},
      // Bytes that are not UTF-8 become U+FFFD.
      {"k\xFF=v\xE2\x82", {{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_options(text.c_str()), want) << "[" << text << "]";
  EXPECT_TRUE(parse_options(nullptr).empty());
}

TEST(ClassifyAttachText, ControlMessagesOnlyAsTheWholeText) {
  struct Case {
    const char* text;
    AttachTextKind kind;
    std::string error;
  };
  // Matching is exact in case and length. 0xFF can never start a character, so it is invalid at
  // once, whereas E2 82 begins a three-byte character that the text cuts short. The literal is
  // split before "b" because the hex escape would otherwise take that letter in as a digit.
  const Case cases[] = {
      {nullptr, AttachTextKind::Absent, ""},
      {"SHUTDOWN", AttachTextKind::Shutdown, ""},
      {"ACK", AttachTextKind::Ack, ""},
      {"ack", AttachTextKind::OptionList, ""},
      {"ACK ", AttachTextKind::OptionList, ""},
      {"ACK\n", AttachTextKind::OptionList, ""},
      {"", AttachTextKind::OptionList, ""},
      {"filename=/tmp/x", AttachTextKind::OptionList, ""},
      {"a\xFF" "b", AttachTextKind::NotUtf8, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82", AttachTextKind::NotUtf8, "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto got = classify_attach_text(c.text);
    // A null pointer must not be streamed as a C string, hence the replacement text.
    EXPECT_EQ(got.kind, c.kind) << (c.text ? c.text : "(absent)");
    EXPECT_EQ(got.error, c.error);
  }
}

// Ignores the events and counts its own destruction, which shows when the handler is really
// released. The counter must outlive the handler.
class CountingHandler : public jvmti::JvmtiEventHandler {
 public:
  explicit CountingHandler(int* destroyed) : destroyed_(destroyed) {}
  ~CountingHandler() override { ++*destroyed_; }
  void method_entry(jvmti::JvmtiEnv, const jvmti::Method&) override {}
  void compiled_method_load(jvmti::JvmtiEnv, const jvmti::Method&, std::span<const std::uint8_t>,
                            std::span<const jvmtiAddrLocationMap>, const void*) override {}
  void dynamic_code_generated(jvmti::JvmtiEnv, std::string_view, std::uint64_t, std::int64_t) override {}
  void agent_unload() override {}

 private:
  int* destroyed_;
};

// Control messages against the process-wide state: before any watchdog
// exists, and once one does.
TEST(ControlMessages, AckAndShutdownWithAndWithoutWatchdog) {
  // Shared by both handlers installed below: 1 after the first is removed, 2 after the second.
  int destroyed = 0;
  // No watchdog yet: ACK is ignored, SHUTDOWN still removes the handler.
  jvmti::install_event_handler(std::make_unique<CountingHandler>(&destroyed));
  run_ack_steps();
  // An ACK must not create a watchdog.
  EXPECT_EQ(process_watchdog().watchdog, nullptr);
  run_shutdown_steps();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(jvmti::event_handler_installed());

  static auto* fake = new FakeJvmti;  // used by the watchdog thread until the process ends
  static auto* vm = new FakeJavaVm(fake);
  auto shared = jvmti::shared_jvmti_env_or_create(jvmti::JvmtiEnv(fake->env()));
  {
    // Held only for this block, because run_ack_steps takes the same mutex further down.
    std::lock_guard lock(process_watchdog().mutex);
    process_watchdog().watchdog = Watchdog::create(jvmti::JavaVm(vm->vm()), shared);
  }
  // Gives the shutdown something to undo; without an enabled event and set callbacks the checks
  // after it would prove little.
  shared->env.enable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  shared->env.set_event_callbacks();
  jvmti::install_event_handler(std::make_unique<CountingHandler>(&destroyed));

  const auto before = process_watchdog().watchdog->last_ack_millis();
  run_ack_steps();
  // Not strictly greater, since both readings can fall within the same millisecond.
  EXPECT_GE(process_watchdog().watchdog->last_ack_millis(), before);

  run_shutdown_steps();
  EXPECT_EQ(destroyed, 2);
  // The watchdog object survives a shutdown and only changes state.
  EXPECT_EQ(process_watchdog().watchdog->state(), WatchdogState::Waiting);
  EXPECT_EQ(fake->event_modes[JVMTI_EVENT_COMPILED_METHOD_LOAD], JVMTI_DISABLE);
  EXPECT_FALSE(fake->callbacks.has_value());

  // A second SHUTDOWN clears again and finds no handler; a failed clearing
  // is reported.
  fake->clear_callbacks_result = JVMTI_ERROR_INVALID_ENVIRONMENT;
  ::testing::internal::CaptureStderr();
  run_shutdown_steps();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[JVM Agent][ERROR] Error detaching from JVM: Invalid environment\n");
  EXPECT_EQ(destroyed, 2);
  // One clearing per SHUTDOWN after the watchdog was created, the failed one included; the first
  // SHUTDOWN of the test had no watchdog to clear through.
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "clear callbacks"), 2);
  // ACK after SHUTDOWN does not bring the watchdog back to Running.
  run_ack_steps();
  EXPECT_EQ(process_watchdog().watchdog->state(), WatchdogState::Waiting);
}

}  // namespace
}  // namespace lumetra::agent
