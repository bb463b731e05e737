#include "jni/src/jvmti/method.h"

#include "jni/src/jvmti/utf8.h"

namespace lumetra::jvmti {

namespace {

constexpr jvmtiError kMissingFunction = JVMTI_ERROR_INTERNAL;

void deallocate(JvmtiEnv env, void* memory) {
  if (memory != nullptr && env.raw()->functions->Deallocate != nullptr) {
    env.raw()->functions->Deallocate(env.raw(), static_cast<unsigned char*>(memory));
  }
}

// Takes every string a call returned, so none leaks even when a later step
// fails.
struct TakenStrings {
  JvmtiEnv env;
  char* a = nullptr;
  char* b = nullptr;
  char* c = nullptr;
  ~TakenStrings() {
    deallocate(env, a);
    deallocate(env, b);
    deallocate(env, c);
  }
  std::string take(char*& s) {
    char* p = s;
    s = nullptr;
    return take_jvmti_string(env, p);
  }
};

}  // namespace

std::string take_jvmti_string(JvmtiEnv env, char* text) {
  if (text == nullptr) return std::string();
  std::string out;
  try {
    out = decode_utf8_lossy(std::string_view(text));
  } catch (...) {
    deallocate(env, text);
    throw;
  }
  deallocate(env, text);
  return out;
}

std::string class_name_from_signature(std::string_view signature) {
  if (signature.empty() || signature.front() != 'L') return std::string(signature);
  std::string name(signature.substr(1));
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  if (!name.empty() && name.back() == ';') name.pop_back();
  return name;
}

std::string source_path_from(std::string_view signature, std::string_view source_file) {
  std::string path;
  if (!signature.empty() && signature.front() == 'L') {
    const std::string_view rest = signature.substr(1);
    const auto slash = rest.rfind('/');
    if (slash != std::string_view::npos) path.assign(rest.substr(0, slash + 1));
  }
  path.append(source_file);
  return path;
}

Expected<MethodName, JvmtiError> Method::name_and_signature() const {
  auto* fn = env_.raw()->functions->GetMethodName;
  if (fn == nullptr) return *jvmti_result(kMissingFunction);
  TakenStrings s{env_};
  if (auto err = jvmti_result(fn(env_.raw(), id_, &s.a, &s.b, &s.c))) return *err;
  MethodName out;
  out.name = s.take(s.a);
  out.signature = s.take(s.b);
  out.generic = s.take(s.c);
  if (out.name.empty()) out.name = "<unknown>";
  if (out.signature.empty()) out.signature = "()";
  return out;
}

Expected<std::string, JvmtiError> Method::class_signature() const {
  auto* declaring = env_.raw()->functions->GetMethodDeclaringClass;
  auto* signature = env_.raw()->functions->GetClassSignature;
  if (declaring == nullptr || signature == nullptr) return *jvmti_result(kMissingFunction);
  jclass klass = nullptr;
  if (auto err = jvmti_result(declaring(env_.raw(), id_, &klass))) return *err;
  TakenStrings s{env_};
  if (auto err = jvmti_result(signature(env_.raw(), klass, &s.a, nullptr))) return *err;
  return s.take(s.a);
}

Expected<std::string, JvmtiError> Method::class_name() const {
  auto sig = class_signature();
  if (!sig) return sig.error();
  return class_name_from_signature(*sig);
}

Expected<std::string, JvmtiError> Method::full_name() const {
  auto klass = class_name();
  if (!klass) return klass.error();
  auto name = name_and_signature();
  if (!name) return name.error();
  return *klass + "::" + name->name + name->signature;
}

Expected<std::string, JvmtiError> Method::source_file_path() const {
  auto* declaring = env_.raw()->functions->GetMethodDeclaringClass;
  auto* source = env_.raw()->functions->GetSourceFileName;
  if (declaring == nullptr || source == nullptr) return *jvmti_result(kMissingFunction);
  jclass klass = nullptr;
  if (auto err = jvmti_result(declaring(env_.raw(), id_, &klass))) return *err;
  std::string file;
  {
    TakenStrings s{env_};
    if (auto err = jvmti_result(source(env_.raw(), klass, &s.a))) return *err;
    file = s.take(s.a);
  }
  auto* signature = env_.raw()->functions->GetClassSignature;
  if (signature == nullptr) return *jvmti_result(kMissingFunction);
  TakenStrings s{env_};
  if (auto err = jvmti_result(signature(env_.raw(), klass, &s.a, nullptr))) return *err;
  return source_path_from(s.take(s.a), file);
}

Expected<std::vector<LineNumberEntry>, JvmtiError> Method::line_number_table() const {
  auto* fn = env_.raw()->functions->GetLineNumberTable;
  if (fn == nullptr) return *jvmti_result(kMissingFunction);
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  const jvmtiError code = fn(env_.raw(), id_, &count, &table);
  struct Release {
    JvmtiEnv env;
    jvmtiLineNumberEntry* table;
    ~Release() { deallocate(env, table); }
  } release{env_, table};
  if (auto err = jvmti_result(code)) return *err;
  std::vector<LineNumberEntry> out;
  if (table != nullptr && count > 0) {
    out.reserve(static_cast<std::size_t>(count));
    for (jint i = 0; i < count; ++i) {
      out.push_back({static_cast<std::int64_t>(table[i].start_location), static_cast<std::int32_t>(table[i].line_number)});
    }
  }
  return out;
}

}  // namespace lumetra::jvmti
