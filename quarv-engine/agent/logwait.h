#pragma once
// Waiting for log entries in the link's tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::agent::testing {

inline std::vector<logging::Entry> EntriesWith(const std::string& msg) {
  return testsupport::LogRecorder::With(testsupport::LogRecorder::Process().All(), msg);
}

// Waits until `n` entries with this message were recorded since the last
// Take(); returns them.
inline std::vector<logging::Entry> WaitForEntries(const std::string& msg, size_t n,
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = EntriesWith(msg);
    if (found.size() >= n || std::chrono::steady_clock::now() >= end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace lumetra::agent::testing
