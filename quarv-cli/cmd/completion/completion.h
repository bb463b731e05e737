#pragma once
// Shell completion: the `completion` command writes a script for bash, zsh
// or PowerShell; the scripts ask the program itself for candidates through
// the hidden `__complete` command, which prints one candidate per line
// ("value" or "value<TAB>description") and then ":<directive>".

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"

namespace lumetra::completion {

inline constexpr const char* kCompleteRequestCmd = "__complete";

// The `completion` command (hidden; exactly one argument).
std::unique_ptr<cli::Command> NewCompletionCmd();
// The hidden command that answers the scripts.
std::unique_ptr<cli::Command> NewCompleteRequestCmd();

// The long text of `completion` for a program name.
std::string CompletionLongText(const std::string& program);

void GenBashCompletion(const std::string& program, std::ostream& out);
void GenZshCompletion(const std::string& program, std::ostream& out);
void GenPowerShellCompletion(const std::string& program, std::ostream& out);

// Run IDs: the directories under <data-dir>/runs whose names begin with the
// text to complete, sorted; nothing (error directive) when the directory
// cannot be listed.
cli::Completions CompleteRunIDs(cli::Command& command, const std::vector<std::string>& args,
                                const std::string& to_complete);

}  // namespace lumetra::completion
