#pragma once
// The process manager: every process the agent starts for the engine. It
// starts a process (on Linux under a group controller), registers it under
// its pid, waits for it, interrupts and kills it, streams its output, feeds
// its input, runs commands to completion and stops everything at shutdown.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"
#include "tessan-agent/process/direct.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/startprocess.h"
#include "tessan-agent/process/streams.h"
#include "tessan-agent/process/supervision/controllerprogram.h"

namespace lumetra::process {

class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  virtual std::pair<std::optional<CommandResult>, Error> ExecCommand(const lumetra::Context& ctx, const LaunchCommand* lc) = 0;
  virtual Error InterruptProcess(int pid) = 0;
  virtual Error KillProcess(int pid) = 0;
  virtual void ReleaseProcessHandles(const std::vector<int>& pids) = 0;
  virtual Error Shutdown(bool force) = 0;
  // The pid of the started process (the workload's under a controller).
  virtual Result<int> StartProcess(process::StartProcess* req) = 0;
  virtual Error StreamStderr(int pid, StreamChunkSender& sender) = 0;
  virtual Error StreamStdout(int pid, StreamChunkSender& sender) = 0;
  virtual std::pair<int, Error> WaitProcess(const lumetra::Context& ctx, int pid) = 0;
  virtual Error WriteToStdin(int pid, std::string_view data) = 0;
  virtual Result<std::unique_ptr<launchCommand>> buildCmd(const LaunchCommand& lc) = 0;
  virtual Error setCPUAffinityAfterStart(int pid, const std::vector<std::string>& affinity) = 0;
  // A StartProcess is on its way: whatever its start needs ready is made
  // ready now, without waiting. Nothing by default.
  virtual void AnticipateStart() {}
};

struct ProcessManagerOptions {
  // The program run as "start-group-controller"; empty: the controller
  // program beside this process's executable when it is there, else this
  // process's own executable.
  std::string ControllerExecutable;
  // When the controller is the controller program (kControllerProgramSuffix),
  // or the agent's own program where no controller program lies beside it,
  // one instance of it runs in its serving mode for the manager's lifetime
  // and makes every controller without an exec; the exec of the program
  // remains the fallback.
  bool PreparedControllers = true;
  // Where "Launch command" and the controller's re-logged diagnostics go
  // (null: the process logger).
  std::shared_ptr<logging::Logger> Logger;
};

class processCommon;

class UnixProcessManager final : public ProcessManager {
 public:
  explicit UnixProcessManager(ProcessManagerOptions options = {});
  ~UnixProcessManager() override;

  std::pair<std::optional<CommandResult>, Error> ExecCommand(const lumetra::Context& ctx, const LaunchCommand* lc) override;
  Error InterruptProcess(int pid) override;
  Error KillProcess(int pid) override;
  void ReleaseProcessHandles(const std::vector<int>& pids) override;
  Error Shutdown(bool force) override;
  Result<int> StartProcess(process::StartProcess* req) override;
  Error StreamStderr(int pid, StreamChunkSender& sender) override;
  Error StreamStdout(int pid, StreamChunkSender& sender) override;
  std::pair<int, Error> WaitProcess(const lumetra::Context& ctx, int pid) override;
  Error WriteToStdin(int pid, std::string_view data) override;
  Result<std::unique_ptr<launchCommand>> buildCmd(const LaunchCommand& lc) override;
  Error setCPUAffinityAfterStart(int pid, const std::vector<std::string>& affinity) override;
  void AnticipateStart() override;

 private:
  std::shared_ptr<processCommon> common;
  std::shared_ptr<logging::Logger> log_;
};

// Logs every operation of `Delegate` ("<operation> called", then "failed" or
// "succeeded"); input data is logged by its length only.
class LoggingProcessManager final : public ProcessManager {
 public:
  LoggingProcessManager(std::shared_ptr<ProcessManager> delegate, std::shared_ptr<logging::Logger> logger)
      : Delegate(std::move(delegate)), Logger(std::move(logger)) {}

  std::pair<std::optional<CommandResult>, Error> ExecCommand(const lumetra::Context& ctx, const LaunchCommand* lc) override;
  Error InterruptProcess(int pid) override;
  Error KillProcess(int pid) override;
  void ReleaseProcessHandles(const std::vector<int>& pids) override;
  Error Shutdown(bool force) override;
  Result<int> StartProcess(process::StartProcess* req) override;
  Error StreamStderr(int pid, StreamChunkSender& sender) override;
  Error StreamStdout(int pid, StreamChunkSender& sender) override;
  std::pair<int, Error> WaitProcess(const lumetra::Context& ctx, int pid) override;
  Error WriteToStdin(int pid, std::string_view data) override;
  Result<std::unique_ptr<launchCommand>> buildCmd(const LaunchCommand& lc) override { return Delegate->buildCmd(lc); }
  Error setCPUAffinityAfterStart(int pid, const std::vector<std::string>& affinity) override {
    return Delegate->setCPUAffinityAfterStart(pid, affinity);
  }
  // Not an operation of its own: nothing is logged.
  void AnticipateStart() override { Delegate->AnticipateStart(); }

  std::shared_ptr<ProcessManager> Delegate;
  std::shared_ptr<logging::Logger> Logger;
};

// The fields "argumentCount", "environmentCount", "hasWorkingDirectory" and
// "executable" (when present) of a launch command.
logging::Fields launchCommandFields(const LaunchCommand& lc);

}  // namespace lumetra::process
