#pragma once
// Methods and classes of the JVM as the agent names them: "pkg.Class" class
// names, "pkg/Source.java" source paths, full names like
// java.lang.String::hashCode()I, and line-number tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jni/src/jvmti/mod.h"

namespace lumetra::jvmti {

struct MethodName {
  std::string name;
  std::string signature;  // descriptor form, "(I)V"
  std::string generic;    // empty when the method has none
};

struct LineNumberEntry {
  std::int64_t start_location = 0;
  std::int32_t line_number = 0;
};

// Owned text of a string JVMTI allocated (invalid UTF-8 sequences become
// U+FFFD); the JVMTI memory is handed back. A null string gives "".
std::string take_jvmti_string(JvmtiEnv env, char* text);

// "Ljava/lang/String;" -> "java.lang.String"; a signature that does not
// start with "L" is kept as it is.
std::string class_name_from_signature(std::string_view signature);

// The package directory of `signature` followed by `source_file`:
// ("Ljava/lang/String;", "String.java") -> "java/lang/String.java".
std::string source_path_from(std::string_view signature, std::string_view source_file);

class Method {
 public:
  Method(JvmtiEnv env, jmethodID id) : env_(env), id_(id) {}
  JvmtiEnv env() const { return env_; }
  jmethodID id() const { return id_; }
  // The same environment with another method.
  Method with_id(jmethodID id) const { return Method(env_, id); }

  Expected<MethodName, JvmtiError> name_and_signature() const;
  Expected<std::string, JvmtiError> class_name() const;
  // class name + "::" + name + signature.
  Expected<std::string, JvmtiError> full_name() const;
  Expected<std::string, JvmtiError> source_file_path() const;
  Expected<std::vector<LineNumberEntry>, JvmtiError> line_number_table() const;

 private:
  Expected<std::string, JvmtiError> class_signature() const;

  JvmtiEnv env_;
  jmethodID id_;
};

}  // namespace lumetra::jvmti
