#pragma once
// Records what the process logger emits, for tests that check log lines.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/logging/logger.h"

namespace lumetra::testsupport {

class LogRecorder final : public logging::Hook {
 public:
  // The recorder attached to the process logger (attached on first use).
  static LogRecorder& Process() {
    static LogRecorder* r = [] {
      auto hook = std::make_shared<LogRecorder>();
      logging::ProcessLogger()->AddHook(hook);
      return hook.get();
    }();
    return *r;
  }

  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  Error Fire(const logging::Entry& e) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      entries_.push_back(e);
    }
    cv_.notify_all();
    return nullptr;
  }
  // Everything recorded since the last Take().
  std::vector<logging::Entry> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(entries_, {});
  }
  // Everything recorded since the last Take(), kept.
  std::vector<logging::Entry> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
  }
  // Waits until an entry with this message has been recorded.
  std::optional<logging::Entry> WaitFor(const std::string& msg,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<logging::Entry> found;
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : entries_) {
        if (e.message == msg) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  static std::vector<logging::Entry> With(const std::vector<logging::Entry>& all, const std::string& msg) {
    std::vector<logging::Entry> out;
    for (const auto& e : all)
      if (e.message == msg) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<logging::Entry> entries_;
};

}  // namespace lumetra::testsupport
