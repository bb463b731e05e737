/*
 * Supplies shared inputs for metric tests: a JSON event and metric catalogue, a JSON text of
 * device test results, and a ready-made SamplingConfig. The two texts have the shapes that
 * NewSamplingConfig and ApplySchedule decode, and their default values agree with each other.
 * SmallConfig bypasses both and fills the fields directly, so its numbers must satisfy
 * SamplingConfig::Validate by themselves.
 */
#pragma once

#include <string>

#include "zindle-helper/data_processing/sampling_config.h"

namespace zindle::data_processing::testing {

// Several entries exist to hit one rule each. The padded, upper-case INST_RETIRED needs trimming
// and lower-casing, and "3" is a decimal index. The uncore index 0x99999 exceeds the 0xFFFF limit,
// so it passes only because its type is filtered out first. "samplecount" collides with the
// reserved title "Sample Count", "wide" refers to a code above 0xFFFF, and group "Ghost" lists a
// metric "m" that is not defined.
inline const char* kCatalog = R"({
 "Predefined_Events": [
  {"Alias_Name": "cpu_cycles", "Raw_Index": "0x11", "Event_Type": "[core PMU event]"},
  {"Alias_Name": " INST_RETIRED ", "Raw_Index": "0x8", "Event_Type": "[core PMU event]"},
  {"Alias_Name": "br_mis_pred_retired", "Raw_Index": "0x22", "Event_Type": "[core PMU event]"},
  {"Alias_Name": "br_retired", "Raw_Index": "0x21", "Event_Type": "[Core PMU Event]"},
  {"Alias_Name": "l1d_cache_refill", "Raw_Index": "3", "Event_Type": "[core PMU event]"},
  {"Alias_Name": "l1d_cache", "Raw_Index": "4", "Event_Type": "[core PMU event]"},
  {"Alias_Name": "uncore_thing", "Raw_Index": "0x99999", "Event_Type": "[uncore event]"}],
 "Predefined_Metrics": [
  {"Metric": "ipc", "Events": "{cpu_cycles,inst_retired}", "Formula": "inst_retired / cpu_cycles", "Unit": "per cycle", "Description": "Instructions Per Cycle"},
  {"Metric": "branch_mispred_ratio", "Events": "br_mis_pred_retired, br_retired", "Formula": "br_mis_pred_retired / br_retired", "Unit": "ratio", "Description": "Branch Mispredict Ratio"},
  {"Metric": "l1d_miss", "Events": "", "Formula": "R3 / r4", "Unit": "PERCENTAGE", "Description": "L1D Miss"},
  {"Metric": "broken", "Events": "", "Formula": "---", "Unit": "x", "Description": "Broken"},
  {"Metric": "samplecount", "Events": "", "Formula": "inst_retired", "Unit": "x", "Description": "Sample Count"},
  {"Metric": "wide", "Events": "", "Formula": "r10000", "Unit": "x", "Description": "Wide"}],
 "Predefined_Groups_of_Metrics": [
  {"Group": "General", "Metrics": "ipc"},
  {"Group": "Branch", "Metrics": "branch_mispred_ratio"},
  {"Group": "Bad", "Metrics": "broken"},
  {"Group": "Ghost", "Metrics": "ipc m"}]
})";

// With the defaults there are six slots, one of them the cycle event 0x11. Five general slots on
// 0x2 counters give three nominal groups. The spaces around the CPU name exercise trimming.
inline std::string TestResults(const std::string& homogeneous = "True",
                               const std::string& indexes = "0x11,0x8,0x22,0x21,0x3,0x4",
                               const std::string& intervals = "P,P,P,P,P,P", const std::string& cpu = " neoverse-x ") {
  std::string iv = intervals;
  // Each P is shorthand for the period 200000000. The replacement text contains no P, so the loop
  // ends.
  for (std::size_t p; (p = iv.find('P')) != std::string::npos;) iv.replace(p, 1, "200000000");
  return R"({"Test_Results": [
   {"Test_Name": "pmu_device.product_name", "Result": ")" + cpu + R"("},
   {"Test_Name": "pmu_device.is_homogeneous", "Result": ")" + homogeneous + R"("},
   {"Test_Name": "PMU_CTL_QUERY_HW_CFG [gpc_num]", "Result": "0x2"},
   {"Test_Name": "ioctl_events_sample.index", "Result": ")" + indexes + R"("},
   {"Test_Name": "ioctl_events_sample.interval", "Result": ")" + iv + R"("}]})";
}

// A complete configuration over the general events a, b and c (one counter,
// so three nominal groups) with the given metrics.
inline SamplingConfig SmallConfig(const std::vector<SamplingMetric>& metrics) {
  SamplingConfig c;
  c.Version = 1;
  c.CPU = "test-cpu";
  c.Exposure = "nominal";
  c.GPCCounters = 1;
  c.NominalGroups = 3;
  c.PrimaryEvent = "a";
  std::uint32_t index = 1;
  // Indexes run 1, 2, 3 and the scale 3 must equal NominalGroups. Each event also needs a slot
  // with the same period, or Validate throws.
  for (const char* name : {"a", "b", "c"}) {
    c.Events.push_back(SamplingEvent{name, index, 200000000, {name}, 3});
    c.Schedule.push_back(SamplingSlot{index, 200000000});
    ++index;
  }
  c.Metrics = metrics;
  return c;
}

}  // namespace zindle::data_processing::testing
