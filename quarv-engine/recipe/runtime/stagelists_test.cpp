// The shapes of the stage lists and what the collectors and the parameter
// pipeline make of their stages, with script stages of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recipe/runtime/testsupport.h"
#include "quarv-engine/recipe/stages/builtin/stages.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::recipe::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string Text(const Error& e) { return errors::TextOf(e); }

// A script stage of the test: counts its runs and does what `body` says.
class ScriptFake final : public recipe::ParameterOptionsStage {
 public:
  ScriptFake(std::string name, bool requires_tools = false) : name_(std::move(name)), requiresTools_(requires_tools) {}
  recipe::StageResult Execute(recipe::ExecutionContext* exec, recipe::StageContext& sc) override {
    ++runs;
    if (body) return body(exec, sc);
    return {};
  }
  std::string Name() const override { return name_; }
  bool RequiresTools() const override { return requiresTools_; }

  std::function<recipe::StageResult(recipe::ExecutionContext*, recipe::StageContext&)> body;
  std::atomic<int> runs{0};

 private:
  std::string name_;
  bool requiresTools_;
};

std::vector<std::string> Names(const std::vector<std::shared_ptr<recipe::Stage>>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->Name());
  return out;
}

struct RecipeFixture {
  std::shared_ptr<recipe::Recipe> recipe = std::make_shared<recipe::Recipe>();
  std::vector<std::shared_ptr<ScriptFake>> options;
  std::shared_ptr<ScriptFake> validation = std::make_shared<ScriptFake>("validation");

  explicit RecipeFixture(int option_stages = 3, bool requires_tools = false) {
    for (int i = 0; i < option_stages; ++i) {
      options.push_back(std::make_shared<ScriptFake>("Options " + std::to_string(i + 1), requires_tools));
      recipe->ParameterOptionsStages.push_back(options.back());
    }
    recipe->ParameterValidationStage = validation;
    recipe->RunStages = {std::make_shared<ScriptFake>("Collect"), std::make_shared<ScriptFake>("Analyse")};
  }

  std::shared_ptr<StageConfiguration> Config(std::shared_ptr<const tool::Workload> workload, bool on_target = true,
                                             tool::deployer::ToolDeploymentMode mode = tool::deployer::kToolDeployNone) {
    auto config = std::make_shared<StageConfiguration>();
    config->Recipe = recipe;
    auto rc = std::make_shared<recipe::RecipeCtx>();
    if (on_target) rc->Target = std::make_shared<target::LocalTarget>();
    rc->OrigWorkload = std::move(workload);
    config->Ctx = rc;
    config->ToolDeploymentType = mode;
    return config;
  }
};

std::shared_ptr<const tool::Workload> Launch() {
  auto w = std::make_shared<tool::WorkloadLaunch>();
  w->RawCommand = "./app";
  w->Command = {"./app"};
  return w;
}
std::shared_ptr<const tool::Workload> Attach(int32_t pid) {
  auto w = std::make_shared<tool::WorkloadAttach>();
  w->PID = pid;
  return w;
}
std::shared_ptr<const tool::Workload> Android() {
  auto w = std::make_shared<tool::WorkloadAndroidLaunch>();
  w->PackageName = "com.example";
  w->ActivityName = ".Main";
  return w;
}

const char* kConnect = "Establishing connection to target";
const char* kArch = "Identifying target architecture";
const char* kSupport = "Checking target platform support";
const char* kWorkload = "Evaluating workload options";
const char* kResolve = "Resolving tool bundles";
const char* kDeployTarget = "Reconciling target tool deployment";
const char* kHostArch = "Identifying host architecture";
const char* kDeployHost = "Reconciling host tool deployment";
const char* kAgent = "Connecting to target agent";
const char* kLock = "Acquiring target lock";
const char* kInfo = "Collecting target information";
const char* kProcesses = "Collecting target information (running processes)";
const char* kPIDCheck = "Validating selected PID matches a process running on the target";
const char* kStartTransfers = "Starting transfer manager";
const char* kValidation = "Validating recipe parameters";
const char* kRelease = "Releasing target lock";
const char* kWaitTransfers = "Waiting for transfers to complete";

TEST(RunStageFactory, ListWithoutDeployment) {
  RecipeFixture f;
  for (const auto& workload : {Launch(), Attach(0), std::shared_ptr<const tool::Workload>(
                                                         std::make_shared<tool::WorkloadSystemWide>()),
                               Android()}) {
    auto config = f.Config(workload);
    BuiltStages built = RunStageFactory{}.BuildStages(*config, nullptr);
    EXPECT_THAT(Names(built.Stages),
                ElementsAre(kConnect, kArch, kSupport, kWorkload, kAgent, kLock, kInfo, kProcesses, kStartTransfers,
                            "Options 1", "Options 2", "Options 3", kValidation, "Collect", "Analyse", kRelease,
                            kWaitTransfers));
    ASSERT_NE(built.ExecutionContext, nullptr);
    // The job opens the run's message file through the writer the context
    // was given.
    EXPECT_NE(config->UsrMessageWriter, nullptr);
    EXPECT_TRUE(built.Stages.back()->AlwaysExecute());
    EXPECT_TRUE(built.Stages[built.Stages.size() - 2]->AlwaysExecute());
  }
}

TEST(RunStageFactory, ListWithDeploymentAndPIDCheck) {
  RecipeFixture f;
  for (auto mode : {tool::deployer::kToolDeployAuto, tool::deployer::kToolDeployAutoForce,
                    tool::deployer::kToolDeployCheck, tool::deployer::kToolDeployEnsure}) {
    auto config = f.Config(Attach(7), true, mode);
    auto caller = std::make_shared<testing::RecordingNotifier>();
    BuiltStages built = RunStageFactory{}.BuildStages(*config, caller);
    const std::vector<std::string> expected = {
        kConnect, kArch, kSupport, kWorkload, kResolve, kDeployTarget, kHostArch, kDeployHost, kAgent, kLock, kInfo,
        kProcesses, kPIDCheck, kStartTransfers, "Options 1", "Options 2", "Options 3", kValidation, "Collect",
        "Analyse", kRelease, kWaitTransfers};
    ASSERT_THAT(Names(built.Stages), ElementsAreArray(expected)) << mode;

    // Deployment progress carries the position the driver gives the stage
    // (1-based) and the list's length.
    for (const auto& [name, position] : {std::pair{kDeployTarget, 6}, std::pair{kDeployHost, 8}}) {
      auto deploy = std::dynamic_pointer_cast<stages::ToolDeploymentStage>(built.Stages[position - 1]);
      ASSERT_NE(deploy, nullptr);
      ASSERT_TRUE(deploy->ProgressCallback);
      notifiers::StageProgress sample;
      sample.Sent = 10;
      sample.Max = 40;
      deploy->ProgressCallback(sample);
      auto events = caller->Events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().kind, "progress");
      EXPECT_EQ(events.back().info.Name, name);
      EXPECT_EQ(events.back().info.Num, position);
      EXPECT_EQ(events.back().info.Count, static_cast<int>(expected.size()));
      EXPECT_EQ(events.back().progress.Sent, 10);
      EXPECT_EQ(events.back().progress.Max, 40);
    }
  }
}

TEST(RunStageFactory, HostDeploymentProgressMatchesTheDriversNumbering) {
  RecipeFixture f(0);
  auto config = f.Config(Launch(), true, tool::deployer::kToolDeployAuto);
  auto caller = std::make_shared<testing::RecordingNotifier>();
  BuiltStages built = RunStageFactory{}.BuildStages(*config, caller);
  // Stand-ins that report progress from inside the deployment stages show
  // what the driver numbers them.
  std::vector<std::shared_ptr<recipe::Stage>> driven;
  auto journal = std::make_shared<testing::Journal>();
  for (const auto& s : built.Stages) {
    auto fake = std::make_shared<testing::FakeStage>(s->Name(), journal);
    if (auto deploy = std::dynamic_pointer_cast<stages::ToolDeploymentStage>(s)) {
      fake->during = [deploy](recipe::StageContext&) { deploy->ProgressCallback(notifiers::StageProgress{}); };
    }
    driven.push_back(fake);
  }
  recipe::StageContext sc;
  sc.StageNotifier = caller;
  auto [result, err] = DriveRecipeExecutionStages(driven, sc);
  ASSERT_EQ(err, nullptr);
  auto events = caller->Events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != "progress") continue;
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i - 1].kind, "start");
    EXPECT_EQ(events[i + 1].kind, "end");
    for (const auto& around : {events[i - 1], events[i + 1]}) {
      EXPECT_EQ(around.info.Name, events[i].info.Name);
      EXPECT_EQ(around.info.Num, events[i].info.Num);
      EXPECT_EQ(around.info.Count, events[i].info.Count);
    }
  }
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "progress"; }), 2);
}

// ---- readiness ----

recipe::ReadyAdvice Advice(const std::string& severity, const std::string& tool = "") {
  return recipe::ReadyAdvice{tool, severity, message::New("engine.common.USER_CANCELED")};
}

std::vector<std::string> Tools(const std::vector<recipe::ReadyAdvice>& advice) {
  std::vector<std::string> out;
  for (const auto& a : advice) out.push_back(a.ToolName);
  return out;
}

TEST(ReadinessCollector, StatusesAndAdvice) {
  struct Case {
    std::string name;
    std::vector<recipe::ReadyOutput> reports;
    std::vector<std::string> stored;  // statuses as stored
    std::string combined;
    std::vector<std::string> adviceTools;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, "ready", {}},
      {"warning then error",
       {{"warning", {Advice("warning", "a")}}, {"error", {Advice("error", "b")}}},
       {"warning", "error"},
       "error",
       {"a", "b"}},
      {"ready raised by a warning advice", {{"ready", {Advice("warning", "w")}}}, {"warning"}, "warning", {"w"}},
      {"message advice never raises", {{"ready", {Advice("message", "m")}}}, {"ready"}, "ready", {"m"}},
      {"unknown severity", {{"ready", {Advice("fatal", "x"), Advice("error", "y")}}}, {"unknown"}, "unknown",
       {"x", "y"}},
      {"status message drops later advice",
       {{"warning", {Advice("warning", "1")}}, {"message", {Advice("message", "2")}}, {"error", {Advice("error", "3")}}},
       {"warning", "message", "error"},
       "unknown",
       {"1", "2"}},
      {"lower status after higher", {{"error", {}}, {"warning", {}}}, {"error", "warning"}, "error", {}},
  };
  for (const auto& c : cases) {
    ReadinessCollector collector;
    for (const auto& r : c.reports) collector.OnReadinessProbed(r);
    std::vector<std::string> stored;
    for (const auto& o : collector.ReadinessOutput) stored.push_back(o.Status);
    EXPECT_EQ(stored, c.stored) << c.name;
    auto combined = collector.CombinedOutput();
    EXPECT_EQ(combined.Status, c.combined) << c.name;
    EXPECT_EQ(Tools(combined.Advice), c.adviceTools) << c.name;
  }
}

TEST(ReadinessStages, AndroidLaunchAddsTheActivityCheck) {
  RecipeFixture f(1);
  f.recipe->ReadyStages = {std::make_shared<ScriptFake>("Ready check")};
  auto config = f.Config(Android());
  BuiltStages built = ConfigureRecipeReadyStages(*config, f.recipe->ReadyStages);
  EXPECT_THAT(Names(built.Stages),
              ElementsAre(kConnect, kArch, kSupport, kWorkload, kResolve, kHostArch, kAgent, kLock, kDeployTarget,
                          kDeployHost, "Checking Android activity", kInfo, "Connecting to host agent", "Options 1",
                          kValidation, "Ready check", kRelease));
  auto launch = f.Config(Launch());
  BuiltStages plain = ConfigureRecipeReadyStages(*launch, f.recipe->ReadyStages);
  EXPECT_EQ(plain.Stages.size(), built.Stages.size() - 1);
  EXPECT_EQ(Names(plain.Stages)[10], kInfo);
}

TEST(RecipeInfoStages, Shapes) {
  RecipeFixture none(0);
  auto config = none.Config(Launch());
  EXPECT_THAT(Names(ConfigureRecipeInfoStages(*config, {}).Stages), ElementsAre(kConnect, kArch, kSupport));

  RecipeFixture tools(2, true);
  auto c2 = tools.Config(Launch());
  EXPECT_THAT(Names(ConfigureRecipeInfoStages(*c2, tools.recipe->ParameterOptionsStages).Stages),
              ElementsAre(kConnect, kArch, kSupport, kWorkload, kResolve, kDeployTarget, kHostArch, kDeployHost,
                          kAgent, kLock, kInfo, "Options 1", "Options 2", kRelease));
  RecipeFixture plain(2, false);
  auto c3 = plain.Config(Launch());
  EXPECT_THAT(Names(ConfigureRecipeInfoStages(*c3, plain.recipe->ParameterOptionsStages).Stages),
              ElementsAre(kConnect, kArch, kSupport, kWorkload, kAgent, kLock, kInfo, "Options 1", "Options 2",
                          kRelease));
}

// ---- parameter pipeline ----

recipe::StageContext FullStageContext(const recipe::Recipe& recipe, const Context& ctx) {
  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<recipe::NullRenderNotifier>();
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  sc.TargetSupportNotifier = std::make_shared<TargetSupportCollector>();
  sc.ParameterOptions = recipe::ParameterOptions::ForParameters(recipe.Parameters);
  return sc;
}

TEST(ParameterOptionsEvaluator, ChecksTheStageContext) {
  RecipeFixture f(1);
  f.recipe->Parameters.SingleSelect.resize(2);
  f.recipe->Parameters.MultiSelect.resize(1);
  f.recipe->Parameters.Radio.resize(1);
  auto config = f.Config(Launch(), false);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ParameterOptionsEvaluatorConcrete evaluator;
  const std::string p = "parameter options evaluator: ";

  EXPECT_EQ(Text(evaluator.Evaluate(ctx, nullptr, nullptr).error()), p + "missing stage configuration");
  EXPECT_EQ(Text(evaluator.Evaluate(ctx, config.get(), nullptr).error()), p + "missing stage context");
  struct Case {
    std::function<void(recipe::StageContext&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](auto& sc) { sc.CommandState = nullptr; }, "stage context missing command state"},
      {[](auto& sc) { sc.ReadinessNotifier = nullptr; }, "stage context missing readiness notifier"},
      {[](auto& sc) { sc.RendererNotifier = nullptr; }, "stage context missing renderer notifier"},
      {[](auto& sc) { sc.StageNotifier = nullptr; }, "stage context missing stage notifier"},
      {[](auto& sc) { sc.TargetSupportNotifier = nullptr; }, "stage context missing target support notifier"},
      {[](auto& sc) {
         sc.ParameterOptions.SingleSelectOptions.emplace_back();
         sc.ParameterOptions.RadioOptions.clear();
       },
       "stage context has invalid single select options size"},
      {[](auto& sc) {
         sc.ParameterOptions.MultiSelectOptions.clear();
         sc.ParameterOptions.RadioOptions.emplace_back();
       },
       "stage context has invalid multi select options size"},
      {[](auto& sc) { sc.ParameterOptions.RadioOptions.clear(); }, "stage context has invalid radio options size"},
  };
  for (const auto& c : cases) {
    auto sc = FullStageContext(*f.recipe, ctx);
    c.spoil(sc);
    auto r = evaluator.Evaluate(ctx, config.get(), &sc);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(Text(r.error()), p + c.text);
  }

  // Without a target the lists come back unfilled and nothing runs; the
  // root context is a context like any other.
  auto sc = FullStageContext(*f.recipe, Context::Background());
  auto r = evaluator.Evaluate(ctx, config.get(), &sc);
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->SingleSelectOptions.size(), 2u);
  EXPECT_FALSE(r->SingleSelectOptions[0].has_value());
  EXPECT_EQ(r->RadioOptions.size(), 1u);
  EXPECT_EQ(f.options[0]->runs.load(), 0);

  // No parameters: three empty lists pass.
  RecipeFixture bare(0);
  auto bare_config = bare.Config(Launch(), false);
  auto bare_sc = FullStageContext(*bare.recipe, ctx);
  auto empty = evaluator.Evaluate(ctx, bare_config.get(), &bare_sc);
  ASSERT_TRUE(empty.ok()) << Text(empty.error());
  EXPECT_TRUE(empty->SingleSelectOptions.empty() && empty->MultiSelectOptions.empty() && empty->RadioOptions.empty());
}

TEST(ParameterPipeline, ValidationWithoutTarget) {
  RecipeFixture f(2);
  // Two invalid values: reported, and the stage fails as the script's does.
  f.validation->body = [](recipe::ExecutionContext*, recipe::StageContext& sc) -> recipe::StageResult {
    sc.ParameterValidationResult.Errors.push_back({"cpu", "z9", message::New("engine.common.USER_CANCELED")});
    sc.ParameterValidationResult.Errors.push_back({"rate", "-1", message::New("engine.common.USER_STOPPED")});
    sc.ParameterValidationResult.ValidationCompleted = true;
    return {nullptr, errors::New("2 parameter values are invalid")};
  };
  auto config = f.Config(Launch(), false);
  ValidationStageFactoryImpl factory(false);
  BuiltStages built = factory.BuildStages(*config, nullptr);
  EXPECT_THAT(Names(built.Stages), ElementsAre(kValidation));

  auto pipeline = NewParameterPipeline();
  // The handler's call context.
  auto [call, cancel_call] = Context::WithCancel(Context::Background());
  auto r = pipeline->Validate(call, factory, *config);
  ASSERT_TRUE(r.ok()) << Text(r.error());
  ASSERT_TRUE(r->ValidationCompleted);
  ASSERT_EQ(r->Errors.size(), 2u);
  EXPECT_EQ(r->Errors[0].ParameterId, "cpu");
  EXPECT_EQ(r->Errors[1].ParameterId, "rate");
  EXPECT_EQ(f.options[0]->runs.load(), 0);

  // A validation stage that fails before completing: its error.
  f.validation->body = [](recipe::ExecutionContext*, recipe::StageContext&) -> recipe::StageResult {
    return {nullptr, errors::New("script error")};
  };
  auto failed = pipeline->Validate(call, factory, *config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Text(failed.error()), "script error");

  ParameterPipelineConcrete no_validator(std::make_shared<ParameterOptionsEvaluatorConcrete>(), nullptr);
  auto none = no_validator.Validate(Context::Background(), factory, *config);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Text(none.error()), "parameter pipeline validator not configured");

  // Without an evaluator the options come back as they stand.
  ParameterPipelineConcrete bare;
  auto sc = FullStageContext(*f.recipe, Context::Background());
  EXPECT_TRUE(bare.EvaluateOptions(Context::Background(), config.get(), &sc).ok());
  EXPECT_TRUE(bare.EvaluateOptions(Context::Background(), config.get(), nullptr).ok());
}

TEST(ParameterPipeline, ValidationListOnATarget) {
  auto& log = testsupport::LogRecorder::Process();
  log.Take();
  RecipeFixture f(2, true);
  auto config = f.Config(Launch(), true);
  BuiltStages skipping = ValidationStageFactoryImpl(false).BuildStages(*config, nullptr);
  EXPECT_THAT(Names(skipping.Stages),
              ElementsAre(kConnect, kArch, kWorkload, kAgent, kLock, kInfo, kValidation, kRelease));
  EXPECT_EQ(testsupport::LogRecorder::With(log.Take(), "parameter options stages skipped during validation").size(),
            1u);
  BuiltStages including = ValidationStageFactoryImpl{}.BuildStages(*config, nullptr);
  EXPECT_THAT(Names(including.Stages),
              ElementsAre(kConnect, kArch, kWorkload, kResolve, kDeployTarget, kHostArch, kDeployHost, kAgent, kLock,
                          kInfo, "Options 1", "Options 2", kValidation, kRelease));
  EXPECT_TRUE(testsupport::LogRecorder::With(log.Take(), "parameter options stages skipped during validation").empty());
}

// ---- render specification ----

recipe::RendererConfig R(const std::string& id) { return recipe::RendererConfig{"table", id, {}}; }
recipe::WidgetConfig W(const std::string& id, const std::string& renderer) {
  recipe::WidgetConfig w;
  w.Type = "chart";
  w.ID = id;
  w.RendererID = renderer;
  return w;
}

TEST(RenderChecks, Identifiers) {
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"a", "Z9_-x", "b-1"}, ""},
      {{"ok", "9x"}, "invalid ID '9x': must start with a letter and contain only letters, numbers, underscores, or hyphens"},
      {{""}, "ID cannot be empty"},
      {{"_a"}, "invalid ID '_a': must start with a letter and contain only letters, numbers, underscores, or hyphens"},
      {{"a b"}, "invalid ID 'a b': must start with a letter and contain only letters, numbers, underscores, or hyphens"},
      {{"\xc3\xa9t\xc3\xa9"},
       "invalid ID '\xc3\xa9t\xc3\xa9': must start with a letter and contain only letters, numbers, underscores, or "
       "hyphens"},
  };
  for (const auto& c : cases) {
    Error err = checkIDsAreValidStrings(c.ids);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << Text(err);
    } else {
      EXPECT_EQ(Text(err), c.error);
    }
  }
  EXPECT_EQ(checkUniqueStrings({"a", "b", "c"}), nullptr);
  EXPECT_EQ(Text(checkUniqueStrings({"a", "b", "c", "b", "a"})), "duplicate id found: a");
  EXPECT_EQ(Text(checkRendererIDsAreValid({"r1", ""}, {"r1"})), "renderer ID is not valid: ");
}

TEST(RendererStageCollector, CollectsInOrderAndRefusesBadDeclarations) {
  RendererStageCollector c;
  ASSERT_EQ(c.OnRender({{R("x"), R("y")}, {W("w1", "x")}}), nullptr);
  // A widget may name a renderer of an earlier stage and share a renderer's ID.
  ASSERT_EQ(c.OnRender({{R("z")}, {W("x", "y")}}), nullptr);
  EXPECT_EQ(Text(c.OnRender({{R("x")}, {}})), "duplicate id found: x");
  EXPECT_EQ(Text(c.OnRender({{}, {W("w2", "later")}})), "renderer ID is not valid: later");
  EXPECT_EQ(Text(c.OnRender({{}, {W("w1", "x")}})), "duplicate id found: w1");
  // Valid renderers with a badly named widget: the renderers stay, the
  // widget does not.
  EXPECT_EQ(Text(c.OnRender({{R("v")}, {W("9w", "v")}})),
            "invalid ID '9w': must start with a letter and contain only letters, numbers, underscores, or hyphens");
  std::vector<std::string> renderers, widgets;
  for (const auto& r : c.Output.Renderers) renderers.push_back(r.ID);
  for (const auto& w : c.Output.Widgets) widgets.push_back(w.ID);
  EXPECT_THAT(renderers, ElementsAre("x", "y", "z", "v"));
  EXPECT_THAT(widgets, ElementsAre("w1", "x"));
}

std::shared_ptr<ScriptFake> RenderStage(const std::string& name, recipe::RenderOutput output,
                                        std::shared_ptr<std::vector<size_t>> seen_runs = nullptr) {
  auto s = std::make_shared<ScriptFake>(name);
  s->body = [output, seen_runs](recipe::ExecutionContext* exec, recipe::StageContext& sc) -> recipe::StageResult {
    if (seen_runs) seen_runs->push_back(exec->GetRunDescriptions().size());
    return {nullptr, sc.RendererNotifier->OnRender(output)};
  };
  return s;
}

TEST(GetRendererSpec, DeclarationsOfTheRenderStages) {
  RecipeFixture f(0);
  auto config = f.Config(nullptr, false);
  auto empty = GetRendererSpec(Context::Background(), *config, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Renderers.empty() && empty->Widgets.empty());

  auto seen = std::make_shared<std::vector<size_t>>();
  f.recipe->RenderStages = {RenderStage("First", {{R("r")}, {}}, seen),
                            RenderStage("Second", {{R("s")}, {W("w", "r"), W("v", "s")}}, seen)};
  std::vector<run::RunDescription> runs(2);
  std::vector<run::RunCapabilities> caps(2);
  auto spec = GetRendererSpec(Context::Background(), *config, runs, caps);
  ASSERT_TRUE(spec.ok()) << Text(spec.error());
  ASSERT_EQ(spec->Renderers.size(), 2u);
  EXPECT_EQ(spec->Renderers[1].ID, "s");
  ASSERT_EQ(spec->Widgets.size(), 2u);
  EXPECT_EQ(spec->Widgets[0].ID, "w");
  EXPECT_THAT(*seen, ElementsAre(2u, 2u));

  // A widget naming a renderer of a later stage, and a duplicate renderer:
  // only the error.
  f.recipe->RenderStages = {RenderStage("First", {{R("r")}, {W("w", "later")}}),
                            RenderStage("Second", {{R("later")}, {}})};
  auto later = GetRendererSpec(Context::Background(), *config, {}, {});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(Text(later.error()), "renderer ID is not valid: later");
  f.recipe->RenderStages = {RenderStage("First", {{R("x")}, {}}), RenderStage("Second", {{R("x")}, {}})};
  auto dup = GetRendererSpec(Context::Background(), *config, {}, {});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(Text(dup.error()), "duplicate id found: x");

  // A render flow has no run to store into.
  BuiltStages built = ConfigureRendererStages(*config, f.recipe->RenderStages, runs, caps);
  auto stored = built.ExecutionContext->StoreComponent("x.json", cdf::ComponentType{"x", "1"});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(Text(stored.error()), "cannot store component 'x.json': no Collector configured for run");
}

}  // namespace
}  // namespace lumetra::recipe::runtime
