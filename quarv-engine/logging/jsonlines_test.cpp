/*
 * Compares the formatter's output byte for byte with expected lines, covering level names,
 * escaping, member order and timestamps. A last test feeds it numbers JSON has no form for and
 * checks both the error and the untouched buffer.
 */
#include "quarv-engine/logging/jsonlines.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quarv-engine/logging/test_support.h"

namespace lumetra::logging {
namespace {

using namespace lumetra::logging::testing;

// One table row; want leaves out the trailing newline, which the loop adds.
struct Golden {
  std::string name;
  Level level;
  std::string message;
  Fields data;
  std::string want;
};

TEST(JSONLinesFormatterTest, Golden) {
  // Here zeta goes in before alpha and must come out first, while the entry's own fields are
  // sorted by bytes, so "B" (0x42) precedes "a" (0x61).
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["zeta"] = 1;  // a record keeps its member order
  record["alpha"] = "x";
  const std::vector<Golden> cases = {
      {"no fields", Level::Info, "hello", {},
       R"({"message":"hello","severity":"info","timestamp":"2025-03-07T13:05:09Z"})"},
      {"run id", Level::Info, "started", {{"runID", "r-1"}},
       R"({"context":{"runID":"r-1"},"message":"started","severity":"info","timestamp":"2025-03-07T13:05:09Z"})"},
      {"warning", Level::Warn, "w", {},
       R"({"message":"w","severity":"warning","timestamp":"2025-03-07T13:05:09Z"})"},
      {"panic", Level::Panic, "p", {}, R"({"message":"p","severity":"panic","timestamp":"2025-03-07T13:05:09Z"})"},
      {"fatal", Level::Fatal, "f", {}, R"({"message":"f","severity":"fatal","timestamp":"2025-03-07T13:05:09Z"})"},
      {"error", Level::Error, "e", {}, R"({"message":"e","severity":"error","timestamp":"2025-03-07T13:05:09Z"})"},
      {"debug", Level::Debug, "d", {}, R"({"message":"d","severity":"debug","timestamp":"2025-03-07T13:05:09Z"})"},
      {"trace", Level::Trace, "t", {}, R"({"message":"t","severity":"trace","timestamp":"2025-03-07T13:05:09Z"})"},
      {"unknown level", static_cast<Level>(9), "u", {},
       R"({"message":"u","severity":"unknown","timestamp":"2025-03-07T13:05:09Z"})"},
      {"escaping", Level::Info, "<a> & \"b\"\n\u2028", {},
       R"({"message":"\u003ca\u003e \u0026 \"b\"\n\u2028","severity":"info","timestamp":"2025-03-07T13:05:09Z"})"},
      {"field kinds and order", Level::Info, "m",
       {{"b", 1.5}, {"a", record}, {"c", nullptr}, {"B", true}, {"n", -3}, {"list", {1, "two"}}},
       R"({"context":{"B":true,"a":{"zeta":1,"alpha":"x"},"b":1.5,"c":null,"list":[1,"two"],"n":-3},)"
       R"("message":"m","severity":"info","timestamp":"2025-03-07T13:05:09Z"})"},
  };
  // The trace prints the row's name when a check fails, since all rows share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e{March7(), c.level, c.message, c.data};
    std::string out;
    ASSERT_EQ(JSONLinesFormatter().Format(e, out), nullptr);
    EXPECT_EQ(out, c.want + "\n");
  }
}

TEST(JSONLinesFormatterTest, TimeIsUTCWithWholeSeconds) {
  using namespace std::chrono;
  // Fractions round down, not to the nearest second or toward zero: 9.999 s stays 09, and half a
  // second before the epoch stays 23:59:59 in 1969 rather than becoming 1970-01-01T00:00:00Z.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {sys_days{year{2025} / March / 7} + hours{13} + minutes{5} + seconds{9} + milliseconds{999},
       "2025-03-07T13:05:09Z"},
      {sys_days{year{2024} / December / 31} + hours{23} + minutes{59} + seconds{59}, "2024-12-31T23:59:59Z"},
      {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       "1969-12-31T23:59:59Z"},
  };
  // A POSIX offset of +5:30 lies west of UTC, so local time leaking in would turn 13:05:09 into
  // 07:35:09.
  for (const auto& [t, want] : cases) {
    // Whatever the local zone is.
    ScopedEnv tz("TZ", "XST+5:30");
    std::string out;
    ASSERT_EQ(JSONLinesFormatter().Format(Entry{t, Level::Info, "m", {}}, out), nullptr);
    EXPECT_EQ(out, R"({"message":"m","severity":"info","timestamp":")" + want + "\"}\n");
  }
}

TEST(JSONLinesFormatterTest, UnrepresentableFieldFailsAndProducesNothing) {
  // nlohmann's own dump writes null for these values, so the error has to be raised explicitly.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Entry e{March7(), Level::Info, "m", {{"ratio", bad}}};
    // Starting with text in the buffer shows that failure neither clears it nor adds to it.
    std::string out = "before";
    Error err = JSONLinesFormatter().Format(e, out);
    // Must be an ASSERT, because the next line dereferences err.
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find("unsupported value"), std::string::npos) << err->Text();
    EXPECT_EQ(out, "before");
  }
}

}  // namespace
}  // namespace lumetra::logging
