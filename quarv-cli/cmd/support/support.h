#pragma once
// `quvex support collect`: asks the daemon for a support package and reports
// where it was written and how large it is.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::supportcmd {

struct collectCLIParams {
  std::vector<std::string> runIDs;
  std::string OutputDir;
  uint32_t LogCount = 3;
};

// The data of the JSON output.
struct collectJSON {
  std::string PackagePath;
  uint64_t PackageSizeBytes = 0;
  std::string PackageSizeDisplay;
  util::OrderedJSON ToJSON() const;
};

// The `support` group with its `collect` command.
std::unique_ptr<cli::Command> NewSupportCommand(std::shared_ptr<client::ClientConnector> connector);

}  // namespace lumetra::supportcmd
