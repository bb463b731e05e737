#pragma once
// Shared pieces of the run store tests: temporary data directories, runs
// made through the collection, and a second process (run_test_helper) that
// holds locks or keeps writing until it is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"

#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

extern char** environ;

namespace lumetra::run::testing {

using TempDir = testsupport::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool PathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The catalogue key of the first message in the error, or "".
inline std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

inline std::string MetaOf(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  if (!m) return "";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "" : it->second;
}

inline std::shared_ptr<RunCollection> NewCollection(const std::string& primary,
                                                    const std::vector<std::string>& secondaries = {}) {
  auto c = RunCollection::NewRunCollectionWithSecondaryPaths(primary, secondaries);
  EXPECT_TRUE(c.ok()) << errors::TextOf(c.error());
  return c.ok() ? *c : nullptr;
}

inline cdf::Metadata FinishedMetadata(const std::string& name = "run") {
  cdf::Metadata md;
  md.EngineVersion = "1.2.3";
  md.Name = name;
  md.RecipeName = "recipe";
  md.WorkloadType = "Launch";
  md.RunResult = "success";
  md.TargetName = "local";
  return md;
}

// A run made as recipe execution makes one, with a metadata component.
inline RunID MakeRun(const RunCollection& c, const cdf::Metadata& md = FinishedMetadata(),
                     const std::vector<std::string>& components = {}) {
  auto builder = c.RunBuilder();
  EXPECT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                        cdf::kMetadataFileName);
  for (const auto& p : components) builder->AddComponent(cdf::ComponentType{"file", "1.0"}, p);
  auto [id, err] = c.CreateRun(*builder, md);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  return id;
}

// The other process of a test. It prints "ready" once it holds what it was
// asked to hold (or made its first round of writes) and then keeps going
// until it is killed.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    // With every signal at its default and none blocked, whatever the test
    // process catches or blocks.
    testsupport::SpawnSpec spec;
    spec.argv = {RUN_TEST_HELPER};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.Dup(fds[1], STDOUT_FILENO);
    pid_ = testsupport::Spawn(spec);
    const int rc = pid_ < 0 ? errno : 0;
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      pid_ = -1;
    }
  }
  ~Helper() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Waits for the helper's "ready" line; false (with its output) when it
  // ended or did not get there in time.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got_.find("ready\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p {
        out_, POLLIN, 0
      };
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Output() const { return got_; }
  // Everything the helper wrote, read to the end of its output (after Kill).
  const std::string& DrainOutput() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

  // SIGKILL, then reaps the process.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string got_;
};

}  // namespace lumetra::run::testing
