// Connect-or-autostart against real state files and locks, with the
// stand-in daemon (TEST_DAEMON) as the started child and fake runners where
// a test needs a daemon that misbehaves in a particular way.
#include "quarv-cli/service/client/autostart.h"

#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-cli/service/server/connect.h"
#include "quarv-cli/service/server/test_support.h"
#include "quarv-engine/grpcserver/config/engineversion.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An error that carries no message gives an empty code, so a test that compares codes fails with a
// readable mismatch and nothing null is dereferenced.
std::string CodeOf(const Error& err) {
  message::Message m = message::IsMessage(err);
  return m ? m->Code() : "";
}

// A background runner that counts its calls and does what the test says.
class FakeBackground final : public BackgroundServerRunner {
 public:
  // Both entry points end up here, with child telling them apart: false from Run, true from
  // StartDaemonChild. Left empty, a call reports success although nothing was started.
  std::function<Error(const grpcserver::GrpcServerConfig&, bool child)> fn;
  std::atomic<int> runs{0};
  std::atomic<int> children{0};
  // The config exactly as the client handed it over, which is how a test learns the port chosen
  // for a child. It is written without a lock, so read it after the call has returned.
  grpcserver::GrpcServerConfig last;

  Error Run(const grpcserver::GrpcServerConfig& c) override {
    // Counted before fn runs, so calls that end in an error are counted too.
    ++runs;
    last = c;
    return fn ? fn(c, false) : nullptr;
  }
  Error StartDaemonChild(const grpcserver::GrpcServerConfig& c) override {
    ++children;
    last = c;
    return fn ? fn(c, true) : nullptr;
  }
};

class FakeForeground final : public ForegroundServerRunner {
 public:
  std::function<Error(const grpcserver::GrpcServerConfig&)> fn;
  std::atomic<int> runs{0};
  Error Run(const grpcserver::GrpcServerConfig& c) override {
    ++runs;
    return fn ? fn(c) : nullptr;
  }
};

// The fixture for tests of the client. Fakes and recorders are members shared with the clients
// that Client() builds, so a test can steer foreground_ or read kills_ before and after a call.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config store is one object for the whole process. Without a reset, a test that turns
    // daemon-autostart off would change the tests that run after it.
    configstore::Global().Reset();
    testhooks::ResetCertificateCache();
    config_.Host = "127.0.0.1";
    // Port 0 means that no port was asked for: the client then goes by the state record and picks
    // a port itself. Tests that set a port before asking for a client take the other path, which
    // keeps no record.
    config_.Port = 0;
    config_.LogLevel = "info";
    config_.LogPath = "stdout";
    config_.ParallelJobs = 1;
  }
  void TearDown() override {
    std::lock_guard lock(pids_mu_);
    for (int64_t pid : pids_) {
      // Covers tests that stopped at a failed assertion before StopDaemon. A child that ended in
      // order is skipped, because its process no longer exists.
      if (servertest::ProcessExists(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    configstore::Global().Reset();
  }

  // The runner that starts the stand-in daemon as a real child process.
  std::shared_ptr<BackgroundServerRunner> RealChildren(std::optional<server::ReadinessLimits> limits = {}) {
    // The start function wraps the real DaemonStart to keep account of the children. It captures
    // this, so the runner must not be used after the fixture is gone.
    server::BackgroundRunner runner(
        [this](const std::string& exe, const std::vector<std::string>& args) {
          auto p = server::DaemonStart(exe, args);
          std::lock_guard lock(pids_mu_);
          // Counted for failed starts as well, while pids_ gets successful ones only. After one
          // child that ends at once and one that stays, starts_ is 2 and pids_ has one entry.
          ++starts_;
          // A child that ends within the start's liveness window is
          // reported as a failed start, without its process id.
          if (p.ok()) pids_.push_back((*p)->PID());
          return p;
        },
        nullptr, TEST_DAEMON);
    // Without limits the runner keeps its own defaults. They are set here because the runner is
    // moved into the shared object next.
    if (limits) runner.SetReadinessLimits(*limits);
    return std::make_shared<ChildProcessRunner>(std::move(runner));
  }

  AutostartClient Client(std::shared_ptr<BackgroundServerRunner> background, std::string origin = "") {
    AutostartClient c(std::move(background), foreground_, kill_, std::move(origin));
    return c;
  }

  // Puts credentials in place for tests whose daemon is a fake or a bare listener and would not
  // create them. A failed ASSERT leaves this helper only; the calling test goes on.
  void MakeAuthority() {
    auto m = tlsconfig::NewManager(home_.ConfigDir());
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE((*m)->GenerateServerCredentials("127.0.0.1").ok());
  }
  daemonstate::Store Store() { return *daemonstate::NewStore(); }
  // Hands out a copy made under the lock, so callers can loop and wait on processes while another
  // thread may still be adding a child.
  std::vector<int64_t> Pids() {
    std::lock_guard lock(pids_mu_);
    return pids_;
  }
  // How many children were started, whether or not they outlived the start.
  int Starts() {
    std::lock_guard lock(pids_mu_);
    return starts_;
  }
  // Stops a started stand-in through its Shutdown call and lets go of the
  // connection, as `daemon stop` does: a server only ends once its clients
  // have closed their connections, and an idle client notices the server's
  // goodbye late.
  void StopDaemon(quarvproto::QuarvClient&& client) {
    // Taking the client over into an optional lets reset() destroy it before the wait below. With
    // the reference alone, the caller's object would keep the connection open and the wait would
    // be for a server that cannot end.
    std::optional<quarvproto::QuarvClient> c(std::move(client));
    ASSERT_TRUE(c->Shutdown(Context::Background(), {}).ok());
    c.reset();
    for (int64_t pid : Pids()) EXPECT_TRUE(servertest::WaitGone(pid));
  }

  servertest::UserHome home_;
  grpcserver::GrpcServerConfig config_;
  std::shared_ptr<FakeForeground> foreground_ = std::make_shared<FakeForeground>();
  std::vector<std::pair<std::string, int64_t>> kills_;
  // Replaces the real kill: it notes host and port and reports success without signalling
  // anything.
  KillFunc kill_ = [this](const std::string& h, int64_t p) {
    kills_.emplace_back(h, p);
    return Error();
  };
  // Guards pids_ and starts_. The start function runs on whichever thread asks for a client, and
  // one test asks from two threads at once.
  std::mutex pids_mu_;
  std::vector<int64_t> pids_;
  int starts_ = 0;
};

TEST_F(AutostartTest, NoDaemonStartsAChildAndASecondCallFindsIt) {
  AutostartClient c = Client(RealChildren());
  {
    // The block closes this first connection before the end of the test, where the daemon can only
    // stop once its clients have gone.
    auto first = c.QuarvClient(config_);
    ASSERT_TRUE(first.ok()) << first.error()->Text();
    auto version = first->GetVersion(Context::Background(), {});
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version->version(), "test-daemon-1");
  }
  ASSERT_EQ(Pids().size(), 1u);

  auto record = Store().Read();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->Host, "127.0.0.1");
  // The config asked for port 0, so a positive number shows that the chosen port was recorded, not
  // the requested one.
  EXPECT_GT(record->ServerPort, 0);
  EXPECT_EQ(*daemonstate::LifetimeLockHeld(), true);

  auto second = c.QuarvClient(config_);
  ASSERT_TRUE(second.ok()) << second.error()->Text();
  EXPECT_EQ(Pids().size(), 1u) << "the running daemon is reused";

  // StopDaemon waits for the process to be gone, so the check for the record below does not race
  // with the daemon's own cleanup.
  StopDaemon(std::move(*second));
  EXPECT_FALSE(fs::exists(Store().Path()));
}

TEST_F(AutostartTest, AChildWithoutPidFileFailsTheStartAndLeavesNothingBehind) {
  // The child inherits the environment, so the variable has to stay set until the call that starts
  // it has returned.
  testsupport::ScopedEnv mode("TEST_DAEMON_MODE", "no-pid-file");
  AutostartClient c = Client(RealChildren());
  auto r = c.QuarvClient(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "cli.service.server.CANNOT_START_NEW_SERVER");
  EXPECT_THAT(r.error()->Text(), HasSubstr("started daemon did not create PID file"));
  // A process id was recorded, so the child outlived the first liveness window. The failure came
  // later, and it was up to the start to end a child that was still running.
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_FALSE(servertest::ProcessExists(Pids()[0])) << "no orphan";
  EXPECT_FALSE(*daemonstate::LifetimeLockHeld());
  EXPECT_FALSE(fs::exists(Store().Path()));
}

TEST_F(AutostartTest, AStaleRecordIsReplacedByANewDaemon) {
  // Nothing listens on this port and no one holds the lifetime lock, which is what makes the
  // record written next a stale one.
  const int stale_port = servertest::FreePort();
  ASSERT_EQ(Store().Write("127.0.0.1", stale_port), nullptr);
  auto background = std::make_shared<FakeBackground>();
  std::shared_ptr<BackgroundServerRunner> real = RealChildren();
  // Passing the calls on to the real runner gives the test both: call counts and the last config
  // from the fake, and a daemon that truly answers.
  background->fn = [&](const grpcserver::GrpcServerConfig& c, bool child) {
    return child ? real->StartDaemonChild(c) : real->Run(c);
  };
  AutostartClient c = Client(background);
  StartOutcome out = c.StartBackgroundDaemon(config_);
  ASSERT_EQ(out.error, nullptr) << out.error->Text();
  EXPECT_TRUE(out.started);
  EXPECT_EQ(background->children, 1);
  EXPECT_EQ(background->last.Host, "127.0.0.1");
  EXPECT_NE(background->last.Port, stale_port);
  // The record must name the port that was passed to the child; otherwise later callers would look
  // for the daemon in the wrong place.
  EXPECT_EQ(Store().Read()->ServerPort, background->last.Port);

  // Finds the daemon just started through its record. The client is needed to shut it down.
  auto client = c.QuarvClient(config_);
  ASSERT_TRUE(client.ok());
  StopDaemon(std::move(*client));
}

TEST_F(AutostartTest, WithoutAutostartStaleOrMissingRecordsGiveNoRunningDaemon) {
  // With autostart off, three states of the record are tried in turn: one naming a dead port, one
  // that cannot be parsed, and none at all. Each has to end in the same "no running daemon" error.
  configstore::Global().SetDefault("daemon-autostart", false);
  EXPECT_FALSE(CanAutostart());
  auto background = std::make_shared<FakeBackground>();
  AutostartClient c = Client(background);

  ASSERT_EQ(Store().Write("127.0.0.1", servertest::FreePort()), nullptr);  // nothing listens there
  auto stale = c.QuarvClient(config_);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(errors::Is(stale.error(), daemonstate::ErrNoRunningDaemon()));
  EXPECT_FALSE(fs::exists(Store().Path())) << "the stale record is removed";

  // An unreadable record counts as no daemon. The exact text below shows that no parse error
  // reaches the user, and the file is removed so that the next call does not meet it again.
  std::ofstream(Store().Path()) << "{not json";
  auto invalid = c.QuarvClient(config_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error()->Text(), "no running daemon");
  EXPECT_FALSE(fs::exists(Store().Path()));

  // The call before removed the file, so this is the case without any record.
  auto none = c.QuarvClient(config_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), daemonstate::ErrNoRunningDaemon()));
  EXPECT_EQ(background->children + background->runs, 0);
}

TEST_F(AutostartTest, ALiveDaemonThatDoesNotAnswerIsReportedAndLeftAlone) {
  MakeAuthority();
  // The held lifetime lock is what makes the recorded daemon count as alive. With the lock free,
  // the same unanswering address would be a stale record, to be removed and replaced.
  auto lifetime = daemonstate::AcquireLifetimeLock();
  ASSERT_TRUE(lifetime.ok());
  servertest::Listener silent;  // accepts TCP but never speaks TLS
  ASSERT_EQ(Store().Write("127.0.0.1", silent.port()), nullptr);
  auto background = std::make_shared<FakeBackground>();
  AutostartClient c = Client(background);
  AutostartLimits limits;
  // Shortens the wait for the recorded daemon. The same value comes back as "300ms" in the error's
  // metadata, which shows that this limit was the one that ran out.
  limits.recorded_connect = 300ms;
  c.SetLimits(limits);

  auto r = c.QuarvClient(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  EXPECT_EQ(message::IsMessage(r.error())->GetMetadata().at("timeout"), "300ms");
  EXPECT_EQ(background->children, 0);
  EXPECT_EQ(Store().Read()->ServerPort, silent.port()) << "the record stays";
}

TEST_F(AutostartTest, AHeldLockWithoutRecordIsUnavailableMetadata) {
  // The lock says that a daemon lives, but no record says where. The client can neither connect
  // nor start a second one, so it has to report an error.
  auto lifetime = daemonstate::AcquireLifetimeLock();
  ASSERT_TRUE(lifetime.ok());
  AutostartClient c = Client(std::make_shared<FakeBackground>());
  auto r = c.QuarvClient(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error()->Text(), HasSubstr("daemon is running but its metadata is unavailable: "));
}

TEST_F(AutostartTest, ADaemonThatEndsDuringTheProbeIsReplaced) {
  MakeAuthority();
  auto lifetime = daemonstate::AcquireLifetimeLock();
  ASSERT_TRUE(lifetime.ok());
  // The record points at a port where nothing answers while the test itself holds the lifetime
  // lock, so at first this looks like a live daemon that is slow to reply.
  ASSERT_EQ(Store().Write("127.0.0.1", servertest::FreePort()), nullptr);
  // The lock is let go after 150ms, well inside the 600ms the probe may take. The client therefore
  // sees the daemon as alive when it begins and as gone by the time it gives up.
  std::thread ender([&] {
    std::this_thread::sleep_for(150ms);
    (void)lifetime->Release();
  });
  auto background = std::make_shared<FakeBackground>();
  // The refusal has a text of its own, so finding it in the outcome proves that the error comes
  // from the new start and not from the failed probe.
  background->fn = [](const grpcserver::GrpcServerConfig&, bool) { return errors::New("child refused"); };
  AutostartClient c = Client(background);
  AutostartLimits limits;
  limits.recorded_connect = 600ms;
  c.SetLimits(limits);
  StartOutcome out = c.StartBackgroundDaemon(config_);
  // Joined before the first ASSERT: an early return past a thread that is still joinable would end
  // the whole test program.
  ender.join();
  EXPECT_EQ(background->children, 1) << "a new daemon is started once the old one has gone";
  ASSERT_NE(out.error, nullptr);
  EXPECT_EQ(out.error->Text(), "child refused");
  EXPECT_FALSE(fs::exists(Store().Path()));
}

TEST_F(AutostartTest, AFailedChildsRecordIsRemovedButAnotherDaemonsIsKept) {
  auto background = std::make_shared<FakeBackground>();
  AutostartClient c = Client(background);
  const Error failure = message::Wrap("cli.service.server.CANNOT_START_NEW_SERVER", errors::New("serve failed"));

  // The child wrote its record and then failed to serve.
  background->fn = [&](const grpcserver::GrpcServerConfig& cfg, bool) {
    // The record carries the very host and port this start gave to its child, which marks it as
    // this start's own and lets the client remove it after the failure.
    EXPECT_EQ(Store().Write(cfg.Host, cfg.Port), nullptr);
    return failure;
  };
  StartOutcome own = c.StartBackgroundDaemon(config_);
  EXPECT_EQ(CodeOf(own.error), "cli.service.server.CANNOT_START_NEW_SERVER");
  EXPECT_FALSE(own.started);
  EXPECT_FALSE(fs::exists(Store().Path()));

  // A record naming another address is not this start's to remove.
  background->fn = [&](const grpcserver::GrpcServerConfig&, bool) {
    // Port 1 differs from the port chosen for this start, so the record is taken for another
    // daemon's and has to survive the same failure.
    EXPECT_EQ(Store().Write("127.0.0.1", 1), nullptr);
    return failure;
  };
  StartOutcome other = c.StartBackgroundDaemon(config_);
  EXPECT_EQ(other.error, failure);
  EXPECT_EQ(Store().Read()->ServerPort, 1);
}

// A process that listens on a loopback port until it is killed: another
// program that took the port a start had chosen.
class PortHolder {
 public:
  PortHolder() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets the kernel pick a free port; getsockname then writes the number it
    // picked into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Fatal assertions cannot be used in a constructor, so the failure is only noted here. port_
      // stays 0, and the tests stop at their own check of port().
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      ::close(fd);
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The child gets its own copy of the listening descriptor, which keeps the port taken after
    // this process has closed its copy.
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child must not return into the test runner, or the tests would go on in two processes.
      // The loop is there because pause returns after a handled signal.
      for (;;) ::pause();
    }
    ::close(fd);  // from here on only the other process holds the port
  }
  ~PortHolder() {
    // The check matters: pid_ is -1 when nothing was forked, and kill with -1 would signal every
    // process this user may signal. The wait afterwards leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int64_t port() const { return port_; }

 private:
  int64_t port_ = 0;
  pid_t pid_ = -1;
};

// The port chosen for the daemon is taken by another process before the
// child binds it: the child fails, and the start goes on with a new port.
TEST_F(AutostartTest, APortTakenBeforeTheChildBindsItIsReplaced) {
  PortHolder holder;
  ASSERT_GT(holder.port(), 0);
  std::vector<int64_t> offered;
  AutostartClient c = Client(RealChildren());
  // The first call offers the port that is already held; later calls go to the real allocator with
  // the same host and hold list. The offered list doubles as the mark of a first call.
  c.SetPortAllocator([&](const std::string& host, const std::vector<int64_t>& hold) -> Result<int64_t> {
    if (offered.empty()) {
      offered.push_back(holder.port());
      return holder.port();
    }
    auto port = server::AllocatePort(host, hold);
    if (port.ok()) offered.push_back(*port);
    return port;
  });
  auto client = c.QuarvClient(config_);
  ASSERT_TRUE(client.ok()) << client.error()->Text();
  // Two offers mean one failed attempt and one that worked. The record must name the second port,
  // not the one that failed.
  ASSERT_EQ(offered.size(), 2u);
  auto record = Store().Read();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->ServerPort, offered[1]);
  EXPECT_NE(record->ServerPort, holder.port());
  EXPECT_EQ(Starts(), 2);
  const std::vector<int64_t> pids = Pids();
  ASSERT_FALSE(pids.empty());
  // The last id is the running daemon; any before it must be gone. The first child may have ended
  // too early to be listed: with one id the loop does nothing, with two it checks pids[0].
  for (size_t i = 0; i + 1 < pids.size(); ++i) {
    EXPECT_FALSE(servertest::ProcessExists(pids[i])) << "the first child is gone";
  }
  EXPECT_TRUE(client->GetVersion(Context::Background(), {}).ok());
  StopDaemon(std::move(*client));
}

// At most three ports are tried.
TEST_F(AutostartTest, APortTakenEveryTimeFailsAfterThreeAttempts) {
  PortHolder holder;
  ASSERT_GT(holder.port(), 0);
  int offered = 0;
  // The children never become ready here; no need to wait long for them.
  AutostartClient c = Client(RealChildren(server::ReadinessLimits{10s, 2s, 2s}));
  // Each attempt gets the same held port, so no retry can succeed and the count shows where the
  // client gives up.
  c.SetPortAllocator([&](const std::string&, const std::vector<int64_t>&) -> Result<int64_t> {
    ++offered;
    return holder.port();
  });
  auto client = c.QuarvClient(config_);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(CodeOf(client.error()), "cli.service.server.CANNOT_START_NEW_SERVER");
  // Each child ended by itself on the taken port: that is no daemon that
  // did not answer.
  EXPECT_THAT(message::LookupMessage(client.error()).first.Explanation, Not(HasSubstr("did not answer")));
  EXPECT_EQ(offered, 3);
  EXPECT_EQ(Starts(), 3);
  for (int64_t pid : Pids()) EXPECT_FALSE(servertest::ProcessExists(pid));
  // Failed attempts must not leave a record behind that would send the next caller to the held
  // port.
  EXPECT_FALSE(fs::exists(Store().Path()));
}

// A start that fails for another reason is not repeated.
TEST_F(AutostartTest, AFailureWithTheChosenPortFreeIsNotRetried) {
  // The child fails although nobody holds the port it was given. Another port would not help, so
  // the allocator must be asked once and no more.
  testsupport::ScopedEnv mode("TEST_DAEMON_MODE", "exit");
  int offered = 0;
  AutostartClient c = Client(RealChildren(server::ReadinessLimits{2s, 2s, 2s}));
  c.SetPortAllocator([&](const std::string& host, const std::vector<int64_t>& hold) {
    ++offered;
    return server::AllocatePort(host, hold);
  });
  auto client = c.QuarvClient(config_);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(CodeOf(client.error()), "cli.service.server.CANNOT_START_NEW_SERVER");
  EXPECT_EQ(offered, 1);
}

// The explanation of a failed start names its cause: a child that never
// answers is reported as such, not as a server already running.
TEST_F(AutostartTest, AFailedStartExplainsItsCause) {
  // The authority exists, so the readiness wait is for the connection.
  MakeAuthority();
  // Short limits keep the silent case quick. The connect limit also goes into the expected text
  // below, so the two cannot drift apart.
  const server::ReadinessLimits limits{5s, 1s, 1s};
  // One way for the child to fail, with a phrase the explanation must contain and one that belongs
  // to the other cause and must not appear.
  struct Case {
    const char* mode;
    std::string wanted;
    std::string unwanted;
  };
  const std::vector<Case> cases = {
      {"silent", "did not answer within " + server::FormatDuration(limits.connect), "already running"},
      {"exit", "a server is already running", "did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set inside the loop, so each case has its own mode and the variable is restored before the
    // next one.
    testsupport::ScopedEnv mode("TEST_DAEMON_MODE", c.mode);
    AutostartClient autostart = Client(RealChildren(limits));
    auto client = autostart.QuarvClient(config_);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(CodeOf(client.error()), "cli.service.server.CANNOT_START_NEW_SERVER");
    auto [entry, err] = message::LookupMessage(client.error());
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(entry.Code, "cli.service.server.CANNOT_START_NEW_SERVER");
    EXPECT_THAT(entry.Explanation, HasSubstr(c.wanted));
    EXPECT_THAT(entry.Explanation, Not(HasSubstr(c.unwanted)));
    // A brace left in the text would mean that a placeholder of the message was never filled in.
    EXPECT_THAT(entry.Explanation, Not(HasSubstr("{")));
  }
  for (int64_t pid : Pids()) EXPECT_FALSE(servertest::ProcessExists(pid));
}

TEST_F(AutostartTest, ABusyHTTPPortFailsBeforeAnyChildStarts) {
  // Keeps the port taken for the whole test. The client has to notice this while reserving ports,
  // which is why the count of children stays at 0.
  servertest::Listener busy;
  config_.HttpPort = busy.port();
  auto background = std::make_shared<FakeBackground>();
  AutostartClient c = Client(background);
  auto r = c.QuarvClient(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error()->Text(), HasSubstr("failed to reserve port " + std::to_string(busy.port()) + ": "));
  EXPECT_EQ(background->children, 0);
}

TEST_F(AutostartTest, TwoCallersAtOnceEndWithOneDaemon) {
  AutostartClient c = Client(RealChildren());
  // The optionals let each thread build its result in place, and let one connection be dropped
  // before the other.
  std::optional<Result<quarvproto::QuarvClient>> a, b;
  std::thread ta([&] { a.emplace(c.QuarvClient(config_)); });
  std::thread tb([&] { b.emplace(c.QuarvClient(config_)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->ok()) << (*a).error()->Text();
  ASSERT_TRUE(b->ok()) << (*b).error()->Text();
  // Which of the two starts the daemon is left open. What counts is that the other one finds it
  // and does not start a second.
  EXPECT_EQ(Pids().size(), 1u);
  // The second connection goes first, because the daemon does not end while a client is still
  // connected and StopDaemon waits for that end.
  b.reset();
  StopDaemon(std::move(**a));
}

TEST_F(AutostartTest, ForegroundServesHereWithTheStateLockReleased) {
  bool checked = false;
  // Runs where the server would be serving, inside StartForegroundDaemon, so the checks see the
  // locks and the record as another process would see them at that time.
  foreground_->fn = [&](const grpcserver::GrpcServerConfig& cfg) -> Error {
    // Other command lines can look for this daemon while it serves.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    // The 200ms bound turns a state lock that is still held into a failed check here, where an
    // unbounded wait would hang the test.
    auto state = daemonstate::AcquireStateLock(ctx);
    cancel();
    EXPECT_TRUE(state.ok());
    if (state.ok()) (void)state->Release();
    EXPECT_TRUE(*daemonstate::LifetimeLockHeld());
    auto record = Store().Read();
    EXPECT_TRUE(record.ok());
    if (record.ok()) {
      EXPECT_EQ(record->Host, "127.0.0.1");
      EXPECT_EQ(record->ServerPort, cfg.Port);
    }
    // Proves that the callback ran at all; without it, the checks above could be skipped
    // unnoticed.
    checked = true;
    return nullptr;
  };
  AutostartClient c = Client(std::make_shared<FakeBackground>());
  StartOutcome out = c.StartForegroundDaemon(config_);
  EXPECT_EQ(out.error, nullptr);
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(checked);
  // Once serving has ended, both marks of a live daemon must be gone: the lifetime lock and the
  // record.
  EXPECT_FALSE(*daemonstate::LifetimeLockHeld());
  EXPECT_FALSE(fs::exists(Store().Path()));
}

TEST_F(AutostartTest, ForegroundWithADaemonRunningStartsNothing) {
  AutostartClient c = Client(RealChildren());
  auto running = c.QuarvClient(config_);
  ASSERT_TRUE(running.ok());
  // Finding a daemon is no error, so started is the one field that tells the caller that nothing
  // was served here.
  StartOutcome out = c.StartForegroundDaemon(config_);
  EXPECT_EQ(out.error, nullptr);
  EXPECT_FALSE(out.started);
  EXPECT_EQ(foreground_->runs, 0);
  StopDaemon(std::move(*running));
}

TEST_F(AutostartTest, TheDaemonChildRecordsItselfAndCleansUp) {
  // The port is never bound, because the foreground runner is a fake. It only has to turn up again
  // in the record.
  config_.Port = 41234;
  bool checked = false;
  foreground_->fn = [&](const grpcserver::GrpcServerConfig&) -> Error {
    EXPECT_TRUE(*daemonstate::LifetimeLockHeld());
    EXPECT_EQ(Store().Read()->ServerPort, 41234);
    checked = true;
    return nullptr;
  };
  AutostartClient c = Client(std::make_shared<FakeBackground>());
  EXPECT_EQ(c.RunDaemonChild(config_), nullptr);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(*daemonstate::LifetimeLockHeld());
  EXPECT_FALSE(fs::exists(Store().Path()));

  // A failed run leaves the record for the parent.
  foreground_->fn = [](const grpcserver::GrpcServerConfig&) { return errors::New("listen failed"); };
  // The lock is free again but the record stays. The parent compares its address with the one it
  // gave the child and removes it then.
  Error err = c.RunDaemonChild(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "listen failed");
  EXPECT_EQ(Store().Read()->ServerPort, 41234);
  EXPECT_FALSE(*daemonstate::LifetimeLockHeld());
}

TEST_F(AutostartTest, ADaemonChildRefusesWhenAnotherDaemonRuns) {
  // The test plays the other daemon by holding its lifetime lock. The child has to give up before
  // the foreground runner is reached.
  auto lifetime = daemonstate::AcquireLifetimeLock();
  ASSERT_TRUE(lifetime.ok());
  config_.Port = 41235;
  AutostartClient c = Client(std::make_shared<FakeBackground>());
  Error err = c.RunDaemonChild(config_);
  EXPECT_TRUE(errors::Is(err, daemonstate::ErrDaemonAlreadyRunning()));
  EXPECT_EQ(foreground_->runs, 0);
}

TEST_F(AutostartTest, AnExplicitLocalPortWithoutDaemonStartsOneThere) {
  config_.Port = servertest::FreePort();
  AutostartClient c = Client(RealChildren());
  auto client = c.QuarvClient(config_);
  ASSERT_TRUE(client.ok()) << client.error()->Text();
  EXPECT_TRUE(client->GetVersion(Context::Background(), {}).ok());
  EXPECT_FALSE(fs::exists(Store().Path())) << "an explicit port has no record";
  // With an explicit port there is no record to look at, so the pid file for this host and port is
  // what ties the daemon to the child that was started.
  auto pid = pidfiles::GetPid(*pidfiles::ConstructPidFilePath("127.0.0.1", config_.Port));
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(Pids(), std::vector<int64_t>{*pid});

  // Now it is there: the quick first attempt finds it.
  client = errors::New("released");
  // Overwriting the result with an error destroyed the first client, so its connection does not
  // hold up StopDaemon at the end.
  auto again = c.QuarvClient(config_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Pids().size(), 1u);
  StopDaemon(std::move(*again));
}

TEST_F(AutostartTest, AnExplicitRemotePortIsNeverStarted) {
  MakeAuthority();
  config_.Host = "192.0.2.10";  // TEST-NET-1: neither local nor reachable
  config_.Port = 50051;
  auto background = std::make_shared<FakeBackground>();
  AutostartClient c = Client(background);
  auto r = c.QuarvClient(config_);
  ASSERT_FALSE(r.ok());
  // Given up after the short wait for an answer, not a connect's own bound.
  EXPECT_EQ(CodeOf(r.error()), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  // No limits are set in this test, so 500ms is the client's default for this wait.
  EXPECT_EQ(message::IsMessage(r.error())->GetMetadata().at("timeout"), "500ms");
  EXPECT_EQ(background->runs, 0);
}

TEST_F(AutostartTest, TheCallerKindOfWithClientWinsOverTheEnvironment) {
  const std::string log = home_.Join("calls.log");
  testsupport::ScopedEnv call_log("TEST_DAEMON_CALL_LOG", log);
  // The caller context from the environment, used by a client without an origin of its own.
  testsupport::ScopedEnv gui("LUMETRA_CLIENT_CONTEXT", R"({"client":"gui","version":"9"})");
  AutostartClient base = Client(RealChildren());
  // WithClient gives a new client and leaves base as it was, so the two can call the same daemon
  // under different names.
  AutostartClient mcp = base.WithClient("mcp");
  EXPECT_EQ(mcp.Origin(), "mcp");
  EXPECT_EQ(base.Origin(), "");

  // The order of calls from here on is what the log is compared with. This call starts the daemon;
  // the next client only has to probe it.
  auto as_gui = base.QuarvClient(config_);
  ASSERT_TRUE(as_gui.ok());
  {
    auto as_mcp = mcp.QuarvClient(config_);
    ASSERT_TRUE(as_mcp.ok());
    ASSERT_TRUE(as_mcp->GetVersion(Context::Background(), {}).ok());
  }
  ASSERT_TRUE(as_gui->GetVersion(Context::Background(), {}).ok());
  StopDaemon(std::move(*as_gui));

  // Read after the daemon has gone, so its log is complete. The mcp lines carry the engine's
  // version, since the "9" from the environment belongs to gui.
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The readiness check's own call carries no context; then the probe of
  // the second client, then the two calls above, then Shutdown.
  EXPECT_THAT(lines, ::testing::ElementsAre("/quarv.Quarv/GetVersion - -", "/quarv.Quarv/GetVersion mcp " + grpcserver::EngineVersion(),
                                            "/quarv.Quarv/GetVersion mcp " + grpcserver::EngineVersion(),
                                            "/quarv.Quarv/GetVersion gui 9", "/quarv.Quarv/Shutdown gui 9"));
}

TEST_F(AutostartTest, StartAndConnectKillsADaemonItCannotReach) {
  MakeAuthority();
  config_.Port = servertest::FreePort();
  // The start succeeds on paper while nothing listens on the port, so the connect that follows has
  // to run into its 200ms limit and the client has to clean up.
  auto background = std::make_shared<FakeBackground>();  // "starts" nothing
  AutostartClient c = Client(background);
  AutostartLimits limits;
  limits.connect_after_start = 200ms;
  c.SetLimits(limits);
  auto r = c.StartAndConnect(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  // One kill, aimed at the address of the start, so that a daemon nobody can reach is not left
  // running.
  ASSERT_EQ(kills_.size(), 1u);
  EXPECT_EQ(kills_[0], std::make_pair(std::string("127.0.0.1"), config_.Port));
}

TEST_F(AutostartTest, StartAndConnectGivesAClientOfTheNewDaemon) {
  config_.Port = servertest::FreePort();
  AutostartClient c = Client(RealChildren());
  auto r = c.StartAndConnect(config_);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_TRUE(kills_.empty());
  StopDaemon(std::move(*r));
}

// Root serving with the user's HOME kept sends its later standard output
// and error to the log it opened in the user's state folder: a link the user
// puts at the log's name (before the start, or after the log was opened)
// never sends them into a file of root's.
TEST(DaemonProcessOutput, GoesToTheLogOpenedAtTheStartNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  testsupport::TempDir base("daemon-output");
  // The unprivileged user must be able to pass through the base folder to reach the home folder
  // inside it.
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string state = base.Join("home/.local/state");
  fs::create_directories(state + "/quvexd");
  // Each level is handed over, not just the last: the folders were created by root, and the user
  // must be able to rename and link inside the log folder.
  for (const std::string& p : {base.Join("home"), base.Join("home/.local"), state, state + "/quvexd"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }
  const std::string vault = base.Mkdir("vault");
  // Only root can get in here. If the secret changes, it was root's own write that followed the
  // link.
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  testsupport::WriteFile(vault + "/secret", "root's\n");
  testsupport::ScopedEnv xdg("XDG_STATE_HOME", state);
  const std::string log = state + "/quvexd/2027-Jan-03_04-00-00.log";
  // Making a link needs write access to the folder it is put in, not to its target, so the user
  // can point at a file they cannot open.
  auto user_links = [&](const std::string& link) {
    ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::symlink((vault + "/secret").c_str(), link.c_str()) == 0; }));
  };
  // What a daemon child writes once it serves.
  auto serve_and_write = [&](bool discard) {
    grpcserver::GrpcServerConfig config;
    config.LogPath = log;
    config = AsDaemonProcess(config, discard);
    // Empties the stdio buffers first, so the child does not inherit pending output of the test
    // that could end up in the log.
    std::fflush(nullptr);
    // Serving redirects standard output and error, so it happens in a child; the test's own output
    // stays where it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
      config.OnServing();
      const char line[] = "later output\n";
      (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
      (void)!::write(STDERR_FILENO, line, sizeof line - 1);
      ::_exit(0);
    }
    // Waiting for the child makes sure both lines are written before the files are read.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };

  // Swapped in after the log was opened: the output goes to the log opened.
  auto opened = logging::SetLogOutputFile(log);
  ASSERT_TRUE(opened.ok()) << errors::TextOf(opened.error());
  // An open descriptor follows the file, not its name. After the rename it still leads to the
  // moved log, while the name is free for the user's link.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::rename(log.c_str(), (log + ".moved").c_str()) == 0; }));
  user_links(log);
  serve_and_write(/*discard=*/true);
  EXPECT_EQ(testsupport::ReadFile(vault + "/secret"), "root's\n");
  // Both lines in a row show that standard output and standard error reach the same file and that
  // neither overwrites the other.
  EXPECT_NE(testsupport::ReadFile(log + ".moved").find("later output\nlater output\n"), std::string::npos);

  // Planted before the start: the log is refused, the output goes nowhere.
  logging::SetLogOutputStderr();
  // The link from the first half is still at the log's name, so opening the log again has to fail
  // and there is no opened log to send output to.
  EXPECT_FALSE(logging::SetLogOutputFile(log).ok());
  serve_and_write(/*discard=*/true);
  EXPECT_EQ(testsupport::ReadFile(vault + "/secret"), "root's\n");
  // The log output belongs to the whole process, so it is set back before the temporary folder
  // goes away.
  logging::SetLogOutputStderr();
}

TEST(AddressIsLocal, AddressClasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"127.8.9.10", true},   {"0.0.0.0", true},     {"::", true},
      {"::1", true},         {"169.254.3.4", true},  {"fe80::1", true},     {"224.0.0.251", true},
      {"ff02::fb", true},    {"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true},
      {"192.168.1.1", true}, {"fd12::1", true},      {"::ffff:10.0.0.1", true},
      {"172.32.0.1", false}, {"8.8.8.8", false},     {"224.0.1.1", false},  {"2001:db8::1", false},
      {"ff05::1", false},    {"192.0.2.1", false},   {"localhost", true},   {"no-such-host.invalid", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(AddressIsLocal(host), want) << host;
}

TEST(CanAutostart, DefaultsToTrue) {
  // This test has no fixture to clear the global store, so it resets it here to see the value
  // nobody has set, and again at the end for the tests that follow.
  configstore::Global().Reset();
  EXPECT_TRUE(CanAutostart());
  configstore::Global().SetDefault("daemon-autostart", true);
  EXPECT_TRUE(CanAutostart());
  configstore::Global().SetDefault("daemon-autostart", false);
  EXPECT_FALSE(CanAutostart());
  configstore::Global().Reset();
}

}  // namespace
}  // namespace lumetra::client
