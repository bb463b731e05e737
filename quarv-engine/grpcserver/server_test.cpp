// The daemon's start-up, serving and stop in this process, over real TLS on
// loopback, with handlers of the test's own where a test needs them.
#include "quarv-engine/grpcserver/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "api/authproto/auth_service.h"
#include "api/healthproto/health.grpc.pb.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::grpcserver {
namespace {

using testsupport::CanBind;
using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::WaitForSignalWatcher;
// A socket listening on `port` for as long as the object lives.
struct Occupied : testsupport::Listener {
  // The base class has already tried to bind when this body runs. A failed bind marks the test as
  // failed but does not end it, so the message names the port that could not be held.
  explicit Occupied(int port) : Listener(port) { EXPECT_TRUE(ok()) << "port " << port; }
};

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;







// Handlers with a few test behaviours on top of the engine's own.
class TestQuarv final : public QuarvServer {
 public:
  using QuarvServer::QuarvServer;

  // Atomic because the test thread flips it while gRPC threads read it in GetVersion.
  std::atomic<bool> throw_in_version{false};
  // ListRuns, as the service serves it, blocks until released.
  std::mutex mu;
  // Serves two conditions, entered and released, so both setters use notify_all and each waiter
  // checks its own flag.
  std::condition_variable cv;
  // Guarded by mu and never reset: it stays true after the first ListRuns call, which lets a test
  // prove later that no call arrived.
  bool entered = false;
  bool released = false;

  // The exception leaves the handler on purpose, so that the panic recovery stage of the
  // interceptor chain has something to turn into a status. With the flag down, the engine's own
  // answer is returned.
  Error GetVersion(const Context& ctx, const google::protobuf::Empty& req, quarv::ServiceVersion* resp) override {
    if (throw_in_version) throw std::runtime_error("handler exploded");
    return QuarvServer::GetVersion(ctx, req, resp);
  }
  // Fails whatever the request holds. The metadata pair is there so that a client can check that
  // details survive the trip as well as the code.
  Error SetAdbPath(const Context&, const quarv::SetAdbPathRequest&, google::protobuf::Empty*) override {
    return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", "r-7"}});
  }
  // The result of the wait is ignored: without a Release the call still succeeds with an empty
  // listing after 20 seconds. That bound is below the 30 seconds of Stopped, so a forgotten
  // Release delays a drain but does not hang it.
  Error ServeListRuns(const Context&, const google::protobuf::Empty&, quarv::RunListing*) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [this] { return released; });
    return nullptr;
  }
  // Returns after 20 seconds even if no call came in, and does not say which of the two happened.
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [this] { return entered; });
  }
  // The flag stays set, so this may come before the call it releases; a later ListRuns then finds
  // it true and returns without blocking.
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// Fixture for one daemon per test. SetUp points the environment and config_ at a fresh directory,
// a test adjusts config_ and calls Start, and the daemon then runs on runner_ and hands its final
// error over through result_. Stopped collects that error, once per Start. A test can end the
// daemon with the Shutdown call, a signal or cancel_parent_; TearDown uses the last of these for a
// daemon that a failed assertion left running.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "grpcserver-run-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Redirects the home and XDG directories into dir_, so that files placed by these variables
    // stay out of the user's own directories. With dir_ at /tmp/grpcserver-run-Ab12Cd,
    // XDG_STATE_HOME becomes /tmp/grpcserver-run-Ab12Cd/state.
    for (const auto& [name, rel] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", ""}, {"XDG_CONFIG_HOME", "/config"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"}}) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was not set, which differs from set but empty; TearDown
      // needs the difference to choose between setenv and unsetenv.
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), (dir_ + rel).c_str(), 1);
    }
    ::unsetenv("QUVEXD_CONFIG_DIR");
    config_.Host = "127.0.0.1";
    // Chosen before the start because client addresses and the PID file path are both built from
    // this number.
    config_.Port = FreePort();
    config_.ParallelJobs = 2;
    config_.DataDirectory = dir_ + "/data/quvexd";
    config_.LogLevel = "debug";
    // Log() reads this file back, and many tests take their evidence from it.
    config_.LogPath = dir_ + "/daemon.log";
    config_.ADBPath = "adb";
    config_.ConfigDirectory = dir_ + "/config/quvexd";
    config_.ConfigFile = dir_ + "/config/quvexd/quvex.yml";
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    parent_ = ctx;
    cancel_parent_ = cancel;
    // The init-capture gives the lambda its own copy of the context; before C++20 a structured
    // binding cannot be captured by its plain name.
    config_.RunContext = [ctx = ctx] { return ctx; };
  }

  // The order matters. Cancelling first lets a daemon that still runs end, so that the join can
  // return; destroying a joinable thread would terminate the process. The environment and the
  // directory follow once the runner thread is gone, since it may use both until then. After
  // Stopped the thread is already joined and is skipped here.
  void TearDown() override {
    cancel_parent_();
    if (runner_.joinable()) runner_.join();
    for (const auto& [name, old] : saved_env_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error code, remove_all reports a file system failure without throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the daemon on a task of its own.
  void Start(bool with_test_handlers = true, ListenFunc listen = query::ListenTCP) {
    // Shared ownership keeps the promise alive after Start returns, until the runner thread has
    // set the value.
    auto promise = std::make_shared<std::promise<Error>>();
    result_ = promise->get_future();
    runner_ = std::thread([this, promise, with_test_handlers, listen] {
      // config_ is copied here, on the runner thread, so a test must finish changing it before it
      // calls Start.
      GrpcServer server(config_, listen);
      if (with_test_handlers) {
        // Runs on the runner thread during start-up. handlers_ is null until then, so tests touch
        // it only after ReadyClient has had an answer from the daemon. Without the test handlers
        // it stays null for the whole test.
        server.SetQuarvServerFactory([this](const Context& ctx, std::shared_ptr<QuarvServerConfig> cfg,
                                            const std::string& tools, std::function<void()> shutdown) {
          auto s = std::make_shared<TestQuarv>(ctx, std::move(cfg), tools, std::move(shutdown));
          handlers_ = s;
          return Result<std::shared_ptr<QuarvServer>>(std::shared_ptr<QuarvServer>(s));
        });
      }
      // The future becomes ready a moment before the thread ends, which is why Stopped still has
      // to join.
      promise->set_value(server.RunBlocking());
    });
  }

  // The daemon's answer, once it has stopped.
  Error Stopped(std::chrono::seconds limit = 30s) {
    // On a timeout the test is marked as failed and the daemon's context is cancelled, so that the
    // get below has a chance to return; that get has no limit of its own.
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the daemon did not stop";
      cancel_parent_();
    }
    // get() uses up the future. Neither Stopped nor StillRunning may be called again after this
    // without a new Start.
    Error err = result_.get();
    runner_.join();
    return err;
  }
  // Doubles as a pause: while the daemon runs it takes the whole of `wait`, and once the daemon
  // has stopped it returns at once.
  bool StillRunning(std::chrono::milliseconds wait) { return result_.wait_for(wait) == std::future_status::timeout; }

  // A channel that presents a client certificate of our authority.
  std::shared_ptr<grpc::Channel> Channel(int port = 0, bool with_client_cert = true) {
    // The daemon sets up the authority during its start-up, on another thread, so a client built
    // right after Start has to wait for it before it can load the root and issue itself a
    // certificate.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    EXPECT_EQ(tlsconfig::WaitForAuthority(ctx, config_.ConfigDirectory, 20ms), nullptr);
    cancel();
    auto manager = tlsconfig::NewManager(config_.ConfigDirectory);
    auto root = (*manager)->RootCertificatePEM();
    auto cert = (*manager)->GenerateClientCertificate("server test client");
    EXPECT_TRUE(root.ok() && cert.ok());
    tlsconfig::Certificate presented = *cert;
    // Just the presented key and chain are emptied. Root and server name still come from the
    // complete credentials below, so such a client accepts the server and differs from a proper
    // one in nothing but its missing certificate.
    if (!with_client_cert) presented = tlsconfig::Certificate{};
    auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *root, *cert);
    EXPECT_TRUE(creds.ok());
    grpc::ChannelArguments args;
    tlsconfig::ApplyServerName(*creds, &args);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = creds->RootCAsPEM;
    ssl.pem_private_key = presented.PrivateKeyPEM;
    ssl.pem_cert_chain = presented.CertificatePEM;
    // Port 0 stands for the configured port. Tests that configure port 0 must pass the real one,
    // which they read from the log.
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port ? port : config_.Port),
                                     grpc::SslCredentials(ssl), args);
  }
  quarvproto::QuarvClient Client(std::shared_ptr<grpc::Channel> ch) {
    // The interceptor turns a received status back into a catalogue message, which the IsMessage
    // checks rely on. A test that wants the bare status builds its client on a ClientConn without
    // it.
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        std::move(ch), std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  }
  // Waits until the daemon answers GetVersion.
  quarvproto::QuarvClient ReadyClient(int port = 0) {
    auto channel = Channel(port);
    auto client = Client(channel);
    // The callback reports a daemon that has already stopped, and its 50 ms wait paces the
    // polling. An empty string means that the daemon answered; other text fails the test and is
    // shown in its output.
    const std::string answered =
        testing::WaitUntilAnswering(*channel, client, 60s, [this] { return !StillRunning(50ms); });
    EXPECT_EQ(answered, "");
    return client;
  }
  // Uses the configured port, not the one bound: with port 0 the path is the one for 0, whatever
  // port the system picked.
  std::string PidPath(int64_t port) {
    auto p = pidfiles::ConstructPidFilePath(config_.Host, port);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  // Reads the file anew at each call. Lines written during the stop are sure to be there only once
  // Stopped has returned.
  std::string Log() { return ReadFile(config_.LogPath); }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  GrpcServerConfig config_;
  Context parent_ = Context::Background();
  Context::CancelFunc cancel_parent_;
  std::thread runner_;
  std::future<Error> result_;
  std::shared_ptr<TestQuarv> handlers_;
};

// The PID file is written once the port listens, so a client can be served a
// moment before the file names this process.
std::string PidFileOnceWritten(const std::string& path) {
  const std::string want = std::to_string(::getpid());
  // Polls for up to 200 x 50 ms = 10 seconds. Old content such as another process id counts as not
  // yet written. After the limit the caller gets what the file really holds, so a failed
  // comparison shows it.
  for (int i = 0; i < 200 && ReadFile(path) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ReadFile(path);
}

TEST_F(ServerTest, ServesEveryServiceThroughTheChainAndStopsOnShutdown) {
  Start();
  auto client = ReadyClient();
  auto ch = Channel();

  // The PID file names this process while serving.
  EXPECT_EQ(PidFileOnceWritten(PidPath(config_.Port)), std::to_string(::getpid()));

  // A handler that throws fails that call only.
  handlers_->throw_in_version = true;
  quarvproto::QuarvClient raw(std::make_shared<rpc::ClientConn>(ch));  // sees the status as sent
  auto r = raw.GetVersion(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  auto st = rpc::StatusOf(r.error());
  ASSERT_TRUE(st) << errors::TextOf(r.error());
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  // The recovery stage puts "panic recovered: " before the exception's what() text.
  EXPECT_EQ(st->Message(), "panic recovered: handler exploded");
  handlers_->throw_in_version = false;
  // The same daemon answers normally right after the exception, so neither the process nor the
  // service was lost.
  auto v = client.GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ(v->version(), EngineVersion());

  // A catalogue message reaches the client intact.
  auto adb = client.SetAdbPath(Context::Background(), {});
  auto m = message::IsMessage(adb.error());
  ASSERT_TRUE(m) << errors::TextOf(adb.error());
  EXPECT_EQ(m->Code(), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(m->GetMetadata().at("runID"), "r-7");

  // The engine's own handlers are behind the test ones.
  quarv::LookupMessageRequest lookup;
  // A code that the catalogue does not have. The lookup call still succeeds, and the unknown code
  // is reported as a message inside the response.
  lookup.mutable_msg()->set_code("engine.nothing.HERE");
  auto looked = client.LookupMessage(Context::Background(), lookup);
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->catalogmsg().code(), "engine.message.LOOKUP_FAILED");

  // auth.Auth: the Arrow token of this start.
  authproto::AuthClient auth(std::make_shared<rpc::ClientConn>(ch));
  auto token = auth.GetArrowToken(Context::Background(), {});
  ASSERT_TRUE(token.ok()) << errors::TextOf(token.error());
  // 32 bytes are 256 bits, and at 6 bits a character that makes 42.67, so 43 characters without
  // padding.
  EXPECT_TRUE(std::regex_match(token->value(), std::regex("^[A-Za-z0-9_-]{43}$"))) << token->value();
  // The test handlers have no target sessions: a login says so in its
  // response, and the call itself succeeds.
  auto login = auth.TargetLogin(Context::Background());
  ASSERT_TRUE(login.ok());
  auto first = (*login)->Recv();
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  ASSERT_TRUE(first->has_response());
  // A failed login travels as data in the response, so the return code has to be checked besides
  // the status of the call.
  EXPECT_EQ(first->response().return_code(), quarv::ERROR);
  EXPECT_THAT(errors::TextOf(message::ReconstructFromChain(first->response().error())),
              HasSubstr("AuthServer is missing required dependencies"));
  (void)(*login)->CloseSend();
  // With the sending side closed, the next Recv carries no message but an error that marks the
  // regular end of the stream.
  auto end = (*login)->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(rpc::IsEndOfStream(end.error())) << errors::TextOf(end.error());

  // grpc.health.v1.Health.
  auto health = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext hc;
  grpc::health::v1::HealthCheckRequest hreq;
  // The health answer does not depend on the service name: an unknown one is reported as SERVING
  // too.
  hreq.set_service("no-such-service");
  grpc::health::v1::HealthCheckResponse hresp;
  ASSERT_TRUE(health->Check(&hc, hreq, &hresp).ok());
  EXPECT_EQ(hresp.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto down = client.Shutdown(Context::Background(), {});
  EXPECT_TRUE(down.ok()) << errors::TextOf(down.error());
  EXPECT_EQ(Stopped(), nullptr);
  EXPECT_FALSE(fs::exists(PidPath(config_.Port)));

  // Read after the stop, so that the shutdown line is included.
  const std::string log = Log();
  EXPECT_THAT(
      log, HasSubstr("msg=\"Launching " + terminology::GetProductFullName() + " daemon\" version=" + EngineVersion()));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server configuration: {Host:127.0.0.1 Port:" + std::to_string(config_.Port)));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server is listening with configuration\" address=\"127.0.0.1:" +
                             std::to_string(config_.Port) + "\""));
  EXPECT_THAT(log, HasSubstr("level=error msg=\"panic stack trace\" panic=\"handler exploded\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Finished gRPC engine API call with error: panic recovered: handler exploded\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Starting gRPC engine API call\""));
  EXPECT_THAT(log, HasSubstr("grpc.service=grpc.health.v1.Health"));
  EXPECT_THAT(log, HasSubstr("msg=\"Starting gRPC engine API stream\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Attempting graceful shutdown\""));
  // Each call's end line carries the id its start line gave it.
  std::regex start_re("msg=\"Starting gRPC engine API call\".* rpcID=([0-9a-f-]{36})");
  // The match results point into `log`, which therefore has to stay alive and unchanged while sm
  // is used.
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(log, sm, start_re));
  // The id is 36 characters of hex digits and hyphens, so it can go into the next pattern without
  // escaping. As a dot does not match a line break, each pattern has to match within one log line.
  const std::string first_id = sm[1];
  EXPECT_THAT(log, HasSubstr("grpc.service=quarv.Quarv"));
  std::regex end_re("msg=\"Finished gRPC engine API call\".* rpcID=" + first_id);
  EXPECT_TRUE(std::regex_search(log, end_re)) << log;
}

TEST_F(ServerTest, ProductTelemetryIsAttachedAndClosedWithTheDaemon) {
  Start();
  auto client = ReadyClient();
  // The service is there: this client sends no client context, which the
  // service itself refuses (a record without it would answer
  // IDENTITY_ACCESS_FAILED).
  quarv::ProductTelemetryEvent ev;
  ev.set_name("feedback.insight");
  auto sent = client.SendFeedbackEvent(Context::Background(), ev);
  auto m = message::IsMessage(sent.error());
  ASSERT_TRUE(m) << errors::TextOf(sent.error());
  EXPECT_EQ(m->Code(), "engine.product_telemetry.EVENT_INVALID");
  ASSERT_TRUE(client.Shutdown(Context::Background(), {}).ok());
  EXPECT_EQ(Stopped(), nullptr);
  // Checked after the stop because the second message concerns the flush at shutdown.
  EXPECT_THAT(Log(), Not(HasSubstr("Could not initialize product event delivery")));
  EXPECT_THAT(Log(), Not(HasSubstr("Product event shutdown flush incomplete")));
}

TEST_F(ServerTest, SigtermLetsTheCallInProgressFinish) {
  Start();
  auto client = ReadyClient();
  // The daemon shares this process with the test. Before its watcher handles SIGTERM, the signal's
  // default action would end the whole test run.
  ASSERT_TRUE(WaitForSignalWatcher(::getpid()));
  std::promise<Error> call_result;
  // ListRuns blocks until Release, so it needs a thread of its own; this thread goes on to send
  // the signals.
  std::thread call([&] {
    auto r = client.ListRuns(Context::Background(), {});
    call_result.set_value(r.error());
  });
  // Without this the signal could arrive before the call does, and there would be nothing to
  // drain.
  handlers_->WaitEntered();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(StillRunning(300ms));
  // A second signal during the drain is absorbed.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(StillRunning(300ms));
  // The PID file stays until the drain is over, so it still exists while the call is held.
  EXPECT_TRUE(fs::exists(PidPath(config_.Port)));
  // No new connection is accepted while draining.
  {
    auto fresh = Client(Channel());
    // The deadline keeps the test from waiting long on a connection that is not accepted.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    EXPECT_FALSE(fresh.GetVersion(ctx, {}).ok());
    cancel();
  }

  // Release has to come before the join, or the join would sit out the handler's 20 second limit.
  handlers_->Release();
  call.join();
  // A null error: the call that was under way when the signal came completed normally.
  EXPECT_EQ(call_result.get_future().get(), nullptr);
  EXPECT_EQ(Stopped(), nullptr);
  EXPECT_FALSE(fs::exists(PidPath(config_.Port)));
  EXPECT_THAT(Log(),
              HasSubstr("msg=\"gRPC server received shutdown signal\" component=engine pid=" +
                        std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()) + " signal=terminated"));
}

TEST_F(ServerTest, BusyHTTPPortFailsBeforeTheGRPCPortOpens) {
  const int http_port = FreePort();
  Occupied busy(http_port);
  config_.HttpPort = http_port;
  Start();
  Error err = Stopped();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("http server failed to listen: "));
  EXPECT_THAT(err->Text(), HasSubstr("address already in use"));
  EXPECT_THAT(Log(), Not(HasSubstr("gRPC server is listening")));
  // The HTTP endpoint is opened before the gRPC listener, so this failure leaves the gRPC port
  // untouched and no PID file behind.
  EXPECT_TRUE(CanBind(static_cast<int>(config_.Port)));
  EXPECT_FALSE(fs::exists(PidPath(config_.Port)));
}

TEST_F(ServerTest, BusyGRPCPortIsAStartupFailureAndClosesTheHTTPEndpoint) {
  Occupied busy(static_cast<int>(config_.Port));
  config_.HttpPort = FreePort();
  Start();
  Error err = Stopped();
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.lifecycle.STARTUP_FAILED");
  // The catalogue message wraps the cause; the socket error is found one level down, in the
  // unwrapped error.
  ASSERT_TRUE(m->Unwrap());
  EXPECT_THAT(m->Unwrap()->Text(), HasSubstr("gRPC server failed to listen: "));
  EXPECT_THAT(m->Unwrap()->Text(), HasSubstr("address already in use"));
  // The HTTP endpoint was already listening when the gRPC bind failed. That its port can be bound
  // again shows that the start-up was undone.
  EXPECT_TRUE(CanBind(static_cast<int>(config_.HttpPort)));
  EXPECT_FALSE(fs::exists(PidPath(config_.Port)));
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"gRPC server stopped with an error\""));
}

TEST_F(ServerTest, SecondDaemonOnTheSamePortFailsAndLeavesTheFirstServing) {
  Start();
  auto client = ReadyClient();
  // The first daemon serves a moment before its PID file names it.
  const std::string path = PidPath(config_.Port);
  ASSERT_EQ(PidFileOnceWritten(path), std::to_string(::getpid()));
  GrpcServerConfig second = config_;
  // A log of its own keeps the second daemon's configured output apart from the first one's, and
  // without a RunContext it is not tied to parent_.
  second.LogPath = dir_ + "/second.log";
  second.RunContext = nullptr;
  // Runs on the test thread, which works because the occupied port makes RunBlocking return.
  Error err = GrpcServer(second, query::ListenTCP).RunBlocking();
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.lifecycle.STARTUP_FAILED");
  EXPECT_THAT(errors::TextOf(err), HasSubstr("address already in use"));
  // The failed start neither replaced nor removed the first daemon's PID file.
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()));
  EXPECT_TRUE(client.GetVersion(Context::Background(), {}).ok());
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
}

// A daemon started on the same address while this one stops has replaced
// the PID file with its own id: stopping leaves that file as it is, so the
// new daemon stays reachable for `daemon stop`.
TEST_F(ServerTest, StoppingLeavesAPidFileThatNamesAnotherDaemon) {
  Start();
  auto client = ReadyClient();
  const std::string path = PidPath(config_.Port);
  ASSERT_EQ(PidFileOnceWritten(path), std::to_string(::getpid()));
  // The parent process is a handy id that belongs to a running process and differs from this one.
  const std::string other = std::to_string(::getppid());
  ASSERT_EQ(pidfiles::SavePid(::getppid(), config_.Host, config_.Port), nullptr);
  auto down = client.Shutdown(Context::Background(), {});
  EXPECT_TRUE(down.ok()) << errors::TextOf(down.error());
  EXPECT_EQ(Stopped(), nullptr);
  ASSERT_TRUE(fs::exists(path)) << "the other daemon's PID file was removed";
  EXPECT_EQ(ReadFile(path), other);
  // The daemon left the file in place, so the test removes it.
  fs::remove(path);
}

TEST_F(ServerTest, PortZeroLogsTheChosenPortAndNamesThePidFileWithZero) {
  config_.Port = 0;
  Start();
  std::smatch sm;
  std::string log;
  const std::regex addr_re("gRPC server is listening with configuration\" address=\"127\\.0\\.0\\.1:([0-9]+)\"");
  // Waits up to 400 x 50 ms = 20 seconds for the line. The search after the loop is needed because
  // the last text read has not been searched when the count runs out.
  for (int i = 0; i < 400 && !std::regex_search(log, sm, addr_re); ++i) {
    std::this_thread::sleep_for(50ms);
    log = Log();
  }
  ASSERT_TRUE(std::regex_search(log, sm, addr_re)) << log;
  const int port = std::stoi(sm[1]);
  EXPECT_GT(port, 0);
  auto client = ReadyClient(port);
  EXPECT_TRUE(client.GetVersion(Context::Background(), {}).ok());
  EXPECT_EQ(PidFileOnceWritten(PidPath(0)), std::to_string(::getpid()));
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
  EXPECT_FALSE(fs::exists(PidPath(0)));
}

// The port is bound once, by the server itself: a port that was free when
// someone looked and is taken right after (here by a listen whose socket
// stays open elsewhere) cannot make the start fail.
TEST_F(ServerTest, PortZeroIsChosenByTheBindItself) {
  config_.Port = 0;
  // Captured by reference in the listen function, which runs on the daemon's thread; hence the
  // mutex, and hence the closing loop waits until Stopped has returned.
  std::vector<int> held;
  std::mutex held_mu;
  Start(true, [&](const std::string& network, const std::string& address) -> Result<int> {
    auto fd = query::ListenTCP(network, address);
    if (!fd.ok()) return fd;
    std::lock_guard<std::mutex> lock(held_mu);
    held.push_back(*fd);
    // The server gets a duplicate to use and close, while the original descriptor keeps the port
    // taken. A second bind of the chosen port would therefore fail with the address in use.
    return ::dup(*fd);
  });
  std::smatch sm;
  std::string log;
  const std::regex addr_re("gRPC server is listening with configuration\" address=\"127\\.0\\.0\\.1:([0-9]+)\"");
  // StillRunning supplies the 50 ms pause and also ends the loop early when the start has failed.
  for (int i = 0; i < 400 && !std::regex_search(log, sm, addr_re) && StillRunning(50ms); ++i) log = Log();
  ASSERT_TRUE(std::regex_search(log, sm, addr_re)) << log;
  auto client = ReadyClient(std::stoi(sm[1]));
  EXPECT_TRUE(client.GetVersion(Context::Background(), {}).ok());
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
  for (int fd : held) ::close(fd);
}

TEST_F(ServerTest, StalePidFileIsReportedAndReplaced) {
  fs::create_directories(fs::path(PidPath(config_.Port)).parent_path());
  // The temporary stream is closed at the end of this statement, so the complete file is on disk
  // before the daemon starts.
  std::ofstream(PidPath(config_.Port)) << "999999";
  Start();
  ReadyClient();
  EXPECT_EQ(PidFileOnceWritten(PidPath(config_.Port)), std::to_string(::getpid()));
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"server not shut down correctly; PID file already exists\" "
                               "pid=999999"));
  // The end of the context the configuration gives stops the daemon.
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
}

TEST_F(ServerTest, HTTPEndpointRequiresTheArrowToken) {
  config_.HttpPort = FreePort();
  // The expected session error has to come from the engine's own handlers, so the factory is left
  // alone and handlers_ stays null.
  Start(/*with_test_handlers=*/false);
  // Called for its wait; the returned client is not used.
  ReadyClient();
  authproto::AuthClient auth(std::make_shared<rpc::ClientConn>(Channel()));
  auto token = auth.GetArrowToken(Context::Background(), {});
  ASSERT_TRUE(token.ok());

  httplib::Client http("127.0.0.1", static_cast<int>(config_.HttpPort));
  auto unauthorised = http.Get("/query?session_id=s-1&sql=SELECT%201");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  auto authorised = http.Get("/query?session_id=s-1&sql=SELECT%201", {{"Authorization", "Bearer " + token->value()}});
  ASSERT_TRUE(authorised);
  // The right token gets the request past the check. The 500 comes from the unknown session s-1,
  // as the body shows, and not from a refusal.
  EXPECT_EQ(authorised->status, 500);
  EXPECT_THAT(authorised->body, HasSubstr("session with id 's-1' does not exist"));
  // Neither the token nor the SQL text reaches the log.
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
  EXPECT_THAT(Log(), Not(HasSubstr(token->value())));
  // The query string encodes the space as %20, so this looks for the decoded statement.
  EXPECT_THAT(Log(), Not(HasSubstr("SELECT 1")));
}

TEST_F(ServerTest, ClientWithoutOurCertificateIsRefused) {
  Start();
  ReadyClient();
  auto stranger = Client(Channel(0, /*with_client_cert=*/false));
  // ListRuns, whose answer is served encoded, is refused as any other call.
  handlers_->Release();
  // With the handler already released, a ListRuns call that did get through would return at once
  // and fail the test on its null error, rather than run into the deadline.
  for (const std::string method : {"GetVersion", "ListRuns"}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
    Error err = method == "GetVersion" ? stranger.GetVersion(ctx, {}).error() : stranger.ListRuns(ctx, {}).error();
    cancel();
    ASSERT_NE(err, nullptr) << method;
    auto st = rpc::StatusOf(err);
    ASSERT_TRUE(st) << method << ": " << errors::TextOf(err);
    // Both codes are accepted because a connection that never comes up can end the call either as
    // unavailable or by its 3 second deadline.
    EXPECT_THAT(st->Code(), ::testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DEADLINE_EXCEEDED))
        << method;
  }
  {
    // The lock is needed because a handler thread would set `entered` under the same mutex.
    std::lock_guard lk(handlers_->mu);
    EXPECT_FALSE(handlers_->entered) << "a refused client's ListRuns reached the handler";
  }
  cancel_parent_();
  EXPECT_EQ(Stopped(), nullptr);
}

}  // namespace
}  // namespace lumetra::grpcserver
