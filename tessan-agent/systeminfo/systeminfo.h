#pragma once
// Information about the machine the agent runs on. LinuxSystemInfo reads the
// system through a file-system root given at construction ("/" on a live
// system), so that a directory tree can stand in for /proc in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "tessan-agent/systeminfo/orvanecpus/orvanecpus.h"

namespace lumetra::systeminfo {

struct ProcessInfo {
  int32_t Pid = 0;
  std::string User;  // empty when the owner's name cannot be resolved
  std::string Name;
  std::string CmdLine;

  bool operator==(const ProcessInfo&) const = default;
};

using OSType = std::string;    // "linux", "darwin", "android" or "windows"
using ArchType = std::string;  // "amd64" or "orvane64"

struct PlatformType {
  OSType OS;
  ArchType Arch;
  bool operator==(const PlatformType&) const = default;
};

// A CPU without a known cluster.
inline constexpr uint32_t kNoCluster = 0xFFFFFFFF;

struct CPUDescription {
  uint32_t CoreNumber = 0;
  uint32_t ClusterID = kNoCluster;
  std::string Midr;  // "0x" and eight hex digits, the raw text, or empty
  std::string Name;  // never empty
  bool operator==(const CPUDescription&) const = default;
};

struct ClusterDescription {
  uint32_t ClusterID = 0;
  std::string Name;  // "Cluster <position>"
  bool operator==(const ClusterDescription&) const = default;
};

struct CPUTopology {
  std::string PrimaryCPUName;
  std::vector<CPUDescription> CPUs;         // ascending core number
  std::vector<ClusterDescription> ClusterInfo;  // ascending cluster id
};

struct TargetInfo {
  PlatformType Platform;
  std::string OSDescription;
  std::string KernelVersion;
  bool IsRoot = false;
  CPUTopology Topology;
};

Result<OSType> ToOSType(const std::string& name);
Result<ArchType> ToArchType(const std::string& name);
// The operating system and architecture this program was built for.
Result<PlatformType> GetPlatformType();

class CPUTopologyProvider {
 public:
  virtual ~CPUTopologyProvider() = default;
  virtual Result<CPUTopology> GetCPUTopology() const = 0;
};

// Reads the topology from sysfs and /proc/cpuinfo under `root`.
class SysfsCPUTopologyProvider final : public CPUTopologyProvider {
 public:
  explicit SysfsCPUTopologyProvider(std::string root = "/",
                                    const orvanecpus::CPUNameTable& names = orvanecpus::Table())
      : root_(std::move(root)), names_(names) {}
  Result<CPUTopology> GetCPUTopology() const override;

 private:
  std::string root_;
  const orvanecpus::CPUNameTable& names_;
};

// Whether the agent runs with root rights.
class PrivilegeChecker {
 public:
  virtual ~PrivilegeChecker() = default;
  virtual Result<bool> IsPrivileged() const = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual Result<CPUTopology> GetCPUTopology() const = 0;
  virtual Result<std::string> GetKernelVersion() const = 0;
  virtual Result<std::string> GetOSDescription() const = 0;
  virtual Result<std::vector<ProcessInfo>> ListProcesses() const = 0;
};

// Turns a numeric user id, as text, into a user name; a failed lookup is an
// error.
using UserResolver = std::function<Result<std::string>(const std::string& uid)>;

// Looks the user id up in the system's user database.
Result<std::string> LookupUserName(const std::string& uid);

class LinuxSystemInfo final : public SystemInfo {
 public:
  // `topology` null: a SysfsCPUTopologyProvider over the same root.
  explicit LinuxSystemInfo(std::string root = "/", UserResolver ur = LookupUserName,
                           std::shared_ptr<const CPUTopologyProvider> topology = nullptr);

  Result<CPUTopology> GetCPUTopology() const override { return topology_->GetCPUTopology(); }
  // The output of "uname -r" without surrounding white space.
  Result<std::string> GetKernelVersion() const override;
  // The PRETTY_NAME of /etc/os-release.
  Result<std::string> GetOSDescription() const override;
  // The running and sleeping processes, sorted by pid. Only an unreadable
  // process directory fails the call. A command line is given only for a
  // process this agent may attach to, which the kernel answers by letting
  // it open the process's `environ` (the same ptrace check); every other
  // process is listed with its user and name alone, since another user's
  // command line may carry that user's secrets.
  Result<std::vector<ProcessInfo>> ListProcesses() const override;

 private:
  struct Status {
    std::string name, uid, state;
  };
  std::string ProcPath(const std::string& pid_dir, const char* file) const;
  Status ParseStatus(const std::string& pid_dir) const;
  std::string ParseComm(const std::string& pid_dir) const;
  std::string ParseCmdline(const std::string& pid_dir) const;
  bool MayAttach(const std::string& pid_dir) const;

  std::string root_;
  UserResolver ur_;
  std::shared_ptr<const CPUTopologyProvider> topology_;
};

// What GetTargetInfo reports; OS description and topology failures are only
// logged as warnings.
Result<TargetInfo> GetTargetInfo(const SystemInfo& si, const PrivilegeChecker& checker);

// The value of the first whole line PRETTY_NAME="<value>" (value not empty)
// of an os-release text.
Result<std::string> FindPrettyName(const std::string& text);

}  // namespace lumetra::systeminfo
