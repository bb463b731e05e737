// The entry points and set-up against a fake JVM: capabilities, events,
// failure messages, the close record at unload and the watchdog at attach.

#include <gtest/gtest.h>

#include "agent/src/lib/agent.h"
#include "agent/src/testing/testing.h"
#include "agent/src/watchdog/watchdog.h"
#include "jni/src/jvmti/fake_jvmti.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::agent {
namespace {

using jvmti::testing::FakeJavaVm;
using jvmti::testing::FakeJvmti;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::TempDir;
using testing::walk_jitdump;

// The shared JVMTI environment is process-wide and taken from the first
// set-up, so every test of this file uses the same fake.
FakeJvmti& fake() {
  // Never freed, because the process-wide environment goes on referring to it after the test that
  // made it.
  static auto* f = new FakeJvmti;
  return *f;
}
FakeJavaVm& vm() {
  static auto* v = new FakeJavaVm(&fake());
  return *v;
}

class AgentEntry : public ::testing::Test {
 protected:
  // Resets the fake's recorded calls and programmed results, and drops any handler. The shared
  // environment and the watchdog are process-wide and survive from test to test.
  void SetUp() override {
    jvmti::clear_event_handler();
    auto& f = fake();
    f.calls.clear();
    f.added_capabilities.reset();
    f.add_capabilities_result = JVMTI_ERROR_NONE;
    f.set_callbacks_result = JVMTI_ERROR_NONE;
    f.generate_compiled_result = JVMTI_ERROR_NONE;
    f.location_format = JVMTI_JLOCATION_JVMBCI;
    vm().get_env_result = JNI_OK;
  }
  void TearDown() override { jvmti::clear_event_handler(); }

  // Runs an entry point; its standard output and error.
  template <class F>
  std::pair<std::string, std::string> run(F f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture works on the file descriptors, so it also catches the banner, which bypasses
    // stdio and goes straight to write().
    f();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {out, ::testing::internal::GetCapturedStderr()};
  }
  std::string options(const std::string& path) { return "filename=" + path; }
  // Taking the string by value gives the entry point a writable, NUL-terminated buffer. It can
  // never be null, so the absent text is tested by a direct call.
  jint on_load(std::string text) { return Agent_OnLoad(vm().vm(), text.data(), nullptr); }
  jint on_attach(std::string text) { return Agent_OnAttach(vm().vm(), text.data(), nullptr); }

  TempDir dir_;
};

TEST_F(AgentEntry, LoadSetsCapabilitiesEventsAndCallbacks) {
  const std::string path = dir_ / "j.dump";
  auto [out, err] = run([&] { EXPECT_EQ(on_load(options(path)), 0); });
  EXPECT_EQ(out, "Profiler agent loaded\n");
  EXPECT_EQ(err, "");
  jvmti::Capabilities want;
  // 27 is wanted with either location format; 11 and 12 join it only when locations are bytecode
  // indexes, as the next test shows.
  want.add(27);
  want.add(11);
  want.add(12);
  ASSERT_TRUE(fake().added_capabilities.has_value());
  // Compares the whole 16-byte set, so a capability too many fails as surely as one missing.
  EXPECT_EQ(std::memcmp(&*fake().added_capabilities, want.bytes().data(), 16), 0);
  // The order counts as well: capabilities come before the events, and the callback table comes
  // last.
  EXPECT_EQ(fake().calls,
            (std::vector<std::string>{"add capabilities", "enable 68", "enable 70", "set callbacks"}));
  // 40 bytes is the file header alone, as no event has been sent yet.
  EXPECT_EQ(ReadFile(path).size(), 40u);
  EXPECT_TRUE(jvmti::event_handler_installed());
}

TEST_F(AgentEntry, NoLineCapabilitiesWithoutBytecodeLocations) {
  fake().location_format = JVMTI_JLOCATION_MACHINEPC;
  run([&] { on_load(options(dir_ / "j.dump")); });
  jvmti::Capabilities want;
  want.add(27);
  ASSERT_TRUE(fake().added_capabilities.has_value());
  EXPECT_EQ(std::memcmp(&*fake().added_capabilities, want.bytes().data(), 16), 0);
}

TEST_F(AgentEntry, SetUpFailuresAreReported) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  };
  // The expected text shows who speaks. A missing environment or refused callbacks print a reason
  // of their own before the entry point's line, while an unavailable capability leaves only that
  // line. The unmapped code's message has no newline, so the next one continues on its line.
  const Case cases[] = {
      {"no environment", [] { vm().get_env_result = JNI_EVERSION; },
       "[JVM Agent][ERROR] Could not get JVMTI environment\n"
       "[JVM Agent][ERROR] Failed to set up jitdump writer during load\n"},
      {"unmapped capability error", [] { fake().add_capabilities_result = static_cast<jvmtiError>(9); },
       "Unmapped JVMTI error code: 9[JVM Agent][ERROR] Failed to set up jitdump writer during load\n"},
      {"capability not available", [] { fake().add_capabilities_result = JVMTI_ERROR_NOT_AVAILABLE; },
       "[JVM Agent][ERROR] Failed to set up jitdump writer during load\n"},
      {"callbacks refused", [] { fake().set_callbacks_result = JVMTI_ERROR_WRONG_PHASE; },
       "[JVM Agent][ERROR] Error enabling callbacks\n"
       "[JVM Agent][ERROR] Failed to set up jitdump writer during load\n"},
  };
  for (const auto& c : cases) {
    // Run again for each case, so that one case's forced error or leftover handler does not reach
    // the next.
    SetUp();
    c.arrange();
    auto [out, err] = run([&] { EXPECT_EQ(on_load(options(dir_ / "f.dump")), 0); });
    EXPECT_EQ(out, "Profiler agent loaded\n") << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
  // A refused callback table leaves the handler installed.
  EXPECT_TRUE(jvmti::event_handler_installed());
}

// The option is present with an empty value, so the path stays empty and opening fails. The
// handler is installed only after a successful open, hence none here.
TEST_F(AgentEntry, EmptyFilenameIsNotTheDefaultPath) {
  auto [out, err] = run([&] { on_load("filename="); });
  EXPECT_EQ(err,
            "[JVM Agent][ERROR] Error opening jitdump file\n"
            "[JVM Agent][ERROR] Failed to set up jitdump writer during load\n");
  EXPECT_FALSE(jvmti::event_handler_installed());
}

// The first unload writes the close record (id 3) and sets the flag, at which the second returns
// early. The next set-up clears the flag, so the second file gets its own record while the first
// stays at one.
TEST_F(AgentEntry, UnloadWritesOneCloseRecordPerSetUp) {
  // No handler: nothing happens.
  Agent_OnUnload(vm().vm());
  const std::string first = dir_ / "1.dump";
  run([&] { on_load(options(first)); });
  Agent_OnUnload(vm().vm());
  Agent_OnUnload(vm().vm());
  auto f1 = walk_jitdump(ReadFile(first));
  ASSERT_EQ(f1.records.size(), 1u);
  EXPECT_EQ(f1.records[0].id, 3u);

  const std::string second = dir_ / "2.dump";
  run([&] { on_load(options(second)); });
  Agent_OnUnload(vm().vm());
  auto f2 = walk_jitdump(ReadFile(second));
  ASSERT_EQ(f2.records.size(), 1u);
  EXPECT_EQ(f2.records[0].id, 3u);
  EXPECT_EQ(walk_jitdump(ReadFile(first)).records.size(), 1u);
}

TEST_F(AgentEntry, AttachReplaysArmsTheWatchdogAndUsesTheSharedEnvironment) {
  // An environment the first set-up took stays in use even when the JVM
  // hands out another one later.
  run([&] { on_load(options(dir_ / "first.dump")); });
  FakeJvmti other;
  FakeJavaVm other_vm(&other);
  // Makes the replay fail, to show that the attach only reports this and still arms the watchdog.
  fake().generate_compiled_result = JVMTI_ERROR_WRONG_PHASE;
  fake().calls.clear();
  auto [out, err] = run([&] {
    std::string text = options(dir_ / "a.dump");
    EXPECT_EQ(Agent_OnAttach(other_vm.vm(), text.data(), nullptr), 0);
  });
  EXPECT_EQ(out, "Profiler agent attached\n");
  EXPECT_EQ(err, "[JVM Agent][ERROR] Could not generate compilation events for existing state: Wrong phase\n");
  // The second JVM's environment is never touched; the calls all land on the first fake.
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(fake().calls, (std::vector<std::string>{"add capabilities", "enable 68", "enable 70", "set callbacks",
                                                    "generate 68"}));
  auto& pw = process_watchdog();
  {
    std::lock_guard lock(pw.mutex);
    ASSERT_NE(pw.watchdog, nullptr);
    EXPECT_TRUE(pw.watchdog->is_running());
  }
  // SHUTDOWN stops it; the next option list resumes it.
  run([&] { on_attach("SHUTDOWN"); });
  EXPECT_FALSE(jvmti::event_handler_installed());
  {
    std::lock_guard lock(pw.mutex);
    EXPECT_FALSE(pw.watchdog->is_running());
  }
  fake().generate_compiled_result = JVMTI_ERROR_NONE;
  run([&] { on_attach(options(dir_ / "b.dump")); });
  {
    std::lock_guard lock(pw.mutex);
    EXPECT_TRUE(pw.watchdog->is_running());
  }
  EXPECT_TRUE(jvmti::event_handler_installed());
  // Leaves the watchdog stopped and no handler installed for the tests that follow.
  run([&] { on_attach("SHUTDOWN"); });
}

// The same path is truncated and numbering restarts: two records are cut back to the 40-byte
// header, and the next code load has index 1 again, not 3.
TEST_F(AgentEntry, SecondSetUpWithTheSamePathStartsAgain) {
  const std::string path = dir_ / "same.dump";
  const std::uint8_t stub[8] = {};
  run([&] { on_load(options(path)); });
  jvmti::dispatch_dynamic_code_generated(fake().env(), "first", stub, 8);
  jvmti::dispatch_dynamic_code_generated(fake().env(), "second", stub, 8);
  EXPECT_EQ(walk_jitdump(ReadFile(path)).records.size(), 2u);
  run([&] { on_load(options(path)); });
  EXPECT_EQ(ReadFile(path).size(), 40u);
  jvmti::dispatch_dynamic_code_generated(fake().env(), "again", stub, 8);
  auto f = walk_jitdump(ReadFile(path));
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].name, "again");
  EXPECT_EQ(f.records[0].code_index, 1u);
  EXPECT_TRUE(f.tiles);
}

// A null text returns before the banner and before any JVMTI call, unlike an empty one, which is
// an option list.
TEST_F(AgentEntry, AbsentAttachTextDoesNothing) {
  auto [out, err] = run([&] { EXPECT_EQ(Agent_OnAttach(vm().vm(), nullptr, nullptr), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(fake().calls.empty());
}

}  // namespace
}  // namespace lumetra::agent
