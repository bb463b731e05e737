// Chains of two hops: the second dialled through a tunnel of the first.
#include <gtest/gtest.h>

#include "quarv-engine/conductor/sftpfilesystem.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/testsupport/net.h"

namespace lumetra::conductor {
namespace {

using namespace testing;

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
  }
  TestHome home_;
};

TEST_F(Chain, CommandRunsOnTheSecondHop) {
  Sshd first, second;
  first.Authorize(home_.Key() + ".pub");
  second.Authorize(home_.Key() + ".pub");
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), home_.Key()),
                                           Hop("127.0.0.1", second.port(), home_.Key())}),
                        {}, 0);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  auto out = (*r)->RunCommand("echo hi");
  EXPECT_EQ(out.Stdout, "hi\n");
  EXPECT_FALSE(out.Err);
  // Bulk data both ways through the tunnel.
  out = (*r)->RunCommand("head -c 5000000 /dev/zero");
  EXPECT_EQ(out.Stdout.size(), 5000000u);
  testsupport::TempDir dir("lumetra-chain-copy");
  const std::string src = dir.Write("src", std::string(4 << 20, 'c'));
  auto sftp = (*r)->SFTPClient();
  ASSERT_TRUE(sftp.ok()) << errors::TextOf(sftp.error());
  SFTPFileSystem remote(*sftp);
  ASSERT_FALSE(CopyFileSFTP(src, *cdf::HostFileSystem(), dir / "dst", remote, **sftp, {}));
  EXPECT_EQ(testsupport::ReadFile(dir / "dst"), testsupport::ReadFile(src));
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE(first.WaitAllClosed(2)) << first.Log();
  EXPECT_TRUE(second.WaitAllClosed(2)) << second.Log();
}

TEST_F(Chain, RefusedTunnelClosesTheFirstHop) {
  Sshd first("PermitOpen 127.0.0.1:1\n");
  Sshd second;
  first.Authorize(home_.Key() + ".pub");
  second.Authorize(home_.Key() + ".pub");
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), home_.Key()),
                                           Hop("127.0.0.1", second.port(), home_.Key())}),
                        {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.JUMP_CONN_FAILED_UNKNOWN");
  EXPECT_EQ(Meta(r.error(), "prevHost"), "localhost");
  EXPECT_EQ(Meta(r.error(), "nextHost"), "127.0.0.1");
  // The first hop's connections (its probe and its real dial) have ended.
  EXPECT_TRUE(first.WaitForLog("Accepted publickey", 1));
  EXPECT_TRUE(first.WaitAllClosed(2)) << first.Log();
}

TEST_F(Chain, UnresolvableSecondHopIsADnsFailure) {
  Sshd first;
  first.Authorize(home_.Key() + ".pub");
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), home_.Key()),
                                           Hop("no-such-host.invalid", 22, home_.Key())}),
                        {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.JUMP_CONN_FAILED_DNS") << errors::TextOf(r.error());
  EXPECT_EQ(Meta(r.error(), "nextHost"), "no-such-host.invalid");
}

TEST_F(Chain, SecondHopFailuresNameBothHops) {
  Sshd first;
  first.Authorize(home_.Key() + ".pub");
  // A password-only server behind the jump host for a key hop.
  ParamikoServer server(ParamikoScript(), "password-only", "pw");
  ASSERT_TRUE(server.ready());
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), home_.Key()),
                                           Hop("127.0.0.1", server.port(), home_.Key(), target::HostKeyPolicy::Ignore)}),
                        {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.JUMP_CONN_KEY_AUTH_DISABLED");
  EXPECT_EQ(Meta(r.error(), "prevHost"), "localhost");
  EXPECT_EQ(Meta(r.error(), "nextHost"), "127.0.0.1");

  // A second hop that accepts and never speaks.
  testsupport::Listener silent;
  c.StepTimeout = std::chrono::seconds(1);
  r = c.SSHConnect(Context::Background(),
                   target::SSHTarget({Hop("localhost", first.port(), home_.Key()),
                                      Hop("127.0.0.1", silent.port(), home_.Key(), target::HostKeyPolicy::Ignore)}),
                   {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.JUMP_CONN_FAILED_TIMEOUT") << errors::TextOf(r.error());
  EXPECT_EQ(Meta(r.error(), "nextAddress"), "127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(Meta(r.error(), "nextPort"), std::to_string(silent.port()));
  EXPECT_TRUE(first.WaitAllClosed(2)) << first.Log();
}

TEST_F(Chain, PasswordSecondHopAndSharedEncryptedKey) {
  // First hop: sshd with an encrypted key; second hop: the paramiko server
  // with a password.
  const std::string key = home_.path() + "/enc";
  ASSERT_TRUE(MakeKey(key, "ed25519", "phrase"));
  Sshd first;
  first.Authorize(key + ".pub");
  ParamikoServer server(ParamikoScript(), "password", "pw");
  ASSERT_TRUE(server.ready());
  std::vector<PromptConfig> asked;
  PromptProviders p;
  p.SecretPromptProvider = [&](const PromptConfig& q) -> Result<std::string> {
    asked.push_back(q);
    if (q.SecretType == SecretType::SecretTypePassphrase) return std::string(asked.size() < 3 ? "bad" : "phrase");
    return std::string("pw");
  };
  SleepRecorder sleeps;
  auto c = Connector(home_, &sleeps);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), key, target::HostKeyPolicy::Ignore),
                                           Hop("127.0.0.1", server.port(), "", target::HostKeyPolicy::Ignore,
                                               target::SSHAuthMethod::Password)}),
                        p, 0);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(asked.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(asked[static_cast<size_t>(i)].SecretType, SecretType::SecretTypePassphrase);
    EXPECT_EQ(asked[static_cast<size_t>(i)].CurrentAttempt, i + 1);
    EXPECT_EQ(asked[static_cast<size_t>(i)].KeyPath, key);
    EXPECT_EQ(asked[static_cast<size_t>(i)].JumpIndex, 1);
  }
  EXPECT_EQ(sleeps.slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(asked[3].SecretType, SecretType::SecretTypePassword);
  EXPECT_EQ(asked[3].JumpIndex, 2);
  EXPECT_EQ(asked[3].TotalJumps, 2);
  EXPECT_EQ((*r)->RunCommand("echo end").Stdout, "end\n");
}

TEST_F(Chain, SecondHopNamingTheSameKeyAsksNothing) {
  const std::string key = home_.path() + "/enc";
  ASSERT_TRUE(MakeKey(key, "ed25519", "phrase"));
  Sshd first, second;
  first.Authorize(key + ".pub");
  second.Authorize(key + ".pub");
  int asked = 0;
  PromptProviders p;
  p.SecretPromptProvider = [&](const PromptConfig&) -> Result<std::string> {
    ++asked;
    return std::string("phrase");
  };
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("localhost", first.port(), key, target::HostKeyPolicy::Ignore),
                                           Hop("127.0.0.1", second.port(), key, target::HostKeyPolicy::Ignore)}),
                        p, 0);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace lumetra::conductor
