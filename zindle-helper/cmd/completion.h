#pragma once
// Shell completion for the command line: `completion <shell>` writes a
// script for bash, zsh or PowerShell that completes the sub-commands, their
// options and the values the program knows for them (collection types,
// frequencies, log levels, shells), and file names where an option takes a
// path.

#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace zindle::cmd {

// The shells `completion` writes scripts for, in the order they are listed.
const std::vector<std::string>& completionShells();

// The script for `shell` (one of completionShells()), completing the
// commands of `root` for the program names `programs`. Throws
// common::ExitError with code 2 for another shell.
void writeCompletionScript(const CLI::App& root, const std::string& shell, const std::vector<std::string>& programs,
                           std::ostream& out);

}  // namespace zindle::cmd
