#pragma once
// Real JVMs in tests: a JVM child of the test that ends when its standard
// input closes, and the check that an attach left no trigger file behind.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/src/testing/testing.h"

namespace lumetra::injector::testing {

// A JVM of the test; closing its standard input ends it, and it then
// removes its attach socket and perf-data file itself.
struct Jvm {
  explicit Jvm(std::unique_ptr<agent::testing::Child> c) : child(std::move(c)) {}
  Jvm(Jvm&&) = default;
  std::unique_ptr<agent::testing::Child> child;
  agent::testing::Child* operator->() const { return child.get(); }
  std::string pid() const { return std::to_string(child->pid()); }
  // Ends the JVM, waiting up to 20 s.
  void stop() {
    if (!child) return;
    child->close_stdin();
    child->wait(std::chrono::seconds(20));
  }
  ~Jvm() { stop(); }
};

// No ".attach_pid" trigger file stands in `dir`.
inline bool no_attach_trigger_in(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".attach_pid", 0) == 0) return false;
  }
  return true;
}

}  // namespace lumetra::injector::testing
