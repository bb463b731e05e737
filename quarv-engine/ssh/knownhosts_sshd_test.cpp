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
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::ssh {
namespace {

// sshd -D on 127.0.0.1 with its own Ed25519 host key.
class Sshd {
 public:
  Sshd() : dir_("lumetra-sshd") {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    const std::string key = dir_ / "host_ed25519";
    std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "' </dev/null >/dev/null 2>&1").c_str());
    port_ = testsupport::FreePort();
    const std::string conf = dir_.Write("sshd_config", "ListenAddress 127.0.0.1\nHostKey " + key +
                                                           "\nAuthorizedKeysFile " + (dir_ / "authorized_keys") +
                                                           "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                                           "PidFile none\n");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), "-p", std::to_string(port_).c_str(),
              "-E", (dir_ / "sshd.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it accepts connections.
    for (int i = 0; i < 200 && !Up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return !testsupport::CanBind(port_); }
  int port() const { return port_; }
  std::string HostKeyLine() const {
    std::string l = testsupport::ReadFile(dir_ / "host_ed25519.pub");
    return l.substr(0, l.find(' ', l.find(' ') + 1));
  }
  std::string PubPath() const { return dir_ / "host_ed25519.pub"; }

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Connects (key exchange only) and checks the host key with the policy.
Error Connect(const Sshd& d, HostKeyPolicy policy, const std::string& kh, FingerprintPromptProvider provider = nullptr) {
  ssh_session s = ssh_new();
  const int port = d.port();
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  std::string algos;
  for (const auto& a : HostKeyAlgorithmsForKnownHost(kh, "127.0.0.1", port)) algos += (algos.empty() ? "" : ",") + a;
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  Error err;
  if (ssh_connect(s) != SSH_OK) {
    err = errors::New(std::string("connect: ") + ssh_get_error(s));
  } else {
    auto cb = HostKeyCallback(policy, kh, provider, "127.0.0.1");
    err = cb.ok() ? VerifySessionHostKey(s, "127.0.0.1:" + std::to_string(port), "", *cb) : cb.error();
  }
  ssh_disconnect(s);
  ssh_free(s);
  return err;
}

class SshdHostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    ASSERT_TRUE(sshd_.Up());
  }
  Sshd sshd_;
  testsupport::TempDir tmp_{"lumetra-khs"};
};

TEST_F(SshdHostKeys, StrictUnknownThenAcceptNewAddsOneLine) {
  const std::string kh = tmp_.Write("known_hosts", "");
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd_.port());
  auto m = message::IsMessage(Connect(sshd_, HostKeyPolicy::kStrict, kh));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  EXPECT_EQ(m->GetMetadata().at("hostName"), host);
  EXPECT_EQ(m->GetMetadata().at("knownHostsPath"), kh);

  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kAcceptNew, kh));
  EXPECT_EQ(testsupport::ReadFile(kh), host + " " + sshd_.HostKeyLine() + "\n");
  EXPECT_FALSE(std::filesystem::exists(kh + ".lock"));
  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kAcceptNew, kh));
  ASSERT_FALSE(Connect(sshd_, HostKeyPolicy::kStrict, kh));
  EXPECT_EQ(testsupport::ReadFile(kh), host + " " + sshd_.HostKeyLine() + "\n");
}

TEST_F(SshdHostKeys, AskShowsTheFingerprintAndRejectKeepsTheFile) {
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
  FILE* p = ::popen(("ssh-keygen -lf '" + sshd_.PubPath() + "'").c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) printed.append(buf, n);
  ::pclose(p);
  EXPECT_NE(printed.find(" " + asked[0].HostKeyFingerprint + " "), std::string::npos) << printed;
  EXPECT_EQ(asked[0].KnownAs, std::vector<std::string>{"old-name"});
  EXPECT_EQ(testsupport::ReadFile(kh), content);
}

TEST_F(SshdHostKeys, ChangedAndRevokedKeys) {
  const std::string host = "[127.0.0.1]:" + std::to_string(sshd_.port());
  testsupport::TempDir other("lumetra-other");
  std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (other / "k") + "' </dev/null >/dev/null 2>&1").c_str());
  std::string ol = testsupport::ReadFile(other / "k.pub");
  ol = ol.substr(0, ol.find(' ', ol.find(' ') + 1));
  const std::string changed = tmp_.Write("changed", host + " " + ol + "\n");
  EXPECT_EQ(message::IsMessage(Connect(sshd_, HostKeyPolicy::kStrict, changed))->Code(),
            "engine.conductor.ssh.STRICT_KEY_MISMATCH");
  EXPECT_EQ(message::IsMessage(Connect(sshd_, HostKeyPolicy::kAcceptNew, changed))->Code(),
            "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH");
  const std::string revoked = tmp_.Write("revoked", host + " " + sshd_.HostKeyLine() + "\n@revoked * " +
                                                        sshd_.HostKeyLine() + "\n");
  for (auto policy : {HostKeyPolicy::kStrict, HostKeyPolicy::kAcceptNew, HostKeyPolicy::kAsk}) {
    auto m = message::IsMessage(Connect(sshd_, policy, revoked));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.conductor.ssh.KEY_REVOKED");
  }
  EXPECT_FALSE(Connect(sshd_, HostKeyPolicy::kIgnore, ""));
}

}  // namespace
}  // namespace lumetra::ssh
