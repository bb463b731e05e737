/*
 * Pins down the frequency helpers and the exit error: names match exactly and by case, and
 * messages reach the caller unaltered.
 */
#include "zindle-helper/common/common.h"

#include <gtest/gtest.h>

namespace zindle::common {
namespace {

TEST(StringToFrequency, AcceptsExactNamesOnly) {
  for (const char* ok : {"low", "normal", "high"}) EXPECT_EQ(StringToFrequency(ok), ok);
  for (const char* bad : {"Low", "HIGH", "", "medium"}) {
    try {
      StringToFrequency(bad);
      // Without this line a call that returns normally would let the test pass, since the checks
      // sit in the catch block.
      ADD_FAILURE() << bad;
    } catch (const ExitError& e) {
      EXPECT_EQ(e.Code, 2);
      EXPECT_EQ(std::string(e.what()), std::string("invalid frequency string: ") + bad);
    }
  }
}

TEST(SamplingFrequencyToFrequencyValue, MapsNames) {
  EXPECT_EQ(SamplingFrequencyToFrequencyValue("low"), 50000);
  EXPECT_EQ(SamplingFrequencyToFrequencyValue("normal"), 100000);
  EXPECT_EQ(SamplingFrequencyToFrequencyValue("high"), 500000);
  EXPECT_EQ(SamplingFrequencyToFrequencyValue("other"), 100000);
}

TEST(ExitError, MessageHasNoPrefix) {
  ExitError e = NewExitError(23, "bad data");
  EXPECT_EQ(e.Code, 23);
  EXPECT_STREQ(e.what(), "bad data");
}

}  // namespace
}  // namespace zindle::common
