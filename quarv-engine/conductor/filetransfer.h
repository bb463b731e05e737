#pragma once
// One file (or wildcard set of files) to bring from a side to the host.

#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"

namespace lumetra::conductor {

struct FileTransfer {
  // The path on the side; may hold "*" wildcards.
  std::string RemotePath;
  // The absolute destination on the host; may hold "*" where RemotePath does.
  std::string LocalPath;
  // Glob patterns matched against each listed remote file.
  std::vector<std::string> Exclude;
  cdf::ComponentType ComponentType;
};

}  // namespace lumetra::conductor
