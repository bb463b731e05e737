#pragma once
// The agent's only way to the JVM: handles for the JNI invocation interface
// and the JVM Tool Interface, their results as error values, the capability
// set, the process-wide shared JVMTI environment, and the registry through
// which JVMTI event callbacks reach the agent's one event handler.

#include <jni.h>
#include <jvmti.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "jni/src/jvmti/expected.h"

namespace lumetra::jvmti {

// Writes "[JVM Agent][ERROR] " + text + line end to standard error in one
// write, so lines of different threads do not mix.
void write_agent_error_line(std::string_view text);

// Writes `text` to standard error as it is.
void write_stderr(std::string_view text);

// JNI invocation-interface failures (-1 .. -6), in that order. No text.
enum class JniError { Err, Detached, Version, NoMem, Exist, Inval };

// Code 0 is success; -1 .. -6 are the JNI errors; anything else (which jni.h
// does not define) counts as JNI_ERR.
std::optional<JniError> jni_result(jint code);

// The error codes of jvmti.h; the value is the code itself.
enum class JvmtiError : int {
  InvalidThread = 10, InvalidThreadGroup = 11, InvalidPriority = 12, ThreadNotSuspended = 13,
  ThreadSuspended = 14, ThreadNotAlive = 15, InvalidObject = 20, InvalidClass = 21,
  ClassNotPrepared = 22, InvalidMethodId = 23, InvalidLocation = 24, InvalidFieldId = 25,
  InvalidModule = 26, NoMoreFrames = 31, OpaqueFrame = 32, TypeMismatch = 34, InvalidSlot = 35,
  Duplicate = 40, NotFound = 41, InvalidMonitor = 50, NotMonitorOwner = 51, Interrupt = 52,
  InvalidClassFormat = 60, CircularClassDefinition = 61, FailsVerification = 62,
  UnsupportedRedefinitionMethodAdded = 63, UnsupportedRedefinitionSchemaChange = 64,
  InvalidTypestate = 65, UnsupportedRedefinitionHierarchyChange = 66,
  UnsupportedRedefinitionMethodDeleted = 67, UnsupportedVersion = 68, NamesDontMatch = 69,
  UnsupportedRedefinitionClassModifiersChange = 70, UnsupportedRedefinitionMethodModifiersChange = 71,
  UnsupportedRedefinitionClassAttributeChange = 72, UnsupportedOperation = 73,
  UnmodifiableClass = 79, UnmodifiableModule = 80, NotAvailable = 98, MustPossessCapability = 99,
  NullPointer = 100, AbsentInformation = 101, InvalidEventType = 102, IllegalArgument = 103,
  NativeMethod = 104, ClassLoaderUnsupported = 106, OutOfMemory = 110, AccessDenied = 111,
  WrongPhase = 112, Internal = 113, UnattachedThread = 115, InvalidEnvironment = 116,
};

// Every error code, in code order (52 values).
std::span<const JvmtiError> all_jvmti_errors();

// What the error prints as ("Absent information").
std::string_view jvmti_error_text(JvmtiError error);

// The error for a known code; nothing for 0 and for codes jvmti.h does not
// define.
std::optional<JvmtiError> known_jvmti_error(int code);

// The result of a JVMTI call: nothing on success, else the error. An unknown
// code is written to standard error as "Unmapped JVMTI error code: <n>" (no
// prefix, no line end) and becomes Internal.
std::optional<JvmtiError> jvmti_result(jvmtiError code);

// The jvmtiCapabilities bit set; capability n (0 = can_tag_objects) is bit
// n % 8 of byte n / 8.
class Capabilities {
 public:
  static constexpr unsigned kCanGetSourceFileName = 11;
  static constexpr unsigned kCanGetLineNumbers = 12;
  static constexpr unsigned kCanGenerateCompiledMethodLoadEvents = 27;

  void add(unsigned capability);
  jvmtiCapabilities raw() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

inline constexpr jint kJvmtiVersion9 = 0x30090000;
inline constexpr jint kJlocationJvmbci = 1;

// A jvmtiEnv pointer; copyable, usable from any thread.
class JvmtiEnv {
 public:
  explicit JvmtiEnv(jvmtiEnv* env = nullptr) : env_(env) {}
  jvmtiEnv* raw() const { return env_; }

  // SetEventNotificationMode for all threads; the raw code (callers ignore it).
  jvmtiError enable_event(jvmtiEvent event) const;
  jvmtiError disable_event(jvmtiEvent event) const;
  std::optional<JvmtiError> add_capabilities(const Capabilities& caps) const;
  // Installs the agent's callback table (312 bytes).
  std::optional<JvmtiError> set_event_callbacks() const;
  // SetEventCallbacks with no table.
  std::optional<JvmtiError> clear_event_callbacks() const;
  Expected<jint, JvmtiError> get_jlocation_format() const;
  // GenerateEvents for CompiledMethodLoad, then (only when that worked)
  // for DynamicCodeGenerated.
  std::optional<JvmtiError> generate_compile_events() const;

 private:
  jvmtiEnv* env_;
};

// A JavaVM pointer; copyable.
class JavaVm {
 public:
  explicit JavaVm(JavaVM* vm = nullptr) : vm_(vm) {}
  JavaVM* raw() const { return vm_; }

  Expected<JvmtiEnv, JniError> get_env(jint version) const;
  std::optional<JniError> attach_current_thread_as_daemon() const;

 private:
  JavaVM* vm_;
};

// The process's one JVMTI environment, taken from the first set-up and used
// by every later one and by the watchdog. Holders lock `mutex` for each use.
struct SharedJvmtiEnv {
  explicit SharedJvmtiEnv(JvmtiEnv e) : env(e) {}
  std::mutex mutex;
  JvmtiEnv env;
};

// The shared environment, or null before the first set-up.
std::shared_ptr<SharedJvmtiEnv> shared_jvmti_env();
// The shared environment, created from `candidate` when there is none yet.
std::shared_ptr<SharedJvmtiEnv> shared_jvmti_env_or_create(JvmtiEnv candidate);

// A method of the JVM seen through one JVMTI environment (method.h has its
// operations).
class Method;

// What the agent does with JVMTI events. Destroying a handler releases what
// it holds (the agent's closes its jitdump file).
class JvmtiEventHandler {
 public:
  virtual ~JvmtiEventHandler() = default;
  virtual void method_entry(JvmtiEnv env, const Method& method) = 0;
  virtual void compiled_method_load(JvmtiEnv env, const Method& method, std::span<const std::uint8_t> code,
                                    std::span<const jvmtiAddrLocationMap> map, const void* compile_info) = 0;
  virtual void dynamic_code_generated(JvmtiEnv env, std::string_view name, std::uint64_t address,
                                      std::int64_t length) = 0;
  virtual void agent_unload() = 0;
};

// The registry of the one installed handler. Each call holds the registry
// lock for its whole length.
void install_event_handler(std::unique_ptr<JvmtiEventHandler> handler);
void clear_event_handler();
// Runs the handler's agent_unload and then `after_unload`, both under the
// registry lock; does nothing when no handler is installed.
void unload_event_handler(const std::function<void()>& after_unload);
// True when a handler is installed.
bool event_handler_installed();

// The callbacks the JVM calls.
void JNICALL dispatch_method_entry(jvmtiEnv* env, JNIEnv* jni, jthread thread, jmethodID method);
void JNICALL dispatch_compiled_method_load(jvmtiEnv* env, jmethodID method, jint code_size, const void* code_addr,
                                           jint map_length, const jvmtiAddrLocationMap* map,
                                           const void* compile_info);
void JNICALL dispatch_dynamic_code_generated(jvmtiEnv* env, const char* name, const void* address, jint length);

// The callback table handed to SetEventCallbacks: one entry per event 50 to
// 88 (312 bytes), laid out as jvmtiEventCallbacks and extending it where the
// JDK's header stops earlier (a JVM copies only the entries it knows).
// MethodEntry, CompiledMethodLoad and DynamicCodeGenerated are filled, every
// other entry is empty.
inline constexpr int kFirstCallbackEvent = 50;
inline constexpr int kCallbackEntries = 39;
struct CallbackTable {
  jvmtiEventReserved entries[kCallbackEntries];
};
const CallbackTable& event_callback_table();

}  // namespace lumetra::jvmti
