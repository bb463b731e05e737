#include "tessan-agent/conversion/conversion.h"

#include <ctime>

#include <gtest/gtest.h>

namespace lumetra::conversion {
namespace {

using Clock = std::chrono::system_clock;

logging::Entry EntryAt(Clock::time_point t) {
  logging::Entry e;
  e.time = t;
  e.level = logging::Level::Warn;
  e.message = "hello";
  return e;
}

TEST(LogEntryConversion, FieldsBecomeMetadataAndAnErrorKeepsThem) {
  logging::Entry e = EntryAt(Clock::now());
  e.data["path"] = "p";
  e.data["count"] = 3;
  ::LogEntry plain = ProtoFromLogEntry(e);
  EXPECT_EQ(plain.level(), "warning");
  EXPECT_EQ(plain.message(), "hello");
  ASSERT_TRUE(plain.has_metadata());
  EXPECT_EQ(plain.metadata().fields().at("path").string_value(), "p");
  EXPECT_EQ(plain.metadata().fields().at("count").number_value(), 3.0);

  // The logger writes an error field as its text; it travels with the rest.
  e.data["error"] = "open x: no such file or directory";
  ::LogEntry withError = ProtoFromLogEntry(e);
  ASSERT_TRUE(withError.has_metadata());
  EXPECT_EQ(withError.metadata().fields().at("error").string_value(), "open x: no such file or directory");
  EXPECT_EQ(withError.metadata().fields().at("path").string_value(), "p");

  // A text that is not UTF-8 leaves the metadata out, never the entry.
  e.data["bad"] = std::string("\xff\xfe", 2);
  ::LogEntry bad = ProtoFromLogEntry(e);
  EXPECT_FALSE(bad.has_metadata());
  EXPECT_EQ(bad.message(), "hello");
}

TEST(LogEntryConversion, LevelsRead) {
  struct Case {
    std::string text;
    logging::Level want;
  } cases[] = {{"WARN", logging::Level::Warn},   {"warn", logging::Level::Warn},   {"warning", logging::Level::Warn},
               {"verbose", logging::Level::Info}, {"", logging::Level::Info},       {"ERROR", logging::Level::Error},
               {"trace", logging::Level::Trace},  {"panic", logging::Level::Panic}, {"debug", logging::Level::Debug}};
  for (const auto& c : cases) {
    ::LogEntry msg;
    msg.set_level(c.text);
    logging::Entry target;
    EXPECT_EQ(LogEntryFromProto(msg, target).first, c.want) << c.text;
    EXPECT_EQ(target.level, c.want);
  }
}

TEST(LogEntryConversion, TargetFieldsWinAndBadTimestampsKeepTheTargetTime) {
  ::LogEntry msg;
  msg.set_message("m");
  msg.set_timestamp("yesterday");
  (*msg.mutable_metadata()->mutable_fields())["rpcID"].set_string_value("agent");
  (*msg.mutable_metadata()->mutable_fields())["n"].set_number_value(2);
  logging::Entry target;
  const auto own = Clock::time_point(std::chrono::seconds(1000));
  target.time = own;
  target.data["rpcID"] = "engine";
  auto [level, text] = LogEntryFromProto(msg, target);
  EXPECT_EQ(text, "m");
  EXPECT_EQ(target.time, own);
  EXPECT_EQ(target.data["rpcID"], "engine");
  EXPECT_EQ(target.data["n"], 2.0);
}

TEST(LogEntryConversion, TimestampsRoundTrip) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 12;
  tm.tm_hour = 15;
  tm.tm_min = 58;
  tm.tm_sec = 49;
  const auto whole = Clock::from_time_t(::timegm(&tm));
  const auto frac = whole + std::chrono::microseconds(123400);
  EXPECT_EQ(ProtoFromLogEntry(logging::Entry{whole, logging::Level::Info, "m", {}}).timestamp(),
            "2026-11-12T15:58:49Z");
  EXPECT_EQ(ProtoFromLogEntry(logging::Entry{frac, logging::Level::Info, "m", {}}).timestamp(),
            "2026-11-12T15:58:49.1234Z");
  Clock::time_point back;
  ASSERT_TRUE(ParseRFC3339("2026-11-12T16:58:49.1234+01:00", &back));
  EXPECT_EQ(back, frac);
  ASSERT_TRUE(ParseRFC3339("2026-11-12T15:58:49Z", &back));
  EXPECT_EQ(back, whole);
  for (const char* bad : {"", "2026-11-12", "2026-11-12T15:58:49", "2026-13-12T15:58:49Z", "2026-11-12T15:58:49.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad, &back)) << bad;
  }
}

}  // namespace
}  // namespace lumetra::conversion
