#pragma once
// Shared pieces of the command line: the persistent flags of the root
// command and the name of the current user.

#include <functional>
#include <optional>
#include <string>

#include "quarv-cli/commandtree/command.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::utils {

// Defines --adb-path, -s/--server-hostname, -p/--server-port,
// --daemon-autostart (hidden) and --json on the root and binds each to the
// configuration key of the same name.
void SetPersistentFlags(cli::Command& root);

// The user name from the account database, else from USER, LOGNAME,
// USERNAME, SUDO_USER, SUDO_UID or SUDO_USERNAME (first non-blank, trimmed);
// fails with "unable to determine current username".
Result<std::string> CurrentUsername();

namespace testhooks {
// Replaces the account database lookup; an empty function restores it.
void SetAccountLookup(std::function<std::optional<std::string>()> lookup);
}  // namespace testhooks

}  // namespace lumetra::utils
