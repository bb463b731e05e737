// Host-key policies against a real sshd on loopback.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/knownhosts.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::ssh {
namespace {

using lumetra::ssh::testing::Sshd;

// Connects (key exchange only) and checks the host key with the policy.
Error Connect(const Sshd& d, HostKeyPolicy policy, const std::string& kh, FingerprintPromptProvider provider = nullptr) {
  ssh_session s = ssh_new();
  const int port = d.port();
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  std::string algos;
  // The server is offered the same order of algorithms that the file under test leads to, joined
  // with commas as libssh expects.
  for (const auto& a : HostKeyAlgorithmsForKnownHost(kh, "127.0.0.1", port)) algos += (algos.empty() ? "" : ",") + a;
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  Error err;
  if (ssh_connect(s) != SSH_OK) {
    err = errors::New(std::string("connect: ") + ssh_get_error(s));
  } else {
    auto cb = HostKeyCallback(policy, kh, provider, "127.0.0.1");
    // Building the callback can itself fail, for instance under strict with an unreadable file;
    // that error is returned in place of a verdict.
    err = cb.ok() ? VerifySessionHostKey(s, "127.0.0.1:" + std::to_string(port), "", *cb) : cb.error();
  }
  ssh_disconnect(s);
  ssh_free(s);
  return err;
}

// Gives each test its own sshd and temporary folder. Skipping in SetUp also keeps the test body
// from running, so without root these tests report as skipped, not failed.
class SshdHostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    ASSERT_TRUE(sshd_.Up());
  }
  Sshd sshd_;
  testsupport::TempDir tmp_{"lumetra-khs"};
};

// Runs three policies over one file in sequence: strict refuses the unknown host, accept-new
// records it, and both then accept it. The order matters, since each step depends on what the last
// one left in the file.
TEST_F(SshdHostKeys, StrictUnknownThenAcceptNewAddsOneLine) {
  const std::string kh = tmp_.Write("known_hosts", "");
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd_.port());
  auto m = message::IsMessage(Connect(sshd_, HostKeyPolicy::kStrict, kh));
  // Stops here when no coded message came back, as the lines below dereference it.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  EXPECT_EQ(m->GetMetadata().at("hostName"), host);
  EXPECT_EQ(m->GetMetadata().at("knownHostsPath"), kh);

  // A null Error converts to false, so ASSERT_FALSE means the key was accepted.
  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kAcceptNew, kh));
  EXPECT_EQ(testsupport::ReadFile(kh), host + " " + sshd_.HostKeyLine() + "\n");
  EXPECT_FALSE(std::filesystem::exists(kh + ".lock"));
  // The key is on record by now, so the unchanged content below shows that no second line was
  // added.
  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kAcceptNew, kh));
  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kStrict, kh));
  EXPECT_EQ(testsupport::ReadFile(kh), host + " " + sshd_.HostKeyLine() + "\n");
}

TEST_F(SshdHostKeys, AskShowsTheFingerprintAndRejectKeepsTheFile) {
  // The key is on file under another name only. The dialled address is therefore unknown and leads
  // to the question, while "old-name" must appear in KnownAs.
  const std::string content = "old-name " + sshd_.HostKeyLine() + "\n";
  const std::string kh = tmp_.Write("known_hosts", content);
  std::vector<HostKeyPromptConfig> asked;
  auto m = message::IsMessage(Connect(sshd_, HostKeyPolicy::kAsk, kh, [&](const HostKeyPromptConfig& q) -> Result<bool> {
    asked.push_back(q);
    return false;
  }));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.PROMPT_KEY_REJECTED");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].HostKeyType, "ssh-ed25519");
  std::string printed;
  FILE* p = ::popen(("ssh-keygen -lf '" + sshd_.HostKeyPub() + "'").c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) printed.append(buf, n);
  ::pclose(p);
  // The spaces on both sides make sure the whole fingerprint is matched, not just a part of a
  // longer one.
  EXPECT_NE(printed.find(" " + asked[0].HostKeyFingerprint + " "), std::string::npos) << printed;
  EXPECT_EQ(asked[0].KnownAs, std::vector<std::string>{"old-name"});
  EXPECT_EQ(testsupport::ReadFile(kh), content);
}

TEST_F(SshdHostKeys, ChangedAndRevokedKeys) {
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd_.port());
  testsupport::TempDir other("lumetra-other");
  ASSERT_TRUE(lumetra::ssh::testing::MakeKey(other / "k"));
  std::string ol = testsupport::ReadFile(other / "k.pub");
  // Cuts at the second space, which keeps the type and key data and drops the comment and newline.
  // If there is no second space, the whole text stays.
  ol = ol.substr(0, ol.find(' ', ol.find(' ') + 1));
  const std::string changed = tmp_.Write("changed", host + " " + ol + "\n");
  EXPECT_EQ(message::IsMessage(Connect(sshd_, HostKeyPolicy::kStrict, changed))->Code(),
            "engine.conductor.ssh.STRICT_KEY_MISMATCH");
  EXPECT_EQ(message::IsMessage(Connect(sshd_, HostKeyPolicy::kAcceptNew, changed))->Code(),
            "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH");
  // The first line alone would accept the key. The revoking line comes after it, which shows that
  // the order in the file does not matter.
  const std::string revoked = tmp_.Write("revoked", host + " " + sshd_.HostKeyLine() + "\n@revoked * " +
                                                        sshd_.HostKeyLine() + "\n");
  // Ask is run without a provider: revocation is decided before a prompt would be needed.
  for (auto policy : {HostKeyPolicy::kStrict, HostKeyPolicy::kAcceptNew, HostKeyPolicy::kAsk}) {
    auto m = message::IsMessage(Connect(sshd_, policy, revoked));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.conductor.ssh.KEY_REVOKED");
  }
  // The empty path works because the algorithm list falls back to the defaults and this policy
  // reads no file.
  EXPECT_FALSE(Connect(sshd_, HostKeyPolicy::kIgnore, ""));
}

}  // namespace
}  // namespace lumetra::ssh
