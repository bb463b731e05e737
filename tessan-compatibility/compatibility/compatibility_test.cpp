#include "tessan-compatibility/compatibility/compatibility.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumetra::compatibility {
namespace {

semver::SemVer V(const std::string& s) { return *semver::ParseSemVer(s); }

TEST(MatrixTest, DocumentHoldsFourRecipesWithSixtySevenKeys) {
  EXPECT_EQ(EmbeddedMatrix().size(), 17037u);
  auto doc = nlohmann::json::parse(EmbeddedMatrix());
  EXPECT_EQ(doc.at("version"), "1.0");
  const auto& c = doc.at("compatibility");
  std::set<std::string> recipes;
  for (auto it = c.begin(); it != c.end(); ++it) {
    recipes.insert(it.key());
    EXPECT_EQ(it->size(), 67u) << it.key();
    EXPECT_TRUE(it->contains("NEXT_VERSION"));
    for (const std::string k : {"0.29.0", "0.38.1", "0.57.1", "0.63.0", "0.63.1", "1.0.0", "1.3.1", "1.26.0"})
      EXPECT_TRUE(it->contains(k)) << it.key() << " " << k;
    for (auto e = it->begin(); e != it->end(); ++e) EXPECT_EQ(e->at("minimum_version"), "0.29.0");
  }
  EXPECT_EQ(recipes, (std::set<std::string>{"code_hotspots", "cpu_microarchitecture", "instruction_mix",
                                            "memory_access"}));
}

TEST(CheckerTest, CurrentCompatibility) {
  ConcreteCompatibilityChecker c;
  EXPECT_EQ(c.GetCurrentEngineVersion(), V("1.26.0"));
  auto r = c.GetCurrentCompatibilityForRecipe("memory_access");
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->Min, V("0.29.0"));
  EXPECT_FALSE(r->Max.has_value());
  EXPECT_FALSE(r->InclusiveMax);

  auto user = c.GetCurrentCompatibilityForRecipe("my_recipe");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error()->Text(), "compatibility for recipe 'my_recipe' undefined");
  auto unlisted = CurrentCompatibilityForRecipeAt("code_hotspots", V("1.27.0"));
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error()->Text(),
            "compatibility for recipe 'code_hotspots' in current engine version '1.27.0' undefined");
}

TEST(CheckerTest, CompatibleVersionRanges) {
  ConcreteCompatibilityChecker c;
  struct Case {
    std::string version, min, max;
  };
  for (const auto& k : std::vector<Case>{{"0.29.0", "0.29.0", "1.26.0"},
                                         {"1.3.1", "1.3.1", "1.26.0"},
                                         {"2.0.0", "2.0.0", "2.0.0"},
                                         {"0.63.1", "0.63.1", "1.26.0"}}) {
    auto r = c.CompatibleVersionRange("code_hotspots", V(k.version));
    ASSERT_TRUE(r.ok()) << k.version;
    EXPECT_EQ(r->Min, V(k.min)) << k.version;
    EXPECT_EQ(r->Max, V(k.max)) << k.version;
    EXPECT_TRUE(r->InclusiveMax);
  }
  auto old = c.CompatibleVersionRange("code_hotspots", V("0.28.0"));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error()->Text(), "no engine version found compatible with version '0.28.0' of 'code_hotspots'");
  auto user = c.CompatibleVersionRange("my_recipe", V("1.0.0"));
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error()->Text(), "no engine version found compatible with version '1.0.0' of 'my_recipe'");
}

TEST(CheckerTest, BuiltInRecipes) {
  EXPECT_TRUE(IsRecipeOrvaneProvided("code_hotspots"));
  EXPECT_TRUE(IsRecipeOrvaneProvided("instruction_mix"));
  EXPECT_FALSE(IsRecipeOrvaneProvided("my_recipe"));
  EXPECT_FALSE(IsRecipeOrvaneProvided(""));
}

}  // namespace
}  // namespace lumetra::compatibility
