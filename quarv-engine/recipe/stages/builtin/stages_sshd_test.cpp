// The whole path to a target over a real sshd on loopback: connection,
// platform, agent bundle deployment, agent through the tunnel, target lock
// and target information written on the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/recipe/stages/builtin/targetlock.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::recipe::stages {
namespace {

namespace fs = std::filesystem;
using conductor::testing::Hop;
using conductor::testing::Sshd;
using conductor::testing::TestHome;

// Gives each test a running sshd, a deploy root and a private TMPDIR, in which teardown looks for
// the port files of agents still running.
class BuiltinStagesOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once but TearDown still runs, which is why it repeats this check:
    // without it, it would unset a TMPDIR that was never saved here.
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    // The value is copied into a string before setenv, since the pointer from getenv may not
    // survive the change.
    if (const char* t = std::getenv("TMPDIR")) oldTmpdir_ = t;
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    // The space in the directory name makes the deployment and the agent start cope with a path
    // that needs quoting.
    root_ = tmp_.Mkdir("deploy root");
    ASSERT_TRUE(sshd_.Up());
    sshd_.Authorize(home_.Key() + ".pub");
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      // The process id sits between a 12 character prefix and a 5 character suffix:
      // "quvex-agent_4711.port" has 21 characters, so 21 - 12 - 5 = 4 are taken, giving 4711.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
    // The optional tells a TMPDIR that was unset from one that was empty, so each is put back as
    // it was.
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testsupport::TempDir tmp_{"builtin-stages-ssh"};
  testsupport::TempDir ports_{"builtin-stages-ssh-ports"};
  std::optional<std::string> oldTmpdir_;
  std::string root_;
  TestHome home_;
  Sshd sshd_;
};

TEST_F(BuiltinStagesOverSsh, ConnectDeployLockAndCollect) {
  targetsession::ProviderOptions po;
  po.ToolsDir = root_;
  po.AgentConnectionCreator = agent::NewConnectionCreator(root_);
  auto sessions = targetsession::NewTargetSessionProvider(po);
  auto target = std::make_shared<target::SSHTarget>(
      std::vector<target::SSHHostConfig>{Hop("127.0.0.1", sshd_.port(), home_.Key())});
  auto core = std::make_shared<const packages::PackageManager>(CORE_PACKAGE_DIR, "");

  // The stages are chained by their suppliers before any of them has run; each supplier is called
  // only during a later Execute, when the earlier stage has stored its result.
  auto connect = NewTargetConnectStage(target, sessions);
  auto arch = NewTargetArchitectureStage(connect->TargetSessionSupplier);
  // The bundle list is empty, which leaves the agent as the one tool to deploy.
  auto deploy = NewToolDeploymentStage(tool::deployer::kToolDeployAuto, arch->PlatformConfigurationSupplier,
                                       connect->CommandRunnerSupplier, connect->TargetFilesystemSupplier,
                                       connect->TargetSessionSupplier,
                                       [] { return std::vector<deploymentsupport::ToolBundleInfo>{}; }, "target",
                                       core);
  auto agent_stage = NewConnectingToTargetAgentStage(connect->TargetSessionSupplier);
  auto lock = NewTargetLockStage(agent_stage->AgentConnSupplier, std::chrono::seconds(60));
  const std::vector<std::string> paths = {tmp_.Join("info/os.json"), tmp_.Join("info/cluster.json"),
                                          tmp_.Join("info/cpus.json")};
  fs::create_directories(tmp_.Join("info"));
  auto info = NewCollectTargetInfoStage([paths] { return paths; }, nullptr, agent_stage->AgentConnSupplier);
  auto release = NewReleaseTargetLockStage([lock] { lock->Release(); });

  StageContext ctx;
  ctx.CommandState = std::make_shared<cmdsync::CommandState>();
  ctx.ReadinessNotifier = std::make_shared<NullReadinessNotifier>();
  ctx.StageNotifier = std::make_shared<NullStageNotifier>();
  std::vector<CleanupAction> cleanups;
  // The order follows the dependencies: the platform needs the session, deployment needs both, the
  // agent must be in place before it is connected, and the lock is released only after the
  // information is collected.
  for (std::shared_ptr<Stage> s : std::vector<std::shared_ptr<Stage>>{connect, arch, deploy, agent_stage, lock, info,
                                                                      release}) {
    auto r = s->Execute(ctx);
    // A failed assertion leaves the test before the cleanups below run; an agent already started
    // is then ended by TearDown.
    ASSERT_EQ(r.Err, nullptr) << s->Name() << ": " << errors::TextOf(r.Err);
    if (r.Cleanup) cleanups.push_back(r.Cleanup);
  }
  // Cleanups run in reverse, so what a later stage set up is undone before the things it was built
  // on.
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  // The deploy root is a fresh temporary directory, so the agent cannot be there already and the
  // result must be a real deployment.
  EXPECT_EQ(deploy->Result, tool::deployer::kReconcileDeployed);
  EXPECT_EQ(arch->PlatformConfigurationSupplier().OS, "Linux");
  EXPECT_NE(agent_stage->AgentConnSupplier(), nullptr);
  auto os = util::OrderedJSON::parse(testsupport::ReadFile(paths[0]));
  EXPECT_EQ(os["os_family"], 1);
  EXPECT_TRUE(util::OrderedJSON::parse(testsupport::ReadFile(paths[1])).is_array());
  EXPECT_FALSE(util::OrderedJSON::parse(testsupport::ReadFile(paths[2])).empty());
  // The agent is closed while its session still exists; shutting down the provider comes last.
  EXPECT_EQ(connect->TargetSessionSupplier()->CloseTargetAgent(), nullptr);
  EXPECT_EQ(sessions->Shutdown(), nullptr);
}

}  // namespace
}  // namespace lumetra::recipe::stages
