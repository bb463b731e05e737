// `quvex mcp start` driven by an independent client: the official MCP
// TypeScript SDK (npm), which refuses any structured result that does not
// match the tool's output schema, with npm ajv checking every error tree
// against the schema of its identifier. The client runs sdk_client_test.cjs
// and reports what it saw; this test judges the report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/service/mcpserver/mcp_fixtures_test_support.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using lumetra::testsupport::WriteFile;

class SDKClient : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    const std::string pkg = dir_.Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg + sub);
    WriteFile(pkg + "/recipes/rich.js", lumetra::mcptest::kRichRecipe);
    WriteFile(pkg + "/recipes/broken.js", "var recipe = { Name: ");
    broken_ = pkg + "/recipes/broken.js";
    fs::create_directories(dir_.Join("home/.config/quvexd"));
    WriteFile(dir_.Join("home/.config/quvexd/targets.json"),
              R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  }

  lumetra::clitest::Output Run(const std::string& bin, std::vector<std::string> args,
                               std::map<std::string, std::string> extra = {}) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    for (auto& [k, v] : extra) options.env[k] = v;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(bin, args, options);
  }

  // The version `quvex version` reports for the engine.
  std::string EngineVersion() {
    const std::string port = std::to_string(lumetra::testsupport::FreePort());
    auto v = Run(QUVEX_BINARY, {"-p", port, "--json", "version"});
    Run(QUVEX_BINARY, {"-p", port, "daemon", "stop", "--force"});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    Json j = Json::parse(v.out.substr(std::min(v.out.find('{'), v.out.size())), nullptr, false);
    return j.is_object() ? j["data"].value("daemon_version", "") : "";
  }

  Json Report() {
    std::string node_path = LUM_NODE_MODULES;
    if (const char* extra = ::getenv("NODE_PATH")) node_path += std::string(":") + extra;
    auto r = Run(LUM_NODE, {SDK_CLIENT_SCRIPT, QUVEX_BINARY, dir_.Join("work")}, {{"NODE_PATH", node_path}});
    EXPECT_EQ(r.code, 0) << r.out << r.err << "\n(the npm packages come from scripts/setup.sh)";
    Json j = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object() && !j.contains("fatal")) << r.out << r.err;
    return j.is_object() ? j : Json::object();
  }

  // The report's entry of the `n`-th call (from 0) of the script's list.
  static const Json& Call(const Json& report, size_t n, const std::string& name) {
    static const Json none = Json::object();
    if (!report.contains("calls") || report["calls"].size() <= n) {
      ADD_FAILURE() << "no call " << n;
      return none;
    }
    const Json& c = report["calls"][n];
    EXPECT_EQ(c["name"], name);
    EXPECT_FALSE(c.contains("thrown")) << c.dump();  // the SDK refused the result
    return c;
  }

  lumetra::clitest::TempDir dir_{"mcp-sdk"};
  std::map<std::string, std::string> env_;
  std::string broken_;
};

TEST_F(SDKClient, HandshakeResourcesAndToolResultsPassTheOfficialClientAndAjv) {
  const std::string version = EngineVersion();
  ASSERT_FALSE(version.empty());
  Json r = Report();
  ASSERT_TRUE(r.contains("calls")) << r.dump();

  EXPECT_EQ(r["server"]["name"], "orvane-lumetra-mcp-server");
  EXPECT_EQ(r["server"]["version"], version);
  for (const char* heading : {"Terminology & Core Concepts", "Capabilities", "Task Guides"})
    EXPECT_THAT(r["instructions"].get<std::string>(), HasSubstr(heading));

  // Resources: the four guides, then one of them read, then an unknown one.
  const auto& want = lumetra::mcptest::ListedInstructionResources();
  ASSERT_EQ(r["resources"].size(), want.size()) << r["resources"].dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& res = r["resources"][i];
    EXPECT_EQ(res["uri"], "quvex://instructions/" + want[i].name);
    EXPECT_EQ(res["name"], want[i].name);
    EXPECT_EQ(res["title"], want[i].title);
    EXPECT_EQ(res["description"], want[i].description);
    EXPECT_EQ(res["mimeType"], "text/markdown");
  }
  ASSERT_EQ(r["jvm"].size(), 1u);
  EXPECT_EQ(r["jvm"][0]["uri"], "quvex://instructions/jvm-guidance");
  EXPECT_EQ(r["jvm"][0]["mimeType"], "text/markdown");
  EXPECT_THAT(r["jvm"][0]["text"].get<std::string>(), StartsWith("# "));
  EXPECT_THAT(r["unknownResource"].get<std::string>(), HasSubstr("Resource not found"));

  // The recipe tools are read-only.
  std::map<std::string, Json> annotations;
  for (const auto& t : r["tools"]) annotations[t["name"]] = t["annotations"];
  EXPECT_EQ(annotations.size(), 16u);
  EXPECT_EQ(annotations["list_recipes"], Json({{"readOnlyHint", true}}));
  EXPECT_EQ(annotations["recipe_info"], Json({{"readOnlyHint", true}}));

  // Every error identifier of the tool schemas compiles in ajv.
  EXPECT_EQ(r["compileFailures"], Json::array());
  EXPECT_EQ(r["errorSchemaIDs"],
            Json({"urn:orvane:lumetra:mcp:tool-error", "urn:orvane:lumetra:mcp:tool-error:generate-ai-insights",
                  "urn:orvane:lumetra:mcp:update-runs-error", "urn:orvane:lumetra:mcp:update-runs-status-error"}));

  // Every structured result passed the SDK's output check (nothing thrown)
  // and its text block is the same JSON.
  for (const auto& c : r["calls"]) {
    EXPECT_FALSE(c.contains("thrown")) << c.dump();
    if (c.contains("structured")) {
      EXPECT_TRUE(c["textIsStructured"].get<bool>()) << c.dump();
    }
  }

  const Json& listed = Call(r, 0, "list_recipes");
  EXPECT_FALSE(listed["isError"].get<bool>());
  EXPECT_EQ(listed["structured"]["recipes"], Json::array({{{"name", "rich"}}}));
  ASSERT_EQ(listed["structured"]["load_errors"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["structured"]["load_errors"][0]["path"], broken_);
  EXPECT_EQ(listed["structured"]["load_errors"][0]["message_code"], "engine.recipeparser.recipe_reader.PARSE_RECIPE");

  const Json& all = Call(r, 1, "recipe_info");
  EXPECT_FALSE(all["isError"].get<bool>());
  EXPECT_EQ(all["structured"]["status"], "preview");
  EXPECT_FALSE(all["structured"].contains("target_support"));
  EXPECT_EQ(all["structured"]["parameters"][1]["config"], Json::parse(R"({"type":"checkbox","defaultValue":false})"));
  EXPECT_FALSE(all["structured"]["parameters"][2]["config"].contains("defaultValue"));
  const Json& here = Call(r, 2, "recipe_info");
  EXPECT_EQ(here["structured"]["target_support"], Json::parse(R"({"result":"supported"})"));
  EXPECT_FALSE(here["structured"].contains("supported_platforms"));

  struct Failed {
    size_t call;
    std::string name, code;
  };
  for (const Failed& f : {Failed{3, "recipe_info", "engine.recipe.DOES_NOT_EXIST"},
                          Failed{4, "recipe_info", "engine.target.config.DOES_NOT_EXIST"}}) {
    const Json& c = Call(r, f.call, f.name);
    EXPECT_TRUE(c["isError"].get<bool>()) << c.dump();
    EXPECT_EQ(c["structured"]["error"]["message_code"], f.code) << c.dump();
    EXPECT_EQ(c["structured"]["error"]["locale"], "en-US");
  }
  const Json& refused = Call(r, 5, "recipe_info");
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_FALSE(refused.contains("structured"));
  EXPECT_THAT(refused["content"][0]["text"].get<std::string>(), StartsWith("validating \"arguments\": "));

  for (size_t n : {6u, 7u, 8u}) EXPECT_FALSE(Call(r, n, r["calls"][n]["name"])["isError"].get<bool>());

  // A plain failure: no catalogue key, the text as message.
  const Json& dup = Call(r, 9, "update_runs");
  EXPECT_TRUE(dup["isError"].get<bool>());
  const Json& plain = dup["structured"]["error"];
  EXPECT_EQ(plain["message"], "duplicate run_id \"a\"");
  EXPECT_EQ(plain["message_code"], "");
  EXPECT_EQ(plain["severity"], "Error");
  EXPECT_EQ(plain["locale"], "");
  EXPECT_TRUE(plain["metadata"].is_null());
  EXPECT_FALSE(plain.contains("children"));
  EXPECT_EQ(Call(r, 10, "update_runs")["structured"]["statuses"][0]["error"]["message_code"],
            "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(Call(r, 11, "generate_ai_insights")["structured"]["error"]["message"], "run_id is required");
  const Json& closed = Call(r, 12, "close_render_session");
  EXPECT_THAT(closed["structured"]["error"]["message"].get<std::string>(), StartsWith("close render \"sX\": "));
  EXPECT_EQ(closed["structured"]["error"]["children"].size(), 1u) << closed.dump();

  // ajv accepted every error tree, and each identifier was checked at least once.
  EXPECT_EQ(r["treeFailures"], Json::array());
  std::set<std::string> checked;
  for (const auto& t : r["treeChecks"]) checked.insert(t["id"].get<std::string>());
  EXPECT_EQ(checked.size(), 4u) << r["treeChecks"].dump();
}

}  // namespace
