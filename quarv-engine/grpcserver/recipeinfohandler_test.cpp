// The recipe description and readiness messages built from hand-made
// engine records.

#include "quarv-engine/grpcserver/recipeinfohandler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quarv-engine/logging/logging.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {
namespace {

// Status must be filled in because RecipeStatusToProto has no value for an empty text; each test
// then adds only the fields it looks at.
recipe::Recipe Base() {
  recipe::Recipe r;
  r.Name = "r";
  r.Status = recipe::kRecipeStatusStable;
  return r;
}

TEST(RecipeInfoToProto, RenderParametersFollowTheFlagAndRefuseUnknownTypes) {
  recipe::Recipe r = Base();
  // Declared in the reverse of their Order (the last member, 1 then 0), so finding "a" at position
  // 0 shows that Order decides the position and not the declaration.
  r.RenderParameters = {{"b", "string", false, 1}, {"a", "number", true, 0}};
  auto off = RecipeInfoToProto(r, false, {}, nullptr);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->render_parameters_size(), 0);
  auto on = RecipeInfoToProto(r, true, {}, nullptr);
  ASSERT_TRUE(on.ok());
  ASSERT_EQ(on->render_parameters_size(), 2);
  EXPECT_EQ(on->render_parameters(0).id(), "a");
  EXPECT_EQ(on->render_parameters(0).type(), quarv::RENDER_PARAMETER_TYPE_NUMBER);
  EXPECT_TRUE(on->render_parameters(0).is_array());
  EXPECT_EQ(on->render_parameters(1).type(), quarv::RENDER_PARAMETER_TYPE_STRING);

  // One type that cannot be sent fails the whole description, and the error names both the type
  // and the parameter.
  r.RenderParameters = {{"p", "bool", false, 0}};
  auto bad = RecipeInfoToProto(r, true, {}, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text(), "unsupported render parameter type \"bool\" for parameter \"p\"");
}

TEST(RecipeInfoToProto, ParametersTakeTheirSlotsOrASortByOrder) {
  recipe::Recipe r = Base();
  parameters::InputParameter in;
  in.ID = "in";
  // The orders 1 and 0 number the two positions exactly once, so each parameter goes straight to
  // its slot although they belong to different kinds.
  in.Order = 1;
  parameters::CheckboxParameter cb;
  cb.ID = "cb";
  cb.Order = 0;
  cb.DefaultValue = true;
  r.Parameters.Input = {in};
  r.Parameters.Checkbox = {cb};
  auto exact = RecipeInfoToProto(r, true, {}, nullptr);
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->parameters_size(), 2);
  EXPECT_EQ(exact->parameters(0).checkbox().base().id(), "cb");
  EXPECT_TRUE(exact->parameters(0).checkbox().default_value());
  EXPECT_EQ(exact->parameters(1).input().base().id(), "in");

  // A repeat and a value beyond the count: kept, sorted stably by order.
  r.Parameters.Input[0].Order = 7;
  // With two parameters the positions are 0 and 1, so neither 7 fits. The tie then keeps the order
  // in which the conversion gathers the kinds, which puts the checkbox before the input.
  r.Parameters.Checkbox[0].Order = 7;
  auto odd = RecipeInfoToProto(r, true, {}, nullptr);
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ(odd->parameters_size(), 2);
  EXPECT_TRUE(odd->parameters(0).has_checkbox());
  EXPECT_TRUE(odd->parameters(1).has_input());
}

TEST(RecipeInfoToProto, OptionsComeFromTheComputedListThenItemsThenPlainTexts) {
  recipe::Recipe r = Base();
  // Empty guidance is left out of the answer instead of being sent as an empty text.
  r.MCPGuidance = "";
  parameters::SingleSelectParameter s;
  s.ID = "s";
  s.Options = {"x", "y"};
  r.Parameters.SingleSelect = {s};
  auto plain = RecipeInfoToProto(r, true, {}, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->has_mcp_guidance());
  const auto& opts = plain->parameters(0).single_select().options();
  ASSERT_EQ(opts.size(), 2);
  EXPECT_EQ(opts[1].value(), "y");
  EXPECT_EQ(opts[1].label(), "y");
  // A plain option text has nothing to describe it, so the description stays unset and not merely
  // empty.
  EXPECT_FALSE(opts[1].has_description());

  // A present but empty computed list wins over the declared options.
  recipe::ParameterOptions computed = recipe::ParameterOptions::ForParameters(r.Parameters);
  // Slot 0 belongs to the first single select parameter. Assigning an empty vector makes the slot
  // present, which differs from a slot nobody filled: that one would fall back to "x" and "y".
  computed.SingleSelectOptions[0] = std::vector<parameters::ParameterOption>{};
  auto empty = RecipeInfoToProto(r, true, {}, &computed);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->parameters(0).single_select().options_size(), 0);
}

TEST(RecipeStatusToProto, KnownTextsAndAFailure) {
  EXPECT_EQ(*RecipeStatusToProto("preview"), quarv::RECIPE_STATUS_PREVIEW);
  EXPECT_EQ(*RecipeStatusToProto("experimental"), quarv::RECIPE_STATUS_EXPERIMENTAL);
  auto bad = RecipeStatusToProto("odd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text(), "invalid recipe status \"odd\"");
}

TEST(ConvertReadyOutputToGRPC, UnknownTextsMapToWarningAndUnknown) {
  // The process logger is shared, so the test searches the recorded entries for its two warnings
  // and does not expect an exact list.
  auto hook = std::make_shared<logging::testing::RecordingHook>();
  logging::ProcessLogger()->AddHook(hook);
  recipe::ReadyOutput out;
  out.Status = "nope";
  // The first advice pairs an unknown severity with no message, the second a known severity with a
  // message, so both outcomes of each field are seen in one answer.
  out.Advice = {{"t", "loud", nullptr}, {"u", "error", message::New("engine.message.LOOKUP_FAILED")}};
  auto resp = convertReadyOutputToGRPC(out);
  EXPECT_EQ(resp.ready_status(), quarv::READY_STATUS_WARNING);
  ASSERT_EQ(resp.advice_messages_size(), 2);
  EXPECT_EQ(resp.advice_messages(0).advice_severity(), quarv::ADVICE_SEVERITY_UNKNOWN);
  EXPECT_FALSE(resp.advice_messages(0).has_advice_message());
  EXPECT_EQ(resp.advice_messages(1).tool_name(), "u");
  EXPECT_EQ(resp.advice_messages(1).advice_severity(), quarv::ADVICE_SEVERITY_ERROR);
  EXPECT_TRUE(resp.advice_messages(1).has_advice_message());
  std::vector<std::string> warnings;
  for (const auto& e : hook->Entries()) {
    if (e.level == logging::Level::Warn) warnings.push_back(e.message);
  }
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Invalid ready status: nope"), warnings.end());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Invalid advice severity: loud"), warnings.end());
  // The advice with the unknown severity is still in place, so this also shows that the verdict
  // follows Status alone.
  out.Status = "ready";
  EXPECT_EQ(convertReadyOutputToGRPC(out).ready_status(), quarv::READY_STATUS_READY);
}

TEST(DescToProto, AndroidWorkloadSizeAndParameters) {
  run::RunDescription d;
  d.Name = "n";
  d.WorkloadType = "Android Launch";
  d.AndroidPackageName = "pkg";
  d.AndroidActivityName = "act";
  d.Parameters = nlohmann::json{{"a", "x"}, {"b", true}};
  auto p = DescToProto(d);
  ASSERT_TRUE(p.ok()) << p.error()->Text();
  const auto& md = p->metadata();
  EXPECT_EQ(md.android_launch_workload().package_name(), "pkg");
  EXPECT_EQ(md.android_launch_workload().activity_name(), "act");
  EXPECT_FALSE(md.has_size_bytes());
  // SupportsStop was left at its default above, and such a run is sent with the field present and
  // true; the size, also left alone, is not sent.
  ASSERT_TRUE(md.has_supports_stop());
  EXPECT_TRUE(md.supports_stop());
  EXPECT_EQ(md.parameters().at("a").string_value(), "x");
  EXPECT_TRUE(md.parameters().at("b").bool_value());

  // The package and activity names are still set in d, so the missing Android message shows that
  // the workload type alone selects it.
  d.WorkloadType = "Launch";
  d.SizeBytes = 12;
  d.SupportsStop = false;
  auto q = DescToProto(d);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->metadata().has_android_launch_workload());
  EXPECT_EQ(q->metadata().size_bytes(), 12u);
  ASSERT_TRUE(q->metadata().has_supports_stop());
  EXPECT_FALSE(q->metadata().supports_stop());

  // The value of "m" is the object {"k": 1}; a nested object is what the protocol cannot carry,
  // while the string and the bool above could be sent.
  d.Parameters = nlohmann::json{{"m", {{"k", 1}}}};
  auto bad = DescToProto(d);
  ASSERT_FALSE(bad.ok());
  auto m = message::IsMessage(bad.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
  ASSERT_FALSE(m->Causes().empty());
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(m->Causes()[0]->Text().rfind("failed to convert run description to proto: ", 0), 0u);
}

}  // namespace
}  // namespace lumetra::grpcserver
