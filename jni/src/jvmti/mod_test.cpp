#include "jni/src/jvmti/mod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "jni/src/jvmti/fake_jvmti.h"
#include "jni/src/jvmti/method.h"

namespace lumetra::jvmti {
namespace {

using testing::FakeJavaVm;
using testing::FakeJvmti;
using testing::FakeMethod;

TEST(JvmtiErrors, FiftyTwoCodesInCodeOrderWithTexts) {
  auto all = all_jvmti_errors();
  ASSERT_EQ(all.size(), 52u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(static_cast<int>(all[i - 1]), static_cast<int>(all[i]));
  EXPECT_EQ(jvmti_error_text(JvmtiError::AbsentInformation), "Absent information");
  EXPECT_EQ(jvmti_error_text(JvmtiError::NamesDontMatch), "Names don't match");
  EXPECT_EQ(jvmti_error_text(JvmtiError::UnsupportedOperation), "Unsupported operation");
  EXPECT_EQ(jvmti_error_text(JvmtiError::InvalidEnvironment), "Invalid environment");
  EXPECT_EQ(jvmti_error_text(JvmtiError::UnsupportedRedefinitionClassAttributeChange),
            "Unsupported redefinition: class attribute changed");
}

// Every JVMTI_ERROR_* of the JDK header the layer is built against maps to
// its own error; 73 is mapped too although JDK 17 does not list it.
TEST(JvmtiErrors, EveryCodeOfTheInstalledHeaderIsMapped) {
  std::ifstream in(LUM_JVMTI_HEADER);
  ASSERT_TRUE(in) << LUM_JVMTI_HEADER;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string header = ss.str();
  std::regex re(R"(JVMTI_ERROR_(\w+) = (\d+))");
  std::set<int> codes;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), re); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (name == "MAX") continue;
    const int code = std::stoi((*it)[2]);
    if (code == 0) continue;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 51u);
  for (int code : codes) {
    auto e = known_jvmti_error(code);
    ASSERT_TRUE(e.has_value()) << code;
    EXPECT_EQ(static_cast<int>(*e), code);
  }
  EXPECT_FALSE(codes.count(73));
  EXPECT_EQ(known_jvmti_error(73), JvmtiError::UnsupportedOperation);
}

// Captures what the layer writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string take() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(JvmtiResult, ConvertsCodes) {
  struct Case {
    int code;
    std::optional<JvmtiError> want;
    std::string printed;
  };
  const Case cases[] = {
      {0, std::nullopt, ""},
      {9, JvmtiError::Internal, "Unmapped JVMTI error code: 9"},
      {16, JvmtiError::Internal, "Unmapped JVMTI error code: 16"},
      {117, JvmtiError::Internal, "Unmapped JVMTI error code: 117"},
      {113, JvmtiError::Internal, ""},
      {101, JvmtiError::AbsentInformation, ""},
      {73, JvmtiError::UnsupportedOperation, ""},
  };
  for (const auto& c : cases) {
    StderrCapture cap;
    auto got = jvmti_result(static_cast<jvmtiError>(c.code));
    EXPECT_EQ(got, c.want) << c.code;
    EXPECT_EQ(cap.take(), c.printed) << c.code;  // no line end
    if (got) {
      EXPECT_EQ(jvmti_error_text(*got), c.code == 101  ? "Absent information"
                                        : c.code == 73 ? "Unsupported operation"
                                                       : "Internal error");
    }
  }
}

TEST(JniResult, ConvertsCodes) {
  EXPECT_EQ(jni_result(JNI_OK), std::nullopt);
  EXPECT_EQ(jni_result(-1), JniError::Err);
  EXPECT_EQ(jni_result(-2), JniError::Detached);
  EXPECT_EQ(jni_result(-3), JniError::Version);
  EXPECT_EQ(jni_result(-4), JniError::NoMem);
  EXPECT_EQ(jni_result(-5), JniError::Exist);
  EXPECT_EQ(jni_result(-6), JniError::Inval);
  EXPECT_EQ(jni_result(-42), JniError::Err);
}

TEST(CapabilitiesSet, MatchesTheJdkStructByteForByte) {
  Capabilities caps;
  caps.add(Capabilities::kCanGenerateCompiledMethodLoadEvents);
  caps.add(Capabilities::kCanGetSourceFileName);
  caps.add(Capabilities::kCanGetLineNumbers);
  jvmtiCapabilities want;
  std::memset(&want, 0, sizeof want);
  want.can_generate_compiled_method_load_events = 1;
  want.can_get_source_file_name = 1;
  want.can_get_line_numbers = 1;
  const jvmtiCapabilities got = caps.raw();
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);

  Capabilities first_and_last;
  first_and_last.add(0);
  first_and_last.add(40);
  jvmtiCapabilities w2;
  std::memset(&w2, 0, sizeof w2);
  w2.can_tag_objects = 1;
  w2.can_generate_resource_exhaustion_threads_events = 1;
  const jvmtiCapabilities g2 = first_and_last.raw();
  EXPECT_EQ(std::memcmp(&g2, &w2, sizeof w2), 0);
}

TEST(CallbackTable, ThreeEntriesFilled) {
  const CallbackTable& table = event_callback_table();
  static_assert(sizeof(table) == 312);
  // Read through the JDK's own struct, as a JVM does.
  jvmtiEventCallbacks t;
  std::memcpy(&t, &table, sizeof t);
  EXPECT_EQ(t.MethodEntry, &dispatch_method_entry);
  EXPECT_EQ(t.CompiledMethodLoad, &dispatch_compiled_method_load);
  EXPECT_EQ(t.DynamicCodeGenerated, &dispatch_dynamic_code_generated);
  int filled = 0;
  for (auto* entry : table.entries) filled += entry != nullptr;
  EXPECT_EQ(filled, 3);
}

TEST(EnvWrappers, CallTheJvmFunctions) {
  FakeJvmti fake;
  JvmtiEnv env(fake.env());
  EXPECT_EQ(env.enable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD), JVMTI_ERROR_NONE);
  EXPECT_EQ(fake.event_modes[JVMTI_EVENT_COMPILED_METHOD_LOAD], JVMTI_ENABLE);
  env.disable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  EXPECT_EQ(fake.event_modes[JVMTI_EVENT_COMPILED_METHOD_LOAD], JVMTI_DISABLE);

  EXPECT_EQ(env.set_event_callbacks(), std::nullopt);
  ASSERT_TRUE(fake.callbacks.has_value());
  EXPECT_EQ(fake.callbacks_size, 312);  // the 39-entry table, whatever the header's size
  EXPECT_EQ(fake.callbacks->CompiledMethodLoad, &dispatch_compiled_method_load);
  EXPECT_EQ(env.clear_event_callbacks(), std::nullopt);
  EXPECT_FALSE(fake.callbacks.has_value());
  EXPECT_EQ(fake.callbacks_size, 0);

  auto format = env.get_jlocation_format();
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, kJlocationJvmbci);

  fake.add_capabilities_result = JVMTI_ERROR_NOT_AVAILABLE;
  EXPECT_EQ(env.add_capabilities(Capabilities{}), JvmtiError::NotAvailable);
}

TEST(EnvWrappers, GenerateSkipsStubsWhenCompiledMethodsFail) {
  FakeJvmti fake;
  JvmtiEnv env(fake.env());
  EXPECT_EQ(env.generate_compile_events(), std::nullopt);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"generate 68", "generate 70"}));
  fake.calls.clear();
  fake.generate_compiled_result = JVMTI_ERROR_WRONG_PHASE;
  EXPECT_EQ(env.generate_compile_events(), JvmtiError::WrongPhase);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"generate 68"}));
}

TEST(VmWrappers, GetEnvAndAttach) {
  FakeJvmti fake;
  FakeJavaVm vm(&fake);
  JavaVm jvm(vm.vm());
  auto env = jvm.get_env(kJvmtiVersion9);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->raw(), fake.env());
  vm.get_env_result = JNI_EVERSION;
  auto bad = jvm.get_env(kJvmtiVersion9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), JniError::Version);
  EXPECT_EQ(jvm.attach_current_thread_as_daemon(), std::nullopt);
  vm.attach_result = JNI_ERR;
  EXPECT_EQ(jvm.attach_current_thread_as_daemon(), JniError::Err);
}

// A handler that records what reaches it.
class RecordingHandler : public JvmtiEventHandler {
 public:
  explicit RecordingHandler(std::vector<std::string>* log) : log_(log) {}
  ~RecordingHandler() override { log_->push_back("destroyed"); }
  void method_entry(JvmtiEnv, const Method&) override { log_->push_back("entry"); }
  void compiled_method_load(JvmtiEnv, const Method& m, std::span<const std::uint8_t> code,
                            std::span<const jvmtiAddrLocationMap> map, const void*) override {
    log_->push_back("load " + std::to_string(reinterpret_cast<std::uintptr_t>(m.id())) + " code " +
                    std::to_string(code.size()) + " map " + std::to_string(map.size()));
  }
  void dynamic_code_generated(JvmtiEnv, std::string_view name, std::uint64_t addr, std::int64_t len) override {
    log_->push_back("stub " + std::string(name) + " " + std::to_string(addr) + " " + std::to_string(len));
  }
  void agent_unload() override { log_->push_back("unload"); }

 private:
  std::vector<std::string>* log_;
};

TEST(Registry, InstallClearUnloadAndDispatch) {
  std::vector<std::string> log;
  clear_event_handler();
  dispatch_dynamic_code_generated(nullptr, "dropped", reinterpret_cast<void*>(16), 4);  // no handler
  bool flag = false;
  unload_event_handler([&] { flag = true; });
  EXPECT_FALSE(flag);

  install_event_handler(std::make_unique<RecordingHandler>(&log));
  install_event_handler(std::make_unique<RecordingHandler>(&log));  // the first one goes
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed"}));

  const std::uint8_t code[8] = {};
  jvmtiAddrLocationMap map[2] = {};
  dispatch_compiled_method_load(nullptr, reinterpret_cast<jmethodID>(0x40), 8, code, 2, map, nullptr);
  dispatch_compiled_method_load(nullptr, reinterpret_cast<jmethodID>(0x40), 8, nullptr, 2, nullptr, nullptr);
  dispatch_dynamic_code_generated(nullptr, "stub", reinterpret_cast<void*>(4096), 32);
  dispatch_method_entry(nullptr, nullptr, nullptr, reinterpret_cast<jmethodID>(0x40));
  unload_event_handler([&] { flag = true; });
  EXPECT_TRUE(flag);
  EXPECT_TRUE(event_handler_installed());  // unload keeps the handler
  clear_event_handler();
  EXPECT_FALSE(event_handler_installed());
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed", "load 64 code 8 map 2", "load 64 code 0 map 0",
                                           "stub stub 4096 32", "entry", "unload", "destroyed"}));
}

TEST(Registry, InvalidStubNameBecomesPlaceholder) {
  std::vector<std::string> log;
  install_event_handler(std::make_unique<RecordingHandler>(&log));
  StderrCapture cap;
  dispatch_dynamic_code_generated(nullptr, "bad\xFFname", reinterpret_cast<void*>(8), 1);
  EXPECT_EQ(cap.take(), "[JVM Agent][ERROR] Dynamic codegen name contains invalid UTF-8\n");
  clear_event_handler();
  // Reported even with no handler installed.
  StderrCapture cap2;
  dispatch_dynamic_code_generated(nullptr, "\xC3", reinterpret_cast<void*>(8), 1);
  EXPECT_EQ(cap2.take(), "[JVM Agent][ERROR] Dynamic codegen name contains invalid UTF-8\n");
  EXPECT_EQ(log, (std::vector<std::string>{"stub <dynamic-code> 8 1", "destroyed"}));
}

TEST(SharedEnv, FirstEnvironmentWins) {
  FakeJvmti a, b;
  auto first = shared_jvmti_env_or_create(JvmtiEnv(a.env()));
  auto second = shared_jvmti_env_or_create(JvmtiEnv(b.env()));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(shared_jvmti_env().get(), first.get());
}

}  // namespace
}  // namespace lumetra::jvmti
