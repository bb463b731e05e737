#pragma once
// `commands`: the whole command tree as one connected list, each command
// with its short text.

#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"

namespace lumetra::commands {

// A nested list drawn with connecting lines: "╭─" for the first item, "├─"
// for the first item of a deeper level and for middle items, "╰─" for the
// last item of a level, "──" for a list of a single item, and "│  " to
// connect items across deeper levels.
class ListWriter {
 public:
  void AppendItem(std::string text);
  void Indent();
  void UnIndent();
  std::string Render() const;

 private:
  struct Item {
    std::string text;
    int level;
  };
  std::vector<Item> items_;
  int level_ = 0;
};

std::unique_ptr<cli::Command> NewCommandsCmd();

// The longest name of a visible command below `c` (hidden commands and
// their subtrees skipped; `c` itself not counted), at least `so_far`.
size_t FindCommandsMaxLength(const cli::Command& c, size_t so_far);

// Adds every visible subcommand of `c` (sorted by name) as "<name>", blanks
// up to `width` + 4, "<short text>", with its own subcommands one level
// deeper.
void AddSubCommandsToList(const cli::Command& c, ListWriter& list, size_t width);

}  // namespace lumetra::commands
