#pragma once
// Test fixture: a jvmtiEnv and a JavaVM whose function tables hold only the
// functions the binding layer calls, answering from tables the test fills.
// Production code never includes this.

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumetra::jvmti::testing {

struct FakeMethod {
  std::string name;
  std::string signature;
  std::string class_signature;
  std::optional<std::string> source_file;                  // none: Absent information
  std::optional<std::vector<jvmtiLineNumberEntry>> lines;  // none: Absent information
  jvmtiError name_error = JVMTI_ERROR_NONE;
  bool throw_on_name = false;  // GetMethodName throws a C++ exception
};

class FakeJvmti : public _jvmtiEnv {
 public:
  FakeJvmti() {
    std::memset(&table_, 0, sizeof(table_));
    table_.Allocate = nullptr;
    table_.Deallocate = &Deallocate_;
    table_.GetMethodName = &GetMethodName_;
    table_.GetMethodDeclaringClass = &GetMethodDeclaringClass_;
    table_.GetClassSignature = &GetClassSignature_;
    table_.GetSourceFileName = &GetSourceFileName_;
    table_.GetLineNumberTable = &GetLineNumberTable_;
    table_.SetEventNotificationMode = &SetEventNotificationMode_;
    table_.SetEventCallbacks = &SetEventCallbacks_;
    table_.AddCapabilities = &AddCapabilities_;
    table_.GetJLocationFormat = &GetJLocationFormat_;
    table_.GenerateEvents = &GenerateEvents_;
    functions = &table_;
  }
  FakeJvmti(const FakeJvmti&) = delete;
  FakeJvmti& operator=(const FakeJvmti&) = delete;

  jvmtiEnv* env() { return this; }
  jvmtiInterface_1_& table() { return table_; }

  jmethodID add_method(FakeMethod m) {
    std::lock_guard lock(mutex_);
    const auto id = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x1000 + 0x10 * (methods_.size() + 1)));
    methods_[id] = std::move(m);
    return id;
  }
  FakeMethod& method(jmethodID id) { return methods_.at(id); }

  // Results the test chooses.
  jvmtiError add_capabilities_result = JVMTI_ERROR_NONE;
  jvmtiError set_callbacks_result = JVMTI_ERROR_NONE;
  jvmtiError clear_callbacks_result = JVMTI_ERROR_NONE;
  jvmtiError generate_compiled_result = JVMTI_ERROR_NONE;
  jvmtiJlocationFormat location_format = JVMTI_JLOCATION_JVMBCI;

  // What the binding did.
  std::vector<std::string> calls;
  std::optional<jvmtiCapabilities> added_capabilities;
  std::optional<jvmtiEventCallbacks> callbacks;  // none: cleared (or never set)
  jint callbacks_size = -1;
  std::map<jvmtiEvent, jvmtiEventMode> event_modes;
  int outstanding_allocations() const { return outstanding_; }
  int line_table_requests(jmethodID id) const {
    auto it = line_requests_.find(id);
    return it == line_requests_.end() ? 0 : it->second;
  }

 private:
  static FakeJvmti& self(jvmtiEnv* e) { return *static_cast<FakeJvmti*>(e); }
  char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    ++outstanding_;
    return p;
  }
  const FakeMethod* find(jmethodID id) {
    auto it = methods_.find(id);
    return it == methods_.end() ? nullptr : &it->second;
  }
  void record(std::string c) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(c));
  }

  static jvmtiError JNICALL Deallocate_(jvmtiEnv* e, unsigned char* mem) {
    std::free(mem);
    --self(e).outstanding_;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetMethodName_(jvmtiEnv* e, jmethodID id, char** name, char** sig, char** gen) {
    auto& f = self(e);
    const FakeMethod* m = f.find(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    if (m->throw_on_name) throw std::runtime_error("fake GetMethodName failure");
    if (m->name_error != JVMTI_ERROR_NONE) return m->name_error;
    if (name) *name = f.dup(m->name);
    if (sig) *sig = f.dup(m->signature);
    if (gen) *gen = nullptr;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetMethodDeclaringClass_(jvmtiEnv* e, jmethodID id, jclass* klass) {
    if (self(e).find(id) == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    *klass = reinterpret_cast<jclass>(id);  // the class handle names the method
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetClassSignature_(jvmtiEnv* e, jclass klass, char** sig, char** gen) {
    auto& f = self(e);
    const FakeMethod* m = f.find(reinterpret_cast<jmethodID>(klass));
    if (m == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (sig) *sig = f.dup(m->class_signature);
    if (gen) *gen = nullptr;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetSourceFileName_(jvmtiEnv* e, jclass klass, char** file) {
    auto& f = self(e);
    const FakeMethod* m = f.find(reinterpret_cast<jmethodID>(klass));
    if (m == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (!m->source_file) return JVMTI_ERROR_ABSENT_INFORMATION;
    *file = f.dup(*m->source_file);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetLineNumberTable_(jvmtiEnv* e, jmethodID id, jint* count, jvmtiLineNumberEntry** t) {
    auto& f = self(e);
    ++f.line_requests_[id];
    const FakeMethod* m = f.find(id);
    if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
    if (!m->lines) return JVMTI_ERROR_ABSENT_INFORMATION;
    const auto& lines = *m->lines;
    auto* mem = static_cast<jvmtiLineNumberEntry*>(std::malloc(sizeof(jvmtiLineNumberEntry) * (lines.size() + 1)));
    if (!lines.empty()) std::memcpy(mem, lines.data(), sizeof(jvmtiLineNumberEntry) * lines.size());
    ++f.outstanding_;
    *count = static_cast<jint>(lines.size());
    *t = mem;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL SetEventNotificationMode_(jvmtiEnv* e, jvmtiEventMode mode, jvmtiEvent ev, jthread, ...) {
    auto& f = self(e);
    f.record(std::string(mode == JVMTI_ENABLE ? "enable " : "disable ") + std::to_string(ev));
    std::lock_guard lock(f.mutex_);
    f.event_modes[ev] = mode;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL SetEventCallbacks_(jvmtiEnv* e, const jvmtiEventCallbacks* cb, jint size) {
    auto& f = self(e);
    f.record(cb ? "set callbacks" : "clear callbacks");
    std::lock_guard lock(f.mutex_);
    f.callbacks_size = size;
    if (cb == nullptr) {
      if (f.clear_callbacks_result != JVMTI_ERROR_NONE) return f.clear_callbacks_result;
      f.callbacks.reset();
      return JVMTI_ERROR_NONE;
    }
    if (f.set_callbacks_result != JVMTI_ERROR_NONE) return f.set_callbacks_result;
    // Like a JVM, take the entries this header knows.
    std::memcpy(&f.callbacks.emplace(), cb, sizeof(jvmtiEventCallbacks));
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL AddCapabilities_(jvmtiEnv* e, const jvmtiCapabilities* caps) {
    auto& f = self(e);
    f.record("add capabilities");
    if (f.add_capabilities_result != JVMTI_ERROR_NONE) return f.add_capabilities_result;
    f.added_capabilities = *caps;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GetJLocationFormat_(jvmtiEnv* e, jvmtiJlocationFormat* format) {
    *format = self(e).location_format;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL GenerateEvents_(jvmtiEnv* e, jvmtiEvent ev) {
    auto& f = self(e);
    f.record("generate " + std::to_string(ev));
    if (ev == JVMTI_EVENT_COMPILED_METHOD_LOAD) return f.generate_compiled_result;
    return JVMTI_ERROR_NONE;
  }

  jvmtiInterface_1_ table_;
  std::recursive_mutex mutex_;
  std::map<jmethodID, FakeMethod> methods_;
  std::map<jmethodID, int> line_requests_;
  int outstanding_ = 0;
};

// A JavaVM whose GetEnv hands out one FakeJvmti for a JVMTI version, and no
// JNI environment (JNI_EVERSION).
class FakeJavaVm : public JavaVM_ {
 public:
  explicit FakeJavaVm(FakeJvmti* env) : env_(env) {
    std::memset(&table_, 0, sizeof(table_));
    table_.GetEnv = &GetEnv_;
    table_.AttachCurrentThreadAsDaemon = &AttachCurrentThreadAsDaemon_;
    functions = &table_;
  }
  JavaVM* vm() { return this; }
  jint get_env_result = JNI_OK;
  jint attach_result = JNI_OK;
  int attach_calls = 0;

 private:
  static FakeJavaVm& self(JavaVM* vm) { return *static_cast<FakeJavaVm*>(vm); }
  static jint JNICALL GetEnv_(JavaVM* vm, void** out, jint version) {
    auto& f = self(vm);
    if ((version & JVMTI_VERSION_MASK_INTERFACE_TYPE) != JVMTI_VERSION_INTERFACE_JVMTI) return JNI_EVERSION;
    if (f.get_env_result != JNI_OK) return f.get_env_result;
    *out = f.env_;
    return JNI_OK;
  }
  static jint JNICALL AttachCurrentThreadAsDaemon_(JavaVM* vm, void** penv, void*) {
    auto& f = self(vm);
    ++f.attach_calls;
    *penv = nullptr;
    return f.attach_result;
  }
  JNIInvokeInterface_ table_;
  FakeJvmti* env_;
};

}  // namespace lumetra::jvmti::testing
