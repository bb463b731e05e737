// Authentication against real peers: passwords and keyboard-interactive
// prompts with the paramiko server, keys and pass phrases with sshd.
#include <gtest/gtest.h>

#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::conductor {
namespace {

using namespace testing;

const char* kSecret = "c0rrect-h0rse";

struct Asked {
  std::mutex mu;
  std::vector<PromptConfig> questions;
  std::vector<std::string> answers;  // given in turn; the last one repeats
  SecretPromptProvider Provider() {
    return [this](const PromptConfig& q) -> Result<std::string> {
      std::lock_guard<std::mutex> lk(mu);
      questions.push_back(q);
      size_t i = std::min(questions.size(), answers.size()) - 1;
      return answers[i];
    };
  }
};

std::string AllLogText(const std::vector<logging::Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.message + "\n";
    for (const auto& [k, v] : e.data) out += k + "=" + v.dump() + "\n";
  }
  return out;
}

class PasswordPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
  }
  Result<std::shared_ptr<SSHClient>> Connect(int port, Asked* asked, SleepRecorder* sleeps = nullptr) {
    auto c = Connector(home_, sleeps);
    PromptProviders p;
    if (asked) p.SecretPromptProvider = asked->Provider();
    return c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", port, "", target::HostKeyPolicy::Ignore,
                                               target::SSHAuthMethod::Password)}),
                        p, 0);
  }
  TestHome home_;
};

TEST_F(PasswordPeers, WrongWrongRightAsksThreeTimesWithoutPauses) {
  ParamikoServer server(ParamikoScript(), "password", kSecret);
  ASSERT_TRUE(server.ready());
  Asked asked;
  asked.answers = {"wrong-1", "wrong-2", kSecret};
  SleepRecorder sleeps;
  auto& rec = testsupport::LogRecorder::Process();
  rec.Take();
  auto r = Connect(server.port(), &asked, &sleeps);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(asked.questions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& q = asked.questions[static_cast<size_t>(i)];
    EXPECT_EQ(q.SecretType, SecretType::SecretTypePassword);
    EXPECT_EQ(q.CurrentAttempt, i + 1);
    EXPECT_EQ(q.MaxAttempts, 3);
    EXPECT_EQ(q.JumpIndex, 0);
    EXPECT_EQ(q.TotalJumps, 1);
    EXPECT_EQ(q.Host, "127.0.0.1");
    EXPECT_EQ(q.Username, "root");
  }
  EXPECT_TRUE(sleeps.slept.empty());
  auto out = (*r)->RunCommand("echo via-paramiko");
  EXPECT_EQ(out.Stdout, "via-paramiko\n");
  EXPECT_EQ(AllLogText(rec.Take()).find(kSecret), std::string::npos);
}

TEST_F(PasswordPeers, ThreeWrongPasswordsAreRefused) {
  ParamikoServer server(ParamikoScript(), "password-only", kSecret);
  ASSERT_TRUE(server.ready());
  Asked asked;
  asked.answers = {"wrong-" + std::string(kSecret)};
  auto& rec = testsupport::LogRecorder::Process();
  rec.Take();
  auto r = Connect(server.port(), &asked);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_FAILED_PASSWORD_AUTH");
  EXPECT_EQ(asked.questions.size(), 3u);
  EXPECT_EQ(errors::TextOf(r.error()).find(kSecret), std::string::npos);
  EXPECT_EQ(AllLogText(rec.Take()).find(kSecret), std::string::npos);
}

TEST_F(PasswordPeers, UnsupportedKeyboardInteractiveQuestionsNeverReachTheUser) {
  for (const char* mode : {"kbd-new", "kbd-two"}) {
    ParamikoServer server(ParamikoScript(), mode, kSecret);
    ASSERT_TRUE(server.ready());
    Asked asked;
    asked.answers = {kSecret};
    auto& rec = testsupport::LogRecorder::Process();
    rec.Take();
    auto r = Connect(server.port(), &asked);
    EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_PASSWORD_AUTH_DISABLED") << mode;
    EXPECT_EQ(Meta(r.error(), "hostName"), "127.0.0.1");
    EXPECT_TRUE(asked.questions.empty()) << mode;
    EXPECT_EQ(testsupport::LogRecorder::With(rec.Take(), "Rejected unsupported SSH keyboard-interactive password prompt")
                  .size(),
              1u)
        << mode;
  }
}

TEST_F(PasswordPeers, WrongMethodsAreReportedBeforeAnyQuestion) {
  // A key-only sshd for a password hop.
  Sshd sshd("PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  Asked asked;
  asked.answers = {kSecret};
  auto r = Connect(sshd.port(), &asked);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_PASSWORD_AUTH_DISABLED");
  EXPECT_TRUE(asked.questions.empty());

  // A password-only server for a key hop.
  ParamikoServer server(ParamikoScript(), "password-only", kSecret);
  ASSERT_TRUE(server.ready());
  auto c = Connector(home_);
  r = c.SSHConnect(Context::Background(),
                   target::SSHTarget({Hop("127.0.0.1", server.port(), home_.Key(), target::HostKeyPolicy::Ignore)}), {},
                   0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_KEY_AUTH_DISABLED");
  EXPECT_EQ(Meta(r.error(), "hostName"), "127.0.0.1");

  // No secret provider for a password hop.
  r = Connect(sshd.port(), nullptr);
  EXPECT_EQ(Code(r.error()), "common.UNKNOWN_ERROR");
}

class KeyAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
    ASSERT_TRUE(sshd_.Up());
  }
  TestHome home_;
  Sshd sshd_;
};

TEST_F(KeyAuth, EncryptedKeyWithoutProviderIsNotParsable) {
  ASSERT_TRUE(MakeKey(home_.path() + "/enc", "ed25519", kSecret));
  sshd_.Authorize(home_.path() + "/enc.pub");
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd_.port(), home_.path() + "/enc",
                                               target::HostKeyPolicy::Ignore)}),
                        {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.KEY_FILE_NOT_PARSABLE_FOR_TARGET");
  EXPECT_EQ(Meta(r.error(), "path"), home_.path() + "/enc");
  EXPECT_EQ(Meta(r.error(), "target"), "root@127.0.0.1:" + std::to_string(sshd_.port()));
}

TEST_F(KeyAuth, ThreeWrongPassPhrasesAreRefused) {
  ASSERT_TRUE(MakeKey(home_.path() + "/enc", "ecdsa", kSecret));
  sshd_.Authorize(home_.path() + "/enc.pub");
  Asked asked;
  asked.answers = {"nope"};
  SleepRecorder sleeps;
  auto c = Connector(home_, &sleeps);
  PromptProviders p;
  p.SecretPromptProvider = asked.Provider();
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd_.port(), home_.path() + "/enc",
                                               target::HostKeyPolicy::Ignore)}),
                        p, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE_FOR_TARGET");
  EXPECT_EQ(asked.questions.size(), 3u);
  EXPECT_EQ(sleeps.slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
}

TEST_F(KeyAuth, OnlyEncryptedKeysInTheKeyDirectoryGiveNoValidKeys) {
  std::filesystem::remove(home_.Key());
  std::filesystem::remove(home_.Key() + ".pub");
  ASSERT_TRUE(MakeKey(home_.SshDir() + "/id_enc", "ed25519", kSecret));
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd_.port(), "", target::HostKeyPolicy::Ignore)}), {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.NO_VALID_KEYS");
  EXPECT_EQ(Meta(r.error(), "keyPaths"), "none");
  EXPECT_EQ(Meta(r.error(), "keyDirs"), "`" + home_.SshDir() + "`");

  // A usable key found there is offered.
  ASSERT_TRUE(MakeKey(home_.SshDir() + "/id_plain"));
  sshd_.Authorize(home_.SshDir() + "/id_plain.pub");
  r = c.SSHConnect(Context::Background(),
                   target::SSHTarget({Hop("127.0.0.1", sshd_.port(), "", target::HostKeyPolicy::Ignore)}), {}, 0);
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
}

}  // namespace
}  // namespace lumetra::conductor
