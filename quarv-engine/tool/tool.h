#pragma once
// The contract every tool integration meets: the records one invocation is
// given and gives back, the integration of one invocation, the factory of a
// kind of tool, and the registry from tool name and version to factory.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/capabilities/capabilities.h"
#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/runspec/deployment.h"
#include "quarv-engine/runspec/workload.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/tool/engine.h"

namespace lumetra::tool {

// ---- workloads ----

// The workload kinds are shared with recipes; integrations name them here.
using runspec::kWorkloadAndroidLaunch;
using runspec::kWorkloadAttach;
using runspec::kWorkloadLaunch;
using runspec::kWorkloadSystemWide;
using runspec::Workload;
using runspec::WorkloadAndroidLaunch;
using runspec::WorkloadAttach;
using runspec::WorkloadLaunch;
using runspec::WorkloadSystemWide;
using runspec::WorkloadType;

// ---- probe results, properties, migrations ----

struct ProbeAdvice {
  std::string Level;        // "error", "warning", or another level such as "info"
  std::string MessageCode;  // a dotted catalogue key
  std::map<std::string, std::string> Metadata;
  std::string Cause;
  bool operator==(const ProbeAdvice&) const = default;
  static const scriptutils::RecordDesc& Fields();
};

inline constexpr const char* kAdviceLevelError = "error";
inline constexpr const char* kAdviceLevelWarning = "warning";

struct ProbeResult {
  bool Available = false;
  // Capability identifier to capability value.
  scriptutils::ValueMap Capabilities;
  std::vector<ProbeAdvice> Advice;
  bool operator==(const ProbeResult&) const = default;
  static const scriptutils::RecordDesc& Fields();
};

struct Migration {
  std::string Type;  // "renameTool", "suffixRewrite" or "missingInvocation"
  std::string From;
  std::string To;
  std::string Version;
  std::string OldSuffix;
  std::string NewSuffix;
  bool operator==(const Migration&) const = default;
  static const scriptutils::RecordDesc& Fields();
};

struct IntegrationProperties {
  std::string Name;
  std::string Version;
  std::vector<runspec::DeploymentDeclaration> Deployments;
  bool SupportsWorkloadLaunch = false;
  std::string ShortDescription;
  std::string LongDescription;
  std::vector<Migration> Migrations;
};

// A tool named by the recipe stages.
struct ToolInfo {
  std::string Name;
  std::string Version;
  bool operator==(const ToolInfo&) const = default;
};

// The staged and published capability outcomes of one invocation (made when
// the invocation is prepared, so that its integration's copy of the context
// shares it, and emptied when its run starts).
class CounterOutcomeSet;

// Everything one tool invocation is given. A plain record, copied freely.
struct IntegrationContext {
  int InvocationIndex = 0;
  std::shared_ptr<CounterOutcomeSet> counterOutcomes;
  std::shared_ptr<capabilities::CapabilityRequest> CapabilityRequest;
  std::shared_ptr<ProbeResult> Discovery;
  std::string Name;
  std::string Version;
  // Parameter identifier to value; replaced by the bound values when an
  // integration is created.
  std::optional<scriptutils::ValueMap> Params;
  std::shared_ptr<const tool::Workload> Workload;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  Context Ctx = Context::Background();
  // Run-relative directory of this invocation's outputs ("tool/<name>/<index>").
  std::string OutputEntityDir;
  uint32_t Timeout = 0;  // seconds; 0 for none
  featureflags::Flags FeatureFlags;
  EngineLocality DefaultEngineLocality;
  EngineLocalityResolver ResolveLocality;
};

// The directory of an invocation's outputs in the run.
std::string OutputEntityDir(const std::string& tool_name, int invocation_index);

// ---- the contract ----

// One invocation of one tool.
class ToolIntegration {
 public:
  virtual ~ToolIntegration() = default;
  // Abandons the running Run, Probe or Validate; called from another task.
  virtual Error Cancel() = 0;
  // Fires once when the tool reports its collection complete; absent when
  // the tool does not report it.
  virtual std::optional<cmdsync::Signal> CollectionFinished() = 0;
  virtual Result<ProbeResult> Probe() = 0;
  virtual IntegrationProperties Properties() = 0;
  virtual Error Reformat() = 0;
  virtual Error Run() = 0;
  // Makes the integration ready for its stages; the stop function is called
  // once when the caller is done and waits for outstanding work.
  virtual Result<std::function<void()>> StartRuntime() = 0;
  // Finishes a running collection gracefully; called from another task.
  virtual Error Stop() = 0;
  // Ends at once what the integration runs in this process, when a stop
  // did not end its run: code busy in a call is interrupted, and the run's
  // waits end. Called from another task; nothing by default.
  virtual void EndRun() {}
  // Advice of level "error" makes the tool unavailable for this invocation.
  virtual Result<std::vector<ProbeAdvice>> Validate() = 0;
};

// A kind of tool integration.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual std::vector<runspec::DeploymentDeclaration> Deployments() const = 0;
  virtual std::vector<Migration> GetMigrations() const = 0;
  virtual std::string Name() const = 0;
  // May replace the context's Params with the bound parameter values.
  virtual Result<std::shared_ptr<ToolIntegration>> NewIntegration(IntegrationContext& context) const = 0;
  virtual std::string Version() const = 0;
};

// Optional: whether the tool can be stopped gracefully. A factory without
// it counts as supporting stop.
class StopSupporter {
 public:
  virtual ~StopSupporter() = default;
  virtual bool SupportsStop() const = 0;
};

inline constexpr const char* kCapabilityInterfaceVersion = "1.0";

// Optional: the capability interface the tool speaks ("1.0" is the only one
// accepted).
class CapabilityInterfaceSupporter {
 public:
  virtual ~CapabilityInterfaceSupporter() = default;
  virtual std::string CapabilityInterfaceVersion() const = 0;
};

// ---- the registry ----

struct integrationID {
  std::string Name;
  std::string Version;
  auto operator<=>(const integrationID&) const = default;
};

// Built by one task, then only read.
struct Registry {
  std::optional<std::map<integrationID, std::shared_ptr<const Factory>>> Tools;
  // Integrations left out because an earlier one has their name and
  // version: each file's path and the message that says so.
  std::vector<std::pair<std::string, Error>> Duplicates;

  // A second factory under the same name and version replaces the first.
  void RegisterTool(std::shared_ptr<const Factory> factory);
  std::shared_ptr<const Factory> FindTool(const std::string& name, const std::string& version) const;
  std::vector<std::shared_ptr<const Factory>> Factories() const;
};

// Creates one integration per context (index-aligned): entry i of
// `integrations` or of `errs` is set. True when any construction failed.
bool ConstructToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                               std::vector<Error>& errs, std::vector<std::shared_ptr<ToolIntegration>>& integrations);

}  // namespace lumetra::tool
