/*
 * Derives run metadata purely from an index, so the same index gives the same run on each call,
 * and supplies the clock and median helpers used to time work on such runs. Nothing here keeps
 * state between calls.
 */
#pragma once
// Shared by the run-store benchmarks: the metadata of a finished launch run,
// varied per run, and the small timing helpers.

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarv-engine/cdf/metadata.h"

namespace lumetra::benchfixture {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Takes a copy, so the caller's order is kept. The vector must not be empty. An even count gives
// the upper middle value: 1, 2, 3, 4 yields 3.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The metadata of a finished launch run, varied per run.
inline cdf::Metadata FixtureMetadata(int i) {
  using namespace std::chrono;
  // Starts lie 97 seconds apart: run 1000 begins 97,000 s in, on 2 March at 02:56:40.
  const sys_seconds start = sys_days{year{2026} / 3 / 1} + seconds{i * 97};
  cdf::Metadata md;
  md.EngineVersion = "0.35.0";
  md.Name = "nightly-" + std::to_string(i);
  md.StartTime = start;
  md.EndTime = start + seconds{30 + i % 60};
  md.RecipeName = i % 3 == 0 ? "cpu-hotspots" : "memory-usage";
  md.Parameters = {{"duration", std::to_string(10 + i % 20)},
                   {"events", nlohmann::json::array({"cycles", "instructions", "cache-misses"})},
                   {"call_graph", i % 2 == 0}};
  md.WorkloadType = "Launch";
  md.Cmdline = "/opt/app/bin/server --iterations " + std::to_string(i) + " --threads 8";
  md.WorkingDir = "/opt/app";
  md.Env = std::map<std::string, std::string>{{"APP_MODE", "bench"}, {"LANG", "C.UTF-8"}};
  md.Timeout = 600;
  // Index 0 is a failure too.
  md.RunResult = i % 17 == 0 ? "failure" : "success";
  if (md.RunResult == "failure") md.RunError = "the workload exited with status 1";
  md.TargetName = "here";
  md.TargetConfig = util::OrderedJSON::parse(R"({"type":"local","value":{}})");
  md.SupportsStop = true;
  return md;
}

}  // namespace lumetra::benchfixture
