#include "quarv-engine/agent/agentconn.h"

#include <gtest/gtest.h>

#include "quarv-engine/agent/logwait.h"
#include "quarv-engine/agent/testagent.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/net.h"

namespace lumetra::agent {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;

// A creator whose launch reports the test agent's port and token.
std::shared_ptr<ConnectionCreator> CreatorFor(const TestAgent& agent, ConnectionFactories f = DefaultConnectionFactories()) {
  const int port = agent.port;
  f.launch = [port](const conductor::TargetPlatform&, const std::string&, const std::string&) -> Result<LaunchResult> {
    return LaunchResult{port, testing::kTestToken};
  };
  return NewConnectionCreatorWith("/nonexistent-tools", std::move(f));
}

struct Lost {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errs;
  std::function<void(Error)> Callback() {
    return [this](Error e) {
      std::lock_guard<std::mutex> lk(mu);
      errs.push_back(std::move(e));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 30s, [&] { return errs.size() >= n; });
  }
};

TEST(AgentConnTest, ConnectsCallsWithTheTokenAndClosesOnce) {
  TestAgent agent;
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(agent)->NewConnection("box", "target", platform, nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  auto v = (*conn)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), "1.26.0");
  EXPECT_EQ(CheckAgentClientConn(Context::Background(), **conn), nullptr);
  ASSERT_TRUE(agent.state->WaitFor([&] { return agent.state->log_stream_open && agent.state->pulses >= 1; }));
  EXPECT_EQ(agent.state->unauthenticated, 0);

  auto [bound, cancel_bound] = (*conn)->BindContext(Context::Background());
  Error first = (*conn)->Close();
  Error second = (*conn)->Close();
  EXPECT_EQ(first, nullptr) << errors::TextOf(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(agent.state->shutdowns, 1);
  EXPECT_TRUE(agent.state->last_shutdown_force);
  // Plain cancellation after Close, for the lifetime and a bound child.
  EXPECT_TRUE((*conn)->AgentContext().Done());
  EXPECT_EQ(Cause((*conn)->AgentContext()), errors::Canceled());
  EXPECT_TRUE(bound.Done());
  EXPECT_EQ(Cause(bound), errors::Canceled());
  cancel_bound(nullptr);
  // The tether and log stream end with the link.
  EXPECT_TRUE(agent.state->WaitFor([&] { return agent.state->holds_ended == 1; }));
}

TEST(AgentConnTest, CallsWithoutTheTokenAreRefused) {
  TestAgent agent;
  auto cc = grpcconnection::Connect("127.0.0.1", agent.port, 5000ms);
  ASSERT_TRUE(cc.ok());
  targetagentproto::TargetAgentClient client((*cc)->Conn());
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error()->GrpcStatusCode(), static_cast<uint32_t>(grpc::StatusCode::UNAUTHENTICATED));
}

TEST(AgentConnTest, AbortReportsTheCauseOnceAndEndsBoundContexts) {
  TestAgent agent;
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(agent)->NewConnection("box", "target", platform, nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  Lost lost;
  (*conn)->OnConnectionLost(lost.Callback());
  auto [bound, cancel_bound] = (*conn)->BindContext(Context::Background());
  testsupport::LogRecorder::Process().Take();

  Error cause = rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "peer went away");
  (*conn)->AbortWithCause(cause);
  (*conn)->AbortWithCause(errors::New("second"));
  ASSERT_TRUE(lost.WaitFor(1));
  ASSERT_TRUE(bound.WaitFor(30s));
  Error lifetime = Cause((*conn)->AgentContext());
  EXPECT_TRUE(errors::Is(lifetime, ErrAgentConnectionLost()));
  EXPECT_FALSE(errors::Is(lifetime, cause));
  EXPECT_NE(lifetime->Text().find("peer went away"), std::string::npos);
  EXPECT_EQ(Cause(bound), lifetime);
  cancel_bound(nullptr);

  auto m = message::IsMessage(lost.errs[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection.TRANSPORT_ERROR");
  EXPECT_EQ(m->GetMetadata().at("grpcCode"), "Unavailable");
  EXPECT_EQ(testing::EntriesWith("agent connection abort requested").size(), 1u);
  {
    std::lock_guard<std::mutex> lk(lost.mu);
    EXPECT_EQ(lost.errs.size(), 1u);
  }
  // No shutdown on an abort; a later Close runs once and fails on the
  // closed connections.
  EXPECT_EQ(agent.state->shutdowns, 0);
  Error closed = (*conn)->Close();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Text().rfind("error closing agent connection: grpc shutdown: ", 0), 0u) << closed->Text();
  EXPECT_EQ(agent.state->shutdowns, 0);
}

TEST(AgentConnTest, AbortAfterCloseDoesNothing) {
  TestAgent agent;
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(agent)->NewConnection("box", "target", platform, nullptr);
  ASSERT_TRUE(conn.ok());
  Lost lost;
  (*conn)->OnConnectionLost(lost.Callback());
  testsupport::LogRecorder::Process().Take();
  EXPECT_EQ((*conn)->Close(), nullptr);
  (*conn)->Abort();
  EXPECT_TRUE(testing::EntriesWith("agent connection abort requested").empty());
  EXPECT_TRUE(lost.errs.empty());
}

TEST(AgentConnTest, AbortWithoutCauseIsATransportErrorWithoutCode) {
  auto conn = NewAgentConn(nullptr);
  Lost lost;
  conn->OnConnectionLost(lost.Callback());
  conn->Abort();
  ASSERT_TRUE(lost.WaitFor(1));
  auto m = message::IsMessage(lost.errs[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection.TRANSPORT_ERROR");
  EXPECT_EQ(m->GetMetadata().count("grpcCode"), 0u);
  EXPECT_EQ(m->Unwrap(), nullptr);
  EXPECT_EQ(Cause(conn->AgentContext()), ErrAgentConnectionLost());
}

TEST(AgentConnTest, FailedControlConnectionStillShutsTheAgentDown) {
  TestAgent agent;
  const int refusing = testsupport::FreePort();
  auto f = DefaultConnectionFactories();
  auto calls = std::make_shared<std::atomic<int>>(0);
  f.connect = [calls, refusing](const grpcconnection::GRPCConnector& c, int port, const std::string& locality) {
    return NewAgentConnection(c, ++*calls == 1 ? port : refusing, locality);
  };
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(agent, f)->NewConnection("box", "host", platform, nullptr);
  ASSERT_FALSE(conn.ok());
  auto m = message::IsMessage(conn.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection_creator.NEW_AGENT_CONNECTION");
  EXPECT_EQ(m->GetMetadata().at("portNum"), std::to_string(refusing));
  EXPECT_EQ(m->GetMetadata().at("locality"), "host");
  auto inner = message::IsMessage(m->Unwrap());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Code(), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  // The forced shutdown went over the data connection before the error came
  // back.
  EXPECT_EQ(agent.state->shutdowns, 1);
  EXPECT_TRUE(agent.state->last_shutdown_force);
}

TEST(AgentConnTest, LaunchFailureIsReturnedUnchanged) {
  auto f = DefaultConnectionFactories();
  Error launch_err = message::New("engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
  f.launch = [launch_err](const conductor::TargetPlatform&, const std::string&, const std::string&)
      -> Result<LaunchResult> { return launch_err; };
  conductor::TargetPlatform platform;
  auto conn = NewConnectionCreatorWith("/x", f)->NewConnection("box", "target", platform, nullptr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), launch_err);
}

TEST(AgentConnTest, HealthCheckFailsOnceTheAgentHasGone) {
  auto agent = std::make_unique<TestAgent>();
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(*agent)->NewConnection("box", "target", platform, nullptr);
  ASSERT_TRUE(conn.ok());
  agent->Stop();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  Error err = CheckAgentClientConn(ctx, **conn);
  cancel();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind("health check for agent gRPC connection failed: ", 0), 0u) << err->Text();
  (*conn)->Close();
}

TEST(AgentConnTest, ThroughADialer) {
  TestAgent agent;
  struct Dialer final : conductor::TCPDialer {
    std::atomic<int> dials{0};
    Result<std::shared_ptr<conductor::StreamConn>> Dial(const std::string&, const std::string& address) override {
      ++dials;
      return conductor::DialTCP(Context::Background(), address, 5000ms);
    }
  };
  auto dialer = std::make_shared<Dialer>();
  conductor::TargetPlatform platform;
  auto conn = CreatorFor(agent)->NewConnection("box", "target", platform, dialer);
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  auto v = (*conn)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_GE(dialer->dials.load(), 2);
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_EQ(agent.state->shutdowns, 1);
}

}  // namespace
}  // namespace lumetra::agent
