#include "tessan-agent/grpcserver/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <google/protobuf/descriptor.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include "api/tetherproto/tether_service.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "tessan-agent/agentconfig/agentconfig.h"
#include "quarv-engine/message/grpcmsg/statusbound.h"
#include "tessan-agent/grpcserver/reflection/reflection.h"

namespace lumetra::grpcserver {

namespace {

logging::FieldLogger Log() { return logging::ProcessLogger()->WithFields({}); }

constexpr std::chrono::milliseconds kForcedDrain{250};
// How often a bounded stop looks at the calls still in progress.
constexpr std::chrono::milliseconds kStopPoll{50};

// The users whose connections over the loopback interface the agent
// serves: its own, the one sudo started it for, and root. Another local
// user cannot reach the server at all: the framework would hold whatever
// such a peer sends until its first call is complete, however large.
std::vector<uid_t> LocalPeerUsers() {
  std::vector<uid_t> users{::geteuid(), ::getuid(), 0};
  if (const char* sudo = std::getenv("SUDO_UID"); sudo && *sudo && std::strlen(sudo) <= 9) {
    uid_t uid = 0;
    bool digits = true;
    for (const char* c = sudo; *c; ++c) {
      digits = digits && *c >= '0' && *c <= '9';
      uid = uid * 10 + static_cast<uid_t>(*c - '0');
    }
    if (digits) users.push_back(uid);
  }
  return users;
}

// The connections the agent can take at once with the descriptors it may
// have: each holds two (the peer's socket and the watch's copy) and room for
// as many again is kept beside each, for what its calls open (pipes, files),
// and the agent keeps some for its own work.
size_t ConnectionLimit() {
  constexpr rlim_t kPerConnection = 4, kKept = 256, kLeast = 16;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kLeast;
  if (lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t room = lim.rlim_cur > kKept + kPerConnection * kLeast ? (lim.rlim_cur - kKept) / kPerConnection : kLeast;
  return static_cast<size_t>(std::min<rlim_t>(room, kMaxConnections));
}

// The methods of `services` whose client sends one request, by path.
std::set<std::string, std::less<>> OneRequestMethods(std::initializer_list<const char*> services) {
  std::set<std::string, std::less<>> out;
  for (const char* name : services) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      if (!m->client_streaming()) out.insert("/" + std::string(service->full_name()) + "/" + std::string(m->name()));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<transport::Listener>> createListener(const TransportConfig& cfg) {
  if (const auto* tcp = std::get_if<TCPTransportConfig>(&cfg)) {
    return transport::NewTCPListener(tcp->Host, tcp->Port, LocalPeerUsers());
  }
  if (const auto* conn = std::get_if<EstablishedConnTransportConfig>(&cfg)) {
    return transport::NewConnListener(conn->Conn, conn->LoggingEnabled);
  }
  if (const auto* fd = std::get_if<FDTransportConfig>(&cfg)) {
    return transport::NewFDListener(fd->ReadFD, fd->WriteFD, fd->LoggingEnabled);
  }
  return errors::New("unsupported transport config type");
}

Error HealthServer::Check(const Context&, const healthproto::HealthCheckRequest&,
                          healthproto::HealthCheckResponse* resp) {
  resp->set_status(healthproto::HealthCheckResponse::SERVING);
  return nullptr;
}

namespace {

// A StartProcess call that was let in tells the process manager first,
// before the call's logging and conversions, so that what its start needs
// (the spare controller) is ready by the time the start gets there. The
// call's log lines are held back until the controller has its request (or
// the start goes another way), and written while it makes the workload.
rpc::UnaryServerInterceptor StartAnticipationInterceptor(std::shared_ptr<process::ProcessManager> pm) {
  return [pm = std::move(pm)](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                              const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler) -> Error {
    static const std::string kStartProcess = targetagentproto::FullMethod("StartProcess");
    if (info.full_method != kStartProcess) return handler(ctx, req, resp);
    pm->AnticipateStart();
    logging::HeldEntries held;
    return handler(ctx, req, resp);
  };
}

}  // namespace

Result<std::unique_ptr<GrpcServer>> NewServer(const TransportConfig& cfg, std::shared_ptr<LogBuffer> log_buffer,
                                             std::shared_ptr<PortWriter> port_writer, ServerOptions options) {
  auto listener = createListener(cfg);
  if (!listener.ok()) {
    Log().WithError(listener.error()).Error("failed to create listener");
    return Error(message::Wrap("agent.lifecycle.STARTUP_FAILED", listener.error()));
  }

  std::unique_ptr<GrpcServer> s(new GrpcServer());
  s->listener_ = std::move(*listener);
  s->options_ = options;
  s->portWriter_ = std::move(port_writer);
  s->admission_ = std::make_shared<AdmissionInterceptor>(ExemptOnlyShutdown);

  auto pm = std::make_shared<process::LoggingProcessManager>(
      std::make_shared<process::UnixProcessManager>(options.ProcessManager), logging::ProcessLogger());

  logging::FieldLogger base = Log();
  rpc::ServerOptions chains;
  // Outermost: whatever a call ends with reaches its client as a status that
  // fits the transport's header limit.
  chains.unary.push_back(message::BoundedStatusUnaryInterceptor());
  chains.stream.push_back(message::BoundedStatusStreamInterceptor());
  // The call log's interceptors, left out for what is counted instead.
  std::function<rpc::UnaryServerInterceptor(rpc::UnaryServerInterceptor)> logged =
      [](rpc::UnaryServerInterceptor inner) { return inner; };
  if (!options.Token.empty()) {
    s->unauthenticated_ =
        std::make_shared<UnauthenticatedConnections>(options.UnauthenticatedGrace, options.MaxUnauthenticated);
    TokenAuthenticator auth(options.Token, s->unauthenticated_);
    logged = [auth](rpc::UnaryServerInterceptor inner) { return auth.UnlessCounted(std::move(inner)); };
    // The agent's own service reads a request only once its token has been
    // seen: a caller without it costs no inflation of a compressed message.
    chains.before_read.push_back(auth.Gate());
    // The health check needs no token; without one it is answered without
    // its request, which the answer does not depend on.
    chains.read_request = auth.ReadRequestGate();
    chains.unary.push_back(auth.Unary());
    chains.stream.push_back(auth.Stream());
    FrameGate::Options gate;
    gate.Bearer = BearerValue(options.Token);
    gate.OneRequestMethods = OneRequestMethods({targetagentproto::kServiceName, healthproto::kServiceName});
    std::weak_ptr<UnauthenticatedConnections> watch = s->unauthenticated_;
    gate.OnFirstCall = [watch](int fd) {
      if (auto w = watch.lock()) w->CallBegun(fd);
    };
    gate.OnAuthenticated = [watch](int fd) {
      if (auto w = watch.lock()) w->Authenticated(fd);
    };
    gate.OnEnded = [watch](int fd) {
      if (auto w = watch.lock()) w->Ended(fd);
    };
    auto made = FrameGate::New(std::move(gate));
    if (!made.ok()) return Error(message::Wrap("agent.lifecycle.STARTUP_FAILED", made.error()));
    s->gate_ = std::move(*made);
  }
  chains.unary.push_back(s->admission_->Unary());
  chains.unary.push_back(StartAnticipationInterceptor(pm));
  chains.unary.push_back(logged(MaskingUnaryRPCStartInterceptor(base)));
  chains.unary.push_back(logged(grpclogging::UnaryServerLoggingInterceptor(base, grpclogging::GRPCLogErrorProducer)));
  chains.unary.push_back(rpc::RecoveryUnaryServerInterceptor(grpclogging::LogPanicCallStackFunc));
  chains.unary.push_back(message::ErrorHandlingServerInterceptor);
  chains.stream.push_back(s->admission_->Stream());
  chains.stream.push_back(grpclogging::StreamRPCStartInterceptor(base));
  chains.stream.push_back(grpclogging::StreamServerLoggingInterceptor(base, grpclogging::GRPCLogErrorProducer));
  chains.stream.push_back(rpc::RecoveryStreamServerInterceptor(grpclogging::LogPanicCallStackFunc));
  chains.stream.push_back(message::ErrorHandlingServerStreamInterceptor);

  std::string lockRoot =
      options.LockRoot.empty() ? agentconfig::GetDefaultLockRootDirectory(agentconfig::BuildOSName()) : options.LockRoot;
  Log().WithField("path", lockRoot).Info("Using lock root path");
  std::string lockFile = lockRoot + "/" + filelock::kLockFileName;
  auto cpl = filelock::NewCrossProcessLock(lockFile, std::chrono::milliseconds(5));
  if (!cpl.ok()) {
    Log().WithError(cpl.error()).Error("failed to create cross-process lock");
    return Error(message::WithMetadata(message::Wrap("common.PATH_CREATION_FAILED", cpl.error()),
                                       {{"path", lockFile}, {"permissions", "777"}}));
  }

  auto api = std::make_shared<AgentServerAPI>();
  api->Am = s->admission_;
  api->ShutdownWait = options.Drain;
  api->Pm = pm;
  api->LogBuffer = std::move(log_buffer);
  api->Fm = std::make_shared<fsutil::UnixFSManager>();
  api->Ftm = std::make_shared<filetransfer::CommonFileTransferManager>();
  api->SystemInfo = std::make_shared<systeminfo::LinuxSystemInfo>();
  api->Checker = std::make_shared<LinuxChecker>();
  api->cpl = *cpl;
  api->Privileges = options.Privileges;
  if (!api->Privileges) {
    auto broker = RootWorkerBroker::New(pm, options.Tokens);
    if (!broker.ok()) {
      Log().WithError(broker.error()).Error("failed to create token storage");
      return Error(message::Wrap("agent.lifecycle.STARTUP_FAILED", broker.error()));
    }
    api->Privileges = *broker;
  }
  s->api_ = api;
  GrpcServer* self = s.get();
  api->ShutdownCb = [self](bool force, std::chrono::steady_clock::duration drain) {
    self->ShutdownCallback(force, drain);
  };

  auto tether = std::make_shared<TetherServer>();
  tether->Deadline = options.TetherDeadline;
  auto drain = options.Drain;
  tether->OnExpire = [self, drain](const std::string& reason) {
    Log().WithField("reason", reason).Info("Tether expired");
    self->ShutdownCallback(false, drain);
  };
  s->tether_ = tether;

  grpc::ServerBuilder builder;
  // The calls that wait without a thread (a lock's holders, unknown
  // methods) are served on a queue and thread of the server's own.
  s->async_ = std::make_shared<rpc::AsyncQueue>(builder);
  chains.async = s->async_;
  if (s->unauthenticated_) {
    s->unknownMethods_ = TokenAuthenticator(options.Token, s->unauthenticated_).UnknownMethods(builder, *s->async_);
  }
  // The synchronous server makes a thread for every call that runs at once;
  // past the bound a call is refused at once instead.
  // The frame gate lets in no more calls that run on a thread than the
  // pool holds besides its pollers: a call past them waits in the gate,
  // never refused here for another connection's.
  static_assert(kMaxCallsHandled + 32 <= static_cast<size_t>(kMaxServerThreads));
  grpc::ResourceQuota quota("agent-server");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  s->maxConnections_ = ConnectionLimit();
  // One poller at least, and up to four idle ones kept, so that calls one
  // after the other make and end no threads.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 4);
  // Requests come uncompressed or gzip-compressed (the engine's links
  // through a tunnel); a call in any other encoding is refused before its
  // message is read.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  if (s->gate_) {
    // What the frame gate holds a connection to, announced: a client that
    // keeps to the protocol waits instead of meeting it.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(kMaxConcurrentCalls));
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(kMaxHeaderListBytes));
    // The gate's bound on an inflated request, which the framework checks
    // only after inflating it whole.
    builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageBytes));
  }
  s->services_.push_back(targetagentproto::RegisterTargetAgentServer(builder, api, chains));
  s->services_.push_back(healthproto::RegisterHealthServer(builder, std::make_shared<HealthServer>(), chains));
  s->services_.push_back(tetherproto::RegisterTetherServer(builder, tether, chains));
  // Reflection goes through the same chains: without the token it describes
  // nothing.
  s->services_.push_back(RegisterReflectionServer(
      builder, {targetagentproto::kServiceName, healthproto::kServiceName, tetherproto::kServiceName}, chains));
  s->grpcServer_ = builder.BuildAndStart();
  if (!s->grpcServer_) {
    return Error(message::Wrap("agent.lifecycle.STARTUP_FAILED", errors::New("failed to build the gRPC server")));
  }
  s->async_->Start();
  return s;
}

GrpcServer::~GrpcServer() {
  Stop(true);
  if (unauthenticated_) unauthenticated_->Stop();
  if (gate_) gate_->Stop();
  if (serveTask_.joinable()) serveTask_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  if (tether_) tether_->Stop();
  // The framework's own shutdown waits for handlers, which the forced stop
  // has cancelled.
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
  // After the server, before the services its calls use.
  if (async_) async_->Stop();
}

std::shared_future<Error> GrpcServer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return doneFuture_;
  started_ = true;
  doneFuture_ = done_.get_future().share();
  Log().WithField("transport", listener_->Name()).Info("gRPC server started");
  serveTask_ = std::thread([this] { serve(); });
  return doneFuture_;
}

void GrpcServer::serve() {
  writePortFile();
  if (options_.FirstTetherDeadline) tether_->StartFirstTetherDeadline(*options_.FirstTetherDeadline);
  Error serveErr;
  for (;;) {
    auto fd = listener_->Accept();
    if (!fd.ok()) {
      if (fd.error() != transport::ErrListenerClosed()) serveErr = fd.error();
      break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(*fd);
      break;
    }
    if (gate_ && gate_->AtLimit(maxConnections_)) {
      // Over the bound: reset before anything is read, counted in the log.
      linger off{1, 0};
      (void)::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(*fd);
      if (unauthenticated_) unauthenticated_->RefusedOverLimit();
      continue;
    }
    // The framework names the connection only "fd:<n>": the log names the
    // peer that connected instead.
    const std::string peer = transport::PeerName(*fd).value_or("");
    // Every connection of a server with a token passes the gate as the
    // framework reads it, whatever carries it: the gate is what ends a
    // connection once the answer to its one call without the token has
    // gone.
    if (gate_) {
      if (Error err = gate_->Adopt(*fd)) {
        // Told once, not per connection.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) Log().WithError(err).Warn("Cannot take connections");
        continue;
      }
    }
    grpclogging::SetDescriptorPeer(*fd, peer);
    if (unauthenticated_) unauthenticated_->Accepted(*fd);
    // The framework reads and writes the connection without waiting.
    int flags = ::fcntl(*fd, F_GETFL);
    if (flags >= 0) ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(grpcServer_.get(), *fd);
  }
  if (serveErr) {
    // Serving failed: stop the server; its calls end with it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    grpc_server_cancel_all_calls(grpcServer_->c_server());
    finish(errors::New("failed to serve: " + serveErr->Text()));
  }
  removePortFile();
}

void GrpcServer::finish(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  finished_ = true;
  done_.set_value(std::move(err));
}

void GrpcServer::writePortFile() {
  if (!portWriter_) return;
  auto addr = listener_->Address();
  if (addr.network != "tcp" || !addr.port) return;
  if (Error err = portWriter_->Write(*addr.port)) {
    Log().WithError(err).Warn("failed to write port file");
  }
}

void GrpcServer::removePortFile() {
  if (!portWriter_) return;
  if (Error err = portWriter_->Remove()) Log().WithError(err).Error("failed to remove port file");
}

void GrpcServer::Stop(bool force) { stop(force, /*callsOnly=*/true); }

void GrpcServer::stop(bool force, bool callsOnly) {
  removePortFile();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (listener_) (void)listener_->Close();
  if (!grpcServer_) {
    finish(nullptr);
    return;
  }
  if (force) {
    forceStop();
  } else {
    // The tether, log streams and lock holds never end by themselves: they
    // are ended first, so that the graceful stop waits only for calls that
    // finish on their own. What still runs after the drain is cancelled.
    if (api_) api_->Close();
    if (tether_) tether_->Stop();
    switch (gracefulStop(options_.Drain, callsOnly)) {
      case Graceful::kCompleted:
        break;
      case Graceful::kCallsEnded:
        // Only idle connections are left, which the framework would wait
        // for until their clients leave.
        forceStop();
        break;
      case Graceful::kTimedOut:
        Log().Warn("Calls still running after the drain; stopping with force");
        forceStop();
        break;
    }
    finish(nullptr);
  }
  if (api_) api_->CleanupRootWorker();
}

void GrpcServer::forceStop() {
  grpc_server_cancel_all_calls(grpcServer_->c_server());
  if (tether_) tether_->Stop();
  // Serving ends now; handlers that still run are abandoned.
  finish(nullptr);
}

GrpcServer::Graceful GrpcServer::gracefulStop(std::chrono::steady_clock::duration drain, bool callsOnly) {
  const auto deadline = std::chrono::steady_clock::now() + drain;
  std::unique_lock<std::mutex> lock(gracefulMu_);
  if (!gracefulStarted_) {
    gracefulStarted_ = true;
    // The framework's graceful stop waits for every call in progress and
    // every connection, however long; it runs on a task of its own so that
    // the wait here is bounded.
    std::lock_guard<std::mutex> tasks(tasksMu_);
    tasks_.emplace_back([this] {
      grpcServer_->Shutdown();
      std::lock_guard<std::mutex> g(gracefulMu_);
      gracefulDone_ = true;
      gracefulCv_.notify_all();
    });
  }
  for (;;) {
    if (gracefulDone_) return Graceful::kCompleted;
    // The count of admitted calls leaves out the long-lived streams, which
    // are ending, and the exempt Shutdown call; a log stream still sends
    // what was logged before the stop.
    if (callsOnly && admission_ && admission_->InProgress() == 0 && (!api_ || api_->OpenLogStreams() == 0)) {
      return Graceful::kCallsEnded;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Graceful::kTimedOut;
    gracefulCv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPoll));
  }
}

void GrpcServer::ShutdownCallback(bool force, std::chrono::steady_clock::duration drain) {
  Log().WithField("transport", listener_->Name()).Info("gRPC server shutting down");
  if (force) {
    Log().Info("Force stopping gRPC server after draining the shutdown response");
    drain = kForcedDrain;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::lock_guard<std::mutex> tasks(tasksMu_);
  tasks_.emplace_back([this, done] {
    api_->Close();
    tether_->Stop();
    // The Shutdown call's own answer is still on its way: the stop waits for
    // the connections too, until the drain or the forced stop below.
    stop(false, /*callsOnly=*/false);
    std::lock_guard<std::mutex> lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  tasks_.emplace_back([this, done, drain] {
    std::unique_lock<std::mutex> lock(done->mu);
    if (!done->cv.wait_for(lock, drain, [&] { return done->done; })) {
      lock.unlock();
      Stop(true);
    }
  });
}

}  // namespace lumetra::grpcserver
