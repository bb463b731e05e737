#include "quarv-engine/grpcserver/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "api/authproto/auth_service.h"
#include "quarv-engine/clientcontext/clientcontext.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/grpcserver/acceptor.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"
#include "quarv-engine/grpcserver/authserver.h"
#include "quarv-engine/grpcserver/healthserver.h"
#include "quarv-engine/grpcserver/signalwatch.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/grpcmsg/statusbound.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/producttelemetry/producttelemetry.h"
#include "quarv-engine/query/worker.h"
#include "quarv-engine/recipeparser/unstoppable.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/scriptutils/enginememory.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/uuid.h"

namespace lumetra::grpcserver {

namespace {

constexpr size_t kArrowTokenBytes = 32;
// A connection that has not finished its TLS handshake and sent the
// protocol's settings within this time is closed: one that sends nothing
// holds a descriptor and the framework's buffers until then.
constexpr int kHandshakeTimeoutMillis = 5000;

logging::Logger& Log() { return *logging::ProcessLogger(); }

Error StartupFailed(Error cause) { return message::Wrap("engine.lifecycle.STARTUP_FAILED", std::move(cause)); }

// The state folder's record of script files that ended a daemon.
constexpr const char* kUnstoppableRecordName = "unstoppable-scripts.json";

// How long a shutdown waits for script code to end with its run's
// cancellation before it stops every interpreter.
constexpr std::chrono::seconds kScriptStopGrace{5};

// Clean-ups registered during start-up, run last registered first.

class CleanupStack {
 public:
  ~CleanupStack() { RunAll(); }
  void Push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void RunAll() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      if (fn) fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// The port `fd` is bound to; 0 when it cannot be told.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return 0;
}

void EnsureReflectionPlugin() {
  static std::once_flag once;
  std::call_once(once, [] { ::grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
}

}  // namespace

// ------------------------------------------------------------------ helpers

Result<std::string> GenerateArrowToken() {
  std::string raw(kArrowTokenBytes, '\0');
  if (Error err = util::FillRandom(raw.data(), raw.size())) return err;
  return util::Base64URLEncode(raw);
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

rpc::ServerOptions NewServerOptions(const logging::FieldLogger& entry) {
  rpc::ServerOptions opts;
  // Outermost: whatever a call ends with reaches its client as a status that
  // fits the transport's header limit.
  opts.unary = {
      message::BoundedStatusUnaryInterceptor(),
      clientcontext::UnaryServerInterceptor,
      grpclogging::UnaryRPCStartInterceptor(entry),
      grpclogging::UnaryServerLoggingInterceptor(entry, grpclogging::GRPCLogErrorProducer),
      rpc::RecoveryUnaryServerInterceptor(grpclogging::LogPanicCallStackFunc),
      message::ErrorHandlingServerInterceptor,
  };
  opts.stream = {
      message::BoundedStatusStreamInterceptor(),
      clientcontext::StreamServerInterceptor,
      grpclogging::StreamRPCStartInterceptor(entry),
      grpclogging::StreamServerLoggingInterceptor(entry, grpclogging::GRPCLogErrorProducer),
      rpc::RecoveryStreamServerInterceptor(grpclogging::LogPanicCallStackFunc),
      message::ErrorHandlingServerStreamInterceptor,
  };
  return opts;
}

// ------------------------------------------------------------------ GrpcServer

GrpcServer::GrpcServer(GrpcServerConfig config, ListenFunc listen)
    : config_(std::move(config)), listen_(listen ? std::move(listen) : ListenFunc(query::ListenTCP)) {}

Error GrpcServer::RunBlocking() {
  if (Error err = logging::SetLogLevel(config_.LogLevel)) {
    std::cerr << "Warning. Non-fatal error: Could not set log level: " << err->Text() << "\nContinuing...\n";
  }
  std::shared_ptr<logging::LogFile> log_file;
  if (config_.LogPath != "stdout") {
    auto file = logging::SetLogOutputFile(config_.LogPath);
    if (!file.ok()) {
      std::cerr << "Warning. Non-fatal error: Could not set log file. Error: " << file.error()->Text()
                << "\nContinuing...\n";
    } else {
      log_file = *file;
    }
  } else {
    // A daemon in the foreground logs to standard output.
    logging::SetLogOutputStdout();
  }

  Error err = RunServer();
  if (err) Log().WithError(err).Error("gRPC server stopped with an error");

  if (log_file) {
    // The file is closed now; the process log goes back to its default.
    logging::SetLogOutputStderr();
    log_file.reset();
  }
  return err;
}

Error GrpcServer::RunServer() {
  const GrpcServerConfig& c = config_;
  Log().WithField("version", EngineVersion()).Infof("Launching {} daemon", terminology::GetProductFullName());
  Log().Infof("gRPC server configuration: {}", FormatConfig(c));
  RemoveLeftoversOfEndedDaemons();

  // Everything the clean-ups touch is declared before them, so that it is
  // still there when they run on an early return.
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<query::HTTPQueryServer> http;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> external;
  std::unique_ptr<ConnectionAcceptor> acceptor;
  bool stopped = false;
  SignalWatcher signals;
  std::thread serving;
  CleanupStack cleanups;

  // The run context: cancelling it is how every part of the daemon asks for
  // a stop.
  Context parent = c.RunContext ? c.RunContext() : Context::Background();
  auto [run_ctx, cancel_run] = Context::WithCancel(parent);
  cleanups.Push(cancel_run);
  // Every way the daemon is asked to stop (its Shutdown call, a signal, a
  // failure to serve) goes through this: the recipe runs are cancelled with
  // the stop as their reason before the run context ends under them.
  // (The server keeps this function: it holds the server weakly.)
  auto quarv_made = std::make_shared<std::weak_ptr<QuarvServer>>();
  Context::CancelFunc stop_daemon = [quarv_made, cancel = cancel_run] {
    if (auto q = quarv_made->lock()) q->CancelRunsForStop();
    cancel();
  };

  std::string config_dir = c.ConfigDirectory;
  if (config_dir.empty()) {
    auto dir = userdirs::ConfigDir();
    if (!dir.ok()) return StartupFailed(dir.error());
    config_dir = *dir;
  }

  auto manager = tlsconfig::NewManager(config_dir);
  if (!manager.ok()) return manager.error();
  auto tls = (*manager)->GenerateServerCredentials(c.Host);
  if (!tls.ok()) return tls.error();

  EnsureReflectionPlugin();
  ::grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMillis);
  const rpc::ServerOptions opts = NewServerOptions(logging::ProcessLogger()->WithFields({}));

  auto quarv_config = std::make_shared<QuarvServerConfig>(QuarvServerConfig::FromStartConfig(c, config_dir));
  auto factory = quarv_factory_ ? quarv_factory_ : QuarvServerFactory(NewQuarvServer);
  auto quarv = factory(run_ctx, quarv_config, c.DeploymentToolsDir, stop_daemon);
  if (!quarv.ok()) return quarv.error();
  // Set before anything serves, so before anything can ask for a stop.
  *quarv_made = *quarv;

  // Product events of front ends; the daemon runs without them when the
  // telemetry directory cannot be found.
  if (auto dir = producttelemetry::MarkerDirectory(); !dir.ok()) {
    Log().WithError(dir.error()).Warn("Could not initialize product event delivery");
  } else {
    auto telemetry = producttelemetry::Service::NewService(
        *dir, [quarv_config] { return quarv_config->GetTelemetryPreference().first; },
        producttelemetry::NewEnvelopeSender({c.TelemetryEndpoint, c.TelemetryInstrumentationKey}),
        c.TelemetryInstrumentationKey);
    (*quarv)->SetProductTelemetry(telemetry);
    cleanups.Push([telemetry] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
      if (Error err = telemetry->Close(ctx)) Log().WithError(err).Debug("Product event shutdown flush incomplete");
      cancel();
    });
  }

  auto token = GenerateArrowToken();
  if (!token.ok()) return token.error();

  services.push_back(quarvproto::RegisterQuarvServer(builder, *quarv, opts));
  // Logins and the Quarv handlers share one set of target sessions and locks.
  services.push_back(authproto::RegisterAuthServer(
      builder,
      std::make_shared<AuthServer>(run_ctx, *token, (*quarv)->target_sessions(), (*quarv)->target_access(),
                                   DefaultCreateSSHConnection),
      opts));
  services.push_back(RegisterHealthServer(builder, std::make_shared<HealthServer>(), opts));

  if (c.HttpPort > 0) {
    query::HTTPQueryServerOptions hopts;
    hopts.Addr = JoinHostPort(c.Host, c.HttpPort);
    hopts.ChunkBytes = c.HttpChunkBytes;
    hopts.Executor = *quarv;
    hopts.BearerToken = *token;
    hopts.Listen = listen_;
    http = std::make_unique<query::HTTPQueryServer>(std::move(hopts));
    if (Error err = http->Start(run_ctx, stop_daemon)) return err;
    cleanups.Push([&http] { http.reset(); });
  }

  // Listen. The daemon accepts the connections itself and hands those it
  // takes to the framework, which does the TLS handshake: the framework's
  // own listener stops for good once an accept fails for want of a
  // descriptor, and it cannot tell who is connecting before it reads. The
  // socket is bound without port sharing, so two daemons never share a
  // port.
  const std::string requested = JoinHostPort(c.Host, c.Port);
  auto listen_fd = listen_("tcp", requested);
  if (!listen_fd.ok()) return StartupFailed(errors::Wrap("gRPC server failed to listen", listen_fd.error()));
  const int selected_port = LocalPort(*listen_fd);
  external = builder.experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      tlsconfig::GrpcServerCredentials(*tls));
  acceptor = std::make_unique<ConnectionAcceptor>(
      *listen_fd, ConnectionAcceptor::Options{ServedLocalUsers(), ConnectionsPerUserLimit()},
      [&external, fd = *listen_fd](int conn) {
        ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
        p.listener_fd = fd;
        p.fd = conn;
        external->HandleNewConnection(&p);
      });
  cleanups.Push([&acceptor] { acceptor->Stop(); });
  server = builder.BuildAndStart();
  if (!server) return StartupFailed(errors::New("gRPC server failed to start"));
  auto stop_server = [&server, &stopped, &acceptor] {
    if (stopped) return;
    stopped = true;
    acceptor->Stop();
    server->Shutdown();  // stop accepting, wait for every running call
    server->Wait();
  };
  cleanups.Push(stop_server);
  if (Error err = acceptor->Start([cancel = stop_daemon](const Error& err) {
        Log().WithError(err).Error("Failed to serve");
        cancel();
      })) {
    return StartupFailed(errors::Wrap("gRPC server failed to listen", err));
  }

  Log().WithField("address", JoinHostPort(c.Host, selected_port)).Info("gRPC server is listening with configuration");

  if (Error err = MakePidFile()) return err;
  cleanups.Push([this] { DeletePidFile(); });
  // Script code that no limit and no stop can end (a builtin working for
  // long in the engine's own code) holds its thread, and with it the call it
  // serves and the daemon's stop, for good: the daemon says so and ends,
  // and the next one cleans up after it.
  // The file is recorded, so that the daemons after this one do not
  // evaluate it again while it is unchanged.
  if (auto state = userdirs::StateDir(); state.ok()) {
    recipeparser::SetUnstoppableRecordFile(util::JoinPath({*state, kUnstoppableRecordName}));
  }
  scriptutils::SetUnstoppableHandler([this](const scriptutils::UnstoppableStep& step) {
    Log()
        .WithFields({{"component", "engine"}, {"script", step.script}, {"reason", step.reason}})
        .Error("Script code cannot be stopped; the daemon ends");
    // Only a call that ran on in the engine says the file is at fault; a
    // step the stop did not end may wait in a host function.
    if (step.found == scriptutils::UnstoppableStep::Found::kInOneCall) {
      if (Error err = recipeparser::RecordUnstoppableScript(step.script,
                                                            "its script code could not be stopped: " + step.reason)) {
        Log().WithError(err).WithField("script", step.script).Warn("The file could not be recorded");
      }
    }
    logging::FlushLogOutput();
    DeletePidFile();
    ::_exit(scriptutils::kUnstoppableExitStatus);
  });
  cleanups.Push([] { scriptutils::SetUnstoppableHandler(nullptr); });
  // Where the engine is refused memory it cannot do without, it ends the
  // process: the file it ended in is recorded as the refusal is made, and
  // forgotten once the engine has lived through it.
  scriptutils::SetRefusalWitness([](const std::string& script, bool refused) {
    Error err = refused ? recipeparser::RecordEngineRefusalIn(script) : recipeparser::ForgetEngineRefusalIn(script);
    if (err) Log().WithError(err).WithField("script", script).Warn("The engine's refusal could not be recorded");
  });
  cleanups.Push([] { scriptutils::SetRefusalWitness(nullptr); });
  if (c.OnServing) c.OnServing();

  if (Error err = signals.Start([cancel = stop_daemon](int sig) {
        Log()
            .WithFields({{"component", "engine"},
                         {"pid", static_cast<int64_t>(::getpid())},
                         {"ppid", static_cast<int64_t>(::getppid())},
                         {"signal", SignalName(sig)}})
            .Debug("gRPC server received shutdown signal");
        cancel();
      })) {
    return err;
  }
  cleanups.Push([&signals] { signals.Stop(); });

  // Serving: the framework serves on its own threads from BuildAndStart on;
  // this task notices when it stops without being asked to.
  serving = std::thread([&server, run_ctx = run_ctx, cancel = stop_daemon] {
    server->Wait();
    if (!run_ctx.Done()) {
      Log().WithField("error", "gRPC server stopped serving").Error("Failed to serve");
      cancel();
    }
  });
  cleanups.Push([&serving, stop_server] {
    stop_server();
    if (serving.joinable()) serving.join();
  });

  run_ctx.Wait();
  Log().Debug("Attempting graceful shutdown");
  // Runs end as cancelled first: their stages and tools see the cancellation
  // and record the run's end, which may run script code. Script code still
  // running after a grace (a spinning recipe lookup, a stage or tool that
  // ignores the cancellation) ends at its next look, and none starts any
  // more, so that the calls it serves return and the shutdown goes on.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool shut_down = false;
  std::thread stop_scripts([&] {
    std::unique_lock lock(stop_mu);
    if (!stop_cv.wait_for(lock, kScriptStopGrace, [&] { return shut_down; })) {
      scriptutils::Interpreter::StopAll();
    }
  });
  cleanups.RunAll();
  {
    std::lock_guard lock(stop_mu);
    shut_down = true;
  }
  stop_cv.notify_all();
  stop_scripts.join();
  // Nothing of this daemon runs script code after its server stopped.
  scriptutils::Interpreter::StopAll();
  return nullptr;
}

void GrpcServer::RemoveLeftoversOfEndedDaemons() {
  // A daemon that was killed leaves its PID file and the temporary folders
  // of its database instances; those of daemons still running stay. The
  // file of this daemon's own address is replaced, with a warning, when the
  // daemon writes its own.
  auto own = pidfiles::ConstructPidFilePath(config_.Host, config_.Port);
  if (auto state = userdirs::StateDir(); state.ok()) {
    daemon::RemovePidFilesOfEndedDaemons(*state, daemon::SelfExecutable(),
                                         own.ok() ? util::BasePath(*own) : std::string());
    // Logs of older daemons were open to every local user.
    if (Error err = logging::MakeLogFilesPrivate(*state)) {
      Log().WithError(err).Warn("could not make every daemon log private to its user");
    }
  }
  render::RemoveInstanceTempDirectoriesOfEndedProcesses();
  grpcconnection::RemoveForwardingDirectoriesOfEndedProcesses();
  // And the memory groups of its render workers, which the kernel keeps
  // until they are removed.
  if (const auto groups = query::RemoveRenderGroupsOfEndedProcesses(); !groups.empty()) {
    Log().Infof("Removed {} memory groups of render workers that ended daemons left", groups.size());
  }
}

Error GrpcServer::MakePidFile() {
  auto path = pidfiles::ConstructPidFilePath(config_.Host, config_.Port);
  if (!path.ok()) return errors::Wrap("server failed to construct PID file path", path.error());
  if (auto old = pidfiles::GetPid(*path); old.ok()) {
    Log().WithField("pid", *old).Warn("server not shut down correctly; PID file already exists");
  }
  if (Error err = pidfiles::SavePid(static_cast<int64_t>(::getpid()), config_.Host, config_.Port)) {
    return errors::Wrap("failed to save PID file", err);
  }
  return nullptr;
}

// The file goes only while it still names this process: a daemon started on
// the same address while this one was stopping has written its own id there,
// and removing that would leave the new daemon running with no file that
// `daemon stop` finds it by.
void GrpcServer::DeletePidFile() {
  if (auto path = pidfiles::ConstructPidFilePath(config_.Host, config_.Port); path.ok()) {
    if (auto pid = pidfiles::GetPid(*path); pid.ok() && *pid != static_cast<int64_t>(::getpid())) {
      Log().WithField("pid", *pid).Info("PID file names another daemon; left in place");
      return;
    }
  }
  pidfiles::DeletePid(config_.Host, config_.Port);
}

}  // namespace lumetra::grpcserver
