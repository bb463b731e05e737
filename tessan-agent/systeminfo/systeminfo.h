#pragma once
// Information about the machine the agent runs on. LinuxSystemInfo reads the
// system through a file-system root given at construction ("/" on a live
// system), so that a directory tree can stand in for /proc in tests.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::systeminfo {

struct ProcessInfo {
  int32_t Pid = 0;
  std::string User;  // empty when the owner's name cannot be resolved
  std::string Name;
  std::string CmdLine;

  bool operator==(const ProcessInfo&) const = default;
};

// Turns a numeric user id, as text, into a user name; a failed lookup is an
// error.
using UserResolver = std::function<Result<std::string>(const std::string& uid)>;

// Looks the user id up in the system's user database.
Result<std::string> LookupUserName(const std::string& uid);

class LinuxSystemInfo {
 public:
  explicit LinuxSystemInfo(std::string root = "/", UserResolver ur = LookupUserName);

  // The running and sleeping processes, sorted by pid. Only an unreadable
  // process directory fails the call.
  Result<std::vector<ProcessInfo>> ListProcesses() const;

 private:
  struct Status {
    std::string name, uid, state;
  };
  std::string ProcPath(const std::string& pid_dir, const char* file) const;
  Status ParseStatus(const std::string& pid_dir) const;
  std::string ParseComm(const std::string& pid_dir) const;
  std::string ParseCmdline(const std::string& pid_dir) const;

  std::string root_;
  UserResolver ur_;
};

}  // namespace lumetra::systeminfo
