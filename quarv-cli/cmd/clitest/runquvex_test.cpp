// Running a program through the helper the command line's tests share.
#include "quarv-cli/cmd/clitest/runquvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace lumetra::clitest {
namespace {

using namespace std::chrono_literals;

// Two runs that overlap in one folder (a listing and the stop that ends it)
// each get what they printed, whichever ends first.
TEST(RunProgram, OverlappingRunsKeepWhatEachPrinted) {
  testsupport::TempDir dir("runprogram");
  RunOptions o;
  o.scratch = dir.path();
  o.workdir = dir.path();
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.close_stdin = true;
  auto first = std::async(std::launch::async, [&] {
    return RunProgram("/bin/sh",
                      {"-c", "touch started; while [ ! -e go ]; do sleep 0.01; done; echo first; echo first-err >&2"},
                      o);
  });
  // The second starts once the first has its output open, and ends first.
  const std::string started = dir.path() + "/started";
  while (!std::filesystem::exists(started) && first.wait_for(10ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << first.get().err;
  Output second = RunProgram("/bin/sh", {"-c", "echo second; echo second-err >&2; exit 3"}, o);
  testsupport::WriteFile(dir.path() + "/go", "");
  Output got = first.get();
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "first\n");
  EXPECT_EQ(got.err, "first-err\n");
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.out, "second\n");
  EXPECT_EQ(second.err, "second-err\n");
  // Nothing of either run is left in the folder.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"go", "started"}));
}

}  // namespace
}  // namespace lumetra::clitest
