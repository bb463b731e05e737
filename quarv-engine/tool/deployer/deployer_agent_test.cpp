// The deployer against real sides: this host and a real sshd on loopback
// (SFTP copies, remote tar). The core package beside the built `quvex` holds
// the agent's own bundle; deploying it and starting the agent through its
// launch script must give a working agent of this release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/launch.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/conductor/toolsdir.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/tool/deployer/deployer.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool::deployer {
namespace {

namespace fs = std::filesystem;
using conductor::testing::Hop;
using conductor::testing::Sshd;
using conductor::testing::TestHome;

const std::string kAgentTool = "quvex-agent";

std::vector<std::string> ArchiveEntries(const std::string& archive) {
  std::vector<std::string> out;
  FILE* p = ::popen(("tar -tzf '" + archive + "'").c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}

// This host as a Linux side.
conductor::TargetPlatform HostPlatform(conductor::CommandRunner* runner, conductor::TargetFilesystem* fs) {
  auto id = conductor::identifyLocalTarget();
  EXPECT_EQ(id.Err, nullptr);
  auto p = conductor::buildTargetPlatform(id.Arch, id.Os, conductor::kHostGate, runner, fs);
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : conductor::TargetPlatform{};
}

// The agents started during a test announce themselves by port files in the
// private temporary directory; whatever is left is killed at the end.
class AgentBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    root_ = tmp_.Mkdir("deploy root 'q'");
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) {
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
      }
    }
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A connection creator whose launches go through agent::LaunchAgent and
  // are recorded.
  std::shared_ptr<agent::ConnectionCreator> Creator(const std::string& tools_dir) {
    auto f = agent::DefaultConnectionFactories();
    f.launch = [this](const conductor::TargetPlatform& p, const std::string& dir, const std::string& locality) {
      auto r = agent::LaunchAgent(p, dir, locality);
      if (r.ok()) launches_.push_back(*r);
      launched_dirs_.push_back(dir);
      return r;
    };
    return agent::NewConnectionCreatorWith(tools_dir, f);
  }

  packages::PackageManager pm_{CORE_PACKAGE_DIR, ""};
  testsupport::TempDir tmp_{"deployer-agent"};
  testsupport::TempDir ports_{"deployer-agent-ports"};
  std::optional<std::string> old_tmpdir_;
  std::string root_;
  std::vector<agent::LaunchResult> launches_;
  std::vector<std::string> launched_dirs_;
};

TEST_F(AgentBundleTest, CorePackageHoldsTheAgentItsControllerProgramAndItsLaunchScript) {
  const std::string bundle = std::string(CORE_PACKAGE_DIR) + "/" + AGENT_BUNDLE_RELATIVE;
  EXPECT_THAT(ArchiveEntries(bundle),
              ::testing::UnorderedElementsAre("quvex-agent", "quvex-agent-gc", "verify-and-launch.sh"));
  EXPECT_TRUE(fs::is_directory(std::string(CORE_PACKAGE_DIR) + "/tool-integrations"));
  // The package manager finds it under the name the deployer asks for.
  auto id = conductor::identifyLocalTarget();
  auto paths = CreateToolDeploymentPaths(id.Arch, id.Os, kAgentTool, agent::CurrentAgentVersion(), pm_, "/r");
  ASSERT_TRUE(paths.ok()) << errors::TextOf(paths.error());
  EXPECT_EQ(paths->BundleHostPath, bundle);
  auto reg = pm_.FindToolIntegrations();
  ASSERT_TRUE(reg.ok()) << errors::TextOf(reg.error());
}

TEST_F(AgentBundleTest, DeployedOnThisHostAndStarted) {
  auto local = targetsession::NewLocalTargetConnection();
  ToolDeploymentOptions o;
  o.Locality = "host";
  o.CommandRunner = local->CommandRunner();
  o.Filesystem = local->Filesystem();
  // The platform's actions refer to the runner and file system kept above.
  const auto platform = HostPlatform(o.CommandRunner.get(), o.Filesystem.get());
  // The deploy root is the tools directory resolved below the configured base.
  auto deploy_root = conductor::ResolveToolsBaseDir(root_, platform.OS, *o.CommandRunner, "host");
  ASSERT_TRUE(deploy_root.ok()) << errors::TextOf(deploy_root.error());
  auto paths = CreateToolDeploymentPaths(platform.Architecture, platform.OS, kAgentTool, agent::CurrentAgentVersion(),
                                         pm_, *deploy_root);
  ASSERT_TRUE(paths.ok()) << errors::TextOf(paths.error());
  o.Paths = *paths;
  // The bundle unpacks into the directory the agent is launched from.
  EXPECT_EQ(o.Paths.ToolDir, agent::GetAgentPath(root_, "host", platform));

  auto [result, err] =
      ReconcileTool(platform.Architecture, platform.OS, kAgentTool, agent::CurrentAgentVersion(), kToolDeployAuto, o);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
  EXPECT_EQ(ReconcileTool(platform.Architecture, platform.OS, kAgentTool, agent::CurrentAgentVersion(),
                          kToolDeployAuto, o)
                .first,
            kReconcileNoAction);
  EXPECT_EQ(GetToolPath(kAgentTool, agent::CurrentAgentVersion(), platform.Architecture, platform.OS, *deploy_root,
                        *o.Filesystem),
            o.Paths.BundleTargetPath);

  auto conn = Creator(root_)->NewConnection("this-host", "host", platform, nullptr);
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launched_dirs_[0], o.Paths.ToolDir);
  EXPECT_GT(launches_[0].port, 0);
  EXPECT_EQ(launches_[0].token.size(), agent::kAgentTokenLength);
  EXPECT_EQ(launches_[0].token.size(), 43u);
  auto v = (*conn)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ(v->version(), agent::CurrentAgentVersion());
  // A started process runs under the deployed controller program.
  const std::string seen = tmp_.path() + "/controller.txt";
  ::StartProcessRequest start;
  for (const std::string& w : {std::string("sh"), std::string("-c"), "readlink /proc/$PPID/exe > " + seen}) {
    start.add_command(w);
  }
  auto started = (*conn)->Client()->StartProcess(Context::Background(), start);
  ASSERT_TRUE(started.ok()) << errors::TextOf(started.error());
  ::WaitProcessRequest wait;
  wait.set_pid(started->pid());
  auto waited = (*conn)->Client()->WaitProcess(Context::Background(), wait);
  ASSERT_TRUE(waited.ok()) << errors::TextOf(waited.error());
  EXPECT_EQ(waited->exit_code(), 0);
  std::ifstream in(seen);
  std::string controller;
  std::getline(in, controller);
  EXPECT_EQ(controller, fs::canonical(o.Paths.ToolDir + "/quvex-agent-gc").string());
  EXPECT_EQ((*conn)->Close(), nullptr);
}

class SshdDeployTest : public AgentBundleTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    AgentBundleTest::SetUp();
    ASSERT_TRUE(sshd_.Up());
    sshd_.Authorize(home_.Key() + ".pub");
  }
  std::shared_ptr<target::SSHTarget> Target() {
    return std::make_shared<target::SSHTarget>(
        std::vector<target::SSHHostConfig>{Hop("127.0.0.1", sshd_.port(), home_.Key())});
  }
  TestHome home_;
  Sshd sshd_;
};

TEST_F(SshdDeployTest, ToolBundleOverSftpAndTheAgentStartedThroughSsh) {
  targetsession::ProviderOptions po;
  po.ToolsDir = root_;
  po.AgentConnectionCreator = Creator(root_);
  auto provider = targetsession::NewTargetSessionProvider(po);
  auto session = provider->TargetSession(Target());
  ASSERT_TRUE(session.ok());
  auto conn = (*session)->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  auto platform = (*session)->TargetPlatform();
  ASSERT_TRUE(platform.ok());
  const std::string deploy_root = (*session)->ResolveToolsDir();
  ASSERT_EQ(deploy_root.rfind(root_ + "/", 0), 0u) << deploy_root;

  // A plain tool from an extension-less core package of this test.
  testsupport::TempDir pkg("deployer-sshd-pkg");
  const std::string bundle_name = getToolDeployFileName("t", platform->OS, platform->Architecture);
  pkg.Write("staging/payload.txt", "over ssh");
  fs::create_directories(pkg / "core/tools/t/1.2");
  ASSERT_EQ(std::system(("tar -czf '" + (pkg / ("core/tools/t/1.2/" + bundle_name)) + "' -C '" + (pkg / "staging") +
                         "' payload.txt")
                            .c_str()),
            0);
  packages::PackageManager small(pkg / "core", "");
  ToolDeploymentOptions o;
  o.Locality = "target";
  o.CommandRunner = (*conn)->CommandRunner();
  o.Filesystem = (*conn)->Filesystem();
  auto tpaths = CreateToolDeploymentPaths(platform->Architecture, platform->OS, "t", "1.2", small, deploy_root);
  ASSERT_TRUE(tpaths.ok());
  o.Paths = *tpaths;
  EXPECT_EQ(GetToolPath("t", "1.2", platform->Architecture, platform->OS, deploy_root, *o.Filesystem), "");
  auto [t_result, t_err] = ReconcileTool(platform->Architecture, platform->OS, "t", "1.2", kToolDeployAuto, o);
  ASSERT_EQ(t_err, nullptr) << errors::TextOf(t_err);
  EXPECT_EQ(t_result, kReconcileDeployed);
  EXPECT_EQ(testsupport::ReadFile(deploy_root + "/t/1.2/payload.txt"), "over ssh");
  EXPECT_EQ(GetToolPath("t", "1.2", platform->Architecture, platform->OS, deploy_root, *o.Filesystem),
            deploy_root + "/t/1.2/" + bundle_name);
  struct stat st {};
  ASSERT_EQ(::stat((deploy_root + "/t/1.2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((deploy_root + "/t/1.2/.extracted").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReconcileTool(platform->Architecture, platform->OS, "t", "1.2", kToolDeployAuto, o).first,
            kReconcileNoAction);
  // An unpacked file written again on the side, even to the same size, is
  // seen through SFTP and deployed again.
  testsupport::WriteFile(deploy_root + "/t/1.2/payload.txt", "over sss");
  // The bundle was packed moments ago: the write is given a later second.
  fs::last_write_time(deploy_root + "/t/1.2/payload.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ReconcileTool(platform->Architecture, platform->OS, "t", "1.2", kToolDeployCheck, o).first,
            kReconcileDeploy);
  EXPECT_EQ(ReconcileTool(platform->Architecture, platform->OS, "t", "1.2", kToolDeployAuto, o).first,
            kReconcileDeployed);
  EXPECT_EQ(testsupport::ReadFile(deploy_root + "/t/1.2/payload.txt"), "over ssh");
  auto [ensure, ensure_err] =
      ReconcileTool(platform->Architecture, platform->OS, "t", "1.3", kToolDeployEnsure, [&] {
        auto e = o;
        e.Paths = getToolTargetPath(platform->Architecture, platform->OS, "t", "1.3", deploy_root);
        return e;
      }());
  EXPECT_EQ(ensure, kReconcileDeploy);
  EXPECT_EQ(message::IsMessage(ensure_err)->Code(), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_FALSE(fs::exists(deploy_root + "/t/1.3"));

  // The agent's own bundle, then the agent started through the connection.
  ToolDeploymentOptions a = o;
  auto apaths = CreateToolDeploymentPaths(platform->Architecture, platform->OS, kAgentTool,
                                          agent::CurrentAgentVersion(), pm_, deploy_root);
  ASSERT_TRUE(apaths.ok()) << errors::TextOf(apaths.error());
  a.Paths = *apaths;
  auto [a_result, a_err] = ReconcileTool(platform->Architecture, platform->OS, kAgentTool,
                                         agent::CurrentAgentVersion(), kToolDeployAuto, a);
  ASSERT_EQ(a_err, nullptr) << errors::TextOf(a_err);
  EXPECT_EQ(a_result, kReconcileDeployed);
  auto conn_agent = (*session)->TargetAgent(Context::Background());
  ASSERT_TRUE(conn_agent.ok()) << errors::TextOf(conn_agent.error());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launched_dirs_[0], a.Paths.ToolDir);
  EXPECT_GT(launches_[0].port, 0);
  EXPECT_EQ(launches_[0].token.size(), 43u);
  auto v = (*conn_agent)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ(v->version(), agent::CurrentAgentVersion());
  EXPECT_EQ((*session)->CloseTargetAgent(), nullptr);
  EXPECT_EQ(provider->Shutdown(), nullptr);
}

}  // namespace
}  // namespace lumetra::tool::deployer
