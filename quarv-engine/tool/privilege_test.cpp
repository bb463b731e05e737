#include "quarv-engine/tool/privilege/privilege.h"

#include <gtest/gtest.h>

#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/agentengine_testsupport.h"

namespace lumetra::tool::privilege {
namespace {

using namespace tool::testing;

struct Fixture {
  FakeAgentServer server;
  std::atomic<int> elevations{0};
  std::vector<std::string> proofs;
  std::mutex mu;
  Error elevateErr;

  Fixture() {
    server.Fake().Set("ElevatePrivileges",
                      Handler<::ElevatePrivilegesRequest, ::ElevatePrivilegesResponse>(
                          [this](auto&, const ::ElevatePrivilegesRequest& req, ::ElevatePrivilegesResponse* r) {
                            std::lock_guard<std::mutex> lk(mu);
                            proofs.push_back(req.proof().ShortDebugString());
                            if (elevateErr) return elevateErr;
                            r->mutable_token()->set_value("token-" + std::to_string(++elevations));
                            return Error();
                          }));
  }
};

// A call that records the metadata it was given and fails as told.
struct Call {
  std::vector<rpc::Metadata> seen;
  std::vector<Error> failures;  // consumed in order; none left: success
  Error operator()(const Context& ctx) {
    seen.push_back(rpc::OutgoingMetadata(ctx));
    if (failures.empty()) return nullptr;
    Error e = failures.front();
    failures.erase(failures.begin());
    return e;
  }
};

Error InvalidToken() { return message::ToGRPCStatus(message::New("agent.elevate_privileges.INVALID_TOKEN")); }

TEST(PrivilegeSession, ProofMechanismFollowsTheOS) {
  for (const auto& [os, want] : std::vector<std::pair<std::string, std::string>>{
           {"Android", "android_su: true"}, {"Linux", "no_passwd_sudo: true"}, {"Windows", "no_passwd_sudo: true"}}) {
    SCOPED_TRACE(os);
    Fixture f;
    PrivilegeSessionImpl s(f.server.Client(), os);
    Call c;
    EXPECT_EQ(s.Invoke(Context::Background(), "ExecCommand", std::ref(c)), nullptr);
    ASSERT_EQ(f.proofs.size(), 1u);
    EXPECT_EQ(f.proofs[0], want);
  }
}

TEST(PrivilegeSession, OneElevationServesLaterCalls) {
  Fixture f;
  PrivilegeSessionImpl s(f.server.Client(), "Linux");
  auto ctx = rpc::AppendToOutgoingMetadata(Context::Background(), "x-already", "here");
  Call c;
  EXPECT_EQ(s.Invoke(ctx, "StartProcess", std::ref(c)), nullptr);
  EXPECT_EQ(s.Invoke(ctx, "WaitProcess", std::ref(c)), nullptr);
  EXPECT_EQ(f.elevations.load(), 1);
  ASSERT_EQ(c.seen.size(), 2u);
  for (const auto& md : c.seen) {
    EXPECT_EQ(md.find("quvex-as-privileged")->second, "true");
    EXPECT_EQ(md.find("quvex-privilege-proof-token")->second, "token-1");
    EXPECT_EQ(md.find("x-already")->second, "here");
  }
}

TEST(PrivilegeSession, InvalidTokenReelevatesAtMostThreeTimes) {
  {
    Fixture f;
    PrivilegeSessionImpl s(f.server.Client(), "Linux");
    auto logs = std::make_shared<LogCapture>();
    Call c;
    c.failures = {InvalidToken()};
    EXPECT_EQ(s.Invoke(WithCapture(Context::Background(), logs), "ExecCommand", std::ref(c)), nullptr);
    EXPECT_EQ(f.elevations.load(), 2);
    ASSERT_EQ(c.seen.size(), 2u);
    EXPECT_EQ(c.seen[1].find("quvex-privilege-proof-token")->second, "token-2");
    EXPECT_TRUE(logs->Has(logging::Level::Warn,
                          "privilege proof token is invalid, re-elevating privileges (attempt 1/3)"));
    // The token never shows in the log.
    EXPECT_EQ(logs->AllText().find("token-"), std::string::npos);
  }
  {
    Fixture f;
    PrivilegeSessionImpl s(f.server.Client(), "Linux");
    s.setToken("held");
    Call c;
    c.failures = {InvalidToken(), InvalidToken(), InvalidToken(), nullptr};
    Error err = s.Invoke(Context::Background(), "ExecCommand", std::ref(c));
    EXPECT_TRUE(isInvalidTokenError(err));
    EXPECT_EQ(c.seen.size(), 3u);
    // Held token first, then an elevation before the second and the third.
    EXPECT_EQ(c.seen[0].find("quvex-privilege-proof-token")->second, "held");
    EXPECT_EQ(f.elevations.load(), 2);
    EXPECT_EQ(s.getToken(), "");
  }
}

TEST(PrivilegeSession, RefusedElevationNamesTheRequest) {
  Fixture f;
  f.elevateErr = rpc::NewStatus(grpc::StatusCode::PERMISSION_DENIED, "sudo: a password is required");
  PrivilegeSessionImpl s(f.server.Client(), "Linux");
  Call c;
  Error err = s.Invoke(Context::Background(), "StartProcess", std::ref(c));
  auto m = message::IsMessage(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "engine.tool.service.ELEVATE_PRIVILEGES_FAILED");
  EXPECT_EQ(m->GetMetadata().at("request"), "StartProcess");
  EXPECT_NE(errors::TextOf(err).find("sudo: a password is required"), std::string::npos);
  EXPECT_TRUE(c.seen.empty());
  EXPECT_EQ(f.proofs.size(), 1u);  // no retry
}

TEST(PrivilegeSession, OtherFailuresAreNotRetriedAndKeepTheToken) {
  Fixture f;
  PrivilegeSessionImpl s(f.server.Client(), "Linux");
  Call c;
  const Error other = rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "no such process");
  c.failures = {other};
  EXPECT_EQ(s.Invoke(Context::Background(), "KillProcess", std::ref(c)), other);
  EXPECT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(s.getToken(), "token-1");
  EXPECT_FALSE(isInvalidTokenError(other));
  EXPECT_FALSE(isInvalidTokenError(nullptr));
}

// The whole road through a fake agent that rejects a bogus token once.
TEST(PrivilegeSession, BogusTokenRecoversWithOneReelevation) {
  Fixture f;
  f.server.Fake().Set("ExecCommand", Handler<::ExecCommandRequest, ::CommandResult>(
                                         [](const Context& ctx, auto&, ::CommandResult* r) {
                                           const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
                                           auto it = md->find("quvex-privilege-proof-token");
                                           if (it == md->end() || it->second.rfind("token-", 0) != 0)
                                             return Error(message::New("agent.elevate_privileges.INVALID_TOKEN"));
                                           r->set_stdout("0\n");
                                           return Error();
                                         }));
  auto client = f.server.Client();
  auto session = std::make_shared<PrivilegeSessionImpl>(client, "Linux");
  session->setToken("bogus");
  auto logs = std::make_shared<LogCapture>();
  AgentEngineOptions o;
  o.client = client;
  o.execCtx = WithCapture(Context::Background(), logs);
  o.targetPlatform = {"x86_64", "Linux"};
  o.privilegeSession = session;
  AgentEngine engine(std::move(o));
  process::LaunchCommand lc;
  lc.Command = {"id", "-u"};
  lc.AsPrivileged = true;
  auto [result, err] = engine.ExecCommand(lc);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result->Stdout, "0\n");
  EXPECT_EQ(f.elevations.load(), 1);
  EXPECT_EQ(f.server.Fake().served.Methods(),
            (std::vector<std::string>{"ExecCommand", "ElevatePrivileges", "ExecCommand"}));
  const std::string all = logs->AllText();
  EXPECT_EQ(all.find("bogus"), std::string::npos);
  EXPECT_EQ(all.find("token-1"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::tool::privilege
