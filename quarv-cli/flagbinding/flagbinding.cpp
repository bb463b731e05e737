/*
 * Looks up a command's flag by name and hands the store callbacks that read it; the shorter
 * overload does the same with the process-wide store.
 */
#include "quarv-cli/flagbinding/flagbinding.h"

#include "quarv-engine/logging/logger.h"

namespace lumetra::flagbinding {

void ConfigStoreBindFlag(configstore::Store& store, cli::Command& command, const std::string& name, bool persistent) {
  cli::Flag* flag = persistent ? command.PersistentFlags().Lookup(name) : command.Flags().Lookup(name);
  if (!flag) {
    logging::ProcessLogger()->Errorf(
        "Unable to bind configuration for `{}`, values set using files or env vars might be incorrect.", name);
    return;
  }
  // The callbacks keep the raw flag pointer and read it when called, so flags may be parsed after
  // binding, but the command must outlive their use.
  store.BindFlag(name, configstore::FlagBinding{
                           "--" + flag->Name(),
                           [flag] { return flag->Changed(); },
                           [flag] { return flag->Value(); },
                           [flag] { return flag->DefaultValue(); },
                       });
}

void ConfigStoreBindFlag(cli::Command& command, const std::string& name, bool persistent) {
  ConfigStoreBindFlag(configstore::Global(), command, name, persistent);
}

}  // namespace lumetra::flagbinding
