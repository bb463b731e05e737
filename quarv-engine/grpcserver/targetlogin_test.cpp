// Target logins through the daemon's auth.Auth service over TLS on loopback:
// the exchange itself, questions answered by a client, real sshd peers for
// passwords, encrypted keys and unknown host keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/grpcserver/authserver.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ssh::testing::MakeKey;
using ssh::testing::Sshd;
using testing::Code;
using testing::HasCode;
using testing::TestDaemon;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The client's side of one login stream.
class Login {
 public:
  // Opens the stream as soon as the object is built. A constructor can't use the ASSERT macros, so
  // a failed open is recorded with EXPECT and `stream` stays null; the methods below all
  // dereference it and need an open that succeeded.
  Login(TestDaemon& d, const Context& ctx = Context::Background()) {
    auto s = d.Auth().TargetLogin(ctx);
    EXPECT_TRUE(s.ok());
    if (s.ok()) stream = *s;
  }
  // Sends the opening message that names the target. It returns once the send is done and doesn't
  // wait for the daemon, so a test reads the outcome separately with Next() or Response().
  Error Request(const target::TargetPtr& t, bool transient = false) {
    auth::TargetLoginClientMessage m;
    *m.mutable_request()->mutable_target() = *TargetToProto(t);
    m.mutable_request()->set_create_transient_ssh_connection(transient);
    return stream->Send(m);
  }
  // Answers a password or passphrase prompt; both kinds use the same credentials message.
  Error Secret(const std::string& s) {
    auth::TargetLoginClientMessage m;
    m.mutable_credentials()->set_secret(s);
    return stream->Send(m);
  }
  // Answers a host key question. Sending it in reply to a passphrase prompt is how one test
  // provokes a message of the wrong kind.
  Error Accept(bool yes) {
    auth::TargetLoginClientMessage m;
    m.mutable_fingerprint_acceptance()->set_accepted(yes);
    return stream->Send(m);
  }
  // Reads one server message, whichever kind it is. The end of the call also shows up here, as an
  // error rather than as a message.
  Result<auth::TargetLoginServerMessage> Next() { return stream->Recv(); }
  // Reads the final response and the call's end.
  auth::TargetLoginResponse Response() {
    // The next message must already be the final response, so a test that calls this also proves
    // that no further question was asked.
    auto m = Next();
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : errors::TextOf(m.error()));
    // EXPECT doesn't leave the function, and reading `m` without a value would be invalid, so an
    // empty response is returned instead.
    if (!m.ok()) return {};
    EXPECT_TRUE(m->has_response()) << m->DebugString();
    (void)stream->CloseSend();
    // After the response the stream must hold nothing more: one further read has to report the end
    // of the stream, not another message or a transport error.
    auto end = Next();
    EXPECT_FALSE(end.ok());
    if (!end.ok()) { EXPECT_TRUE(rpc::IsEndOfStream(end.error())) << errors::TextOf(end.error()); }
    return m->response();
  }
  // Public so that tests can half-close the sending side themselves when Response() doesn't fit.
  std::shared_ptr<authproto::TargetLoginClient> stream;
};

// Turns the error chain carried in the response message back into an Error, so its code and text
// can be checked.
Error ErrorOf(const auth::TargetLoginResponse& r) { return message::ReconstructFromChain(r.error()); }

// Describes a target with exactly one host on loopback and no jump hosts, which is why the prompts
// later report jump index 0 of 1. Each call builds a new object, so two calls with equal arguments
// give equal settings but different pointers.
std::shared_ptr<target::SSHTarget> SSH(int port, const std::string& key, target::HostKeyPolicy policy,
                                       const std::string& user = "root",
                                       target::SSHAuthMethod method = target::SSHAuthMethod::Key) {
  target::SSHHostConfig h;
  h.Host = "127.0.0.1";
  h.Port = port;
  h.Username = user;
  h.PrivateKeyFilename = key;
  h.HostKeyPolicy = policy;
  h.AuthMethod = method;
  return std::make_shared<target::SSHTarget>(std::vector<target::SSHHostConfig>{h});
}

// Every test gets its own daemon and .ssh directory, so neither accepted host keys nor connected
// sessions carry over from one test to the next.
class TargetLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.Start();
    fs::create_directories(daemon_.dir / ".ssh");
    ::chmod((daemon_.dir / ".ssh").c_str(), 0700);
    ASSERT_TRUE(MakeKey(Key()));
    // With an empty known_hosts every sshd starts out unknown: the Ask policy has to raise a
    // question, while AcceptNew goes on without one.
    testsupport::WriteFile(daemon_.dir / ".ssh/known_hosts", "");
  }
  std::string Key() const { return daemon_.dir / ".ssh/id_ed25519"; }
  std::string KnownHosts() const { return daemon_.dir / ".ssh/known_hosts"; }
  // The tests that start an sshd skip themselves when this is false.
  bool Root() const { return ::geteuid() == 0; }
  TestDaemon daemon_;
};

TEST_F(TargetLoginTest, ArrowTokenIsStable) {
  auto a = daemon_.Auth().GetArrowToken(Context::Background(), {});
  auto b = daemon_.Auth().GetArrowToken(Context::Background(), {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->value().size(), 43u);
  EXPECT_EQ(a->value(), b->value());
  // The allowed characters are the URL-safe base64 alphabet, so a '+', '/' or '=' padding in the
  // token would fail here.
  EXPECT_EQ(a->value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// A protocol mistake by the client is reported inside a normal final response, and the stream then
// ends in the usual way; Response() checks both.
TEST_F(TargetLoginTest, AFirstMessageThatIsNoRequestIsAnsweredWithAFailure) {
  Login login(daemon_);
  ASSERT_EQ(login.Secret("pw"), nullptr);
  auto r = login.Response();
  EXPECT_EQ(r.return_code(), quarv::ERROR);
  Error err = ErrorOf(r);
  EXPECT_EQ(Code(err), "common.UNKNOWN_ERROR");
  EXPECT_THAT(errors::TextOf(err), HasSubstr("did not receive a TargetLoginRequest message during TargetLogin"));
}

TEST_F(TargetLoginTest, LocalTargetLogsInWithoutQuestions) {
  Login login(daemon_);
  ASSERT_EQ(login.Request(std::make_shared<target::LocalTarget>()), nullptr);
  // Any prompt would arrive before the response and fail the has_response() check in here.
  auto r = login.Response();
  EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
  EXPECT_FALSE(r.has_error());
}

TEST_F(TargetLoginTest, TransientOnAndroidFallsBackToAStandardLogin) {
  // The recorder belongs to the whole process, so it is emptied first; otherwise a warning logged
  // by an earlier test could satisfy the check below.
  testsupport::LogRecorder::Process().Take();
  Login login(daemon_);
  ASSERT_EQ(login.Request(std::make_shared<target::AndroidTarget>("NO-SUCH-DEVICE", std::nullopt, std::nullopt), true),
            nullptr);
  auto r = login.Response();
  // No bridge on this host: the standard login fails, inside the response.
  EXPECT_EQ(r.return_code(), quarv::ERROR);
  bool warned = false;
  // This second Take() yields what was logged since the first one. The text is compared as a
  // whole, not as a substring.
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    warned |= e.message ==
              "create_transient_ssh_connection option is only supported for SSH targets. Falling back to standard "
              "login.";
  }
  EXPECT_TRUE(warned);
}

TEST_F(TargetLoginTest, AnswersThatAreOfTheWrongKindFailTheLogin) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  const std::string locked = daemon_.dir / "locked_key";
  ASSERT_TRUE(MakeKey(locked, "ed25519", "right"));
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  Login login(daemon_);
  // AcceptNew keeps the unknown host key from raising a question, so the first prompt is the one
  // for the key's passphrase.
  ASSERT_EQ(login.Request(SSH(sshd.port(), locked, target::HostKeyPolicy::AcceptNew)), nullptr);
  auto q = login.Next();
  ASSERT_TRUE(q.ok() && q->has_prompt());
  // A fingerprint answer to a passphrase question. The login has to fail at once instead of asking
  // again.
  ASSERT_EQ(login.Accept(true), nullptr);
  auto r = login.Response();
  EXPECT_EQ(r.return_code(), quarv::ERROR);
  EXPECT_THAT(errors::TextOf(ErrorOf(r)), HasSubstr("unexpected message type received during target login"));
}

TEST_F(TargetLoginTest, PassphraseQuestionsCountTheirAttempts) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  const std::string locked = daemon_.dir / "locked_key";
  ASSERT_TRUE(MakeKey(locked, "ed25519", "right"));
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  // The public half is authorized up front, so the passphrase is the only thing that can stop the
  // login.
  sshd.Authorize(locked + ".pub");
  {
    Login login(daemon_);
    ASSERT_EQ(login.Request(SSH(sshd.port(), locked, target::HostKeyPolicy::AcceptNew)), nullptr);
    // Attempts count from 1: the prompts carry 1, 2 and 3 of 3, and each gets a different wrong
    // secret. After the third the daemon must send the response, not a fourth prompt.
    for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
      auto q = login.Next();
      ASSERT_TRUE(q.ok()) << errors::TextOf(q.error());
      ASSERT_TRUE(q->has_prompt()) << q->DebugString();
      const auto& p = q->prompt();
      EXPECT_EQ(p.type(), auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE);
      EXPECT_EQ(p.key_path(), locked);
      EXPECT_EQ(p.host(), "127.0.0.1");
      // The index counts from zero while the total is a plain count, so a single host gives 0 and
      // 1.
      EXPECT_EQ(p.jump_index(), 0u);
      EXPECT_EQ(p.total_jumps(), 1u);
      EXPECT_EQ(p.current_attempt(), attempt);
      EXPECT_EQ(p.max_attempts(), 3u);
      ASSERT_EQ(login.Secret("wrong" + std::to_string(attempt)), nullptr);
    }
    auto r = login.Response();
    EXPECT_EQ(r.return_code(), quarv::ERROR);
    EXPECT_THAT(Code(ErrorOf(r)), HasSubstr("PASSPHRASE"));
  }
  // The right passphrase connects the session, and later calls need none.
  {
    Login login(daemon_);
    ASSERT_EQ(login.Request(SSH(sshd.port(), locked, target::HostKeyPolicy::AcceptNew)), nullptr);
    auto q = login.Next();
    ASSERT_TRUE(q.ok() && q->has_prompt());
    ASSERT_EQ(login.Secret("right"), nullptr);
    auto r = login.Response();
    EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
  }
  // The target is built anew from the same settings, so the daemon has to find the connected
  // session by what the target describes. There is no stream here on which a passphrase could be
  // asked for.
  quarv::TargetTestRequest req;
  *req.mutable_target() = *TargetToProto(SSH(sshd.port(), locked, target::HostKeyPolicy::AcceptNew));
  auto tested = daemon_.Quarv().TargetTest(Context::Background(), req);
  ASSERT_TRUE(tested.ok()) << errors::TextOf(tested.error());
  EXPECT_EQ(tested->connection().status(), quarv::CONNECTION_STATUS_OK);
  // One accepted key in sshd's log covers the whole test: the wrong passphrases never unlocked the
  // key, and the target test reused the connection made by the successful login.
  EXPECT_EQ(Sshd::Count(sshd.Log(), "Accepted publickey"), 1);
}

TEST_F(TargetLoginTest, TransientSSHLoginLeavesTheSessionUnconnected) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(Key() + ".pub");
  auto t = SSH(sshd.port(), Key(), target::HostKeyPolicy::AcceptNew);
  Login login(daemon_);
  ASSERT_EQ(login.Request(t, true), nullptr);
  auto r = login.Response();
  EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
  // The login did reach sshd and authenticate, so success wasn't reported without trying.
  EXPECT_EQ(Sshd::Count(sshd.Log(), "Accepted publickey"), 1);
  // The connection made for this login must go away on its own while the daemon keeps running.
  EXPECT_TRUE(sshd.WaitAllClosed());
  auto session = daemon_.quarv->target_sessions()->TargetSession(t);
  ASSERT_TRUE(session.ok());
  // The session kept for the target was never connected, so asking for its platform fails. After a
  // standard login it would be connected.
  EXPECT_EQ(Code((*session)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
}

TEST_F(TargetLoginTest, UnknownHostKeysAreAskedAbout) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(Key() + ".pub");
  // Both logins below use this target and the same known_hosts. The second is asked again only
  // because the refusal in the first stored nothing.
  auto t = SSH(sshd.port(), Key(), target::HostKeyPolicy::Ask);
  {
    Login login(daemon_);
    ASSERT_EQ(login.Request(t), nullptr);
    auto q = login.Next();
    ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt()) << (q.ok() ? q->DebugString() : errors::TextOf(q.error()));
    EXPECT_EQ(q->fingerprint_prompt().host(), "127.0.0.1");
    EXPECT_EQ(q->fingerprint_prompt().host_key_type(), "ssh-ed25519");
    EXPECT_THAT(q->fingerprint_prompt().host_key_fingerprint(), HasSubstr("SHA256:"));
    ASSERT_EQ(login.Accept(false), nullptr);
    auto r = login.Response();
    EXPECT_EQ(r.return_code(), quarv::ERROR);
    EXPECT_TRUE(HasCode(ErrorOf(r), "engine.conductor.ssh.PROMPT_KEY_REJECTED")) << errors::TextOf(ErrorOf(r));
    // A refused key must leave the file exactly as SetUp() wrote it.
    EXPECT_EQ(testsupport::ReadFile(KnownHosts()), "");
  }
  {
    Login login(daemon_);
    ASSERT_EQ(login.Request(t), nullptr);
    auto q = login.Next();
    ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt());
    ASSERT_EQ(login.Accept(true), nullptr);
    auto r = login.Response();
    EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
    const std::string known = testsupport::ReadFile(KnownHosts());
    // One newline means one entry: the key was added once, and the refused attempt left no line
    // behind.
    EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1) << known;
    EXPECT_THAT(known, HasSubstr(sshd.HostKeyLine()));
  }
}

TEST_F(TargetLoginTest, AClientThatStopsSendingFailsTheQuestion) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  Login login(daemon_);
  ASSERT_EQ(login.Request(SSH(sshd.port(), Key(), target::HostKeyPolicy::Ask)), nullptr);
  auto q = login.Next();
  ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt());
  // Half-closes while the question is open. The client can still read, so the daemon can deliver
  // the failure. Response() isn't used below because it would close the sending side a second
  // time.
  ASSERT_EQ(login.stream->CloseSend(), nullptr);
  auto m = login.Next();
  ASSERT_TRUE(m.ok() && m->has_response()) << (m.ok() ? m->DebugString() : errors::TextOf(m.error()));
  EXPECT_EQ(m->response().return_code(), quarv::ERROR);
  EXPECT_TRUE(HasCode(ErrorOf(m->response()), "cli.service.targetlogin.STREAM_FAILURE"))
      << errors::TextOf(ErrorOf(m->response()));
  auto end = login.Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(rpc::IsEndOfStream(end.error())) << errors::TextOf(end.error());
}

TEST_F(TargetLoginTest, ASilentClientGivesUpTheTargetAfterTheAnswerLimit) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  // The limit is a setting for the whole process, shortened so that the test needn't wait long.
  testhooks::SetTargetLoginAnswerTimeLimit(200ms);
  // Resets the limit from a destructor, so it also happens when an ASSERT leaves the test early
  // and later tests aren't held to 200ms.
  struct Restore {
    ~Restore() { testhooks::SetTargetLoginAnswerTimeLimit(0ms); }
  } restore;
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(Key() + ".pub");
  auto t = SSH(sshd.port(), Key(), target::HostKeyPolicy::Ask);
  Login silent(daemon_);
  ASSERT_EQ(silent.Request(t), nullptr);
  auto q = silent.Next();
  ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt());
  // No answer was sent, so this read blocks until the limit runs out and the daemon gives up on
  // the question.
  auto m = silent.Next();
  ASSERT_TRUE(m.ok() && m->has_response());
  Error err = ErrorOf(m->response());
  EXPECT_TRUE(HasCode(err, "cli.service.targetlogin.PROMPT_FAILED")) << errors::TextOf(err);
  EXPECT_THAT(errors::TextOf(err), HasSubstr("no answer within 200ms"));
  // The silent client never closes its side: the daemon ends the call so the
  // target is handed on.
  auto end = silent.Next();
  EXPECT_FALSE(end.ok());

  // The same target must be free again: this login gets its own question only after the silent one
  // has let go. The short limit still applies, so it answers right away.
  Login next(daemon_);
  ASSERT_EQ(next.Request(t), nullptr);
  auto q2 = next.Next();
  ASSERT_TRUE(q2.ok() && q2->has_fingerprint_prompt());
  ASSERT_EQ(next.Accept(true), nullptr);
  auto r = next.Response();
  EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
}

TEST_F(TargetLoginTest, LoginsToOneTargetTakeTurnsAndAWaiterCanBeCancelled) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(Key() + ".pub");
  auto t = SSH(sshd.port(), Key(), target::HostKeyPolicy::Ask);
  Login first(daemon_);
  ASSERT_EQ(first.Request(t), nullptr);
  auto q = first.Next();
  ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt());  // the first holds the lock now

  // Only the second login gets a context that can be cancelled; the first has to carry on
  // undisturbed.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Login waiter(daemon_, ctx);
  ASSERT_EQ(waiter.Request(t), nullptr);
  // The waiter queues up on a daemon thread, so the count is polled, for at most 400 rounds of
  // 10ms or about 4 seconds, before it is checked.
  for (int i = 0; i < 400 && daemon_.quarv->target_access()->WaitingCount(t) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemon_.quarv->target_access()->WaitingCount(t), 1u);
  // The command shown is that of the first login, which holds the target while its question is
  // open.
  EXPECT_EQ(daemon_.quarv->target_access()->GetTargetActiveCommand(t), "target login");
  cancel();
  // A cancelled waiter may see an error or a message, but never a prompt, since that would mean it
  // had got hold of the target.
  auto w = waiter.Next();
  EXPECT_FALSE(w.ok() && w->has_prompt());
  // Cancelling has to take the waiter out of the queue as well, and this again happens a little
  // later on the daemon's side.
  for (int i = 0; i < 400 && daemon_.quarv->target_access()->WaitingCount(t) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(daemon_.quarv->target_access()->WaitingCount(t), 0u);

  ASSERT_EQ(first.Accept(true), nullptr);
  auto r = first.Response();
  EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
  // An empty command shows that the target was released when the first login finished.
  EXPECT_EQ(daemon_.quarv->target_access()->GetTargetActiveCommand(t), "");
}

TEST_F(TargetLoginTest, ADaemonThatStopsCancelsTheWaitingQuestion) {
  if (!Root()) GTEST_SKIP() << "sshd needs root";
  Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  Login login(daemon_);
  ASSERT_EQ(login.Request(SSH(sshd.port(), Key(), target::HostKeyPolicy::Ask)), nullptr);
  auto q = login.Next();
  ASSERT_TRUE(q.ok() && q->has_fingerprint_prompt());
  // Stop() runs on its own thread because the login is still open and this thread has to read its
  // response meanwhile. The future's destructor waits for that thread, so `daemon_` stays alive
  // for it even if an ASSERT returns early.
  auto stopped = std::async(std::launch::async, [&] { return daemon_.Stop(); });
  auto m = login.Next();
  ASSERT_TRUE(m.ok() && m->has_response()) << (m.ok() ? m->DebugString() : errors::TextOf(m.error()));
  EXPECT_EQ(m->response().return_code(), quarv::ERROR);
  // The question's own cancellation and the session's (which ends with the
  // daemon too) race; either way the login fails as cancelled.
  Error err = ErrorOf(m->response());
  EXPECT_TRUE(HasCode(err, "engine.common.USER_CANCELED") ||
              errors::TextOf(err).find("context canceled") != std::string::npos)
      << errors::TextOf(err);
  (void)login.stream->CloseSend();
  EXPECT_FALSE(login.Next().ok());
  // Stopping must finish without an error although a question was open when it began.
  EXPECT_EQ(stopped.get(), nullptr);
}

// A user who logs in with a password (made once, with a home of its own).
constexpr const char* kPasswordUser = "quvexpwlogin";
// The login test also searches the daemon's log for this text, so it must not be a word that could
// turn up there by chance.
constexpr const char* kPassword = "s3cret-Pw";

// Can be called before every test: the account is created only if it is missing, and the password
// is set each time, so an account left from an earlier run works too.
bool EnsurePasswordUser() {
  if (::getpwnam(kPasswordUser) == nullptr) {
    // A failed useradd is accepted if the account exists by now, for example because another
    // process created it in between.
    if (std::system((std::string("useradd -m -s /bin/sh ") + kPasswordUser + " >/dev/null 2>&1").c_str()) != 0 &&
        ::getpwnam(kPasswordUser) == nullptr) {
      return false;
    }
  }
  return std::system((std::string("echo '") + kPasswordUser + ":" + kPassword + "' | chpasswd").c_str()) == 0;
}

// Unlike the key tests, these log in as an ordinary user, so the daemon needs a tools directory
// which that user owns.
class PasswordLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the tests below need no root check of
    // their own.
    if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
    ASSERT_TRUE(EnsurePasswordUser());
    passwd* pw = ::getpwnam(kPasswordUser);
    ASSERT_NE(pw, nullptr);
    // The deployment directory must belong to the user the target runs as.
    ASSERT_EQ(::chown(tools_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    // The tools directory goes in through the configuration callback, so the daemon is constructed
    // here and held by pointer rather than as a plain member.
    daemon_ = std::make_unique<TestDaemon>([this](GrpcServerConfig& c) { c.DeploymentToolsDir = tools_.path(); });
    daemon_->Start();
    fs::create_directories(daemon_->dir / ".ssh");
    testsupport::WriteFile(daemon_->dir / ".ssh/known_hosts", "");
  }
  // There is no key file, and AcceptNew settles the unknown host key, which leaves the password as
  // the only question.
  std::shared_ptr<target::SSHTarget> Target(const Sshd& sshd) {
    return SSH(sshd.port(), "", target::HostKeyPolicy::AcceptNew, kPasswordUser, target::SSHAuthMethod::Password);
  }
  // Declared before `daemon_` and so destroyed after it: the directory outlives the daemon that
  // uses it.
  testsupport::TempDir tools_{"grpcserver-pwtools"};
  std::unique_ptr<TestDaemon> daemon_;
};

TEST_F(PasswordLoginTest, APasswordLogsInAndLaterCallsNeedNone) {
  // With keyboard-interactive login switched off, the password can only be taken by sshd's plain
  // password method, which is what the log count at the end looks for.
  Sshd sshd("PasswordAuthentication yes\nKbdInteractiveAuthentication no\n");
  ASSERT_TRUE(sshd.Up());
  Login login(*daemon_);
  ASSERT_EQ(login.Request(Target(sshd)), nullptr);
  auto q = login.Next();
  ASSERT_TRUE(q.ok() && q->has_prompt()) << (q.ok() ? q->DebugString() : errors::TextOf(q.error()));
  EXPECT_EQ(q->prompt().type(), auth::TARGET_LOGIN_PROMPT_TYPE_PASSWORD);
  EXPECT_EQ(q->prompt().username(), kPasswordUser);
  EXPECT_EQ(q->prompt().current_attempt(), 1u);
  ASSERT_EQ(login.Secret(kPassword), nullptr);
  auto r = login.Response();
  EXPECT_EQ(r.return_code(), quarv::SUCCESS) << errors::TextOf(ErrorOf(r));
  // The secret never reaches the daemon's log.
  EXPECT_THAT(daemon_->Log(), ::testing::Not(HasSubstr(kPassword)));

  quarv::TargetTestRequest req;
  *req.mutable_target() = *TargetToProto(Target(sshd));
  auto tested = daemon_->Quarv().TargetTest(Context::Background(), req);
  ASSERT_TRUE(tested.ok()) << errors::TextOf(tested.error());
  EXPECT_EQ(tested->connection().status(), quarv::CONNECTION_STATUS_OK)
      << errors::TextOf(message::ReconstructFromChain(tested->connection().error()));
  // Still a single accepted password after the target test, so that call used the session the
  // login had connected.
  EXPECT_EQ(Sshd::Count(sshd.Log(), "Accepted password"), 1);
}

TEST_F(PasswordLoginTest, ThreeWrongPasswordsFailInsideTheResponse) {
  Sshd sshd("PasswordAuthentication yes\nKbdInteractiveAuthentication no\n");
  ASSERT_TRUE(sshd.Up());
  Login login(*daemon_);
  ASSERT_EQ(login.Request(Target(sshd)), nullptr);
  int asked = 0;
  // Reads until the response arrives, answering every prompt with a wrong password. `asked` goes
  // 1, 2, 3 and must match the attempt number in each prompt.
  for (;;) {
    auto m = login.Next();
    ASSERT_TRUE(m.ok()) << errors::TextOf(m.error());
    if (m->has_response()) {
      EXPECT_EQ(m->response().return_code(), quarv::ERROR);
      // The failure has to name the password as its cause; any other error, such as a failed
      // connection, wouldn't match.
      EXPECT_THAT(Code(ErrorOf(m->response())), HasSubstr("PASSWORD"));
      break;
    }
    ASSERT_TRUE(m->has_prompt());
    ++asked;
    EXPECT_EQ(m->prompt().current_attempt(), static_cast<uint32_t>(asked));
    ASSERT_EQ(login.Secret("wrong"), nullptr);
    // Ends the loop if the daemon keeps asking: a fourth prompt would make `asked` 4 and fail
    // here.
    ASSERT_LE(asked, 3);
  }
  // Together with the bound in the loop this means exactly three prompts; a daemon that gave up
  // sooner would fail here.
  EXPECT_EQ(asked, 3);
  (void)login.stream->CloseSend();
  auto end = login.Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(rpc::IsEndOfStream(end.error())) << errors::TextOf(end.error());
}

}  // namespace
}  // namespace lumetra::grpcserver
