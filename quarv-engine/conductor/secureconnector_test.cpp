// The connector's classification, prompts and dial loop without a network:
// the dial functions are replaced.
#include "quarv-engine/conductor/secureconnector.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "quarv-engine/conductor/sshkeyfinder.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor {
namespace {

message::Message M(const Error& e) { return message::IsMessage(e); }

TEST(KeyboardInteractivePrompt, PasswordQuestionsOnly) {
  struct Case {
    std::vector<std::string> questions;
    std::vector<bool> echos;
    bool want;
  } cases[] = {
      {{"Password: "}, {false}, true},
      {{"  Password for alice@host:"}, {false}, true},
      {{"alice's password:"}, {false}, true},
      {{"Password: "}, {true}, false},
      {{"New password: "}, {false}, false},
      {{"Retype password:"}, {false}, false},
      {{"Password again:"}, {false}, false},
      {{"Verification code:"}, {false}, false},
      {{"One-time password:"}, {false}, false},
      {{"Current password:"}, {false}, false},
      {{"Password expired, change password"}, {false}, false},
      {{"Password: ", "Code: "}, {false, false}, false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isKeyboardInteractivePasswordPrompt(c.questions, c.echos), c.want)
        << (c.questions.empty() ? "" : c.questions[0]);
  }
}

TEST(FailureKinds, ClassifiesEveryKind) {
  struct Case {
    Error err;
    FailureKind want;
  } cases[] = {
      {message::New("engine.conductor.ssh.STRICT_KEY_UNKNOWN"), FailureKind::FailedKnownHosts},
      {errors::Wrap("x", message::New("engine.conductor.ssh.KEY_REVOKED")), FailureKind::FailedKnownHosts},
      {std::make_shared<ssh::NetOpError>("dial tcp", "h:22", ENETUNREACH, false, "connect: network is unreachable"),
       FailureKind::FailedNet},
      {std::make_shared<ssh::DNSError>("h", "Name or service not known"), FailureKind::FailedDns},
      {std::make_shared<ssh::ChannelOpenError>(2, "Name or service not known"), FailureKind::FailedDns},
      {std::make_shared<ssh::ChannelOpenError>(2, "Temporary failure in name resolution"), FailureKind::FailedDns},
      {std::make_shared<ssh::ChannelOpenError>(2, "Connection refused"), FailureKind::FailedUnknown},
      {std::make_shared<ssh::ChannelOpenError>(1, "open failed"), FailureKind::FailedUnknown},
      {errors::Wrap("dial", errors::DeadlineExceeded()), FailureKind::FailedTimeout},
      {std::make_shared<ssh::ClosedError>("Socket error: disconnected"), FailureKind::FailedClosed},
      {std::make_shared<ssh::NetOpError>("read", "h:22", ECONNRESET, false, "connection reset by peer"),
       FailureKind::FailedClosed},
      {std::make_shared<ssh::NetOpError>("dial tcp", "h:22", ETIMEDOUT, true, "i/o timeout"),
       FailureKind::FailedTimeout},
      {std::make_shared<ssh::NetOpError>("dial tcp", "h:22", ECONNREFUSED, false, "connect: connection refused"),
       FailureKind::FailedUnknown},
      {std::make_shared<ssh::AlgorithmError>("kex", std::vector<std::string>{"a"}, std::vector<std::string>{"b"}),
       FailureKind::FailedAlgs},
      {std::make_shared<ssh::AuthError>(std::vector<std::string>{"none", "password"}), FailureKind::FailedAuth},
      {errors::New("something else"), FailureKind::FailedUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureKindName(getErrType(c.err)), FailureKindName(c.want)) << c.err->Text();
  }
}

TEST(AuthFailureMethod, KeysThenTexts) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {message::New("engine.conductor.ssh.PASSWORD_INCORRECT"), "password"},
      {message::New("engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE_FOR_TARGET"), "key"},
      {std::make_shared<ssh::AuthError>(std::vector<std::string>{"none", "password"}), "password"},
      {std::make_shared<ssh::AuthError>(std::vector<std::string>{"none", "publickey"}), "key"},
      {errors::New("ssh: unable to authenticate, attempted methods [password], no supported methods remain"),
       "password"},
      {errors::New("ssh: unable to authenticate, attempted methods [publickey, password]"), "key"},
      {errors::New("keyboard-interactive refused"), "password"},
      {errors::New("publickey and password refused"), ""},
      {errors::New("ssh: unable to authenticate, attempted methods [none], no supported methods remain"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(authFailureMethod(c.err), c.want) << errors::TextOf(c.err);
}

TEST(Consolidate, OnlyTheLastErrorDecides) {
  EXPECT_EQ(consolidateDirectErrs({}, "h", 22), nullptr);
  Error dns = std::make_shared<ssh::DNSError>("h", "x");
  Error timeout = std::make_shared<ssh::NetOpError>("dial tcp", "h:2222", ETIMEDOUT, true, "i/o timeout");
  auto m = M(consolidateDirectErrs({dns, timeout}, "h", 2222));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.DIRECT_CONN_FAILED_TIMEOUT");
  EXPECT_EQ(m->GetMetadata().at("address"), "h:2222");
  EXPECT_EQ(m->GetMetadata().at("portNum"), "2222");
  EXPECT_EQ(m->GetMetadata().at("hostName"), "h");
  EXPECT_EQ(m->Unwrap(), timeout);

  m = M(consolidateJumpErrs({timeout}, "jump", "h", 2222));
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.JUMP_CONN_FAILED_TIMEOUT");
  EXPECT_EQ(m->GetMetadata().at("nextAddress"), "h:2222");
  EXPECT_EQ(m->GetMetadata().at("nextPort"), "2222");
  EXPECT_EQ(m->GetMetadata().at("prevHost"), "jump");
  EXPECT_EQ(m->GetMetadata().at("nextHost"), "h");

  Error algs = std::make_shared<ssh::AlgorithmError>("host key", std::vector<std::string>{"ssh-dss"},
                                                     std::vector<std::string>{"ssh-ed25519", "ssh-rsa"});
  m = M(consolidateDirectErrs({algs}, "h", 22));
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.DIRECT_CONN_FAILED_ALGS");
  EXPECT_EQ(m->GetMetadata().at("hostAlgs"), "`ssh-dss`");
  EXPECT_EQ(m->GetMetadata().at("localAlgs"), "`ssh-ed25519`, `ssh-rsa`");
  m = M(consolidateJumpErrs({algs}, "j", "h", 22));
  EXPECT_EQ(m->GetMetadata().at("nextHostAlgs"), "`ssh-dss`");
  EXPECT_EQ(m->GetMetadata().at("prevHostAlgs"), "`ssh-ed25519`, `ssh-rsa`");

  Error auth_none = std::make_shared<ssh::AuthError>(std::vector<std::string>{"none"});
  m = M(consolidateDirectErrs({auth_none}, "h", 22));
  EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
  EXPECT_EQ(m->Unwrap()->Text(), "failed to authenticate to target via SSH, auth method unknown");
  m = M(consolidateJumpErrs({auth_none}, "j", "h", 22));
  EXPECT_EQ(m->Unwrap()->Text(), "failed to authenticate to jump via SSH, auth method unknown");

  auto host_key = message::WithMetadata(message::New("engine.conductor.ssh.STRICT_KEY_MISMATCH"), {{"hostName", "x"}});
  EXPECT_EQ(consolidateDirectErrs({errors::Wrap("handshake", host_key)}, "h", 22), Error(host_key));
  EXPECT_EQ(M(consolidateDirectErrs({errors::New("odd")}, "h", 22))->Code(),
            "engine.conductor.ssh.DIRECT_CONN_FAILED_UNKNOWN");
  EXPECT_EQ(M(consolidateDirectErrs({std::make_shared<ssh::ClosedError>("eof")}, "h", 22))->Code(),
            "engine.conductor.ssh.DIRECT_CONN_FAILED_CLOSED");
}

TEST(PasswordPrompter, AsksUpToTheMaximumThenFails) {
  std::vector<PromptConfig> asked;
  SSHDialInfo info;
  info.TotalHops = 2;
  info.SecretPromptProvider = [&](const PromptConfig& q) -> Result<std::string> {
    asked.push_back(q);
    return std::string("pw") + std::to_string(q.CurrentAttempt);
  };
  auto p = newPasswordAuthPrompter("h", "u", 2, 3, info);
  ASSERT_TRUE(p.ok());
  auto& pr = **p;
  EXPECT_EQ(*pr.Password(), "pw1");
  EXPECT_EQ(*pr.Password(), "pw1");  // held for the second method of the attempt
  pr.ResetAfterRefusal();
  EXPECT_EQ(*pr.Password(), "pw2");
  pr.ResetAfterRefusal();
  EXPECT_EQ(*pr.Password(), "pw3");
  pr.ResetAfterRefusal();
  auto m = M(pr.Password().error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.PASSWORD_INCORRECT");
  EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"host", "h"}, {"jumpIndex", "2"}, {"maxAttempts", "3"}}));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].SecretType, SecretType::SecretTypePassword);
  EXPECT_EQ(asked[2].CurrentAttempt, 3);
  EXPECT_EQ(asked[2].TotalJumps, 2);
  EXPECT_TRUE(asked[2].KeyPath.empty());
  pr.ResetAfterSuccess();
  EXPECT_EQ(*pr.Password(), "pw1");

  EXPECT_EQ(M(newPasswordAuthPrompter("h", "u", 0, 3, SSHDialInfo{}).error())->Unwrap()->Text(),
            "no prompt provider available for password authentication");
  SSHDialInfo failing;
  failing.SecretPromptProvider = [](const PromptConfig&) -> Result<std::string> { return errors::New("tty gone"); };
  auto f = newPasswordAuthPrompter("h", "u", 0, 3, failing);
  EXPECT_EQ(M((*f)->Password().error())->Code(), "cli.service.targetlogin.PROMPT_FAILED");
  EXPECT_EQ(M(passwordAuthFunc(nullptr).error())->Unwrap()->Text(),
            "password prompter not provided for password authentication");
  EXPECT_EQ(M(keyboardInteractivePasswordAuthFunc(nullptr).error())->Unwrap()->Text(),
            "password prompter not provided for keyboard-interactive password authentication");
}

TEST(SignerCache, StoresAndReplaces) {
  signerCache c;
  EXPECT_FALSE(c.lookupSigner("/k").second);
  c.storeSigner("/k", nullptr);
  EXPECT_TRUE(c.lookupSigner("/k").second);
}

TEST(Connect, RefusesOtherTargetsAndEmptyChains) {
  auto m = M(secureConnectWithRetry(Context::Background(), target::LocalTarget(), {}, 0).error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "common.UNSUPPORTED_TARGET_TYPE");
  EXPECT_EQ(m->GetMetadata().at("targetType"), "local");
  m = M(secureConnectWithRetry(Context::Background(), target::AndroidTarget("s", {}, {}), {}, 0).error());
  EXPECT_EQ(m->GetMetadata().at("targetType"), "android");
  m = M(secureConnectWithRetry(Context::Background(), target::SSHTarget(), {}, 0).error());
  EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
  EXPECT_EQ(m->Unwrap()->Text(), "no SSH host configuration provided");
}

TEST(Connect, RetriesSleepOneThenTwoSecondsAndTheLastErrorDecides) {
  std::vector<std::chrono::milliseconds> slept;
  int dials = 0;
  std::vector<Error> errs = {std::make_shared<ssh::DNSError>("h", "x"), std::make_shared<ssh::ClosedError>("y"),
                             std::make_shared<ssh::NetOpError>("dial tcp", "h:22", ETIMEDOUT, true, "i/o timeout")};
  auto c = NewSecureConnector(
      nullptr,
      [&](const Context&, const std::string& address, const ClientConfig&) -> Result<SSHClientPtr> {
        EXPECT_EQ(address, "h:22");
        return errs[static_cast<size_t>(dials++)];
      },
      nullptr, nullptr, [&](std::chrono::milliseconds d) { slept.push_back(d); });
  auto r = c.dialSSHDirectWithRetry(Context::Background(), "h", 22, ClientConfig{}, 2, nullptr);
  EXPECT_EQ(dials, 3);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(M(r.error())->Code(), "engine.conductor.ssh.DIRECT_CONN_FAILED_TIMEOUT");
}

TEST(Connect, ClientWithoutHops) {
  EXPECT_EQ(closeClients({nullptr, nullptr}), nullptr);
  SSHClient empty({});
  EXPECT_EQ(empty.RunCommand("true").Err->Text(), "no SSH connection available");
  EXPECT_EQ(empty.Dial("tcp", "127.0.0.1:1").error()->Text(), "no SSH connection available");
  EXPECT_EQ(empty.SFTPClient().error()->Text(), "no SSH connection available");
  EXPECT_FALSE(empty.Close());
}

TEST(KeyFinder, DefaultCandidatesComeOnlyFromTheUsersKeyDirectory) {
  testsupport::TempDir home("lumetra-finder-home");
  testsupport::ScopedEnv env("HOME", home.path());
  auto f = NewDefaultSSHKeyFinder();
  EXPECT_EQ(f.HostPrivateKeyDirs, std::vector<std::string>{home.path() + "/.ssh"});
  EXPECT_TRUE(f.HostPrivateKeyPaths.empty());
  EXPECT_TRUE(f.Dial);
  EXPECT_TRUE(f.CheckPortConnectivity);
}

// ---- key finder with a replaced dial ----

TEST(KeyFinder, TriesCandidatesInOrderAndStopsOnStoppingKinds) {
  target::SSHHostConfig hop{"h", 22, "u", "/configured", target::HostKeyPolicy::Strict, target::SSHAuthMethod::Key};
  std::vector<std::string> tried;
  SSHKeyFinder f;
  f.HostPrivateKeyPaths = {"/a", "/b"};
  f.HostPrivateKeyDirs = {"/home/u/.ssh"};
  f.Dial = [&](const Context&, const target::SSHHostConfig& h, const SSHClientPtr&, int retry,
               const SSHDialInfo& info) -> Result<SSHClientPtr> {
    EXPECT_EQ(retry, 0);
    EXPECT_FALSE(info.SecretPromptProvider);
    EXPECT_FALSE(info.SignerCache);
    tried.push_back(h.PrivateKeyFilename);
    return Error(message::WithCause(message::New("engine.conductor.ssh.DIRECT_CONN_FAILED_KEY_AUTH"),
                                    std::make_shared<ssh::AuthError>(std::vector<std::string>{"none", "publickey"})));
  };
  auto r = f.FindSSHKeysForTarget(Context::Background(), target::SSHTarget({hop}));
  EXPECT_EQ(tried, (std::vector<std::string>{"/configured", "/a", "/b"}));
  auto m = M(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.MISSING_KEY_FOR_TARGET");
  EXPECT_EQ(m->GetMetadata().at("keyPaths"), "`/configured`, `/a`, `/b`");
  EXPECT_EQ(m->GetMetadata().at("keyDirs"), "`/home/u/.ssh`");
  EXPECT_EQ(m->GetMetadata().at("target"), "u@h");

  // A configured key among the candidates keeps its place; a jump hop that
  // finds nothing names the jump node.
  tried.clear();
  hop.PrivateKeyFilename = "/b";
  target::SSHHostConfig second{"t", 22, "u", "", target::HostKeyPolicy::Strict, target::SSHAuthMethod::Key};
  r = f.FindSSHKeysForTarget(Context::Background(), target::SSHTarget({hop, second}));
  EXPECT_EQ(tried, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(M(r.error())->Code(), "engine.conductor.ssh.MISSING_KEY_FOR_JUMP");
  EXPECT_EQ(M(r.error())->GetMetadata().at("jumpNode"), "u@h");

  tried.clear();
  f.Dial = [&](const Context&, const target::SSHHostConfig& h, const SSHClientPtr&, int,
               const SSHDialInfo&) -> Result<SSHClientPtr> {
    tried.push_back(h.PrivateKeyFilename);
    return Error(message::WithCause(message::New("engine.conductor.ssh.DIRECT_CONN_FAILED_CLOSED"),
                                    std::make_shared<ssh::ClosedError>("eof")));
  };
  r = f.FindSSHKeysForTarget(Context::Background(), target::SSHTarget({hop}));
  EXPECT_EQ(tried.size(), 1u);
  m = M(r.error());
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.FIND_KEYS_FAILED_DIRECT");
  EXPECT_EQ(m->GetMetadata().at("address"), "h:22");
  EXPECT_EQ(m->GetMetadata().at("portNum"), "22");

  EXPECT_TRUE(f.FindSSHKeysForTarget(Context::Background(), target::SSHTarget()).value().empty());
}

}  // namespace
}  // namespace lumetra::conductor
