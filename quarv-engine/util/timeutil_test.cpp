#include "quarv-engine/util/timeutil.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"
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

namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old value back after it, and has the C
// library read it each time.
class ZoneSetting {
 public:
  explicit ZoneSetting(const char* zone) : env_("TZ", zone) { ::tzset(); }

 private:
  // Declared first, so destroyed last: after env_ has put TZ back.
  struct Reload {
    ~Reload() { ::tzset(); }
  } reload_;
  testsupport::ScopedEnv env_;
};

TEST(LocalRFC3339Test, WritesTheZonesOffset) {
  // 1970-01-02T01:01:01Z; the zones are POSIX rules, so no zone database is needed.
  const auto t = system_clock::from_time_t(86400 + 3600 + 61);
  struct Case {
    const char* zone;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "1970-01-02T01:01:01Z"},
      {"CET-1", "1970-01-02T02:01:01+01:00"},
      {"XST+5:30", "1970-01-01T19:31:01-05:30"},
      {"NPT-5:45", "1970-01-02T06:46:01+05:45"},
      {"NST3:30", "1970-01-01T21:31:01-03:30"},
      {"LINT-14", "1970-01-02T15:01:01+14:00"},
      {"BIT12", "1970-01-01T13:01:01-12:00"},
      // The largest offsets the C library keeps: hours still two digits.
      {"MAX-24:59:59", "1970-01-03T02:01:00+24:59"},
      {"MIN+24:59:59", "1970-01-01T00:01:02-24:59"},
      // Seconds past the minute are dropped from the offset, and an offset
      // under a minute is still no UTC.
      {"LMT-0:0:30", "1970-01-02T01:01:31+00:00"},
      {"LMT+0:1:15", "1970-01-02T00:59:46-00:01"},
  };
  for (const auto& c : cases) {
    ZoneSetting zone(c.zone);
    EXPECT_EQ(LocalRFC3339(t), c.want) << c.zone;
  }
}

TEST(LocalRFC3339Test, FollowsDaylightSavingTime) {
  ZoneSetting zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(LocalRFC3339(sys_days{year{2025} / January / 15} + hours{12}), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(LocalRFC3339(sys_days{year{2025} / July / 15} + hours{12}), "2025-07-15T14:00:00+02:00");
}

TEST(RFC3339Test, WritesTheFractionAskedFor) {
  ZoneSetting zone("XST+5:30");
  struct Case {
    system_clock::time_point t;
    SecondFraction fraction;
    const char* local;
    const char* utc;
  };
  const auto whole = sys_days{year{2026} / November / 12} + hours{15} + minutes{58} + seconds{49};
  const Case cases[] = {
      {whole, SecondFraction::kNone, "2026-11-12T10:28:49-05:30", "2026-11-12T15:58:49Z"},
      {whole, SecondFraction::kMillis, "2026-11-12T10:28:49.000-05:30", "2026-11-12T15:58:49.000Z"},
      {whole, SecondFraction::kNanos, "2026-11-12T10:28:49-05:30", "2026-11-12T15:58:49Z"},
      {whole + microseconds(123400), SecondFraction::kNone, "2026-11-12T10:28:49-05:30", "2026-11-12T15:58:49Z"},
      {whole + microseconds(123400), SecondFraction::kMillis, "2026-11-12T10:28:49.123-05:30",
       "2026-11-12T15:58:49.123Z"},
      {whole + microseconds(123400), SecondFraction::kNanos, "2026-11-12T10:28:49.1234-05:30",
       "2026-11-12T15:58:49.1234Z"},
      // Cut, not rounded: never the next second.
      {whole + nanoseconds(999999999), SecondFraction::kMillis, "2026-11-12T10:28:49.999-05:30",
       "2026-11-12T15:58:49.999Z"},
      {whole + nanoseconds(1), SecondFraction::kNanos, "2026-11-12T10:28:49.000000001-05:30",
       "2026-11-12T15:58:49.000000001Z"},
      // Before 1970 the fraction still counts up from the earlier second.
      {system_clock::from_time_t(0) - milliseconds(250), SecondFraction::kMillis,
       "1969-12-31T18:29:59.750-05:30", "1969-12-31T23:59:59.750Z"},
      {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       SecondFraction::kNone, "1969-12-31T18:29:59-05:30", "1969-12-31T23:59:59Z"},
      {sys_days{year{2024} / December / 31} + hours{23} + minutes{59} + seconds{59}, SecondFraction::kNone,
       "2024-12-31T18:29:59-05:30", "2024-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalRFC3339(c.t, c.fraction), c.local) << c.utc;
    EXPECT_EQ(UTCRFC3339(c.t, c.fraction), c.utc);
  }
}

TEST(RFC3339Test, UTCTextReadsBackAsTheSameInstant) {
  const auto t = sys_days{year{2025} / March / 7} + hours{13} + minutes{5} + seconds{9} + nanoseconds{812000001};
  auto back = UTCRFC3339Time::Parse(UTCRFC3339(t, SecondFraction::kNanos));
  ASSERT_TRUE(back.ok()) << errors::TextOf(back.error());
  EXPECT_EQ(back->Time(), t);
  EXPECT_EQ(UTCRFC3339Time(t).ToFormattedString(), UTCRFC3339(t));
}

}  // namespace
}  // namespace lumetra::util
