/*
 * Tests the path from a metric formula to a checked capture. Formulas are parsed on their own
 * first. Later tests build a configuration from the fixture catalog with NewSamplingConfig, give
 * it a schedule with ApplySchedule, and then exercise Validate, the JSON round trip and
 * ValidateSamples on the result. Small helpers turn a thrown common::Error into its message and
 * return an empty string on success, so an empty expectation means the input is accepted.
 */
#include "zindle-helper/data_processing/sampling_config.h"

#include <gtest/gtest.h>

#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/metrics_fixtures.h"
#include "zindle-helper/data_processing/test_support.h"

namespace zindle::data_processing {
namespace {

using testing::kCatalog;
using testing::SmallConfig;
using testing::TestResults;

// Only common::Error is caught, so another exception type escapes and fails the test instead of
// passing as a rejection. The message is copied because what() points into the exception object,
// which does not outlive the handler.
std::string formulaError(const std::string& f) {
  try {
    parseSamplingFormula(f);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

TEST(ParseSamplingFormula, AcceptsAndRejects) {
  const std::string generic = "metric formulas only support event names, numbers, parentheses and + - * /";
  // The number rows mark out the accepted literals. 1e400 is well formed but beyond the range of a
  // double, which ends near 1.8e308. 0x10 and 0o17 are refused, while 0x1p-2 (a hex float, 0.25),
  // 017 and 1_000.5e1 pass.
  struct Case {
    std::string formula, error;
  } cases[] = {
      {"a % b", "unsupported metric operator %"},
      {"a << 2", "unsupported metric operator <<"},
      {"a == b", "unsupported metric operator =="},
      {"!a", "unsupported unary operator !"},
      {"^a", "unsupported unary operator ^"},
      {"f(a)", generic},
      {"a.b", generic},
      {"a[1]", generic},
      {"*a", generic},
      {"1e400", "invalid numeric literal \"1e400\""},
      {"0x10", "invalid numeric literal \"0x10\""},
      {"0o17 + a", "invalid numeric literal \"0o17\""},
      // A long literal is quoted by its start and its length.
      {std::string(100000, '9') + " * a", "invalid numeric literal \"" + std::string(64, '9') + "\"... (100000 bytes)"},
      {"\"s\" + a", "only numeric literals are allowed in metric formulas"},
      {"2i * a", "only numeric literals are allowed in metric formulas"},
      {"-a + (b)", ""},
      {"a /* note */ + b // tail", ""},
      {"a + b\n", ""},
      {"a +\n b", ""},
      {"017 * 0x1p-2 * 1_000.5e1 * .5 * a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formulaError(c.formula), c.error) << c.formula;
  // The quoted length covers the whole token, 100000 digits plus the x, while the text is cut to
  // its first 64 bytes.
  EXPECT_EQ(formulaError(std::string(100000, '7') + "x"),
            "invalid metric formula: 1:1: invalid number " + std::string(64, '7') + "... (100001 bytes)");
  // Only the prefix is compared; rfind with position 0 can match nowhere but at the start. A line
  // break after a complete operand ends the formula, so "a\n+ b" fails here although "a +\n b" and
  // "a + b\n" are accepted above.
  for (const char* bad : {"a +", "(a", "a b", "a\n+ b", "", "a)", "1_", "a $ b", "func"})
    EXPECT_EQ(formulaError(bad).rfind("invalid metric formula: ", 0), 0u) << bad << " -> " << formulaError(bad);
}

TEST(ParseSamplingFormula, NamesOnceInByteOrder) {
  // Upper case sorts before lower case in byte order, so Zeta precedes a_b. Zeta and zeta stay
  // separate names, and a_b is listed once although it is used twice.
  auto f = parseSamplingFormula("2 * a_b + Zeta - a_b / (INST + zeta)");
  EXPECT_EQ(f.names, (std::vector<std::string>{"INST", "Zeta", "a_b", "zeta"}));
  EXPECT_EQ(parseSamplingFormula("2 * a_b").names, std::vector<std::string>{"a_b"});
}

// Period and core are fixed so that the requested groups alone decide the outcome.
std::string configError(const std::vector<std::string>& groups) {
  try {
    NewSamplingConfig(kCatalog, groups, 200000000, std::nullopt);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

TEST(NewSamplingConfig, SelectsEventsAndPrimary) {
  // One request string may hold several names: it is split at the comma, trimmed and lower-cased,
  // which gives the two groups checked next.
  auto c = NewSamplingConfig(kCatalog, {"General, l1d_miss"}, 200000000, 2u);
  EXPECT_EQ(c.Groups, (std::vector<std::string>{"general", "l1d_miss"}));
  ASSERT_EQ(c.Events.size(), 4u);
  EXPECT_EQ(c.Events[0].Name, "l1d_cache_refill");
  EXPECT_EQ(c.Events[0].Aliases, (std::vector<std::string>{"l1d_cache_refill", "r3"}));
  EXPECT_EQ(c.Events[2].Name, "inst_retired");
  EXPECT_EQ(c.Events[3].Name, "cycle");
  EXPECT_EQ(c.Events[3].Index, kCycleCounterIndex);
  EXPECT_EQ(c.PrimaryEvent, "cycle");
  // The cycle event is called "cycle" in the configuration but requested as cpu_cycles, so the
  // argument cannot be rebuilt from the Name fields alone.
  EXPECT_EQ(c.EventArgument(),
            "l1d_cache_refill:200000000,l1d_cache:200000000,inst_retired:200000000,cpu_cycles:200000000");
  ASSERT_EQ(c.Metrics.size(), 2u);
  EXPECT_EQ(c.Metrics[0].Name, "ipc");  // ascending names
  EXPECT_EQ(c.Core, 2u);
  EXPECT_EQ(c.ToJSON().dump().find("\"core\":2") != std::string::npos, true);
}

// With an empty request, groups that cannot be built are left out rather than reported, unlike the
// explicit requests in the Errors test. An unset core is omitted from the JSON, not written as
// null.
TEST(NewSamplingConfig, WithoutRequestKeepsGroupsThatBuild) {
  auto c = NewSamplingConfig(kCatalog, {}, 1000, std::nullopt);
  EXPECT_EQ(c.Groups, (std::vector<std::string>{"general", "branch"}));
  EXPECT_EQ(c.ToJSON().count("core"), 0u);
}

TEST(NewSamplingConfig, Errors) {
  EXPECT_EQ(configError({"ghost"}), "metric \"m\" referenced by a group is unavailable");
  EXPECT_EQ(configError({"bad"}),
            "metric \"broken\" has no CPU-specific formula, title or unit. Use a CPU with supported zindle telemetry");
  EXPECT_EQ(configError({"samplecount"}), "metrics have duplicate title \"Sample Count\"");
  EXPECT_EQ(configError({"wide"}), "metric \"wide\" references unsupported core event \"r10000\"");
  EXPECT_EQ(configError({"nothing"}), "metric group or metric \"nothing\" is unavailable on this CPU");
  // A string of blanks and commas yields no names and is an error, whereas an empty vector means
  // no request was made and selects groups by default.
  EXPECT_EQ(configError({" , "}), "select at least one CPU-supported metric group or metric");
  EXPECT_THROW(NewSamplingConfig(kCatalog, {"ipc"}, 0, std::nullopt), common::Error);
  EXPECT_THROW(NewSamplingConfig("{", {"ipc"}, 1, std::nullopt), common::Error);
}

// Selects six events, five for general counters plus the cycle counter. The results passed in must
// list a slot for each of them, or ApplySchedule throws.
SamplingConfig scheduled(const std::string& results = TestResults()) {
  auto c = NewSamplingConfig(kCatalog, {"general", "branch", "l1d_miss"}, 200000000, std::nullopt);
  c.ApplySchedule(results);
  return c;
}

TEST(ApplySchedule, NominalGroupsAndScales) {
  auto c = scheduled();
  EXPECT_EQ(c.CPU, "neoverse-x");
  EXPECT_EQ(c.GPCCounters, 2u);
  // Five events on two counters need three rounds, 5 / 2 rounded up. The general events therefore
  // carry scale 3, while the cycle event has its own fixed counter and keeps scale 1.
  EXPECT_EQ(c.NominalGroups, 3u);  // five general events on two counters
  for (const auto& e : c.Events) EXPECT_EQ(e.NominalScale, e.Index == kCycleCounterIndex ? 1u : 3u) << e.Name;
  EXPECT_NO_THROW(c.Validate());
  // The saved form reads back to an equally valid configuration.
  auto back = SamplingConfig::FromJSON(c.ToJSON().dump());
  EXPECT_NO_THROW(back.Validate());
  EXPECT_EQ(back.ToJSON(), c.ToJSON());
  // A slot of index 0 is passed over but still counts as a general slot.
  auto extra = NewSamplingConfig(kCatalog, {"general", "branch", "l1d_miss"}, 200000000, std::nullopt);
  // The extra slot makes six general slots, and 6 / 2 is still 3. Its period of 5 differs from the
  // requested one without causing an error.
  extra.ApplySchedule(TestResults("True", "0x11,0x8,0x22,0x21,0x3,0x4,0", "P,P,P,P,P,P,5"));
  EXPECT_EQ(extra.NominalGroups, 3u);
}

TEST(ApplySchedule, Errors) {
  auto err = [](const std::string& results) {
    try {
      scheduled(results);
    } catch (const common::Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The homogeneity check matches the exact text "False"; "false" and "no" both pass, as the next
  // two lines pin down.
  EXPECT_EQ(err(TestResults("False")), "sampled metrics currently require a homogeneous CPU model");
  EXPECT_EQ(err(TestResults("false")), "");
  EXPECT_EQ(err(TestResults("no")), "");
  // Two indices with one period: the lists must have equal length to form slots.
  EXPECT_EQ(err(TestResults("True", "0x11,0x8", "P")), "zindle did not report a complete sampling event schedule");
  EXPECT_EQ(err(TestResults("True", "0x11,0x8,0x22,0x21,0x3,0x4", "P,P,P,P,P,0")), "invalid scheduled period \"0\"");
  // The lists agree in length here, but index 0x4 is absent, so one requested event has no slot.
  EXPECT_EQ(err(TestResults("True", "0x11,0x8,0x22,0x21,0x3", "P,P,P,P,P")),
            "saved schedule has missing events or an incorrect nominal group count");
  EXPECT_EQ(err(TestResults("True", "0x11,0x8,0x22,0x21,0x3,0x4", "P,P,P,P,P,P", "orvanev9-a")),
            "zindle has no CPU-specific telemetry model for \"orvanev9-a\"");
}

std::string validateError(const SamplingConfig& c) {
  try {
    c.Validate();
  } catch (const common::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Validate, RejectsBrokenConfigurations) {
  // Each case starts again from a copy of this valid configuration, so the expected message can
  // only come from the change made just before it.
  auto base = scheduled();
  auto c = base;
  c.Events[0].Name = "L1d_cache_refill";
  EXPECT_EQ(validateError(c), "invalid saved event name or period for \"L1d_cache_refill\"");
  c = base;
  c.Events.back().Name = "cpu_cycles";
  c.Events.back().Aliases.clear();
  EXPECT_NE(validateError(c), "");
  c = base;
  c.Version = 2;
  EXPECT_EQ(validateError(c), "unsupported sampling configuration version or exposure method");
  c = base;
  c.Events[1].NominalScale = 1;
  EXPECT_EQ(validateError(c), "invalid nominal scale for event \"l1d_cache\"");
  c = base;
  c.PrimaryEvent = "other";
  EXPECT_EQ(validateError(c), "primary sampling event is not in the saved configuration");
  c = base;
  // Metrics are sorted by name, which is why index 0 is branch_mispred_ratio in the expected
  // message.
  c.Metrics[0].Formula = "nosuch / cycle";
  EXPECT_EQ(validateError(c), "metric \"branch_mispred_ratio\" references unknown event \"nosuch\"");
  c = base;
  c.Metrics[1].Title = c.Metrics[0].Title;
  EXPECT_EQ(validateError(c), "invalid or duplicated metric name, title or unit");
  c = base;
  c.Schedule[1].Period = 7;
  EXPECT_EQ(validateError(c), "saved schedule does not match the requested events");
}

TEST(ValidateSamples, MatchesCaptureEvents) {
  auto c = scheduled();
  auto data = testing::Capture(R"({"sampling": {"events": [
      {"type": "CPU_CYCLES", "interval": 0, "samples": [{"count": 1, "symbol": "f"}]},
      {"type": "Inst_Retired", "interval": 200000000},
      {"type": "other", "samples": []}]}})");
  // Matching ignores case and accepts aliases, so CPU_CYCLES becomes cycle, and the rename is made
  // in the capture itself. The cycle event may report interval 0. The unknown event "other" is
  // tolerated because it has no samples, and it keeps its name.
  c.ValidateSamples(&data);
  EXPECT_EQ(data.SamplingData.Events[0].Type, "cycle");
  EXPECT_EQ(data.SamplingData.Events[1].Type, "inst_retired");
  EXPECT_EQ(data.SamplingData.Events[2].Type, "other");

  auto err = [&](const std::string& text) {
    auto d = testing::Capture(text);
    try {
      c.ValidateSamples(&d);
    } catch (const common::Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Interval 0 is not excused for this event as it is for cycle; it must equal the requested
  // period.
  EXPECT_EQ(err(R"({"sampling": {"events": [{"type": "inst_retired", "interval": 0}]}})"),
            "event \"inst_retired\" period 0 does not match the saved requested period 200000000");
  // One sample is enough to turn an unknown event into an error.
  EXPECT_EQ(err(R"({"sampling": {"events": [{"type": "x", "samples": [{"count": 1}]}]}})"),
            "capture contains unexpected sampled event \"x\"");
  // Both names resolve to the cycle event, so the second one is the repeat and is quoted as the
  // capture spells it.
  EXPECT_EQ(err(R"({"sampling": {"events": [{"type": "cycle", "interval": 0}, {"type": "cpu_cycles", "interval": 0}]}})"),
            "capture repeats sampled event \"cpu_cycles\"");
  // The capture claims two printed samples but lists one, which counts as truncated.
  EXPECT_EQ(err(R"({"sampling": {"events": [{"type": "inst_retired", "interval": 200000000, "printed_sample_num": 2, "samples": [{"count": 1}]}]}})"),
            "event \"inst_retired\" has truncated or filtered samples. Metrics require a complete capture");
}

TEST(SamplingConfigJSON, RejectsWrongTypes) {
  EXPECT_THROW(SamplingConfig::FromJSON("{"), DecodeError);
  EXPECT_THROW(SamplingConfig::FromJSON(R"({"version": "1"})"), DecodeError);
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold; it must be rejected rather
  // than wrap to 0.
  EXPECT_THROW(SamplingConfig::FromJSON(R"({"gpc_counters": 4294967296})"), DecodeError);
  auto c = SmallConfig({{"m", "M", "a", "x"}});
  EXPECT_NO_THROW(c.Validate());
}

}  // namespace
}  // namespace zindle::data_processing
