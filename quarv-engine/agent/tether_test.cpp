/*
 * Drives a tether over a local connection to a test agent, with a fake clock in place of the real
 * one. A test picks through TetherRig how the agent answers, moves the clock by hand, and then
 * looks at log lines, timers, pulse counts and reported failures. The tether works on its own
 * threads, so where the order matters a test waits for the effect of one step before it takes the
 * next. Without that wait the clock could pass a deadline that has not been set yet.
 */
#include "quarv-engine/agent/tether.h"

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/fakeclock.h"
#include "quarv-engine/agent/logwait.h"
#include "quarv-engine/agent/testagent.h"
#include "quarv-engine/message/message.h"

namespace lumetra::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TestAgent;

// The text watchAcks logs for a missed deadline, at Info and at Error level alike; the two strings
// have to stay equal.
const char* kMissed = "Agent tether ACK deadline missed";

// Collects what the tether reports. The callback runs on a tether thread while the test reads the
// count, hence the mutex.
struct Failures {
  std::mutex mu;
  std::vector<Error> errs;
  std::function<void(Error)> Callback() {
    // Captures this, so the Failures object has to outlive the tether's use of the callback.
    return [this](Error e) {
      std::lock_guard<std::mutex> lk(mu);
      errs.push_back(std::move(e));
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return errs.size();
  }
};

struct TetherRig {
  explicit TetherRig(const std::string& mode, ClockDuration every = 20s) {
    // Set before the connection and the Hold call are made, so the agent answers in this mode from
    // the first pulse on.
    agent.state->tether_mode = mode;
    auto cc = grpcconnection::Connect("127.0.0.1", agent.port, 5000ms, nullptr, AgentDialOptions(testing::kTestToken));
    EXPECT_TRUE(cc.ok());
    conn = *cc;
    tether = NewAgentTether(std::make_shared<const tetherproto::TetherClient>(conn->Conn()), every, clock);
    tether->OnTransportFailure(failures.Callback());
  }
  // The body runs before the members are destroyed, so the tether is closed while failures, which
  // its callback points to, still exists.
  ~TetherRig() { tether->Close(); }

  TestAgent agent;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<grpcconnection::ClientConnection> conn;
  std::shared_ptr<AgentTether> tether;
  Failures failures;
};

int64_t MissedOf(const logging::Entry& e) { return e.data.at("missed_acks").get<int64_t>(); }

// Deadlines fall at 30, 60, 90, 120 and 150 s. The first four give an Info line and no report; the
// fifth gives an Error line and the report.
TEST(TetherTest, SilentAgentIsGivenUpAfterFiveMissedDeadlines) {
  testsupport::LogRecorder::Process().Take();
  TetherRig rig("never");
  ASSERT_EQ(rig.tether->Start(), nullptr);
  ASSERT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->pulses >= 1; }));
  for (int i = 1; i <= 4; ++i) {
    rig.clock->Advance(30s);
    // The next deadline is armed before the Info line is written, so once the line is seen the
    // clock can move another 30 s.
    auto lines = testing::WaitForEntries(kMissed, i);
    ASSERT_EQ(lines.size(), static_cast<size_t>(i));
    EXPECT_EQ(lines.back().level, logging::Level::Info);
    EXPECT_EQ(MissedOf(lines.back()), i);
    EXPECT_EQ(lines.back().data.at("max_missed_acks"), 5);
    EXPECT_EQ(rig.clock->Elapsed(), ClockDuration(30s * i));
    EXPECT_EQ(rig.failures.Count(), 0u);
  }
  rig.clock->Advance(30s);
  auto lines = testing::WaitForEntries(kMissed, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back().level, logging::Level::Error);
  EXPECT_EQ(MissedOf(lines.back()), 5);
  // The Error line is written before the report is made, so the line alone does not prove that the
  // callback has run.
  for (int i = 0; i < 30000 && rig.failures.Count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.failures.Count(), 1u);
  Error cause = rig.failures.errs[0];
  EXPECT_TRUE(errors::Is(cause, ErrTetherAckTimeout()));
  EXPECT_EQ(cause->Text(), "tether ACK timeout: missed 5 ACK deadlines");
  auto m = message::IsMessage(ClassifyAbortCause(cause));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection.ACK_TIMEOUT");
  // The report ended the call: the agent sees its tether end.
  EXPECT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->holds_ended == 1; }));
}

// Four misses bring the clock to 120 s and the count to 4, one short of giving up. The
// acknowledged pulse at 140 s clears the count, so the miss at 170 s is logged as number 1 and not
// as 5.
TEST(TetherTest, AnAcknowledgementStartsTheCountAgain) {
  testsupport::LogRecorder::Process().Take();
  TetherRig rig("allowance");
  ASSERT_EQ(rig.tether->Start(), nullptr);
  for (int i = 1; i <= 4; ++i) {
    rig.clock->Advance(30s);
    ASSERT_EQ(testing::WaitForEntries(kMissed, i).size(), static_cast<size_t>(i));
  }
  // One pulse at 140 s gets its acknowledgement; the deadline moves to 170 s.
  const int made = rig.clock->TimersCreated();
  {
    std::lock_guard<std::mutex> lk(rig.agent.state->mu);
    rig.agent.state->ack_allowance = 1;
  }
  rig.clock->Advance(20s);
  ASSERT_TRUE(rig.clock->WaitForTimersCreated(made + 1));
  // A single entry shows that the deadline at 150 s was stopped and not merely joined by the new
  // one.
  EXPECT_EQ(rig.clock->TimerDeadlines(), std::vector<ClockDuration>{ClockDuration(170s)});
  rig.clock->Advance(30s);
  auto lines = testing::WaitForEntries(kMissed, 5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(MissedOf(lines.back()), 1);
  EXPECT_EQ(lines.back().level, logging::Level::Info);
  EXPECT_EQ(rig.failures.Count(), 0u);
}

TEST(TetherTest, AcknowledgingAgentCausesNoLine) {
  testsupport::LogRecorder::Process().Take();
  TetherRig rig("ack");
  ASSERT_EQ(rig.tether->Start(), nullptr);
  // Each acknowledgement makes a fresh deadline; wait for it before moving on.
  int made = 2;
  ASSERT_TRUE(rig.clock->WaitForTimersCreated(made));
  // Ten steps of 20 s pass 200 s in all, well beyond 150 s, yet each gap stays under the 30 s
  // deadline. With the first pulse that makes at least 11 pulses.
  for (int step = 1; step <= 10; ++step) {
    rig.clock->Advance(20s);
    ++made;
    ASSERT_TRUE(rig.clock->WaitForTimersCreated(made)) << step;
  }
  EXPECT_TRUE(testing::EntriesWith(kMissed).empty());
  EXPECT_EQ(rig.failures.Count(), 0u);
  EXPECT_GE(rig.agent.state->pulses, 11);
}

TEST(TetherTest, CloseDuringAPendingReceiveReportsNothing) {
  TetherRig rig("never");
  ASSERT_EQ(rig.tether->Start(), nullptr);
  ASSERT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->pulses >= 1; }));
  rig.tether->Close();
  ASSERT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->holds_ended == 1; }));
  // A second Close has to be harmless and still report nothing.
  rig.tether->Close();
  EXPECT_EQ(rig.failures.Count(), 0u);
}

TEST(TetherTest, PulsePeriodZeroMeansTwentySeconds) {
  TetherRig rig("ack", 0s);
  ASSERT_EQ(rig.tether->Start(), nullptr);
  EXPECT_EQ(rig.clock->TickerPeriods(), std::vector<ClockDuration>{ClockDuration(20s)});
  ASSERT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->pulses == 1; }));
  // After 19 s no tick is due; the last second completes the period and brings the second pulse.
  rig.clock->Advance(19s);
  rig.clock->Advance(1s);
  EXPECT_TRUE(rig.agent.state->WaitFor([&] { return rig.agent.state->pulses == 2; }));
}

TEST(TetherTest, FailedStreamIsReportedAsTransportFailure) {
  TetherRig rig("fail");
  ASSERT_EQ(rig.tether->Start(), nullptr);
  for (int i = 0; i < 30000 && rig.failures.Count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.failures.Count(), 1u);
  Error cause = rig.failures.errs[0];
  EXPECT_TRUE(errors::Is(cause, ErrTetherStreamFailure()));
  // rfind with position 0 tests for a prefix, since the rest of the text comes from the stream's
  // own error.
  EXPECT_EQ(cause->Text().rfind("tether stream failure while receiving ACK: ", 0), 0u) << cause->Text();
  auto m = message::IsMessage(ClassifyAbortCause(cause));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection.TRANSPORT_ERROR");
  EXPECT_EQ(m->GetMetadata().at("grpcCode"), "Unavailable");
}

TEST(TetherTest, WithoutClientStartDoesNothing) {
  auto t = NewAgentTether(nullptr, 20s);
  EXPECT_EQ(t->Start(), nullptr);
  t->Close();
}

TEST(TetherTest, HoldThatCannotBeOpenedFailsStart) {
  TetherRig rig("ack");
  // With the connection closed Hold fails, so Start returns the error itself and starts no
  // threads.
  rig.conn->Close();
  Error err = rig.tether->Start();
  ASSERT_NE(err, nullptr);
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
  EXPECT_EQ(errors::TextOf(m->Unwrap()).rfind("could not start tether to new agent connection: ", 0), 0u);
}

}  // namespace
}  // namespace lumetra::agent
