#include "quarv-engine/logging/deferred_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace lumetra::logging::testing;

Entry At(std::string message, Level level = Level::Info, Fields data = {}) {
  return Entry{March7(), level, std::move(message), std::move(data)};
}

std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : Lines(ReadFile(path))) out.push_back(nlohmann::json::parse(line).at("message"));
  return out;
}

std::shared_ptr<DeferredFileOpenLogHook> NewHook() {
  return std::make_shared<DeferredFileOpenLogHook>(std::make_shared<JSONLinesFormatter>());
}

TEST(DeferredFileOpenLogHookTest, NewHookBuffersForEveryLevel) {
  auto hook = NewHook();
  EXPECT_FALSE(hook->IsOpened());
  EXPECT_EQ(hook->BufferedEntries(), 0u);
  EXPECT_THAT(hook->Levels(), ElementsAre(Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info,
                                          Level::Debug, Level::Trace));
  EXPECT_EQ(hook->Close(), nullptr);  // nothing open: nothing to do
}

TEST(DeferredFileOpenLogHookTest, EntriesBeforeTheSwapComeFirstInOrder) {
  TempDir dir;
  mode_t old_mask = umask(022);
  auto hook = NewHook();
  ASSERT_EQ(hook->Fire(At("one")), nullptr);
  ASSERT_EQ(hook->Fire(At("two", Level::Warn, {{"runID", "r-1"}})), nullptr);
  ASSERT_EQ(hook->Fire(At("three", Level::Debug)), nullptr);
  EXPECT_EQ(hook->BufferedEntries(), 3u);

  const std::string path = dir / "log.json";
  ASSERT_EQ(hook->SwapToFile(path), nullptr);
  EXPECT_TRUE(hook->IsOpened());
  EXPECT_EQ(hook->BufferedEntries(), 0u);
  ASSERT_EQ(hook->Fire(At("four")), nullptr);
  ASSERT_EQ(hook->Fire(At("five", Level::Error)), nullptr);

  EXPECT_THAT(Messages(path), ElementsAre("one", "two", "three", "four", "five"));
  auto lines = Lines(ReadFile(path));
  EXPECT_EQ(lines[1],
            R"({"context":{"runID":"r-1"},"message":"two","severity":"warning","timestamp":"2025-03-07T13:05:09Z"})");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
  umask(old_mask);
}

TEST(DeferredFileOpenLogHookTest, SamePathAgainIsFineAnotherPathFails) {
  TempDir dir;
  auto hook = NewHook();
  const std::string first = dir / "first.json";
  const std::string second = dir / "second.json";
  ASSERT_EQ(hook->SwapToFile(first), nullptr);
  EXPECT_EQ(hook->SwapToFile(first), nullptr);
  Error err = hook->SwapToFile(second);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "cannot open log file '" + second + "': log already opened with a different filename '" +
                             first + "'");
  ASSERT_EQ(hook->Fire(At("after")), nullptr);
  EXPECT_THAT(Messages(first), ElementsAre("after"));
  EXPECT_FALSE(util::PathExists(second).value());
}

TEST(DeferredFileOpenLogHookTest, FailedSwapKeepsEveryEntry) {
  TempDir dir;
  WriteFile(dir / "plain-file", "x");
  struct Case {
    std::string name;
    std::string path;
    std::string cause;
    int errno_value;
  };
  const std::vector<Case> cases = {
      {"missing directory", dir / "no-such-dir/log.json", "no such file or directory", ENOENT},
      {"parent is a file", dir / "plain-file/log.json", "not a directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = NewHook();
    ASSERT_EQ(hook->Fire(At("a")), nullptr);
    ASSERT_EQ(hook->Fire(At("b")), nullptr);
    Error err = hook->SwapToFile(c.path);
    ASSERT_NE(err, nullptr);
    // The error names the element on the way that is not a folder.
    EXPECT_EQ(err->Text(),
              "failed to swap to log file '" + c.path + "': open " + util::DirPath(c.path) + ": " + c.cause);
    EXPECT_EQ(util::ErrnoOf(err), c.errno_value);  // the cause stays reachable
    EXPECT_FALSE(hook->IsOpened());
    EXPECT_EQ(hook->BufferedEntries(), 2u);

    // Still buffering; a later swap gets everything.
    ASSERT_EQ(hook->Fire(At("c")), nullptr);
    const std::string good = dir / (c.name + ".json");
    ASSERT_EQ(hook->SwapToFile(good), nullptr);
    EXPECT_THAT(Messages(good), ElementsAre("a", "b", "c"));
  }
}

TEST(DeferredFileOpenLogHookTest, WriteFailureDuringSwapKeepsEveryEntry) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  auto hook = NewHook();
  ASSERT_EQ(hook->Fire(At("a")), nullptr);
  ASSERT_EQ(hook->Fire(At("b")), nullptr);
  // A log opens regular files only: the device comes open, as the run's
  // log does.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Error err = hook->SwapToFile("/dev/full", LogFile::Adopt(full, "/dev/full"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "write /dev/full: no space left on device");
  EXPECT_TRUE(util::IsLowDiskSpace(err));
  EXPECT_FALSE(hook->IsOpened());
  EXPECT_EQ(hook->BufferedEntries(), 2u);

  const std::string good = dir / "log.json";
  ASSERT_EQ(hook->SwapToFile(good), nullptr);
  EXPECT_THAT(Messages(good), ElementsAre("a", "b"));
}

TEST(DeferredFileOpenLogHookTest, ExistingFileIsAppendedTo) {
  TempDir dir;
  const std::string path = dir / "log.json";
  WriteFile(path, "earlier line\n");
  auto hook = NewHook();
  ASSERT_EQ(hook->Fire(At("new")), nullptr);
  ASSERT_EQ(hook->SwapToFile(path), nullptr);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST(DeferredFileOpenLogHookTest, UnformattableEntries) {
  TempDir dir;
  auto hook = NewHook();
  ASSERT_EQ(hook->Fire(At("good")), nullptr);
  ASSERT_EQ(hook->Fire(At("bad", Level::Info, {{"x", std::nan("")}})), nullptr);
  ASSERT_EQ(hook->Fire(At("also good")), nullptr);
  const std::string path = dir / "log.json";
  // The file is opened; the entry that can never be written is reported.
  Error err = hook->SwapToFile(path);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "log file '" + path + "' opened; 1 earlier log entries could not be formatted and were left out");
  ASSERT_EQ(err->Causes().size(), 1u);
  EXPECT_TRUE(hook->IsOpened());
  EXPECT_EQ(hook->SwapToFile(path), nullptr);

  // Once open, the failing entry's Fire reports the failure itself.
  EXPECT_NE(hook->Fire(At("bad again", Level::Info, {{"x", std::nan("")}})), nullptr);
  ASSERT_EQ(hook->Fire(At("last")), nullptr);
  EXPECT_THAT(Messages(path), ElementsAre("good", "also good", "last"));
}

TEST(DeferredFileOpenLogHookTest, FireAfterCloseFailsToWrite) {
  TempDir dir;
  auto hook = NewHook();
  const std::string path = dir / "log.json";
  ASSERT_EQ(hook->SwapToFile(path), nullptr);
  ASSERT_EQ(hook->Fire(At("in")), nullptr);
  EXPECT_EQ(hook->Close(), nullptr);
  EXPECT_EQ(hook->Close(), nullptr);
  Error err = hook->Fire(At("too late"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "write " + path + ": file already closed");
  EXPECT_TRUE(hook->IsOpened());
  EXPECT_EQ(hook->SwapToFile(path), nullptr);  // the state is not reset
  EXPECT_THAT(Messages(path), ElementsAre("in"));
}

TEST(DeferredFileOpenLogHookTest, ConcurrentFiringAcrossTheSwap) {
  TempDir dir;
  auto hook = NewHook();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  const std::string path = dir / "log.json";
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Long enough that torn writes would show.
        std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(200, 'x');
        EXPECT_EQ(hook->Fire(At(msg, Level::Info, {{"thread", t}, {"seq", i}})), nullptr);
        fired++;
      }
    });
  }
  while (fired.load() < kThreads * kPerThread / 3) std::this_thread::yield();
  ASSERT_EQ(hook->SwapToFile(path), nullptr);
  for (auto& t : ts) t.join();

  std::vector<int> next(kThreads, 0);
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line);  // throws on a torn line
    int t = j["context"]["thread"];
    int seq = j["context"]["seq"];
    EXPECT_EQ(seq, next[t]) << "thread " << t;  // each thread's entries in order
    next[t] = seq + 1;
  }
}

}  // namespace
}  // namespace lumetra::logging
