// Privileged operations of the agent engine against a real quvex-agent that
// runs as an ordinary user with a NOPASSWD sudoers rule: the privilege
// session's token comes from the agent's elevation through the real sudo,
// and calls marked privileged run in the agent's root worker. Making the
// user needs root; elsewhere these tests are skipped.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/agentengine_testsupport.h"
#include "quarv-engine/tool/privilege/privilege.h"

namespace lumetra::tool::privilege {
namespace {

using namespace tool::testing;
namespace fs = std::filesystem;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::string Value(const rpc::Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "<none>" : it->second;
}

class SudoUserAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the test users";
    if (!agenttest::HaveSudo()) GTEST_SKIP() << "sudo is not installed";
    auto ids = agenttest::EnsureUser(agenttest::kSudoUser);
    ASSERT_TRUE(ids) << "cannot create user " << agenttest::kSudoUser;
    ASSERT_TRUE(agenttest::EnsureSudoersRule());
    uid_ = ids->first;
    RealAgentOptions o;
    o.uid = ids->first;
    o.gid = ids->second;
    o.env = {"TMPDIR=" + tmp_.path};
    agent_ = std::make_unique<RealAgent>(o);
    ASSERT_NE(agent_->Client(), nullptr);

    auto client = agent_->Client();
    conn_ = agent::NewAgentConn(client);
    auto [ctx, cancel] = Context::WithCancel(WithCapture(Context::Background(), logs_));
    cancel_ = cancel;
    auto [cctx, release] = conn_->BindContext(Context::WithoutCancel(ctx));
    release_ = release;
    session_ = std::make_shared<PrivilegeSessionImpl>(client, "Linux");
    AgentEngineOptions eo;
    eo.client = client;
    eo.notifier = std::make_shared<RecordingNotifier>();
    eo.execCtx = ctx;
    eo.cleanupCtx = cctx;
    eo.targetPlatform = {"x86_64", "Linux"};
    eo.privilegeSession = session_;
    engine_ = std::make_shared<AgentEngine>(std::move(eo));
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (release_) release_(nullptr);
    // Stopped as its owner would, the agent ends its root worker.
    if (agent_) { EXPECT_EQ(agent_->Terminate(), 0) << agent_->AllLogs(); }
  }

  process::LaunchCommand Privileged(std::vector<std::string> argv) {
    process::LaunchCommand lc;
    lc.Command = std::move(argv);
    lc.AsPrivileged = true;
    return lc;
  }

  // Every call made through the engine's client after the first
  // ElevatePrivileges carries the session's token and the privileged flag.
  void ExpectPrivilegedAfterElevation(const std::vector<RecordedCall>& calls, const std::string& token) {
    for (const auto& c : calls) {
      if (c.method == "ElevatePrivileges") continue;
      EXPECT_EQ(Value(c.metadata, kAsPrivilegedKey), "true") << c.method;
      EXPECT_EQ(Value(c.metadata, kProofTokenKey), token) << c.method;
    }
  }

  agenttest::TempDir tmp_;
  uid_t uid_ = 0;
  std::unique_ptr<RealAgent> agent_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<agent::AgentConn> conn_;
  Context::CancelFunc cancel_;
  agent::CancelCauseFunc release_;
  std::shared_ptr<PrivilegeSessionImpl> session_;
  std::shared_ptr<AgentEngine> engine_;
};

TEST_F(SudoUserAgent, PrivilegedCommandsRunAsRootInTheWorker) {
  // Unmarked, a command runs as the agent's own user.
  process::LaunchCommand plain;
  plain.Command = {"id", "-u"};
  auto [own, ownErr] = engine_->ExecCommand(plain);
  ASSERT_EQ(ownErr, nullptr) << errors::TextOf(ownErr);
  EXPECT_EQ(own->Stdout, std::to_string(uid_) + "\n");
  agent_->Recorder().Clear();

  auto [exec, execErr] = engine_->ExecCommand(Privileged({"id", "-u"}));
  ASSERT_EQ(execErr, nullptr) << errors::TextOf(execErr) << agent_->AllLogs();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->Rc, 0);
  EXPECT_EQ(exec->Stdout, "0\n");

  auto cmd = Privileged({"id", "-u"});
  auto [run, runErr] = engine_->RunProcess(Context::Background(), &cmd);
  ASSERT_EQ(runErr, nullptr) << errors::TextOf(runErr) << agent_->AllLogs();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Rc, 0);
  EXPECT_EQ(run->Stdout, "0\n");

  // One elevation served both; every call carried its token.
  const std::string token = session_->getToken();
  ASSERT_FALSE(token.empty());
  auto calls = agent_->Recorder().Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c.method);
  ASSERT_EQ(methods.size(), 7u) << ::testing::PrintToString(methods);
  std::sort(methods.begin() + 3, methods.begin() + 5);  // the streams are opened in either order
  EXPECT_EQ(methods, (std::vector<std::string>{"ElevatePrivileges", "ExecCommand", "StartProcess", "StreamStderr",
                                               "StreamStdout", "WaitProcess", "ReleaseProcessHandles"}));
  ExpectPrivilegedAfterElevation(calls, token);
  // The agent reached root through sudo, with one worker.
  EXPECT_EQ(Count(agent_->AllLogs(), "Root-worker started with PID"), 1u) << agent_->AllLogs();
  // The token shows in no log line, the engine's nor the agent's.
  EXPECT_EQ(logs_->AllText().find(token), std::string::npos);
  EXPECT_EQ(agent_->AllLogs().find(token), std::string::npos);
}

TEST_F(SudoUserAgent, TemporaryDirectoryTheAgentMayNotRemoveIsRemovedAsRoot) {
  auto dir = engine_->CreateTempDir();
  ASSERT_TRUE(dir.ok()) << errors::TextOf(dir.error());
  // Root leaves a directory of its own inside, which the agent's user cannot
  // empty.
  auto [made, madeErr] = engine_->ExecCommand(
      Privileged({"sh", "-c", "mkdir \"$1/locked\" && echo x > \"$1/locked/file\"", "sh", *dir}));
  ASSERT_EQ(madeErr, nullptr) << errors::TextOf(madeErr);
  ASSERT_EQ(made->Rc, 0) << made->Stderr;
  struct stat st {};
  ASSERT_EQ(::stat((*dir + "/locked").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);

  agent_->Recorder().Clear();
  engine_->Cleanup();
  EXPECT_FALSE(fs::exists(*dir)) << agent_->AllLogs();
  // The agent refused the plain removal; the same request then went through
  // the session, with the token it already held.
  auto calls = agent_->Recorder().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Rm");
  EXPECT_EQ(Value(calls[0].metadata, kAsPrivilegedKey), "<none>");
  EXPECT_EQ(calls[1].method, "Rm");
  EXPECT_EQ(calls[1].request, calls[0].request);
  ExpectPrivilegedAfterElevation({calls[1]}, session_->getToken());
  EXPECT_EQ(logs_->AllText().find("failed to recursively force remove"), std::string::npos) << logs_->AllText();
}

TEST_F(SudoUserAgent, BogusTokenRecoversWithOneReelevation) {
  const std::string bogus = "bogus-proof-token-0123456789";
  session_->setToken(bogus);
  auto [result, err] = engine_->ExecCommand(Privileged({"id", "-u"}));
  ASSERT_EQ(err, nullptr) << errors::TextOf(err) << agent_->AllLogs();
  EXPECT_EQ(result->Stdout, "0\n");
  auto calls = agent_->Recorder().Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"ExecCommand", "ElevatePrivileges", "ExecCommand"}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Value(calls[0].metadata, kProofTokenKey), bogus);
  const std::string token = session_->getToken();
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, bogus);
  EXPECT_EQ(Value(calls[2].metadata, kProofTokenKey), token);
  EXPECT_TRUE(logs_->Has(logging::Level::Warn, "privilege proof token is invalid, re-elevating privileges (attempt 1/3)"))
      << logs_->AllText();
  const std::string all = logs_->AllText();
  EXPECT_EQ(all.find(bogus), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
}

}  // namespace
}  // namespace lumetra::tool::privilege
