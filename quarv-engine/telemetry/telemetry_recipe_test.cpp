// Recipe scripts read CPU telemetry texts through the engine's run execution
// context: the shipped tables know no CPU, an installed catalog answers by
// exact model name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/recipe/execution/runexecution.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/telemetry/telemetry.h"

namespace lumetra::telemetry {
namespace {

using ::testing::ElementsAre;

// Keeps each message as "level|text" in the order written, so one string comparison checks both
// the level and the message.
class Lines final : public run::UserMessageWriter {
 public:
  void Write(std::string_view level, std::string_view message) override {
    lines.push_back(std::string(level) + "|" + std::string(message));
  }
  std::vector<std::string> lines;
};

// Runs a recipe whose one run stage reports what getTelemetrySpecification
// gives for each name.
std::vector<std::string> RunScript(const std::vector<std::string>& names) {
  std::string body;
  // Names are pasted as they are into a single-quoted script literal, so they must hold no quote
  // or backslash. A missing document is reported as "undefined" and a found one as "string:" plus
  // its text, so even an empty text would differ from a missing one.
  for (const auto& n : names)
    body += "var t = api.getTelemetrySpecification('" + n +
            "'); api.writeUserMessage('info', t === undefined ? 'undefined' : typeof t + ':' + t);\n";
  const std::string src =
      "var recipe = {Name: 'telemetry', Title: '', Version: '1', api_version: '1.0', Description: '',"
      " Parameters: [], RunStages: [{Name: 'S', Description: '', Exec: function (api) {\n" +
      body + "}}], RenderStages: [], ReadyStages: []};\n";
  recipeparser::RecipeParserJS parser;
  auto r = parser.ParseRecipe("telemetry.js", src);
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  // The function returns a value, so a fatal assertion can't be used here; this return keeps the
  // failed result from being dereferenced below.
  if (!r.ok()) return {};
  recipe::RunExecutionContext exec;
  auto out = std::make_shared<Lines>();
  exec.UsrMessageWriter = out;
  recipe::StageContext stage;
  stage.ReadinessNotifier = std::make_shared<recipeparser::testing::KeepingReadinessNotifier>();
  stage.RendererNotifier = std::make_shared<recipeparser::testing::KeepingRenderNotifier>();
  auto res = r->RunStages.at(0)->Execute(&exec, stage);
  EXPECT_EQ(res.Err, nullptr) << errors::TextOf(res.Err);
  return out->lines;
}

TEST(TelemetryInRecipeScripts, ShippedTablesKnowNoCPU) {
  // Installs nothing and so relies on the built-in catalog being the process catalog at this
  // point.
  EXPECT_THAT(RunScript({"anything"}), ElementsAre("info|undefined"));
}

TEST(TelemetryInRecipeScripts, InstalledCatalogAnswersByExactName) {
  auto catalog = TelemetryCatalog::FromTables(R"({"Fixture-1":{"product_configuration":{"product_name":"F 1"}}})",
                                              R"(["Generic-1"])", R"({"metrics":{}})");
  ASSERT_TRUE(catalog.ok());
  InstallProcessCatalog(*catalog);
  // The script gets the document text itself, not a parsed form; "fixture-1" differs only in case
  // and finds nothing.
  EXPECT_THAT(RunScript({"Fixture-1", "fixture-1", "Generic-1"}),
              ElementsAre(R"(info|string:{"product_configuration":{"product_name":"F 1"}})", "info|undefined",
                          R"(info|string:{"metrics":{}})"));
  // Puts the built-in catalog back, since the process catalog outlives this test and others expect
  // it to know no model.
  InstallProcessCatalog(nullptr);
}

}  // namespace
}  // namespace lumetra::telemetry
