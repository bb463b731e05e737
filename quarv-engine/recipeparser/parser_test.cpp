/*
 * Feeds small recipe scripts to RecipeParserJS and checks the converted recipe, the error texts
 * and the globals left in the interpreter. Many tests build their script with RecipeSource and
 * hand it to Parse, whose parser is gone when it returns. Tests that read globals, change limits
 * or compare interpreters keep their own parser, because VM() gives the interpreter of its latest
 * parse. Stages hold on to the interpreter they came from, which lets a test call into them after
 * a later parse. EvaluationStamp is tested apart, on a temporary folder.
 */
#include "quarv-engine/recipeparser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipeparser {
namespace {

using ::testing::HasSubstr;

// A valid recipe; `{extra}` is spliced into the object and `{params}`
// replaces the parameter list.
std::string RecipeSource(const std::string& extra = "", const std::string& params = "[]",
                         const std::string& decl = "var") {
  // The keys are spelled unevenly on purpose (name, TITLE, Api_Version): ConvertsAValidRecipe
  // expects them all to be read, so matching must ignore case and underscores. `extra` lands after
  // a trailing comma and must be empty or a list of complete properties.
  return decl + R"JS( recipe = {
  name: "demo", TITLE: "Demo", Version: "2.1", Api_Version: "1.0", Description: "A demo",
  Parameters: )JS" + params + R"JS(,
  RunStages: [{ Name: "Collect", Description: "collects", Exec: function (api) { return 1; } }],
  ReadyStages: [{ Name: "Check", Description: "checks", Exec: function (api) { return 2; } }],
  RenderStages: [],
  )JS" + extra + "\n};\n";
}

std::string Text(const Error& err) { return errors::TextOf(err); }

// The log is reachable only through the returned factory, so tests using this cannot inspect the
// recorded calls, and no two factories share a log.
APIFactory Factory() { return testing::RecordingFactory(std::make_shared<testing::APILog>()); }

// The parser is destroyed on return, so the recipe must not depend on it. Use a named parser when
// the test needs VM() afterwards.
Result<recipe::Recipe> Parse(const std::string& source, const std::string& path = "") {
  RecipeParserJS parser(Factory());
  return parser.ParseRecipe(path, source);
}

TEST(ParseRecipe, ConvertsAValidRecipe) {
  RecipeParserJS parser(Factory());
  // The status has outer blanks and a capital so that the expected "stable" proves both trimming
  // and lower-casing.
  auto r = parser.ParseRecipe("", RecipeSource(R"(mcp_guidance: "use it", status: " Stable ",)"));
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->Name, "demo");
  EXPECT_EQ(r->Title, "Demo");
  EXPECT_EQ(r->Version, "2.1");
  EXPECT_EQ(r->APIVersion, "1.0");
  EXPECT_EQ(r->MCPGuidance, "use it");
  EXPECT_EQ(r->Status, "stable");
  ASSERT_EQ(r->RunStages.size(), 1u);
  EXPECT_EQ(r->RunStages[0]->Name(), "Collect");
  ASSERT_EQ(r->ReadyStages.size(), 1u);
  EXPECT_TRUE(r->RenderStages.empty());
  // The stage's function is a function of this parse's interpreter.
  auto* stage = dynamic_cast<ScriptedReadyStage*>(r->ReadyStages[0].get());
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->Exposer, ReadyExposer());
  // The null check matters because the equality below would also hold if RunExposer() itself
  // returned null.
  EXPECT_NE(dynamic_cast<ScriptedRecipeStage*>(r->RunStages[0].get())->Exposer, nullptr);
  EXPECT_EQ(dynamic_cast<ScriptedRecipeStage*>(r->RunStages[0].get())->Exposer, RunExposer());
  EXPECT_EQ(stage->VM, parser.VM());
  // The script function is called directly and without arguments, leaving `api` undefined. Its
  // body just returns 2, which tells the ready stage's function from the run stage's, which
  // returns 1.
  auto called = stage->VM->Call(stage->Exec.Script(), scriptutils::ScriptValue(), {});
  ASSERT_TRUE(called.ok());
  EXPECT_EQ(called->ToText(), "2");
  // The script declares no ParameterValidation, yet the recipe still gets a validation stage.
  ASSERT_NE(r->ParameterValidationStage, nullptr);
  EXPECT_EQ(r->ParameterValidationStage->Name(), "Validating recipe parameters");
}

// One script that must fail to parse. The label is printed with a failed expectation so the row
// can be found.
struct FailureCase {
  std::string label;
  std::string source;
  std::string want;  // substring of the error text
};

// The rows fail at different steps: running the script, finding `recipe`, decoding its fields,
// converting it. `var recipe;` does bind the name, so it is reported as a type mismatch and not as
// undefined. Field errors give the path from the recipe object, such as Parameters[0].Options. The
// tool conflicts lie in two separate deployments, so the check has to span all of them.
TEST(ParseRecipe, RejectsBadDeclarations) {
  const std::vector<FailureCase> cases = {
      {"no recipe", "var other = 1;", "recipe not defined"},
      {"undefined recipe", "var recipe;", "type mismatch"},
      {"unknown key", RecipeSource("Foo: 1,"), "has unused fields: Foo"},
      {"options beside config",
       RecipeSource("", R"([{ID: "p", Label: "", Description: "", Required: false,
                             Config: {type: "checkbox", defaultValue: false}, Options: []}])"),
       "has unused fields: Parameters[0].Options"},
      {"no title", R"(var recipe = {name: "x", Version: "1", api_version: "1.0", Description: "",
                        Parameters: [], RunStages: [], ReadyStages: [], RenderStages: []};)",
       "has unset fields: Title"},
      {"stage without description",
       R"(var recipe = {name: "x", Title: "", Version: "1", api_version: "1.0", Description: "",
            Parameters: [], RunStages: [{Name: "a", Exec: null}], ReadyStages: [], RenderStages: []};)",
       "has unset fields: RunStages[0].Description"},
      {"bad status", RecipeSource(R"(status: "bogus",)"), R"(invalid recipe status "bogus")"},
      {"conflicting tools",
       RecipeSource(R"(Deployments: [{Dependencies: [{Type: "tool", Name: "t", Version: "1"}]},
                                     {Dependencies: [{Type: "tool", Name: "t", Version: "2"}]}],)"),
       R"(tool "t" appears with conflicting versions "1" and "2")"},
      // Names are quoted as in every other message: control characters escaped.
      {"conflicting tools, name with a control character",
       RecipeSource(R"(Deployments: [{Dependencies: [{Type: "tool", Name: "t\u0001", Version: "1"}]},
                                     {Dependencies: [{Type: "tool", Name: "t\u0001", Version: "2"}]}],)"),
       R"(tool "t\x01" appears with conflicting versions "1" and "2")"},
      {"syntax error", "var recipe = {", "SyntaxError"},
      {"top-level throw", "throw new Error('boom');", "boom"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.source);
    // A row that parses ends the whole test here, since the next line reads an error that would
    // not exist.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_THAT(Text(r.error()), HasSubstr(c.want)) << c.label;
  }
}

TEST(ParseRecipe, ApiVersionIsParsedButKeptAsWritten) {
  // The position comes from a second, identical copy of the source. The 5 replaced characters are
  // 1.0 with its two quotes; the recipe's own Version is "2.1", so the search cannot hit it
  // instead.
  auto bad = Parse(RecipeSource().replace(RecipeSource().find("\"1.0\""), 5, "\"1\""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Text(bad.error()), R"(invalid version "1" (want MAJOR.MINOR or MAJOR.MINOR.PATCH))");
  // A version below 1.0 and a pre-release both parse, and the text is kept unchanged. The source
  // sets no status, so "preview" below is the default.
  for (const std::string v : {"0.9", "1.0.0-rc.1"}) {
    std::string src = RecipeSource();
    src.replace(src.find("\"1.0\""), 5, "\"" + v + "\"");
    auto r = Parse(src);
    ASSERT_TRUE(r.ok()) << v << ": " << Text(r.error());
    EXPECT_EQ(r->APIVersion, v);
    EXPECT_EQ(r->Status, "preview");
  }
}

// Top-level let and const create no property on the global object, so looking `recipe` up there
// alone would find only the var form.
TEST(ParseRecipe, FindsLetAndConstBindings) {
  for (const std::string decl : {"let", "const"}) {
    auto r = Parse(RecipeSource("", "[]", decl));
    ASSERT_TRUE(r.ok()) << decl << ": " << Text(r.error());
    EXPECT_EQ(r->Name, "demo");
  }
}

// The type is compared exactly: "Tool" with a capital is no tool, so u is absent, and the package
// t at version 9 does not clash with the tool t at version 1. Two equal entries for t collapse
// into one.
TEST(ParseRecipe, RepeatedToolAtOneVersionGivesOneEntryAndOtherTypesAreIgnored) {
  auto r = Parse(RecipeSource(R"(Deployments: [{AppliesTo: [{OS: "linux", Labels: {a: "b"}}],
      Dependencies: [{Type: "tool", Name: "t", Version: "1"}, {Type: "tool", Name: "t", Version: "1"},
                     {Type: "package", Name: "t", Version: "9"}, {Type: "Tool", Name: "u", Version: "3"}]}],)"));
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->ToolVersions, (std::map<std::string, std::string>{{"t", "1"}}));
  ASSERT_EQ(r->Deployments.size(), 1u);
  EXPECT_EQ(r->Deployments[0].AppliesTo[0].Labels.at("a"), "b");
}

// Only options given as a function need a stage. Of the three parameters, mode has a plain list,
// so two stages result, in declaration order: events, then cpu.
TEST(ParseRecipe, BuildsOneOptionStagePerOptionsFunction) {
  auto r = Parse(RecipeSource("", R"([
    {ID: "mode", Label: "", Description: "", Required: false,
     Config: {type: "radio", defaultValue: "a", options: ["a", "b"]}},
    {ID: "events", Label: "", Description: "", Required: false,
     Config: {type: "multi_select", RequiresTools: true, options: function () { return []; }}},
    {ID: "cpu", Label: "", Description: "", Required: false,
     Config: {type: "single_select", options: function () { return []; }}}])"));
  ASSERT_TRUE(r.ok()) << Text(r.error());
  ASSERT_EQ(r->ParameterOptionsStages.size(), 2u);
  EXPECT_EQ(r->ParameterOptionsStages[0]->Name(), "Validating events parameter options");
  EXPECT_TRUE(r->ParameterOptionsStages[0]->RequiresTools());
  EXPECT_EQ(r->ParameterOptionsStages[1]->Name(), "Validating cpu parameter options");
  // cpu leaves RequiresTools out, which must read as false.
  EXPECT_FALSE(r->ParameterOptionsStages[1]->RequiresTools());
  // The concrete stage class follows the Config type: single_select here, multi_select for events
  // below.
  auto* s = dynamic_cast<ScriptedSingleSelectedParameterOptionStage*>(r->ParameterOptionsStages[1].get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ssi(), 0);
  EXPECT_EQ(s->Exposer, ReadyExposer());
  EXPECT_NE(dynamic_cast<ScriptedMultiSelectedParameterOptionStage*>(r->ParameterOptionsStages[0].get()), nullptr);
  EXPECT_EQ(r->Parameters.Radio.size(), 1u);
}

// The script name shows in error stacks: "<recipe>" without a path, the
// canonical path otherwise.
TEST(ParseRecipe, ScriptNameIsThePathOrRecipe) {
  // The script replaces `recipe` with a stack text, so neither parse yields a recipe and both
  // results are dropped. The checks rely on VM() returning the interpreter of a failed parse too.
  const std::string src = "var recipe = 1; function f() { throw new Error('x'); }\n"
                          "try { f(); } catch (e) { recipe = e.stack; }";
  RecipeParserJS parser(Factory());
  (void)parser.ParseRecipe("", src);
  auto stack = parser.VM()->RunScript("recipe", "t");
  ASSERT_TRUE(stack.ok());
  EXPECT_THAT(stack->ToText(), HasSubstr("<recipe>"));
  (void)parser.ParseRecipe("/nonexistent-dir/./r.js", src);
  // The directory does not exist, yet the "." must still vanish from the name, so naming the
  // script cannot depend on the file being there.
  stack = parser.VM()->RunScript("recipe", "t");
  ASSERT_TRUE(stack.ok());
  EXPECT_THAT(stack->ToText(), HasSubstr("/nonexistent-dir/r.js"));
}

TEST(ParseRecipe, GlobalsSeenByTheScript) {
  // The probe is placed ahead of the recipe in the same script, so it sees the globals as
  // top-level recipe code does. `seen` is a var and can be read back after the parse.
  const std::string probe = R"JS(
    var seen = [typeof console, String(lumetra.customPMUCaptureEnabled), String(Object.isFrozen(recipeUtils)),
                lumetra.engineVersion,
                recipeUtils.toolStatusToRecipeStatus([{AdviceSeverity: "warning"}, {AdviceSeverity: "error"},
                                                      {AdviceSeverity: "unknown"}]),
                recipeUtils.toolStatusToRecipeStatus([{AdviceSeverity: "unknown"}, {AdviceSeverity: "odd"}])];
  )JS";
  for (bool flag : {false, true}) {
    RecipeParserJS parser(Factory());
    // The flag must be set before the parse, which copies it into the script's `lumetra` global.
    parser.FeatureFlags.CustomPMUCapture = flag;
    auto r = parser.ParseRecipe("", probe + RecipeSource());
    ASSERT_TRUE(r.ok()) << Text(r.error());
    auto seen = parser.VM()->RunScript("seen.join('|')", "t");
    ASSERT_TRUE(seen.ok());
    // `typeof console` gives "undefined" because recipes get no console. The last two parts are
    // severities: error outranks warning and unknown, while "odd" is not in the ranking and counts
    // as low as ready, leaving unknown.
    EXPECT_EQ(seen->ToText(), std::string("undefined|") + (flag ? "true" : "false") + "|true|" +
                                  scriptutils::ScriptEngineVersion() + "|error|unknown");
  }
}

// Core 0 (A) is supported; cores 1 and 2 (B) and 3 (C) are not, and the list is given unsorted.
// The advice must therefore name "B, C" and cores "1, 2, 3". In `all` the only core is
// unsupported, which is not partial support, so the result is undefined. The second tool result
// has no advice and adds nothing, while the first gets defaults for its missing metadata and
// cause.
TEST(ParseRecipe, RecipeUtilsAdviceHelpers) {
  RecipeParserJS parser(Factory());
  ASSERT_TRUE(parser.ParseRecipe("", RecipeSource()).ok());
  auto out = parser.VM()->RunScript(R"JS(
    const ctx = {
      targetInfo: () => ({CPUs: [{CoreNumber: 2, Name: "B"}, {CoreNumber: 0, Name: "A"}, {CoreNumber: 1, Name: "B"},
                                 {CoreNumber: 3, Name: "C"}]}),
      getTelemetrySpecification: (n) => n === "A" ? "spec" : "",
    };
    const all = { targetInfo: () => ({CPUs: [{CoreNumber: 0, Name: "B"}]}), getTelemetrySpecification: () => "" };
    const advice = recipeUtils.getPartialCPUSupportAdvice(ctx, "some.code");
    const flat = recipeUtils.collectToolAdvice({toolConfigs: [{name: "t1"}, {name: "t2"}]},
        [{advice: [{level: "warning", messageCode: "m"}]}, {}, ]);
    JSON.stringify([advice, recipeUtils.getPartialCPUSupportAdvice(all, "x") === undefined, flat]);
  )JS", "t");
  ASSERT_TRUE(out.ok()) << Text(out.error());
  EXPECT_EQ(out->ToText(),
            R"([{"ToolName":"","AdviceSeverity":"warning","MessageCode":"some.code",)"
            R"("Metadata":{"cpuNames":"B, C","coreNumbers":"1, 2, 3"},"Cause":""},true,)"
            R"([{"ToolName":"t1","AdviceSeverity":"warning","MessageCode":"m","Metadata":{},"Cause":""}]])");
}

TEST(ParseRecipe, EndlessTopLevelLoopIsCutAtTheTimeLimit) {
  RecipeParserJS parser(Factory());
  // A short limit keeps the test quick. The second limit checks the wording: 2000ms is printed as
  // 2s, while 200ms stays in milliseconds.
  parser.EvaluationTimeLimit = std::chrono::milliseconds(200);
  auto r = parser.ParseRecipe("", "while (true) {}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), "recipe evaluation exceeded the time limit of 200ms");
  parser.EvaluationTimeLimit = std::chrono::milliseconds(2000);
  r = parser.ParseRecipe("", "for (;;) {}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), "recipe evaluation exceeded the time limit of 2s");
}

// The stamp of what an evaluation read walks the recipe's folder: entries
// of every kind count against its bound, so a tree of empty folders gives
// no stamp rather than a walk without end; files and folders that fit give
// one, which changes with what the folder holds.
TEST(EvaluationStamp, BoundsEntriesOfEveryKind) {
  // The stamp taken with just r.js present is the baseline for the comparisons that follow.
  testsupport::TempDir dir("stamp-entries");
  const std::string recipe = dir.path() + "/r.js";
  testsupport::WriteFile(recipe, "var recipe = 1;");
  const std::string small = EvaluationStamp(recipe, "var recipe = 1;", std::chrono::seconds(10));
  EXPECT_FALSE(small.empty());
  for (int i = 0; i < 100; ++i) std::filesystem::create_directory(dir.path() + "/d" + std::to_string(i));
  EXPECT_EQ(EvaluationStamp(recipe, "var recipe = 1;", std::chrono::seconds(10)), small)
      << "empty folders are no files the evaluation read";
  // A file one level down must change the stamp, since `require` could load it.
  testsupport::WriteFile(dir.path() + "/d0/module.js", "x");
  EXPECT_NE(EvaluationStamp(recipe, "var recipe = 1;", std::chrono::seconds(10)), small);
  // Counting starts at 100 because those folders exist already. With 20000 in total the walk
  // passes its bound and gives the empty stamp.
  for (int i = 100; i < 20000; ++i) std::filesystem::create_directory(dir.path() + "/d" + std::to_string(i));
  EXPECT_EQ(EvaluationStamp(recipe, "var recipe = 1;", std::chrono::seconds(10)), "");
}

TEST(ParseRecipe, EachParseHasItsOwnInterpreter) {
  RecipeParserJS parser(Factory());
  auto a = parser.ParseRecipe("", "var counter = 1;" + RecipeSource());
  ASSERT_TRUE(a.ok());
  // This has to be a copy. VM() returns a reference to the parser's member, which the next parse
  // replaces, so a reference would end up compared with itself.
  auto first = parser.VM();
  auto b = parser.ParseRecipe("", RecipeSource());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(first, parser.VM());
  // `counter` was a global of the first script; finding it here would mean that state leaks
  // between parses.
  EXPECT_TRUE(parser.VM()->RunScript("typeof counter", "t")->ToText() == "undefined");
  // The first recipe's stages keep their interpreter and its globals.
  auto* stage = dynamic_cast<ScriptedRecipeStage*>(a->RunStages[0].get());
  EXPECT_EQ(stage->VM->RunScript("counter", "t")->ToText(), "1");
}

}  // namespace
}  // namespace lumetra::recipeparser
