#include "quarv-engine/recipeparser/stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/scriptutils/hostobjects.h"

namespace lumetra::recipeparser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Text(const Error& err) { return errors::TextOf(err); }

// The outermost catalogue message of an error.
message::Message Msg(const Error& err) { return message::IsMessage(err); }
std::string Code(const Error& err) {
  auto m = Msg(err);
  return m ? m->Code() : "<no message: " + Text(err) + ">";
}
message::Metadata Meta(const Error& err) {
  auto m = Msg(err);
  return m ? m->GetMetadata() : message::Metadata{};
}
std::string CauseText(const Error& err) {
  auto m = Msg(err);
  return m && m->Unwrap() ? Text(m->Unwrap()) : "<no cause>";
}

const std::string kStageError = "engine.recipe.stages.SCRIPTED_STAGE_ERROR";

TEST(ScriptedStages, AbsentExecFunctionFailsTheStage) {
  testing::StageHarness h;
  auto r = h.Load("exec_null.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->RunStages[0]);
  EXPECT_EQ(Code(res.Err), kStageError);
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"stage", "Collect"}}));
  EXPECT_EQ(CauseText(res.Err), "exec function is not callable");
  EXPECT_TRUE(res.Cleanup);
}

TEST(ScriptedStages, ThrownCatalogueCodeBecomesThatMessage) {
  testing::StageHarness h;
  auto r = h.Load("throw_catalogue_code.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->RunStages[0]);
  EXPECT_EQ(Code(res.Err), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"recipe", "wanted"}}));
  EXPECT_EQ(Msg(res.Err)->Unwrap(), nullptr);
}

TEST(ScriptedStages, OtherThrownValuesBecomeTheStageError) {
  testing::StageHarness h;
  auto r = h.Load("throw_plain_values.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"UnknownCode", "[object Object]"}, {"Text", "plain text"}, {"Undefined", "undefined"}};
  ASSERT_EQ(r->RunStages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto res = h.Run(*r->RunStages[i]);
    EXPECT_EQ(Code(res.Err), kStageError) << i;
    EXPECT_EQ(Meta(res.Err), (message::Metadata{{"stage", want[i].first}})) << i;
    EXPECT_EQ(CauseText(res.Err), want[i].second) << i;
  }
}

// A tool stage's failure thrown by runTools as an Error object keeps its
// message and gains the run stage's name; as a plain value it does not.
TEST(ScriptedStages, NestedStageFailuresChainTheirNames) {
  testing::StageHarness h;
  h.log->handlers["runTools"] = [](const APICall& c) -> APIResult {
    std::string which = scriptutils::ValueText(c.Ctx, c.Args.at(0));
    message::Message inner = message::WithMetadata(
        message::Wrap(kScriptedStageErrorKey, errors::New("tool failed")),
        {{"stage", which == "plain value" ? "T" : which}, {"tool", "perf"}});
    if (which == "plain value") return ThrowEngineErrorValue(c.Ctx, inner);
    return ThrowErrorObject(c.Ctx, errors::Wrap("running tools", inner));
  };
  auto r = h.Load("nested_stage_error.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->RunStages[0]);
  EXPECT_EQ(Code(res.Err), kStageError);
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"stage", "R -> T"}, {"tool", "perf"}}));
  EXPECT_EQ(CauseText(res.Err), "tool failed");
  res = h.Run(*r->RunStages[1]);
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"stage", "R"}, {"tool", "perf"}}));
  res = h.Run(*r->RunStages[2]);
  EXPECT_EQ(Code(res.Err), kStageError);
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"stage", "R"}}));
  EXPECT_EQ(CauseText(res.Err), "engine.recipe.stages.SCRIPTED_STAGE_ERROR: tool failed");
}

TEST(PrependStageToErrorMetadata, Cases) {
  auto m = prependStageToErrorMetadata({{"stage", "T"}, {"x", "y"}}, "R");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (message::Metadata{{"stage", "R -> T"}}));
  m = prependStageToErrorMetadata({{"stage", ""}}, "R");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (message::Metadata{{"stage", "R"}}));
  m = prependStageToErrorMetadata({{"x", "y"}}, "R");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(Text(m.error()), "cannot append stage to error metadata: stage field is missing");
}

TEST(ProcessJSError, StageErrorWithoutStageMetadataIsWrapped) {
  scriptutils::Interpreter vm;
  auto carried = message::Wrap(kScriptedStageErrorKey, errors::New("inner"));
  Error thrown = std::make_shared<scriptutils::ScriptException>(
      scriptutils::ScriptValue(vm.Context(), scriptutils::MakeEngineErrorObject(vm.Context(), carried)));
  Error got = processJSError("Outer", &vm, thrown);
  EXPECT_EQ(Code(got), kStageError);
  EXPECT_EQ(Meta(got), (message::Metadata{{"stage", "Outer"}}));
  EXPECT_EQ(CauseText(got), "Error: engine.recipe.stages.SCRIPTED_STAGE_ERROR: inner");
}

TEST(ReadyStages, AdviceBecomesCatalogueMessages) {
  testing::StageHarness h;
  auto r = h.Load("ready_advice.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->ReadyStages[0]);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_FALSE(res.Cleanup);
  ASSERT_EQ(h.ready->outputs.size(), 1u);
  const auto& out = h.ready->outputs[0];
  EXPECT_EQ(out.Status, "error");
  ASSERT_EQ(out.Advice.size(), 3u);
  EXPECT_EQ(out.Advice[0].ToolName, "t");
  EXPECT_EQ(out.Advice[0].AdviceSeverity, "error");
  EXPECT_EQ(out.Advice[0].AdviceMessage->Code(), "engine.recipeparser.js_recipe_stage.UNKNOWN_READINESS_MESSAGE");
  EXPECT_EQ(out.Advice[0].AdviceMessage->GetMetadata(),
            (message::Metadata{{"code", "X"}, {"recipeName", "ready_advice"}, {"severity", "error"}, {"toolName", "t"}}));
  EXPECT_EQ(out.Advice[1].AdviceMessage->GetMetadata(),
            (message::Metadata{{"code", "nil"},
                               {"metadata_a", "1"},
                               {"recipeName", "ready_advice"},
                               {"severity", "warning"},
                               {"toolName", "t"}}));
  EXPECT_EQ(out.Advice[2].ToolName, "u");
  EXPECT_EQ(out.Advice[2].AdviceSeverity, "message");
  EXPECT_EQ(out.Advice[2].AdviceMessage->Code(), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(out.Advice[2].AdviceMessage->GetMetadata(), (message::Metadata{{"recipe", "r"}}));
  EXPECT_EQ(Text(out.Advice[2].AdviceMessage->Unwrap()), "because");
}

TEST(ReadyStages, BadOutputsFailDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ready_no_toolname.js", "has unset fields: advice[0].toolName"},
      {"ready_promise.js", "has unset fields: status,advice"},
  };
  for (const auto& [fixture, want] : cases) {
    testing::StageHarness h;
    auto r = h.Load(fixture);
    ASSERT_TRUE(r.ok()) << Text(r.error());
    auto res = h.Run(*r->ReadyStages[0]);
    EXPECT_EQ(Text(res.Err), want) << fixture;
    EXPECT_TRUE(h.ready->outputs.empty()) << fixture;
  }
}

TEST(ReadyStages, RecipeUtilsAdviceIsAccepted) {
  testing::StageHarness h;
  auto r = h.Load("ready_recipe_utils.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->ReadyStages[0]);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.ready->outputs.size(), 1u);
  EXPECT_EQ(h.ready->outputs[0].Status, "warning");
  ASSERT_EQ(h.ready->outputs[0].Advice.size(), 1u);
  EXPECT_EQ(h.ready->outputs[0].Advice[0].ToolName, "perf");
  EXPECT_EQ(h.ready->outputs[0].Advice[0].AdviceMessage->GetMetadata(), (message::Metadata{{"recipe", "p"}}));
}

TEST(OptionStages, OutputsAreStoredPerKindAndIndex) {
  testing::StageHarness h;
  h.exec->Recipe.TargetName = "board";
  auto r = h.Load("options_outputs.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  ASSERT_EQ(r->ParameterOptionsStages.size(), 4u);
  // A stale entry shows that a failed stage leaves its entry absent.
  h.stage.ParameterOptions.SingleSelectOptions[1] = std::vector<parameters::ParameterOption>{{"old", "", "", {}}};
  h.stage.ParameterOptions.RadioOptions[0] = std::vector<parameters::ParameterOption>{{"old", "", "", {}}};

  auto single = h.Run(*r->ParameterOptionsStages[0]);
  EXPECT_EQ(Code(single.Err), "engine.recipeparser.js_recipe_stage.PARAM_OPTIONS_EMPTY_DYNAMIC");
  EXPECT_EQ(Meta(single.Err),
            (message::Metadata{{"paramName", "cpu"}, {"recipeName", "options_outputs"}, {"targetName", "board"}}));
  EXPECT_FALSE(h.stage.ParameterOptions.SingleSelectOptions[1].has_value());

  auto multi = h.Run(*r->ParameterOptionsStages[1]);
  EXPECT_EQ(multi.Err, nullptr) << Text(multi.Err);
  ASSERT_TRUE(h.stage.ParameterOptions.MultiSelectOptions[0].has_value());
  EXPECT_TRUE(h.stage.ParameterOptions.MultiSelectOptions[0]->empty());

  auto radio = h.Run(*r->ParameterOptionsStages[2]);
  EXPECT_EQ(Text(radio.Err), "options function did not return a valid options array");
  EXPECT_FALSE(h.stage.ParameterOptions.RadioOptions[0].has_value());

  auto core = h.Run(*r->ParameterOptionsStages[3]);
  EXPECT_EQ(core.Err, nullptr) << Text(core.Err);
  ASSERT_TRUE(h.stage.ParameterOptions.SingleSelectOptions[2].has_value());
  EXPECT_EQ(*h.stage.ParameterOptions.SingleSelectOptions[2],
            (std::vector<parameters::ParameterOption>{{"c1", "Core 1", "big", parameters::StringMap{{"n", "1"}}},
                                                      {"c2", "c2", "", std::nullopt}}));
  EXPECT_FALSE(h.stage.ParameterOptions.SingleSelectOptions[0].has_value());
}

TEST(RenderStages, OutputsAndTheirPlacements) {
  testing::StageHarness h;
  auto r = h.Load("render_outputs.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  ASSERT_EQ(r->RenderStages.size(), 4u);

  auto exclusive = h.Run(*r->RenderStages[0]);
  EXPECT_EQ(Code(exclusive.Err), "engine.recipeparser.js_recipe_stage.RENDER_SPEC_MUTUALLY_EXCLUSIVE_FIELDS");
  EXPECT_EQ(Meta(exclusive.Err), (message::Metadata{{"fieldA", "ui"}, {"fieldB", "visualizations"}}));
  EXPECT_TRUE(h.render->outputs.empty());

  auto ui = h.Run(*r->RenderStages[1]);
  ASSERT_EQ(ui.Err, nullptr) << Text(ui.Err);
  ASSERT_EQ(h.render->outputs.size(), 1u);
  std::vector<std::string> placed;
  for (const auto& w : h.render->outputs[0].Widgets) placed.push_back(w.ID + "@" + w.Placement);
  EXPECT_THAT(placed, ::testing::UnorderedElementsAre("m1@main", "m2@main", "s1@side"));
  ASSERT_EQ(h.render->outputs[0].Renderers.size(), 1u);
  EXPECT_EQ(h.render->outputs[0].Renderers[0].ID, "r1");
  EXPECT_EQ(h.render->outputs[0].Renderers[0].Config.at("rows"), scriptutils::Value(int64_t{10}));

  auto vis = h.Run(*r->RenderStages[2]);
  ASSERT_EQ(vis.Err, nullptr) << Text(vis.Err);
  placed.clear();
  for (const auto& w : h.render->outputs[1].Widgets) placed.push_back(w.ID + "@" + w.Placement);
  EXPECT_THAT(placed, ElementsAre("v1@visualizations", "v2@visualizations"));
  EXPECT_EQ(h.render->outputs[1].Widgets[1].ParameterBindings, (std::map<std::string, std::string>{{"p", "q"}}));
  EXPECT_FALSE(h.render->outputs[1].Widgets[0].Disabled.has_value());

  auto disabled = h.Run(*r->RenderStages[3]);
  EXPECT_EQ(Text(disabled.Err), "has unset fields: Visualizations[0].Disabled.Reason");

  // The notifier's refusal is the stage's failure.
  h.render->result = errors::New("renderer id taken");
  EXPECT_EQ(Text(h.Run(*r->RenderStages[1]).Err), "renderer id taken");
}

TEST(RunStages, AsyncFunctionsAreSettled) {
  testing::StageHarness h;
  h.log->handlers["getTool"] = [](const APICall& c) -> APIResult {
    return ThrowErrorObject(c.Ctx, message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"),
                                                         {{"recipe", "from the API"}}));
  };
  auto r = h.Load("async_run_stages.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto rejects = h.Run(*r->RunStages[0]);
  EXPECT_EQ(Code(rejects.Err), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(Meta(rejects.Err), (message::Metadata{{"recipe", "from the API"}}));

  auto pending = h.Run(*r->RunStages[1]);
  EXPECT_EQ(Code(pending.Err), kStageError);
  EXPECT_EQ(Meta(pending.Err), (message::Metadata{{"stage", "Pending"}}));
  EXPECT_EQ(CauseText(pending.Err), "stage function returned a promise that did not settle");

  auto fulfils = h.Run(*r->RunStages[2]);
  EXPECT_EQ(fulfils.Err, nullptr) << Text(fulfils.Err);
  EXPECT_THAT(h.log->ArgsOf("logInfo"), ElementsAre("done"));

  auto code = h.Run(*r->RunStages[3]);
  EXPECT_EQ(Code(code.Err), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(Meta(code.Err), (message::Metadata{{"recipe", "late"}}));
}

// Script CPU time is limited per stage call; waiting inside the API is not
// script time. After a cut the interpreter runs no more script.
TEST(RunStages, TimeLimitCutsSpinningScriptOnly) {
  testing::StageHarness h;
  h.parser.StageTimeLimit = std::chrono::milliseconds(200);
  h.log->handlers["runCommand"] = [](const APICall& c) -> APIResult {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return JSValueMakeUndefined(c.Ctx);
  };
  auto r = h.Load("stage_time_limits.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto waits = h.Run(*r->RunStages[0]);
  EXPECT_EQ(waits.Err, nullptr) << Text(waits.Err);

  auto spins = h.Run(*r->RunStages[1]);
  EXPECT_EQ(Code(spins.Err), kStageError);
  EXPECT_EQ(Meta(spins.Err), (message::Metadata{{"stage", "Spins"}}));
  EXPECT_EQ(CauseText(spins.Err), "recipe stage exceeded the time limit of 200ms");

  auto after = h.Run(*r->RunStages[2]);
  EXPECT_EQ(Code(after.Err), kStageError);
  EXPECT_EQ(Meta(after.Err), (message::Metadata{{"stage", "After"}}));
  EXPECT_EQ(CauseText(after.Err), "recipe stage exceeded the time limit of 200ms");
  EXPECT_TRUE(h.log->ArgsOf("logInfo").empty());
}

// What the engine reads of a value a stage threw (its engine error, code,
// metadata, its text) runs the value's getters and traps: each reading ends
// at a limit (the stage's while the stage's call converts it, the limit of
// engine reads afterwards) and fails the stage with that limit.
TEST(RunStages, ReadingAHostileThrownValueEndsAtItsLimit) {
  const char* thrown[] = {
      "{ get value() { for (;;) {} } }",
      "{ get code() { for (;;) {} } }",
      "{ code: 'engine.recipe.DOES_NOT_EXIST', get metadata() { for (;;) {} } }",
      "{ code: 'engine.recipe.DOES_NOT_EXIST', metadata: new Proxy({}, { ownKeys() { for (;;) {} } }) }",
      "{ toString() { for (;;) {} } }",
      "new Proxy({}, { get() { for (;;) {} } })",
  };
  for (const char* value : thrown) {
    SCOPED_TRACE(value);
    testing::StageHarness h;
    h.parser.EvaluationTimeLimit = std::chrono::milliseconds(300);
    h.parser.StageTimeLimit = std::chrono::milliseconds(300);
    const std::string source =
        std::string("var recipe = { Name: 'hostile', Title: 't', Version: '1.0.0', api_version: '1.0', "
                    "Description: 'd', Parameters: [], ReadyStages: [], RenderStages: [], RunStages: [{ Name: "
                    "'Throws', Description: '', Exec: function () { throw ") +
        value + "; } }] };";
    auto r = h.parser.ParseRecipe("", source);
    ASSERT_TRUE(r.ok()) << Text(r.error());
    auto res = h.Run(*r->RunStages[0]);
    EXPECT_EQ(Code(res.Err), kStageError);
    EXPECT_THAT(CauseText(res.Err), HasSubstr("exceeded the time limit of 300ms"));
  }
}

// Operations hand their clean-up actions to the stage through the list the
// factory is given; the stage's clean-up runs them once, in order.
TEST(RunStages, CleanupRunsTheDeferredActionsOnce) {
  testing::StageHarness h;
  std::vector<int> ran;
  auto recording = testing::RecordingFactory(h.log);
  h.parser.APIFactory = [&](scriptutils::Interpreter& vm, recipe::ExecutionContext* exec, const Context& ctx,
                            std::shared_ptr<cmdsync::CommandState> st, cmdsync::CommandStateChannel* ch,
                            std::shared_ptr<notifiers::DeferredActions> deferred) {
    int n = static_cast<int>(ran.size()) + 1;
    deferred->AddAction([&ran, n] { ran.push_back(n); });
    deferred->AddAction([&ran, n] { ran.push_back(n * 10); });
    return recording(vm, exec, ctx, st, ch, deferred);
  };
  auto r = h.Load("async_run_stages.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->RunStages[2]);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(res.Cleanup);
  res.Cleanup();
  res.Cleanup();
  EXPECT_EQ(ran, (std::vector<int>{1, 10}));
}

}  // namespace
}  // namespace lumetra::recipeparser
