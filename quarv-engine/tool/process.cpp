#include "quarv-engine/tool/process.h"

#include <array>
#include <string_view>

#include "api/rpc/rpc.h"
#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::tool {

using conductor::ExecutionErrorKind;

Error validateLaunchCommand(const process::LaunchCommand* command) {
  if (!command) return message::New("agent.api.MISSING_LAUNCH_REQUEST");
  if (command->Command.empty() || command->Command.front().empty()) return message::New("agent.api.MISSING_COMMAND");
  Error err = process::ValidateLaunchCommand(command);
  if (!err) return nullptr;
  if (errors::Is(err, process::ErrMissingLaunchCommand())) return message::New("agent.api.MISSING_LAUNCH_REQUEST");
  if (errors::Is(err, process::ErrMissingExecutable())) return message::New("agent.api.MISSING_COMMAND");
  return message::Wrap("agent.api.INVALID_LAUNCH_REQUEST", err);
}

Error validateAgentExecutionEncoding(const process::LaunchCommand* command) {
  auto invalid = [] { return conductor::NewExecutionErrorReason(ExecutionErrorKind::INVALID_REQUEST, "unknown"); };
  if (!command) return invalid();
  auto ok = [](const std::string& s) { return rpc::IsValidUTF8(s); };
  if (!ok(command->WorkingDirectory)) return invalid();
  if (command->TemporaryDirectory) {
    if (!ok(command->TemporaryDirectory->EnvironmentVariable) || !ok(command->TemporaryDirectory->ParentDirectory))
      return invalid();
  }
  for (const auto& a : command->Command)
    if (!ok(a)) return invalid();
  for (const auto& a : command->Affinity)
    if (!ok(a)) return invalid();
  for (const auto& [k, v] : command->Environment)
    if (!ok(k) || !ok(v)) return invalid();
  return nullptr;
}

Error cleanupFailureFromProto(const std::string& reason) {
  if (reason.empty()) return nullptr;
  static constexpr std::array<std::string_view, 14> kKnown = {
      "timeout",          "cancelled",          "not_found",           "unsupported",
      "connection_lost",  "invalid_request",    "not_a_directory",     "invalid_protocol",
      "permission_denied", "connection_refused", "helper_exit_failure", "invalid_executable_format",
      "working_directory_not_found", "working_directory_permission_denied"};
  std::string kept = "unknown";
  for (auto k : kKnown) {
    if (reason == k) kept = std::string(k);
  }
  return std::make_shared<CleanupError>(
      conductor::NewExecutionErrorReason(ExecutionErrorKind::TRANSPORT_FAILED, kept));
}

Error classifyStreamReceiveError(const Context& streamCtx, const Error& err) {
  Error cause = agent::Cause(streamCtx);
  if (cause && errors::Is(cause, errors::Canceled())) return message::Wrap("engine.common.USER_CANCELED", err);
  auto status = rpc::StatusOf(err);
  if (status) {
    if (auto m = message::IsMessage(message::FromGRPCStatus(err))) return m;
  }
  if ((cause && errors::Is(cause, agent::ErrAgentConnectionLost())) ||
      (status && status->Code() == grpc::StatusCode::UNAVAILABLE)) {
    return message::Wrap("engine.agent.connection.TRANSPORT_ERROR", err);
  }
  return message::Wrap("engine.agent.process_stream.RECEIVE_FAILED", err);
}

Error killAgentProcess(const Context& ctx, const targetagentproto::TargetAgentClient& client, int32_t pid,
                       bool privileged, PrivilegeSession* session) {
  auto kill = [&](const Context& c) -> Error {
    ::KillProcessRequest req;
    req.set_pid(pid);
    return client.KillProcess(c, req).error();
  };
  if (privileged && session) return session->Invoke(ctx, "KillProcess", kill);
  return kill(ctx);
}

void pipeStream(const Context& streamCtx, const std::string& label, OutputStream& stream, PipeWriter& writer) {
  for (;;) {
    auto chunk = stream.Recv();
    if (!chunk.ok()) {
      if (rpc::IsEndOfStream(chunk.error())) {
        writer.Close();
        return;
      }
      logx::FromContext(streamCtx)
          .WithField("err", errors::TextOf(chunk.error()))
          .WithField("stream", label)
          .Error("stream receive error");
      writer.CloseWithError(classifyStreamReceiveError(streamCtx, chunk.error()));
      return;
    }
    if (chunk->data().empty()) continue;
    if (Error werr = writer.Write(chunk->data())) {
      writer.Close();
      logx::FromContext(streamCtx).WithField("err", errors::TextOf(werr)).WithField("stream", label).Error(
          "pipe writer error");
      return;
    }
  }
}

// ---------------------------------------------------------------- handle

namespace {
bool Streamed(process::RedirectMode m) {
  return m == process::RedirectMode::STREAM || m == process::RedirectMode::BOTH;
}
}  // namespace

Result<std::shared_ptr<AgentProcessHandle>> NewAgentProcessHandle(
    const Context& ctx, int32_t pid, std::shared_ptr<const targetagentproto::TargetAgentClient> client,
    process::RedirectMode stdoutMode, const std::string& stdoutPath, bool privileged,
    process::RedirectMode stderrMode, const std::string& stderrPath, std::shared_ptr<PrivilegeSession> session) {
  (void)stdoutPath;
  (void)stderrPath;
  auto h = std::shared_ptr<AgentProcessHandle>(new AgentProcessHandle());
  h->ctx_ = ctx;
  auto [waitCtx, cancelIO] = Context::WithCancel(ctx);
  auto [streamCtx, cancelStreams] = Context::WithCancel(waitCtx);
  h->waitCtx_ = waitCtx;
  h->cancelIO_ = cancelIO;
  h->cancelStreams_ = cancelStreams;
  h->pid_ = pid;
  h->client_ = client;
  h->asPrivileged_ = privileged;
  h->privilegeSession_ = session;

  auto open = [&](bool out, std::shared_ptr<OutputStream>& dest) -> Error {
    auto call = [&](const Context& c) -> Error {
      ::ProcessStreamRequest req;
      req.set_pid(pid);
      auto s = out ? client->StreamStdout(c, req) : client->StreamStderr(c, req);
      if (!s.ok()) return s.error();
      dest = *s;
      return nullptr;
    };
    if (privileged && session) return session->Invoke(streamCtx, out ? "StreamStdout" : "StreamStderr", call);
    return call(streamCtx);
  };
  std::shared_ptr<OutputStream> outStream, errStream;
  Error err;
  if (Streamed(stdoutMode)) err = open(true, outStream);
  if (!err && Streamed(stderrMode)) err = open(false, errStream);
  if (err) {
    cancelStreams();
    cancelIO();
    return err;
  }

  std::vector<std::thread> pumps;
  auto start = [&](std::shared_ptr<OutputStream> stream, const char* label, std::shared_ptr<PipeReader>& reader) {
    auto [r, w] = NewPipe();
    reader = r;
    pumps.emplace_back([streamCtx = streamCtx, label = std::string(label), stream, w = w] {
      pipeStream(streamCtx, label, *stream, *w);
    });
  };
  if (outStream) start(outStream, "stdout", h->stdoutPipeReader_);
  if (errStream) start(errStream, "stderr", h->stderrPipeReader_);
  h->watcher_ = std::thread([pumps = std::move(pumps), cancelStreams = cancelStreams]() mutable {
    for (auto& t : pumps) t.join();
    cancelStreams();
  });
  return h;
}

AgentProcessHandle::~AgentProcessHandle() {
  // Nobody reads any more: end the streams and let blocked pumps go.
  if (cancelIO_) cancelIO_();
  if (stdoutPipeReader_) stdoutPipeReader_->CloseWithError(nullptr);
  if (stderrPipeReader_) stderrPipeReader_->CloseWithError(nullptr);
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
}

Error AgentProcessHandle::call(const Context& ctx, const std::string& request, const PrivilegeSession::Call& fn) {
  if (asPrivileged_ && privilegeSession_) return privilegeSession_->Invoke(ctx, request, fn);
  return fn(ctx);
}

std::pair<int, Error> AgentProcessHandle::Wait() {
  std::optional<::WaitProcessResponse> resp;
  Error err = call(waitCtx_, "WaitProcess", [&](const Context& c) -> Error {
    ::WaitProcessRequest req;
    req.set_pid(pid_);
    auto r = client_->WaitProcess(c, req);
    if (!r.ok()) return r.error();
    resp = *r;
    return nullptr;
  });
  if (!resp) return {0, err};
  if (!resp->cleanup_failure_reason().empty())
    err = errors::Join({err, cleanupFailureFromProto(resp->cleanup_failure_reason())});
  return {resp->exit_code(), err};
}

Error AgentProcessHandle::Kill() {
  auto [ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx_), kAgentCleanupTimeout);
  Error err = killAgentProcess(ctx, *client_, pid_, asPrivileged_, privilegeSession_.get());
  cancel();
  if (err) {
    cancelIO_();
    if (stdoutPipeReader_) stdoutPipeReader_->CloseWithError(err);
    if (stderrPipeReader_) stderrPipeReader_->CloseWithError(err);
  }
  return err;
}

Error AgentProcessHandle::Interrupt() {
  return call(ctx_, "InterruptProcess", [&](const Context& c) -> Error {
    ::InterruptProcessRequest req;
    req.set_pid(pid_);
    return client_->InterruptProcess(c, req).error();
  });
}

Error AgentProcessHandle::WriteStdin(const std::string& data) {
  return call(ctx_, "WriteToStdin", [&](const Context& c) -> Error {
    ::StdinChunk req;
    req.set_pid(pid_);
    req.set_data(data);
    return client_->WriteToStdin(c, req).error();
  });
}

}  // namespace lumetra::tool
