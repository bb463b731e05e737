#include "quarv-engine/util/timeutil.h"

#include <gtest/gtest.h>

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::util {
namespace {

using namespace std::chrono;

TEST(UTCRFC3339TimeTest, WritesUTCWithWholeSeconds) {
  // 2024-05-01 12:34:56.789 at +02:00.
  auto t = UTCRFC3339Time::Parse("2024-05-01T12:34:56.789+02:00");
  ASSERT_TRUE(t.ok()) << errors::TextOf(t.error());
  EXPECT_EQ(t->ToFormattedString(), "2024-05-01T10:34:56Z");
  EXPECT_EQ(t->MarshalJSON(), "\"2024-05-01T10:34:56Z\"");
  auto enc = EncodeJSON(*t);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, "\"2024-05-01T10:34:56Z\"");
  EXPECT_EQ(duration_cast<milliseconds>(t->Time().time_since_epoch()).count() % 1000, 789);
}

TEST(UTCRFC3339TimeTest, ReadsOffsetsAndFractions) {
  struct Case {
    const char* text;
    const char* utc;
    int offset;
  };
  const Case cases[] = {
      {"2024-05-01T12:34:56.5+02:00", "2024-05-01T10:34:56Z", 7200},
      {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56Z", 0},
      {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z", -3600},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00.123456789Z", "2024-02-29T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    UTCRFC3339Time t;
    ASSERT_EQ(t.UnmarshalJSON(std::string("\"") + c.text + "\""), nullptr) << c.text;
    EXPECT_EQ(t.ToFormattedString(), c.utc);
    EXPECT_EQ(t.OffsetSeconds(), c.offset);
  }
}

TEST(UTCRFC3339TimeTest, RejectsNullOtherTypesAndBadText) {
  for (const char* json : {"null", "12", "{}", "\"2024-05-01\"", "\"2024-05-01T12:34:56\"", "\"2023-02-29T00:00:00Z\"",
                           "\"2024-05-01T24:00:00Z\"", "\"2024-05-01T12:34:56Zx\"", "\"2024-05-01T12:34:56.Z\"",
                           "\"2024-05-01 12:34:56Z\""}) {
    UTCRFC3339Time t;
    Error err = t.UnmarshalJSON(json);
    EXPECT_NE(err, nullptr) << json;
  }
  UTCRFC3339Time t;
  Error err = t.UnmarshalJSON("null");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find("parsing time \"null\""), std::string::npos) << err->Text();
}

TEST(UTCRFC3339TimeTest, CurrentTimeRoundTripsAtSecondPrecision) {
  UTCRFC3339Time now(CurrentTime());
  auto back = UTCRFC3339Time::Parse(now.ToFormattedString());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Time(), floor<seconds>(now.Time()));
}

}  // namespace

TEST(UTCRFC3339TimeTest, ZeroTimeAndFarYearsRoundTrip) {
  UTCRFC3339Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.ToFormattedString(), "0001-01-01T00:00:00Z");
  auto parsed_zero = UTCRFC3339Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed_zero.ok());
  EXPECT_TRUE(parsed_zero->IsZero());
  EXPECT_FALSE(UTCRFC3339Time(std::chrono::system_clock::time_point{}).IsZero());  // the Unix epoch is a real time
  for (const char* text : {"0500-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-02-29T12:00:00Z"}) {
    auto t = UTCRFC3339Time::Parse(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(t->ToFormattedString(), text);
    EXPECT_FALSE(t->IsZero());
  }
  EXPECT_LT(*UTCRFC3339Time::Parse("0500-01-01T00:00:00Z"), *UTCRFC3339Time::Parse("2024-01-01T00:00:00Z"));
}
}  // namespace lumetra::util
