#pragma once
// The description of a macOS host: kernel version and system name with its
// version, read from "uname -r" and "sw_vers".

#include <map>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::systeminfo {

class DarwinSystemInfo {
 public:
  // `environment` is merged into the commands' environment (a PATH there
  // decides where the commands are looked up).
  explicit DarwinSystemInfo(std::map<std::string, std::string> environment = {})
      : environment_(std::move(environment)) {}

  // The combined output of "uname -r" without surrounding white space.
  Result<std::string> GetKernelVersion() const;
  // "<product name> <product version>" from "sw_vers -productName" and
  // "sw_vers -productVersion", each trimmed.
  Result<std::string> GetOSDescription() const;

 private:
  Result<std::string> combinedOutput(const std::string& name, const std::string& arg) const;
  std::map<std::string, std::string> environment_;
};

}  // namespace lumetra::systeminfo
