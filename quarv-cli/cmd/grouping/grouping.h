#pragma once
// The usage text of the command line. The root command's usage lists the
// commands by group (Recipe, Run, Support, Target, Render, SSH, Daemon,
// Config, MCP, Version, Help); a command joins a group through the
// annotation kGroupAnnotation: the command heading a group carries the
// group's name ("config"), its subcommands the name followed by "Sub"
// ("configSub"). Other commands get the usual sections.

#include <string>

#include "quarv-cli/commandtree/command.h"

namespace lumetra::grouping {

inline constexpr const char* kGroupAnnotation = "GroupAnnotation";

// The usage renderer for the whole command tree.
cli::UsageTemplate UsageMessage();

// The usage text of one command, as UsageMessage() renders it.
std::string RenderUsage(const cli::Command& c);

}  // namespace lumetra::grouping
