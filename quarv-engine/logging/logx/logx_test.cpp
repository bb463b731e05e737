/*
 * Checks which logger a context yields and what its lines look like once they reach a file. Tests
 * that write redirect the process output into a temporary folder, log through FromContext and
 * compare the lines read back. The level and output are process-wide, so the fixture restores both
 * after each test, and a test that copies process settings must set them before the copy.
 */
#include "quarv-engine/logging/logx/logx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/deferred_hook.h"
#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/logging/test_support.h"

namespace lumetra::logx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace lumetra::logging::testing;
using logging::Level;

class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override { level_ = logging::ProcessLogger()->GetLevel(); }
  // Runs before dir_ is destroyed, so the output has left the log file by the time its folder is
  // removed.
  void TearDown() override {
    logging::ProcessLogger()->SetLevel(level_);
    spdlog::default_logger()->set_level(
        static_cast<spdlog::level::level_enum>(logging::ToSpdlogLevel(level_)));
    logging::SetLogOutputStderr();
  }
  Level level_;
  TempDir dir_;
};

TEST_F(LogxTest, WithoutALoggerTheProcessLogger) {
  EXPECT_EQ(DefaultLogger(), logging::ProcessLogger());
  EXPECT_EQ(FromContext(nullptr).GetLogger(), logging::ProcessLogger());
  EXPECT_THAT(FromContext(nullptr).Data(), IsEmpty());
  EXPECT_EQ(FromContext(Context::Background()).GetLogger(), logging::ProcessLogger());
  // Something else under the key is no logger.
  auto odd = Context::WithValue(Context::Background(), LoggerKey(), 42);
  EXPECT_EQ(FromContext(odd).GetLogger(), logging::ProcessLogger());
}

// A call's masked logger writes where the call's logger writes, with its
// fields and after the mask it already had; the call's own logger and the
// process logger stay unmasked.
TEST_F(LogxTest, AMaskedCallLoggerKeepsItsFieldsAndOutputAndAddsToItsMask) {
  auto out = logging::SetLogOutputFile(dir_ / "daemon.log");
  ASSERT_TRUE(out.ok());
  // The search goes on from the replaced spot and ends because 1 does not contain the searched
  // word.
  auto base = logging::ProcessLogger()->WithTextMask([](std::string t) {
    for (size_t at = t.find("first"); at != std::string::npos; at = t.find("first", at)) t.replace(at, 5, "1");
    return t;
  });
  // The field value holds the masked word too, to show that the mask reaches fields as well as
  // messages.
  auto ctx = WithLogger(Context::Background(), logging::FieldLogger(base, {{"rpcID", "5b0c first"}}));
  auto masked = WithTextMask(ctx, [](std::string t) {
    for (size_t at = t.find("key"); at != std::string::npos; at = t.find("key", at)) t.replace(at, 3, "#");
    return t;
  });
  // Value returns a pointer to the stored object, so equal pointers mean that a null mask derived
  // no new logger.
  EXPECT_EQ(WithTextMask(ctx, nullptr).Value(LoggerKey()), ctx.Value(LoggerKey()));
  FromContext(masked).WithField("v", "a key").Info("first key");
  FromContext(ctx).Info("plain key");
  logging::ProcessLogger()->Info("process first key");

  auto lines = Lines(ReadFile(dir_ / "daemon.log"));
  ASSERT_EQ(lines.size(), 3u);
  // Both masks apply, the older one and the added one: "first key" becomes "1 #", and "a key" in
  // the added field becomes "a #".
  EXPECT_THAT(lines[0], HasSubstr("msg=\"1 #\" rpcID=\"5b0c 1\" v=\"a #\""));
  // Only the first mask applies here, so "key" stays while the rpcID is still shortened.
  EXPECT_THAT(lines[1], HasSubstr("msg=\"plain key\" rpcID=\"5b0c 1\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"process first key\""));
}

TEST_F(LogxTest, CallLoggerTravelsWithTheContext) {
  auto out = logging::SetLogOutputFile(dir_ / "daemon.log");
  ASSERT_TRUE(out.ok());
  auto call = FromContext(Context::Background())
                  .WithFields({{"rpcID", "5b0c"}, {"method", "/quarv.Quarv/GetVersion"}, {"client", "127.0.0.1:4242"}});
  auto ctx = WithLogger(Context::Background(), call);
  auto [child, cancel] = Context::WithCancel(ctx);
  FromContext(child).Info("call started");
  cancel();

  auto lines = Lines(ReadFile(dir_ / "daemon.log"));
  ASSERT_EQ(lines.size(), 1u);
  // Fields come out in the order of their names, not in the order given to WithFields.
  EXPECT_THAT(lines[0],
              HasSubstr("msg=\"call started\" client=\"127.0.0.1:4242\" method=/quarv.Quarv/GetVersion rpcID=5b0c"));
}

TEST_F(LogxTest, HookAwareLoggerFeedsTheRunLogAndTheDaemonLog) {
  auto daemon_log = logging::SetLogOutputFile(dir_ / "daemon.log");
  ASSERT_TRUE(daemon_log.ok());
  ASSERT_EQ(logging::SetLogLevel("debug"), nullptr);

  auto hook = std::make_shared<logging::DeferredFileOpenLogHook>(std::make_shared<logging::JSONLinesFormatter>());
  // Level and output are copied here, so both had to be set above; otherwise the debug entry below
  // would depend on the earlier level.
  auto run_logger = HookAwareLogger(hook);
  EXPECT_EQ(run_logger->GetLevel(), Level::Debug);
  auto ctx = WithLogger(Context::Background(), run_logger->WithField("runID", "r-7"));

  // Logged while the hook has no file yet; the entry still has to be the first in log.json after
  // SwapToFile.
  FromContext(ctx).Info("preparing target");
  FromContext(ctx).Trace("below the level");
  ASSERT_EQ(hook->SwapToFile(dir_ / "log.json"), nullptr);
  FromContext(ctx).Debug("run directory ready");

  // Later changes of the process logger do not reach the run's logger.
  ASSERT_EQ(logging::SetLogLevel("error"), nullptr);
  auto moved = logging::SetLogOutputFile(dir_ / "moved.log");
  ASSERT_TRUE(moved.ok());
  FromContext(ctx).Info("still at debug");
  ASSERT_EQ(hook->Close(), nullptr);

  std::vector<std::string> run_messages;
  for (const auto& line : Lines(ReadFile(dir_ / "log.json"))) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["context"]["runID"], "r-7");
    run_messages.push_back(j["message"]);
  }
  EXPECT_THAT(run_messages, ElementsAre("preparing target", "run directory ready", "still at debug"));

  std::string daemon = ReadFile(dir_ / "daemon.log");
  EXPECT_THAT(daemon, HasSubstr("msg=\"preparing target\" runID=r-7"));
  EXPECT_THAT(daemon, HasSubstr("msg=\"still at debug\" runID=r-7"));
  EXPECT_THAT(daemon, Not(HasSubstr("below the level")));
  // The run's logger kept the output it copied, so its last entry went to daemon.log and nothing
  // reached the new target.
  EXPECT_EQ(ReadFile(dir_ / "moved.log"), "");

  // The process logger itself has no hook.
  logging::ProcessLogger()->Error("process only");
  EXPECT_EQ(Lines(ReadFile(dir_ / "log.json")).size(), 3u);
}

}  // namespace
}  // namespace lumetra::logx
