// The recipe tools and the tool error result over a protocol session, with a
// fake engine behind a real gRPC connection.

#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"

#include <gmock/gmock.h>
#include <filesystem>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"
#include "quarv-cli/service/mcpserver/toolimpl/engine_test_support.h"
#include "quarv-cli/service/mcpserver/protocol/session_test_support.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpserver::toolimpl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using mcpproto::testsession::Session;

// A schema that does not compile is reported the same way as an instance that does not match, so
// nullptr means that the schema compiled and the instance passed.
Error Validate(const Json& schema, const Json& instance) {
  auto s = mcpproto::jsonschema::Schema::Compile(schema);
  if (!s.ok()) return s.error();
  return (*s)->Validate(instance);
}

// One row of the table: make builds the error inside the running test rather than when the table
// is set up, check looks at the resulting tree, and name becomes the suffix of the test's name.
struct TreeCase {
  const char* name;
  std::function<Error()> make;
  std::function<void(const Json&)> check;
};

class ErrorTrees : public ::testing::TestWithParam<TreeCase> {};

// Each tree is checked twice: first for its exact content by the row's own check, then against the
// schema under all four identifiers. A new field value that the schema does not allow therefore
// fails here even if the row's check accepts it.
TEST_P(ErrorTrees, HaveTheirFormAndPassEverySchemaIdentifier) {
  Json tree = ErrorTree(GetParam().make());
  GetParam().check(tree);
  for (const char* id : {kToolErrorSchemaID, kGenerateAIInsightsErrorSchemaID, kUpdateRunsStatusErrorSchemaID,
                         kUpdateRunsErrorSchemaID}) {
    Error err = Validate(toolErrorSchemaWithID(id), tree);
    EXPECT_EQ(err, nullptr) << id << ": " << (err ? err->Text() : "") << tree.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTrees,
    ::testing::Values(
        TreeCase{"plain", [] { return errors::New("run_id is required"); },
                 [](const Json& t) {
                   // An error without a catalog code still gets the full set of text fields, empty
                   // where nothing is known, and severity "Error". Only "children" is absent
                   // instead of empty.
                   EXPECT_EQ(t, Json::parse(R"({"message_code":"","severity":"Error","message":"run_id is required",
                       "explanation":"","advice":"","locale":"","metadata":null})"));
                 }},
        TreeCase{"catalogue_with_cause",
                 [] {
                   // The cause is a plain error, so the tree mixes both kinds: a catalog message
                   // at the root and an uncoded child below it.
                   return message::WithCause(
                       message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"), {{"recipe", "nope"}}),
                       errors::New("file missing"));
                 },
                 [](const Json& t) {
                   EXPECT_EQ(t["message_code"], "engine.recipe.DOES_NOT_EXIST");
                   // The metadata value "nope" has been put into the catalog text, and the same
                   // pair is also returned raw under "metadata".
                   EXPECT_EQ(t["message"], "The `nope` recipe does not exist or is invalid.");
                   EXPECT_EQ(t["locale"], "en-US");
                   EXPECT_EQ(t["metadata"], Json::parse(R"({"recipe":"nope"})"));
                   ASSERT_EQ(t["children"].size(), 1u);
                   EXPECT_EQ(t["children"][0]["message"], "file missing");
                   // A leaf has no "children" key at all, not an empty array.
                   EXPECT_FALSE(t["children"][0].contains("children"));
                 }},
        TreeCase{"joined_catalogue_messages",
                 [] {
                   // Neither joined error is the parent of the other, so both must appear as
                   // children, in the order given, under a root that stands for the join.
                   return errors::Join(
                       {message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", "r1"}}),
                        message::WithMetadata(message::New("engine.target.config.DOES_NOT_EXIST"), {{"name", "t"}})});
                 },
                 [](const Json& t) {
                   EXPECT_EQ(t["severity"], "Error");
                   ASSERT_EQ(t["children"].size(), 2u);
                   EXPECT_EQ(t["children"][0]["message_code"], "engine.run.DOES_NOT_EXIST");
                   EXPECT_EQ(t["children"][1]["message_code"], "engine.target.config.DOES_NOT_EXIST");
                 }}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(ToolErrorSchema, EmbedsItsIdentifierInTheChildReferenceAndForbidsNothingElse) {
  Json s = toolErrorSchemaWithID("urn:x");
  EXPECT_EQ(s["$id"], "urn:x");
  // The child reference is the identifier followed by the fragment, which is why the schema has to
  // be built anew for each identifier.
  EXPECT_EQ(s["properties"]["children"]["items"]["$ref"], "urn:x#/$defs/errorPayload");
  EXPECT_EQ(s["$defs"]["errorPayload"]["properties"], s["properties"]);
  EXPECT_EQ(s["required"], Json::array({"severity", "message"}));
  // The schema does not close the object, so an unknown property such as "extra" is accepted.
  EXPECT_EQ(Validate(s, Json::parse(R"({"severity":"Error","message":"m","extra":1})")), nullptr);
  // "Fatal" is outside the severity enum of Info, Warning and Error.
  EXPECT_NE(Validate(s, Json::parse(R"({"severity":"Fatal","message":"m"})")), nullptr);
  // The root is valid and only the child lacks "severity", so this fails only if the reference is
  // followed and the required list applies to nested errors too.
  EXPECT_NE(Validate(s, Json::parse(R"({"severity":"Error","message":"m","children":[{"message":"x"}]})")), nullptr);
}

TEST(RecipeStatus, NamesWithoutPrefixAndDigitsForUnnamedValues) {
  EXPECT_EQ(recipeStatusString(0), "stable");
  EXPECT_EQ(recipeStatusString(1), "experimental");
  EXPECT_EQ(recipeStatusString(2), "preview");
  EXPECT_EQ(recipeStatusString(7), "7");
}

TEST(LoadErrors, CatalogueMessagesCarryTheirTextsAndPlainErrorsOnlyTheirText) {
  recipeLoadError c = newRecipeLoadError(
      "/r/a.js", message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"), {{"recipe", "a"}}));
  EXPECT_EQ(c.ToJSON()["message_code"], "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(c.ToJSON()["message"], "The `a` recipe does not exist or is invalid.");
  EXPECT_EQ(c.ToJSON()["severity"], "Error");
  recipeLoadError p = newRecipeLoadError("/r/b.js", errors::New("boom"));
  // The whole object is compared, which proves that the four catalog fields are left out for a
  // plain error and not sent as empty strings.
  EXPECT_EQ(p.ToJSON(), Json::parse(R"({"path":"/r/b.js","message":"boom"})"));
}

// The engine's answers, as the tests set them.
class FakeEngine final : public quarvproto::UnimplementedQuarvServer {
 public:
  quarv::RecipeNameListing listing;
  quarv::ParseRecipeResponse parsed;
  // While set, ListRecipes fails with this error and ignores the listing.
  Error list_error;
  // The request as it arrived over the connection, kept so that tests can check what the tool
  // sent.
  quarv::ParseRecipeMessage last_parse;
  // Lets a test prove that a failing call never reached the engine.
  int parse_calls = 0;

  Error ListRecipes(const Context&, const google::protobuf::Empty&, quarv::RecipeNameListing* resp) override {
    if (list_error) return list_error;
    *resp = listing;
    return nullptr;
  }
  Error ParseRecipe(const Context&, const quarv::ParseRecipeMessage& req, quarv::ParseRecipeResponse* resp) override {
    ++parse_calls;
    last_parse = req;
    *resp = parsed;
    return nullptr;
  }
};

// Registers both recipe tools on one server, backed by the fake engine and a target store whose
// only target, "here", is local and the default. Tests change the fake's fields between calls to
// steer the next answer.
class RecipeTools : public ::testing::Test {
 protected:
  // Registration comes before any Session is opened, as tools may only be added to a server that
  // does not run yet.
  void SetUp() override {
    ASSERT_EQ(ListRecipesTool().Register(server_, engine_.deps()), nullptr);
    ASSERT_EQ(RecipeInfoTool().Register(server_, engine_.deps()), nullptr);
  }

  // Returns the protocol result, which is present for tool errors too; the caller tells them apart
  // by "isError". A call that fails at protocol level has no result and must go through Request
  // directly. The counter gives every request its own id.
  Json Call(Session& s, const std::string& tool, const Json& args) {
    Json r = s.Request(++id_, "tools/call", Json{{"name", tool}, {"arguments", args}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }

  // Declared before engine_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<FakeEngine> fake_ = std::make_shared<FakeEngine>();
  testing::FakeEngineConnection engine_{fake_, R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})"};
  mcpproto::Server server_{{"s", "1"}, {}};
  int id_ = 0;
};

TEST_F(RecipeTools, ListRecipesKeepsTheEngineOrderAndSkipsPathsWithoutErrors) {
  // Five entries cover the cases: two names, a path with a load error, a path without one, and an
  // entry with neither. Only the names and the broken path may show up in the output.
  auto* a = fake_->listing.add_recipe_names();
  a->set_name("zeta");
  auto* broken = fake_->listing.add_recipe_names();
  broken->set_path("/p/broken.js");
  *broken->mutable_load_error() = *message::BuildErrorChain(
      message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"), {{"recipe", "broken"}}));
  fake_->listing.add_recipe_names()->set_path("/p/fine.js");
  fake_->listing.add_recipe_names();  // no identifier
  fake_->listing.add_recipe_names()->set_name("alpha");

  Session s(server_);
  s.Initialize();
  Json r = Call(s, "list_recipes", Json::object());
  EXPECT_FALSE(r.contains("isError"));
  // "zeta" stays before "alpha": the names are not sorted, and the entries between them leave no
  // gaps.
  EXPECT_EQ(r["structuredContent"]["recipes"], Json::parse(R"([{"name":"zeta"},{"name":"alpha"}])"));
  ASSERT_EQ(r["structuredContent"]["load_errors"].size(), 1u);
  EXPECT_EQ(r["structuredContent"]["load_errors"][0]["path"], "/p/broken.js");
  EXPECT_EQ(r["structuredContent"]["load_errors"][0]["message_code"], "engine.recipe.DOES_NOT_EXIST");

  // The session stays open, so this also shows that a tool failure follows a good call without
  // ending the session.
  fake_->list_error = errors::New("engine down");
  Json failed = Call(s, "list_recipes", Json::object());
  EXPECT_TRUE(failed["isError"].get<bool>());
  // The list is present and empty on failure, so clients can read "recipes" without first looking
  // for an error.
  EXPECT_EQ(failed["structuredContent"]["recipes"], Json::array());
  EXPECT_EQ(failed["structuredContent"]["error"]["severity"], "Error");
  EXPECT_THAT(failed["structuredContent"]["error"]["message"].get<std::string>(), HasSubstr("engine down"));
  // The text content is the same record serialized as JSON, for clients that do not read
  // structured content.
  EXPECT_EQ(Json::parse(failed["content"][0]["text"].get<std::string>()), failed["structuredContent"]);
}

TEST_F(RecipeTools, RecipeInfoShapesParametersAndPlatformSupport) {
  auto& p = fake_->parsed;
  p.set_name("r");
  p.set_status(quarv::RECIPE_STATUS_PREVIEW);
  auto* check = p.add_parameters()->mutable_checkbox();
  check->mutable_base()->set_id("on");
  // Set explicitly to false, so that the test can tell a default of false from no default: the
  // expected config has "defaultValue":false here, while the multi-select below sets none and has
  // no such key.
  check->set_default_value(false);
  auto* multi = p.add_parameters()->mutable_multi_select();
  multi->mutable_base()->set_id("many");
  auto* opt = multi->add_options();
  opt->set_value("x");
  opt->set_label("X");
  auto* rp = p.add_render_parameters();
  // Only the id is set and no kind is chosen, so the entry is dropped; being the only one, it
  // takes the whole "render_parameters" key with it.
  rp->set_id("unspecified");
  // One entry for each result value, with the value in the architecture name: a0 is reported as
  // supported, a2 as conditionally supported, and a1 must be missing from the list.
  for (int result : {0, 1, 2}) {
    auto* ps = p.add_platform_support();
    ps->set_result(static_cast<quarv::PlatformSupportResult>(result));
    ps->mutable_platform()->set_os("Linux");
    ps->mutable_platform()->set_arch("a" + std::to_string(result));
    if (result == 2) ps->add_condition_list()->set_type("param_is_set");
  }

  Session s(server_);
  s.Initialize();
  Json all = Call(s, "recipe_info", {{"recipe", " r "}});
  EXPECT_EQ(fake_->last_parse.name(), " r ");  // sent as received
  // Without a target argument nothing is sent, even though the store has a default target.
  EXPECT_FALSE(fake_->last_parse.has_target());
  const Json& o = all["structuredContent"];
  EXPECT_EQ(o["status"], "preview");
  EXPECT_EQ(o["parameters"][0]["config"], Json::parse(R"({"type":"checkbox","defaultValue":false})"));
  EXPECT_EQ(o["parameters"][1]["config"],
            Json::parse(R"({"type":"multi_select","optionItems":[{"value":"x","label":"X"}]})"));
  EXPECT_FALSE(o.contains("render_parameters"));
  EXPECT_EQ(o["supported_platforms"],
            Json::parse(R"([{"platform":{"architecture":"a0","os":"Linux"},"result":"supported"},
              {"platform":{"architecture":"a2","os":"Linux"},"result":"conditionally_supported",
               "conditions":[{"type":"param_is_set"}]}])"));
  EXPECT_FALSE(o.contains("target_support"));

  // Named target: sent to the engine; an answer with other than one
  // platform entry leaves the result empty, which the output schema
  // rejects, so the call fails instead of giving a verdict.
  Json rejected = s.Request(++id_, "tools/call", Json{{"name", "recipe_info"},
                                                      {"arguments", {{"recipe", "r"}, {"target", "here"}}}});
  EXPECT_TRUE(fake_->last_parse.has_target());
  EXPECT_FALSE(rejected.contains("result")) << rejected.dump();
  EXPECT_THAT(rejected["error"]["message"].get<std::string>(), StartsWith("validating tool output: "))
      << rejected.dump();

  // Exactly one entry: its result and conditions are the target's support.
  p.mutable_platform_support()->DeleteSubrange(0, 2);
  // The deletion removed entries 0 and 1, so the one left is a2 with its condition, and that
  // becomes the verdict for the target.
  Json here = Call(s, "recipe_info", {{"recipe", "r"}, {"target", "here"}});
  EXPECT_FALSE(here.contains("isError")) << here.dump();
  EXPECT_EQ(here["structuredContent"]["target_support"],
            Json::parse(R"({"result":"conditionally_supported","conditions":[{"type":"param_is_set"}]})"));
  // With a target named, the answer is about that target alone and the platform list is left out.
  EXPECT_FALSE(here["structuredContent"].contains("supported_platforms"));

  const int calls = fake_->parse_calls;
  Json unknown = Call(s, "recipe_info", {{"recipe", "r"}, {"target", "nope"}});
  EXPECT_TRUE(unknown["isError"].get<bool>());
  EXPECT_EQ(unknown["structuredContent"]["error"]["message_code"], "engine.target.config.DOES_NOT_EXIST");
  // The unknown name is refused from the target store, before any request is made to the engine.
  EXPECT_EQ(fake_->parse_calls, calls);
}

TEST_F(RecipeTools, WithoutATargetStoreANamedTargetFailsPlainly) {
  // A second server is needed because SetUp has already registered recipe_info on server_ with a
  // target store.
  mcpproto::Server bare({"s", "1"}, {});
  ToolDependencies deps = engine_.deps();
  deps.Targets = nullptr;
  ASSERT_EQ(RecipeInfoTool().Register(bare, deps), nullptr);
  Session s(bare);
  s.Initialize();
  Json r = Call(s, "recipe_info", {{"recipe", "r"}, {"target", "here"}});
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(r["structuredContent"]["error"]["message"], "target configuration is not available");
  // The failure is a plain error, so its code is empty and not a catalog code as for an unknown
  // target.
  EXPECT_EQ(r["structuredContent"]["error"]["message_code"], "");
}

}  // namespace
}  // namespace lumetra::mcpserver::toolimpl
