#pragma once
// The recipe API that stages of real flows get: every operation works
// through the flow's execution context, and probe results are cached per API
// object so that a tool is not probed twice for one configuration on one
// agent connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/capabilities/capabilities.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/recipeparser/api.h"
#include "quarv-engine/run/capabilities.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipeparser {

// ---- records that cross the script boundary ----

struct RunDescriptionArg {
  std::string WorkloadType;
  scriptutils::Value Parameters;
  std::vector<std::string> ToolsUsed;
  bool IsRunInProgress = false;
  bool IsRunPhaseTwoComplete = false;
  static const scriptutils::RecordDesc& Fields();
};

struct ComponentTypeArg {
  std::string Name;
  std::string Version;
  static const scriptutils::RecordDesc& Fields();
};

struct ComponentEntry {
  std::string RelativePath;
  std::string FileName;
  ComponentTypeArg ComponentType;
  static const scriptutils::RecordDesc& Fields();
};

// One entry of the CPU list the target-information stage stores in a run.
struct collectedTargetCPU {
  uint32_t CoreNumber = 0;
  std::string Name;
};

struct LaunchWorkloadData {
  std::string RawCommand;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::string WorkingDir;
  bool UseShell = false;
  static const scriptutils::RecordDesc& Fields();
};

struct AndroidLaunchWorkloadData {
  std::string PackageName;
  std::string ActivityName;
  std::string ActivityArguments;
  static const scriptutils::RecordDesc& Fields();
};

// The run's workload as scripts see it, and the workload of a tool
// configuration.
struct WorkloadArg {
  std::string Type;
  scriptutils::Value Data;
  // Set only on records the engine made (getWorkload); a record handed back
  // unchanged keeps it, one decoded from a script object does not.
  bool fromEngine = false;
  static const scriptutils::RecordDesc& Fields();
};

struct TransferOptionsArg {
  bool ImmediateRetrieval = false;
  std::vector<std::string> Exclude;
  bool BackgroundTransfer = false;
  bool Compressed = false;
  static const scriptutils::RecordDesc& Fields();
};

struct FileArg {
  std::string TargetPath;
  std::string DestRelativePath;
  ComponentTypeArg ComponentType;
  TransferOptionsArg TransferOptions;
  static const scriptutils::RecordDesc& Fields();
};

struct CommandOutputArg {
  int64_t ReturnCode = 0;
  std::string Stdout;
  std::string Stderr;
  static const scriptutils::RecordDesc& Fields();
};

struct OsInfoArg {
  std::string OSFamily;
  std::string OSDescription;
  std::string KernelVersion;
  static const scriptutils::RecordDesc& Fields();
};
struct CPUDescriptionArg {
  uint32_t CoreNumber = 0;
  uint32_t ClusterID = 0;
  std::string Midr;
  std::string Name;
  static const scriptutils::RecordDesc& Fields();
};
struct ClusterDescriptionArg {
  uint32_t ClusterID = 0;
  std::string Name;
  static const scriptutils::RecordDesc& Fields();
};
struct TargetDescriptionArg {
  OsInfoArg Os;
  std::string PrimaryCPUName;
  std::vector<CPUDescriptionArg> CPUs;
  std::vector<ClusterDescriptionArg> ClusterInfo;
  static const scriptutils::RecordDesc& Fields();
};

struct ToolDeployment {
  std::string Path;
  static const scriptutils::RecordDesc& Fields();
};
struct ToolProperties {
  ToolDeployment Deployment;
  static const scriptutils::RecordDesc& Fields();
};

struct ToolInvocation {
  std::string ToolName;
  int64_t InvocationIndex = 0;
  static const scriptutils::RecordDesc& Fields();
};

struct ToolCapability {
  std::string State;
  scriptutils::Value Payload;
  ComponentTypeArg ComponentType;
  static const scriptutils::RecordDesc& Fields();
};

// ---- tool configurations ----

struct ToolConfiguration {
  // Parsed on its own (canonical capability request); never decoded.
  std::shared_ptr<capabilities::CapabilityRequest> CapabilityRequest;
  std::string Name;
  scriptutils::ValueMap Params;
  WorkloadArg Workload;
  std::map<std::string, std::string> Env;
  static const scriptutils::RecordDesc& Fields();
};

struct RunToolConfigurationsArg {
  std::vector<ToolConfiguration> ToolConfigs;
  static const scriptutils::RecordDesc& Fields();
};

// The key of the discovery cache; the empty key is neither looked up nor
// stored.
struct capabilityDiscoveryKey {
  recipe::DiscoveryCacheContext cacheContext;
  std::string configuration;
  bool Empty() const { return cacheContext.Empty() && configuration.empty(); }
  bool operator<(const capabilityDiscoveryKey& o) const;
};

// The capabilities one tool invocation recorded in a run.
class JSToolCapabilities {
 public:
  virtual ~JSToolCapabilities() = default;
  virtual Result<bool> Has(const std::string& id, const std::optional<std::string>& state) const = 0;
  virtual Result<std::optional<ToolCapability>> Get(const std::string& id,
                                                    const std::optional<ComponentTypeArg>& type) const = 0;
  virtual Result<std::map<std::string, ToolCapability>> List() const = 0;
};

class ConcreteJSToolCapabilities final : public JSToolCapabilities {
 public:
  explicit ConcreteJSToolCapabilities(run::ToolCapabilities capabilities) : capabilities(std::move(capabilities)) {}
  Result<bool> Has(const std::string& id, const std::optional<std::string>& state) const override;
  Result<std::optional<ToolCapability>> Get(const std::string& id,
                                            const std::optional<ComponentTypeArg>& type) const override;
  Result<std::map<std::string, ToolCapability>> List() const override;

  run::ToolCapabilities capabilities;
};

// ---- helpers shared with the operations ----

// Turns the workload of a tool configuration into the engine's workload.
Result<std::shared_ptr<const tool::Workload>> extractWorkload(const WorkloadArg& workload);
// The script's string conversions of the values joined by single spaces.
std::string convertScriptValuesToString(JSContextRef ctx, const std::vector<JSValueRef>& values);
// The last element of a component path as listRunComponents shows it.
std::string componentFileName(const std::string& relative_path);
// The collected CPUs stored with a run.
Result<std::vector<collectedTargetCPU>> collectedTargetCPUsFromModel(const cdf::ModelView& model);

// ---- the API ----

// Where ConcreteRecipeAPI's members are defined (all in this folder):
// - concrete_api.cpp: construction, feature flags, the telemetry
//   specification, logging and user messages, commands, host files and
//   retrieved files.
// - concrete_api_parameters.cpp: parameters and render parameters.
// - concrete_api_runs.cpp: run descriptions, run components and models, the
//   run's CPU names.
// - concrete_api_target.cpp: targetInfo and getWorkload.
// - concrete_api_tools.cpp: tools, their capabilities and configurations,
//   probing and running them, and the cached discovery.
// concrete_api_args.cpp holds the field lists of the script's argument records.
class ConcreteRecipeAPI final : public RecipeAPI {
 public:
  ConcreteRecipeAPI(scriptutils::Interpreter& vm, recipe::ExecutionContext* exec, Context ctx,
                    std::shared_ptr<cmdsync::CommandState> cmd_state, cmdsync::CommandStateChannel* cmd_state_ch,
                    std::shared_ptr<notifiers::DeferredActions> deferred);

  APIResult getRunDescriptions(const APICall& call) override;
  APIResult getPrimaryCPUName(const APICall& call) override;
  APIResult getFirstSupportedCPUName(const APICall& call) override;
  APIResult listRunComponents(const APICall& call) override;
  APIResult getToolCapabilities(const APICall& call) override;
  APIResult readRunComponent(const APICall& call) override;
  APIResult getRenderParameter(const APICall& call) override;
  APIResult getRenderParameters(const APICall& call) override;
  APIResult setDefaultRenderParameter(const APICall& call) override;
  APIResult getWorkload(const APICall& call) override;
  APIResult getParameter(const APICall& call) override;
  APIResult getTool(const APICall& call) override;
  APIResult runTools(const APICall& call) override;
  APIResult probeTools(const APICall& call) override;
  APIResult logInfo(const APICall& call) override;
  APIResult logWarn(const APICall& call) override;
  APIResult writeUserMessage(const APICall& call) override;
  APIResult targetInfo(const APICall& call) override;
  APIResult readHostFile(const APICall& call) override;
  APIResult getTelemetrySpecification(const APICall& call) override;
  APIResult retrieveFile(const APICall& call) override;
  APIResult runCommand(const APICall& call) override;
  APIResult isFullCaptureSupportEnabled(const APICall& call) override;
  APIResult isRerenderingEnabled(const APICall& call) override;
  APIResult isCPUSchedulingEnabled(const APICall& call) override;
  APIResult isDrevikTimelineEnabled(const APICall& call) override;
  APIResult isJfrCaptureEnabled(const APICall& call) override;
  APIResult isDrevikSystemUtilizationEnabled(const APICall& call) override;

  Result<RunToolConfigurationsArg> parseToolConfigurations(JSContextRef ctx, JSValueRef value) const;
  Result<std::vector<tool::IntegrationContext>> toolConfigurationToIntegrationContext(
      const std::vector<ToolConfiguration>& configs) const;
  std::vector<Error> runToolsImpl(const std::vector<ToolConfiguration>& configs);
  capabilityDiscoveryKey discoveryKey(const tool::IntegrationContext& context);
  std::optional<tool::ProbeResult> cachedDiscovery(const tool::IntegrationContext& context);
  static Result<tool::ProbeResult> cloneDiscovery(const tool::ProbeResult& result);

  // For tests: the number of cached discoveries (0 when there is no cache).
  size_t CachedDiscoveries() const { return discovery ? discovery->size() : 0; }

 private:
  // The run model of the one run-index argument of a CPU-name operation.
  Result<std::shared_ptr<const cdf::ModelView>> renderRunModel(const APICall& call, std::string_view name);
  Result<JSValueRef> featureFlag(const APICall& call, bool featureflags::Flags::*field);
  recipe::ExecutionContext& exec();
  // `text` with the flow's secret input values masked.
  std::string maskSecrets(std::string text);

  std::optional<std::map<capabilityDiscoveryKey, tool::ProbeResult>> discovery;
  recipe::DiscoveryCacheContext discoveryCacheContext;
  recipe::ExecutionContext* execCtx;
  scriptutils::Interpreter* vm;
  std::shared_ptr<cmdsync::CommandState> cmdState;
  cmdsync::CommandStateChannel* cmdStateCh;
  Context context;
  std::shared_ptr<notifiers::DeferredActions> deferredActions;
};

}  // namespace lumetra::recipeparser
