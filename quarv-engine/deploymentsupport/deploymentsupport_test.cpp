#include "quarv-engine/deploymentsupport/deploymentsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::deploymentsupport {
namespace {

using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;
using runspec::DeploymentDeclaration;
using runspec::Dependency;
using runspec::PlatformConfigurationFilter;
using scriptutils::Value;
using scriptutils::ValueMap;
using Decls = std::vector<DeploymentDeclaration>;

const conductor::PlatformConfiguration kLinux{"x86_64", "Linux"};
const conductor::PlatformConfiguration kWindows{"aarch64", "Windows"};
const conductor::PlatformConfiguration kDarwin{"aarch64", "Darwin"};




PlatformConfigurationFilter OnOS(const std::string& os) { return PlatformConfigurationFilter{"", os, "", {}}; }

Dependency Bundle(const std::string& name, const std::string& version, const std::string& locality = "",
                  const std::string& when = "always", ValueMap params = {}) {
  return Dependency{"tool_bundle", name, version, locality, {when, std::move(params)}};
}

Dependency Tool(const std::string& name, const std::string& version, const std::string& when = "always",
                ValueMap params = {}, const std::string& locality = "") {
  return Dependency{"tool", name, version, locality, {when, std::move(params)}};
}

// Tool integrations by name; unknown names fail like the engine's look-ups.
struct Tools {
  std::map<std::string, Decls> byName;
  int calls = 0;
  DeploymentLookup Lookup() {
    return [this](const std::string& name, const std::string& version) -> Result<Decls> {
      ++calls;
      auto it = byName.find(name);
      if (it == byName.end()) {
        return message::WithMetadata(message::New("engine.recipe.FIND_TOOL_INTEGRATION"),
                                     {{"toolIntegration", name}, {"version", version}});
      }
      return it->second;
    };
  }
};

parameters::BoundParameters Bound(const std::map<std::string, std::string>& inputs) {
  auto p = std::make_shared<parameters::Parameters>();
  parameters::BoundParameters b;
  for (const auto& [id, value] : inputs) {
    parameters::InputParameter in;
    in.ID = id;
    p->Input.push_back(in);
    b.Values.Input.push_back(value);
  }
  b.Params = p;
  return b;
}

// ---- platform support ----

struct SupportCase {
  std::string name;
  Decls decls;
  conductor::PlatformConfiguration platform;
  PlatformSupportResult result;
  std::string error;  // catalogue key, or ""
  std::vector<RequirementSpec> conditions;
};

TEST(PlatformSupport, Table) {
  Tools tools;
  tools.byName["linuxonly"] = {DeploymentDeclaration{{OnOS("Linux")}, {Bundle("b", "1")}}};
  tools.byName["nested"] = {DeploymentDeclaration{{}, {Tool("linuxonly", "1", "param_is_set", {{"x", "y"}})}}};
  tools.byName["conditional"] = {
      DeploymentDeclaration{{}, {Dependency{"other", "", "", "", {"param_is_set", {{"a", "b"}}}}}}};
  tools.byName["bundleless"] = {DeploymentDeclaration{{}, {Dependency{"tool_bundle", "b", "", "", {"always", {}}}}}};

  const std::vector<SupportCase> cases = {
      {"no declarations", {}, kDarwin, kPlatformSupported, "", {}},
      {"first applicable decides",
       {DeploymentDeclaration{{OnOS("Linux")}, {Bundle("l", "1")}}, DeploymentDeclaration{{}, {Bundle("any", "1")}}},
       kWindows,
       kPlatformSupported,
       "",
       {}},
      {"no applicable declaration", {DeploymentDeclaration{{OnOS("Linux")}, {}}}, kWindows, kPlatformUnsupported, "", {}},
      {"architecture compared",
       {DeploymentDeclaration{{PlatformConfigurationFilter{"aarch64", "", "", {}}}, {}}},
       kLinux,
       kPlatformUnsupported,
       "",
       {}},
      {"kernel and labels never compared",
       {DeploymentDeclaration{{PlatformConfigurationFilter{"", "Linux", "9.9", {{"k", "v"}}}}, {}}},
       kLinux,
       kPlatformSupported,
       "",
       {}},
      {"always tool unsupported here", {DeploymentDeclaration{{}, {Tool("linuxonly", "1")}}}, kDarwin,
       kPlatformUnsupported, "", {}},
      {"always tool supported here", {DeploymentDeclaration{{}, {Tool("linuxonly", "1")}}}, kLinux, kPlatformSupported,
       "", {}},
      {"conditional on mode",
       {DeploymentDeclaration{{}, {Tool("linuxonly", "1", "param_is_set", {{"mode", "fast"}})}}},
       kDarwin,
       kPlatformConditionallySupported,
       "",
       {RequirementSpec{"param_is_not_set", {{"mode", "fast"}}}}},
      {"duplicate conditions kept once",
       {DeploymentDeclaration{{},
                              {Tool("linuxonly", "1", "param_is_set", {{"mode", "fast"}}),
                               Tool("linuxonly", "1", "param_is_set", {{"mode", "fast"}}),
                               Tool("linuxonly", "1", "param_is_not_set", {{"mode", "slow"}})}}},
       kDarwin,
       kPlatformConditionallySupported,
       "",
       {RequirementSpec{"param_is_not_set", {{"mode", "fast"}}}, RequirementSpec{"param_is_set", {{"mode", "slow"}}}}},
      {"tool inside a tool integration", {DeploymentDeclaration{{}, {Tool("nested", "1")}}}, kLinux,
       kPlatformUnsupported, "engine.deploymentsupport.DEPENDENCY_NOT_ALLOWED", {}},
      {"nested conditional support", {DeploymentDeclaration{{}, {Tool("conditional", "1")}}}, kLinux,
       kPlatformUnsupported, "common.UNKNOWN_ERROR", {}},
      {"bundle without version only unsatisfied", {DeploymentDeclaration{{}, {Dependency{"tool_bundle", "b", "", "", {"always", {}}}}}},
       kLinux, kPlatformUnsupported, "", {}},
      {"bundle without version inside a tool", {DeploymentDeclaration{{}, {Tool("bundleless", "1")}}}, kLinux,
       kPlatformUnsupported, "", {}},
      {"unknown dependency type, conditional",
       {DeploymentDeclaration{{}, {Dependency{"plugin", "p", "1", "", {"param_is_not_set", {{"p", true}}}}}}},
       kLinux,
       kPlatformConditionallySupported,
       "",
       {RequirementSpec{"param_is_set", {{"p", true}}}}},
      {"invalid bundle locality", {DeploymentDeclaration{{}, {Bundle("b", "1", "Target")}}}, kLinux,
       kPlatformUnsupported, "engine.deploymentsupport.INVALID_LOCALITY", {}},
      {"locality on a tool dependency", {DeploymentDeclaration{{}, {Tool("linuxonly", "1", "always", {}, "host")}}},
       kLinux, kPlatformUnsupported, "engine.deploymentsupport.LOCALITY_NOT_ALLOWED_FOR_TOOL_DEPENDENCY", {}},
      {"unknown tool integration", {DeploymentDeclaration{{}, {Tool("missing", "2")}}}, kLinux, kPlatformUnsupported,
       "engine.recipe.FIND_TOOL_INTEGRATION", {}},
      {"failing declaration falls through",
       {DeploymentDeclaration{{}, {Tool("linuxonly", "1")}}, DeploymentDeclaration{{OnOS("Darwin")}, {Bundle("d", "1")}}},
       kDarwin,
       kPlatformSupported,
       "",
       {}},
  };
  for (const auto& c : cases) {
    auto [support, err] = GetDeploymentSupportForPlatform(tools.Lookup(), c.decls, c.platform);
    EXPECT_EQ(CodeOf(err), c.error) << c.name;
    EXPECT_EQ(support.Result, c.result) << c.name;
    EXPECT_EQ(support.Platform.Architecture, c.platform.Architecture) << c.name;
    EXPECT_EQ(support.Platform.OS, c.platform.OS) << c.name;
    ASSERT_EQ(support.ConditionList.size(), c.conditions.size()) << c.name;
    for (size_t i = 0; i < c.conditions.size(); ++i) {
      EXPECT_EQ(support.ConditionList[i].Type, c.conditions[i].Type) << c.name;
      EXPECT_EQ(support.ConditionList[i].Parameters, c.conditions[i].Parameters) << c.name;
    }
  }
}

TEST(PlatformSupport, ErrorCausesAndMetadata) {
  Tools tools;
  tools.byName["conditional"] = {
      DeploymentDeclaration{{}, {Dependency{"other", "", "", "", {"param_is_set", {{"a", "b"}}}}}}};
  auto [s1, nested] = GetDeploymentSupportForPlatform(
      tools.Lookup(), {DeploymentDeclaration{{}, {Tool("conditional", "1")}}}, kLinux);
  EXPECT_EQ(CauseTextOf(nested), "conditional platform support in dependencies (tools) not supported");
  auto [s2, locality] =
      GetDeploymentSupportForPlatform(tools.Lookup(), {DeploymentDeclaration{{}, {Bundle("b", "1", "Target")}}}, kLinux);
  EXPECT_EQ(MetaOf(locality, "locality"), "Target");
  EXPECT_TRUE(message::CodeExists("engine.deploymentsupport.INVALID_LOCALITY"));
  // A conditional tool dependency inside a tool integration fails too.
  tools.byName["nested"] = {DeploymentDeclaration{{}, {Tool("x", "1", "param_is_set", {{"a", "b"}})}}};
  auto [s3, deep] =
      GetDeploymentSupportForPlatform(tools.Lookup(), {DeploymentDeclaration{{}, {Tool("nested", "1")}}}, kLinux);
  EXPECT_EQ(CodeOf(deep), "engine.deploymentsupport.DEPENDENCY_NOT_ALLOWED");
}

TEST(PlatformSupport, MatchFlagsChooseWhatIsCompared) {
  const PlatformConfigurationFilter f{"aarch64", "Linux", "", {}};
  struct Case {
    MatchFlags flags;
    conductor::PlatformConfiguration platform;
    bool match;
  };
  const std::vector<Case> cases = {
      {0, {"aarch64", "Linux"}, true},       {0, {"x86_64", "Linux"}, false},  {0, {"aarch64", "Android"}, false},
      {kMatchOS, {"x86_64", "Linux"}, true}, {kMatchOS, {"x86_64", "Darwin"}, false},
      {kMatchArchitecture, {"aarch64", "Windows"}, true}, {kMatchArchitecture, {"x86_64", "Linux"}, false},
      {kMatchAll, {"aarch64", "linux"}, false},  // case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesPlatform(f, c.platform, c.flags), c.match) << c.flags << " " << c.platform.OS;
  }
  EXPECT_TRUE(appliesToPlatform(DeploymentDeclaration{}, kDarwin, kMatchAll));
  EXPECT_TRUE(appliesToPlatform(DeploymentDeclaration{{OnOS("Linux"), OnOS("Darwin")}, {}}, kDarwin, kMatchAll));
}

// ---- parameter conditions ----

TEST(ParameterSupport, ConditionOnModeSettlesWithBoundValues) {
  Tools tools;
  tools.byName["linuxonly"] = {DeploymentDeclaration{{OnOS("Linux")}, {}}};
  auto [support, err] = GetDeploymentSupportForPlatform(
      tools.Lookup(), {DeploymentDeclaration{{}, {Tool("linuxonly", "1", "param_is_set", {{"mode", "fast"}})}}},
      kDarwin);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(support.Result, kPlatformConditionallySupported);
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    parameters::BoundParameters bound;
    PlatformSupportResult result;
  };
  const std::vector<Case> cases = {
      {"slow", Bound({{"mode", "slow"}}), kPlatformSupported},
      {"unbound", Bound({{"other", "fast"}}), kPlatformSupported},
      {"no parameters at all", parameters::BoundParameters{}, kPlatformSupported},
      {"fast", Bound({{"mode", "fast"}}), kPlatformUnsupported},
  };
  for (const auto& c : cases) {
    auto [resolved, rerr] = ResolveParameterSupport(ctx, support, c.bound);
    EXPECT_EQ(rerr, nullptr) << c.name;
    EXPECT_EQ(resolved.Result, c.result) << c.name;
    EXPECT_TRUE(resolved.ConditionList.empty()) << c.name;
    EXPECT_TRUE(resolved.Platform.OS.empty()) << c.name;
  }
  // Other results come back as they are.
  PlatformSupport plain{kLinux, kPlatformSupported, {}};
  EXPECT_EQ(ResolveParameterSupport(ctx, plain, Bound({})).first.Platform.OS, "Linux");
  // A broken condition makes the platform unsupported with the error.
  PlatformSupport broken{kLinux, kPlatformConditionallySupported, {RequirementSpec{"sometimes", {{"a", "b"}}}}};
  auto [r, berr] = ResolveParameterSupport(ctx, broken, Bound({}));
  EXPECT_EQ(r.Result, kPlatformUnsupported);
  EXPECT_EQ(CauseTextOf(berr), "invalid requirement type for parameter check: \"sometimes\"");
}

TEST(ParameterSupport, CheckParameterRequirementTable) {
  const Context ctx = Context::Background();
  auto bound = Bound({{"mode", "fast"}, {"level", "1"}});
  parameters::BoundParameters with_flag = bound;
  auto p = std::make_shared<parameters::Parameters>(*bound.Params);
  parameters::CheckboxParameter cb;
  cb.ID = "flag";
  p->Checkbox.push_back(cb);
  with_flag.Params = p;
  with_flag.Values.Checkbox.push_back(true);

  struct Case {
    std::string name;
    std::string type;
    ValueMap params;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"set, equal", "param_is_set", {{"mode", "fast"}}, true},
      {"set, other value", "param_is_set", {{"mode", "slow"}}, false},
      {"set, unbound", "param_is_set", {{"missing", "x"}}, false},
      {"set, all must hold", "param_is_set", {{"mode", "fast"}, {"level", "2"}}, false},
      {"number against text", "param_is_set", {{"level", 1}}, false},
      {"text against text", "param_is_set", {{"level", "1"}}, true},
      {"boolean", "param_is_set", {{"flag", true}}, true},
      {"boolean against text", "param_is_set", {{"flag", "true"}}, false},
      {"list never compares", "param_is_set", {{"mode", scriptutils::ValueList{"fast"}}}, false},
      {"not set, equal", "param_is_not_set", {{"mode", "fast"}}, false},
      {"not set, other value", "param_is_not_set", {{"mode", "slow"}}, true},
      {"not set, unbound", "param_is_not_set", {{"missing", "x"}}, true},
      {"not set, any equal fails", "param_is_not_set", {{"missing", "x"}, {"mode", "fast"}}, false},
  };
  for (const auto& c : cases) {
    auto r = CheckParameterRequirement(ctx, c.type, c.params, with_flag);
    ASSERT_TRUE(r.ok()) << c.name << ": " << errors::TextOf(r.error());
    EXPECT_EQ(*r, c.holds) << c.name;
  }

  auto bad_type = CheckParameterRequirement(ctx, "sometimes", {{"a", "b"}}, bound);
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(CodeOf(bad_type.error()), "common.UNKNOWN_ERROR");
  EXPECT_EQ(CauseTextOf(bad_type.error()), "invalid requirement type for parameter check: \"sometimes\"");
  auto always = CheckParameterRequirement(ctx, "always", {{"a", "b"}}, bound);
  EXPECT_EQ(CauseTextOf(always.error()), "invalid requirement type for parameter check: \"always\"");
  auto empty = CheckParameterRequirement(ctx, "param_is_set", {}, bound);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(CauseTextOf(empty.error()), "no parameters specified as conditions");
}

TEST(ParameterSupport, EqualConditionsArePrintedAlike) {
  const std::vector<RequirementSpec> in = {
      {"param_is_set", {{"a", 1}}},
      {"param_is_set", {{"a", "1"}}},  // the same text form: a duplicate
      {"param_is_not_set", {{"a", 1}}},
      {"param_is_set", {{"a", 1}, {"b", 2}}},
      {"param_is_set", {{"a", 1}}},
  };
  auto out = dedupConditions(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Parameters.at("a"), Value(1));
  EXPECT_EQ(out[1].Type, "param_is_not_set");
  EXPECT_EQ(out[2].Parameters.size(), 2u);
  EXPECT_EQ(Negate("param_is_set"), "param_is_not_set");
  EXPECT_EQ(Negate("param_is_not_set"), "param_is_set");
  EXPECT_EQ(Negate("always"), "always");
}

// ---- bundle resolution ----

TEST(ResolveToolBundles, SidesDuplicatesOrderAndConditions) {
  Tools tools;
  tools.byName["helper"] = {DeploymentDeclaration{{}, {Bundle("hb", "3", "host"), Bundle("shared", "1")}}};
  const Decls decls = {
      DeploymentDeclaration{{OnOS("Linux")},
                            {Bundle("z", "1"), Bundle("z", "1", "host"), Bundle("z", "1", "target"),
                             Tool("helper", "1"), Bundle("shared", "1", ""),
                             Bundle("only-fast", "1", "", "param_is_set", {{"mode", "fast"}}),
                             Bundle("not-fast", "1", "", "param_is_not_set", {{"mode", "fast"}})}},
      DeploymentDeclaration{{OnOS("Windows")}, {Bundle("win", "1")}},
      DeploymentDeclaration{{}, {Bundle("a", "2")}},
  };
  const Context ctx = Context::Background();
  testsupport::LogRecorder::Process().Take();
  auto without = ResolveToolBundles(ctx, "x86_64", "Linux", nullptr, tools.Lookup(), decls);
  ASSERT_TRUE(without.ok()) << errors::TextOf(without.error());
  EXPECT_THAT(*without, ::testing::ElementsAre(ToolBundleInfo{"z", "1", "target"}, ToolBundleInfo{"z", "1", "host"},
                                               ToolBundleInfo{"hb", "3", "host"}, ToolBundleInfo{"shared", "1", "target"},
                                               ToolBundleInfo{"not-fast", "1", "target"}, ToolBundleInfo{"a", "2", "target"}));
  EXPECT_TRUE(ContainsHostToolBundles(*without));
  auto skipped = testsupport::LogRecorder::With(testsupport::LogRecorder::Process().Take(),
                                                "deployment skipped for target platform");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].data.at("deploymentIndex"), 1);
  EXPECT_EQ(skipped[0].data.at("targetOS"), "Linux");
  EXPECT_EQ(skipped[0].data.at("targetArchitecture"), "x86_64");

  auto fast_params = Bound({{"mode", "fast"}});
  auto fast = ResolveToolBundles(ctx, "x86_64", "Linux", &fast_params, tools.Lookup(), decls);
  ASSERT_TRUE(fast.ok());
  std::vector<std::string> names;
  for (const auto& b : *fast) names.push_back(b.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("z", "z", "hb", "shared", "only-fast", "a"));

  auto none = ResolveToolBundles(ctx, "aarch64", "Android", nullptr, tools.Lookup(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ContainsHostToolBundles(*none));
}

TEST(ResolveToolBundles, Failures) {
  Tools tools;
  tools.byName["nested"] = {DeploymentDeclaration{{}, {Tool("other", "1")}}};
  tools.byName["nested-skipped"] = {DeploymentDeclaration{{}, {Tool("other", "1", "param_is_set", {{"a", "b"}})}}};
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    Decls decls;
    std::string code;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"bundle without version", {DeploymentDeclaration{{}, {Bundle("b", "")}}},
       "engine.deploymentsupport.TOOL_BUNDLE_MISSING_FIELDS", ""},
      {"bundle without name", {DeploymentDeclaration{{}, {Bundle("", "1")}}},
       "engine.deploymentsupport.TOOL_BUNDLE_MISSING_FIELDS", ""},
      {"invalid locality", {DeploymentDeclaration{{}, {Bundle("b", "1", "Target")}}},
       "engine.deploymentsupport.INVALID_LOCALITY", ""},
      {"locality on a tool", {DeploymentDeclaration{{}, {Tool("nested", "1", "always", {}, "target")}}},
       "engine.deploymentsupport.LOCALITY_NOT_ALLOWED_FOR_TOOL_DEPENDENCY", ""},
      {"tool inside a tool", {DeploymentDeclaration{{}, {Tool("nested", "1")}}},
       "engine.deploymentsupport.DEPENDENCY_NOT_ALLOWED", ""},
      {"unknown tool", {DeploymentDeclaration{{}, {Tool("missing", "1")}}}, "engine.recipe.FIND_TOOL_INTEGRATION", ""},
      {"invalid requirement type", {DeploymentDeclaration{{}, {Bundle("b", "1", "", "sometimes")}}},
       "common.UNKNOWN_ERROR", "invalid requirement type for parameter check: \"sometimes\""},
  };
  for (const auto& c : cases) {
    auto r = ResolveToolBundles(ctx, "x86_64", "Linux", nullptr, tools.Lookup(), c.decls);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(CauseTextOf(r.error()), c.cause) << c.name;
    }
  }
  // A tool dependency that is not required is never looked at.
  auto r = ResolveToolBundles(ctx, "x86_64", "Linux", nullptr, tools.Lookup(),
                              {DeploymentDeclaration{{}, {Tool("nested-skipped", "1")}}});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_TRUE(r->empty());

  // Unknown dependency types are skipped with a warning.
  testsupport::LogRecorder::Process().Take();
  auto skipped = ResolveToolBundles(ctx, "x86_64", "Linux", nullptr, tools.Lookup(),
                                    {DeploymentDeclaration{{}, {Dependency{"plugin", "p", "1", "", {"always", {}}},
                                                                Bundle("b", "1")}}});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->size(), 1u);
  auto warn = testsupport::LogRecorder::With(testsupport::LogRecorder::Process().Take(),
                                             "unsupported dependency type skipped");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].data.at("dependencyType"), "plugin");
  EXPECT_EQ(warn[0].data.at("dependencyIndex"), 0);
}

TEST(ResolveToolBundles, LocalityRuleAndShouldDeploy) {
  EXPECT_EQ(*resolveLocality(""), "target");
  EXPECT_EQ(*resolveLocality("target"), "target");
  EXPECT_EQ(*resolveLocality("host"), "host");
  EXPECT_EQ(CodeOf(resolveLocality("HOST").error()), "engine.deploymentsupport.INVALID_LOCALITY");
  const Context ctx = Context::Background();
  EXPECT_TRUE(*shouldDeployDependency(ctx, nullptr, Bundle("b", "1")));
  EXPECT_TRUE(*shouldDeployDependency(ctx, nullptr, Bundle("b", "1", "", "param_is_not_set", {{"m", "f"}})));
  EXPECT_FALSE(*shouldDeployDependency(ctx, nullptr, Bundle("b", "1", "", "param_is_set", {{"m", "f"}})));
  auto bound = Bound({{"m", "f"}});
  EXPECT_TRUE(*shouldDeployDependency(ctx, &bound, Bundle("b", "1", "", "param_is_set", {{"m", "f"}})));
  EXPECT_FALSE(*shouldDeployDependency(ctx, &bound, Bundle("b", "1", "", "param_is_not_set", {{"m", "f"}})));
  EXPECT_FALSE(shouldDeployDependency(ctx, &bound, Bundle("b", "1", "", "param_is_set", {})).ok());
  EXPECT_NE(bundleKey({"a", "bc", "target"}), bundleKey({"ab", "c", "target"}));
}

}  // namespace
}  // namespace lumetra::deploymentsupport
