// Parameter declarations written as script objects, decoded the way the
// recipe and tool loaders decode them, then extracted and bound.

#include <gtest/gtest.h>

#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/parameters/render.h"
#include "quarv-engine/parameters/test_helpers.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::parameters {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// The record that a test script is decoded into, with both kinds of declaration side by side. The
// description of its fields is built on the first call of Fields() and reused after that.
struct Declarations {
  std::vector<ParameterDefinition> Parameters;
  std::vector<RenderParameterDefinition> RenderParameters;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<Declarations>("Declarations")
                              .Field("Parameters", &Declarations::Parameters)
                              .Field("RenderParameters", &Declarations::RenderParameters)
                              .Build();
    return *d;
  }
};

// Holds one interpreter for each test, so that a function decoded from a script is later called by
// RunOptions in the interpreter that created it.
class ScriptedParameters : public ::testing::Test {
 protected:
  // Recipes must give every member of a definition but `visible_when`;
  // tool integrations may leave out any.
  Declarations Decode(std::string_view src, bool recipe = true) {
    auto v = interp_.RunScript(src, "/recipes/demo.js");
    EXPECT_TRUE(v.ok()) << errors::TextOf(v.error());
    Declarations out;
    // The EXPECT above does not stop the helper, so a script that failed to run must be caught
    // here before its value is read.
    if (!v.ok()) return out;
    scriptutils::Patterns unset;
    // These patterns name the member paths that a script may leave out. The recipe pattern matches
    // only paths ending in .Visible_When; the tool pattern matches each path that starts with
    // Parameters[ and so covers any member of any definition.
    unset.emplace_back(recipe ? R"(\.Visible_When$)" : R"(^Parameters\[)");
    // Anchored at both ends, so the list as a whole may be missing, as in the scripts without
    // renderParameters, but this pattern excuses nothing inside its entries.
    unset.emplace_back(R"(^RenderParameters$)");
    Error err = scriptutils::parseObjectFromJSWithRegex(*v, &out, unset, true, {});
    EXPECT_EQ(errors::TextOf(err), "<nil>");
    return out;
  }

  // Calls an options function the way an option stage does and converts
  // what it returned.
  Result<OptionValuesAndItems> RunOptions(const ParameterOptionsFunction& fn, const semver::SemVer& api) {
    // Three steps can fail in turn: the call, the export of its result to plain values, and the
    // conversion under the rules of the given API version. Each error is returned unchanged, so a
    // test can compare the text of the conversion failure.
    auto result = interp_.Call(fn.Callback.Script(), scriptutils::ScriptValue(), {});
    if (!result.ok()) return result.error();
    auto tree = scriptutils::ExportValue(interp_.Context(), result->Get());
    if (!tree.ok()) return tree.error();
    return ConvertRecipeSelectOptionValuesAndItems(*tree, api);
  }

  scriptutils::Interpreter interp_;
};

// Keys are spelled id and ID, label and Label on purpose: decoding must find the members in either
// case. The outer parentheses make the braces an object expression; without them JavaScript would
// read a block.
constexpr const char* kRecipe = R"JS(
({
  parameters: [
    { id: "mode", label: "Mode", description: "Sampling mode", required: true,
      config: { type: "radio", defaultValue: "fast",
                options: [{ value: "fast", label: "Fast" }, { value: "slow", description: "Careful" }] } },
    { ID: "events", Label: "Events", Description: "", Required: false,
      Config: { type: "multi_select", RequiresTools: true,
                options: function () {
                  return [{ value: "cycles", label: "Cycles", metadata: { unit: "count" } }, { value: "instructions" }];
                } },
      visible_when: [{ parameterId: "mode", value: "slow" }] },
    { id: "verbose", label: "Verbose", description: "", required: false,
      config: { type: "checkbox", defaultValue: true } },
    { id: "out", label: "Output", description: "", required: false,
      config: { type: "input", defaultValue: "out.txt", custom: { placeholder: "file" } } },
  ],
  renderParameters: [
    { id: "threshold", config: { type: "number" } },
    { id: "names", config: { type: ["string"] } },
  ],
})
)JS";

TEST_F(ScriptedParameters, RecipeDeclarationsExtractBindAndComputeOptions) {
  Declarations decl = Decode(kRecipe);
  ASSERT_EQ(decl.Parameters.size(), 4u);
  const semver::SemVer api{1, 1, 0};
  auto extracted = ExtractRecipeParameters(decl.Parameters, "demo", api);
  ASSERT_TRUE(extracted.ok()) << errors::TextOf(extracted.error());
  const Parameters& p = extracted->Params;

  ASSERT_EQ(p.Radio.size(), 1u);
  EXPECT_EQ(p.Radio[0].Order, 0);
  EXPECT_TRUE(p.Radio[0].Required);
  EXPECT_EQ(p.Radio[0].Description, "Sampling mode");
  // A missing label or description stays empty and is not filled from the option's value, and
  // missing metadata is nullopt, not an empty map.
  EXPECT_EQ(p.Radio[0].OptionItems, (std::vector<ParameterOption>{{"fast", "Fast", "", std::nullopt},
                                                                   {"slow", "", "Careful", std::nullopt}}));
  ASSERT_EQ(p.MultiSelect.size(), 1u);
  EXPECT_EQ(p.MultiSelect[0].ID, "events");
  EXPECT_EQ(p.MultiSelect[0].VisibleWhen, (std::vector<ParameterDependency>{{"mode", "slow"}}));
  // Extraction does not run the options function, so the static list stays empty and the function
  // is recorded in OptionsFunctions instead.
  EXPECT_TRUE(p.MultiSelect[0].Options.empty());
  ASSERT_EQ(p.Input.size(), 1u);
  EXPECT_EQ(p.Input[0].Custom, (StringMap{{"placeholder", "file"}}));
  // Parameters are split into one list for each kind, while Order keeps the place in the whole
  // declaration: "out" is the first input but the fourth parameter, so 3.
  EXPECT_EQ(p.Input[0].Order, 3);

  // The options function is the script's own and can be called.
  ASSERT_EQ(extracted->OptionsFunctions.size(), 1u);
  const auto& fn = extracted->OptionsFunctions[0];
  EXPECT_EQ(fn.ParameterID, "events");
  EXPECT_EQ(fn.ParameterType, kMultiSelect);
  // Counts within the list of its kind and not over all parameters: "events" is declared second
  // but is the first multi-select, so 0.
  EXPECT_EQ(fn.ParameterIndex, 0);
  EXPECT_TRUE(fn.RequiresTools);
  auto computed = RunOptions(fn, api);
  ASSERT_TRUE(computed.ok()) << errors::TextOf(computed.error());
  EXPECT_EQ(computed->Values, (std::vector<std::string>{"cycles", "instructions"}));
  EXPECT_EQ(computed->Items[0].Metadata, (StringMap{{"unit", "count"}}));
  // The position in this list must agree with ParameterIndex, here 0. As the static options of
  // "events" are empty, getting both values back shows that the computed ones were used.
  const ComputedOptions per_kind = {computed->Items};
  EXPECT_EQ(GetParameterOptionValuesOrDefault(per_kind, 0, p.MultiSelect[0].Options), computed->Values);

  auto shared = std::make_shared<const Parameters>(p);
  auto bound = BindRecipeParameters({{"events", List({"cycles"})}, {"verbose", "false"}}, "demo", shared);
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
  // Left out, the required mode takes its default; given as null, it is
  // refused.
  auto null_mode = BindRecipeParameters({{"mode", Value()}}, "demo", shared);
  ASSERT_FALSE(null_mode.ok());
  EXPECT_EQ(Describe(null_mode.error()).Key, "engine.parameters.INVALID_RADIO_INPUT_VALUE");
  // "fast" and "out.txt" come from the defaults. The text "false" has become a boolean and wins
  // over the checkbox default of true.
  const ValueMap want = {{"mode", "fast"}, {"events", List({"cycles"})}, {"verbose", false}, {"out", "out.txt"}};
  EXPECT_EQ(bound->CollapseToMap(), want);

  auto render = ExtractRenderParameters(decl.RenderParameters, "demo");
  ASSERT_TRUE(render.ok()) << errors::TextOf(render.error());
  // A type written as ["string"] gives the scalar type "string" with the list flag set.
  const RenderParameters want_render = {{"threshold", "number", false, 0}, {"names", "string", true, 1}};
  EXPECT_EQ(*render, want_render);
}

TEST_F(ScriptedParameters, PlainOptionsFromAFunctionFollowTheApiVersion) {
  Declarations decl = Decode(R"JS(({
    parameters: [{ id: "cpu", label: "", description: "", required: false,
                   config: { type: "single_select", options: () => ["a", "b"] } }],
  }))JS");
  // Plain strings as options are accepted for 1.0.0 and refused for 1.0.1, so the two versions
  // stand on either side of the change.
  for (const auto& [api, ok] : {std::pair{semver::SemVer{1, 0, 0}, true}, std::pair{semver::SemVer{1, 0, 1}, false}}) {
    auto extracted = ExtractRecipeParameters(decl.Parameters, "demo", api);
    // Extraction succeeds for both versions because the function has not been run yet; the rule
    // applies only once its result is converted.
    ASSERT_TRUE(extracted.ok()) << errors::TextOf(extracted.error());
    ASSERT_EQ(extracted->OptionsFunctions.size(), 1u);
    auto computed = RunOptions(extracted->OptionsFunctions[0], api);
    EXPECT_EQ(computed.ok(), ok) << api.String();
    if (!ok) {
      EXPECT_EQ(errors::TextOf(computed.error()), "select options for recipe api_version 1.0.1 must use option objects");
    }
  }
}

TEST_F(ScriptedParameters, ToolIntegrationDeclarationsRejectBadValues) {
  // Decoded with the tool patterns, since the definitions leave out members such as label that a
  // recipe must give. Unlike recipe options at 1.0.1, a plain string may stand beside an option
  // object here.
  Declarations decl = Decode(R"JS(({
    parameters: [
      { id: "freq", config: { type: "input", defaultValue: "1000" } },
      { id: "mode", required: true, config: { type: "radio", options: ["a", { value: "b", label: "B" }] } },
      { id: "helper", config: { type: "checkbox", defaultValue: false, options: function () {} } },
    ],
  }))JS",
                                 false);
  // A script function left in the options of a checkbox has no data form.
  auto bad = ExtractToolIntegrationParameters(decl.Parameters, "perf");
  ASSERT_FALSE(bad.ok());
  Failure f = Describe(bad.error());
  EXPECT_EQ(f.Key, "engine.integration_parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(f, "paramName"), "helper");

  // Removes "helper", the last entry and the cause of the failure above, so the other two can be
  // extracted.
  decl.Parameters.pop_back();
  auto extracted = ExtractToolIntegrationParameters(decl.Parameters, "perf");
  ASSERT_TRUE(extracted.ok()) << errors::TextOf(extracted.error());
  auto shared = std::make_shared<const Parameters>(extracted->Params);
  // Binding succeeds although the required "mode" has neither a value nor a default. The gap is
  // reported only by the separate validation call, so a caller needs both steps.
  auto bound = BindToolIntegrationParameters({{"freq", "99"}}, "perf", shared);
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
  Failure missing = Describe(ValidateToolIntegrationParameterValues("perf", *bound));
  EXPECT_EQ(missing.Key, "engine.integration_parameters.INVALID_RADIO_INPUT_VALUE");
  EXPECT_EQ(MetaOr(missing, "paramName"), "mode");
  // The value is present but empty; a missing entry would read "<absent>".
  EXPECT_EQ(MetaOr(missing, "value"), "");

  auto chosen = BindToolIntegrationParameters({{"mode", "b"}}, "perf", shared);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(errors::TextOf(ValidateToolIntegrationParameterValues("perf", *chosen)), "<nil>");
  // "freq" was not supplied this time and takes its default "1000".
  EXPECT_EQ(chosen->CollapseToMap(), (ValueMap{{"freq", "1000"}, {"mode", "b"}}));
}

}  // namespace
}  // namespace lumetra::parameters
