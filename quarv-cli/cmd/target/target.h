#pragma once
// The `target` command group: adding, listing, testing, removing targets and
// choosing the default one. The target store (targets.json) is written by the
// command line itself; the daemon is reached only to connect to a target.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarv-cli/cmd/command/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/target/target.h"
#include "quarv-cli/service/targetlogin/targetlogin.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/target/target.h"

namespace lumetra::targetcmd {

// The option values of one `target add`.
struct AddTargetArgs {
  std::string loginString;
  std::vector<std::string> jumpLoginStrings;
  std::string name;
  bool setDefault = false;
  bool findPrivateKey = false;
  std::string hostKeyPolicy;
};

// (protocol, rest): split at the first "://"; "ssh" and the whole text
// without one.
std::pair<std::string, std::string> resolveAddTargetProtocol(const std::string& text);

// (serial, adb address, device address) of "serial[@address]"; the adb
// address is always absent, the device address present whenever "@" is.
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> parseAndroidLoginString(
    const std::string& text);

// One hop of a login string; a policy text that is none of the four names
// gives strict.
Result<target::SSHHostConfig> parseLoginStringWithDefaults(const std::string& login, const std::string& policy);

// What the commands are built with.
struct Collaborators {
  std::shared_ptr<client::ClientConnector> client;
  std::shared_ptr<target::TargetManagerService> targets;
  std::shared_ptr<targetlogin::TargetLoginService> login;
};

// The group with every subcommand, over the default collaborators.
std::unique_ptr<cli::Command> NewTargetCommand(std::shared_ptr<client::ClientConnector> client);
std::unique_ptr<cli::Command> NewTargetCommand(const Collaborators& c);

}  // namespace lumetra::targetcmd
