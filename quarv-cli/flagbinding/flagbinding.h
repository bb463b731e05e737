#pragma once
// The binding of command flags to configuration keys: a bound flag given on
// the command line wins over the configuration file and the environment.
// Used by the root command's persistent flags and by the commands that bind
// their own flags.

#include <string>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/configstore/configstore.h"

namespace lumetra::flagbinding {

// Binds the command's persistent (true) or own (false) flag `name` to the
// configuration key of the same name in the process-wide store. A missing
// flag is logged as an error; nothing else happens.
void ConfigStoreBindFlag(cli::Command& command, const std::string& name, bool persistent);
void ConfigStoreBindFlag(configstore::Store& store, cli::Command& command, const std::string& name, bool persistent);

}  // namespace lumetra::flagbinding
