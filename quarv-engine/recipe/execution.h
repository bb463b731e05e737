#pragma once
// What the stages of a recipe script see of recipe execution: the run's
// execution context, the per-flow stage context, and the records that ready,
// render, option and validation stages hand back to it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/conductor/runcommand.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/parameters/render.h"
#include "quarv-engine/run/capabilities.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/runid.h"
#include "quarv-engine/run/sourcepaths.h"
#include "quarv-engine/runspec/telemetrylookup.h"
#include "quarv-engine/runspec/workload.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/target/target.h"

// Tool integration builds on recipes, so its records are only named here;
// callers that probe, validate or run tools include quarv-engine/tool.
namespace lumetra::tool {
struct IntegrationContext;
struct ProbeResult;
struct TransferOptions;
}  // namespace lumetra::tool

// The agent's process list message.
class ProcessList;

namespace lumetra::cdf {
struct Metadata;
}
namespace lumetra::run {
class RunBuilder;
class RunCollection;
}  // namespace lumetra::run

namespace lumetra::recipe {

// What a recipe job knows about the recipe it runs.
struct RecipeMetadata {
  std::string Name;
  std::string Version;
  std::string APIVersion;
};

// A mutex that a record can be copied with: the copy gets a mutex of its own.
struct CopyableMutex {
  CopyableMutex() = default;
  CopyableMutex(const CopyableMutex&) {}
  CopyableMutex& operator=(const CopyableMutex&) { return *this; }
  std::mutex mu;
};

// The recipe-level facts of one flow (run, readiness check, validation or
// render).
struct RecipeCtx {
  RecipeMetadata Metadata;
  // The run name the caller gave (trimmed); empty for a generated one.
  std::string RunName;
  std::string GroupName;
  // The recipe script on the host.
  std::string RecipePath;
  // The workload as requested; null when none was given.
  std::shared_ptr<const runspec::Workload> OrigWorkload;
  target::TargetPtr Target;
  std::string TargetName;
  parameters::BoundParameters ParamValues;
  scriptutils::ValueMap RenderParamValues;
  parameters::BoundRenderParameters BoundRenderParams;
  // The workload the run measures; null when none was resolved.
  std::shared_ptr<const runspec::Workload> ResolvedWorkload;
  std::string OutputDir;
  std::chrono::seconds Timeout{0};
  bool NoCleanupWorkingArea = false;
  // Invocations so far per tool name, under toolCountLock.
  std::map<std::string, int64_t> ToolInvocationCounts;
  CopyableMutex toolCountLock;
  run::HostSourceCodePath SourceCodePaths;
  // Tool name to the version the recipe pins.
  std::map<std::string, std::string> ToolVersions;

  // The tool's current invocation number (0 the first time), counting it.
  int64_t GetAndIncrementToolInvocationCount(const std::string& tool_name);
  // "tool/<name>/<next invocation number>".
  std::string GetNextOutputEntity(const std::string& tool_name);
  // The run's initial metadata.json record (run.result "in_progress"); also
  // registers the metadata component with `builder`.
  Result<cdf::Metadata> CreateMetadata(run::RunBuilder& builder, const parameters::BoundParameters& params) const;
};

// What every text a flow emits goes through (its log records, errors,
// user messages, validation findings and the answers built from them): its
// secret parameters' values wherever they appear, and its workload's
// environment values where they stand as a word (run::MaskCommandLineValues),
// as util::kMaskedValue. Null when the flow has neither.
std::function<std::string(std::string)> TextMask(const RecipeCtx& rc);

using runspec::TelemetrySpecificationLookup;

// The agent connection and tools directory in which tool discoveries were
// made. The connection is compared by identity; both are empty when the
// flow has no open agent connection.
struct DiscoveryCacheContext {
  std::shared_ptr<const void> Connection;
  std::string ToolsDir;
  bool Empty() const { return Connection == nullptr && ToolsDir.empty(); }
  bool operator==(const DiscoveryCacheContext&) const = default;
};

// The engine side of a running flow, implemented by recipe execution.
class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;
  virtual const RecipeCtx& GetRecipeCtx() const = 0;
  // The collected target description; none before it was collected or when
  // the flow has no target.
  virtual std::optional<target::Description> TargetInfo() const = 0;
  virtual featureflags::Flags GetFeatureFlags() const = 0;

  // ---- runs of a render, in run-index order ----
  virtual std::vector<run::RunDescription> GetRunDescriptions() const = 0;
  virtual std::vector<std::shared_ptr<const cdf::ModelView>> GetRunModels() const = 0;
  // The capabilities recorded by invocation `invocation` of `tool_name` in
  // run `run_index`; empty when it recorded none.
  virtual Result<run::ToolCapabilities> GetToolCapabilities(int64_t run_index, const std::string& tool_name,
                                                            int64_t invocation) const = 0;

  // ---- tools ----
  // The path of the tool's deployed bundle on the target; empty when that
  // tool and version is not deployed.
  virtual std::string GetTool(const std::string& name, const std::string& version) const = 0;
  // Empty when no tools directory is known.
  virtual std::string ToolsDir() const = 0;
  // Tool name to version, from the recipe's tool dependencies.
  virtual std::map<std::string, std::string> ToolVersions() const = 0;
  virtual DiscoveryCacheContext GetDiscoveryCacheContext() const = 0;
  // Probing, validating and running, index-aligned with `contexts`; the
  // contexts are completed by recipe execution.
  virtual void ProbeToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                          std::vector<tool::IntegrationContext>& contexts,
                                          std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) = 0;
  virtual void ValidateToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                             std::vector<tool::IntegrationContext>& contexts,
                                             std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) = 0;
  // Returns the clean-up of the run's localities, for the stage's deferred
  // actions; `errs` gets one slot per context.
  virtual std::function<void()> RunToolIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                                    std::vector<tool::IntegrationContext>& contexts,
                                                    std::vector<Error>& errs) = 0;

  // ---- logging, messages, files, commands ----
  virtual void LogInfo(const Context& ctx, const std::string& text) = 0;
  virtual void LogWarn(const Context& ctx, const std::string& text) = 0;
  virtual void WriteUserMessage(const Context& ctx, const std::string& level, const std::string& message) = 0;
  virtual Result<std::string> ReadHostFile(const std::string& path) const = 0;
  // `dest_relative_path` has been checked to stay inside the run.
  virtual Error QueueFileRetrieval(const std::string& target_path, const std::string& dest_relative_path,
                                   const cdf::ComponentType& type, const tool::TransferOptions& options) = 0;
  virtual Result<conductor::RunCommandOutput> RunCommand(const Context& ctx,
                                                         const std::shared_ptr<cmdsync::CommandState>& state,
                                                         const conductor::RunCommandSpecificType& command) = 0;
  // Registers a component of the run's manifest and returns the absolute
  // path where the caller writes its file. A flow that records no run has
  // nowhere to store it: "cannot store component '<path>': no Collector
  // configured for run".
  virtual Result<std::string> StoreComponent(const std::string& relative_path, const cdf::ComponentType& type);
  // Null when no telemetry catalogue is available.
  virtual const TelemetrySpecificationLookup* TelemetrySpecifications() const = 0;
};

// One piece of readiness advice.
struct ReadyAdvice {
  std::string ToolName;
  std::string AdviceSeverity;
  message::Message AdviceMessage;
};

struct ReadyOutput {
  std::string Status;
  std::vector<ReadyAdvice> Advice;
};

class ReadinessNotifier {
 public:
  virtual ~ReadinessNotifier() = default;
  virtual void OnReadinessProbed(const ReadyOutput& output) = 0;
};

// A renderer that a render stage asks for.
struct RendererConfig {
  std::string Type;
  std::string ID;
  scriptutils::ValueMap Config;
  static const scriptutils::RecordDesc& Fields();
};

struct DisabledWidget {
  std::string Reason;
  static const scriptutils::RecordDesc& Fields();
};

// A visualisation over a renderer's output.
struct WidgetConfig {
  std::string Type;
  std::string ID;
  std::string RendererID;
  std::string Title;
  std::string Description;
  std::string Placement;
  scriptutils::ValueMap Config;
  std::map<std::string, std::string> ParameterBindings;
  std::optional<DisabledWidget> Disabled;
  static const scriptutils::RecordDesc& Fields();
};

struct RenderOutput {
  std::vector<RendererConfig> Renderers;
  std::vector<WidgetConfig> Widgets;
};

class RenderNotifier {
 public:
  virtual ~RenderNotifier() = default;
  virtual Error OnRender(const RenderOutput& output) = 0;
};

// One invalid parameter value.
struct ParameterValidationError {
  std::string ParameterId;
  std::string Value;
  message::Message Message;
};

// What the parameter-validation stage found. Errors is the complete answer
// once ValidationCompleted is set.
struct ParamValidation {
  std::vector<ParameterValidationError> Errors;
  bool ValidationCompleted = false;
};

// The options that option stages computed, one entry per parameter of the
// kind; an entry stays absent until a stage stored a list.
struct ParameterOptions {
  parameters::ComputedOptions RadioOptions;
  parameters::ComputedOptions SingleSelectOptions;
  parameters::ComputedOptions MultiSelectOptions;

  // Entries for every parameter of the recipe, all absent.
  static ParameterOptions ForParameters(const parameters::Parameters& params);
};

class TargetSupportNotifier;

// The failure that the stage driver recorded for a flow: a set Err means a
// stage of the flow has failed, RunResult is what the run records for it.
struct StageContextFailure {
  Error Err;
  std::string RunResult;
};

// The per-flow context that every stage of the flow is given.
struct StageContext {
  lumetra::Context Context = lumetra::Context::Background();
  std::shared_ptr<cmdsync::CommandState> CommandState;
  // Not owned; may be null where the flow has no command channel.
  cmdsync::CommandStateChannel* CommandStateChannel = nullptr;
  // The run's identifier and store; empty and null outside a run.
  run::RunID RunID;
  std::shared_ptr<const run::RunCollection> RunCollection;
  std::shared_ptr<recipe::ReadinessNotifier> ReadinessNotifier;
  std::shared_ptr<recipe::RenderNotifier> RendererNotifier;
  // Null where the flow reports no platform-support verdict (a run).
  std::shared_ptr<recipe::TargetSupportNotifier> TargetSupportNotifier;
  std::shared_ptr<notifiers::StageNotifier> StageNotifier;
  StageContextFailure Failure;
  ParamValidation ParameterValidationResult;
  recipe::ParameterOptions ParameterOptions;
  // The target's process list as fetched once from its agent, and the
  // error of that fetch.
  std::shared_ptr<const ::ProcessList> CachedAgentProcessList;
  Error CachedAgentProcessListErr;
};

// Run after the flow's last stage, the most recently returned first.
using CleanupAction = std::function<void()>;

// What executing a stage gives: a clean-up action (may be empty), and the
// stage's failure.
struct StageResult {
  CleanupAction Cleanup;
  Error Err;
};

// A stage backed by a function of a recipe script. Recipe execution drives
// stages through this interface, one at a time per recipe; a stage keeps the
// interpreter of its recipe alive. The execution context may be null (flows
// that check parameters without a run).
class ScriptedStage {
 public:
  virtual ~ScriptedStage() = default;
  virtual StageResult Execute(ExecutionContext* exec, StageContext& stage) = 0;
  virtual std::string Name() const = 0;
};

// A stage that computes the options of one parameter. When any option stage
// requires tools, tool deployment runs before the option stages.
class ParameterOptionsStage : public virtual ScriptedStage {
 public:
  virtual bool RequiresTools() const = 0;
};

}  // namespace lumetra::recipe
