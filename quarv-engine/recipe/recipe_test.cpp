/*
 * Runs ParseRecipeStatus over a table of accepted spellings and two rejected words, comparing the
 * complete error text for the latter.
 */
#include "quarv-engine/recipe/recipe.h"

#include <gtest/gtest.h>

namespace lumetra::recipe {
namespace {

TEST(ParseRecipeStatus, AcceptsKnownWordsTrimmedAndFolded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Stable ", "stable"}, {"", "preview"}, {"  ", "preview"}, {"PREVIEW", "preview"},
      {"Experimental", "experimental"}};
  for (const auto& [in, want] : cases) {
    auto got = ParseRecipeStatus(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(ParseRecipeStatus, RejectsOtherWordsQuotingThemAsGiven) {
  auto got = ParseRecipeStatus("bogus");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errors::TextOf(got.error()), R"(invalid recipe status "bogus")");
  // The leading blank shows that the error quotes the text from before trimming; the suffix shows
  // that starting with a known word is not enough.
  got = ParseRecipeStatus(" stable-ish");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errors::TextOf(got.error()), R"(invalid recipe status " stable-ish")");
}

}  // namespace
}  // namespace lumetra::recipe
