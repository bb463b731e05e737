// Key discovery against a real sshd.
#include "quarv-engine/conductor/sshkeyfinder.h"

#include <gtest/gtest.h>

#include "quarv-engine/conductor/ssh_test_support.h"

namespace lumetra::conductor {
namespace {

using namespace testing;

class KeyDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
    for (int i = 0; i < 3; ++i) {
      keys_.push_back(home_.path() + "/k" + std::to_string(i));
      ASSERT_TRUE(MakeKey(keys_.back()));
    }
  }
  // A finder over the test's keys whose dials are counted.
  SSHKeyFinder Finder(std::chrono::milliseconds step = std::chrono::seconds(30)) {
    connector_ = std::make_shared<SecureConnector>(Connector(home_));
    connector_->StepTimeout = step;
    SSHKeyFinder f;
    f.HostPrivateKeyPaths = keys_;
    f.HostPrivateKeyDirs = {home_.SshDir()};
    f.CheckPortConnectivity = checkTCPConnectivity;
    f.Dial = [this](const Context& ctx, const target::SSHHostConfig& hop, const SSHClientPtr& prev, int retry,
                    const SSHDialInfo& info) {
      dialled_.push_back(hop.PrivateKeyFilename);
      return connector_->DialSSHWithRetry(ctx, hop, prev, retry, info);
    };
    return f;
  }
  TestHome home_;
  std::vector<std::string> keys_;
  std::vector<std::string> dialled_;
  std::shared_ptr<SecureConnector> connector_;
};

TEST_F(KeyDiscovery, FindsTheAuthorisedKeyAndClosesEveryClient) {
  Sshd sshd;
  sshd.Authorize(keys_[1] + ".pub");
  auto r = Finder().FindSSHKeysForTarget(
      Context::Background(), target::SSHTarget({Hop("127.0.0.1", sshd.port(), "", target::HostKeyPolicy::Ignore)}));
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(*r, std::vector<std::string>{keys_[1]});
  EXPECT_EQ(dialled_, (std::vector<std::string>{keys_[0], keys_[1]}));
  // The real dial of the second key logged in, and was closed.
  ASSERT_TRUE(sshd.WaitForLog("Accepted publickey", 1));
  EXPECT_TRUE(sshd.WaitAllClosed(3)) << sshd.Log();

  // Through a jump host: one key per hop.
  Sshd second;
  second.Authorize(keys_[2] + ".pub");
  dialled_.clear();
  r = Finder().FindSSHKeysForTarget(
      Context::Background(),
      target::SSHTarget({Hop("localhost", sshd.port(), "", target::HostKeyPolicy::Ignore),
                         Hop("127.0.0.1", second.port(), "", target::HostKeyPolicy::Ignore)}));
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(*r, (std::vector<std::string>{keys_[1], keys_[2]}));
}

TEST_F(KeyDiscovery, ClosedPortEndsTheSearchWithoutADial) {
  int port = testsupport::FreePort();
  auto r = Finder().FindSSHKeysForTarget(Context::Background(),
                                         target::SSHTarget({Hop("127.0.0.1", port, "")}));
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.TCP_CONNECT_FAILED_FOR_TARGET");
  EXPECT_EQ(Meta(r.error(), "target"), "root@127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Meta(r.error(), "port"), std::to_string(port));
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(KeyDiscovery, TimeoutEndsTheSearchAndPasswordHopsHaveNoKey) {
  testsupport::Listener silent;
  auto r = Finder(std::chrono::seconds(1))
               .FindSSHKeysForTarget(Context::Background(),
                                     target::SSHTarget({Hop("127.0.0.1", silent.port(), "",
                                                            target::HostKeyPolicy::Ignore)}));
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.FIND_KEYS_FAILED_DIRECT") << errors::TextOf(r.error());
  EXPECT_EQ(Meta(r.error(), "address"), "127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(dialled_.size(), 1u);

  Sshd sshd;
  dialled_.clear();
  r = Finder().FindSSHKeysForTarget(
      Context::Background(), target::SSHTarget({Hop("127.0.0.1", sshd.port(), "", target::HostKeyPolicy::Ignore,
                                                    target::SSHAuthMethod::Password)}));
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.MISSING_KEY_FOR_TARGET");
  EXPECT_EQ(dialled_.size(), 3u);
}

}  // namespace
}  // namespace lumetra::conductor
