#pragma once
// The engine a tool integration works through on one locality: file-system
// and process operations go to the locality's agent, run files and host
// files are the host's own, progress stages go to the run's stage notifier
// and user messages to the run's writer. The engine keeps what must be
// undone when the tool-running call that made it is cleaned up (temporary
// directories, open run files, unfinished progress stages, the agent's
// records of started processes) and undoes it in Cleanup.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/conductor/script.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/progress/eta.h"
#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/tool/engine.h"
#include "quarv-engine/tool/privilegesession.h"
#include "quarv-engine/tool/process.h"

namespace lumetra::tool {

// What one run may write through its run files in total, shared by every
// engine of the run: a write that would pass it is refused whole
// (engine.tool.run_files.LIMIT_REACHED), and what was written before stays.
class RunFileBudget {
 public:
  explicit RunFileBudget(uint64_t limit) : limit_(limit) {}
  // Takes `bytes` for a write to `path`, or refuses them.
  Error Take(uint64_t bytes, const std::string& path);
  // Gives back what a write took and did not write.
  void GiveBack(uint64_t bytes);
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// A run file on the host, open for appending until closed; with a budget,
// every write counts against it.
class hostFileHandle final : public FileHandle {
 public:
  hostFileHandle(std::string path, int fd, std::shared_ptr<RunFileBudget> budget = nullptr)
      : path_(std::move(path)), fd_(fd), budget_(std::move(budget)) {}
  ~hostFileHandle() override;
  Error Append(const std::string& text) override;
  Error Close() override;
  Result<std::string> Path() const override { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  int fd_;  // -1 once closed
  bool closed_ = false;
  Error closeErr_;
  std::shared_ptr<RunFileBudget> budget_;
};

// What an AgentEngine is built from.
struct AgentEngineOptions {
  std::shared_ptr<const targetagentproto::TargetAgentClient> client;
  std::shared_ptr<notifiers::StageNotifier> notifier;
  std::shared_ptr<run::UserMessageWriter> userMessageWriter;  // may be null
  // Every agent call runs under it; the engine's logger comes from it.
  Context execCtx = Context::Background();
  // Not ended by the end of execCtx; ends with the agent connection's cause
  // when the connection is lost.
  Context cleanupCtx = Context::Background();
  bool preserveTemporaryDirs = false;
  conductor::PlatformConfiguration targetPlatform;
  std::shared_ptr<PrivilegeSession> privilegeSession;
  // The clock of the progress estimators (tests); null: the steady clock.
  progress::ETAEstimator::NowFunc now;
  // What the run's files may take together; null: no bound.
  std::shared_ptr<RunFileBudget> runFileBudget;
};

// The largest host file ReadHostFile reads whole: 64 MiB, as the engine's
// other whole-file reads.
inline constexpr size_t kMaxHostFileBytes = size_t{64} << 20;

class AgentEngine final : public Engine {
 public:
  explicit AgentEngine(AgentEngineOptions options);

  Error Chown(const std::string& path, const std::string& owner, bool recursive) override;
  Result<std::shared_ptr<FileHandle>> CreateRunFile(const std::string& host_path) override;
  Result<std::string> CreateTempDir() override;
  Error EndProgress(const std::string& tracker) override;
  std::pair<std::optional<process::CommandResult>, Error> ExecCommand(
      const process::LaunchCommand& command) override;
  conductor::PlatformConfiguration GetPlatform() const override { return targetPlatform_; }
  void Log(const std::string& level, const std::string& message) override;
  Error MakeWritable(const std::string& path, bool recursive) override;
  Error Mkdir(const std::string& path) override;
  Error PreserveTempDir(const std::string& path) override;
  Result<std::string> ReadHostFile(const std::string& host_path) override;
  Error Rm(const std::string& path, bool recursive, bool force) override;
  Result<std::shared_ptr<ProcessHandle>> StartProcess(const process::StartProcess& request) override;
  Error StartProgressTracker(const std::string& tracker) override;
  Error UpdateProgress(const std::string& tracker, const std::string& message, double percent) override;
  void WriteUserMessage(const std::string& level, const std::string& message) override;

  // The agent execution method: a launch command, or a script through a
  // shell, run to completion over the agent's streams. Output beyond
  // process::kMaxCommandOutputBytes per stream is read and dropped, and the
  // outcome then names the stream and the limit beside the result.
  std::pair<std::optional<process::CommandResult>, Error> RunProcess(const Context& ctx,
                                                                     const process::LaunchCommand* command);
  std::pair<std::optional<process::CommandResult>, Error> RunScript(const Context& ctx,
                                                                    const conductor::ScriptRequest* request);

  // Ends every open tracker with "stage did not complete".
  void CleanupStages();
  // Undoes what the engine keeps; failures are logged. Called once.
  void Cleanup();

  // The clean-up context, or none when it ended because the agent connection
  // was lost.
  std::optional<Context> selectCleanupContext() const;
  // Removes a temporary directory, through the privilege session when the
  // agent refuses for lack of permission.
  Error rmTempDir(const Context& ctx, const std::string& path);
  void closeHostFiles();

  // Copies of the recorded pids (tests and diagnostics).
  std::vector<int32_t> ProcsToRelease() const;
  std::vector<int32_t> PrivilegeProcsToRelease() const;
  // The temporary directories this engine made and still owns.
  std::vector<std::string> TempDirs();

 private:
  Error invoke(const Context& ctx, bool privileged, const std::string& request, const PrivilegeSession::Call& call);
  logging::FieldLogger logger() const;

  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  std::shared_ptr<notifiers::StageNotifier> notifier_;
  Context execCtx_;
  Context cleanupCtx_;
  progress::ETAEstimator::NowFunc now_;

  // Guards stagesInFlight_, progressETAs_ and the two pid lists; held only to
  // change or copy them, never across an agent or notifier call.
  mutable std::mutex stateMu_;
  std::vector<std::string> stagesInFlight_;
  std::map<std::string, progress::ETAEstimator> progressETAs_;
  std::vector<int32_t> procsToRelease_;
  std::vector<int32_t> privilegeProcsToRelease_;

  std::mutex tempDirsMu_;
  std::vector<std::string> tempDirs_;
  bool preserveTemporaryDirs_;
  std::mutex hostFilesMu_;
  std::vector<std::shared_ptr<hostFileHandle>> hostFiles_;
  std::shared_ptr<run::UserMessageWriter> userMessageWriter_;
  conductor::PlatformConfiguration targetPlatform_;
  std::shared_ptr<PrivilegeSession> privilegeSession_;
  std::shared_ptr<RunFileBudget> runFileBudget_;
};

}  // namespace lumetra::tool
