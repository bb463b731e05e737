#pragma once
// The `config` command group. `config print` shows every configuration key
// with the command that has a flag for it, its environment variable, its
// current value and the flag's description. (Flags are bound to
// configuration keys by quarv-cli/flagbinding.)

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/configstore/configstore.h"

namespace lumetra::config {

// The `config` group with its `print` command.
std::unique_ptr<cli::Command> NewConfigCmd();
std::unique_ptr<cli::Command> NewPrintCmd();

// One row of the configuration table; a null cell holds nothing.
struct ConfigRow {
  configstore::Value command;
  configstore::Value key;
  configstore::Value env_var;
  configstore::Value current;
  configstore::Value description;
};

inline const std::vector<std::string>& ColumnNames() {
  static const std::vector<std::string> names = {"Command", "Config File Variable", "Environment Variable",
                                                 "Current Value", "Description"};
  return names;
}

// One row per key of the store, sorted by command (empty last) then key.
std::vector<ConfigRow> BuildConfigTable(const cli::Command& root, const configstore::Store& store);
void RenderTable(std::ostream& out, const std::vector<ConfigRow>& rows);
void RenderList(std::ostream& out, const std::vector<ConfigRow>& rows);

// A boxed table in light single-line characters, with capitalised headers,
// per-column width limits (0: none; texts wrapped at spaces) and a line
// between every two rows.
std::string RenderBoxTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                           const std::vector<size_t>& max_widths);

}  // namespace lumetra::config
