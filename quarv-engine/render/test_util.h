#pragma once
// Shared pieces of the render tests.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::render::testing {

// A database key no other test of the process uses (instances are shared
// process-wide by key).
inline std::string UniqueKey(const std::string& hint) {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  return hint + ":" + name + ":" + std::to_string(++n);
}

inline std::string TextOf(const Error& err) { return errors::TextOf(err); }

// Sets the process logger's level for one scope.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(logging::Level level) : old_(logging::ProcessLogger()->GetLevel()) {
    logging::ProcessLogger()->SetLevel(level);
  }
  ~ScopedLogLevel() { logging::ProcessLogger()->SetLevel(old_); }

 private:
  logging::Level old_;
};

}  // namespace lumetra::render::testing
