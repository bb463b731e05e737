#pragma once
// Test helpers of the recipe parser: a recording recipe API whose operations
// tests can script, an execution context with fixed facts, and notifiers
// that keep what they were given.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipeparser/api.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipeparser::testing {

// What the recording API saw, shared by every API object a factory made.
struct APILog {
  std::mutex mu;
  // "<operation>(<argument texts joined by ,>)" per call, in order.
  std::vector<std::string> calls;
  int created = 0;
  // Replaces the default (undefined) result of an operation by its C++ name.
  std::map<std::string, std::function<APIResult(const APICall&)>> handlers;

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // The argument text of every call of `op`.
  std::vector<std::string> ArgsOf(const std::string& op) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(op + "(", 0) == 0) out.push_back(c.substr(op.size() + 1, c.size() - op.size() - 2));
    }
    return out;
  }
};

class RecordingAPI final : public RecipeAPI {
 public:
  explicit RecordingAPI(std::shared_ptr<APILog> log) : log_(std::move(log)) {}

#define LUMETRA_RECORDING_OP(name) \
  APIResult name(const APICall& call) override { return Record(#name, call); }
  LUMETRA_RECORDING_OP(getRunDescriptions)
  LUMETRA_RECORDING_OP(getPrimaryCPUName)
  LUMETRA_RECORDING_OP(getFirstSupportedCPUName)
  LUMETRA_RECORDING_OP(listRunComponents)
  LUMETRA_RECORDING_OP(getToolCapabilities)
  LUMETRA_RECORDING_OP(readRunComponent)
  LUMETRA_RECORDING_OP(getRenderParameter)
  LUMETRA_RECORDING_OP(getRenderParameters)
  LUMETRA_RECORDING_OP(setDefaultRenderParameter)
  LUMETRA_RECORDING_OP(getWorkload)
  LUMETRA_RECORDING_OP(getParameter)
  LUMETRA_RECORDING_OP(getTool)
  LUMETRA_RECORDING_OP(runTools)
  LUMETRA_RECORDING_OP(probeTools)
  LUMETRA_RECORDING_OP(logInfo)
  LUMETRA_RECORDING_OP(logWarn)
  LUMETRA_RECORDING_OP(writeUserMessage)
  LUMETRA_RECORDING_OP(targetInfo)
  LUMETRA_RECORDING_OP(readHostFile)
  LUMETRA_RECORDING_OP(getTelemetrySpecification)
  LUMETRA_RECORDING_OP(retrieveFile)
  LUMETRA_RECORDING_OP(runCommand)
  LUMETRA_RECORDING_OP(isFullCaptureSupportEnabled)
  LUMETRA_RECORDING_OP(isRerenderingEnabled)
  LUMETRA_RECORDING_OP(isCPUSchedulingEnabled)
  LUMETRA_RECORDING_OP(isDrevikTimelineEnabled)
  LUMETRA_RECORDING_OP(isJfrCaptureEnabled)
  LUMETRA_RECORDING_OP(isDrevikSystemUtilizationEnabled)
#undef LUMETRA_RECORDING_OP

 private:
  APIResult Record(const std::string& name, const APICall& call) {
    std::string args;
    for (size_t i = 0; i < call.Args.size(); ++i) {
      if (i > 0) args += ",";
      args += scriptutils::ValueText(call.Ctx, call.Args[i]);
    }
    std::function<APIResult(const APICall&)> handler;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->calls.push_back(name + "(" + args + ")");
      if (auto it = log_->handlers.find(name); it != log_->handlers.end()) handler = it->second;
    }
    if (handler) return handler(call);
    return JSValueMakeUndefined(call.Ctx);
  }

  std::shared_ptr<APILog> log_;
};

// A factory of recording APIs that all write to `log`.
inline APIFactory RecordingFactory(std::shared_ptr<APILog> log) {
  return [log](scriptutils::Interpreter&, recipe::ExecutionContext*, const Context&,
               std::shared_ptr<cmdsync::CommandState>, cmdsync::CommandStateChannel*,
               std::shared_ptr<notifiers::DeferredActions>) -> std::shared_ptr<RecipeAPI> {
    {
      std::lock_guard<std::mutex> lock(log->mu);
      ++log->created;
    }
    return std::make_shared<RecordingAPI>(log);
  };
}

class FixedExecutionContext final : public recipe::ExecutionContext {
 public:
  recipe::RecipeCtx Recipe;
  std::optional<target::Description> Target;
  featureflags::Flags Flags;
  const recipe::RecipeCtx& GetRecipeCtx() const override { return Recipe; }
  std::optional<target::Description> TargetInfo() const override { return Target; }
  featureflags::Flags GetFeatureFlags() const override { return Flags; }
  std::vector<run::RunDescription> GetRunDescriptions() const override { return {}; }
  std::vector<std::shared_ptr<const cdf::ModelView>> GetRunModels() const override { return {}; }
  Result<run::ToolCapabilities> GetToolCapabilities(int64_t, const std::string&, int64_t) const override {
    return errors::New("no runs");
  }
  std::string GetTool(const std::string&, const std::string&) const override { return ""; }
  std::string ToolsDir() const override { return ""; }
  std::map<std::string, std::string> ToolVersions() const override { return {}; }
  recipe::DiscoveryCacheContext GetDiscoveryCacheContext() const override { return {}; }
  void ProbeToolsFromIntegrations(const Context&, cmdsync::CommandStateChannel*, std::vector<tool::IntegrationContext>&,
                                  std::vector<tool::ProbeResult>&, std::vector<Error>& errs) override {
    errs.assign(1, errors::New("no tools"));
  }
  void ValidateToolsFromIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                     std::vector<tool::IntegrationContext>&, std::vector<tool::ProbeResult>&,
                                     std::vector<Error>& errs) override {
    errs.assign(1, errors::New("no tools"));
  }
  std::function<void()> RunToolIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                            std::vector<tool::IntegrationContext>& contexts,
                                            std::vector<Error>& errs) override {
    errs.assign(contexts.size(), errors::New("no tools"));
    return nullptr;
  }
  void LogInfo(const Context&, const std::string&) override {}
  void LogWarn(const Context&, const std::string&) override {}
  void WriteUserMessage(const Context&, const std::string&, const std::string&) override {}
  Result<std::string> ReadHostFile(const std::string&) const override { return errors::New("no host files"); }
  Error QueueFileRetrieval(const std::string&, const std::string&, const cdf::ComponentType&,
                           const tool::TransferOptions&) override {
    return errors::New("no collector");
  }
  Result<conductor::RunCommandOutput> RunCommand(const Context&, const std::shared_ptr<cmdsync::CommandState>&,
                                                 const conductor::RunCommandSpecificType&) override {
    return errors::New("no target");
  }
  const recipe::TelemetrySpecificationLookup* TelemetrySpecifications() const override { return nullptr; }
};

class KeepingReadinessNotifier final : public recipe::ReadinessNotifier {
 public:
  std::vector<recipe::ReadyOutput> outputs;
  void OnReadinessProbed(const recipe::ReadyOutput& output) override { outputs.push_back(output); }
};

class KeepingRenderNotifier final : public recipe::RenderNotifier {
 public:
  std::vector<recipe::RenderOutput> outputs;
  Error result;
  Error OnRender(const recipe::RenderOutput& output) override {
    outputs.push_back(output);
    return result;
  }
};

// The recipe fixtures of the tests.
inline std::filesystem::path TestData() {
  return std::filesystem::path(LUMETRA_SOURCE_DIR) / "quarv-engine/recipeparser/testdata";
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses a fixture of testdata/stages with a recording API and runs its
// stages with a fixed execution context.
class StageHarness {
 public:
  std::shared_ptr<APILog> log = std::make_shared<APILog>();
  RecipeParserJS parser{RecordingFactory(log)};
  std::shared_ptr<FixedExecutionContext> exec = std::make_shared<FixedExecutionContext>();
  std::shared_ptr<KeepingReadinessNotifier> ready = std::make_shared<KeepingReadinessNotifier>();
  std::shared_ptr<KeepingRenderNotifier> render = std::make_shared<KeepingRenderNotifier>();
  recipe::StageContext stage;

  StageHarness() {
    stage.ReadinessNotifier = ready;
    stage.RendererNotifier = render;
  }

  // The parsed fixture; its stage context's option lists are sized for it
  // and the execution context names the recipe and binds its parameters.
  Result<recipe::Recipe> Load(const std::string& fixture) {
    auto path = TestData() / "stages" / fixture;
    auto r = parser.ParseRecipe(path.string(), ReadText(path));
    if (r.ok()) {
      stage.ParameterOptions = recipe::ParameterOptions::ForParameters(r->Parameters);
      exec->Recipe.Metadata.Name = r->Name;
      exec->Recipe.ParamValues.Params = std::make_shared<const parameters::Parameters>(r->Parameters);
    }
    return r;
  }

  recipe::StageResult Run(recipe::ScriptedStage& s) { return s.Execute(exec.get(), stage); }
};

}  // namespace lumetra::recipeparser::testing
