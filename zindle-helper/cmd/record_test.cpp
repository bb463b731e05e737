// The record session and the metric preparation in-process, with shortened
// deadlines and grace periods.

#include "zindle-helper/cmd/record.h"

#include "zindle-helper/runner/captured_log.h"
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "zindle-helper/cmd/cli_test_support.h"
#include "zindle-helper/common/test_support.h"
#include "zindle-helper/data_processing/metrics_fixtures.h"

namespace zindle::cmd {
namespace {

using namespace std::chrono_literals;
using namespace zindle::cmd::testing;

// Each test runs against a scratch directory in which scripts stand in for zindle and the
// workload. SetUp puts its tools folder first in PATH, so code that is given no tool path, such as
// prepareMetricsConfig, still reaches the fake. Tests steer the fake by dropping empty marker
// files beside it, such as list.hang, list.fail or sample.ignore.
class ZindleRecordSession : public ::testing::Test {
protected:
  void SetUp() override {
    writeScript(dir_ / "tools" / "zindle.exe", kFakeZindle);
    writeFile(dir_ / "tools" / "capture.json", kCapture);
    writeFile(dir_ / "tools" / "catalog.json", data_processing::testing::kCatalog);
    writeFile(dir_ / "tools" / "test.json", data_processing::testing::TestResults());
    writeScript(dir_ / "work" / "app", kWorkload);
    writeFile(dir_ / "work" / "app.pdb", "pdb");
    const char* path = std::getenv("PATH");
    // getenv gives null for an unset variable, which a std::string can't be built from. The text
    // is copied before setenv because that call may invalidate the pointer.
    savedPath_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "tools").string() + ":/usr/bin:/bin").c_str(), 1);
    log_ = std::make_unique<runner::testing::CapturedLog>();
  }
  void TearDown() override {
    log_.reset();
    ::setenv("PATH", savedPath_.c_str(), 1);
  }
  std::string tool() const { return (dir_ / "tools" / "zindle.exe").string(); }
  // Turns the outcome of a call into a comparable pair: the code and text of an ExitError, -1 and
  // the text for other standard exceptions, or 0 and empty text when nothing was thrown.
  template <class F>
  static std::pair<int, std::string> failure(F f) {
    try {
      f();
    } catch (const common::ExitError& e) {
      return {e.Code, e.what()};
    } catch (const std::exception& e) {
      return {-1, e.what()};
    }
    return {0, ""};
  }
  common::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string savedPath_;
  std::unique_ptr<runner::testing::CapturedLog> log_;
};

TEST_F(ZindleRecordSession, DiscoveryCommandFailures) {
  EXPECT_EQ(runZindleJSON(tool(), {"list", "--verbose", "--json"}), data_processing::testing::kCatalog);

  writeFile(dir_ / "tools" / "list.hang", "");
  EXPECT_EQ(failure([&] { runZindleJSON(tool(), {"list"}, 300ms); }).second,
            "zindle discovery timed out: context deadline exceeded");
  RecordArgs args;
  args.Frequency = "normal";
  // The same timeout, reached through prepareMetricsConfig, arrives as an ExitError with code 10
  // and unchanged text.
  EXPECT_EQ(failure([&] { prepareMetricsConfig(args, 300ms); }),
            std::make_pair(10, std::string("zindle discovery timed out: context deadline exceeded")));

  // The hang marker has to go first, or the next call would wait instead of failing.
  fs::remove(dir_ / "tools" / "list.hang");
  writeFile(dir_ / "tools" / "list.fail", "");
  EXPECT_EQ(failure([&] { runZindleJSON(tool(), {"list"}); }).second, "zindle discovery failed: exit status 1: oops");
  // rfind with position 0 matches only at the start, so a result of 0 means the message has this
  // prefix; the system's wording after it is left open.
  EXPECT_EQ(failure([&] { runZindleJSON((dir_ / "missing.exe").string(), {"list"}); }).second.rfind(
                "could not run zindle discovery: ", 0),
            0u);
}

TEST_F(ZindleRecordSession, MetricPeriodsAndCore) {
  struct Case {
    std::string frequency;
    // An unknown frequency name falls back to the period of normal.
    std::uint64_t period;
  } cases[] = {{"low", 1000000000}, {"normal", 200000000}, {"high", 50000000}, {"other", 200000000}};
  for (const auto& c : cases) EXPECT_EQ(metricSamplingPeriod(c.frequency), c.period) << c.frequency;

  RecordArgs args;
  args.Frequency = "low";
  args.MetricsGroups = {"general", "branch", "l1d_miss"};
  args.Core = 2;
  writeFile(dir_ / "tools" / "test.json",
            data_processing::testing::TestResults(
                "True", "0x11,0x8,0x22,0x21,0x3,0x4",
                "1000000000,1000000000,1000000000,1000000000,1000000000,1000000000"));
  auto config = prepareMetricsConfig(args);
  // Stops here on an empty list, which the loop below would accept without checking anything.
  ASSERT_FALSE(config.Events.empty());
  for (const auto& e : config.Events) EXPECT_EQ(e.Period, 1000000000u);
  EXPECT_EQ(config.Core, 2u);
  std::string test = readFile(dir_ / "tools" / "args.test");
  // The fake records its arguments one per line, which pins their order as well; the closing -c 2
  // comes from args.Core.
  EXPECT_EQ(test, "test\n--sampling-events\n-e\n" + config.EventArgument() + "\n--json\n-c\n2\n");
}

TEST_F(ZindleRecordSession, ToolIgnoringTheInterruptIsKilledAfterTheGrace) {
  writeFile(dir_ / "tools" / "sample.ignore", "");
  RecordArgs args;
  args.OutputDir = (dir_ / "out").string();
  args.CollectionType = "samples";
  args.WorkloadCmd = (dir_ / "work" / "app").string();
  std::ostringstream out;
  auto session = createRecordSession(args, out);
  session->zindleGrace = 300ms;
  session->workloadGrace = 300ms;
  session->processArgs();
  // run() blocks until the collection is stopped, so it gets its own thread and the stop comes
  // from this one.
  auto running = std::async(std::launch::async, [&] { return failure([&] { session->run(); }); });
  fs::path pidFile = dir_ / "tools" / "sample.pid";
  // Polls for at most 1000 x 10 ms, about ten seconds, until the fake has written its PID;
  // stopping earlier could miss the running tool.
  for (int i = 0; i < 1000 && readFile(pidFile).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string toolPid = readFile(pidFile);
  ASSERT_FALSE(toolPid.empty());
  toolPid.erase(toolPid.find_last_not_of('\n') + 1);
  // Two stops at once: the tool and the workload are each stopped once.
  auto other = std::async(std::launch::async, [&] { session->stopCollection(); });
  session->stopCollection();
  other.get();
  auto [code, message] = running.get();
  EXPECT_EQ(code, 10);
  EXPECT_EQ(message, "error stopping zindle: signal: killed");
  std::string l = log_->str();
  EXPECT_NE(l.find("error Failed to stop zindle: process " + toolPid + " did not exit within the grace period"),
            std::string::npos)
      << l;
  // Counts matches that don't overlap by moving on a whole match length each time.
  auto countOf = [&](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = l.find(s, p)) != std::string::npos; p += s.size()) ++n;
    return n;
  };
  EXPECT_EQ(countOf("Stopping zindle collection"), 1u);
  EXPECT_EQ(countOf("Stopping workload process with PID"), 1u);
  EXPECT_LT(l.find("Stopping zindle collection"), l.find("Stopping workload process with PID"));
  // The second line shows that the workload did react to its interrupt, unlike the tool.
  EXPECT_EQ(readFile(dir_ / "out" / "workload_stdout.txt"), "workload running\nworkload interrupted\n");
  EXPECT_EQ(readFile(dir_ / "out" / "zindle_stdout.txt"), "zindle sampling\n");
}

TEST_F(ZindleRecordSession, OutputDirectoryCleaning) {
  struct Case {
    // In the second case the dot segment and the trailing slash go and b/.. cancels out, leaving
    // a/c.
    std::string in, out;
  } cases[] = {{"", "."}, {"a/./b/../c/", "a/c"}, {"/tmp//x/", "/tmp/x"}, {"/", "/"}, {"zindle_data", "zindle_data"}};
  for (const auto& c : cases) EXPECT_EQ(cleanOutputDir(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zindle::cmd
