#include "jni/src/jvmti/mod.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstddef>
#include <exception>

#include "jni/src/jvmti/method.h"
#include "jni/src/jvmti/utf8.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::jvmti {

namespace {

struct ErrorText {
  JvmtiError error;
  std::string_view text;
};

constexpr ErrorText kErrorTexts[] = {
    {JvmtiError::InvalidThread, "Invalid thread"},
    {JvmtiError::InvalidThreadGroup, "Invalid thread group"},
    {JvmtiError::InvalidPriority, "Invalid priority"},
    {JvmtiError::ThreadNotSuspended, "Thread not suspended"},
    {JvmtiError::ThreadSuspended, "Thread suspended"},
    {JvmtiError::ThreadNotAlive, "Thread not alive"},
    {JvmtiError::InvalidObject, "Invalid object"},
    {JvmtiError::InvalidClass, "Invalid class"},
    {JvmtiError::ClassNotPrepared, "Class not prepared"},
    {JvmtiError::InvalidMethodId, "Invalid method ID"},
    {JvmtiError::InvalidLocation, "Invalid location"},
    {JvmtiError::InvalidFieldId, "Invalid field ID"},
    {JvmtiError::InvalidModule, "Invalid module"},
    {JvmtiError::NoMoreFrames, "No more frames"},
    {JvmtiError::OpaqueFrame, "Opaque frame"},
    {JvmtiError::TypeMismatch, "Type mismatch"},
    {JvmtiError::InvalidSlot, "Invalid slot"},
    {JvmtiError::Duplicate, "Duplicate"},
    {JvmtiError::NotFound, "Not found"},
    {JvmtiError::InvalidMonitor, "Invalid monitor"},
    {JvmtiError::NotMonitorOwner, "Not monitor owner"},
    {JvmtiError::Interrupt, "Interrupt"},
    {JvmtiError::InvalidClassFormat, "Invalid class format"},
    {JvmtiError::CircularClassDefinition, "Circular class definition"},
    {JvmtiError::FailsVerification, "Fails verification"},
    {JvmtiError::UnsupportedRedefinitionMethodAdded, "Unsupported redefinition: method added"},
    {JvmtiError::UnsupportedRedefinitionSchemaChange, "Unsupported redefinition: schema changed"},
    {JvmtiError::InvalidTypestate, "Invalid typestate"},
    {JvmtiError::UnsupportedRedefinitionHierarchyChange, "Unsupported redefinition: hierarchy changed"},
    {JvmtiError::UnsupportedRedefinitionMethodDeleted, "Unsupported redefinition: method deleted"},
    {JvmtiError::UnsupportedVersion, "Unsupported version"},
    {JvmtiError::NamesDontMatch, "Names don't match"},
    {JvmtiError::UnsupportedRedefinitionClassModifiersChange, "Unsupported redefinition: class modifiers changed"},
    {JvmtiError::UnsupportedRedefinitionMethodModifiersChange, "Unsupported redefinition: method modifiers changed"},
    {JvmtiError::UnsupportedRedefinitionClassAttributeChange, "Unsupported redefinition: class attribute changed"},
    {JvmtiError::UnsupportedOperation, "Unsupported operation"},
    {JvmtiError::UnmodifiableClass, "Unmodifiable class"},
    {JvmtiError::UnmodifiableModule, "Unmodifiable module"},
    {JvmtiError::NotAvailable, "Not available"},
    {JvmtiError::MustPossessCapability, "Must possess capability"},
    {JvmtiError::NullPointer, "Null pointer"},
    {JvmtiError::AbsentInformation, "Absent information"},
    {JvmtiError::InvalidEventType, "Invalid event type"},
    {JvmtiError::IllegalArgument, "Illegal argument"},
    {JvmtiError::NativeMethod, "Native method"},
    {JvmtiError::ClassLoaderUnsupported, "Class loader unsupported"},
    {JvmtiError::OutOfMemory, "Out of memory"},
    {JvmtiError::AccessDenied, "Access denied"},
    {JvmtiError::WrongPhase, "Wrong phase"},
    {JvmtiError::Internal, "Internal error"},
    {JvmtiError::UnattachedThread, "Unattached thread"},
    {JvmtiError::InvalidEnvironment, "Invalid environment"},
};

constexpr auto kAllErrors = [] {
  std::array<JvmtiError, std::size(kErrorTexts)> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = kErrorTexts[i].error;
  return all;
}();

static_assert(sizeof(jvmtiCapabilities) == 16, "jvmtiCapabilities is a 128-bit set");
static_assert(sizeof(CallbackTable) == 312, "the callback table holds 39 entries");
static_assert(sizeof(jvmtiEventCallbacks) <= sizeof(CallbackTable) &&
                  sizeof(jvmtiEventCallbacks) % sizeof(jvmtiEventReserved) == 0,
              "jvmtiEventCallbacks is a prefix of the callback table");
static_assert(offsetof(jvmtiEventCallbacks, MethodEntry) ==
              (JVMTI_EVENT_METHOD_ENTRY - kFirstCallbackEvent) * sizeof(jvmtiEventReserved));
static_assert(offsetof(jvmtiEventCallbacks, CompiledMethodLoad) ==
              (JVMTI_EVENT_COMPILED_METHOD_LOAD - kFirstCallbackEvent) * sizeof(jvmtiEventReserved));
static_assert(offsetof(jvmtiEventCallbacks, DynamicCodeGenerated) ==
              (JVMTI_EVENT_DYNAMIC_CODE_GENERATED - kFirstCallbackEvent) * sizeof(jvmtiEventReserved));

// A missing function-table entry: a conforming JVM never has one; the
// call then fails as an internal error rather than jumping to null.
constexpr jvmtiError kMissingFunction = JVMTI_ERROR_INTERNAL;

// Process-wide objects are never destroyed: JVM threads may still deliver
// events while the process ends.
struct Registry {
  std::mutex mutex;
  std::unique_ptr<JvmtiEventHandler> handler;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct SharedEnvSlot {
  std::mutex mutex;
  std::shared_ptr<SharedJvmtiEnv> env;
};

SharedEnvSlot& shared_env_slot() {
  static SharedEnvSlot* s = new SharedEnvSlot;
  return *s;
}

void report_handler_failure(std::string_view event) {
  try {
    throw;
  } catch (const std::exception& e) {
    write_agent_error_line(std::string("Error handling ") + std::string(event) + " event: " + e.what());
  } catch (...) {
    write_agent_error_line(std::string("Error handling ") + std::string(event) + " event: unknown failure");
  }
}

}  // namespace

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_agent_error_line(std::string_view text) {
  std::string line = "[JVM Agent][ERROR] ";
  line.append(text);
  line.push_back('\n');
  write_stderr(line);
}

std::optional<JniError> jni_result(jint code) {
  switch (code) {
    case JNI_OK: return std::nullopt;
    case JNI_EDETACHED: return JniError::Detached;
    case JNI_EVERSION: return JniError::Version;
    case JNI_ENOMEM: return JniError::NoMem;
    case JNI_EEXIST: return JniError::Exist;
    case JNI_EINVAL: return JniError::Inval;
    default: return JniError::Err;
  }
}

std::span<const JvmtiError> all_jvmti_errors() { return kAllErrors; }

std::string_view jvmti_error_text(JvmtiError error) {
  for (const auto& e : kErrorTexts) {
    if (e.error == error) return e.text;
  }
  return "Internal error";
}

std::optional<JvmtiError> known_jvmti_error(int code) {
  for (const auto& e : kErrorTexts) {
    if (static_cast<int>(e.error) == code) return e.error;
  }
  return std::nullopt;
}

std::optional<JvmtiError> jvmti_result(jvmtiError code) {
  if (code == JVMTI_ERROR_NONE) return std::nullopt;
  if (auto known = known_jvmti_error(static_cast<int>(code))) return known;
  write_stderr("Unmapped JVMTI error code: " + std::to_string(static_cast<int>(code)));
  return JvmtiError::Internal;
}

void Capabilities::add(unsigned capability) {
  if (capability >= 128) return;
  bytes_[capability / 8] = static_cast<std::uint8_t>(bytes_[capability / 8] | (1u << (capability % 8)));
}

jvmtiCapabilities Capabilities::raw() const {
  jvmtiCapabilities caps;
  static_assert(sizeof(caps) == sizeof(bytes_));
  std::memcpy(&caps, bytes_.data(), sizeof(caps));
  return caps;
}

jvmtiError JvmtiEnv::enable_event(jvmtiEvent event) const {
  if (env_->functions->SetEventNotificationMode == nullptr) return kMissingFunction;
  return env_->functions->SetEventNotificationMode(env_, JVMTI_ENABLE, event, nullptr);
}

jvmtiError JvmtiEnv::disable_event(jvmtiEvent event) const {
  if (env_->functions->SetEventNotificationMode == nullptr) return kMissingFunction;
  return env_->functions->SetEventNotificationMode(env_, JVMTI_DISABLE, event, nullptr);
}

std::optional<JvmtiError> JvmtiEnv::add_capabilities(const Capabilities& caps) const {
  if (env_->functions->AddCapabilities == nullptr) return jvmti_result(kMissingFunction);
  const jvmtiCapabilities raw = caps.raw();
  return jvmti_result(env_->functions->AddCapabilities(env_, &raw));
}

std::optional<JvmtiError> JvmtiEnv::set_event_callbacks() const {
  if (env_->functions->SetEventCallbacks == nullptr) return jvmti_result(kMissingFunction);
  return jvmti_result(env_->functions->SetEventCallbacks(
      env_, reinterpret_cast<const jvmtiEventCallbacks*>(&event_callback_table()),
      static_cast<jint>(sizeof(CallbackTable))));
}

std::optional<JvmtiError> JvmtiEnv::clear_event_callbacks() const {
  if (env_->functions->SetEventCallbacks == nullptr) return jvmti_result(kMissingFunction);
  return jvmti_result(env_->functions->SetEventCallbacks(env_, nullptr, 0));
}

Expected<jint, JvmtiError> JvmtiEnv::get_jlocation_format() const {
  if (env_->functions->GetJLocationFormat == nullptr) return *jvmti_result(kMissingFunction);
  jvmtiJlocationFormat format{};
  if (auto err = jvmti_result(env_->functions->GetJLocationFormat(env_, &format))) return *err;
  return static_cast<jint>(format);
}

std::optional<JvmtiError> JvmtiEnv::generate_compile_events() const {
  if (env_->functions->GenerateEvents == nullptr) return jvmti_result(kMissingFunction);
  if (auto err = jvmti_result(env_->functions->GenerateEvents(env_, JVMTI_EVENT_COMPILED_METHOD_LOAD))) return err;
  return jvmti_result(env_->functions->GenerateEvents(env_, JVMTI_EVENT_DYNAMIC_CODE_GENERATED));
}

Expected<JvmtiEnv, JniError> JavaVm::get_env(jint version) const {
  if (vm_ == nullptr || vm_->functions->GetEnv == nullptr) return JniError::Err;
  void* env = nullptr;
  if (auto err = jni_result(vm_->functions->GetEnv(vm_, &env, version))) return *err;
  return JvmtiEnv(static_cast<jvmtiEnv*>(env));
}

std::optional<JniError> JavaVm::attach_current_thread_as_daemon() const {
  if (vm_ == nullptr || vm_->functions->AttachCurrentThreadAsDaemon == nullptr) return JniError::Err;
  void* jni = nullptr;
  return jni_result(vm_->functions->AttachCurrentThreadAsDaemon(vm_, &jni, nullptr));
}

std::shared_ptr<SharedJvmtiEnv> shared_jvmti_env() {
  auto& slot = shared_env_slot();
  std::lock_guard lock(slot.mutex);
  return slot.env;
}

std::shared_ptr<SharedJvmtiEnv> shared_jvmti_env_or_create(JvmtiEnv candidate) {
  auto& slot = shared_env_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.env) slot.env = std::make_shared<SharedJvmtiEnv>(candidate);
  return slot.env;
}

void install_event_handler(std::unique_ptr<JvmtiEventHandler> handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.handler.reset();  // the old handler goes first (closing its file)
  r.handler = std::move(handler);
}

void clear_event_handler() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.handler.reset();
}

void unload_event_handler(const std::function<void()>& after_unload) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.handler) return;
  r.handler->agent_unload();
  if (after_unload) after_unload();
}

bool event_handler_installed() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.handler != nullptr;
}

void JNICALL dispatch_method_entry(jvmtiEnv* env, JNIEnv*, jthread, jmethodID method) {
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handler) return;
    const JvmtiEnv e(env);
    r.handler->method_entry(e, Method(e, method));
  } catch (...) {
    report_handler_failure("MethodEntry");
  }
}

void JNICALL dispatch_compiled_method_load(jvmtiEnv* env, jmethodID method, jint code_size, const void* code_addr,
                                           jint map_length, const jvmtiAddrLocationMap* map,
                                           const void* compile_info) {
  try {
    std::span<const std::uint8_t> code;
    if (code_addr != nullptr && code_size > 0) {
      code = {static_cast<const std::uint8_t*>(code_addr), static_cast<std::size_t>(code_size)};
    }
    std::span<const jvmtiAddrLocationMap> locations;
    if (map != nullptr && map_length > 0) locations = {map, static_cast<std::size_t>(map_length)};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handler) return;
    const JvmtiEnv e(env);
    r.handler->compiled_method_load(e, Method(e, method), code, locations, compile_info);
  } catch (...) {
    report_handler_failure("CompiledMethodLoad");
  }
}

void JNICALL dispatch_dynamic_code_generated(jvmtiEnv* env, const char* name, const void* address, jint length) {
  try {
    std::string stub_name;
    const std::string_view raw = name != nullptr ? std::string_view(name) : std::string_view();
    if (check_utf8(raw)) {
      write_agent_error_line("Dynamic codegen name contains invalid UTF-8");
      stub_name = "<dynamic-code>";
    } else {
      stub_name = raw;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handler) return;
    r.handler->dynamic_code_generated(JvmtiEnv(env), stub_name, reinterpret_cast<std::uintptr_t>(address),
                                      static_cast<std::int64_t>(length));
  } catch (...) {
    report_handler_failure("DynamicCodeGenerated");
  }
}

const CallbackTable& event_callback_table() {
  static const CallbackTable table = [] {
    CallbackTable t{};
    t.entries[JVMTI_EVENT_METHOD_ENTRY - kFirstCallbackEvent] =
        reinterpret_cast<jvmtiEventReserved>(&dispatch_method_entry);
    t.entries[JVMTI_EVENT_COMPILED_METHOD_LOAD - kFirstCallbackEvent] =
        reinterpret_cast<jvmtiEventReserved>(&dispatch_compiled_method_load);
    t.entries[JVMTI_EVENT_DYNAMIC_CODE_GENERATED - kFirstCallbackEvent] =
        reinterpret_cast<jvmtiEventReserved>(&dispatch_dynamic_code_generated);
    return t;
  }();
  return table;
}

}  // namespace lumetra::jvmti
