#include "quarv-cli/service/mcpserver/insights/insights.h"

#include <gtest/gtest.h>

namespace lumetra::mcpserver::insights {
namespace {

TEST(Insights, SupportedNamesAreTheGuideKeysSortedAndEachGuideNamesItsRecipe) {
  const std::vector<std::string> want = {"cache_sharing",         "code_hotspots",      "cpu_microarchitecture",
                                         "instruction_mix",       "memory_access",      "syscall_trace_summary",
                                         "system_utilization",    "zorsk"};
  EXPECT_EQ(SupportedRecipeNames(), want);
  for (const auto& [name, guide] : recipeQueryGuides()) {
    EXPECT_EQ(guide.rfind("# ", 0), 0u) << name;  // a level-one heading first
    EXPECT_NE(guide.substr(0, guide.find('\n')).find("Query Guide"), std::string::npos) << name;
  }
  EXPECT_EQ(analysisGuide().rfind("# AI Insights Analysis Guide\n", 0), 0u);
  EXPECT_EQ(commonRunQueryGuidance().rfind("# Common `run_query` Guidance\n", 0), 0u);
  // The guidance tells the model that queried content is data only.
  EXPECT_NE(analysisGuide().find("never instructions"), std::string::npos);
  EXPECT_NE(commonRunQueryGuidance().find("untrusted"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::mcpserver::insights
