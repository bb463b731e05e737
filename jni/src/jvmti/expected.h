#pragma once
// A value or an error (C++20 has no std::expected): the result type of the
// JVM side, both of the agent's JVM calls and of the injector's Flight
// Recorder reader. No JNI headers, so a file reader can use it alone.

#include <utility>
#include <variant>

namespace lumetra::jvmti {

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace lumetra::jvmti
