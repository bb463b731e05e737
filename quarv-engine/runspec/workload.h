#pragma once
// The kinds of workload a run measures: a program launched for the run, a
// process attached to, the whole system, or an Android activity launched on
// the device. Recipes request one, tool integrations are given the resolved
// one.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumetra::runspec {

using WorkloadType = int32_t;
inline constexpr WorkloadType kWorkloadLaunch = 0;
inline constexpr WorkloadType kWorkloadAttach = 1;
inline constexpr WorkloadType kWorkloadSystemWide = 2;
inline constexpr WorkloadType kWorkloadAndroidLaunch = 3;

class Workload {
 public:
  virtual ~Workload() = default;
  virtual WorkloadType Type() const = 0;
};

struct WorkloadLaunch final : Workload {
  std::string RawCommand;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::string WorkingDir;
  bool UseShell = false;
  WorkloadType Type() const override { return kWorkloadLaunch; }
};

struct WorkloadAttach final : Workload {
  int32_t PID = 0;
  WorkloadType Type() const override { return kWorkloadAttach; }
};

struct WorkloadSystemWide final : Workload {
  WorkloadType Type() const override { return kWorkloadSystemWide; }
};

struct WorkloadAndroidLaunch final : Workload {
  std::string PackageName;
  std::string ActivityName;
  std::string ActivityArguments;
  WorkloadType Type() const override { return kWorkloadAndroidLaunch; }
};

}  // namespace lumetra::runspec
