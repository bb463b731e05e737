// The Elevator and the broker's forwarding decision, with stand-ins for the
// root worker and the privilege check.

#include "tessan-agent/grpcserver/elevator.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {
namespace {

using namespace std::chrono_literals;
using privilege::NewTokenStorage;
using privilege::ProofMechanism;
using privilege::RootWorkerProcess;
using privilege::RootWorkerProcessFactory;
using privilege::TokenClock;

// A worker that launches but reports no root rights.
class NoAdminWorker final : public RootWorkerProcess {
 public:
  std::atomic<int> closes{0};
  Result<bool> CheckPrivileges(const Context&) override { return false; }
  void Close() override { ++closes; }
  Result<std::shared_ptr<targetagentproto::TargetAgentClient>> Launch(const Context&) override {
    return std::shared_ptr<targetagentproto::TargetAgentClient>();
  }
  Error LogVersion(const Context&) override { return nullptr; }
  void StartWatchdog(std::function<void()>) override {}
  Error StreamLogs(const logging::FieldLogger&) override { return nullptr; }
};

TEST(Elevator, WorkerWithoutRootRightsIsStopped) {
  Elevator el;
  auto worker = std::make_shared<NoAdminWorker>();
  RootWorkerProcessFactory factory = [&](auto, auto, auto) -> Result<std::shared_ptr<RootWorkerProcess>> {
    return std::shared_ptr<RootWorkerProcess>(worker);
  };
  Error err = el.ElevatePrivileges(Context::Background(), nullptr, nullptr, factory, ProofMechanism::NoPasswdSudo);
  ASSERT_NE(err, nullptr);
  auto top = message::IsMessage(err);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Code(), "agent.elevate_privileges.MECHANISM_PASSWORDLESS_SUDO");
  auto kids = message::DirectChildren(err);
  ASSERT_EQ(kids.size(), 1u);
  auto mid = message::IsMessage(kids[0]);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->Code(), "agent.elevate_privileges.ROOT_WORKER_START_FAILED");
  auto leaf = message::DirectChildren(kids[0]);
  ASSERT_EQ(leaf.size(), 1u);
  EXPECT_EQ(leaf[0]->Text(), "root worker does not have elevated privileges");
  EXPECT_EQ(worker->closes.load(), 1);
  EXPECT_FALSE(el.RootWorkerClient().second);
  el.CleanupRootWorker();  // nothing set: nothing happens
  EXPECT_EQ(worker->closes.load(), 1);
}

class FixedChecker final : public systeminfo::PrivilegeChecker {
 public:
  explicit FixedChecker(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> IsPrivileged() const override { return answer_; }

 private:
  Result<bool> answer_;
};

std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : (err ? err->Text() : "");
}

TEST(Forwarding, DecisionTable) {
  auto broker = RootWorkerBroker::New(nullptr);
  ASSERT_TRUE(broker.ok());
  auto b = *broker;
  auto token = b->Tokens->Generate();
  ASSERT_TRUE(token.ok());
  b->Checker = std::make_shared<FixedChecker>(false);
  struct Case {
    std::string name;
    bool flag;
    std::string token;
    bool forward;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"flag and valid token", true, *token, true, ""},
      {"no flag", false, *token, false, ""},
      {"flag without token", true, "", false, ""},
      {"unknown token", true, "nope", false, "agent.elevate_privileges.INVALID_TOKEN"},
  };
  for (const auto& c : cases) {
    auto [fwd, err] = b->shouldProxyToRootWorker(c.flag, c.token);
    EXPECT_EQ(fwd, c.forward) << c.name;
    EXPECT_EQ(CodeOf(err), c.err) << c.name;
  }
  b->Checker = std::make_shared<FixedChecker>(true);
  EXPECT_FALSE(b->shouldProxyToRootWorker(true, *token).first);
  b->Checker = std::make_shared<FixedChecker>(Result<bool>(errors::New("no uid")));
  auto [fwd, err] = b->shouldProxyToRootWorker(true, *token);
  EXPECT_FALSE(fwd);
  EXPECT_EQ(CodeOf(err), "agent.api.INTERNAL_ERROR");
}

TEST(Forwarding, WithoutWorkerFailsAndStillRenewsTheToken) {
  auto broker = RootWorkerBroker::New(nullptr);
  ASSERT_TRUE(broker.ok());
  auto b = *broker;
  auto store = NewTokenStorage({5min, 24h, 1h, 32, nullptr});
  ASSERT_TRUE(store.ok());
  TokenClock::time_point now = TokenClock::now();
  (*store)->Now = [&] { return now; };
  b->Tokens = *store;
  b->Checker = std::make_shared<FixedChecker>(false);
  auto token = b->Tokens->Generate();
  ASSERT_TRUE(token.ok());
  bool called = false;
  auto call = [&](const targetagentproto::TargetAgentClient&) -> Error {
    called = true;
    return nullptr;
  };
  now += 4min;
  auto [fwd, err] = b->forwardWith(Context::Background(), true, *token, "KillProcess", call);
  EXPECT_TRUE(fwd);
  EXPECT_EQ(CodeOf(err), "agent.elevate_privileges.NO_ROOT_WORKER_FOUND");
  EXPECT_FALSE(called);
  now += 4min;  // 8 min after generation, 4 after the renewal
  EXPECT_TRUE(b->Tokens->Validate(*token));
  auto [fwd2, err2] = b->forwardWith(Context::Background(), true, *token, "KillProcess", nullptr);
  EXPECT_TRUE(fwd2);
  EXPECT_EQ(CodeOf(err2), "proxy invoke callback is required");
}

}  // namespace
}  // namespace lumetra::grpcserver
