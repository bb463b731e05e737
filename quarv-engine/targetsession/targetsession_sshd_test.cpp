// Target sessions over a real sshd on loopback: one login per target, a
// dropped connection replaced, an SFTP failure leaving nothing open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "quarv-engine/agent/launch.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::targetsession {
namespace {

using conductor::testing::Code;
using conductor::testing::Hop;
using conductor::testing::Sshd;
using conductor::testing::TestHome;

// Kills the processes holding TCP sockets whose local port is `port`: the
// per-connection server processes that outlive the stopped listener.
void KillConnectionsOnLocalPort(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  DIR* proc = ::opendir("/proc");
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (dirent* fd = ::readdir(d)) {
      char target[128] = {};
      const std::string link = fds + "/" + fd->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string t = target;
      if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) {
        ::kill(std::stoi(pid), SIGKILL);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
}

class CountingAgent final : public agent::AgentConn {
 public:
  std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const override { return nullptr; }
  Error Close() override {
    ++closes;
    return nullptr;
  }
  std::atomic<int> closes{0};
};

class Creator final : public agent::ConnectionCreator {
 public:
  Result<std::shared_ptr<agent::AgentConn>> NewConnection(const std::string&, const std::string&,
                                                          const conductor::TargetPlatform&,
                                                          std::shared_ptr<conductor::TCPDialer> dialer) override {
    EXPECT_NE(dialer, nullptr);
    made.push_back(std::make_shared<CountingAgent>());
    return std::shared_ptr<agent::AgentConn>(made.back());
  }
  std::vector<std::shared_ptr<CountingAgent>> made;
};

class SshdSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  }
  std::shared_ptr<target::SSHTarget> Target(const Sshd& sshd) {
    return std::make_shared<target::SSHTarget>(
        std::vector<target::SSHHostConfig>{Hop("127.0.0.1", sshd.port(), home.Key())});
  }
  ProviderOptions Options() {
    ProviderOptions o;
    o.ToolsDir = tools.path();
    o.AgentConnectionCreator = creator;
    return o;
  }
  TestHome home;
  testsupport::TempDir tools{"sshd-session-tools"};
  std::shared_ptr<Creator> creator = std::make_shared<Creator>();
};

TEST_F(SshdSessions, EqualTargetsShareOneLoginAndADroppedConnectionIsReplaced) {
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(home.Key() + ".pub");
  auto provider = NewTargetSessionProvider(Options());
  auto a = provider->TargetSession(Target(sshd));
  auto b = provider->TargetSession(Target(sshd));
  auto ca = (*a)->Connect(Context::Background());
  ASSERT_TRUE(ca.ok()) << ca.error()->Text();
  auto cb = (*b)->Connect(Context::Background());
  ASSERT_TRUE(cb.ok()) << cb.error()->Text();
  EXPECT_EQ(ca->get(), cb->get());
  EXPECT_EQ(Sshd::Count(sshd.Log(), "Accepted publickey"), 1);
  auto plat = (*a)->TargetPlatform();
  ASSERT_TRUE(plat.ok());
  EXPECT_EQ(plat->OS, conductor::kOSLinux);
  EXPECT_EQ((*ca)->CommandRunner()->RunCommand("echo hi").Stdout, "hi\n");
  auto info = (*ca)->Filesystem()->FileStat(tools.path());
  ASSERT_TRUE(info.ok()) << info.error()->Text();
  EXPECT_TRUE(info->IsDir());
  ASSERT_TRUE((*a)->TargetAgent(Context::Background()).ok());

  // The daemon restarts on its port: the next connect replaces the connection.
  sshd.Stop();
  KillConnectionsOnLocalPort(sshd.port());
  sshd.Start();
  ASSERT_TRUE(sshd.Up());
  testsupport::LogRecorder::Process().Take();
  auto again = (*b)->Connect(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error()->Text();
  EXPECT_NE(again->get(), ca->get());
  EXPECT_EQ(creator->made[0]->closes, 1);
  bool warned = false;
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    warned |= e.message == "Existing target connection is unhealthy, re-establishing";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ((*again)->CommandRunner()->RunCommand("echo again").Stdout, "again\n");
  EXPECT_EQ(provider->Shutdown(), nullptr);
  // The killed connection never logs its end; the replacement does.
  EXPECT_TRUE(sshd.WaitForLog("Disconnected from"));
}

TEST_F(SshdSessions, NoSftpLeavesNoConnection) {
  Sshd sshd("ForceCommand /bin/true\n");
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(home.Key() + ".pub");
  auto provider = NewTargetSessionProvider(Options());
  auto s = provider->TargetSession(Target(sshd));
  auto c = (*s)->Connect(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(Code(c.error()), "engine.common.CREATE_SFTP_CLIENT");
  EXPECT_EQ(Code((*s)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  EXPECT_TRUE(sshd.WaitAllClosed());
}

TEST_F(SshdSessions, AgentIsLaunchedAndReachedThroughTheSshConnection) {
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(home.Key() + ".pub");
  // The tools tree the target sees: this host, reached through sshd.
  conductor::LocalCommandRunner local;
  auto host = conductor::buildTargetPlatform(conductor::kArchX86_64, conductor::kOSLinux, conductor::kHostGate, &local,
                                             nullptr);
  ASSERT_TRUE(host.ok());
  const std::string agent_dir = agent::GetAgentPath(tools.path(), "target", *host);
  ASSERT_FALSE(agent_dir.empty());
  std::filesystem::create_directories(agent_dir);
  std::filesystem::create_symlink(QUVEX_AGENT_BINARY, agent_dir + "/quvex-agent");
  std::filesystem::copy_file(LAUNCH_SCRIPT, agent_dir + "/verify-and-launch.sh");

  ProviderOptions o = Options();
  o.AgentConnectionCreator = agent::NewConnectionCreator(tools.path());
  auto provider = NewTargetSessionProvider(o);
  auto s = provider->TargetSession(Target(sshd));
  auto conn = (*s)->Connect(Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  auto a = (*s)->TargetAgent(Context::Background());
  ASSERT_TRUE(a.ok()) << a.error()->Text();
  auto version = (*a)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(version.ok()) << version.error()->Text();
  EXPECT_EQ(version->version(), versions::EffectiveVersionString());
  // One login carried the launch and both agent connections.
  EXPECT_EQ(Sshd::Count(sshd.Log(), "Accepted publickey"), 1);
  EXPECT_EQ((*s)->CloseTargetAgent(), nullptr);
  EXPECT_NE(agent::CheckAgentClientConn(Context::Background(), **a), nullptr);
  EXPECT_EQ(provider->Shutdown(), nullptr);
}

}  // namespace
}  // namespace lumetra::targetsession
