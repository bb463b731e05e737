#pragma once
// The `ssh` command group: the SSH private keys the daemon finds in the
// standard key directories of its host.

#include <memory>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"

namespace lumetra::sshcmd {

std::unique_ptr<cli::Command> NewSSHCommand(std::shared_ptr<client::ClientConnector> client);

}  // namespace lumetra::sshcmd
