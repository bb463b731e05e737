#pragma once
// The execution context of a stage list: what the stages of a recipe script
// reach the engine through. One is built with every stage list (a run, a
// readiness check, recipe information, parameter validation, the renderers
// of a recipe) and wired to what that list has: the run's collector and
// transfer manager, the connected target and its agent, the runs being
// rendered. Its suppliers are read at every call, so a call sees what the
// stages that set them up have found so far.
//
// Tool integrations run, probe and validate through engine localities: the
// target's (made with every call) and the host's (made on first request).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/notifiers/deferred.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/recipe/transfer/collectors.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/run/capabilities.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/tool/deployer/deployer.h"
#include "quarv-engine/tool/locality.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::targetsession {
class TargetSessionProvider;
}
namespace lumetra::tool {
class RunFileBudget;
}  // namespace lumetra::tool
namespace lumetra::packages {
class PackageManager;
}
namespace lumetra::targetagentproto {
class TargetAgentClient;
}

namespace lumetra::recipe {

// The largest host file a script may read whole.
inline constexpr uint64_t kMaxScriptHostFileBytes = uint64_t{64} << 20;

// How often an attached workload's process is looked for on the target.
inline constexpr std::chrono::seconds kWorkloadMonitorInterval{1};

using TargetPlatformSupplierFunc = std::function<std::shared_ptr<const conductor::TargetPlatform>()>;
using TargetDescriptionSupplierFunc = std::function<std::shared_ptr<const target::Description>()>;
using PlatformConfigurationSupplierFunc = std::function<conductor::PlatformConfiguration()>;
using ToolPathsSupplierFunc = std::function<tool::deployer::BaseToolDeploymentPaths()>;
using TargetFilesystemSupplierFunc = std::function<std::shared_ptr<conductor::TargetFilesystem>()>;

// The host file system as scripts see it.
struct FileHandler {
  // Reads a whole host file, at most kMaxScriptHostFileBytes of it.
  Result<std::string> ReadFile(const std::string& path) const;
};

class RunExecutionContext final : public ExecutionContext {
 public:
  TargetPlatformSupplierFunc TargetPlatform;
  // Null outside recipe runs: nothing can be stored or collected then.
  std::shared_ptr<recipe::Collector> Collector;
  std::shared_ptr<recipe::RecipeCtx> RecipeCtx;
  TargetDescriptionSupplierFunc TargetInfoSupplier;
  recipe::FileHandler FileHandler;
  AgentConnSupplier AgentSupplier;
  std::vector<run::RunDescription> RunDescriptions;
  std::vector<std::shared_ptr<const cdf::ModelView>> RunModels;
  // At the positions of RunDescriptions.
  std::vector<run::RunCapabilities> RunCapabilities;
  PlatformConfigurationSupplierFunc PlatformConfigurationSupplier;
  ToolPathsSupplierFunc ToolPathsSupplier;
  TargetFilesystemSupplierFunc TargetFilesystemSupplier;
  std::shared_ptr<notifiers::StageNotifier> StageNotifier;
  std::shared_ptr<notifiers::DeferredActions> DeferredActions;
  std::shared_ptr<packages::PackageManager> PackageManager;
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions;
  featureflags::Flags FeatureFlags;
  std::shared_ptr<run::UserMessageWriter> UsrMessageWriter;
  // What the run's files written by its tools may take together, shared by
  // every stage of the run; null: no bound.
  std::shared_ptr<tool::RunFileBudget> RunFiles;

  const recipe::RecipeCtx& GetRecipeCtx() const override;
  std::optional<target::Description> TargetInfo() const override;
  featureflags::Flags GetFeatureFlags() const override { return FeatureFlags; }
  std::vector<run::RunDescription> GetRunDescriptions() const override { return RunDescriptions; }
  std::vector<std::shared_ptr<const cdf::ModelView>> GetRunModels() const override { return RunModels; }
  Result<run::ToolCapabilities> GetToolCapabilities(int64_t run_index, const std::string& tool_name,
                                                    int64_t invocation) const override;
  std::string GetTool(const std::string& name, const std::string& version) const override;
  std::string ToolsDir() const override;
  std::map<std::string, std::string> ToolVersions() const override;
  DiscoveryCacheContext GetDiscoveryCacheContext() const override;
  void ProbeToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                  std::vector<tool::IntegrationContext>& contexts,
                                  std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) override;
  void ValidateToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                     std::vector<tool::IntegrationContext>& contexts,
                                     std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) override;
  std::function<void()> RunToolIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                            std::vector<tool::IntegrationContext>& contexts,
                                            std::vector<Error>& errs) override;
  void LogInfo(const Context& ctx, const std::string& text) override;
  void LogWarn(const Context& ctx, const std::string& text) override;
  void WriteUserMessage(const Context& ctx, const std::string& level, const std::string& message) override;
  Result<std::string> ReadHostFile(const std::string& path) const override;
  Error QueueFileRetrieval(const std::string& target_path, const std::string& dest_relative_path,
                           const cdf::ComponentType& type, const tool::TransferOptions& options) override;
  Result<conductor::RunCommandOutput> RunCommand(const Context& ctx, const std::shared_ptr<cmdsync::CommandState>& state,
                                                 const conductor::RunCommandSpecificType& command) override;
  Result<std::string> StoreComponent(const std::string& relative_path, const cdf::ComponentType& type) override;
  // The process-wide CPU telemetry catalog.
  const TelemetrySpecificationLookup* TelemetrySpecifications() const override;

  // ---- engine localities ----

  // The localities of one tool-running call: the context they run under,
  // the resolver and the clean-up (cancel the context, then host, then
  // target; once).
  struct Localities {
    Context Ctx = Context::Background();
    // The target's agent connection.
    std::shared_ptr<agent::AgentConn> Conn;
    tool::EngineLocality Target;
    tool::EngineLocalityResolver Resolve;
    std::function<void()> Cleanup;
  };
  // Builds the localities under `parent`; fails when there is no agent
  // connection or no target platform yet.
  Result<Localities> buildEngineLocalities(const Context& parent, bool preserve_temporary_dirs);

  // Whether every integration's factory exists in `registry` and says it
  // can stop (a factory that cannot tell counts as yes).
  static bool integrationsSupportStop(const std::vector<tool::IntegrationContext>& contexts,
                                      const tool::Registry& registry);
  // Records stop support of the run's tools; see RunToolIntegrations.
  Error recordSupportsStop(const Context& ctx, const std::vector<tool::IntegrationContext>& contexts,
                           const tool::Registry& registry);

 private:
  enum class checkKind { probe, validate };
  void checkTools(checkKind kind, const Context& ctx, cmdsync::CommandStateChannel* ch,
                  std::vector<tool::IntegrationContext>& contexts, std::vector<tool::ProbeResult>& results,
                  std::vector<Error>& errs);
  tool::LocalityWithCleanup buildLocality(const std::string& name, const Context& locality_ctx,
                                          const agent::CancelCauseFunc& cancel_locality,
                                          const std::shared_ptr<agent::AgentConn>& conn,
                                          const conductor::TargetPlatform& platform, bool preserve_temporary_dirs,
                                          const std::string& tools_root);
};

// The file collector and capability publisher of a locality whose flow
// records no run (readiness, information and validation lists): every
// request fails and nothing is written.
class NoRunFileCollector final : public tool::FileCollector,
                                 public tool::CapabilityPublisher,
                                 public tool::scripted::ComponentPathProvider {
 public:
  Result<std::string> AddComponent(const std::string& entity_dir, const std::string& component_type,
                                   const std::string& file_name) override;
  Error QueueFileRetrieval(const std::string& entity_dir, const std::string& source_path,
                           const std::string& file_name, const std::string& component_type,
                           const tool::TransferOptions& options) override;
  Error PublishCapabilityComponent(const std::string& entity_dir, const std::string& component_type,
                                   const std::string& file_name,
                                   const std::function<Error(const std::string& path)>& write) override;
  Result<std::string> ComponentPath(const std::string& entity_dir, const std::string& file_name) override;
};

// Watches the processes of attached workloads on the target: once one of
// them is gone, its stop signal closes (the reason "profiled workload
// ended" is logged).
class workloadMonitor {
 public:
  workloadMonitor(std::shared_ptr<const targetagentproto::TargetAgentClient> client, const Context& parent,
                  std::set<int32_t> pids, std::chrono::steady_clock::duration interval = kWorkloadMonitorInterval);
  ~workloadMonitor();
  workloadMonitor(const workloadMonitor&) = delete;
  workloadMonitor& operator=(const workloadMonitor&) = delete;

  const cmdsync::Signal& StopSignal() const { return stop_; }
  // Ends the watching task and waits for it; later calls do nothing.
  void Shutdown();

 private:
  void run();
  // True when a watched process is gone.
  bool check();
  void stopTools(const std::string& reason);

  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::set<int32_t> pids_;
  std::chrono::steady_clock::duration interval_;
  cmdsync::Signal stop_;
  std::once_flag stopOnce_;
  std::once_flag shutdownOnce_;
  std::thread task_;
};

// The process ids of the integrations that attach to a running process.
std::set<int32_t> workloadMonitorTargets(const std::vector<tool::IntegrationContext>& contexts);

// A signal closed by the first of the given signals to close, or the
// context's end. The returned function stops watching.
std::pair<cmdsync::Signal, std::function<void()>> mergeStopSignals(const Context& ctx,
                                                                   const std::vector<cmdsync::Signal>& signals);

// "copy destination %q is outside the run and the tool's temporary
// directories" unless the cleaned `destination` is absolute and lies inside
// one of `allowed_dirs`.
Error checkCopyDestination(const std::string& destination, const std::vector<std::string>& allowed_dirs);

}  // namespace lumetra::recipe
