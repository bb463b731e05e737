#include "tessan-agent/grpcserver/elevator.h"

#include <thread>

#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/message/message.h"
#include "tessan-agent/grpcserver/conversions.h"

namespace lumetra::grpcserver {

namespace {

logging::FieldLogger Log() { return logging::ProcessLogger()->WithFields({}); }
logging::FieldLogger Log(const Context& ctx) { return grpclogging::LoggerFromContext(ctx); }

Error NotSupported(const char* mech) {
  return Error(message::WithMetadata(message::New("agent.elevate_privileges.PROOF_MECHANISM_NOT_SUPPORTED"),
                                     {{"mech", mech}}));
}

Error InternalError(const std::string& key, const std::string& value, Error cause) {
  return Error(message::WithMetadata(message::Wrap("agent.api.INTERNAL_ERROR", std::move(cause)), {{key, value}}));
}

}  // namespace

// ---------------------------------------------------------------- Elevator

Error Elevator::ElevatePrivileges(const Context& ctx, std::shared_ptr<process::ProcessManager> pm,
                                  std::shared_ptr<privilege::AcceptorFactory> af,
                                  const privilege::RootWorkerProcessFactory& factory, privilege::ProofMechanism mech) {
  using privilege::ProofMechanism;
  switch (mech) {
    case ProofMechanism::NoPasswdUserns:
      Log(ctx).Warn("Privilege elevation requested with unsupported proof mechanism: no-passwd user namespace");
      return NotSupported("NoPasswdUserns");
    case ProofMechanism::SudoPassword:
      Log(ctx).Warn("Privilege elevation requested with unsupported proof mechanism: sudo password");
      return NotSupported("SudoPassword");
    case ProofMechanism::SetuidHelper:
      Log(ctx).Warn("Privilege elevation requested with unsupported proof mechanism: setuid helper");
      return NotSupported("SetuidHelper");
    case ProofMechanism::AndroidSu:
      Log(ctx).Info("Attempting to elevate privileges with mechanism: Android su");
      return Error(message::New("agent.elevate_privileges.MECHANISM_ANDROID_SU_NOT_IMPLEMENTED"));
    case ProofMechanism::NoPasswdSudo:
      break;
    default:
      Log(ctx).Warn("Privilege elevation requested with unknown proof mechanism");
      return Error(message::New("agent.elevate_privileges.PROOF_MECHANISM_UNKNOWN"));
  }
  Log(ctx).Info("Attempting to elevate privileges with mechanism: passwordless sudo");
  auto worker = createAndSetNewRootWorker(ctx, std::move(pm), std::move(af), factory, mech);
  if (!worker.ok()) {
    Log(ctx).WithError(worker.error()).Debug("Privilege elevation failed: could not create root worker");
    return Error(message::Wrap("agent.elevate_privileges.MECHANISM_PASSWORDLESS_SUDO", worker.error()));
  }
  if (!*worker) {
    Log(ctx).Debug("Privilege elevation did not need to a new root worker: already have one");
    return nullptr;
  }
  std::shared_ptr<privilege::RootWorkerProcess> w = *worker;
  std::thread([st = st_, w] {
    if (Error err = w->StreamLogs(logging::ProcessLogger()->WithFields({}))) {
      Log().WithError(err).Error("Root worker log stream failed");
      st->cleanupIfCurrent(w);
    }
  }).detach();
  // A worker that the watchdog reports is held only weakly by its task.
  std::weak_ptr<privilege::RootWorkerProcess> weak = w;
  w->StartWatchdog([st = st_, weak] {
    if (auto worker = weak.lock()) st->cleanupIfCurrent(worker);
  });
  return nullptr;
}

Result<std::shared_ptr<privilege::RootWorkerProcess>> Elevator::createAndSetNewRootWorker(
    const Context& ctx, std::shared_ptr<process::ProcessManager> pm, std::shared_ptr<privilege::AcceptorFactory> af,
    const privilege::RootWorkerProcessFactory& factory, privilege::ProofMechanism mech) {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->rootWorker) return std::shared_ptr<privilege::RootWorkerProcess>();
  auto startFailed = [](Error cause) {
    return Error(message::Wrap("agent.elevate_privileges.ROOT_WORKER_START_FAILED", std::move(cause)));
  };
  privilege::RootWorkerProcessConfig cfg = BaseConfig;
  cfg.Mechanism = mech;
  auto made = factory ? factory(pm, af, cfg) : privilege::NewRootWorkerProcess(pm, af, cfg);
  if (!made.ok()) {
    Log(ctx).WithError(made.error()).Error("Failed to create root worker process");
    return startFailed(made.error());
  }
  auto w = *made;
  auto c = w->Launch(ctx);
  if (!c.ok()) {
    Log(ctx).WithError(c.error()).Error("Failed to launch root worker process");
    return startFailed(c.error());
  }
  if (Error err = w->LogVersion(ctx)) {
    Log(ctx).WithError(err).Error("Failed to log root worker version");
    w->Close();
    return startFailed(err);
  }
  auto admin = w->CheckPrivileges(ctx);
  if (!admin.ok()) {
    Log(ctx).WithError(admin.error()).Error("Failed to check root worker privileges");
    w->Close();
    return startFailed(admin.error());
  }
  if (!*admin) {
    Error err = errors::New("root worker does not have elevated privileges");
    Log(ctx).WithError(err).Error("Root worker privilege check failed");
    w->Close();
    return startFailed(err);
  }
  Log(ctx).Info("Root worker process launched successfully");
  st_->rootWorker = w;
  st_->client = *c;
  return w;
}

std::pair<std::shared_ptr<targetagentproto::TargetAgentClient>, bool> Elevator::RootWorkerClient() {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->client) return {st_->client, true};
  return {nullptr, false};
}

void Elevator::CleanupRootWorker() {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->rootWorker) st_->rootWorker->Close();
  st_->rootWorker.reset();
  st_->client.reset();
}

void Elevator::cleanupRootWorkerAndUnsetIfCurrent(const std::shared_ptr<privilege::RootWorkerProcess>& worker) {
  st_->cleanupIfCurrent(worker);
}

void Elevator::State::cleanupIfCurrent(const std::shared_ptr<privilege::RootWorkerProcess>& worker) {
  std::lock_guard<std::mutex> lock(mu);
  worker->Close();
  if (rootWorker == worker) {
    rootWorker.reset();
    client.reset();
  }
}

// ---------------------------------------------------------------- broker

Result<std::shared_ptr<RootWorkerBroker>> RootWorkerBroker::New(std::shared_ptr<process::ProcessManager> pm,
                                                               const TokenSettings& tokens) {
  auto b = std::make_shared<RootWorkerBroker>();
  std::weak_ptr<RootWorkerBroker> weak = b;
  auto store = privilege::NewTokenStorage({tokens.TTL, tokens.AbsoluteTTL, tokens.GCPeriod, tokens.KeyLength, [weak] {
                                             if (auto self = weak.lock()) self->onTokensEmpty();
                                           }});
  if (!store.ok()) return store.error();
  b->Pm = std::move(pm);
  b->Tokens = *store;
  b->Checker = std::make_shared<privilege::LinuxChecker>();
  b->AcceptorFactory = std::make_shared<privilege::UDSAcceptorFactory>();
  auto [c, cancel] = Context::WithCancel(Context::Background());
  b->trackCtx_ = c;
  b->cancelTrack_ = cancel;
  return b;
}

RootWorkerBroker::~RootWorkerBroker() {
  if (cancelTrack_) cancelTrack_();
}

Error RootWorkerBroker::ElevatePrivileges(const Context& ctx, const ::ElevatePrivilegesRequest& req,
                                          ::ElevatePrivilegesResponse* resp) {
  Log(ctx).Info("ElevatePrivileges API called");
  if (!req.has_proof()) {
    return Error(message::Wrap("agent.elevate_privileges.PROOF_MECHANISM_UNKNOWN",
                               errors::New("missing request or proof mechanism")));
  }
  auto mech = PrivilegeProofProtoToMech(req.proof());
  if (!mech.ok()) return mech.error();
  if (!Tokens) {
    return InternalError("request", "ElevatePrivileges", errors::New("token storage is not initialised"));
  }
  auto token = Tokens->Generate();
  if (!token.ok()) return InternalError("request", "ElevatePrivileges", token.error());
  auto priv = Checker->IsPrivileged();
  if (!priv.ok()) {
    Log(ctx).WithError(priv.error()).Error("Privilege check failed during ElevatePrivileges");
    return InternalError("request", "ElevatePrivileges", priv.error());
  }
  if (*priv) {
    Log(ctx).Info("Privilege elevation not needed; already have privileges");
  } else if (Error err = elevator.ElevatePrivileges(ctx, Pm, AcceptorFactory, RootWorkerFactory, *mech)) {
    Tokens->Revoke(*token);
    return err;
  }
  resp->mutable_token()->set_value(*token);
  return nullptr;
}

std::pair<bool, std::string> extractMetadata(const Context& ctx) {
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  if (!md) return {false, ""};
  bool asPrivileged = false;
  std::string token;
  if (auto it = md->find(kAsPrivilegedKey); it != md->end()) asPrivileged = it->second == "true";
  if (auto it = md->find(kPrivilegeProofTokenKey); it != md->end()) token = it->second;
  return {asPrivileged, token};
}

std::pair<bool, Error> RootWorkerBroker::shouldProxyToRootWorker(bool as_privileged, const std::string& token) {
  if (!as_privileged || token.empty()) return {false, nullptr};
  if (!Tokens || !Tokens->Validate(token)) {
    Log().Error("Invalid privilege proof token provided");
    return {false, Error(message::New("agent.elevate_privileges.INVALID_TOKEN"))};
  }
  auto priv = Checker->IsPrivileged();
  if (!priv.ok()) {
    Log().WithError(priv.error()).Error("Privilege check failed in shouldProxyToRootWorker");
    return {false, InternalError("function", "shouldProxyToRootWorker", priv.error())};
  }
  if (*priv) return {false, nullptr};
  return {true, nullptr};
}

std::pair<bool, Error> RootWorkerBroker::Forward(const Context& ctx, const std::string& method,
                                                 const ForwardedCall& call) {
  auto [asPrivileged, token] = extractMetadata(ctx);
  return forwardWith(ctx, asPrivileged, token, method, call);
}

std::pair<bool, Error> RootWorkerBroker::forwardWith(const Context& ctx, bool as_privileged, const std::string& token,
                                                     const std::string& method, const ForwardedCall& call) {
  auto [forward, err] = shouldProxyToRootWorker(as_privileged, token);
  if (err) return {true, err};
  if (!forward) return {false, nullptr};
  if (!call) return {true, errors::New("proxy invoke callback is required")};
  if (Error acq = Tokens->Acquire(token)) return {true, acq};
  struct ReleaseAtEnd {
    privilege::TokenStorage& store;
    const std::string& token;
    const std::string& method;
    ~ReleaseAtEnd() {
      if (Error rel = store.Release(token, true)) {
        Log().WithError(rel).Warn("Unable to release privilege proof token after " + method);
      }
    }
  } release{*Tokens, token, method};
  auto [client, ok] = elevator.RootWorkerClient();
  if (!ok) {
    Log(ctx).Error("No root worker available to execute " + method + " with elevated privileges");
    return {true, Error(message::New("agent.elevate_privileges.NO_ROOT_WORKER_FOUND"))};
  }
  return {true, call(*client)};
}

void RootWorkerBroker::ForwardedProcessStarted(int pid) {
  auto [client, ok] = elevator.RootWorkerClient();
  if (!ok) return;
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    running_.insert(pid);
  }
  std::weak_ptr<RootWorkerBroker> weak = weak_from_this();
  // Waits in the root worker until the process ends there (or the worker
  // goes away); until then an empty token store leaves the worker running.
  std::thread([weak, client, pid, ctx = trackCtx_] {
    ::WaitProcessRequest req;
    req.set_pid(pid);
    (void)client->WaitProcess(ctx, req);
    if (auto self = weak.lock()) self->forwardedProcessEnded(pid);
  }).detach();
}

void RootWorkerBroker::ForwardedProcessesReleased(const std::vector<int>& pids) {
  for (int pid : pids) forwardedProcessEnded(pid);
}

void RootWorkerBroker::forwardedProcessEnded(int pid) {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    if (running_.erase(pid) == 0) return;
    close = running_.empty() && closeWhenIdle_ && Tokens && Tokens->Size() == 0;
    if (close) closeWhenIdle_ = false;
  }
  if (close) {
    Log().Info("Last privileged process ended with no privilege proof token left");
    CleanupRootWorker();
  }
}

void RootWorkerBroker::onTokensEmpty() {
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    if (!running_.empty()) {
      Log().WithField("processes", running_.size())
          .Info("Privilege proof tokens expired; the root worker stays until its processes end");
      closeWhenIdle_ = true;
      return;
    }
  }
  CleanupRootWorker();
}

void RootWorkerBroker::CleanupRootWorker() {
  elevator.CleanupRootWorker();
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    running_.clear();
    closeWhenIdle_ = false;
  }
  if (Tokens) {
    Log().Info("Revoking all privilege proof tokens");
    Tokens->RevokeAll();
  }
}

}  // namespace lumetra::grpcserver
