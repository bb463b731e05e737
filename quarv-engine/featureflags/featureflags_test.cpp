#include "quarv-engine/featureflags/featureflags.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumetra::featureflags {
namespace {

TEST(FeatureFlags, DefaultsFollowTheTable) {
  Flags d = Defaults();
  EXPECT_TRUE(d.FullCaptureSupport);
  EXPECT_TRUE(d.Rerendering);
  EXPECT_FALSE(d.ExperimentalRecipes);
  EXPECT_TRUE(d.SecondaryRunPaths);
  EXPECT_FALSE(d.ProfilingFocus);
  EXPECT_TRUE(d.RenderDBSandbox);
  EXPECT_FALSE(d.CPUScheduling);
  EXPECT_FALSE(d.DrevikTimeline);
  EXPECT_FALSE(d.CustomPMUCapture);
  EXPECT_FALSE(d.DrevikSystemUtilization);
  EXPECT_TRUE(d.JfrCapture);
  EXPECT_TRUE(d.RunComponentCompression);
}

// Setting one field turns on exactly the JSON member of its own key.
TEST(FeatureFlags, EveryFieldHasItsOwnKey) {
  std::set<std::string> keys;
  for (const auto& info : Fields()) {
    EXPECT_EQ(std::string(info.key).rfind("enable-", 0), 0u) << info.key;
    keys.insert(std::string(info.key));
    Flags f{};
    f.*(info.field) = true;
    auto j = f.ToJSON();
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_EQ(it.value().get<bool>(), it.key() == info.key) << info.key << " / " << it.key();
    }
  }
  EXPECT_EQ(keys.size(), 12u);
}

TEST(FeatureFlags, JSONUsesTheKeysInOrderAndRoundTrips) {
  Flags f{};
  f.Rerendering = true;
  f.JfrCapture = true;
  auto text = util::EncodeJSON(f);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"enable-full-capture-support\":false,\"enable-rerendering\":true,"
            "\"enable-experimental-recipes\":false,\"enable-secondary-run-paths\":false,"
            "\"enable-profiling-focus\":false,\"enable-render-db-sandbox\":false,"
            "\"enable-cpu-scheduling\":false,\"enable-drevik-timeline\":false,"
            "\"enable-custom-pmu-capture\":false,\"enable-drevik-system-utilization\":false,"
            "\"enable-jfr-capture\":true,\"enable-run-component-compression\":false}");
  auto back = util::DecodeJSON<Flags>(*text);
  ASSERT_TRUE(back.ok()) << errors::TextOf(back.error());
  EXPECT_EQ(*back, f);
}

TEST(FeatureFlags, DecodingRejectsANonBooleanSwitch) {
  auto back = util::DecodeJSON<Flags>(R"({"enable-jfr-capture":"yes"})");
  EXPECT_FALSE(back.ok());
}

}  // namespace
}  // namespace lumetra::featureflags
