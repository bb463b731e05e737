#pragma once
// `config get --telemetry` and `config set --telemetry=<bool>`: the product
// telemetry preference, which the daemon keeps in its configuration file.
// Both ask the daemon, starting it when none runs and autostart is allowed.
//
//   $ quvex config set --telemetry=false
//   false
//   $ quvex config get --telemetry
//   false

#include <functional>
#include <memory>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"

namespace lumetra::configtelemetry {

// `config get` (set false) or `config set` (set true).
std::unique_ptr<cli::Command> NewConfigTelemetryCmd(std::shared_ptr<client::ClientConnector> connector, bool set);

// Adds `get` and `set` to the `config` group.
std::function<void(cli::Command& config)> ExtendConfig(std::shared_ptr<client::ClientConnector> connector);

}  // namespace lumetra::configtelemetry
