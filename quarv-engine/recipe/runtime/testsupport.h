#pragma once
// Stages and notifiers of the recipe runtime's tests: stages that record
// what happens to them, and a notifier that records every event.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/notifiers/stage.h"
#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/stage.h"
#include "quarv-engine/run/updater.h"

namespace lumetra::recipe::runtime::testing {

// A shared, ordered record of what stages and clean-ups did.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

class FakeStage final : public recipe::Stage {
 public:
  FakeStage(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}

  bool always = false;
  std::string error_type = "failure_default";
  Error fail;
  // Runs inside Execute, before the stage returns.
  std::function<void(recipe::StageContext&)> during;

  bool AlwaysExecute() const override { return always; }
  std::string ErrorType() const override { return error_type; }
  std::string Name() const override { return name_; }
  recipe::StageResult Execute(recipe::StageContext& ctx) override {
    journal_->Add("execute " + name_);
    if (during) during(ctx);
    return recipe::StageResult{[j = journal_, n = name_] { j->Add("cleanup " + n); }, fail};
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

struct Event {
  std::string kind;  // start, end, progress, cancelled, created, metadata
  notifiers::StageInfo info{};
  std::string error{};  // end: the error text ("" for none)
  notifiers::StageProgress progress{};
  std::string runID{};
  int reason = 0;
};

class RecordingNotifier final : public notifiers::StageNotifier {
 public:
  void OnStageStart(const notifiers::StageInfo& info) override { add({"start", info}); }
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& p) override {
    Event e{"progress", info};
    e.progress = p;
    add(e);
  }
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override {
    Event e{"end", info};
    e.error = err ? err->Text() : "";
    add(e);
  }
  void OnRunCreated(const run::RunID& id, const std::shared_ptr<const run::RunCollection>&) override {
    Event e{"created"};
    e.runID = id.Value;
    add(e);
  }
  void OnRunMetadataChanged(run::RunMetadataUpdateReason reason) override {
    Event e{"metadata"};
    e.reason = reason;
    add(e);
  }
  void OnStageCancelled(const notifiers::StageInfo& info) override { add({"cancelled", info}); }

  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // "start 2/5 name", "end 2/5 name", "cancelled 2/4 name", "created"...
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.kind == "created" || e.kind == "metadata") {
        out.push_back(e.kind);
      } else {
        out.push_back(e.kind + " " + std::to_string(e.info.Num) + "/" + std::to_string(e.info.Count) + " " +
                      e.info.Name);
      }
    }
    return out;
  }

 private:
  void add(Event e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

// An execution context that stores components in the run of a job's
// collection state, as the run's collector does, and does nothing else.
class StoringExecutionContext final : public recipe::ExecutionContext {
 public:
  explicit StoringExecutionContext(std::shared_ptr<recipe::CollectionState> state) : state_(std::move(state)) {}

  // When set, StoreComponent fails with it.
  Error store_failure;

  Result<std::string> StoreComponent(const std::string& path, const cdf::ComponentType& type) override {
    if (store_failure) return store_failure;
    auto& updater = state_->RunManifestUpdater;
    if (Error err = updater->AddComponentWithFlags(path, type, run::ComponentFlags{})) return err;
    if (Error err = updater->WriteEntityDirs()) return err;
    return updater->ComponentPath(path);
  }

  const recipe::RecipeCtx& GetRecipeCtx() const override { return recipe_; }
  std::optional<target::Description> TargetInfo() const override { return std::nullopt; }
  featureflags::Flags GetFeatureFlags() const override { return {}; }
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
                                  std::vector<tool::ProbeResult>&, std::vector<Error>&) override {}
  void ValidateToolsFromIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                     std::vector<tool::IntegrationContext>&, std::vector<tool::ProbeResult>&,
                                     std::vector<Error>&) override {}
  std::function<void()> RunToolIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                            std::vector<tool::IntegrationContext>&, std::vector<Error>&) override {
    return nullptr;
  }
  void LogInfo(const Context&, const std::string&) override {}
  void LogWarn(const Context&, const std::string&) override {}
  void WriteUserMessage(const Context&, const std::string&, const std::string&) override {}
  Result<std::string> ReadHostFile(const std::string&) const override { return errors::New("no host files"); }
  Error QueueFileRetrieval(const std::string&, const std::string&, const cdf::ComponentType&,
                           const tool::TransferOptions&) override {
    return errors::New("no transfers");
  }
  Result<conductor::RunCommandOutput> RunCommand(const Context&, const std::shared_ptr<cmdsync::CommandState>&,
                                                 const conductor::RunCommandSpecificType&) override {
    return errors::New("no target");
  }
  const recipe::TelemetrySpecificationLookup* TelemetrySpecifications() const override { return nullptr; }

 private:
  std::shared_ptr<recipe::CollectionState> state_;
  recipe::RecipeCtx recipe_;
};

}  // namespace lumetra::recipe::runtime::testing
