#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipeparser/stages.h"
#include "quarv-engine/recipeparser/test_support.h"

namespace lumetra::recipeparser {
namespace {

using ::testing::ElementsAre;

std::string Text(const Error& err) { return errors::TextOf(err); }
std::string Code(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "<no message: " + Text(err) + ">";
}
message::Metadata Meta(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->GetMetadata() : message::Metadata{};
}

const std::string kPrefix = "engine.recipeparser.js_recipe_stage.";

// Bound values of the fixture's parameters s, m, r and r2.
struct Bound {
  std::string s;
  std::optional<std::vector<std::string>> m;
  std::string r;
  std::string r2;
};

class ValidationStage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = h_.Load("validation.js");
    ASSERT_TRUE(r.ok()) << Text(r.error());
    recipe_ = std::move(r).value();
    Bind({"a", std::vector<std::string>{"x"}, "p", ""});
  }
  void Bind(const Bound& b) {
    auto& v = h_.exec->Recipe.ParamValues.Values;
    v.SingleSelect = {b.s};
    v.MultiSelect = {b.m};
    v.Radio = {b.r, b.r2};
  }
  void WithTarget() {
    h_.exec->Recipe.TargetName = "board";
    h_.exec->Target = target::Description{};
  }
  void Case(const std::string& name) {
    h_.log->handlers["getParameter"] = [name](const APICall& c) -> APIResult {
      return scriptutils::MakeString(c.Ctx, name);
    };
  }
  recipe::StageResult Run() { return h_.Run(*recipe_.ParameterValidationStage); }
  // "<id>=<value>:<key without prefix>" per entry.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : h_.stage.ParameterValidationResult.Errors) {
      std::string code = e.Message ? e.Message->Code() : "<none>";
      if (code.rfind(kPrefix, 0) == 0) code = code.substr(kPrefix.size());
      out.push_back(e.ParameterId + "=" + e.Value + ":" + code);
    }
    return out;
  }

  testing::StageHarness h_;
  recipe::Recipe recipe_;
};

TEST_F(ValidationStage, ValidValuesPassAndCompleteTheValidation) {
  Case("none");
  auto res = Run();
  EXPECT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_TRUE(res.Cleanup);
  EXPECT_TRUE(h_.stage.ParameterValidationResult.ValidationCompleted);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(recipe_.ParameterValidationStage->Name(), "Validating recipe parameters");
}

TEST_F(ValidationStage, EmptyValuesByKind) {
  Case("none");
  // An empty single-select is not checked; an empty radio is, unless "" is
  // an option; an empty text in a multi-select list is.
  Bind({"", std::vector<std::string>{"x", ""}, "", ""});
  auto res = Run();
  EXPECT_EQ(Code(res.Err), kPrefix + "INVALID_PARAM_VALUE_SUMMARY");
  EXPECT_THAT(Entries(), ElementsAre("m=:INVALID_MULTI_SELECT_VALUE_NO_TARGET", "r=:INVALID_RADIO_VALUE_NO_TARGET"));
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"valueParamMapping", "`m` (``), `r` (``)"}}));
}

TEST_F(ValidationStage, OnlyTheInvalidValueOfAListIsReported) {
  Case("none");
  Bind({"a", std::vector<std::string>{"x", "bad"}, "p", "z"});
  (void)Run();
  EXPECT_THAT(Entries(), ElementsAre("m=bad:INVALID_MULTI_SELECT_VALUE_NO_TARGET"));
}

TEST_F(ValidationStage, StoredOptionsReplaceTheDeclaredOnes) {
  Case("none");
  WithTarget();
  Bind({"a", std::vector<std::string>{"x"}, "p", ""});
  auto& opts = h_.stage.ParameterOptions;
  opts.SingleSelectOptions[0] = std::vector<parameters::ParameterOption>{{"c", "", "", {}}, {"d", "", "", {}}};
  opts.MultiSelectOptions[0].reset();  // a failed option stage: declared options apply
  opts.RadioOptions[0] = std::vector<parameters::ParameterOption>{};
  auto res = Run();
  EXPECT_THAT(Entries(), ElementsAre("s=a:INVALID_SINGLE_SELECT_VALUE", "r=p:INVALID_RADIO_VALUE"));
  const auto& errs = h_.stage.ParameterValidationResult.Errors;
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message->GetMetadata(),
            (message::Metadata{{"paramName", "s"}, {"value", "a"}, {"validValues", "`c`, `d`"}, {"targetName", "board"}}));
  EXPECT_EQ(errs[1].Message->GetMetadata(),
            (message::Metadata{{"paramName", "r"}, {"value", "p"}, {"validValues", "none"}, {"targetName", "board"}}));
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"valueParamMapping", "`s` (`a`), `r` (`p`)"}}));
}

TEST_F(ValidationStage, WithoutATargetTheNoTargetKeysCarryNoTargetName) {
  Case("none");
  h_.exec->Recipe.TargetName = "board";
  Bind({"zz", std::vector<std::string>{"x"}, "p", ""});
  (void)Run();
  const auto& errs = h_.stage.ParameterValidationResult.Errors;
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message->Code(), kPrefix + "INVALID_SINGLE_SELECT_VALUE_NO_TARGET");
  EXPECT_EQ(errs[0].Message->GetMetadata(),
            (message::Metadata{{"paramName", "s"}, {"value", "zz"}, {"validValues", "`a`, `b`"}}));
}

TEST_F(ValidationStage, FunctionEntriesFollowTheBuiltInOnes) {
  Case("unknown");
  Bind({"zz", std::vector<std::string>{"y", "w"}, "q", "q"});
  auto res = Run();
  EXPECT_TRUE(h_.stage.ParameterValidationResult.ValidationCompleted);
  EXPECT_THAT(Entries(), ElementsAre("s=zz:INVALID_SINGLE_SELECT_VALUE_NO_TARGET",
                                     "m=w:INVALID_MULTI_SELECT_VALUE_NO_TARGET", "r2=q:INVALID_RADIO_VALUE_NO_TARGET",
                                     "s=v1:UNKNOWN_VALIDATION_MESSAGE", "m=v2:UNKNOWN_VALIDATION_MESSAGE"));
  EXPECT_EQ(Meta(res.Err),
            (message::Metadata{{"valueParamMapping", "`s` (`zz`), `m` (`w`), `r2` (`q`), `s` (`v1`), `m` (`v2`)"}}));
  const auto& errs = h_.stage.ParameterValidationResult.Errors;
  EXPECT_EQ(errs[3].Message->GetMetadata(), (message::Metadata{{"code", "no.such.CODE"},
                                                                {"metadata_k", "v"},
                                                                {"paramName", "s"},
                                                                {"recipeName", "validation"},
                                                                {"value", "v1"}}));
  EXPECT_EQ(Text(errs[3].Message->Unwrap()), "why");
  EXPECT_EQ(errs[4].Message->GetMetadata().at("code"), "nil");
}

TEST_F(ValidationStage, KnownCodesKeepTheirMessage) {
  Case("known");
  auto res = Run();
  ASSERT_EQ(h_.stage.ParameterValidationResult.Errors.size(), 1u);
  const auto& e = h_.stage.ParameterValidationResult.Errors[0];
  EXPECT_EQ(e.ParameterId, "q");
  EXPECT_EQ(e.Value, "w");
  EXPECT_EQ(e.Message->Code(), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(e.Message->GetMetadata(), (message::Metadata{{"recipe", "x"}}));
  EXPECT_EQ(Meta(res.Err), (message::Metadata{{"valueParamMapping", "`q` (`w`)"}}));
}

TEST_F(ValidationStage, FailuresOfTheFunctionLeaveTheValidationIncomplete) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", "has unset fields: errors[0].messageCode"},
      {"throws", "engine.recipe.stages.SCRIPTED_STAGE_ERROR: Error: validation broke"},
  };
  for (const auto& [name, want] : cases) {
    h_.stage.ParameterValidationResult = {};
    Case(name);
    Bind({"zz", std::vector<std::string>{"x"}, "p", ""});
    auto res = Run();
    EXPECT_THAT(Text(res.Err), ::testing::StartsWith(want)) << name;
    EXPECT_FALSE(h_.stage.ParameterValidationResult.ValidationCompleted) << name;
    EXPECT_THAT(Entries(), ElementsAre("s=zz:INVALID_SINGLE_SELECT_VALUE_NO_TARGET")) << name;
    EXPECT_TRUE(res.Cleanup) << name;
  }
}

// The failure is logged once through the stage context's logger, one field
// per parameter (a later entry for an ID replaces the earlier one).
TEST_F(ValidationStage, InvalidValuesAreLoggedByParameter) {
  struct Capture : logging::Hook {
    std::vector<logging::Entry> entries;
    std::vector<logging::Level> Levels() const override { return {logging::Level::Error}; }
    Error Fire(const logging::Entry& e) override {
      entries.push_back(e);
      return nullptr;
    }
  };
  auto hook = std::make_shared<Capture>();
  h_.stage.Context = logx::WithLogger(Context::Background(), logx::HookAwareLogger(hook));
  Case("unknown");
  Bind({"zz", std::vector<std::string>{"x"}, "p", ""});
  (void)Run();
  ASSERT_EQ(hook->entries.size(), 1u);
  EXPECT_EQ(hook->entries[0].message, "recipe parameter validation produced validation errors");
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : hook->entries[0].data) fields[k] = v.get<std::string>();
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"s", "engine.recipeparser.js_recipe_stage.UNKNOWN_VALIDATION_MESSAGE: why"},
                        {"m", "engine.recipeparser.js_recipe_stage.UNKNOWN_VALIDATION_MESSAGE"}}));
}

TEST(ValidationStageWithoutFunction, ChecksValuesOnlyAndNeedsNoExecutionContext) {
  testing::StageHarness h;
  auto r = h.Load("validation_plain.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  h.exec->Recipe.ParamValues.Values.SingleSelect = {"b"};
  auto res = h.Run(*r->ParameterValidationStage);
  EXPECT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_TRUE(h.stage.ParameterValidationResult.ValidationCompleted);
  EXPECT_EQ(h.log->created, 0);
  // Without an execution context the built-in checks are skipped.
  recipe::StageContext ctx;
  res = r->ParameterValidationStage->Execute(nullptr, ctx);
  EXPECT_EQ(res.Err, nullptr);
  EXPECT_TRUE(ctx.ParameterValidationResult.ValidationCompleted);
}

}  // namespace
}  // namespace lumetra::recipeparser
