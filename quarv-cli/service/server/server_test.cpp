// The daemon runners against a stand-in daemon process (TEST_DAEMON), port
// choice against real sockets, and the PID-file checks against real files.
#include "quarv-cli/service/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grpc/compression.h>

#include "api/healthproto/health_service.h"
#include "api/tetherproto/tether_service.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/server/connect.h"
#include "quarv-cli/service/server/test_support.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"
#include "quarv-engine/util/oserror.h"

// The encoding a call was received with, as the framework's own tests read it.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace lumetra::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string CodeOf(const Error& err) {
  message::Message m = message::IsMessage(err);
  return m ? m->Code() : "";
}

grpcserver::GrpcServerConfig FullConfig() {
  grpcserver::GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = 50051;
  c.HttpPort = 8080;
  c.HttpChunkBytes = 4096;
  c.ParallelJobs = 6;
  c.DataDirectory = "/data/runs";
  c.LogLevel = "debug";
  c.LogPath = "/logs/d.log";
  c.DeploymentToolsDir = "/opt/tools";
  c.ADBPath = "/usr/bin/adb";
  return c;
}

// The reason a failed start gives follows from its cause: a server refused
// its own files (root's, left in the user's home) is told so, not that
// another server might be running.
TEST(CannotStartNewServer, TheReasonFollowsFromTheCause) {
  struct Case {
    const char* name;
    Error cause;
    std::string reason;      // in the reason
    std::string not_reason;  // never in it ("" for no check)
  };
  const std::vector<Case> cases = {
      {"permission denied", util::NewSysError("open", "/home/u/.local/state/quvexd/daemon.state.lock", EACCES),
       "permission denied", "already running"},
      {"not permitted, wrapped", errors::Wrap("cannot take the lock", util::NewSysError("chmod", "/x", EPERM)),
       "give it back to your user", "already running"},
      {"address in use", util::NewSysError("bind", "127.0.0.1:7000", EADDRINUSE), "already running", ""},
      {"anything else", errors::New("no command runner"), "hostname and port", ""},
      // A server that printed this same refusal at its start gives its own
      // reason, not the whole message inside the message.
      {"the server's own refusal",
       daemon::WithStartOutput(
           errors::New("exit status 1"),
           message::LookupMessage(CannotStartNewServer(util::NewSysError("bind", "127.0.0.1:7000", EADDRINUSE)))
               .first.String()),
       "already running", "[Code]"},
      // What else it printed is the error it met; its own guess is dropped.
      {"the server's refusal after its error",
       daemon::WithStartOutput(
           errors::New("exit status 1"),
           "open daemon.state.lock: no space left on device\n" +
               message::LookupMessage(CannotStartNewServer(errors::New("no command runner"))).first.String()),
       "ended at start-up: open daemon.state.lock: no space left on device", "hostname and port"},
      {"other start output", daemon::WithStartOutput(errors::New("exit status 1"), "no space left on device"),
       "ended at start-up: no space left on device", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CannotStartNewServer(c.cause);
    auto m = message::IsMessage(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), kCannotStartNewServer);
    const std::string reason = m->GetMetadata().at("failureReason");
    EXPECT_THAT(reason, HasSubstr(c.reason));
    if (!c.not_reason.empty()) { EXPECT_THAT(reason, Not(HasSubstr(c.not_reason))); }
    EXPECT_THAT(reason, Not(HasSubstr("cannot start a new server")));
  }
}

TEST(ServerConfigToArgs, AllTenFlagsInOrderThenTheConfigFile) {
  EXPECT_THAT(ServerConfigToArgs(FullConfig(), "/home/u/.config/quvexd/quvex.yml"),
              ElementsAre("--server-hostname", "127.0.0.1", "--server-port", "50051", "--http-port", "8080",
                          "--http-chunk-bytes", "4096", "--jobs", "6", "--data-dir", "/data/runs", "--log-level",
                          "debug", "--log-file", "/logs/d.log", "--deployment-tools-dir", "/opt/tools", "--adb-path",
                          "/usr/bin/adb", "--config", "/home/u/.config/quvexd/quvex.yml"));
}

TEST(ServerConfigToArgs, ZeroPortAndEmptyTextsAreStillPassed) {
  grpcserver::GrpcServerConfig c = FullConfig();
  c.Port = 0;
  c.ADBPath = "";
  c.DeploymentToolsDir = "";
  auto args = ServerConfigToArgs(c, "");
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[2], "--server-port");
  EXPECT_EQ(args[3], "0");
  EXPECT_EQ(args[16], "--deployment-tools-dir");
  EXPECT_EQ(args[17], "");
  EXPECT_EQ(args[18], "--adb-path");
  EXPECT_EQ(args[19], "");
}

TEST(DaemonReadinessHost, UnspecifiedAddressesBecomeLoopback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0", "127.0.0.1"},    {"::", "::1"},         {"::ffff:0.0.0.0", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},  {"10.1.2.3", "10.1.2.3"}, {"::1", "::1"},
      {"localhost", "localhost"},  {"example.org", "example.org"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DaemonReadinessHost(in), want) << in;
}

TEST(FormatDuration, ShortTextsWithUnits) {
  EXPECT_EQ(FormatDuration(500ms), "500ms");
  EXPECT_EQ(FormatDuration(3s), "3s");
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(0ms), "0s");
}

TEST(ByteSizeText, WholeMebiOrKibibytesElseBytes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {kMaxDaemonReplyBytes, "256 MiB"}, {4 << 20, "4 MiB"},        {64 << 10, "64 KiB"},
      {(1 << 20) + 1024, "1025 KiB"},    {1000, "1000 bytes"},      {0, "0 bytes"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ByteSizeText(in), want) << in;
}

// ------------------------------------------------------------------ ports

TEST(AllocatePort, ChoosesAFreePortAndHoldsNothingAfterwards) {
  const int held = servertest::FreePort();  // keeps its reservation open
  const int fds_before = servertest::OpenDescriptors();
  auto port = AllocatePort("127.0.0.1", {0, held});
  ASSERT_TRUE(port.ok()) << port.error()->Text();
  EXPECT_GT(*port, 0);
  EXPECT_NE(*port, held);
  EXPECT_TRUE(servertest::CanBind(static_cast<int>(*port)));
  EXPECT_TRUE(servertest::CanBind(held));
  EXPECT_EQ(servertest::OpenDescriptors(), fds_before);
}

TEST(AllocatePort, ABusyPortToHoldFailsAndClosesWhatItOpened) {
  servertest::Listener busy;
  ASSERT_TRUE(busy.ok());
  const int free_port = servertest::FreePort();
  const int fds_before = servertest::OpenDescriptors();
  auto port = AllocatePort("127.0.0.1", {free_port, busy.port()});
  ASSERT_FALSE(port.ok());
  EXPECT_THAT(port.error()->Text(), HasSubstr("failed to reserve port " + std::to_string(busy.port()) + ": listen tcp 127.0.0.1:" +
                                              std::to_string(busy.port()) + ": bind: address already in use"));
  EXPECT_EQ(servertest::OpenDescriptors(), fds_before);
  EXPECT_TRUE(servertest::CanBind(free_port));
}

TEST(AllocatePort, AHostThatCannotBeBoundFails) {
  // 192.0.2.1 (TEST-NET-1) is not an address of this machine.
  auto port = AllocatePort("192.0.2.1", {});
  ASSERT_FALSE(port.ok());
  EXPECT_THAT(port.error()->Text(), HasSubstr("failed to allocate server port: listen tcp 192.0.2.1:0: bind: "));
}

// ------------------------------------------------------------------ PID files

class PidFileTest : public ::testing::Test {
 protected:
  std::string PidPath(int64_t port) { return *pidfiles::ConstructPidFilePath("127.0.0.1", port); }
  void WritePid(int64_t pid, int64_t port) { ASSERT_EQ(pidfiles::SavePid(pid, "127.0.0.1", port), nullptr); }

  servertest::UserHome home_;
};

TEST_F(PidFileTest, CheckNamesTheMissingFile) {
  grpcserver::GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = 41001;
  Error err = CheckStartedDaemonPidFile(1234, c);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("started daemon did not create PID file \"" + PidPath(41001) + "\": "));
}

TEST_F(PidFileTest, CheckRefusesAnotherProcess) {
  grpcserver::GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = 41002;
  WritePid(999, 41002);
  Error err = CheckStartedDaemonPidFile(1234, c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "started daemon PID 1234 does not match PID file \"" + PidPath(41002) + "\" containing 999");
  EXPECT_EQ(CheckStartedDaemonPidFile(999, c), nullptr);
}

TEST_F(PidFileTest, DeletionOnlyRemovesTheChildsOwnFile) {
  WritePid(999, 41003);
  EXPECT_EQ(DeleteStartedDaemonPidFile(1234, "127.0.0.1", 41003), nullptr);
  EXPECT_TRUE(fs::exists(PidPath(41003))) << "a file naming another process must stay";
  EXPECT_EQ(DeleteStartedDaemonPidFile(0, "127.0.0.1", 41003), nullptr);
  EXPECT_TRUE(fs::exists(PidPath(41003)));
  EXPECT_EQ(DeleteStartedDaemonPidFile(999, "127.0.0.1", 41003), nullptr);
  EXPECT_FALSE(fs::exists(PidPath(41003)));
  EXPECT_EQ(DeleteStartedDaemonPidFile(999, "127.0.0.1", 41003), nullptr) << "a missing file is no failure";
}

// ------------------------------------------------------------------ background start

// A command runner that starts the stand-in daemon for real and remembers
// what it was given.
struct Started {
  std::string executable;
  std::vector<std::string> args;
  int64_t pid = 0;
};

CommandRunner Recording(Started* s) {
  return [s](const std::string& exe, const std::vector<std::string>& args) {
    s->executable = exe;
    s->args = args;
    auto p = DaemonStart(exe, args);
    if (p.ok()) s->pid = (*p)->PID();
    return p;
  };
}

class BackgroundRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configstore::Global().Reset();
    config_.Host = "127.0.0.1";
    config_.Port = servertest::FreePort();
    config_.ConfigDirectory = home_.ConfigDir();
    config_.LogLevel = "info";
    config_.LogPath = "stdout";
    config_.ParallelJobs = 2;
  }
  void TearDown() override {
    // Whatever a test left running goes now.
    if (started_.pid > 0 && servertest::ProcessExists(started_.pid)) ::kill(static_cast<pid_t>(started_.pid), SIGKILL);
    configstore::Global().Reset();
  }

  BackgroundRunner Runner(std::ostream* out = nullptr) {
    BackgroundRunner r(Recording(&started_), out, TEST_DAEMON);
    r.SetReadinessLimits({5000ms, 5000ms, 5000ms});
    return r;
  }
  std::string PidPath() { return *pidfiles::ConstructPidFilePath(config_.Host, config_.Port); }
  void Mode(const std::string& m) { mode_.emplace("TEST_DAEMON_MODE", m); }

  servertest::UserHome home_;
  grpcserver::GrpcServerConfig config_;
  Started started_;
  std::optional<testsupport::ScopedEnv> mode_;
};

TEST_F(BackgroundRunnerTest, StartsAReadyDaemonThatOutlivesTheStartAndCanBeKilled) {
  configstore::Global().SetConfigFile(home_.Join("conf/quvex.yml"));
  std::ostringstream out;
  ASSERT_EQ(Runner(&out).Run(config_), nullptr);

  EXPECT_EQ(started_.executable, TEST_DAEMON);
  ASSERT_GE(started_.args.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(started_.args.begin(), started_.args.begin() + 3),
              ElementsAre("daemon", "start", "--block"));
  EXPECT_THAT(started_.args, Not(::testing::Contains("--daemon-child")));
  EXPECT_EQ(started_.args[started_.args.size() - 2], "--config");
  EXPECT_EQ(started_.args.back(), home_.Join("conf/quvex.yml"));
  EXPECT_EQ(out.str(), "Daemon process started; to stop call `quvex daemon stop`.\n");

  EXPECT_TRUE(servertest::ProcessExists(started_.pid));
  EXPECT_EQ(*pidfiles::GetPid(PidPath()), started_.pid);

  ASSERT_EQ(Shutter(TEST_DAEMON).Kill(config_.Host, config_.Port), nullptr);
  EXPECT_TRUE(servertest::WaitGone(started_.pid));
  EXPECT_FALSE(fs::exists(PidPath()));
}

TEST_F(BackgroundRunnerTest, ADaemonChildGetsItsFlagAndJSONOutputSilencesTheLine) {
  configstore::Global().SetDefault("json", true);
  std::ostringstream out;
  ASSERT_EQ(Runner(&out).StartDaemonChild(config_), nullptr);
  EXPECT_EQ(started_.args.back(), "--daemon-child");
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(Shutter(TEST_DAEMON).Kill(config_.Host, config_.Port), nullptr);
  EXPECT_TRUE(servertest::WaitGone(started_.pid));
}

TEST_F(BackgroundRunnerTest, AChildWithoutPidFileIsKilledAndTheStartFails) {
  Mode("no-pid-file");
  std::ostringstream out;
  Error err = Runner(&out).StartDaemonChild(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  EXPECT_THAT(err->Text(), HasSubstr("started daemon did not create PID file \"" + PidPath() + "\""));
  EXPECT_EQ(out.str(), "");
  ASSERT_GT(started_.pid, 0);
  EXPECT_FALSE(servertest::ProcessExists(started_.pid)) << "the child must be gone, not orphaned";
}

TEST_F(BackgroundRunnerTest, APidFileOfAnotherProcessFailsTheStartAndIsLeftAlone) {
  Mode("wrong-pid");
  Error err = Runner().Run(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  EXPECT_THAT(err->Text(), HasSubstr("started daemon PID " + std::to_string(started_.pid) + " does not match PID file"));
  EXPECT_FALSE(servertest::ProcessExists(started_.pid));
  EXPECT_EQ(*pidfiles::GetPid(PidPath()), ::getpid());
}

TEST_F(BackgroundRunnerTest, AChildThatEndsAtOnceFailsWithItsExitStatus) {
  Mode("exit");
  Error err = Runner().Run(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  EXPECT_THAT(err->Text(), HasSubstr("exit status 3"));
}

TEST_F(BackgroundRunnerTest, AChildThatNeverListensIsKilledAfterTheConnectLimit) {
  // The authority exists, so the wait is for the connection.
  auto manager = tlsconfig::NewManager(home_.ConfigDir());
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE((*manager)->GenerateServerCredentials("127.0.0.1").ok());
  Mode("silent");
  BackgroundRunner r = Runner();
  r.SetReadinessLimits({5000ms, 300ms, 5000ms});
  Error err = r.Run(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  auto cause = message::IsMessage(err)->Unwrap();
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(errors::Is(cause, message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND")));
  message::Message not_ready;
  errors::Walk(cause, [&](const Error& e) {
    auto m = std::dynamic_pointer_cast<const message::MessageImpl>(e);
    if (m && m->Code() == "engine.grpcconnection.SERVER_DID_NOT_RESPOND") not_ready = m;
    return static_cast<bool>(not_ready);
  });
  ASSERT_NE(not_ready, nullptr);
  EXPECT_EQ(not_ready->GetMetadata().at("serverAddress"), "127.0.0.1:" + std::to_string(config_.Port));
  EXPECT_EQ(not_ready->GetMetadata().at("timeout"), "300ms");
  EXPECT_FALSE(servertest::ProcessExists(started_.pid));
}

// A daemon that is slow to listen is noticed soon after it does: the
// readiness wait tries again every few hundred milliseconds, not after the
// seconds the framework's own back-off grows to (a try at once and one
// after about a second, in the 1.5 s that the stand-in refuses).
TEST_F(BackgroundRunnerTest, ADaemonSlowToListenIsTriedAgainWithinAFractionOfASecond) {
  Mode("late");
  const std::string attempts_file = home_.Join("attempts");
  testsupport::ScopedEnv attempts_env("TEST_DAEMON_ATTEMPTS", attempts_file);
  ASSERT_EQ(Runner().Run(config_), nullptr);
  std::ifstream in(attempts_file);
  int attempts = -1;
  in >> attempts;
  EXPECT_GE(attempts, 4);
  ASSERT_EQ(Shutter(TEST_DAEMON).Kill(config_.Host, config_.Port), nullptr);
}

TEST_F(BackgroundRunnerTest, WithoutAnAuthorityTheReadinessWaitEndsWithRootCAUnavailable) {
  Mode("silent");
  BackgroundRunner r = Runner();
  r.SetReadinessLimits({300ms, 300ms, 300ms});
  Error err = r.Run(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  EXPECT_TRUE(errors::Is(err, message::New("engine.tls.ROOT_CA_UNAVAILABLE")));
  EXPECT_FALSE(servertest::ProcessExists(started_.pid));
}

TEST_F(BackgroundRunnerTest, AFailingCommandRunnerIsReportedAsCause) {
  BackgroundRunner r([](const std::string&, const std::vector<std::string>&) -> Result<std::shared_ptr<StartedProcess>> {
    return errors::New("fork: resource temporarily unavailable");
  }, nullptr, TEST_DAEMON);
  Error err = r.Run(config_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(CodeOf(err), kCannotStartNewServer);
  EXPECT_EQ(message::IsMessage(err)->Unwrap()->Text(), "fork: resource temporarily unavailable");
}

TEST_F(BackgroundRunnerTest, ShutdownAsksTheDaemonToStop) {
  ASSERT_EQ(Runner().Run(config_), nullptr);
  auto creds = NewDaemonReadinessCredentials(home_.ConfigDir(), "127.0.0.1", 1000ms);
  ASSERT_TRUE(creds.ok());
  ConnectOptions opts;
  opts.tls = *creds;
  {
    auto conn = Connect("127.0.0.1", config_.Port, 3000ms, opts);
    ASSERT_TRUE(conn.ok()) << conn.error()->Text();
    EXPECT_EQ(Shutter().Shutdown(quarvproto::QuarvClient(*conn)), nullptr);
  }
  // The connection is gone, so the daemon need not wait for it.
  EXPECT_TRUE(servertest::WaitGone(started_.pid, 3000ms));
}

TEST_F(BackgroundRunnerTest, KillWithoutPidFileFails) {
  EXPECT_NE(Shutter().Kill("127.0.0.1", config_.Port), nullptr);
}

TEST(Connect, NothingListeningIsServerDidNotRespond) {
  const int port = servertest::FreePort();
  auto conn = Connect("127.0.0.1", port, 200ms, {});
  ASSERT_FALSE(conn.ok());
  auto m = message::IsMessage(conn.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  EXPECT_EQ(m->GetMetadata().at("serverAddress"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(m->GetMetadata().at("timeout"), "200ms");
  EXPECT_EQ(m->Unwrap(), nullptr);
}

TEST(Connect, IPv6HostsAreBracketed) {
  auto conn = Connect("::1", 1, 100ms, {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(message::IsMessage(conn.error())->GetMetadata().at("serverAddress"), "[::1]:1");
}

// What the daemon sees of each call: the encoding it arrived with.
class EncodingRecorder final : public healthproto::UnimplementedHealthServer {
 public:
  Error Check(const Context& ctx, const healthproto::HealthCheckRequest&,
              healthproto::HealthCheckResponse* resp) override {
    const char* name = "?";
    grpc_compression_algorithm_name(
        grpc_call_test_only_get_compression_algorithm(rpc::ServerContextOf(ctx)->c_call()), &name);
    seen.push_back(name);
    resp->set_status(healthproto::HealthCheckResponse::SERVING);
    return nullptr;
  }
  std::vector<std::string> seen;
};

// The command line's connection to a daemon on this machine sends its calls
// uncompressed, a request large enough for gzip included; a call may still
// ask for gzip.
TEST(Connect, CallsToALoopbackDaemonGoUncompressed) {
  auto recorder = std::make_shared<EncodingRecorder>();
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto service = healthproto::RegisterHealthServer(b, recorder);
  auto daemon = b.BuildAndStart();
  ASSERT_TRUE(daemon);
  auto conn = Connect("127.0.0.1", port, 5s, ConnectOptions{});
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  healthproto::HealthClient client(*conn);
  healthproto::HealthCheckRequest req;
  req.set_service(std::string(4 * rpc::kSmallestCompressedRequest, 'a'));
  ASSERT_TRUE(client.Check(Context::Background(), req).ok());
  rpc::CallOptions gzip;
  gzip.compression = "gzip";
  ASSERT_TRUE(client.Check(Context::Background(), req, gzip).ok());
  daemon->Shutdown(std::chrono::system_clock::now() + 2s);
  EXPECT_THAT(recorder->seen, ElementsAre("identity", "gzip"));
}

// Where a held call waits until the test lets it go on.
struct CallGate {
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [this] { return released; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};

// A health service whose Check waits at the gate before it answers.
class HeldCheck final : public healthproto::UnimplementedHealthServer {
 public:
  explicit HeldCheck(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
  Error Check(const Context&, const healthproto::HealthCheckRequest&, healthproto::HealthCheckResponse* resp) override {
    gate_->Enter();
    resp->set_status(healthproto::HealthCheckResponse::SERVING);
    return nullptr;
  }

 private:
  std::shared_ptr<CallGate> gate_;
};

// A tether whose Hold takes one pulse, then waits at the gate before it
// acknowledges it.
class HeldHold final : public tetherproto::UnimplementedTetherServer {
 public:
  explicit HeldHold(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
  Error Hold(tetherproto::Tether_HoldServer& stream) override {
    if (auto pulse = stream.Recv(); !pulse.ok()) return pulse.error();
    gate_->Enter();
    return stream.Send(::tether::PulseAck());
  }

 private:
  std::shared_ptr<CallGate> gate_;
};

// A connection to `port` on loopback that passes bytes both ways between
// `client` and it until one side closes or `stop` is set.
void Relay(int client, int port, const std::atomic<bool>& stop) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (!stop) {
      if (::poll(fds, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        closed = n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (closed) break;
    }
  }
  ::close(server);
}

// A call or stream the connection loses under it says so, and whether the
// daemon has ended: on this machine, it has once nothing holds its port,
// also when an ending daemon lets go of its port a little after the
// connection. The status stays with the error. (The daemon here is reached
// through a relay, which closes the connection, and its own listener too for
// a daemon that ended.)
TEST(Connect, ACallTheConnectionLosesSaysWhetherTheDaemonEnded) {
  enum class Listener { kKept, kClosedFirst, kClosedAfter };
  for (const bool streams : {false, true}) {
    for (const Listener how : {Listener::kKept, Listener::kClosedFirst, Listener::kClosedAfter}) {
      const bool listener_closes = how != Listener::kKept;
      SCOPED_TRACE(std::string(streams ? "a stream, " : "a call, ") +
                   (how == Listener::kKept          ? "the connection closed"
                    : how == Listener::kClosedFirst ? "the daemon ended"
                                                    : "the daemon ended, its port let go after the connection"));
      auto gate = std::make_shared<CallGate>();
      grpc::ServerBuilder b;
      int daemon_port = 0;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &daemon_port);
      auto health = healthproto::RegisterHealthServer(b, std::make_shared<HeldCheck>(gate));
      auto tether = tetherproto::RegisterTetherServer(b, std::make_shared<HeldHold>(gate));
      auto daemon = b.BuildAndStart();
      ASSERT_TRUE(daemon);
      const int port = servertest::FreePort();
      const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      {
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 4), 0);
      }
      std::atomic<bool> stop{false};
      int accepted = -1;
      std::thread relay([&] {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) Relay(accepted, daemon_port, stop);
      });
      auto conn = Connect("127.0.0.1", port, 5s, ConnectOptions{});
      ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
      healthproto::HealthClient client(*conn);
      tetherproto::TetherClient tethers(*conn);
      auto call = std::async(std::launch::async, [&]() -> Error {
        if (!streams) return client.Check(Context::Background(), {}).error();
        auto hold = tethers.Hold(Context::Background());
        if (!hold.ok()) return hold.error();
        if (Error err = (*hold)->Send(::tether::PulseRequest())) return err;
        return (*hold)->Recv().error();
      });
      ASSERT_TRUE(gate->WaitEntered());
      stop = true;
      relay.join();
      if (how == Listener::kClosedFirst) ::close(listener);
      ::shutdown(accepted, SHUT_RDWR);
      ::close(accepted);
      std::thread late;
      if (how == Listener::kClosedAfter) {
        late = std::thread([listener] {
          std::this_thread::sleep_for(500ms);
          ::close(listener);
        });
      }
      Error got = call.get();
      if (late.joinable()) late.join();
      gate->Release();
      if (how == Listener::kKept) ::close(listener);
      daemon->Shutdown(std::chrono::system_clock::now() + 2s);
      ASSERT_NE(got, nullptr);
      const std::string address = "daemon at 127.0.0.1:" + std::to_string(port);
      EXPECT_THAT(got->Text(), HasSubstr(address + (listener_closes ? " ended before it answered ("
                                                                    : " closed before it answered (")));
      auto st = rpc::StatusOf(got);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->CodeNumber(), static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE));
    }
  }
}

// A call made before the connection was ever ready keeps the framework's
// account: nothing was lost under it.
TEST(Connect, ACallOnAConnectionNeverMadeKeepsItsOwnError) {
  const int port = servertest::FreePort();
  auto conn = Connect("127.0.0.1", port, 0ms, ConnectOptions{});
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  healthproto::HealthClient client(*conn);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  auto got = client.Check(ctx, {});
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error()->Text(), Not(HasSubstr("before it answered")));
}

}  // namespace
}  // namespace lumetra::server
