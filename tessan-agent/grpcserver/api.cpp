#include "tessan-agent/grpcserver/api.h"

#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/scopecleaner.h"
#include "tessan-agent/android/packages.h"
#include "tessan-agent/grpcserver/conversions.h"
#include "quarv-engine/message/grpcmsg/statusbound.h"
#include "tessan-agent/process/failure.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::grpcserver {

using Empty = ::google::protobuf::Empty;

namespace {

logging::FieldLogger Log(const Context& ctx) { return grpclogging::LoggerFromContext(ctx); }

// The failure reason word of a clean-up failure in `err`, when that is its
// only failure.
std::optional<std::string> CleanupOnly(const Error& err) {
  if (!err) return std::nullopt;
  auto cleanup = errors::As<process::CleanupError>(err);
  if (!cleanup) return std::nullopt;
  return process::FailureReasonForError(cleanup->Err);
}

using filetransfer::RefuseNul;

// Process ids 0 and 1 and the negative ones name no process group the agent
// started: kill() would read them as "the caller's group", "every process"
// or a single process.
Error RefuseGroupId(const char* call, int32_t pid) {
  if (pid > 1) return nullptr;
  return rpc::NewStatus(grpc::StatusCode::INVALID_ARGUMENT,
                        std::string(call) + ": invalid pid " + std::to_string(pid) + ": not a process the agent started");
}

}  // namespace

void AgentServerAPI::Close() {
  if (stopped_.exchange(true)) return;
  std::map<uint64_t, Context::CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> lock(closeHooks_->mu);
    closeHooks_->closed = true;
    cancels.swap(closeHooks_->cancels);
  }
  for (auto& [id, cancel] : cancels) cancel();
  if (LogBuffer) LogBuffer->Wake();
}

size_t AgentServerAPI::EndingAtClose() const {
  std::lock_guard<std::mutex> lock(closeHooks_->mu);
  return closeHooks_->cancels.size();
}

void AgentServerAPI::CleanupRootWorker() {
  if (Privileges) Privileges->CleanupRootWorker();
}

std::pair<Context, Context::CancelFunc> AgentServerAPI::UntilClosed(const Context& ctx) {
  auto [c, cancel] = Context::WithCancel(ctx);
  std::shared_ptr<CloseHooks> hooks = closeHooks_;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(hooks->mu);
    if (hooks->closed) {
      cancel();
      return {c, cancel};
    }
    id = hooks->next++;
    hooks->cancels.emplace(id, cancel);
  }
  Context::CancelFunc done = [hooks, id, cancel = cancel] {
    cancel();
    std::lock_guard<std::mutex> lock(hooks->mu);
    hooks->cancels.erase(id);
  };
  return {c, done};
}

// ---------------------------------------------------------------- lifecycle

Error AgentServerAPI::GetVersion(const Context&, const Empty&, ::GetVersionResponse* resp) {
  resp->set_version(versions::EffectiveVersionString());
  return nullptr;
}

Error AgentServerAPI::Shutdown(const Context& ctx, const ::ShutdownRequest& req, Empty*) {
  bool force = req.has_force() && req.force();
  if (Am) Am->Restrict();
  Error pmErr;
  if (force) {
    if (Pm) pmErr = Pm->Shutdown(true);
  } else {
    // The processes and the calls in progress get one drain together; what
    // is still running after it is ended as by a forced shutdown.
    auto deadline = std::chrono::steady_clock::now() + ShutdownWait;
    bool drained = true;
    if (Pm) {
      struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Error err;
      };
      auto pending = std::make_shared<Pending>();
      std::thread([pm = Pm, pending] {
        Error err = pm->Shutdown(false);
        std::lock_guard<std::mutex> lock(pending->mu);
        pending->done = true;
        pending->err = err;
        pending->cv.notify_all();
      }).detach();
      std::unique_lock<std::mutex> lock(pending->mu);
      drained = pending->cv.wait_until(lock, deadline, [&] { return pending->done; });
      if (drained) pmErr = pending->err;
    }
    if (drained && Am) drained = Am->Wait(deadline - std::chrono::steady_clock::now());
    if (!drained) {
      Log(ctx).Warn("Processes or calls still running after the shutdown drain; stopping with force");
      force = true;
      if (Pm) pmErr = Pm->Shutdown(true);
    }
  }
  if (ShutdownCb) ShutdownCb(force, kShutdownDrain);
  return pmErr;
}

Error AgentServerAPI::ElevatePrivileges(const Context& ctx, const ::ElevatePrivilegesRequest& req,
                                        ::ElevatePrivilegesResponse* resp) {
  if (!Privileges) return targetagentproto::Unimplemented("ElevatePrivileges");
  return Privileges->ElevatePrivileges(ctx, req, resp);
}

Error AgentServerAPI::GetPrivilegeInfo(const Context& ctx, const Empty&, ::GetPrivilegeInfoResponse* resp) {
  Log(ctx).Info("GetPrivilegeInfo API called");
  auto priv = LinuxChecker().IsPrivileged();
  if (!priv.ok()) {
    Log(ctx).WithError(priv.error()).Error("Privilege check failed");
    return priv.error();
  }
  resp->set_hasadmin(*priv);
  return nullptr;
}

// ---------------------------------------------------------------- processes

Error AgentServerAPI::StartProcess(const Context& ctx, const ::StartProcessRequest& req,
                                   ::StartProcessResponse* resp) {
  auto sp = StartProcessFromProto(&req);
  if (!sp.ok()) return sp.error();
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "StartProcess", [&](const auto& client) -> Error {
      // The root worker's lines come after this call's own.
      logging::EmitHeldEntries();
      auto r = client.StartProcess(ctx, req);
      if (!r.ok()) return r.error();
      *resp = *r;
      return nullptr;
    });
    if (forwarded && !err) Privileges->ForwardedProcessStarted(resp->pid());
    if (forwarded) return err;
  }
  auto platform = systeminfo::GetPlatformType();
  sp->UseGroupController = platform.ok() && platform->OS == "linux";
  auto pid = Pm->StartProcess(&*sp);
  if (!pid.ok()) return launchFailureStatus(pid.error());
  resp->set_pid(*pid);
  return nullptr;
}

Error AgentServerAPI::ReleaseProcessHandles(const Context& ctx, const ::ReleaseProcessHandlesRequest& req, Empty*) {
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "ReleaseProcessHandles", [&](const auto& client) -> Error {
      return client.ReleaseProcessHandles(ctx, req).error();
    });
    if (forwarded && !err) {
      Privileges->ForwardedProcessesReleased(std::vector<int>(req.pids().begin(), req.pids().end()));
    }
    if (forwarded) return err;
  }
  Pm->ReleaseProcessHandles(std::vector<int>(req.pids().begin(), req.pids().end()));
  return nullptr;
}

Error AgentServerAPI::ExecCommand(const Context& ctx, const ::ExecCommandRequest& req, ::CommandResult* resp) {
  auto lc = LaunchCommandFromProto(&req);
  if (!lc.ok()) return lc.error();
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "ExecCommand", [&](const auto& client) -> Error {
      auto r = client.ExecCommand(ctx, req);
      if (!r.ok()) return r.error();
      *resp = *r;
      return nullptr;
    });
    if (forwarded) return err;
  }
  auto [result, err] = Pm->ExecCommand(ctx, &*lc);
  if (!result) return err;
  resp->set_rc(result->Rc);
  resp->set_stdout(result->Stdout);
  resp->set_stderr(result->Stderr);
  if (auto reason = CleanupOnly(err)) {
    resp->set_cleanup_failure_reason(*reason);
    return nullptr;
  }
  return err;
}

Error AgentServerAPI::KillProcess(const Context& ctx, const ::KillProcessRequest& req, Empty*) {
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(
        ctx, "KillProcess", [&](const auto& client) -> Error { return client.KillProcess(ctx, req).error(); });
    if (forwarded) return err;
  }
  // A forwarded call is checked by the root worker, after the token.
  if (Error err = RefuseGroupId("KillProcess", req.pid())) return err;
  return Pm->KillProcess(req.pid());
}

Error AgentServerAPI::InterruptProcess(const Context& ctx, const ::InterruptProcessRequest& req, Empty*) {
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(
        ctx, "InterruptProcess", [&](const auto& client) -> Error { return client.InterruptProcess(ctx, req).error(); });
    if (forwarded) return err;
  }
  if (Error err = RefuseGroupId("InterruptProcess", req.pid())) return err;
  return Pm->InterruptProcess(req.pid());
}

Error AgentServerAPI::WaitProcess(const Context& ctx, const ::WaitProcessRequest& req, ::WaitProcessResponse* resp) {
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "WaitProcess", [&](const auto& client) -> Error {
      auto r = client.WaitProcess(ctx, req);
      if (!r.ok()) return r.error();
      *resp = *r;
      return nullptr;
    });
    if (forwarded) return err;
  }
  auto [code, err] = Pm->WaitProcess(ctx, req.pid());
  resp->set_exit_code(static_cast<int32_t>(code));
  if (auto reason = CleanupOnly(err)) {
    resp->set_cleanup_failure_reason(*reason);
    return nullptr;
  }
  return err;
}

Error AgentServerAPI::WriteToStdin(const Context& ctx, const ::StdinChunk& req, Empty*) {
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(
        ctx, "WriteToStdin", [&](const auto& client) -> Error { return client.WriteToStdin(ctx, req).error(); });
    if (forwarded) return err;
  }
  return Pm->WriteToStdin(req.pid(), req.data());
}

namespace {

template <typename Open>
Error RelayStream(const Context& ctx, rpc::ServerWriter<::StreamChunk>& out, Open open) {
  auto in = open();
  if (!in.ok()) return in.error();
  for (;;) {
    auto chunk = (*in)->Recv();
    if (!chunk.ok()) return rpc::IsEndOfStream(chunk.error()) ? nullptr : chunk.error();
    if (Error err = out.Send(*chunk)) return err;
    if (ctx.Done()) return ctx.Err();
  }
}

}  // namespace

Error AgentServerAPI::StreamStdout(const ::ProcessStreamRequest& req,
                                   targetagentproto::TargetAgent_StreamStdoutServer& stream) {
  const Context& ctx = stream.context();
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "StreamStdout", [&](const auto& client) -> Error {
      return RelayStream(ctx, stream, [&] { return client.StreamStdout(ctx, req); });
    });
    if (forwarded) return err;
  }
  grpcStreamAdapter adapter(stream);
  return Pm->StreamStdout(req.pid(), adapter);
}

Error AgentServerAPI::StreamStderr(const ::ProcessStreamRequest& req,
                                   targetagentproto::TargetAgent_StreamStderrServer& stream) {
  const Context& ctx = stream.context();
  if (Privileges) {
    auto [forwarded, err] = Privileges->Forward(ctx, "StreamStderr", [&](const auto& client) -> Error {
      return RelayStream(ctx, stream, [&] { return client.StreamStderr(ctx, req); });
    });
    if (forwarded) return err;
  }
  grpcStreamAdapter adapter(stream);
  return Pm->StreamStderr(req.pid(), adapter);
}

// ---------------------------------------------------------------- files

Error AgentServerAPI::RetrieveFile(const ::FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) {
  return Ftm->RetrieveFile(req, stream);
}

Error AgentServerAPI::StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) {
  return Ftm->StoreFile(stream);
}

Error AgentServerAPI::CreateTempDir(const Context&, const Empty&, ::TempDir* resp) {
  auto dir = Fm->CreateTempDir();
  if (!dir.ok()) return dir.error();
  resp->set_path(*dir);
  return nullptr;
}

Error AgentServerAPI::Mkdir(const Context&, const ::MkdirRequest& req, Empty*) {
  if (Error err = RefuseNul(req.path())) return err;
  return Fm->Mkdir(req.path());
}

Error AgentServerAPI::Rm(const Context& ctx, const ::RmRequest& req, Empty*) {
  if (Error err = RefuseNul(req.path())) return err;
  if (Privileges) {
    auto [forwarded, err] =
        Privileges->Forward(ctx, "Rm", [&](const auto& client) -> Error { return client.Rm(ctx, req).error(); });
    if (forwarded) return err;
  }
  return Fm->Rm(req.path(), req.recursive(), req.force());
}

Error AgentServerAPI::MakeWritable(const Context&, const ::MakeWritableRequest& req, Empty*) {
  if (Error err = RefuseNul(req.path())) return err;
  return Fm->MakeWritable(req.path(), req.recursive());
}

Error AgentServerAPI::Chown(const Context&, const ::ChownRequest& req, Empty*) {
  if (Error err = RefuseNul(req.path())) return err;
  return Fm->Chown(req.path(), req.owner(), req.recursive());
}

Error AgentServerAPI::ListFiles(const Context& ctx, const ::ListFilesRequest& req, ::ListFilesResponse* resp) {
  for (const auto& path : req.paths()) {
    if (Error err = RefuseNul(path)) return err;
  }
  for (const auto& path : req.paths()) {
    auto* infos = resp->add_responses();
    for (const auto& fi : Fm->ListFiles(path, ctx)) *infos->add_fileinfos() = fileInfoToProto(fi);
    // A walk that stopped at the call's end is no answer.
    if (Error err = ctx.Err()) return err;
  }
  return nullptr;
}

// ---------------------------------------------------------------- target

Error AgentServerAPI::GetTargetInfo(const Context&, const Empty&, ::TargetInfo* resp) {
  auto info = systeminfo::GetTargetInfo(*SystemInfo, *Checker);
  if (!info.ok()) return info.error();
  auto msg = TargetInfoToProto(&*info);
  if (!msg.ok()) return msg.error();
  *resp = *msg;
  return nullptr;
}

Error AgentServerAPI::ListProcesses(const Context&, const Empty&, ::ProcessList* resp) {
  auto list = SystemInfo->ListProcesses();
  if (!list.ok()) return list.error();
  auto msg = ProcessInfoToProto(&*list);
  if (!msg.ok()) return msg.error();
  *resp = *msg;
  return nullptr;
}

Error AgentServerAPI::ListAndroidPackages(const Context&, const Empty&, ::AndroidPackageList* resp) {
  auto list = android::ListPackages(*Pm);
  if (!list.ok()) return list.error();
  *resp = *list;
  return nullptr;
}

Error AgentServerAPI::SetAffinity(const Context&, const ::AffinityRequest&, Empty*) {
  return targetagentproto::Unimplemented("SetAffinity");
}

// ---------------------------------------------------------------- streams

Error AgentServerAPI::StreamLogs(const Empty&, targetagentproto::TargetAgent_StreamLogsServer& stream) {
  const int open = ++logStreams_;
  util::ScopeCleaner counted([this] { --logStreams_; });
  if (open > kMaxLogStreams) {
    return rpc::NewStatus(grpc::StatusCode::RESOURCE_EXHAUSTED, "the agent streams its log to as many calls as it takes");
  }
  auto [ctx, cancel] = UntilClosed(stream.context());
  std::shared_ptr<grpcserver::LogBuffer> buffer = LogBuffer;
  if (!buffer) {
    ctx.Wait();
    cancel();
    return nullptr;
  }
  auto removeWake = ctx.AfterDone([buffer] { buffer->Wake(); });
  Error result;
  for (;;) {
    auto entry = buffer->Next([&ctx] { return ctx.Done(); });
    if (!entry) break;
    if (Error err = stream.Send(*entry)) {
      result = err;
      break;
    }
  }
  // Stopped by the server, not by the caller: what was logged before the
  // stop is still sent, without waiting for more, so that the last calls'
  // entries reach the caller's log.
  if (!result && !stream.context().Done()) {
    for (size_t n = buffer->Size(); n > 0; --n) {
      auto entry = buffer->TryNext();
      if (!entry || stream.Send(*entry)) break;
    }
  }
  removeWake();
  cancel();
  return result;
}

namespace {

// The header a waiting lock call sends: who holds the lock, as far as the
// kernel tells. A client that does not know these keys ignores them; the
// lock's grant is still the stream's first message.
rpc::Metadata LockHolderHeader(const filelock::LockHolder& holder) {
  rpc::Metadata md;
  if (!holder.Known()) return md;
  md.emplace("lock-holder-pid", std::to_string(holder.pid));
  md.emplace("lock-holder-uid", std::to_string(holder.uid));
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(holder.uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    // Only a name that is a valid header value as it is; the uid says the
    // rest.
    const std::string name = found->pw_name;
    const bool plain = !name.empty() && name.size() <= 64 &&
                       name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-$") ==
                           std::string::npos;
    if (plain) md.emplace("lock-holder-user", name);
  }
  return md;
}

// What a lock call that ended with `err` answers. A call ended by the
// server's stop (`closedHere`) ends without an error of its own.
Error LockCallResult(const Context& callCtx, Error err, bool closedHere) {
  if (!err) return nullptr;
  if (closedHere && (errors::Is(err, errors::Canceled()))) return nullptr;
  Log(callCtx).WithError(err).Error("Failed to acquire exclusive lock on target agent");
  if (auto lp = errors::As<filelock::LockPathError>(err)) {
    return message::WithMetadata(message::Wrap("common.PATH_CREATION_FAILED", err),
                                 {{"path", lp->Path()}, {"permissions", "777"}});
  }
  return err;
}

}  // namespace

Error AgentServerAPI::HoldLock(const Empty&, targetagentproto::TargetAgent_HoldLockServer& stream) {
  auto [ctx, cancel] = UntilClosed(stream.context());
  Error err = cpl->HoldLock(ctx, [&stream] { (void)stream.Send(::LockGranted()); });
  bool closedHere = !stream.context().Done() && ctx.Done();
  cancel();
  return LockCallResult(stream.context(), std::move(err), closedHere);
}

void AgentServerAPI::StartHoldLock(const Empty&, targetagentproto::TargetAgent_HoldLockServer& stream,
                                   std::function<void(Error)> done) {
  auto [ctx, cancel] = UntilClosed(stream.context());
  struct Hold {
    std::mutex mu;
    bool granted = false;
    bool ended = false;
    Context::CancelFunc removeWatch;
  };
  auto hold = std::make_shared<Hold>();
  std::shared_ptr<filelock::CrossProcessLock> lock = cpl;
  const Context callCtx = stream.context();
  // Once, whichever comes first: the call's (or the server's) end, or the
  // failure to take the lock.
  auto end = [hold, lock, callCtx, ctx = ctx, cancel = cancel, done](Error failure,
                                                                  const std::shared_ptr<filelock::CrossProcessLock::Waiter>& waiter) {
    bool granted;
    {
      std::lock_guard<std::mutex> g(hold->mu);
      if (hold->ended) return;
      hold->ended = true;
      granted = hold->granted;
    }
    if (waiter) lock->Release(waiter);
    Error err = failure;
    if (!err && !granted) err = ctx.Err();
    const bool closedHere = !callCtx.Done() && ctx.Done();
    cancel();
    done(message::AsGRPCStatus(message::BoundedStatus(LockCallResult(callCtx, std::move(err), closedHere))));
  };
  auto waiter = lock->Acquire(
      [hold, &stream] {
        // Under the hold's lock: the call cannot end (and its stream go)
        // while the grant is being sent; the send does not wait.
        std::lock_guard<std::mutex> g(hold->mu);
        if (hold->ended) return;
        hold->granted = true;
        (void)stream.Send(::LockGranted());
      },
      [end](Error err) { end(std::move(err), nullptr); },
      [hold, &stream](const filelock::LockHolder& holder) {
        // Under the hold's lock, like the grant: the header goes out before
        // it, and never on a call that has ended.
        std::lock_guard<std::mutex> g(hold->mu);
        if (hold->ended || hold->granted) return;
        (void)stream.SendHeader(LockHolderHeader(holder));
      });
  ctx.AfterDone([end, waiter] { end(nullptr, waiter); });
}

}  // namespace lumetra::grpcserver
