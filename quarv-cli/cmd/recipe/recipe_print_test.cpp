// The text and JSON forms `recipe info` and `recipe ready` print, over
// hand-made answers of the daemon, and the `--param` list they send.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/service/recipe/recipe.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipecmd {
namespace {

using ::testing::HasSubstr;

// Builds one entry of the daemon's platform answer. Each pair in `set_params` becomes a condition
// whose type is the first text and whose single parameter is stored under the key `name`. So
// `{"param_is_set", "pkg"}` is what the printer later shows as `Parameter is set: {name: pkg}`.
// Without pairs the condition list stays empty.
quarv::PlatformSupport Platform(const std::string& os, const std::string& arch, quarv::PlatformSupportResult result,
                                std::vector<std::pair<std::string, std::string>> set_params = {}) {
  quarv::PlatformSupport p;
  p.set_result(result);
  p.mutable_platform()->set_os(os);
  p.mutable_platform()->set_arch(arch);
  for (const auto& [type, param] : set_params) {
    auto* c = p.add_condition_list();
    c->set_type(type);
    (*c->mutable_parameters())["name"] = param;
  }
  return p;
}

TEST(RecipeInfoText, PlatformListWithoutTarget) {
  struct Case {
    std::string name;
    std::vector<quarv::PlatformSupport> platforms;
    std::string want;
  };
  // The cases fix where the condition block appears: it follows from the conditions being there,
  // not from the result. A supported platform with a condition still prints `(Conditions:`, only
  // without the words `: Conditionally Supported`. Lines are joined by a newline with none after
  // the last, so a list whose entries are all left out gives an empty string.
  std::vector<Case> cases = {
      {"conditional platform names its conditions",
       {Platform("Linux", "x86_64", quarv::PLATFORM_SUPPORTED),
        Platform("Android", "aarch64", quarv::PLATFORM_CONDITIONALLY_SUPPORTED,
                 {{"param_is_set", "pkg"}, {"param_is_not_set", "pid"}})},
       "    - os:\"Linux\"  arch:\"x86_64\"\n"
       "    - os:\"Android\"  arch:\"aarch64\": Conditionally Supported (Conditions:\n"
       "  Parameter is set: {name: pkg}\n"
       "  Parameter is not set: {name: pid}\n"
       ")"},
      {"supported platform with conditions shows the block without the word",
       {Platform("Linux", "aarch64", quarv::PLATFORM_SUPPORTED, {{"param_is_set", "x"}})},
       "    - os:\"Linux\"  arch:\"aarch64\" (Conditions:\n  Parameter is set: {name: x}\n)"},
      {"unsupported platforms are left out",
       {Platform("Darwin", "x86_64", quarv::PLATFORM_UNSUPPORTED), Platform("Linux", "x86_64", quarv::PLATFORM_SUPPORTED)},
       "    - os:\"Linux\"  arch:\"x86_64\""},
      {"all unsupported gives nothing", {Platform("Darwin", "x86_64", quarv::PLATFORM_UNSUPPORTED)}, ""},
  };
  for (const auto& c : cases) {
    // The printer takes the protobuf list type, so the vector of the case is copied into one here.
    google::protobuf::RepeatedPtrField<quarv::PlatformSupport> list(c.platforms.begin(), c.platforms.end());
    EXPECT_EQ(extractPlatformSupportPrettyPrint(list, false), c.want) << c.name;
  }
}

// With `true` as the second argument the printer gives a verdict on one target instead of a list:
// the text begins with the status itself, with no `os:` or `arch:` line before it. An empty list
// gives an empty verdict.
TEST(RecipeInfoText, PlatformVerdictWithTarget) {
  google::protobuf::RepeatedPtrField<quarv::PlatformSupport> list;
  *list.Add() = Platform("Linux", "x86_64", quarv::PLATFORM_CONDITIONALLY_SUPPORTED, {{"param_is_set", "a"}});
  const std::string got = extractPlatformSupportPrettyPrint(list, true);
  // Searching backwards from position 0 can match only at position 0, so this is a test for the
  // beginning of the text.
  EXPECT_EQ(got.rfind("Conditionally Supported (Conditions:\n", 0), 0u) << got;
  EXPECT_THAT(got, HasSubstr("  Parameter is set: {name: a}\n)"));
  list.Clear();
  EXPECT_EQ(extractPlatformSupportPrettyPrint(list, true), "");
}

TEST(RecipeInfoText, MultiSelectWithoutDefaultsAndUnknownRenderType) {
  google::protobuf::RepeatedPtrField<quarv::ParameterList> params;
  auto* m = params.Add()->mutable_multi_select();
  // Only the id is set. Label, description and defaults stay at their protobuf defaults, and the
  // expected text shows that they are still printed, as empty texts and `[]`, rather than left
  // out.
  m->mutable_base()->set_id("ev");
  std::ostringstream out;
  printParameterInfo(out, "Parameters", params);
  EXPECT_EQ(out.str(),
            "Parameters:\n  - ev - multi_select\n      - Label: \n      - Description: \n      - Default: []\n");

  google::protobuf::RepeatedPtrField<quarv::RenderParameter> render;
  auto* r = render.Add();
  r->set_id("r");
  r->set_type(quarv::RENDER_PARAMETER_TYPE_UNSPECIFIED);
  std::ostringstream rout;
  printRenderParameterInfo(rout, "Render Parameters", render);
  EXPECT_EQ(rout.str(), "Render Parameters:\n  - r - unknown\n      - Array: false\n");
}

// `severity` is a plain number so that a case can pass one without a printed name, such as 7. A
// null `code` leaves `advice_message` unset, which differs from an empty message: the JSON form
// then omits the key.
quarv::Advice Advice(const std::string& tool, int severity, const char* code) {
  quarv::Advice a;
  a.set_tool_name(tool);
  a.set_advice_severity(static_cast<quarv::AdviceSeverity>(severity));
  if (code) {
    if (auto chain = message::BuildErrorChain(message::New(code))) *a.mutable_advice_message() = *chain;
  }
  return a;
}

// Three pieces of advice cover a known severity with a message, severity 0 without a message, and
// severity 7 with a message and an action. In the text form both 0 and 7 read `Unknown`.
TEST(RecipeReadyText, WarningsWithAdviceOfEverySeverity) {
  quarv::RecipeReadyResponse resp;
  resp.set_ready_status(quarv::READY_STATUS_WARNING);
  *resp.add_advice_messages() = Advice("x", quarv::ADVICE_SEVERITY_WARNING, "cli.service.recipe.READINESS_READY");
  *resp.add_advice_messages() = Advice("y", 0, nullptr);
  auto* third = resp.add_advice_messages();
  *third = Advice("z", 7, "cli.service.recipe.READINESS_READY");
  auto* act = third->add_actions();
  act->set_key("k");
  act->set_message("do it");

  std::ostringstream out;
  service::recipe::printReadyReport(out, resp);
  const std::string text = out.str();
  const std::string ready_text =
      "The recipe is ready to be run on your target machine. Informational messages:";
  // The expected head stops inside the second message, after its opening quote, because the text
  // for a missing code is checked more loosely below.
  const std::string want_head =
      "[Info]: The recipe is ready to be run on your target machine, with the following warnings:\n"
      "  Tool: x (Severity: Warning)\n"
      "    - Message: \"" + ready_text + "\"\n"
      "    - Actions: None\n"
      "\n"
      "  Tool: y (Severity: Unknown)\n"
      "    - Message: \"";
  ASSERT_EQ(text.rfind(want_head, 0), 0u) << text;
  // The advice without a message names the missing code.
  const std::string rest = text.substr(want_head.size());
  // Finds where the second message closes and the third advice begins. Everything before that
  // point is the second message, so the search for `'nil'` cannot be satisfied by another advice.
  const size_t end_of_second = rest.find("\"\n    - Actions: None\n\n  Tool: z (Severity: Unknown)\n");
  ASSERT_NE(end_of_second, std::string::npos) << text;
  EXPECT_THAT(rest.substr(0, end_of_second), HasSubstr("'nil'"));
  EXPECT_THAT(rest, HasSubstr("    - Actions:\n      - Key: k \"do it\"\n"));
  // Three newlines in a row would mean two blank lines, so pieces of advice are separated by one
  // at most.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text;

  std::ostringstream json;
  ASSERT_EQ(service::recipe::printJSONReadyReport(json, resp), nullptr);
  auto j = nlohmann::json::parse(json.str());
  const auto& advice = j["data"]["advice_messages"];
  // The size must hold before the elements are indexed, since reading past the end of a constant
  // JSON array is undefined.
  ASSERT_EQ(advice.size(), 3u) << j.dump();
  // The JSON form keeps enum values as numbers. Severity 7, which the text form calls `Unknown`,
  // therefore comes through unchanged.
  EXPECT_EQ(j["data"]["ready_status"], 2);
  EXPECT_EQ(advice[0]["advice_severity"], 2);
  EXPECT_EQ(advice[0]["advice_message"]["message_code"], "cli.service.recipe.READINESS_READY");
  EXPECT_FALSE(advice[1].contains("advice_message")) << advice[1].dump();
  EXPECT_FALSE(advice[1].contains("actions"));
  EXPECT_EQ(advice[2]["advice_severity"], 7);
  EXPECT_EQ(advice[2]["actions"], nlohmann::json::parse(R"([{"key":"k","message":"do it"}])"));
}

// A ready status without advice is silent in the text form, while the JSON form still writes the
// status and an empty `advice_messages` array, so a reader of the JSON can rely on the key.
TEST(RecipeReadyText, ReadyWithoutAdvicePrintsNothing) {
  quarv::RecipeReadyResponse resp;
  resp.set_ready_status(quarv::READY_STATUS_READY);
  std::ostringstream out;
  service::recipe::printReadyReport(out, resp);
  EXPECT_EQ(out.str(), "");
  std::ostringstream json;
  ASSERT_EQ(service::recipe::printJSONReadyReport(json, resp), nullptr);
  EXPECT_EQ(nlohmann::json::parse(json.str())["data"],
            nlohmann::json::parse(R"({"ready_status":1,"advice_messages":[]})"));
}

TEST(RecipeParamList, NameValueTextsBecomeTextValues) {
  struct Case {
    std::vector<std::string> params;
    std::map<std::string, std::string> want;
    std::string error;
  };
  // The text is split at the first `=`: `a=b=c` gives the name `a` and the value `b=c`. A name
  // without `=` gets an empty value, and a name may occur once, so `x` and `x=1` collide although
  // their texts differ.
  std::vector<Case> cases = {
      {{}, {}, ""},
      {{"x"}, {{"x", ""}}, ""},
      {{"a=b=c"}, {{"a", "b=c"}}, ""},
      {{"on=true", "n=1", "e="}, {{"on", "true"}, {"n", "1"}, {"e", ""}}, ""},
      {{"a=1", "a=2"}, {}, "duplicate parameter: a"},
      {{"x", "x=1"}, {}, "duplicate parameter: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    auto got = ParamListToMap(c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error()->Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error()->Text();
    std::map<std::string, std::string> texts;
    for (const auto& [k, v] : *got) {
      // The kind is checked first because `string_value()` returns an empty text for any other
      // kind, which would pass unnoticed where an empty value is expected. `true` and `1` must
      // stay texts here.
      EXPECT_EQ(v.kind_case(), google::protobuf::Value::kStringValue) << k;
      texts[k] = v.string_value();
    }
    EXPECT_EQ(texts, c.want);
  }
}

}  // namespace
}  // namespace lumetra::recipecmd
