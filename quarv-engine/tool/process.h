#pragma once
// Processes through a target agent: the live handle of a started process,
// whose streamed outputs are pumped from the agent into local pipes, and the
// helpers the agent engine's process operations share (launch validation,
// stream failure classification, agent clean-up failures, kills).

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tool/pipe.h"
#include "quarv-engine/tool/privilegesession.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/streams.h"

namespace lumetra::tool {

// A live process started through an engine.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual Error Interrupt() = 0;
  virtual Error Kill() = 0;
  virtual int PID() const = 0;
  // Null when the output is not streamed.
  virtual std::shared_ptr<Reader> Stderr() const = 0;
  virtual std::shared_ptr<Reader> Stdout() const = 0;
  // (exit code, error).
  virtual std::pair<int, Error> Wait() = 0;
  virtual Error WriteStdin(const std::string& data) = 0;
};

// How long clean-up calls that must still reach the agent after a
// cancellation may take.
inline constexpr std::chrono::seconds kAgentCleanupTimeout{5};

// Wraps an error returned by the agent for a process whose outputs or files
// it could not clean up; matches what it wraps.
class CleanupError final : public ErrorValue {
 public:
  explicit CleanupError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return "cleanup failed: " + errors::TextOf(err_); }
  std::vector<Error> Causes() const override { return {err_}; }
  const Error& Unwrap() const { return err_; }

 private:
  Error err_;
};

// The agent's launch validation, as catalogue messages:
// agent.api.MISSING_LAUNCH_REQUEST, agent.api.MISSING_COMMAND or
// agent.api.INVALID_LAUNCH_REQUEST around the rejection.
Error validateLaunchCommand(const process::LaunchCommand* command);

// engine.conductor.execution.INVALID_REQUEST ("unknown") unless every text
// of the launch command is valid UTF-8.
Error validateAgentExecutionEncoding(const process::LaunchCommand* command);

// None for an empty reason; else a CleanupError around the TRANSPORT_FAILED
// execution error whose reason is the reported word when it is a known
// clean-up reason and "unknown" otherwise.
Error cleanupFailureFromProto(const std::string& reason);

// The error a stream receive failure is delivered to the reader as.
Error classifyStreamReceiveError(const Context& streamCtx, const Error& err);

// Sends KillProcess for `pid` on `ctx`, through the privilege session
// ("KillProcess") when `privileged`.
Error killAgentProcess(const Context& ctx, const targetagentproto::TargetAgentClient& client, int32_t pid,
                       bool privileged, PrivilegeSession* session);

// The streamed-output pump: copies the stream's chunks into the pipe until
// the stream ends or fails, or the reader goes away.
using OutputStream = targetagentproto::TargetAgent_StreamStdoutClient;
void pipeStream(const Context& streamCtx, const std::string& label, OutputStream& stream, PipeWriter& writer);

// The handle of a process started through the agent.
class AgentProcessHandle final : public ProcessHandle {
 public:
  ~AgentProcessHandle() override;

  Error Interrupt() override;
  Error Kill() override;
  int PID() const override { return pid_; }
  std::shared_ptr<Reader> Stderr() const override { return stderrPipeReader_; }
  std::shared_ptr<Reader> Stdout() const override { return stdoutPipeReader_; }
  std::pair<int, Error> Wait() override;
  Error WriteStdin(const std::string& data) override;

 private:
  friend Result<std::shared_ptr<AgentProcessHandle>> NewAgentProcessHandle(
      const Context&, int32_t, std::shared_ptr<const targetagentproto::TargetAgentClient>, process::RedirectMode,
      const std::string&, bool, process::RedirectMode, const std::string&, std::shared_ptr<PrivilegeSession>);
  AgentProcessHandle() = default;
  Error call(const Context& ctx, const std::string& request, const PrivilegeSession::Call& call);

  Context ctx_ = Context::Background();
  Context waitCtx_ = Context::Background();
  Context::CancelFunc cancelIO_;
  Context::CancelFunc cancelStreams_;
  int32_t pid_ = 0;
  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  std::shared_ptr<PipeReader> stderrPipeReader_;
  std::shared_ptr<PipeReader> stdoutPipeReader_;
  bool asPrivileged_ = false;
  std::shared_ptr<PrivilegeSession> privilegeSession_;
  // Waits for the pumps, then ends the stream context.
  std::thread watcher_;
};

// Opens the streamed outputs of process `pid` (stdout first) and starts their
// pumps. When an output cannot be opened, what was opened is cancelled and
// the error returned. The paths are not used.
Result<std::shared_ptr<AgentProcessHandle>> NewAgentProcessHandle(
    const Context& ctx, int32_t pid, std::shared_ptr<const targetagentproto::TargetAgentClient> client,
    process::RedirectMode stdoutMode, const std::string& stdoutPath, bool privileged,
    process::RedirectMode stderrMode, const std::string& stderrPath, std::shared_ptr<PrivilegeSession> session);

}  // namespace lumetra::tool
