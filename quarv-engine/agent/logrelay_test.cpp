#include "quarv-engine/agent/logrelay.h"

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/logwait.h"
#include "quarv-engine/agent/testagent.h"
#include "quarv-engine/util/structjson.h"

namespace lumetra::agent {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;

::LogEntry Entry(const std::string& level, const std::string& msg, const std::string& ts = "",
                 const std::string& metadata_json = "") {
  ::LogEntry e;
  e.set_level(level);
  e.set_message(msg);
  e.set_timestamp(ts);
  if (!metadata_json.empty()) {
    auto st = util::UnmarshalJSONToStruct(metadata_json);
    EXPECT_TRUE(st.ok());
    *e.mutable_metadata() = *st;
  }
  return e;
}

struct RelayRig {
  RelayRig() {
    auto cc = grpcconnection::Connect("127.0.0.1", agent.port, 5000ms, nullptr, AgentDialOptions(testing::kTestToken));
    EXPECT_TRUE(cc.ok());
    conn = *cc;
    relay = NewAgentLogger(std::make_shared<const targetagentproto::TargetAgentClient>(conn->Conn()),
                           logging::ProcessLogger()->WithFields({}), "box-7");
  }
  void Push(::LogEntry e) {
    std::lock_guard<std::mutex> lk(agent.state->mu);
    agent.state->logs.push_back(std::move(e));
    agent.state->cv.notify_all();
  }
  TestAgent agent;
  std::shared_ptr<grpcconnection::ClientConnection> conn;
  std::shared_ptr<AgentLogger> relay;
};

TEST(LogRelayTest, EntriesArriveLabelledWithTheTargetAndTheirOwnTime) {
  testsupport::LogRecorder::Process().Take();
  RelayRig rig;
  ASSERT_EQ(rig.relay->Start(), nullptr);
  rig.Push(Entry("info", "hello", "2024-05-01T12:34:56Z", R"({"target":"agent-side","pid":42})"));
  rig.Push(Entry("loud", "odd level"));
  rig.Push(Entry("warning", "careful"));
  rig.Push(Entry("fatal", "agent fatal"));
  auto hello = testing::WaitForEntries("[Agent] hello", 1);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].level, logging::Level::Info);
  EXPECT_EQ(hello[0].data.at("target"), "box-7");
  EXPECT_EQ(hello[0].data.at("pid"), 42);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(hello[0].time.time_since_epoch()).count(), 1714566896);
  auto odd = testing::WaitForEntries("[Agent] odd level", 1);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].level, logging::Level::Info);
  auto warn = testing::WaitForEntries("[Agent] careful", 1);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  // A fatal entry of the agent is only written; this process goes on.
  auto fatal = testing::WaitForEntries("[Agent] agent fatal", 1);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, logging::Level::Fatal);

  rig.relay->Close();
  auto closed = testing::WaitForEntries("agent log stream closed", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, logging::Level::Info);
  EXPECT_EQ(closed[0].data.at("target"), "box-7");
  EXPECT_TRUE(testing::EntriesWith("agent log stream closed unexpectedly").empty());
}

TEST(LogRelayTest, DebugEntriesOnlyWhenTheEngineLogsAtDebug) {
  testsupport::LogRecorder::Process().Take();
  RelayRig rig;
  ASSERT_EQ(rig.relay->Start(), nullptr);
  const auto before = logging::ProcessLogger()->GetLevel();
  logging::ProcessLogger()->SetLevel(logging::Level::Info);
  rig.Push(Entry("debug", "quiet"));
  rig.Push(Entry("info", "marker one"));
  ASSERT_EQ(testing::WaitForEntries("[Agent] marker one", 1).size(), 1u);
  EXPECT_TRUE(testing::EntriesWith("[Agent] quiet").empty());
  logging::ProcessLogger()->SetLevel(logging::Level::Debug);
  rig.Push(Entry("debug", "loud"));
  auto loud = testing::WaitForEntries("[Agent] loud", 1);
  logging::ProcessLogger()->SetLevel(before);
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_EQ(loud[0].level, logging::Level::Debug);
  rig.relay->Close();
}

TEST(LogRelayTest, AgentEndingTheStreamIsUnexpected) {
  testsupport::LogRecorder::Process().Take();
  RelayRig rig;
  ASSERT_EQ(rig.relay->Start(), nullptr);
  ASSERT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->log_stream_open; }));
  rig.agent.Stop();
  auto lines = testing::WaitForEntries("agent log stream closed unexpectedly", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_TRUE(lines[0].data.count("error"));
}

TEST(LogRelayTest, StartWithoutClientFails) {
  auto relay = NewAgentLogger(nullptr, logging::ProcessLogger()->WithFields({}), "x");
  Error err = relay->Start();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "common.UNKNOWN_ERROR: client is not initialized");
  relay->Close();
}

TEST(LogRelayTest, ClosingTheLinkClosesTheStreamQuietly) {
  testsupport::LogRecorder::Process().Take();
  TestAgent agent;
  auto f = DefaultConnectionFactories();
  const int port = agent.port;
  f.launch = [port](const conductor::TargetPlatform&, const std::string&, const std::string&) -> Result<LaunchResult> {
    return LaunchResult{port, testing::kTestToken};
  };
  conductor::TargetPlatform platform;
  auto conn = NewConnectionCreatorWith("/x", f)->NewConnection("display-name", "target", platform, nullptr);
  ASSERT_TRUE(conn.ok());
  {
    std::lock_guard<std::mutex> lk(agent.state->mu);
    agent.state->logs.push_back(Entry("info", "from the link"));
    agent.state->cv.notify_all();
  }
  auto got = testing::WaitForEntries("[Agent] from the link", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.at("target"), "display-name");
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_EQ(testing::WaitForEntries("agent log stream closed", 1).size(), 1u);
  EXPECT_TRUE(testing::EntriesWith("agent log stream closed unexpectedly").empty());
}

}  // namespace
}  // namespace lumetra::agent
