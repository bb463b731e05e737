#pragma once
// Tool integrations written as JavaScript files. A loaded file is a
// ScriptedToolSource, the factory the registry holds for its tool name and
// version; every invocation gets a ScriptToolInstance with its own
// interpreter and event loop, in which the file's program runs again, the
// script's `tool` object is decoded, its parameters bound, and each
// integration operation calls one stage function of that object.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/scriptutils/async.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool::scripted {

// The text the engine puts ahead of every tool file: it defines the global
// forAwait(iterable, onValue).
std::string_view Prelude();
// The line breaks of the prelude: what stack frames of the file have taken
// from their lines.
int64_t PreludeLineOffset();

// Script CPU time that the top-level program of a tool file may use, at
// loading and in every instance: the limit of evaluating a recipe (the
// loader checks that the two agree).
inline constexpr std::chrono::milliseconds ToolProgramTimeLimit{10000};

// ---- the script's tool object ----

struct ScriptToolDescription {
  std::string Short;
  std::string Long;
  static const scriptutils::RecordDesc& Fields();
};

struct ScriptToolBinding {
  std::string Name;
  std::string Version;
  ScriptToolDescription Description;
  std::vector<parameters::ParameterDefinition> Parameters;
  std::vector<runspec::DeploymentDeclaration> Deployments;
  std::vector<Migration> Migrations;
  bool SupportsWorkloadLaunch = false;
  std::optional<bool> SupportsStop;  // absent: supports stop
  bool ReportsCollectionFinished = false;
  std::string CapabilityInterfaceVersion;
  scriptutils::FunctionRef Probe;
  scriptutils::FunctionRef Validate;
  scriptutils::FunctionRef Run;
  scriptutils::FunctionRef Reformat;
  scriptutils::FunctionRef OnCancel;
  scriptutils::FunctionRef OnStop;
  static const scriptutils::RecordDesc& Fields();
};

// ---- script workload records ----

class ToolWorkload {
 public:
  virtual ~ToolWorkload() = default;
  // The record as a plain script object under its JSON names.
  virtual Result<scriptutils::ScriptValue> ToScript(scriptutils::Interpreter& vm) const = 0;
};

struct WorkloadLaunch final : ToolWorkload {
  std::string Type = "launch";
  std::string RawCommand;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::string WorkingDir;
  bool UseShell = false;
  static const scriptutils::RecordDesc& Fields();
  Result<scriptutils::ScriptValue> ToScript(scriptutils::Interpreter& vm) const override;
};

struct WorkloadAttach final : ToolWorkload {
  std::string Type = "attach";
  int32_t PID = 0;
  static const scriptutils::RecordDesc& Fields();
  Result<scriptutils::ScriptValue> ToScript(scriptutils::Interpreter& vm) const override;
};

struct WorkloadSystemWide final : ToolWorkload {
  std::string Type = "systemWide";
  static const scriptutils::RecordDesc& Fields();
  Result<scriptutils::ScriptValue> ToScript(scriptutils::Interpreter& vm) const override;
};

struct WorkloadAndroidLaunch final : ToolWorkload {
  std::string Type = "androidLaunch";
  std::string PackageName;
  std::string ActivityName;
  std::string ActivityArguments;
  static const scriptutils::RecordDesc& Fields();
  Result<scriptutils::ScriptValue> ToScript(scriptutils::Interpreter& vm) const override;
};

// The script record of an invocation's workload; null for none;
// "unknown workload type: %T" for a kind this file does not know.
Result<std::shared_ptr<const ToolWorkload>> ConvertWorkload(const std::shared_ptr<const tool::Workload>& workload);

// Builds the context object that every stage receives second.
Result<scriptutils::ScriptValue> BindToolContext(
    scriptutils::Interpreter& vm, const std::shared_ptr<capabilities::CapabilityRequest>& capability_request,
    const std::shared_ptr<ProbeResult>& discovery, const scriptutils::ValueMap& params,
    const std::shared_ptr<const ToolWorkload>& workload, const std::string& working_dir,
    const std::map<std::string, std::string>& env, uint32_t timeout, const std::string& tools_root,
    const std::map<std::string, std::string>& metadata);

class ScriptToolInstance;
class capabilityIDRegistry;

// Builds the engine object (first argument of every stage) of an instance
// for its default locality.
using EngineObjectBuilder = std::function<Result<scriptutils::ScriptValue>(
    ScriptToolInstance& instance, scriptutils::Interpreter& vm, const EngineLocality& locality)>;

// The engine object of the tool scripts' engine functions (engineobject.h).
EngineObjectBuilder DefaultEngineObjectBuilder();

struct LoadOptions {
  // Limit of the top-level program, at loading and in every instance.
  std::chrono::milliseconds ProgramTimeLimit = ToolProgramTimeLimit;
  // Required for NewIntegration.
  EngineObjectBuilder EngineObject = DefaultEngineObjectBuilder();
};

// ---- the factory ----

class ScriptedToolSource final : public Factory,
                                 public StopSupporter,
                                 public CapabilityInterfaceSupporter,
                                 public std::enable_shared_from_this<ScriptedToolSource> {
 public:
  std::string Source;
  std::string FullSource;
  std::string FileName;
  int64_t LineOffset = 0;
  std::string ToolName;
  std::string ToolVersion;
  std::vector<runspec::DeploymentDeclaration> ToolDeployments;
  std::vector<Migration> Migrations;
  bool ToolSupportsStop = true;
  std::string ToolCapabilityInterfaceVersion;
  LoadOptions Options;

  std::vector<runspec::DeploymentDeclaration> Deployments() const override { return ToolDeployments; }
  std::vector<Migration> GetMigrations() const override { return Migrations; }
  std::string Name() const override { return ToolName; }
  std::string Version() const override { return ToolVersion; }
  Result<std::shared_ptr<ToolIntegration>> NewIntegration(IntegrationContext& context) const override;
  bool SupportsStop() const override { return ToolSupportsStop; }
  std::string CapabilityInterfaceVersion() const override { return ToolCapabilityInterfaceVersion; }

  // Runs the program in `vm` and decodes the whole tool object.
  Result<ScriptToolBinding> LoadBinding(scriptutils::Interpreter& vm) const;
  // Runs the program in `vm` (require, `lumetra`, the program) and gives
  // the global `tool`.
  Result<scriptutils::ScriptValue> loadToolObject(scriptutils::Interpreter& vm) const;
};

// Checks the syntax of the file with the prelude ahead of it, runs it once in
// a bare interpreter and reads the tool's identity.
Result<std::shared_ptr<ScriptedToolSource>> LoadFromSource(const std::string& source, const std::string& path,
                                                           LoadOptions options = {});

// ---- the instance ----

class ScriptToolInstance final : public ToolIntegration, public std::enable_shared_from_this<ScriptToolInstance> {
 public:
  ~ScriptToolInstance() override;

  static Result<std::shared_ptr<ScriptToolInstance>> NewIntegration(const ScriptedToolSource& source,
                                                                    IntegrationContext& context);

  Error Cancel() override;
  std::optional<cmdsync::Signal> CollectionFinished() override { return collectionFinished; }
  Result<ProbeResult> Probe() override;
  IntegrationProperties Properties() override;
  Error Reformat() override;
  Error Run() override;
  Result<std::function<void()>> StartRuntime() override;
  Error Stop() override;
  // Ends the runtime's context: a call that spins is interrupted at its next
  // check (as a loop job past its time slice), and every wait for a promise
  // ends.
  void EndRun() override;
  Result<std::vector<ProbeAdvice>> Validate() override;

  // Milliseconds since the instance was created, with fractions.
  double monotonicNow() const;
  // Fires the collection-finished signal once; nothing without one.
  void notifyCollectionFinished();
  // Puts monotonicNow and notifyCollectionFinished on an engine object.
  Error AddInstanceFunctions(const scriptutils::ScriptValue& engine_object);

  const std::shared_ptr<scriptutils::AsyncHelper>& Runtime() const { return runtime; }
  const parameters::BoundParameters& BoundParameters() const { return boundParameters; }
  const ScriptToolBinding& Binding() const { return toolBinding; }

  // Calls a stage function with the stage arguments and waits for it.
  Result<scriptutils::ScriptValue> callStage(const scriptutils::FunctionRef& fn, std::string_view stage_name);

  // The invocation's context as the instance was created with it (bound
  // parameters), shared by all its engine objects.
  const std::shared_ptr<const IntegrationContext>& Invocation() const { return invocationContext; }

  // The instance's capability identifiers, shared by all its engine objects.
  std::shared_ptr<capabilityIDRegistry> registeredCapabilityIDs;

 private:
  ScriptToolInstance() = default;
  Error StageFailure(const Error& failure, std::string_view stage_name) const;

  std::shared_ptr<scriptutils::AsyncHelper> runtime;
  // Ends the runtime's context (a child of the invocation's).
  Context::CancelFunc endRuntime;
  ScriptToolBinding toolBinding;
  std::vector<scriptutils::ScriptValue> toolArguments;
  parameters::BoundParameters boundParameters;
  std::chrono::steady_clock::time_point monotonicOrigin;
  std::optional<cmdsync::Signal> collectionFinished;
  std::atomic<bool> collectionFinishedFired = false;
  std::shared_ptr<const IntegrationContext> invocationContext;
};

}  // namespace lumetra::tool::scripted
