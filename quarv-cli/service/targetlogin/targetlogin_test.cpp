// The command line's side of a target login: question texts, the terminal
// readers (pipes, and a real terminal through tmux), and whole logins
// against a daemon served over TLS on loopback.
#include "quarv-cli/service/targetlogin/targetlogin.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "quarv-cli/cmd/cliversion/process_test_support.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/ssh/testing_peers.h"

namespace lumetra::targetlogin {
namespace {

namespace fs = std::filesystem;
using grpcserver::testing::Code;
using grpcserver::testing::TestDaemon;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

auth::TargetLoginPrompt Secret(auth::TargetLoginPromptType type, uint32_t attempt) {
  auth::TargetLoginPrompt p;
  p.set_type(type);
  p.set_host("host");
  p.set_username("user");
  p.set_key_path("/k");
  p.set_current_attempt(attempt);
  p.set_max_attempts(3);
  return p;
}

TEST(QuestionTexts, Secrets) {
  struct Case {
    auth::TargetLoginPrompt prompt;
    std::string want;
  };
  std::vector<Case> cases = {
      {Secret(auth::TARGET_LOGIN_PROMPT_TYPE_PASSWORD, 1), "user@host's password: "},
      {Secret(auth::TARGET_LOGIN_PROMPT_TYPE_PASSWORD, 2),
       "Permission denied, please try again.\nuser@host's password: "},
      {Secret(auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE, 1), "Enter passphrase for key '/k': "},
      {Secret(auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE, 3),
       "Permission denied, please try again.\nEnter passphrase for key '/k': "},
  };
  for (const auto& c : cases) {
    auto got = formatTargetLoginPrompt(&c.prompt);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  auto bad = Secret(auth::TARGET_LOGIN_PROMPT_TYPE_UNSPECIFIED, 1);
  EXPECT_EQ(errors::TextOf(formatTargetLoginPrompt(&bad).error()), "unsupported prompt type for target login");
}

TEST(QuestionTexts, HostKeys) {
  struct Case {
    std::string type;
    std::vector<std::string> known_as;
    std::string want;
  };
  const std::string tail =
      "Are you sure you want to continue connecting and add this host to the list of known hosts "
      "(yes/no/[fingerprint])? ";
  std::vector<Case> cases = {
      {"ssh-ed25519", {}, "The authenticity of host 'h' can't be established. The ED25519 host key fingerprint is "
                          "SHA256:abc.\n" + tail},
      {"ECDSA-SHA2-NISTP256", {}, "The authenticity of host 'h' can't be established. The ECDSA host key fingerprint "
                                  "is SHA256:abc.\n" + tail},
      {"ssh-dss", {}, "The authenticity of host 'h' can't be established. The ssh-dss host key fingerprint is "
                      "SHA256:abc.\n" + tail},
      {"", {}, "The authenticity of host 'h' can't be established. The host key fingerprint is SHA256:abc.\n" + tail},
      {"rsa-sha2-512",
       {"alias1", " alias2 "},
       "The authenticity of host 'h' can't be established. The RSA host key fingerprint is SHA256:abc.\n"
       "This host key is already known by the following other names/addresses:\n    alias1\n    alias2\n" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auth::TargetLoginFingerprintPrompt p;
    p.set_host("h");
    p.set_host_key_type(c.type);
    p.set_host_key_fingerprint("SHA256:abc");
    for (const auto& k : c.known_as) p.add_known_as(k);
    auto got = formatFingerprintPrompt(&p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(normalizeHostKeyType("  "), "");
  EXPECT_EQ(normalizeHostKeyType(" Ssh-Rsa "), "RSA");
}

// A reader that gives the scripted answers in turn and records the
// questions.
struct Script {
  std::vector<std::string> answers;
  std::vector<std::string> asked{};
  LineReader Reader() {
    return [this](const std::string& q) -> Result<std::string> {
      asked.push_back(q);
      if (asked.size() > answers.size()) return errors::New("no more input");
      return answers[asked.size() - 1];
    };
  }
};

TEST(HostKeyAnswers, AcceptRejectAndRetry) {
  struct Case {
    std::vector<std::string> answers;
    std::optional<bool> want;  // nullopt: fails
    std::string code;
    size_t reads;
  };
  std::vector<Case> cases = {
      {{"Yes"}, true, "", 1},
      {{" yes "}, true, "", 1},
      {{"SHA256:abc"}, true, "", 1},
      {{"NO"}, false, "", 1},
      {{"y", "yes"}, true, "", 2},
      {{"sha256:ABC", "maybe", "y"}, std::nullopt, "cli.service.targetlogin.HOST_KEY_MAX_ATTEMPTS", 3},
      {{}, std::nullopt, "cli.service.targetlogin.PROMPT_FAILED", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.empty() ? "no input" : c.answers.front());
    Script s{c.answers};
    auto got = promptFingerprint("Q? ", " SHA256:abc ", s.Reader());
    EXPECT_EQ(s.asked.size(), c.reads);
    if (!s.asked.empty()) { EXPECT_EQ(s.asked[0], "Q? "); }
    for (size_t i = 1; i < s.asked.size(); ++i) EXPECT_EQ(s.asked[i], "Please type 'yes', 'no' or the fingerprint: ");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(Code(got.error()), c.code);
    }
  }
}

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Write(const std::string& s) { EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string ReadAvailable() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST(TerminalReaders, RedirectedInputLeavesTheRestForTheNextReader) {
  Pipe in, err;
  in.Write("pw1\r\npw2\r\n");
  in.CloseWrite();
  prompt::Streams streams{in.fds[0], err.fds[1], "/nonexistent-tty"};
  auto secret = PromptSecretWith(streams, "user@host's password: ");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, "pw1");
  EXPECT_EQ(err.ReadAvailable(), "");
  auto next = prompt::ReadUntilNewline(in.fds[0]);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "pw2\r");

  Pipe tail;
  tail.Write("no line feed");
  tail.CloseWrite();
  auto all = prompt::ReadUntilNewline(tail.fds[0]);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "no line feed");

  // A host-key question is shown even when input is redirected.
  Pipe answers, shown;
  answers.Write("yes\n");
  answers.CloseWrite();
  prompt::Streams s2{answers.fds[0], shown.fds[1], "/nonexistent-tty"};
  auto line = prompt::PromptLineWith(s2, "Trust? ", true);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "yes");
  EXPECT_EQ(shown.ReadAvailable(), "Trust? ");
}

// An answer on redirected input is bounded: at the bound it is taken whole,
// one byte past it the reader fails with its own message having read just
// that byte more (the rest stays unread), and an input without end
// (/dev/zero) ends the same way instead of growing without limit.
TEST(TerminalReaders, RedirectedAnswersAreBoundedAndAnEndlessInputFails) {
  const size_t limit = prompt::kMaxAnswerBytes;
  ASSERT_GE(limit, 1024u);
  ASSERT_LE(limit, 16u * 1024u);
  using Reader = std::function<Result<std::string>(int in, int err)>;
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"ReadUntilNewline", [](int in, int) { return prompt::ReadUntilNewline(in); }},
      {"PromptSecretWith",
       [](int in, int err) { return PromptSecretWith(prompt::Streams{in, err, "/nonexistent-tty"}, "pw: "); }},
      {"PromptLineWith",
       [](int in, int err) { return prompt::PromptLineWith(prompt::Streams{in, err, "/nonexistent-tty"}, "q? ", true); }},
  };
  struct Case {
    std::string name;
    std::string input;
    bool ok;
    size_t unread;  // bytes left in the pipe afterwards
  };
  const std::string tail = "next\n";
  const std::vector<Case> cases = {
      {"at the bound with a line feed", std::string(limit, 'a') + "\n" + tail, true, tail.size()},
      {"at the bound at the end of input", std::string(limit, 'a'), true, 0},
      {"one past the bound", std::string(limit + 1, 'a') + "\n" + tail, false, 1 + tail.size()},
      {"far past the bound", std::string(8 * limit, 'b'), false, 7 * limit - 1},
  };
  for (const auto& [reader_name, read] : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(reader_name + ": " + c.name);
      Pipe in, err;
      in.Write(c.input);
      in.CloseWrite();
      auto got = read(in.fds[0], err.fds[1]);
      if (c.ok) {
        ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
        EXPECT_EQ(*got, std::string(limit, 'a'));
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(Code(got.error()), "cli.service.targetlogin.ANSWER_TOO_LONG");
        auto [entry, lookup_err] = message::LookupMessage(got.error());
        ASSERT_EQ(lookup_err, nullptr);
        EXPECT_THAT(entry.Message, HasSubstr("stopped reading an answer longer than 4.0 KiB.")) << entry.Message;
      }
      ::fcntl(in.fds[0], F_SETFL, O_NONBLOCK);
      size_t left = 0;
      char buf[4096];
      for (ssize_t n; (n = ::read(in.fds[0], buf, sizeof buf)) > 0;) left += static_cast<size_t>(n);
      EXPECT_EQ(left, c.unread);
    }
    SCOPED_TRACE(reader_name + ": /dev/zero");
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    Pipe err;
    auto got = read(zero, err.fds[1]);
    // Reading past the bound would have consumed more; the descriptor's
    // offset does not move on /dev/zero, so the bound shows in the outcome.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(Code(got.error()), "cli.service.targetlogin.ANSWER_TOO_LONG");
    ::close(zero);
  }
}

// A secret read from an input that ends at once is no answer, not an empty
// one; an empty line still is an empty answer, and other lines read as before.
TEST(TerminalReaders, AnInputThatEndsAtOnceIsNoAnswer) {
  struct Case {
    std::string input;
    std::optional<std::string> secret;  // nullopt: NO_ANSWER
    std::string line;                   // what ReadUntilNewline gives
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"\n", "", ""},
      {"\r\n", "", "\r"},
      {"pw", "pw", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    Pipe in, err, again;
    in.Write(c.input);
    in.CloseWrite();
    auto secret = PromptSecretWith(prompt::Streams{in.fds[0], err.fds[1], "/nonexistent-tty"}, "pw: ");
    if (c.secret) {
      ASSERT_TRUE(secret.ok()) << errors::TextOf(secret.error());
      EXPECT_EQ(*secret, *c.secret);
    } else {
      ASSERT_FALSE(secret.ok());
      EXPECT_EQ(Code(secret.error()), "cli.service.targetlogin.NO_ANSWER");
      EXPECT_TRUE(prompt::IsAnswerRefusal(secret.error()));
    }
    again.Write(c.input);
    again.CloseWrite();
    auto line = prompt::ReadUntilNewline(again.fds[0]);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, c.line);
  }
}

// The login's own readers with standard input redirected: no question is
// written for the secret nor for the host key, and each reads one line.
TEST(TerminalReaders, RedirectedInputShowsNoLoginQuestion) {
  testsupport::TempDir dir("targetlogin-redirected");
  const std::string in = dir / "in", err = dir / "err", out = dir / "answers";
  testsupport::WriteFile(in, "hunter2\nyes\n");
  const std::string cmd = "'" + std::string(PROMPT_HELPER) + "' '" + out + "' < '" + in + "' 2> '" + err + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testsupport::ReadFile(out), "secret=hunter2\naccepted=yes\ndone\n");
  EXPECT_EQ(testsupport::ReadFile(err), "");
}

TEST(Responses, Outcomes) {
  auth::TargetLoginResponse ok;
  ok.set_return_code(quarv::SUCCESS);
  EXPECT_EQ(handleTargetLoginResponse(ok), nullptr);

  auth::TargetLoginResponse failed;
  failed.set_return_code(quarv::ERROR);
  Error sent = message::WithMetadata(message::New("engine.conductor.ssh.PROMPT_KEY_REJECTED"), {{"host", "h9"}});
  *failed.mutable_error() = *message::BuildErrorChain(sent);
  Error got = handleTargetLoginResponse(failed);
  EXPECT_EQ(Code(got), "engine.conductor.ssh.PROMPT_KEY_REJECTED");
  EXPECT_EQ(message::IsMessage(got)->GetMetadata().at("host"), "h9");

  auth::TargetLoginResponse bare;
  bare.set_return_code(quarv::ERROR);
  EXPECT_THAT(errors::TextOf(handleTargetLoginResponse(bare)), HasSubstr("target login failed without error details"));

  auth::TargetLoginResponse odd;
  odd.set_return_code(static_cast<quarv::StatusCode>(7));
  EXPECT_THAT(errors::TextOf(handleTargetLoginResponse(odd)),
              HasSubstr("unexpected status when logging in to target: 7"));
}

// ------------------------------------------------------------------ whole logins

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.Start(); }
  // The service with scripted answers; questions are recorded.
  std::shared_ptr<targetLoginService> Service() {
    auto s = std::make_shared<targetLoginService>();
    s->promptSecret = [this](const std::string& q) -> Result<std::string> {
      asked.push_back(q);
      return secret;
    };
    s->promptFingerprint = [this](const std::string& q, const std::string&) -> Result<bool> {
      asked.push_back(q);
      return true;
    };
    s->findDaemon = [this](const Context&) -> Result<std::pair<std::string, int64_t>> {
      ++finds;
      return std::make_pair(daemon_.config.Host, daemon_.config.Port);
    };
    return s;
  }
  TestDaemon daemon_;
  std::vector<std::string> asked;
  std::string secret;
  int finds = 0;
};

TEST_F(LoginTest, LocalTargetThroughTheRecordedDaemon) {
  grpcserver::GrpcServerConfig server;
  server.Host = "127.0.0.1";
  server.Port = 0;  // whatever daemon runs
  Error err = Service()->LoginToTarget(Context::Background(), std::make_shared<target::LocalTarget>(), server);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(finds, 1);
  EXPECT_TRUE(asked.empty());
}

TEST_F(LoginTest, AnEngineFailureIsItsOwnCatalogueMessage) {
  auto svc = Service();
  auto t = std::make_shared<target::SSHTarget>();  // no hops: the daemon refuses it
  Error err = svc->LoginToTarget(Context::Background(), t, daemon_.config);
  EXPECT_EQ(Code(err), "engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID");
  EXPECT_EQ(finds, 0);
}

TEST_F(LoginTest, AnEncryptedKeyIsUnlockedWithTheAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  const std::string key = daemon_.dir / "locked";
  ASSERT_TRUE(ssh::testing::MakeKey(key, "ed25519", "open-sesame"));
  fs::create_directories(daemon_.dir / ".ssh");
  testsupport::WriteFile(daemon_.dir / ".ssh/known_hosts", "");
  ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(key + ".pub");
  target::SSHHostConfig hop;
  hop.Host = "127.0.0.1";
  hop.Port = sshd.port();
  hop.Username = "root";
  hop.PrivateKeyFilename = key;
  hop.HostKeyPolicy = target::HostKeyPolicy::Ask;
  auto t = std::make_shared<target::SSHTarget>(std::vector<target::SSHHostConfig>{hop});
  secret = "open-sesame";
  Error err = Service()->LoginToTarget(Context::Background(), t, daemon_.config);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_EQ(asked.size(), 2u);
  // The host key is checked before the key is used.
  EXPECT_THAT(asked[0], HasSubstr("The authenticity of host '127.0.0.1' can't be established. The ED25519"));
  EXPECT_EQ(asked[1], "Enter passphrase for key '" + key + "': ");
}

TEST(RealDaemon, PortZeroLogsInThroughTheDaemonThatTheRecordNames) {
  processtest::Sandbox box;
  auto started = box.Run({"version"});  // starts a daemon that records itself
  ASSERT_EQ(started.code, 0) << started.out;
  testsupport::ScopedEnv home("HOME", box.Path());
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", box.Join("config"));
  testsupport::ScopedEnv data("XDG_DATA_HOME", box.Join("data"));
  testsupport::ScopedEnv state("XDG_STATE_HOME", box.Join("state"));
  testsupport::ScopedEnv no_config_dir("QUVEXD_CONFIG_DIR", std::nullopt);
  grpcserver::GrpcServerConfig server;
  server.Host = "127.0.0.1";
  server.Port = 0;
  auto svc = NewTargetLoginService();
  Error err = svc->LoginToTarget(Context::Background(), std::make_shared<target::LocalTarget>(), server);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  // An Android device that is not there fails with the engine's own message.
  err = svc->LoginToTarget(Context::Background(),
                           std::make_shared<target::AndroidTarget>("NOT-THERE", std::nullopt, std::nullopt), server);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(message::IsMessage(err)) << errors::TextOf(err);
  auto stopped = box.Run({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.out;
}

// ------------------------------------------------------------------ a real terminal

bool HaveTmux() { return ::access("/usr/bin/tmux", X_OK) == 0; }

struct Tmux {
  std::string socket;
  explicit Tmux(std::string s) : socket(std::move(s)) {}
  ~Tmux() { Run("kill-server"); }
  int Run(const std::string& args) {
    return std::system(("tmux -L " + socket + " " + args + " >/dev/null 2>&1").c_str());
  }
  std::string Capture(const std::string& file) {
    std::system(("tmux -L " + socket + " capture-pane -p -t t > '" + file + "' 2>/dev/null").c_str());
    return testsupport::ReadFile(file);
  }
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(TerminalReaders, ATerminalHidesTheSecretAndShowsTheQuestions) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  testsupport::TempDir dir("targetlogin-tty");
  const std::string out = dir / "answers";
  Tmux tmux("lumetra-targetlogin-" + std::to_string(::getpid()));
  ASSERT_EQ(tmux.Run("new-session -d -s t -x 160 -y 40 \"" + std::string(PROMPT_HELPER) + " '" + out +
                     "'; sleep 30\""),
            0);
  const std::string screen = dir / "screen";
  ASSERT_TRUE(WaitFor([&] { return tmux.Capture(screen).find("password:") != std::string::npos; }))
      << tmux.Capture(screen);
  tmux.Run("send-keys -t t 'hunter2' Enter");
  ASSERT_TRUE(WaitFor([&] { return tmux.Capture(screen).find("Trust it") != std::string::npos; }))
      << tmux.Capture(screen);
  tmux.Run("send-keys -t t 'y' Enter");
  ASSERT_TRUE(WaitFor([&] {
    return tmux.Capture(screen).find("Please type 'yes', 'no' or the fingerprint:") != std::string::npos;
  })) << tmux.Capture(screen);
  tmux.Run("send-keys -t t 'SHA256:abc' Enter");
  ASSERT_TRUE(WaitFor([&] { return testsupport::ReadFile(out).find("done") != std::string::npos; }))
      << tmux.Capture(screen);
  EXPECT_EQ(testsupport::ReadFile(out), "secret=hunter2\naccepted=yes\ndone\n");
  const std::string shown = tmux.Capture(screen);
  // (The pane drops the blanks that end a line.)
  EXPECT_THAT(shown, HasSubstr("user@host's password:\nTrust it"));
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_THAT(shown, HasSubstr("SHA256:abc"));  // the typed fingerprint is echoed
}

}  // namespace
}  // namespace lumetra::targetlogin
