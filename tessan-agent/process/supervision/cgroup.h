#pragma once
// One cgroup v2 of a group controller: the whole tree of processes it
// supervises can be killed in one step, and the controller can tell when the
// tree is empty.

#include <sys/types.h>

#include <memory>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::process {

// Where the cgroup v2 file system is expected.
inline constexpr const char* kDefaultCgroupRoot = "/sys/fs/cgroup";

class cgroupManager {
 public:
  virtual ~cgroupManager() = default;
  // Makes <root>/<name> with its missing parents (mode 0755; an existing
  // directory is reused): "mkdir <dir>: <cause>".
  virtual Error Create(const std::string& name) = 0;
  // Kills what is left, waits up to 5 s for the cgroup to empty, removes the
  // directory: "destroy cgroup: <cause>".
  virtual Error Destroy() = 0;
  // Writes "1" to cgroup.kill: "cgroup.kill: <cause>".
  virtual Error Kill() = 0;
  // Moves `pid` into the cgroup: "write cgroup.procs: <cause>".
  virtual Error Migrate(pid_t pid) = 0;
  // Whether the root is a cgroup v2 file system; false when it cannot be read.
  virtual bool Mounted() = 0;
  // The cgroup directory; empty until Create succeeded.
  virtual std::string Path() = 0;
};

class cgroupManagerImpl final : public cgroupManager {
 public:
  explicit cgroupManagerImpl(std::string root = kDefaultCgroupRoot) : root_(std::move(root)) {}
  Error Create(const std::string& name) override;
  Error Destroy() override;
  Error Kill() override;
  Error Migrate(pid_t pid) override;
  bool Mounted() override;
  std::string Path() override { return path; }

  std::string path;

 private:
  std::string root_;
};

class cgroupManagerFactory {
 public:
  virtual ~cgroupManagerFactory() = default;
  virtual std::unique_ptr<cgroupManager> newCgroupManager() = 0;
};

// Managers of cgroups directly below `root`.
class defaultCgroupManagerFactory final : public cgroupManagerFactory {
 public:
  explicit defaultCgroupManagerFactory(std::string root = kDefaultCgroupRoot) : root_(std::move(root)) {}
  std::unique_ptr<cgroupManager> newCgroupManager() override { return std::make_unique<cgroupManagerImpl>(root_); }

 private:
  std::string root_;
};

}  // namespace lumetra::process
