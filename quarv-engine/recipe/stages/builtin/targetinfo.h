#pragma once
// Recording what the target is and what runs on it: the agent's description
// of the target (OS, CPUs, clusters) and its process list, written as
// components of the run, and the check that an attach PID exists.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/recipe/stages/builtin/agentconnection.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/target/target.h"

class ProcessList;

namespace lumetra::recipe::stages {

inline constexpr const char* kFailureCollectTargetInfo = "failure_collect_target_info";
inline constexpr const char* kTargetPIDsComponentPath = run::kProcessListPath;

using TargetDescriptionSupplier = std::function<std::shared_ptr<const target::Description>()>;
// The three absolute paths to write: os, cluster, cpus.
using OutputPathSupplier = std::function<std::vector<std::string>()>;
using TargetCollectorOutputSink = std::function<void(const TargetCollectorOutputs&)>;

// Encodes `value` as JSON and writes it atomically with mode 0644.
Error marshallAndWrite(const std::string& path, const util::OrderedJSON& value);

class CollectTargetInfoStage final : public Stage {
 public:
  CollectTargetInfoStage() {
    InfoSupplier = [this] { return info_; };
  }
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureCollectTargetInfo; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Collecting target information"; }

  // Writes the os, cluster and cpus files of the collected description.
  Error WriteTargetInfo(const std::vector<std::string>& paths) const;

  stages::OutputPathSupplier OutputPathSupplier;
  stages::AgentConnSupplier AgentSupplier;
  stages::TargetCollectorOutputSink TargetCollectorOutputSink;
  stages::TargetDescriptionSupplier InfoSupplier;

 private:
  std::shared_ptr<const target::Description> info_;
};
// Announces the stage's three outputs to `sink` when it is set.
std::shared_ptr<CollectTargetInfoStage> NewCollectTargetInfoStage(OutputPathSupplier paths,
                                                                  TargetCollectorOutputSink sink,
                                                                  AgentConnSupplier agent);
// The description as the os, cluster and cpus files hold it.
util::OrderedJSON targetInfoOSJSON(const target::Description& info, int os_family);
util::OrderedJSON targetInfoClusterJSON(const target::Description& info);
util::OrderedJSON targetInfoCPUsJSON(const target::Description& info);

// What a command line is stored as: it may carry the run's own secrets (the
// command that started the run lists its parameters).
using CommandLineMask = std::function<std::string(std::string)>;

// Whether a process's command line is stored; a process whose line is not
// keeps its pid, name and user.
using CommandLineKeep = std::function<bool(const ::ProcessInfo&)>;

// Writes the process list file (pid, name, username, command_line), each
// command line through `mask` when one is given, and empty where `keep`
// says no, with mode 0600.
Error WritePIDList(const ::ProcessList& list, const std::string& path, const CommandLineMask& mask = nullptr,
                   const CommandLineKeep& keep = nullptr);

// For a process list of this host: the command lines of the processes of
// the user who owns the run folder `run_dir` (under sudo the invoking user,
// whose store it is), and of the process `workload_pid` (when above 0) and
// its descendants, read from `proc` (this host's /proc). A run folder whose
// owner cannot be named keeps the command lines of the workload's tree only.
CommandLineKeep OwnerAndWorkloadCommandLines(const std::string& run_dir, int32_t workload_pid,
                                             const std::string& proc = "/proc");

class CollectTargetPIDStage final : public Stage {
 public:
  // With `local_pid` set, the list is this host's and keeps command lines
  // as OwnerAndWorkloadCommandLines says, for that workload pid (0: none).
  CollectTargetPIDStage(AgentConnSupplier agent, std::shared_ptr<run::RunManifestUpdater> updater,
                        CommandLineMask mask = nullptr, std::optional<int32_t> local_pid = std::nullopt)
      : agentSupplier_(std::move(agent)),
        manifestUpdater_(std::move(updater)),
        mask_(std::move(mask)),
        localPid_(local_pid) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureCollectTargetInfo; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Collecting target information (running processes)"; }

 private:
  AgentConnSupplier agentSupplier_;
  std::shared_ptr<run::RunManifestUpdater> manifestUpdater_;
  CommandLineMask mask_;
  std::optional<int32_t> localPid_;
};
std::shared_ptr<CollectTargetPIDStage> NewCollectTargetPIDStage(AgentConnSupplier agent,
                                                                std::shared_ptr<run::RunManifestUpdater> updater,
                                                                CommandLineMask mask = nullptr,
                                                                std::optional<int32_t> local_pid = std::nullopt);

class ValidateTargetPIDStage final : public Stage {
 public:
  explicit ValidateTargetPIDStage(int32_t pid) : Pid(pid) {}
  bool AlwaysExecute() const override { return false; }
  std::string ErrorType() const override { return kFailureCollectTargetInfo; }
  StageResult Execute(StageContext& ctx) override;
  std::string Name() const override { return "Validating selected PID matches a process running on the target"; }
  Error pidNotFoundError(int32_t pid) const;

  int32_t Pid;
};
std::shared_ptr<ValidateTargetPIDStage> NewValidateTargetPIDStage(int32_t pid);

}  // namespace lumetra::recipe::stages
