// `run render`, `run invoke-render` and `run prepare-render`.

#include "quarv-cli/cmd/run/internal.h"

namespace lumetra::runcmd {

std::vector<std::unique_ptr<cli::Command>> NewRenderCommands(std::shared_ptr<client::ClientConnector> /*connector*/) {
  return {};
}

}  // namespace lumetra::runcmd
