#pragma once
// `help`: the help of one command, of a command with all its subcommands,
// or of every command (`help all`).

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"

namespace lumetra::help {

std::unique_ptr<cli::Command> NewHelpCmd(cli::Command* root);
std::unique_ptr<cli::Command> NewHelpAllCmd(cli::Command* root);

struct Resolution {
  cli::Command* target = nullptr;
  bool tree = false;
  bool headers = false;
  bool fallback = false;
};

// What `help <args>` shows: no words: the root alone; "all" (any letter
// case): every command with headers; words naming an available command (or
// a help topic): that command with its subcommands; anything else: the help
// of `help` itself (fallback).
Result<Resolution> ResolveCommand(cli::Command& root, const std::vector<std::string>& args);

// The command's help, then that of each included subcommand (sorted by
// name), depth first; the first failure ends the walk.
Error RenderCommandTree(std::ostream& out, cli::Command& command, bool headers);
// With headers: "Command: `<path>`", a line of "-" as long as that line, the
// help text and an empty line.
Error RenderSingleCommand(std::ostream& out, cli::Command& command, bool headers);
// The text that the command's help function writes.
Result<std::string> CommandHelpString(cli::Command& command);
// Available commands and help topics.
bool ShouldInclude(const cli::Command* command);

}  // namespace lumetra::help
