#pragma once
// Shared pieces of the session factory and session start tests: the log
// lines of the process logger, and render file systems and database
// factories that fail on purpose.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/rerender.h"

namespace lumetra::render::testing {

// Every entry of the process logger from the first call on.
inline logging::testing::RecordingHook& ProcessLog() {
  static auto hook = [] {
    auto h = std::make_shared<logging::testing::RecordingHook>();
    logging::ProcessLogger()->AddHook(h);
    return h;
  }();
  return *hook;
}

// The entries with exactly this message.
inline std::vector<logging::Entry> Logged(const std::vector<logging::Entry>& entries, const std::string& message) {
  std::vector<logging::Entry> out;
  for (const auto& e : entries)
    if (e.message == message) out.push_back(e);
  return out;
}

class FailingRerender final : public SessionRenderFS {
 public:
  Error Cleanup() override {
    ++cleanups;
    return errors::New("cleanup refused");
  }
  Result<std::string> CreateTempDirForRun(const run::RunID&) override { return errors::New("unused"); }
  Error EmitOutputForRun(const run::RunID&, const std::string&, const std::string&, const OutputMetadata&) override {
    return errors::New("unused");
  }
  Error EmitPendingOutputForRun(const run::RunID&, const std::string&, const OutputMetadata&) override {
    return errors::New("unused");
  }
  Error RemoveRenderForRun(const run::RunID&) override { return errors::New("unused"); }
  int cleanups = 0;
};

class FailingDatabaseFactory final : public DatabaseFactory {
 public:
  Result<std::shared_ptr<Database>> Connect(const std::string&) override { return errors::New("boom"); }
};

}  // namespace lumetra::render::testing
