/*
 * Checks the JSON form of Metadata through the util encode, decode and file functions. Two golden
 * texts, one with every key set and one from a default value, pin key order, escaping and which
 * keys are left out. The remaining tests decode small objects holding just the keys of interest,
 * which works because missing keys are no error. They cover time handling, the marker for
 * unreadable times and values that must be refused.
 */
#include "quarv-engine/cdf/metadata.h"

#include <gtest/gtest.h>

#include "quarv-engine/cdf/test_tempdir.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::cdf {
namespace {

const char kFullGolden[] =
    R"({"engine.version":"0.57.1","run.name":"nightly \u003cmain\u003e \u0026 co","run.start_time":"2025-03-01T12:00:05Z",)"
    R"("run.end_time":"2025-03-01T12:10:00Z","run.recipe_name":"code_hotspots",)"
    R"("run.parameters":{"a":[1,2],"b":{"x":true,"y":null},"duration":10},"run.workload.type":"Launch",)"
    R"("run.workload.cmdline":"./app --fast","run.workload.working_dir":"/home/u","run.workload.env":{"A":"1","B":"2"},)"
    R"("run.workload.use_shell":true,"run.workload.android.package_name":"com.example",)"
    R"("run.workload.android.activity_name":".Main","run.workload.android.activity_arguments":"-e k v",)"
    R"("run.workload.pid":-2,"run.timeout":600,"run.result":"success","run.error":"",)"
    R"("run.size_bytes":123456,"target.name":"box",)"
    R"("target.config":{"type":"ssh","value":{"name":"box","hops":[{"host":"h","port":22}]}},)"
    R"("run.supports_stop":false})";

// Shows the three ways an unset field appears: empty text, 0 or false for plain fields, null for
// env, parameters and target config, and no key at all for the Android names, size and stop
// support.
const char kMinimalGolden[] =
    R"({"engine.version":"","run.name":"","run.start_time":"0001-01-01T00:00:00Z",)"
    R"("run.end_time":"0001-01-01T00:00:00Z","run.recipe_name":"","run.parameters":null,)"
    R"("run.workload.type":"","run.workload.cmdline":"","run.workload.working_dir":"","run.workload.env":null,)"
    R"("run.workload.use_shell":false,"run.workload.pid":0,"run.timeout":0,"run.result":"","run.error":"",)"
    R"("target.name":"","target.config":null})";

TEST(MetadataTest, ZeroValueOmitsOptionalKeysAndWritesZeroTimes) {
  auto got = util::EncodeJSON(Metadata{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kMinimalGolden);
}

// Compares file bytes rather than parsed values, so a change in key order, spacing or escaping
// fails here even when the data is equal.
TEST(MetadataTest, GoldenFilesRoundTripByteForByte) {
  testing::TempDir dir;
  for (const char* golden : {kFullGolden, kMinimalGolden}) {
    std::string path = dir.Write("metadata.json", golden);
    auto read = util::ReadJSONFile<Metadata>(path);
    ASSERT_TRUE(read.ok()) << read.error()->Text();
    ASSERT_EQ(util::WriteJSONFileAtomic(dir.Join("again.json"), *read, 0644), nullptr);
    EXPECT_EQ(*util::ReadFileBytes(dir.Join("again.json")), golden);
  }
}

TEST(MetadataTest, FieldsReadFromGolden) {
  auto m = util::DecodeJSON<Metadata>(kFullGolden);
  ASSERT_TRUE(m.ok()) << m.error()->Text();
  EXPECT_EQ(m->EngineVersion, "0.57.1");
  EXPECT_EQ(m->Name, "nightly <main> & co");
  EXPECT_EQ(m->StartTime.ToFormattedString(), "2025-03-01T12:00:05Z");
  EXPECT_EQ(m->Parameters["duration"], 10);
  ASSERT_TRUE(m->Env.has_value());
  EXPECT_EQ(m->Env->at("B"), "2");
  EXPECT_TRUE(m->UseShell);
  EXPECT_EQ(m->Pid, -2);
  EXPECT_EQ(m->Timeout, 600u);
  EXPECT_EQ(m->SizeBytes, std::optional<uint64_t>(123456));
  // A stored false must come back as a set optional, distinct from a missing key.
  EXPECT_EQ(m->SupportsStop, std::optional<bool>(false));
  EXPECT_EQ(m->TargetConfig["value"]["hops"][0]["host"], "h");
}

// The zero-time text must not come back as a real instant, and null or missing members must leave
// their fields unset.
TEST(MetadataTest, ZeroTimeTextReadsAsUnset) {
  auto m = util::DecodeJSON<Metadata>(kMinimalGolden);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->StartTime.IsZero());
  EXPECT_TRUE(m->EndTime.IsZero());
  EXPECT_FALSE(m->SizeBytes.has_value());
  EXPECT_FALSE(m->SupportsStop.has_value());
  EXPECT_TRUE(m->TargetConfig.is_null());
  EXPECT_FALSE(m->Env.has_value());
}

// 14:00:05.75 at +02:00 is 12:00:05.75 in UTC; the fraction is cut, not rounded up to 06.
TEST(MetadataTest, AnyOffsetIsReadAndWrittenBackInUTCWholeSeconds) {
  auto m = util::DecodeJSON<Metadata>(R"({"run.start_time":"2025-03-01T14:00:05.75+02:00"})");
  ASSERT_TRUE(m.ok()) << m.error()->Text();
  auto j = m->ToJSON();
  EXPECT_EQ(j["run.start_time"], "2025-03-01T12:00:05Z");
}

// Times written by other tools may lie far outside the span a 64-bit
// nanosecond count covers; they are read and written back unchanged.
TEST(MetadataTest, EveryRFC3339YearRoundTrips) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first input differs from the zero-time text by its fraction, so it passes through the
  // general reader and is still written in the short form. The 1677 and 2262 entries lie less than
  // a second outside what signed 64-bit nanoseconds from 1970 can hold. In the last, taking two
  // hours from 01:00 crosses back into year 0000.
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0500-01-01T00:00:00Z", "0500-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:43Z"},
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T01:00:00+02:00", "0000-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = util::DecodeJSON<Metadata>(R"({"run.start_time":")" + c.in + R"(","run.end_time":")" + c.in + R"("})");
    ASSERT_TRUE(m.ok()) << m.error()->Text();
    auto j = m->ToJSON();
    EXPECT_EQ(j["run.start_time"], c.out);
    EXPECT_EQ(j["run.end_time"], c.out);
    // Decoding the written text again compares the time values themselves, not just their
    // formatting.
    auto again = util::DecodeJSON<Metadata>(j.dump());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->StartTime, m->StartTime);
  }
}

TEST(MetadataTest, UnreadableTimesAreMarked) {
  // One text is a string that is no time, the other a number; both kinds of failure must carry the
  // marker.
  for (const char* text : {R"({"run.start_time":"yesterday"})", R"({"run.end_time":12})"}) {
    auto m = util::DecodeJSON<Metadata>(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_TRUE(errors::Is(m.error(), ErrUnreadableTime())) << m.error()->Text();
  }
  // A failure in another field must not carry the time marker, or callers could not tell the two
  // apart.
  auto other = util::DecodeJSON<Metadata>(R"({"run.timeout":-1})");
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(errors::Is(other.error(), ErrUnreadableTime()));
}

TEST(MetadataTest, OptionalKeysAppearOnlyWhenSet) {
  Metadata m;
  m.AndroidActivityName = "act";
  m.SizeBytes = 0;
  m.SupportsStop = true;
  auto j = m.ToJSON();
  EXPECT_FALSE(j.contains("run.workload.android.package_name"));
  EXPECT_EQ(j["run.workload.android.activity_name"], "act");
  EXPECT_EQ(j["run.size_bytes"], 0) << "a measured size of zero is still written";
  EXPECT_EQ(j["run.supports_stop"], true);
}

TEST(MetadataTest, BadValuesAreErrors) {
  // 4294967296 is 2^32, one more than the uint32_t timeout can hold. Arrays and strings are
  // refused where an object is required, and the last text is JSON cut off after a key.
  const char* bad[] = {
      R"({"run.parameters":"x"})",
      R"({"run.parameters":[1]})",
      R"({"target.config":[1]})",
      R"({"target.config":"ssh"})",
      R"({"run.timeout":-1})",
      R"({"run.timeout":4294967296})",
      R"({"run.size_bytes":-5})",
      R"({"run.start_time":"yesterday"})",
      R"({"run.end_time":12})",
      R"({"run.workload.env":{"A":1}})",
      R"({"run.workload.use_shell":"true"})",
      R"({"engine.version":)",
  };
  for (const char* text : bad) EXPECT_FALSE(util::DecodeJSON<Metadata>(text).ok()) << text;
}

}  // namespace
}  // namespace lumetra::cdf
