// Long-running host programs with one merged, bounded output stream and a
// polite stop of their process group when the context ends.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/util/procstat/procstat.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::conductor {
namespace {

process::LaunchCommand Shell(const std::string& script) {
  process::LaunchCommand lc;
  lc.Command = {"/bin/sh", "-c", script};
  return lc;
}

// Whether the process is gone (or only a zombie waiting for its new parent).
bool Gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = util::ReadProcStat(pid);
    if (stat && !stat->Runs()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProcessCombinedTest, MergedOutputInOrderAndTheExitCode) {
  auto [result, err] = LocalCommandRunner().RunProcessCombined(
      Context::Background(), Shell("echo out; echo err >&2; echo more; exit 0"), {});
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 0);
  EXPECT_EQ(result->Tail, "out\nerr\nmore\n");
  EXPECT_FALSE(result->Truncated);
}

TEST(RunProcessCombinedTest, KeepsOnlyTheEndOfALargeOutput) {
  CombinedOutputOptions options;
  size_t total = 0;
  options.OnOutput = [&](std::string_view piece) { total += piece.size(); };
  auto [result, err] = LocalCommandRunner().RunProcessCombined(
      Context::Background(),
      Shell("head -c 1048576 /dev/zero | tr '\\0' a; printf END; echo tail >&2; exit 3"), options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 3);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exit status 3");
  EXPECT_TRUE(result->Truncated);
  EXPECT_EQ(total, 1048576u + 3 + 5);
  ASSERT_EQ(result->Tail.size(), 64u * 1024);
  EXPECT_TRUE(result->Tail.ends_with("aaaENDtail\n")) << result->Tail.substr(result->Tail.size() - 20);
  EXPECT_EQ(result->Tail.find_first_not_of('a'), 64u * 1024 - 8);
}

TEST(RunProcessCombinedTest, TheContextsEndStopsTheWholeGroup) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<pid_t> child{0};
  std::string seen;
  CombinedOutputOptions options;
  // The program reports the pid of its own child, then waits; the context
  // ends as soon as that line has arrived.
  options.OnOutput = [&](std::string_view piece) {
    seen.append(piece);
    if (seen.find('\n') != std::string::npos && child == 0) {
      child = std::stoi(seen.substr(0, seen.find('\n')));
      cancel();
    }
  };
  // The child outlasts the test's time limit: the run returns only because
  // the cancel ended the group.
  auto [result, err] =
      LocalCommandRunner().RunProcessCombined(ctx, Shell("sleep 3600 & echo $!; wait"), options);
  ASSERT_NE(child.load(), 0);
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, -1);
  EXPECT_TRUE(Gone(child));
}

TEST(RunProcessCombinedTest, AProgramIgnoringTerminationIsKilledAfterTheGracePeriod) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CombinedOutputOptions options;
  options.TerminateGrace = std::chrono::milliseconds(200);
  options.OnOutput = [&](std::string_view piece) {
    if (piece.find("ready") != std::string_view::npos) cancel();
  };
  auto [result, err] = LocalCommandRunner().RunProcessCombined(
      ctx, Shell("trap '' TERM; echo ready; while :; do sleep 1; done"), options);
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Tail, "ready\n");
}

TEST(RunProcessCombinedTest, AProgramThatCannotStartFails) {
  process::LaunchCommand lc;
  lc.Command = {"/nonexistent/analyser", "-o", "x"};
  auto [result, err] = LocalCommandRunner().RunProcessCombined(Context::Background(), lc, {});
  EXPECT_FALSE(result);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::TextOf(err).find("/nonexistent/analyser"), std::string::npos) << errors::TextOf(err);
}

}  // namespace
}  // namespace lumetra::conductor
